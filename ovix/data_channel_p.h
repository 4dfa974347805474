#pragma once

#include <QtCore/qloggingcategory.h>
#include <QtCore/qmap.h>
#include <QtCore/qpointer.h>
#include <QtCore/qvector.h>
#include <functional>
#include "ovix/coroutine_utils.h"
#include "ovix/data_channel.h"
#include "ovix/locks.h"

namespace ovix {

Q_DECLARE_LOGGING_CATEGORY(lcDataChannel)

enum DataChannelCommand : quint8 {
    MAKE_CHANNEL_REQUEST = 1,
    CHANNEL_MADE_REQUEST = 2,
    DESTROY_CHANNEL_REQUEST = 3,
    SLOW_DOWN_REQUEST = 4,
    GO_THROUGH_REQUEST = 5,
    KEEPALIVE_REQUEST = 6,
};

// Sub-channels the peer made and nobody took yet. Past this many, further
// requests are refused the way the peer already understands: destroyed.
constexpr quint32 MaxPendingChannels = 4096;

// A peer that ignores our requests to slow down is cut off once the received
// packets nobody took pass these bounds; a peer that honours them stays near
// three quarters of the capacity, plus what was on the way.
constexpr quint32 ExtraQueuedPackets = 64 * 1024;
constexpr quint32 ExtraQueuedFullPackets = 1024;

// Matches the first bytes of a queued frame's payload (the channel numbers of
// the virtual channels it passes through, outermost first).
typedef std::function<bool(const QByteArray &prefix)> FramePredicate;

class DataChannelPrivate
{
public:
    DataChannelPrivate(DataChannelPole pole, DataChannel *q);
    virtual ~DataChannelPrivate();

    virtual void abort(DataChannel::ChannelError error) = 0;
    virtual bool isBroken() const = 0;
    // `prefix` carries the numbers of the nested virtual channels that the
    // payload passes through, so that nesting costs no copy of the payload.
    virtual bool sendPacketRaw(quint32 channelNumber, const QByteArray &packet, bool blocking,
                               const QByteArray &prefix = QByteArray()) = 0;
    virtual void cleanChannel(quint32 channelNumber, bool notifyPeer) = 0;
    virtual void cleanSendingPacket(quint32 channelNumber, const FramePredicate &predicate) = 0;
    virtual quint32 maxPayloadSize() const = 0;
    virtual quint32 payloadSizeHint() const = 0;
    virtual quint32 headerSize() const = 0;
    virtual QSharedPointer<SocketLike> getBackend() const = 0;

    // Cheap test for the hot paths: the recorded error alone (and the
    // parents' for a virtual channel), no system call.
    virtual bool isFailed() const { return error != DataChannel::NoError; }

    DataChannel::ChannelError handleIncomingPacket(quint32 channelNumber, const QByteArray &payload);
    DataChannel::ChannelError handleCommand(const QByteArray &payload);
    bool sendCommand(DataChannelCommand command, quint32 channelNumber);
    bool sendCommand(DataChannelCommand command);
    QSharedPointer<VirtualChannel> newVirtualChannel(DataChannelPole pole, quint32 number);
    QSharedPointer<VirtualChannel> removePending(quint32 channelNumber);
    void abortCommon();
    void afterTaking(const QByteArray &packet);

    static QString errorText(DataChannel::ChannelError error);
    static DataChannelPrivate *get(DataChannel *channel) { return channel->d_ptr; }

    QString name;
    DataChannelPole pole;
    quint32 nextChannelNumber;
    QMap<quint32, QWeakPointer<VirtualChannel>> subChannels;
    // Held by shared pointer: a coroutine woken from one of them may find the
    // channel destroyed, but never the object it waited on.
    QSharedPointer<Queue<QSharedPointer<VirtualChannel>>> pendingChannels;
    QSharedPointer<Queue<QByteArray>> receivingQueue;
    QSharedPointer<Gate> goThrough;
    DataChannel::ChannelError error;
    DataChannel *q_ptr;

    // Payload bytes waiting in receivingQueue, for the hard bound.
    qint64 queuedBytes = 0;
    // We asked the peer to slow down and have not let it go on yet.
    bool slowingPeer = false;

