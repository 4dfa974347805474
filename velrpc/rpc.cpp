// The endpoint lives from its construction until its owner drops it;
// shutdown() stops its servers and closes its peers but leaves it able to
// serve and connect again. Peers enter the registry only through the
// handshake and leave it when they shut down. Everything runs in coroutines
// of one thread, so the tables need no lock, but every wait (a handshake, a
// connect) may end with the endpoint destroyed: those paths hold a QPointer
// to it and look again before touching its state.

#include <QtCore/qdebug.h>
#include <QtCore/qhash.h>
#include <QtCore/qpair.h>
#include <QtCore/qmetaobject.h>
#include <QtCore/quuid.h>
#include <QtCore/qvarlengtharray.h>
#include "ovix/data_channel.h"
#include "ovix/eventloop.h"
#include "ovix/http.h"
#include "velrpc/peer_p.h"
#include "velrpc/rpc_p.h"
#include "velrpc/senddir.h"
#include "velrpc/sendfile.h"

namespace velrpc {

// Warnings about unsupported transports and handshake failures go to this category, and so do the
// debug messages of lookup and dispatch, even though they run for a peer.
Q_LOGGING_CATEGORY(lcRpc, "velrpc.rpc")

namespace {

// Matches the nine-argument call() overloads and sizes invokeMethod()'s fixed buffers: ten argv
// slots, the return value's first. objectCall() and lookupAndCall() reject longer argument lists
// before invokeMethod() is reached.
const int MaxArguments = 9;

// The server coroutine's name depends only on the address, so startServers(), stopServers() and
// waitServers() all find the same coroutine for the same address string.
QString workerName(const QString &address)
{
    return QStringLiteral("server_") + QString::number(qHash(address, 0));
}

// Outside any coroutine the id is 0, so every dispatch run there shares that key in the local
// store.
quint64 currentCoroutineId()
{
    ovix::BaseCoroutine *current = ovix::BaseCoroutine::current();
    return current ? quint64(current->id()) : 0;
}

// A value outside the three cases falls through to a null serialization, which RpcPrivate's
// constructor then replaces with MessagePack.
QSharedPointer<Serialization> makeSerialization(SerializationType type)
{
    switch (type) {
    case MessagePack:
        return QSharedPointer<MessagePackSerialization>::create();
    case Json:
        return QSharedPointer<JsonSerialization>::create();
    case DataStream:
        return QSharedPointer<DataStreamSerialization>::create();
    }
    return QSharedPointer<Serialization>();
}

// Keeps the dispatch's entry in the endpoint's store while the dispatch
// runs, if the endpoint is still there.
class LocalStoreGuard
{
public:
    // Records a pointer to its own entry member; the guard cannot be copied, so that pointer stays
    // valid for as long as the guard lives. With the endpoint already gone nothing is recorded.
    LocalStoreGuard(const QPointer<Rpc> &rpc, quint64 id, const QPointer<Peer> &peer, const QVariantMap &header)
        : rpc(rpc)
        , entry { peer, header }
    {
        if (rpc)
            RpcPrivate::get(rpc)->localStore.append(qMakePair(id, &entry));
    }
    // Removes by the entry's address rather than by coroutine id, so each of several dispatches
    // nested in one coroutine removes only its own entry. The search starts at the end, where the
    // newest entries are.
    ~LocalStoreGuard()
    {
        if (!rpc)
            return;
        auto &store = RpcPrivate::get(rpc)->localStore;
        for (int i = store.size() - 1; i >= 0; --i) {
            if (store.at(i).second == &entry) {
                store.remove(i);
                break;
            }
        }
    }

private:
    // Checked again in the destructor, since the endpoint may be destroyed while the dispatch
    // runs.
    const QPointer<Rpc> rpc;
    const PeerAndHeader entry;
    Q_DISABLE_COPY(LocalStoreGuard)
};

// The entry of the dispatch running in the current coroutine, if any.
const PeerAndHeader *currentDispatch(const RpcPrivate *d)
{
    // Newest entries are searched first, so an inner dispatch in the same coroutine hides an outer
    // one until its guard is gone.
    const quint64 id = currentCoroutineId();
    for (int i = d->localStore.size() - 1; i >= 0; --i) {
        if (d->localStore.at(i).first == id)
            return d->localStore.at(i).second;
    }
    return nullptr;
}

}  // namespace

// The default peer name is a fresh UUID without braces. The keepalive is kept in milliseconds
// (20000 is 20 s), and a null serialization becomes MessagePack.
RpcPrivate::RpcPrivate(Rpc *q, const QSharedPointer<Serialization> &serialization)
    : myPeerName(QUuid::createUuid().toString(QUuid::WithoutBraces))
    , maxPacketSize(0)
    , payloadSizeHint(0)
    , keepaliveTimeout(20000)
    , kcpMode(ovix::KcpSocket::InternetLink)
    , serialization(serialization ? serialization : QSharedPointer<Serialization>(new MessagePackSerialization()))
    , operations(new ovix::CoroutineGroup())
    , dnsCache(new ovix::SocketDnsCache())
    , q_ptr(q)
{
}

// The private part owns the coroutine group; Rpc::~Rpc() runs shutdown(), which kills the group's
// coroutines before this delete.
RpcPrivate::~RpcPrivate()
{
    delete operations;
}

// Transports are asked in the order the constructor added them, so the first one that accepts an
// address handles it even if a later one could too.
QSharedPointer<Transport> RpcPrivate::findTransport(const QString &address) const
{
    for (const QSharedPointer<Transport> &transport : transports) {
        if (transport->canHandle(address))
            return transport;
    }
    return QSharedPointer<Transport>();
}

// This order of transports decides findTransport(). Each transport receives a QPointer to the
// endpoint, which becomes null once the endpoint is destroyed.
Rpc::Rpc(const QSharedPointer<Serialization> &serialization)
    : d_ptr(new RpcPrivate(this, serialization))
{
    Q_D(Rpc);
    const QPointer<Rpc> self(this);
    d->transports.append(QSharedPointer<Transport>(new TcpTransport(self)));
    d->transports.append(QSharedPointer<Transport>(new SslTransport(self)));
    d->transports.append(QSharedPointer<Transport>(new KcpTransport(self)));
    d->transports.append(QSharedPointer<Transport>(new KcpSslTransport(self)));
    d->transports.append(QSharedPointer<Transport>(new HttpTransport(self)));
    d->transports.append(QSharedPointer<Transport>(new HttpsTransport(self)));
    d->transports.append(QSharedPointer<Transport>(new HttpSslTransport(self)));
    registerClass<RpcRemoteException>();
    registerClass<RpcFile>();
    registerClass<RpcDir>();
}

// Shuts down while the private state still exists, so peers, servers and coroutines are stopped
// before their tables are deleted.
Rpc::~Rpc()
{
    shutdown();
    delete d_ptr;
}

RpcBuilder Rpc::builder(SerializationType type)
{
    return RpcBuilder(type);
}

quint32 Rpc::maxPacketSize() const
{
    Q_D(const Rpc);
    return d->maxPacketSize;
}

void Rpc::setMaxPacketSize(quint32 maxPacketSize)
{
    Q_D(Rpc);
    d->maxPacketSize = maxPacketSize;
}

quint32 Rpc::payloadSizeHint() const
{
    Q_D(const Rpc);
    return d->payloadSizeHint;
}

void Rpc::setPayloadSizeHint(quint32 payloadSizeHint)
{
    Q_D(Rpc);
    d->payloadSizeHint = payloadSizeHint;
}

float Rpc::keepaliveTimeout() const
{
    Q_D(const Rpc);
    return float(d->keepaliveTimeout) / 1000;
}

// Seconds become whole milliseconds: 2.5 gives 2500, 0.0004 gives 0. Zero or a negative value
// stores 0.
void Rpc::setKeepaliveTimeout(float seconds)
{
    Q_D(Rpc);
    d->keepaliveTimeout = seconds > 0 ? quint64(seconds * 1000) : 0;
}

ovix::KcpSocket::Mode Rpc::kcpMode() const
{
    Q_D(const Rpc);
    return d->kcpMode;
}

void Rpc::setKcpMode(ovix::KcpSocket::Mode mode)
{
    Q_D(Rpc);
    d->kcpMode = mode;
}

QString Rpc::myPeerName() const
{
    Q_D(const Rpc);
    return d->myPeerName;
}

void Rpc::setMyPeerName(const QString &myPeerName)
{
    Q_D(Rpc);
    d->myPeerName = myPeerName;
}

QSharedPointer<Serialization> Rpc::serialization() const
{
    Q_D(const Rpc);
    return d->serialization;
}

QSharedPointer<HeaderCallback> Rpc::headerCallback() const
{
    Q_D(const Rpc);
    return d->headerCallback;
}

void Rpc::setHeaderCallback(const QSharedPointer<HeaderCallback> &headerCallback)
{
    Q_D(Rpc);
    d->headerCallback = headerCallback;
}

QSharedPointer<LoggingCallback> Rpc::loggingCallback() const
{
    Q_D(const Rpc);
    return d->loggingCallback;
}

void Rpc::setLoggingCallback(const QSharedPointer<LoggingCallback> &loggingCallback)
{
    Q_D(Rpc);
    d->loggingCallback = loggingCallback;
}

QSharedPointer<KcpFilter> Rpc::kcpFilter() const
{
    Q_D(const Rpc);
    return d->kcpFilter;
}

void Rpc::setKcpFilter(const QSharedPointer<KcpFilter> &kcpFilter)
{
    Q_D(Rpc);
    d->kcpFilter = kcpFilter;
}

// Gives one result per address, in input order. true means a server coroutine exists or was
// spawned, not that listening succeeded. An address that appears twice finds, on its second pass,
// the worker spawned on its first, so it is not started again.
QList<bool> Rpc::startServers(const QStringList &addresses, bool blocking)
{
    Q_D(Rpc);
    QList<bool> results;
    QList<QSharedPointer<ovix::Coroutine>> started;
    for (const QString &address : addresses) {
        const QString worker = workerName(address);
        // A listed address whose worker has ended fails this test and is spawned anew.
        if (d->serverAddresses.contains(address) && d->operations->has(worker)) {
            started.append(d->operations->get(worker));
            results.append(true);
            continue;
        }
        const QSharedPointer<Transport> transport = d->findTransport(address);
        if (!transport) {
            qCWarning(lcRpc) << "rpc does not support transport for" << address;
            results.append(false);
            continue;
        }
        // The lambda holds the transport and the address by value, so both outlive this call for
        // as long as the server coroutine runs.
        started.append(d->operations->spawnWithName(worker, [transport, address] {
            transport->startServer(address);
        }));
        if (!d->serverAddresses.contains(address))
            d->serverAddresses.append(address);
        results.append(true);
    }
    if (blocking) {
        for (const QSharedPointer<ovix::Coroutine> &coroutine : qAsConst(started)) {
            // Reused and new workers are joined alike; a null coroutine handle is skipped.
            if (coroutine)
                coroutine->join();
        }
    }
    return results;
}

// The list holds one address, so value(0) is always that address's result.
bool Rpc::startServer(const QString &address, bool blocking)
{
    return startServers(QStringList { address }, blocking).value(0);
}

// An empty list means every known server. The addresses are copied first, because the loop removes
// them from serverAddresses. An address is forgotten even when kill() reports false.
QList<bool> Rpc::stopServers(const QStringList &addresses)
{
    Q_D(Rpc);
    const QStringList which = addresses.isEmpty() ? d->serverAddresses : addresses;
    QList<bool> results;
    for (const QString &address : which) {
        results.append(d->operations->kill(workerName(address), true));
        d->serverAddresses.removeAll(address);
    }
    return results;
}

bool Rpc::stopServer(const QString &address)
{
    return stopServers(QStringList { address }).value(0);
}

// Works on a copy, since each join yields and the list may change meanwhile. Afterwards every
// server address is forgotten.
void Rpc::waitServers()
{
    Q_D(Rpc);
    const QStringList addresses = d->serverAddresses;
    for (const QString &address : addresses) {
        const QString worker = workerName(address);
        qCDebug(lcRpc) << worker;
        const bool joined = d->operations->join(worker);
        qCDebug(lcRpc) << worker << joined;
    }
    d->serverAddresses.clear();
}

// Order matters: raw sockets are dropped first, then pending handshakes are aborted, then servers
// stop, then peers shut down. Last, every remaining coroutine of the group, such as a connect in
// progress, is killed.
void Rpc::shutdown()
{
    Q_D(Rpc);
    // Raw sockets nobody took could only be claimed by calls of the peers
    // closed here. Left in place, a KCP server's stop would close them
    // gracefully, and one whose client has vanished without acknowledging
    // the last bytes would hold the stop until its tear-down time.
    const QList<QSharedPointer<Transport>> transports = d->transports;
    for (const QSharedPointer<Transport> &transport : transports)
        transport->dropRawSockets();
    // The list is cleared before aborting, so the Waiting guards in preparePeer() find nothing
    // left to remove. The pointers are weak, so a finished handshake's channel is not kept alive
    // and simply gives a null strong reference.
    const QList<QWeakPointer<ovix::DataChannel>> handshakes = d->handshakes;
    d->handshakes.clear();
    for (const QWeakPointer<ovix::DataChannel> &weak : handshakes) {
        const QSharedPointer<ovix::DataChannel> channel = weak.toStrongRef();
        if (channel)
            channel->abort();
    }
    stopServers();
    // Copied because shutting a peer down can change the map while the loop runs.
    const QList<QSharedPointer<Peer>> peers = d->peers.values();
    for (const QSharedPointer<Peer> &peer : peers)
        peer->shutdown();
    d->peers.clear();
    d->operations->killall(true);
}

QSharedPointer<Peer> Rpc::connect(const QString &nameOrAddress)
{
    Q_D(Rpc);
    QSharedPointer<Peer> existing = get(nameOrAddress);
    if (existing)
        return existing;

    QString expectedName;
    QString address;
    if (d->knownAddresses.contains(nameOrAddress)) {
        expectedName = nameOrAddress;
        address = d->knownAddresses.value(nameOrAddress);
    } else {
        if (!nameOrAddress.contains(QLatin1String("//")))
            return QSharedPointer<Peer>();
        address = nameOrAddress;
    }
    // Finds the first usable peer already connected to an address; it is consulted only when no
    // name is expected, since a name's peers were already checked through get().
    auto byAddress = [this](const QString &address) {
        for (const QSharedPointer<Peer> &peer : qAsConst(d_func()->peers)) {
            if (peer && peer->isOk() && peer->address() == address)
                return peer;
        }
        return QSharedPointer<Peer>();
    };
    if (expectedName.isEmpty()) {
        existing = byAddress(address);
        if (existing)
            return existing;
    }

    const QSharedPointer<Transport> transport = d->findTransport(address);
    if (!transport) {
        qCDebug(lcRpc) << "Rpc::connect() -> address is not supported." << address;
        return QSharedPointer<Peer>();
    }

    const QPointer<Rpc> self(this);
    // At most one connect runs per address. A second caller waits for it and then looks up by
    // address, getting null if the first attempt failed or the endpoint was destroyed.
    const QSharedPointer<ovix::Event> connecting = d->connectingEvents.value(address);
    if (connecting) {
        connecting->wait();
        if (!self)
            return QSharedPointer<Peer>();
        return byAddress(address);
    }

    const QSharedPointer<ovix::Event> event(new ovix::Event());
    d->connectingEvents.insert(address, event);
    // Wakes the waiters first, then removes the event only if it is still this call's own. The
    // endpoint may be gone by then, hence the check of self.
    auto done = [self, event, address] {
        event->set();
        if (self && self->d_func()->connectingEvents.value(address) == event)
            self->d_func()->connectingEvents.remove(address);
    };
    QSharedPointer<Peer> peer;
    // If the transport or the handshake throws, the waiters are still woken and the entry removed
    // before the exception goes on.
    try {
        const QSharedPointer<ovix::DataChannel> channel = transport->connect(address);
        if (channel && self)
            peer = preparePeer(channel, expectedName, address);
    } catch (...) {
        done();
        throw;
    }
    done();
    if (!peer || !self)
        return QSharedPointer<Peer>();
    // Stored under the name the remote reported, so a later connect() by that name takes the
    // expected-name path.
    d->knownAddresses.insert(peer->name(), address);
    return peer;
}

// Runs the handshake on a fresh channel: sends a map with peer_name and version 1 without waiting,
// then waits for the remote's map. The remote name is checked before a Peer is made and inserted
// into the multimap, where several peers may share one name.
QSharedPointer<Peer> Rpc::preparePeer(QSharedPointer<ovix::DataChannel> channel, const QString &expectedName,
                                      const QString &address)
{
    Q_D(Rpc);
    if (!channel)
        return QSharedPointer<Peer>();
    QVariantMap header;
    header.insert(QStringLiteral("peer_name"), d->myPeerName);
    header.insert(QStringLiteral("version"), 1);
    const QSharedPointer<Serialization> serialization = d->serialization;
    QByteArray packet;
    try {
        packet = serialization->pack(header);
    } catch (const RpcSerializationException &) {
    }
    // A failed pack leaves the packet null, which ends the handshake here.
    if (packet.isNull()) {
        qCWarning(lcRpc) << "can not serialize connection header.";
        return QSharedPointer<Peer>();
    }
    channel->sendPacketAsync(packet);

    const QPointer<Rpc> self(this);
    QByteArray reply;
    {
        // Leaves the list however the wait ends, a kill included.
        struct Waiting
        {
            // This guard refers to the outer QPointer, which lives until the function returns. It
            // removes the channel by weak pointer when the wait ends.
            ~Waiting()
            {
                if (self)
                    RpcPrivate::get(self)->handshakes.removeAll(channel);
            }
            const QPointer<Rpc> &self;
            QWeakPointer<ovix::DataChannel> channel;
        } waiting { self, channel };
        d->handshakes.append(waiting.channel);
        reply = channel->recvPacket();
    }
    // Fails if nothing came back or the endpoint was destroyed during the wait; after that, its
    // state must not be touched.
    if (reply.isEmpty() || !self)
        return QSharedPointer<Peer>();
    // A reply that does not unpack to a non-empty map is rejected.
    const QVariantMap remote = serialization->unpack(reply).toMap();
    if (remote.isEmpty())
        return QSharedPointer<Peer>();
    const QString remoteName = remote.value(QStringLiteral("peer_name")).toString();
    // Applies only when connecting by name; an empty expectedName accepts any remote name.
    if (!expectedName.isEmpty() && expectedName != remoteName) {
        qCInfo(lcRpc).noquote() << QStringLiteral("Rpc::preparePeer() -> peer %1 return mismatched peer_name: %2")
                                 .arg(expectedName, remoteName);
        return QSharedPointer<Peer>();
    }
    // Refuses a remote using our own name, as when an endpoint reaches itself.
    if (remoteName == d->myPeerName) {
        qCInfo(lcRpc) << "Rpc::preparePeer() got a remote peer with the same of my peer name.";
        return QSharedPointer<Peer>();
    }

    // The peer receives the endpoint's services. The certificate properties are copied only when
    // both the certificate and its hash are present.
    const QSharedPointer<Peer> peer(new Peer(remoteName, channel, self));
    peer->setServices(services);
    if (!address.isEmpty())
        peer->setAddress(address);
    const QByteArray certificate = channel->property("peer_certificate").toByteArray();
    const QByteArray certificateHash = channel->property("peer_certificate_hash").toByteArray();
    if (!certificate.isEmpty() && !certificateHash.isEmpty()) {
        peer->setProperty("peer_certificate", certificate);
        peer->setProperty("peer_certificate_hash", certificateHash);
    }
    d->peers.insert(remoteName, peer);
    // newPeer is emitted from the event loop rather than here, so the caller has the peer before
    // any slot runs. The endpoint may be gone by then, hence the check.
    ovix::callInEventLoopAsync([self, peer] {
        if (self)
            emit self->newPeer(peer);
    });
    return peer;
}

// Each transport that accepts the address gets a chance, with an empty preamble. The first that
// handles the socket ends the search; false means none did.
bool Rpc::handleRequest(QSharedPointer<ovix::SocketLike> socket, const QString &address)
{
    Q_D(Rpc);
    const QList<QSharedPointer<Transport>> transports = d->transports;
    for (const QSharedPointer<Transport> &transport : transports) {
        if (!transport->canHandle(address))
            continue;
        QByteArray preamble;
        if (transport->handleRequest(socket, preamble))
            return true;
    }
    return false;
}

QSharedPointer<Peer> Rpc::get(const QString &name) const
{
    Q_D(const Rpc);
    // QMultiMap hands out the values of one key most recent first.
    for (auto it = d->peers.constFind(name); it != d->peers.constEnd() && it.key() == name; ++it) {
        if (it.value() && it.value()->isOk())
            return it.value();
    }
    return QSharedPointer<Peer>();
}

// Unlike get(), this includes peers that are no longer usable.
QList<QSharedPointer<Peer>> Rpc::getAll(const QString &name) const
{
    Q_D(const Rpc);
    return d->peers.values(name);
}

// QMultiMap::keys() repeats a name once for each peer registered under it.
QStringList Rpc::getAllPeerNames() const
{
    Q_D(const Rpc);
    return d->peers.keys();
}

QList<QSharedPointer<Peer>> Rpc::getAllPeers() const
{
    Q_D(const Rpc);
    return d->peers.values();
}

// Counts any non-null entry, even one whose peer is no longer usable, unlike get().
bool Rpc::isConnected(const QString &name) const
{
    Q_D(const Rpc);
    for (auto it = d->peers.constFind(name); it != d->peers.constEnd() && it.key() == name; ++it) {
        if (it.value())
            return true;
    }
    return false;
}

// Keyed by address, not by peer name.
bool Rpc::isConnecting(const QString &address) const
{
    Q_D(const Rpc);
    return d->connectingEvents.contains(address);
}

QString Rpc::address(const QString &name) const
{
    Q_D(const Rpc);
    return d->knownAddresses.value(name);
}

// Replaces any earlier address for the name; connect(name) dials it.
void Rpc::setAddress(const QString &name, const QString &address)
{
    Q_D(Rpc);
    d->knownAddresses.insert(name, address);
}

// Matches by pointer, since several peers may share one name. Only the first matching entry is
// erased.
void Rpc::removePeer(const QString &name, Peer *peer)
{
    Q_D(Rpc);
    for (auto it = d->peers.find(name); it != d->peers.end() && it.key() == name; ++it) {
        if (it.value().data() == peer) {
            // Erasing may drop the last reference to the peer: do it last.
            const QSharedPointer<Peer> keep = it.value();
            d->peers.erase(it);
            return;
        }
    }
}

// The id is cleared first, so every failure leaves it empty. Only a peer name with a known address
// can get a raw socket.
QSharedPointer<ovix::SocketLike> Rpc::makeRawSocket(const QString &peerName, QByteArray &connectionId)
{
    Q_D(Rpc);
    connectionId.clear();
    const QString address = d->knownAddresses.value(peerName);
    if (address.isEmpty())
        return QSharedPointer<ovix::SocketLike>();
    const QSharedPointer<Transport> transport = d->findTransport(address);
    if (!transport)
        return QSharedPointer<ovix::SocketLike>();
    return transport->makeRawSocket(address, connectionId);
}

// The peer name is ignored: every transport is asked by connection id, and the first socket found
// is returned.
QSharedPointer<ovix::SocketLike> Rpc::takeRawSocket(const QString &, const QByteArray &connectionId)
{
    Q_D(Rpc);
    const QList<QSharedPointer<Transport>> transports = d->transports;
    for (const QSharedPointer<Transport> &transport : transports) {
        const QSharedPointer<ovix::SocketLike> socket = transport->takeRawSocket(connectionId);
        if (socket)
            return socket;
    }
    return QSharedPointer<ovix::SocketLike>();
}

// Non-null only inside a dispatch running in the current coroutine. Even then, the pointer is null
// if the peer is already gone.
QPointer<Peer> Rpc::getCurrentPeer() const
{
    Q_D(const Rpc);
    const PeerAndHeader *entry = currentDispatch(d);
    return entry ? entry->peer : QPointer<Peer>();
}

// Outside a dispatch, an empty map.
QVariantMap Rpc::getRpcHeader() const
{
    Q_D(const Rpc);
    const PeerAndHeader *entry = currentDispatch(d);
    return entry ? entry->header : QVariantMap();
}

// The endpoint exists from the builder's construction on; every builder call below sets it
// directly.
RpcBuilder::RpcBuilder(SerializationType type)
    : rpc(new Rpc(makeSerialization(type)))
{
}

RpcBuilder &RpcBuilder::headerCallback(const QSharedPointer<HeaderCallback> &headerCallback)
{
    rpc->setHeaderCallback(headerCallback);
    return *this;
}

RpcBuilder &RpcBuilder::loggingCallback(const QSharedPointer<LoggingCallback> &loggingCallback)
{
    rpc->setLoggingCallback(loggingCallback);
    return *this;
}

RpcBuilder &RpcBuilder::maxPacketSize(quint32 maxPacketSize)
{
    rpc->setMaxPacketSize(maxPacketSize);
    return *this;
}

RpcBuilder &RpcBuilder::payloadSizeHint(quint32 payloadSizeHint)
{
    rpc->setPayloadSizeHint(payloadSizeHint);
    return *this;
}

RpcBuilder &RpcBuilder::keepaliveTimeout(float seconds)
{
    rpc->setKeepaliveTimeout(seconds);
    return *this;
}

RpcBuilder &RpcBuilder::kcpFilter(const QSharedPointer<KcpFilter> &kcpFilter)
{
    rpc->setKcpFilter(kcpFilter);
    return *this;
}

RpcBuilder &RpcBuilder::kcpMode(ovix::KcpSocket::Mode mode)
{
    rpc->setKcpMode(mode);
    return *this;
}

RpcBuilder &RpcBuilder::myPeerName(const QString &myPeerName)
{
    rpc->setMyPeerName(myPeerName);
    return *this;
}

// Only transports that are TlsTransportSettings take the configuration; calling again overwrites
// it.
RpcBuilder &RpcBuilder::sslConfiguration(const ovix::SslConfiguration &configuration)
{
    for (const QSharedPointer<Transport> &transport : RpcPrivate::get(rpc.data())->transports) {
        TlsTransportSettings *tls = dynamic_cast<TlsTransportSettings *>(transport.data());
        if (tls)
            tls->configuration = configuration;
    }
    return *this;
}

// Applies to each transport that is an HttpTransport.
RpcBuilder &RpcBuilder::httpRootDir(const QDir &dir)
{
    for (const QSharedPointer<Transport> &transport : RpcPrivate::get(rpc.data())->transports) {
        HttpTransport *http = dynamic_cast<HttpTransport *>(transport.data());
        if (http)
            http->setRootDir(dir);
    }
    return *this;
}

// A null session is ignored, so transports keep whatever session they had.
RpcBuilder &RpcBuilder::httpSession(QSharedPointer<ovix::HttpSession> session)
{
    if (!session)
        return *this;
    for (const QSharedPointer<Transport> &transport : RpcPrivate::get(rpc.data())->transports) {
        HttpTransport *http = dynamic_cast<HttpTransport *>(transport.data());
        if (http)
            http->session = session;
    }
    return *this;
}

namespace detail {

// types, names and typeIds run in parallel, one entry per parameter. returnType stays UnknownType
// when the return type's name cannot be resolved.
struct MethodInfo
{
    QMetaMethod method;
    QList<QByteArray> types;
    QList<QByteArray> names;
    QList<int> typeIds;
    QByteArray returnTypeName;
    int returnType = QMetaType::UnknownType;
};

}  // namespace detail

using detail::MethodInfo;

namespace {

// Names worked out per peer at most; a peer sending ever new names only
// starts the table again.
const int MaxTargets = 256;
// Longer names are still resolved, but never cached, so each call of one repeats the lookup.
const int MaxTargetNameSize = 256;

// Walks from the most derived class up, looking only at each class's own methods (from
// methodOffset()), so a subclass method hides a base one of the same name. Within a class the
// first method with that name wins, whatever its signature.
MethodInfo findMethod(const QMetaObject *metaObject, const QString &methodName)
{
    // QObject's own methods (deleteLater, destroyed) are no service: a peer
    // must not be able to delete an object the endpoint holds.
    const QByteArray name = methodName.toUtf8();
    MethodInfo info;
    for (const QMetaObject *m = metaObject; m && m != &QObject::staticMetaObject && !info.method.isValid();
         m = m->superClass()) {
        for (int i = m->methodOffset(); i < m->methodCount(); ++i) {
            if (m->method(i).name() == name) {
                info.method = m->method(i);
                break;
            }
        }
    }
    if (!info.method.isValid())
        throw RpcRemoteException(QStringLiteral("method not found."));
    info.types = info.method.parameterTypes();
    info.names = info.method.parameterNames();
    for (int i = 0; i < info.method.parameterCount(); ++i)
        info.typeIds.append(info.method.parameterType(i));
    if (info.types.size() != info.names.size())
        throw RpcRemoteException(QStringLiteral("parameter names and types do not match."));
    if (info.types.size() != info.typeIds.size())
        throw RpcRemoteException(QStringLiteral("parameter type ids and names do not match."));
    info.returnTypeName = info.method.typeName();
    info.returnType = metaTypeOf(info.returnTypeName);
    return info;
}

// The class and the method name together form the key, so one name in two classes gives two
// entries.
typedef QPair<const QMetaObject *, QString> MethodKey;

// Methods whose types are all known never change: they are looked up once
// per class and name and kept for good (entries never leave, so pointers to
// them stay valid). A method with a type still unknown is looked up again
// on every call, as the type may be registered later.
QHash<MethodKey, MethodInfo> &knownMethods()
{
    // One cache per thread, so lookups need no lock.
    static thread_local QHash<MethodKey, MethodInfo> known;
    return known;
}

// Returns null both for a missing method and for one with any unknown type; neither is cached. A
// method taking an unregistered type is therefore looked up afresh on every call.
const MethodInfo *knownMethod(const QMetaObject *metaObject, const QString &methodName)
{
    QHash<MethodKey, MethodInfo> &known = knownMethods();
    const MethodKey key(metaObject, methodName);
    const auto found = known.constFind(key);
    if (found != known.constEnd())
        return &found.value();
    MethodInfo info;
    try {
        info = findMethod(metaObject, methodName);
    } catch (const RpcRemoteException &) {
        return nullptr;
    }
    if (info.returnType == QMetaType::UnknownType || info.typeIds.contains(QMetaType::UnknownType))
        return nullptr;
    return &known.insert(key, info).value();
}

// A copy for a method not kept: the method may call out and look up others
// meanwhile.
MethodInfo lookupMethod(const QMetaObject *metaObject, const QString &methodName)
{
    // When nothing is cached, findMethod() runs again and throws if the method does not exist.
    const MethodInfo *known = knownMethod(metaObject, methodName);
    return known ? *known : findMethod(metaObject, methodName);
}

QVariant invokeMethod(QObject *obj, const MethodInfo &info, const QVariantList &args);

}  // namespace

// A cache hit returns a copy. On a miss the service is found by the text before the first dot. For
// "calc.add.x": firstDot is 4, the service is "calc", secondDot is 8 and the method is "add". For
// "calc", hasMethodPart is false and the method is empty.
DispatchTarget PeerPrivate::findTarget(const QString &methodName)
{
    Q_Q(Peer);
    const auto cached = targets.constFind(methodName);
    if (cached != targets.constEnd())
        return cached.value();
    // The name splits at every dot: the service, then the method path, of
    // which only the first part counts.
    const int firstDot = methodName.indexOf(QLatin1Char('.'));
    // A reference into the name, so finding the service copies no text.
    const QStringRef serviceName = firstDot < 0 ? QStringRef(&methodName) : methodName.leftRef(firstDot);
    auto found = q->services.constBegin();
    while (found != q->services.constEnd() && found.key() != serviceName)
        ++found;
    // An unknown service throws before anything is cached, so a repeated unknown name is searched
    // again each time.
    if (found == q->services.constEnd()) {
        qCDebug(lcRpc) << "can not find service:" << serviceName.toString();
        throw RpcRemoteException();
    }
    const RpcService &service = found.value();
    DispatchTarget target;
    target.kind = service.kind;
    target.hasMethodPart = firstDot >= 0;
    target.function = service.function;
    target.instance = service.instance;
    // Only an instance service named with a method part gets a method. A Callable object resolves
    // the method itself; other objects try the thread's cache for a MethodInfo.
    if (service.kind == RpcService::InstanceService && service.instance && firstDot >= 0) {
        const int secondDot = methodName.indexOf(QLatin1Char('.'), firstDot + 1);
        target.method = methodName.mid(firstDot + 1, secondDot < 0 ? -1 : secondDot - firstDot - 1);
        target.callable = qobject_cast<Callable *>(service.instance.data()) != nullptr;
        if (!target.callable && service.instance->metaObject())
            target.info = knownMethod(service.instance->metaObject(), target.method);
    }
    if (methodName.size() > MaxTargetNameSize)
        return target;
    // The whole table is dropped at the limit rather than evicting single names.
    if (targets.size() >= MaxTargets)
        targets.clear();
    targets.insert(methodName, target);
    return target;
}

// Cached targets hold copies of services' functions and instances, so any change to the services
// drops them all.
void Peer::servicesChanged()
{
    Q_D(Peer);
    d->targets.clear();
}

// Dispatch runs on the peer that received the request, in the request's
// own coroutine; the endpoint keeps the peer and header of each running
// dispatch by coroutine id so that service methods can ask for them.
QVariant PeerPrivate::lookupAndCall(const QString &methodName, const QVariantList &args, const QVariantMap &kwargs,
                                    const QVariantMap &header)
{
    Q_Q(Peer);
    if (methodName.isEmpty()) {
        qCDebug(lcRpc) << "the method name is invalid:" << methodName;
        throw RpcRemoteException();
    }
    // A copy: the method may change the services (and so empty the table)
    // while it runs, and its object stays alive until it returns.
    const DispatchTarget target = findTarget(methodName);
    const int kind = target.kind;
    // A reference into the local copy of the target, which holds the instance for as long as the
    // call runs.
    const QSharedPointer<QObject> &instance = target.instance;
    // Registered before any further check, so the peer and header are visible to the logging
    // callbacks and the service for the rest of the dispatch.
    const LocalStoreGuard store(rpc, currentCoroutineId(), self, header);

    if (kind == RpcService::InstanceService && !target.hasMethodPart) {
        qCDebug(lcRpc) << "can not find method as the method name is empty.";
        throw RpcRemoteException();
    }
    // Read once; with the endpoint gone, nothing is logged.
    const QSharedPointer<LoggingCallback> logging = rpc ? rpc->d_func()->loggingCallback
                                                        : QSharedPointer<LoggingCallback>();
    if (logging)
        logging->calling(q, methodName, args, kwargs);
    QVariant result;
    try {
        if (kind == RpcService::FunctionService) {
            if (!target.function)
                throw RpcRemoteException();
            result = target.function(args, kwargs);
        } else if (kind == RpcService::InstanceService && instance) {
            if (target.callable) {
                result = static_cast<Callable *>(instance.data())->call(target.method, args, kwargs);
            } else if (target.info) {
                // invokeMethod() has room for nine arguments only, so this check must come first.
                if (args.size() > MaxArguments)
                    throw RpcRemoteException(QStringLiteral("too many arguments."));
                result = invokeMethod(instance.data(), *target.info, args);
            } else {
                result = objectCall(instance.data(), target.method, args, kwargs);
            }
        } else {
            throw RpcRemoteException();
        }
    } catch (const ovix::CoroutineException &) {
        throw;
    } catch (const RpcRemoteException &e) {
        // Without a logging callback, remote errors are logged at debug level; other exceptions
        // are not.
        if (logging)
            logging->failed(q, methodName, args, kwargs);
        else
            qCDebug(lcRpc) << e.what();
        throw;
    } catch (...) {
        if (logging)
            logging->failed(q, methodName, args, kwargs);
        throw;
    }
    if (logging)
        logging->success(q, methodName, args, kwargs, result);
    return result;
}

// kwargs are ignored: only positional arguments reach the method. A null object throws.
QVariant objectCall(QObject *obj, const QString &methodName, const QVariantList &args, const QVariantMap &kwargs)
{
    Q_UNUSED(kwargs);
    const QMetaObject *metaObject = obj ? obj->metaObject() : nullptr;
    if (!metaObject)
        throw RpcRemoteException(QStringLiteral("obj is not callable."));
    if (args.size() > MaxArguments)
        throw RpcRemoteException(QStringLiteral("too many arguments."));
    const MethodInfo info = lookupMethod(metaObject, methodName);
    return invokeMethod(obj, info, args);
}

namespace {

// The argument count must equal the parameter count exactly; there are no defaults.
QVariant invokeMethod(QObject *obj, const MethodInfo &info, const QVariantList &args)
{
    if (args.size() != info.types.size())
        throw RpcRemoteException(QStringLiteral("the size of past args do not match the parameter count of method."));

    // An argument that already has the parameter's type is passed as it
    // is; only the others are copied and converted. The copies stay on the
    // stack (at most nine, so they never move).
    QVarLengthArray<QVariant, MaxArguments> converted;
    // The slot's arguments as moc's code takes them: the return value's
    // place first.
    void *argv[MaxArguments + 1] = {};
    for (int i = 0; i < args.size(); ++i) {
        const QVariant &arg = args.at(i);
        const int type = info.typeIds.at(i);
        const QByteArray &typeName = info.types.at(i);
        const void *data = nullptr;
        bool ok = false;
        // A parameter taken by non-const reference may be written to: it
        // gets a copy of its own.
        if (type != QMetaType::UnknownType && arg.userType() == type && !typeName.endsWith('&')) {
            data = arg.constData();
            ok = true;
        } else if (type != QMetaType::UnknownType) {
            converted.append(arg);
            QVariant &value = converted.last();
            // A null argument becomes the parameter type's default value (null for an int gives
            // 0). ok then checks that such a value could be made.
            if (!value.isValid()) {
                value = QVariant(type, nullptr);
                ok = value.userType() == type;
            } else {
                // Fails for values that cannot be converted, such as the string "abc" for an int,
                // and the call is refused.
                ok = value.convert(type);
            }
            data = value.constData();
        }
        // A parameter of unknown type leaves ok false and is always refused.
        if (!ok)
            throw RpcRemoteException(QStringLiteral("the parameter %1 with type %2 can not accept the past argument.")
                                             .arg(QString::fromUtf8(info.names.at(i)), QString::fromUtf8(typeName)));
        // The meta-call takes non-const pointers, though a converted copy or an argument of
        // exactly the right type is passed in place.
        argv[i + 1] = const_cast<void *>(data);
    }

    // The method is called straight through the object's meta-call, as
    // QMetaMethod::invoke() does for a direct call once it has matched the
    // type names and counted the arguments: both are known to fit here.
    const int index = info.method.methodIndex();
    // A method without a value answers with null.
    if (info.returnType == QMetaType::Void) {
        // The meta-call returns a negative number once some class has handled the call; 0 or more
        // means none did.
        if (QMetaObject::metacall(obj, QMetaObject::InvokeMetaMethod, index, argv) >= 0)
            throw RpcRemoteException();
        return QVariant();
    }
    if (info.returnType == QMetaType::UnknownType)
        throw RpcRemoteException(
                QStringLiteral("unknown return type: %1").arg(QString::fromUtf8(info.returnTypeName)));
    // Built beforehand with the return type, so the method writes its value straight into result
    // through argv[0].
    QVariant result(info.returnType, nullptr);
    argv[0] = result.data();
    if (QMetaObject::metacall(obj, QMetaObject::InvokeMetaMethod, index, argv) >= 0)
        throw RpcRemoteException();
    return result;
}

}  // namespace

// Spaces are stripped first, then the name is looked up directly. Failing that, registered user
// types are scanned from QMetaType::User until a name comes back empty, comparing each name
// without its namespaces, so "Point" matches "geo::Point". It returns 0 (UnknownType) when nothing
// matches.
int metaTypeOf(const QByteArray &typeName)
{
    QByteArray name = typeName;
    name.replace(' ', QByteArray());
    const int id = QMetaType::type(name.constData());
    if (id != QMetaType::UnknownType)
        return id;
    const QString wanted = QString::fromLatin1(name);
    for (int i = QMetaType::User;; ++i) {
        const char *candidate = QMetaType::typeName(i);
        if (!candidate || !*candidate)
            return 0;
        if (removeNamespace(QString::fromLatin1(candidate)) == wanted)
            return i;
    }
}

// Strips everything up to the last "::" outside angle brackets, recursing into the text between
// the first '<' and the last '>'. For "ns::List<ns::T>", open is 8 and close is 14, giving "List"
// + "<" + "T" + ">". A '>' before the '<' returns the name unchanged.
QString removeNamespace(const QString &typeName)
{
    const int open = typeName.indexOf(QLatin1Char('<'));
    if (open < 0) {
        const int colons = typeName.lastIndexOf(QLatin1String("::"));
        return colons < 0 ? typeName : typeName.mid(colons + 2);
    }
    const int close = typeName.lastIndexOf(QLatin1Char('>'));
    if (close < open)
        return typeName;
    return removeNamespace(typeName.left(open)) + QLatin1Char('<')
            + removeNamespace(typeName.mid(open + 1, close - open - 1)) + QLatin1Char('>');
}

}  // namespace velrpc
