#ifndef VELRPC_SENDDIR_P_H
#define VELRPC_SENDDIR_P_H

#include "velrpc/senddir.h"
#include "velrpc/sendfile_p.h"

namespace velrpc {

namespace detail {

// Files whose channels a transfer keeps open at once: made ahead by the
// receiver, not yet released as seen by the sender.
const int FilesInFlight = 16;

// Lists the tree under `path`, depth first, directories before files and
// each level by name. Blocks: run it in a worker thread.
PopulateResult populate(const QString &path);

// The loops of a tree transfer, apart from the object that carries the
// entry list. Each calls `callback` (when set) as RpcDir documents it.
bool sendDirOverChannel(PacketChannel *channel, RpcDirFileProvider *provider,
                        const QList<RpcDirFileEntry> &entries, quint64 totalSize, const RpcDirCallback &callback);
bool recvDirOverChannel(PacketChannel *channel, RpcDirFileProvider *provider,
                        const QList<RpcDirFileEntry> &entries, quint64 totalSize, const RpcDirCallback &callback);
bool sendDirOverSocket(ovix::SocketLike *socket, RpcDirFileProvider *provider,
                       const QList<RpcDirFileEntry> &entries, quint64 totalSize, const RpcDirCallback &callback);
bool recvDirOverSocket(ovix::SocketLike *socket, RpcDirFileProvider *provider,
                       const QList<RpcDirFileEntry> &entries, quint64 totalSize, const RpcDirCallback &callback);

}  // namespace detail

class RpcDirPrivate
{
public:
    QString name;
    QString path;
    quint64 size = 0;
    QDateTime created;
    QDateTime lastModified;
    QDateTime lastAccess;
    QList<RpcDirFileEntry> entries;
};

}  // namespace velrpc

#endif  // VELRPC_SENDDIR_P_H
