#ifndef VELRPC_RPC_P_H
#define VELRPC_RPC_P_H

#include <QtCore/qloggingcategory.h>
#include <QtCore/qmap.h>
#include <QtCore/qpair.h>
#include <QtCore/qvector.h>
#include "ovix/coroutine_utils.h"
#include "ovix/locks.h"
#include "ovix/socket.h"
#include "velrpc/rpc.h"
#include "velrpc/transport.h"

namespace velrpc {

Q_DECLARE_LOGGING_CATEGORY(lcRpc)

class RpcPrivate
{
public:
    RpcPrivate(Rpc *q, const QSharedPointer<Serialization> &serialization);
    ~RpcPrivate();

    static RpcPrivate *get(Rpc *rpc) { return rpc->d_func(); }
    QSharedPointer<Transport> findTransport(const QString &address) const;

    QString myPeerName;
    quint32 maxPacketSize;
    quint32 payloadSizeHint;
    quint64 keepaliveTimeout;  // milliseconds
    ovix::KcpSocket::Mode kcpMode;
    QSharedPointer<KcpFilter> kcpFilter;
    QMultiMap<QString, QSharedPointer<Peer>> peers;
    QSharedPointer<HeaderCallback> headerCallback;
    QSharedPointer<LoggingCallback> loggingCallback;
    QSharedPointer<Serialization> serialization;
    QList<QSharedPointer<Transport>> transports;
    QStringList serverAddresses;
    QMap<QString, QString> knownAddresses;
    QMap<QString, QSharedPointer<ovix::Event>> connectingEvents;
    // Channels waiting for the far side's handshake header; shutdown()
    // aborts them so that nobody waits on after the endpoint has stopped.
    QList<QWeakPointer<ovix::DataChannel>> handshakes;
    // The dispatches running now, each in a coroutine of its own, by
    // coroutine id (a handful at a time: no map node per call).
    QVector<QPair<quint64, const PeerAndHeader *>> localStore;
    ovix::CoroutineGroup *operations;
    QSharedPointer<ovix::SocketDnsCache> dnsCache;
    Rpc * const q_ptr;
    Q_DECLARE_PUBLIC(Rpc)
};

}  // namespace velrpc

#endif  // VELRPC_RPC_P_H
