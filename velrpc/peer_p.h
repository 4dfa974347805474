#ifndef VELRPC_PEER_P_H
#define VELRPC_PEER_P_H

#include <QtCore/qloggingcategory.h>
#include <QtCore/qmap.h>
#include "ovix/coroutine_utils.h"
#include "ovix/locks.h"
#include "velrpc/peer.h"

namespace velrpc {

Q_DECLARE_LOGGING_CATEGORY(lcPeer)

class PeerPrivate
{
public:
    typedef ovix::ValueEvent<QSharedPointer<Response>> Waiter;

    PeerPrivate(Peer *q, const QString &name, const QSharedPointer<ovix::DataChannel> &channel,
                const QPointer<Rpc> &rpc);
    ~PeerPrivate();

    bool isOk() const { return !broken && !rpc.isNull(); }
    void receiveLoop();
    void handleRequest(const Request &request);
    QVariant lookupAndCall(const QString &methodName, const QVariantList &args, const QVariantMap &kwargs,
                           const QVariantMap &header);
    QByteArray packAnswer(const QSharedPointer<Serialization> &serialization, Response &response,
                          const QString &errorMessage);
    static bool sendPlain(const QSharedPointer<ovix::DataChannel> &channel, const QByteArray &packet, bool alone);

    QMap<QByteArray, QSharedPointer<Waiter>> waiters;
    QString name;
    QString address;
    QSharedPointer<ovix::DataChannel> channel;
    QPointer<Rpc> rpc;
    ovix::CoroutineGroup *operations;
    bool broken;
    // Requests being handled now.
    int handling = 0;
    Peer * const q_ptr;
    Q_DECLARE_PUBLIC(Peer)
};

}  // namespace velrpc

#endif  // VELRPC_PEER_P_H
