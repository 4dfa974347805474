#ifndef VELRPC_PEER_P_H
#define VELRPC_PEER_P_H

#include <QtCore/qhash.h>
#include <QtCore/qloggingcategory.h>
#include <QtCore/qmap.h>
#include <QtCore/qvector.h>
#include "ovix/coroutine_utils.h"
#include "ovix/eventloop.h"
#include "ovix/locks.h"
#include "velrpc/peer.h"

namespace ovix {
class SocketChannel;
}

namespace velrpc {

Q_DECLARE_LOGGING_CATEGORY(lcPeer)

namespace detail {
struct MethodInfo;
}

// Where a method name leads, worked out on its first call (see
// PeerPrivate::lookupAndCall()).
struct DispatchTarget
{
    int kind = 0;
    bool hasMethodPart = false;
    RpcService::Function function;
    QSharedPointer<QObject> instance;
    // The method's part of the name; for objects that are no Callable, the
    // method itself when all its types are known.
    QString method;
    bool callable = false;
    const detail::MethodInfo *info = nullptr;
};

// A request handler waiting for its next request or for its turn to
// receive (see work()).
struct IdleHandler
{
    Request request;
    bool hasRequest = false;
    bool receive = false;
    ovix::Event go;
};

class PeerPrivate;

// Wakes a handler to receive if receiving is still offered as the loop's
// next pass starts (see PeerPrivate::offerReceiving()).
class OfferCheck : public ovix::Functor
{
public:
    OfferCheck(const QPointer<Peer> &peer, PeerPrivate *d)
        : peer(peer)
        , d(d)
    {
    }
    void operator()() override;
    // `d` lives as long as the peer.
    QPointer<Peer> peer;
    PeerPrivate *d;
};

class PeerPrivate
{
public:
    // A call waiting for its answer. Shutdown wakes it with an empty one.
    struct Waiter
    {
        ovix::Event answered;
        Response response;
    };

    PeerPrivate(Peer *q, const QString &name, const QSharedPointer<ovix::DataChannel> &channel,
                const QPointer<Rpc> &rpc);
    ~PeerPrivate();

    bool isOk() const { return !broken && !rpc.isNull(); }
    // Who reads the channel: a coroutine of `operations`, a caller waiting
    // for its answer, or nobody yet, offered to the first of a woken idle
    // handler and a call about to wait.
    enum Receiver { HandlerReceives, ReceivingOffered, CallerReceives };
    enum Turn { PeerDone, AnswerHere, ReceivingHandedOn };
    int receive(Request *next);
    bool takeReceiving(Receiver who);
    void offerReceiving(bool lazily);
    void checkOffer();
    bool deliver(Response &response, bool mayHandOn);
    void receiveForCall(const QPointer<Peer> &self, const QSharedPointer<Waiter> &waiter);
    void dispatchRequest(Request &request);
    void passReceiving();
    void work(Request request, bool receiving);
    void handleRequest(const Request &request);
    QVariant lookupAndCall(const QString &methodName, const QVariantList &args, const QVariantMap &kwargs,
                           const QVariantMap &header);
    DispatchTarget findTarget(const QString &methodName);
    QByteArray packAnswer(const QSharedPointer<Serialization> &serialization, Response &response,
                          const QString &errorMessage);
    bool sendPlain(const QSharedPointer<ovix::DataChannel> &channel, const QByteArray &packet, bool alone);
    QSharedPointer<Waiter> takeWaiter();
    void putWaiterBack(const QSharedPointer<Waiter> &waiter);

    // By call id. Hashed: with many calls waiting, each call looked its id
    // up in a tree three times, comparing ids at every level.
    QHash<QByteArray, QSharedPointer<Waiter>> waiters;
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
    Receiver receiver = ReceivingOffered;
    // A lazy offer of receiving waits for its check (see offerReceiving()).
    bool offerPending = false;
    // By method name; emptied whenever the services change.
    QHash<QString, DispatchTarget> targets;
    // Held so that the weak references each dispatch takes find a counter
    // there and need not make one.
    QPointer<Peer> self;
    Peer * const q_ptr;
    Q_DECLARE_PUBLIC(Peer)
};

}  // namespace velrpc

#endif  // VELRPC_PEER_P_H