    Q_DECLARE_PUBLIC(DataChannel)
};

struct WritingPacket
{
    quint32 channelNumber = 0;
    QByteArray prefix;
    QByteArray packet;
    QSharedPointer<ValueEvent<bool>> done;
    // The unwritten rest of a frame that a caller began itself.
    bool raw = false;

    void report(bool ok) const
    {
        if (done)
            done->send(ok);
    }
};

class SocketChannelPrivate : public DataChannelPrivate
{
public:
    SocketChannelPrivate(QSharedPointer<SocketLike> connection, DataChannelPole pole, SocketChannel *q);
    ~SocketChannelPrivate() override;

    void abort(DataChannel::ChannelError error) override;
    bool isBroken() const override;
    bool sendPacketRaw(quint32 channelNumber, const QByteArray &packet, bool blocking,
                       const QByteArray &prefix = QByteArray()) override;
    void cleanChannel(quint32 channelNumber, bool notifyPeer) override;
    void cleanSendingPacket(quint32 channelNumber, const FramePredicate &predicate) override;
    quint32 maxPayloadSize() const override { return maxPayload; }
    quint32 payloadSizeHint() const override { return payloadHint; }
    quint32 headerSize() const override { return 8; }
    QSharedPointer<SocketLike> getBackend() const override { return connection; }

    void start();
    void doSend();
    void doReceive();
    void doKeepalive();
    bool fill(int wanted, int ahead = 0);
    QByteArray takePayloadArray(int size, int *slot);
    bool writeDirectly(quint32 channelNumber, const QByteArray &packet, const QByteArray &prefix);
    void failQueued();

    QSharedPointer<SocketLike> connection;
    // Frames wait here in their own order; the sending loop may take several
    // at once and write them with one call.
    QSharedPointer<Queue<WritingPacket>> sendingQueue;
    // Held by whoever writes to the stream: the sending loop, or a caller
    // writing its own frame while the queue is empty.
    QSharedPointer<Lock> writeLock;
    CoroutineGroup *operations;
    quint32 maxPayload;
    quint32 payloadHint;
    qint64 lastActiveTimestamp;
    qint64 lastKeepaliveTimestamp;
    qint64 keepaliveTimeout;
    qint64 keepaliveInterval;

    // Bytes read from the stream ahead of the frame being parsed.
    QByteArray readBuffer;
    int readPos = 0;
    int readEnd = 0;
    // Frames callers wrote themselves since the receiving loop last ran.
    int directWritesUnread = 0;
    // The head of a frame that a caller writes itself, kept for the next.
    QByteArray spareFrame;
    // The last payload was large: read only the next header ahead.
    bool lastPayloadLarge = false;
    // Arrays of large payloads handed out before, used again once their
    // readers have let go of them. Fresh arrays for every large packet made
    // the heap give its top back and fault it in again, page by page.
    QVector<QByteArray> payloadPool;
    // Where the next search of the pool starts.
    int poolCursor = 0;
    // Large payloads read since the keep-alive loop last looked; an idle
    // channel gives its pool back.
    bool pooledSinceTick = false;

    Q_DECLARE_PUBLIC(SocketChannel)
};

class VirtualChannelPrivate : public DataChannelPrivate
{
public:
    VirtualChannelPrivate(DataChannel *parent, DataChannelPole pole, quint32 channelNumber, VirtualChannel *q);
    ~VirtualChannelPrivate() override;

    void abort(DataChannel::ChannelError error) override;
    bool isBroken() const override;
    bool isFailed() const override;
    bool sendPacketRaw(quint32 channelNumber, const QByteArray &packet, bool blocking,
                       const QByteArray &prefix = QByteArray()) override;
    void cleanChannel(quint32 channelNumber, bool notifyPeer) override;
    void cleanSendingPacket(quint32 channelNumber, const FramePredicate &predicate) override;
    quint32 maxPayloadSize() const override;
    quint32 payloadSizeHint() const override;
    quint32 headerSize() const override { return 4; }
    QSharedPointer<SocketLike> getBackend() const override;

    QPointer<DataChannel> parent;
    quint32 channelNumber;
    // The channel number of data packets, as it goes before their payload.
    QByteArray dataPrefix;

    Q_DECLARE_PUBLIC(VirtualChannel)
};

qint64 monotonicMSecs();

} // namespace ovix
