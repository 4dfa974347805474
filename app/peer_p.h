#pragma once

#include <QtCore/qelapsedtimer.h>
#include <QtCore/qhash.h>
#include <QtCore/qloggingcategory.h>
#include <QtCore/qpointer.h>
#include <functional>
#include "app/peer.h"
#include "ovix/coroutine_utils.h"

Q_DECLARE_LOGGING_CATEGORY(lcVelmorPeer)

namespace ovix {
class Cipher;
class KcpSocket;
class Socket;
}  // namespace ovix
namespace velrpc {
class Rpc;
}  // namespace velrpc
class VelmorDiscovery;

class VelmorPeerPrivate
{
public:
    VelmorPeerPrivate(VelmorPeer *q, const QByteArray &uuid, quint16 port);
    ~VelmorPeerPrivate();
    static VelmorPeerPrivate *get(VelmorPeer *q) { return q->d_func(); }

    // Hands an item that is new here to the machines linked to this one.
    // Tests put a recorder in its place to see what the window sends.
    std::function<void(const CopyPaste &)> deliver;

    void _outgoing(const CopyPaste &item);
    void deliverTo(float timeLimit, QList<QSharedPointer<velrpc::Peer>> links, CopyPaste item);
    void record(const CopyPaste &item);
    // One check on the event loop ends every delivery whose time limit has
    // passed, instead of a timer made and cancelled for each item.
    void watchDelivery(ovix::BaseCoroutine *delivery, qint64 deadline);
    void checkDeliveries();
    void armDeliveryCheck(qint64 at);
    // Every item received or delivered goes through here: `items` only ever
    // grows, so findItem() looks a time up in `knownTimes` instead of
    // walking the list on every item that comes or goes.
    void remember(const CopyPaste &item);
    static qint64 timeKey(const QDateTime &timestamp);
    // The KCP datagram size for a link: what the frames of the interface it
    // leaves by carry, within what the socket's mode allows; 1400 when the
    // interface cannot be told.
    static quint32 kcpPacketSize(const ovix::KcpSocket &socket);
    // Tests stand in for the interface's UDP payload size (0: unknown).
    static std::function<int(const ovix::HostAddress &local, const ovix::HostAddress &peer)> linkPayloadOverride;
    // Two machines that dial each other at once end up with two links.
    // Both rank the links alike and, once both handshakes are done, retire
    // all but the best: no new item goes over them, and they close when the
    // calls already on them are over.
    void keepOneLink(const QSharedPointer<velrpc::Peer> &link, ovix::DataChannelPole pole);
    void connectTo(const QString &name, const ovix::HostAddress &host, quint16 port);
    void serveTcp(QSharedPointer<ovix::Socket> server);
    void changePassword(const QByteArray &password);

    VelmorPeer * const q_ptr;
    const QByteArray uuid;
    const quint16 port;
    QSharedPointer<VelmorDiscovery> discovery;
    QSharedPointer<VelmorRemoteStub> stub;
    QSharedPointer<velrpc::Rpc> rpc;
    QSharedPointer<ovix::Cipher> cipher;
    QList<CopyPaste> items;
    // The times of `items` by their wall-clock time here (timeKey).
    QMultiHash<qint64, QDateTime> knownTimes;
    QSet<QString> connecting;
    // The links this machine dialled (the other ones it accepted).
    QHash<const velrpc::Peer *, QPointer<velrpc::Peer>> dialledLinks;
    QHash<const velrpc::Peer *, QPointer<velrpc::Peer>> retiringLinks;
    // Calls of other machines being served, by the link they came over: a
    // retired link stays until they are over too (a files item can take far
    // longer than the grace).
    QHash<const velrpc::Peer *, int> servedCalls;
    // When the last call served on a retiring link ended (on `clock`). Its
    // answer is sent after that and may still be on its way.
    QHash<const velrpc::Peer *, qint64> servedEnded;
    // Off in a suite that needs two links to one machine.
    bool keepOneLinkPerMachine = true;
    // Deliveries under way and when their time limits end (on `clock`).
    QHash<ovix::BaseCoroutine *, qint64> deliveryDeadlines;
    QElapsedTimer clock;
    // The pending check of the time limits (0: none) and when it runs.
    int deliveryCheck = 0;
    qint64 deliveryCheckAt = 0;
    // host:port of the machines being dialled, so that one sender announcing
    // many names still gets one attempt at a time.
    QSet<QString> dialing;
    QString cacheDir;
    int deleteFilesTime = 5;
    float sendFilesSize = 10.0f;
    bool ignorePassword = false;
    bool cleaning = false;
    ovix::CoroutineGroup *operations;

    // The link time limit, the delivery time limit of texts and images, the
    // grace of a retired link and the cleaner's period; the suites shorten
    // them.
    float linkTimeout = 5.0f;
    float deliveryTimeLimit = 20.0f;
    // How long a retired link stays at least, for calls the other machine
    // may have begun before it saw the second link.
    float retiringGrace = 5.0f;
    float cleanInterval = 30.0f;

    Q_DECLARE_PUBLIC(VelmorPeer)
};
