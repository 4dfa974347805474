#ifndef VELRPC_SENDFILE_P_H
#define VELRPC_SENDFILE_P_H

#include <QtCore/qloggingcategory.h>
#include "velrpc/sendfile.h"

namespace ovix {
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
