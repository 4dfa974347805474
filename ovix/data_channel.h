#pragma once

#include <QtCore/qbytearray.h>
#include <QtCore/qobject.h>
#include <QtCore/qsharedpointer.h>
#include "ovix/socket_utils.h"

namespace ovix {

// Which half of the channel-number space a side allocates from, so that both
// ends can open sub-channels at the same time without colliding. The side that
// connected the stream is usually positive, the side that accepted it negative.
enum DataChannelPole {
    NegativePole = -1,
    PositivePole = 1,
};

class VirtualChannel;
class DataChannelPrivate;
class KcpSocket;
class SslSocket;

// Whole packets in both directions over one stream, plus any number of
// virtual sub-channels, each again a full data channel.
class DataChannel : public QObject
{
public:
    enum ChannelError {
        NoError = 0,
        RemotePeerClosedError = 1,
        KeepaliveTimeoutError = 2,
        ReceivingError = 3,
        SendingError = 4,
        InvalidCommand = 5,
        InvalidPacket = 6,
        UserShutdown = 7,
        PacketTooLarge = 9,
        UnknownError = 100,
    };

    static constexpr quint32 DefaultPacketSize = 65536;
    static constexpr quint32 DefaultPayloadSize = 1400;

    ~DataChannel() override;

    // Waits while the peer asked us to slow down, then until the packet has
    // gone out. False when the channel is broken or the packet is empty or
    // too large.
    bool sendPacket(const QByteArray &packet);
    // Queues the packet and returns at once, whatever the peer asked.
    bool sendPacketAsync(const QByteArray &packet);
    // The next packet; empty once the channel is broken.
    QByteArray recvPacket();

    QSharedPointer<VirtualChannel> makeChannel();
    // The next sub-channel that the peer made; waits for one.
    QSharedPointer<VirtualChannel> takeChannel();
    // The pending sub-channel with this number, or null at once.
    QSharedPointer<VirtualChannel> takeChannel(quint32 channelNumber);

    void abort();
    bool isBroken() const;
    ChannelError error() const;
    QString errorString() const;
    QString toString() const;
    QString name() const;
    void setName(const QString &name);
    DataChannelPole pole() const;

    quint32 maxPayloadSize() const;
    quint32 payloadSizeHint() const;
    quint32 maxPacketSize() const;

    void setCapacity(quint32 capacity);
    quint32 capacity() const;
    quint32 receivingQueueSize() const;

protected:
    explicit DataChannel(DataChannelPrivate *d);
    DataChannelPrivate * const d_ptr;

private:
    Q_DECLARE_PRIVATE(DataChannel)
    Q_DISABLE_COPY(DataChannel)
    friend class DataChannelPrivate;
};

class SocketChannelPrivate;
class SocketChannel : public DataChannel
{
public:
    SocketChannel(QSharedPointer<Socket> connection, DataChannelPole pole);
    SocketChannel(QSharedPointer<KcpSocket> connection, DataChannelPole pole);
    SocketChannel(QSharedPointer<SslSocket> connection, DataChannelPole pole);
    SocketChannel(QSharedPointer<SocketLike> connection, DataChannelPole pole);
    ~SocketChannel() override;

    void setMaxPacketSize(quint32 size);
    void setPayloadSizeHint(quint32 size);
    void setKeepaliveTimeout(float seconds);
    float keepaliveTimeout() const;
    void setKeepaliveInterval(float seconds);
    float keepaliveInterval() const;
    quint32 sendingQueueSize() const;
    QSharedPointer<SocketLike> connection() const;

private:
    Q_DECLARE_PRIVATE(SocketChannel)
    Q_DISABLE_COPY(SocketChannel)
};

class VirtualChannelPrivate;
class VirtualChannel : public DataChannel
{
public:
    ~VirtualChannel() override;
    quint32 channelNumber() const;

private:
    VirtualChannel(DataChannel *parent, DataChannelPole pole, quint32 channelNumber);
    Q_DECLARE_PRIVATE(VirtualChannel)
    Q_DISABLE_COPY(VirtualChannel)
    friend class DataChannelPrivate;
};

// The channel as a byte stream: each send is one or more packets, each
// receive takes packets as needed. Closing it aborts the channel.
QSharedPointer<SocketLike> asSocketLike(QSharedPointer<DataChannel> channel);

} // namespace ovix
