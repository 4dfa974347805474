#ifndef VELRPC_SENDFILE_P_H
#define VELRPC_SENDFILE_P_H

#include <QtCore/qlist.h>
#include <QtCore/qloggingcategory.h>
#include <QtCore/qobject.h>
#include <QtCore/qscopedpointer.h>
#include <QtCore/qvector.h>
#include "velrpc/sendfile.h"

namespace ovix {
class Event;
class SocketLike;
}  // namespace ovix

namespace velrpc {

Q_DECLARE_LOGGING_CATEGORY(lcSendfile)

namespace detail {

// What a transfer needs of a packet channel: whole packets both ways, nested
// channels made on one side and taken in the same order on the other, a
// bounded receiving queue, and an abort the peer learns of.
class PacketChannel
{
public:
    virtual ~PacketChannel();
    virtual bool sendPacket(const QByteArray &packet) = 0;
    // Empty once the channel is closed, here or by the peer.
    virtual QByteArray recvPacket() = 0;
    virtual QSharedPointer<PacketChannel> makeChannel() = 0;
    virtual QSharedPointer<PacketChannel> takeChannel() = 0;
    virtual void abort() = 0;
    virtual void setCapacity(quint32 capacity) = 0;
    virtual quint32 payloadSizeHint() const = 0;
    virtual QString errorString() const = 0;
};

// The loops of a file transfer, apart from the object that carries the
// metadata. Each calls `callback` (when set) as RpcFile documents it.
bool sendFileOverChannel(PacketChannel *channel, ovix::FileLike *source, quint64 size,
                         const RpcFileCallback &callback);
bool recvFileOverChannel(PacketChannel *channel, ovix::FileLike *target, quint64 size, const QByteArray &hash,
                         const RpcFileCallback &callback);
bool sendFileOverSocket(const QSharedPointer<ovix::SocketLike> &socket,
                        const QSharedPointer<ovix::FileLike> &source, quint64 size,
                        const RpcFileCallback &callback);
bool recvFileOverSocket(ovix::SocketLike *socket, ovix::FileLike *target, quint64 size, const QByteArray &hash,
                        const RpcFileCallback &callback);

// The SHA-256 digest of what arrives, computed by a worker thread beside
// receiving, so that the endpoint's thread never spends its time hashing.
// Received packets are handed to the worker as they are (shared, not
// copied); once it has hashed one it lets go of it, and the channel uses the
// array again. Bytes without an array of their own (a raw socket's reads)
// are gathered in chunks that are used again likewise. The receiving
// coroutine waits only when the worker falls `maxBacklog` bytes behind, and
// is then woken through its own thread's event queue. Destroying it early
// leaves the worker to drop the rest and end on its own.
class ArrivalDigest
{
public:
    explicit ArrivalDigest(qint64 maxBacklog = 4 * 1024 * 1024);
    ~ArrivalDigest();
    void addData(const QByteArray &data);
    void addData(const char *data, qint32 size);
    // Waits for the worker; call once, at the end.
    QByteArray result();

private:
    // The worker is given new bytes in groups, so that the two threads meet
    // rarely.
    static const qint64 HandOverBytes = 256 * 1024;
    static const int ChunkBytes = 256 * 1024;
    struct Pipe;

    void publish();
    void handOverStaging();
    QByteArray takeChunk();
    void waitForRoom();

    QSharedPointer<Pipe> pipe;
    QScopedPointer<QObject> wakeContext;
    QSharedPointer<ovix::Event> worker;
    const qint64 maxBacklog;
    QVector<QByteArray> batch;
    QByteArray staging;
    QList<QByteArray> chunks;
    // Bytes given to the digest, and those the worker has been told of.
    qint64 filled = 0;
    qint64 published = 0;
    Q_DISABLE_COPY(ArrivalDigest)
};

// SHA-256 of a whole file, empty when it cannot be read. Blocks: run it in
// a worker thread.
QByteArray sha256OfFile(const QString &path);

}  // namespace detail

class RpcFilePrivate
{
public:
    QString path;
    QString name;
    quint64 size = 0;
    quint64 lastAccess = 0;
    quint64 modified = 0;
    quint64 created = 0;
    QByteArray hash;
};

}  // namespace velrpc

#endif  // VELRPC_SENDFILE_P_H
