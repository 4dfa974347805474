#ifndef VELRPC_PEER_P_H
#define VELRPC_PEER_P_H

#include <QtCore/qloggingcategory.h>
#include <QtCore/qmap.h>
#include <QtCore/qvector.h>
#include "ovix/coroutine_utils.h"
#include "ovix/locks.h"
#include "velrpc/peer.h"

namespace ovix {
class SocketChannel;
}

namespace velrpc {

Q_DECLARE_LOGGING_CATEGORY(lcPeer)

// A request handler waiting for its next request (see serveRequests()).
struct IdleHandler
{
    Request request;
    bool hasRequest = false;
    ovix::Event go;
};

class PeerPrivate
{
public:
    typedef ovix::ValueEvent<QSharedPointer<Response>> Waiter;

    PeerPrivate(Peer *q, const QString &name, const QSharedPointer<ovix::DataChannel> &channel,
                const QPointer<Rpc> &rpc);
    ~PeerPrivate();

    bool isOk() const { return !broken && !rpc.isNull(); }
    void receiveLoop();
    void dispatchRequest(Request &request);
    void serveRequests(Request request);
    void handleRequest(const Request &request);
    QVariant lookupAndCall(const QString &methodName, const QVariantList &args, const QVariantMap &kwargs,
                           const QVariantMap &header);
    QByteArray packAnswer(const QSharedPointer<Serialization> &serialization, Response &response,
                          const QString &errorMessage);
    bool sendPlain(const QSharedPointer<ovix::DataChannel> &channel, const QByteArray &packet, bool alone);
    QSharedPointer<Waiter> takeWaiter();
    void putWaiterBack(const QSharedPointer<Waiter> &waiter);

    QMap<QByteArray, QSharedPointer<Waiter>> waiters;
    // Waiters done with their call, for the next ones.
    QVector<QSharedPointer<Waiter>> spareWaiters;
    QString name;
    QString address;
    QSharedPointer<ovix::DataChannel> channel;
    // The same channel when it is a SocketChannel, else null.
    ovix::SocketChannel *socketChannel;
    QPointer<Rpc> rpc;
    ovix::CoroutineGroup *operations;
    bool broken;
    // Requests being handled now.
    int handling = 0;
    // Handlers done with their request, the most recent last.
    QVector<IdleHandler *> idleHandlers;
    // Held so that the weak references each dispatch takes find a counter
    // there and need not make one.
    QPointer<Peer> self;
    Peer * const q_ptr;
    Q_DECLARE_PUBLIC(Peer)
};

}  // namespace velrpc

#endif  // VELRPC_PEER_P_H
