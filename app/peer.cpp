// VelmorPeer links this machine to the others of the group and hands every
// new item to each of them. Links are made by discovery (we dial: TCP first,
// then KCP) and by the machines that dial us (accepted on the sync port, over
// KCP or TCP); both ends then run the endpoint's handshake over a data
// channel, inside the group cipher's encrypted stream when a password is set.
// Every coroutine lives in `operations`; items are recorded and reported to
// the window from functions queued on the event loop, never from inside a
// delivery or a remote call.
#include "app/peer_p.h"

#include <QtCore/qpointer.h>
#include <algorithm>
#include <limits>
#include "app/discovery.h"
#include "ovix/cipher.h"
#include "ovix/crypto.h"
#include "ovix/eventloop.h"
#include "ovix/kcp.h"
#include "ovix/link_mtu.h"
#include "ovix/socket.h"
#include "velrpc/peer.h"
#include "velrpc/rpc.h"
#include "velrpc/senddir.h"
#include "velrpc/sendfile.h"
#include "velrpc/serialization.h"

Q_LOGGING_CATEGORY(lcVelmorPeer, "velmor.peer")

namespace {

// A sender names the size of an image before its bytes come; nothing a
// clipboard holds comes near this, so anything larger is refused unread.
const quint64 MaxImageSize = 256ull * 1024 * 1024;
const quint32 MaxPacketSize = 64u * 1024 * 1024;

QString describe(const CopyPaste &item)
{
    QString size;
    if (item.isText())
        size = QStringLiteral("characters: %1").arg(item.text.size());
    else if (item.isImage())
        size = QStringLiteral("bytes: %1").arg(item.image.size());
    else if (item.isFile())
        size = QStringLiteral("paths: %1").arg(item.files.size());
    QString line = item.mimeType;
    if (!size.isEmpty())
        line += QStringLiteral(", ") + size;
    if (item.forced)
        line += QStringLiteral(", forced");
    return line;
}

QString hostKey(const ovix::HostAddress &host, quint16 port)
{
    return makeAddress(QStringLiteral("host"), host, port);
}

// Marks a delivery whose time limit has run out, in deliveryDeadlines.
const qint64 ExpiredDelivery = std::numeric_limits<qint64>::min();

// Whether a time-out caught around a wait is that of `limit`: a caller's own
// limit that runs out inside must reach the caller, not be taken for ours.
bool ownLimit(const ovix::Timeout &limit)
{
    return limit.msecs > 0 && limit.timeoutId == 0;
}

}  // namespace

QString makeAddress(const QString &scheme, const ovix::HostAddress &host, quint16 port)
{
    if (host.protocol() == ovix::HostAddress::IPv6Protocol)
        return QStringLiteral("%1://[%2]:%3").arg(scheme, host.toString(), QString::number(port));
    return QStringLiteral("%1://%2:%3").arg(scheme, host.toString(), QString::number(port));
}

bool lessThan(QSharedPointer<velrpc::Peer> a, QSharedPointer<velrpc::Peer> b)
{
    return a->address().startsWith(QLatin1String("tcp://")) && b->address().startsWith(QLatin1String("kcp://"));
}

bool isPassword(const QString &text)
{
    if (text.size() > 18)
        return false;
    static const QString marks = QStringLiteral("!@#$%^&*()-=_+,./<>?;:'[]{}~\\|\"`");
    for (const QChar c : text) {
        const ushort u = c.unicode();
        const bool alnum = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
        if (!alnum && !marks.contains(c))
            return false;
    }
    return true;
}

VelmorPeerPrivate::VelmorPeerPrivate(VelmorPeer *q, const QByteArray &uuid, quint16 port)
    : q_ptr(q)
    , uuid(uuid)
    , port(port)
    , operations(new ovix::CoroutineGroup())
{
    deliver = [this](const CopyPaste &item) { _outgoing(item); };
    clock.start();
}

VelmorPeerPrivate::~VelmorPeerPrivate()
{
    // Kills every delivery, link attempt and transfer before what they use goes.
    delete operations;
}

VelmorPeer::VelmorPeer(const QByteArray &uuid, quint16 port)
    : QObject(nullptr)
    , d_ptr(new VelmorPeerPrivate(this, uuid, port))
{
    Q_D(VelmorPeer);
    qRegisterMetaType<CopyPaste>("CopyPaste");
    velrpc::registerClass<CopyPaste>();
    d->stub.reset(new VelmorRemoteStub(this));
    d->rpc = velrpc::Rpc::builder(velrpc::MessagePack).myPeerName(QString::fromUtf8(uuid)).create();
    // The entry list of a copied tree travels in one packet: thousands of
    // files need far more than a packet of the channel's default size.
    d->rpc->setMaxPacketSize(MaxPacketSize);
    d->rpc->registerInstance(d->stub, QStringLiteral("velmor"));
    d->discovery.reset(new VelmorDiscovery(uuid, port, this));
}

VelmorPeer::~VelmorPeer()
{
    Q_D(VelmorPeer);
    delete d->operations;
    d->operations = nullptr;
    if (d->deliveryCheck) {
        QSharedPointer<ovix::EventLoopCoroutine> loop = ovix::currentLoop().get();
        if (loop)
            loop->cancelCall(d->deliveryCheck);
        d->deliveryCheck = 0;
    }
    d->discovery.clear();
    d->rpc->shutdown();
    d->rpc.clear();
    delete d_ptr;
}

bool VelmorPeer::start()
{
    Q_D(VelmorPeer);
    if (!d->discovery->start())
        return false;
    // Machines of the group link to each other over TCP too; an accepted TCP
    // stream is served like an accepted KCP one, inside the group cipher.
    if (!d->operations->has(QStringLiteral("tcp_serve"))) {
        QSharedPointer<ovix::Socket> server(
                ovix::Socket::createServer(ovix::HostAddress(ovix::HostAddress::AnyIPv4), getPort(), 50));
        if (server) {
            d->operations->spawnWithName(QStringLiteral("tcp_serve"), [d, server] { d->serveTcp(server); });
        } else {
            qCWarning(lcVelmorPeer) << "can not serve tcp port" << getPort();
        }
    }
    if (!d->operations->has(QStringLiteral("clean_files")))
        d->operations->spawnWithName(QStringLiteral("clean_files"), [this] { cleanFiles(); });
    QPointer<VelmorPeer> self(this);
    ovix::callInEventLoopAsync([self] {
        if (self)
            emit self->stateChanged(true);
    });
    return true;
}

void VelmorPeer::stop()
{
    Q_D(VelmorPeer);
    d->operations->kill(QStringLiteral("tcp_serve"), true);
    d->discovery->stop();
    d->operations->kill(QStringLiteral("clean_files"), true);
    QPointer<VelmorPeer> self(this);
    ovix::callInEventLoopAsync([self] {
        if (self)
            emit self->stateChanged(false);
    });
}

void VelmorPeerPrivate::serveTcp(QSharedPointer<ovix::Socket> server)
{
    while (true) {
        ovix::Socket *accepted = server->accept();
        if (!accepted)
            return;
        QSharedPointer<ovix::SocketLike> stream = ovix::asSocketLike(QSharedPointer<ovix::Socket>(accepted));
        const QString address =
                makeAddress(QStringLiteral("tcp"), stream->peerAddress(), stream->peerPort());
        operations->spawn([this, stream, address] {
            if (!q_func()->handleRequestSync(stream, ovix::NegativePole, QString(), address))
                stream->abort();
        });
    }
}

void VelmorPeer::outgoing(const CopyPaste &item)
{
    Q_D(VelmorPeer);
    if (findItem(item.timestamp))
        return;
    // Tests and diagnostics follow an item by this line; it never carries
    // the content itself, which may be a password.
    qCDebug(lcVelmorPeer).noquote() << "outgoing item:" << describe(item);
    d->deliver(CopyPaste(item));
}

bool VelmorPeer::findItem(const QDateTime &timestamp) const
{
    Q_D(const VelmorPeer);
    const qint64 key = VelmorPeerPrivate::timeKey(timestamp);
    for (auto it = d->knownTimes.constFind(key); it != d->knownTimes.constEnd() && it.key() == key; ++it) {
        if (it.value() == timestamp)
            return true;
    }
    return false;
}

qint64 VelmorPeerPrivate::timeKey(const QDateTime &timestamp)
{
    if (!timestamp.isValid())
        return std::numeric_limits<qint64>::min();
    // Every form of one instant shows the same wall-clock time here, and a
    // local time (what items carry) gives it without the costly conversion
    // to UTC. The rare times that share a wall-clock time when the clocks
    // go back are told apart by findItem's comparison.
    const QDateTime local = timestamp.timeSpec() == Qt::LocalTime ? timestamp : timestamp.toLocalTime();
    return local.date().toJulianDay() * 86400000 + local.time().msecsSinceStartOfDay();
}

void VelmorPeerPrivate::remember(const CopyPaste &item)
{
    items.prepend(item);
    knownTimes.insert(timeKey(item.timestamp), item.timestamp);
}

void VelmorPeerPrivate::_outgoing(const CopyPaste &item)
{
    float timeLimit = deliveryTimeLimit;
    if (item.isFile())
        timeLimit = item.forced ? 86400.0f : 3600.0f;
    // Two machines that dial each other at once hold two links, and the
    // endpoint lists the name once per link. One delivery per machine tries
    // its links in turn; a second one would stream the same item again in
    // parallel, only to be refused at its end.
    QStringList names = rpc->getAllPeerNames();
    if (names.size() > 1)
        names.removeDuplicates();
    for (const QString &name : qAsConst(names)) {
        QList<QSharedPointer<velrpc::Peer>> links = rpc->getAll(name);
        if (links.size() > 1 && !retiringLinks.isEmpty()) {
            QList<QSharedPointer<velrpc::Peer>> staying;
            for (const QSharedPointer<velrpc::Peer> &link : qAsConst(links)) {
                if (retiringLinks.value(link.data()) != link.data())
                    staying.append(link);
            }
            if (!staying.isEmpty())
                links = staying;
        }
        std::stable_sort(links.begin(), links.end(), lessThan);
        operations->spawn([this, timeLimit, links, item] { deliverTo(timeLimit, links, item); });
    }
}

void VelmorPeerPrivate::deliverTo(float timeLimit, QList<QSharedPointer<velrpc::Peer>> links, CopyPaste item)
{
    ovix::BaseCoroutine *const self = ovix::BaseCoroutine::current();
    struct Watch
    {
        VelmorPeerPrivate *d;
        ovix::BaseCoroutine *delivery;
        ~Watch() { d->deliveryDeadlines.remove(delivery); }
    } watch{this, self};
    watchDelivery(self, clock.elapsed() + qint64(double(timeLimit) * 1000.0));
    bool delivered = false;
    try {
        auto tryLink = [&](const QSharedPointer<velrpc::Peer> &link, const std::function<QVariant()> &call) {
            try {
                const QVariant result = call();
                if (result.toBool()) {
                    delivered = true;
                    return true;
                }
                qCDebug(lcVelmorPeer) << "can not paste to:" << link->name() << link->address();
            } catch (const velrpc::RpcException &e) {
                qCDebug(lcVelmorPeer).noquote() << e.what();
            }
            return false;
        };
        if (item.isText()) {
            if (!item.forced && ignorePassword && isPassword(item.text))
                return;
            for (const QSharedPointer<velrpc::Peer> &link : links) {
                if (!link)
                    continue;
                if (tryLink(link, [&] {
                        return link->call(QStringLiteral("velmor.pasteText"), item.timestamp, item.text);
                    }))
                    break;
            }
        } else if (item.isImage()) {
            if (item.image.isEmpty())
                return;
            for (const QSharedPointer<velrpc::Peer> &link : links) {
                if (!link)
                    continue;
                QSharedPointer<velrpc::RpcFile> file(new velrpc::RpcFile());
                file->setName(QStringLiteral("image.png"));
                file->setSize(static_cast<quint64>(item.image.size()));
                const QByteArray bytes = item.image;
                // The bytes go beside the call; the sender ends with the call,
                // however the call ends.
                struct Sender
                {
                    QSharedPointer<ovix::Coroutine> coroutine;
                    ~Sender() { coroutine->kill(); }
                } sender{operations->spawn([file, bytes] { file->sendall(bytes); })};
                if (tryLink(link, [&] {
                        return link->call(QStringLiteral("velmor.pasteImage"), item.timestamp,
                                          QVariant::fromValue(file));
                    }))
                    break;
            }
        } else if (item.isFile()) {
            if (!item.forced && qFuzzyIsNull(sendFilesSize))
                return;
            QSharedPointer<VirtualRpcDirFileProvider> provider(new VirtualRpcDirFileProvider());
            for (const QString &path : qAsConst(item.files))
                provider->addPath(path);
            const VirtualRpcDirFileProvider::PopulateResult tree = provider->populate();
            if (!item.forced && tree.size >= static_cast<quint64>(sendFilesSize * 1024.0f * 1024.0f))
                return;
            for (const QSharedPointer<velrpc::Peer> &link : links) {
                if (!link)
                    continue;
                QSharedPointer<velrpc::RpcDir> dir(new velrpc::RpcDir());
                dir->setName(QStringLiteral("paste"));
                dir->setEntries(tree.entries);
                dir->setSize(tree.size);
                struct Sender
                {
                    QSharedPointer<ovix::Coroutine> coroutine;
                    ~Sender() { coroutine->kill(); }
                } sender{operations->spawn([dir, provider] { dir->readFrom(provider); })};
                if (tryLink(link, [&] {
                        return link->call(QStringLiteral("velmor.pasteFiles"), item.timestamp,
                                          QVariant::fromValue(dir));
                    }))
                    break;
            }
        }
    } catch (const ovix::TimeoutException &) {
        if (deliveryDeadlines.value(self) != ExpiredDelivery)
            throw;
        return;
    }
    if (delivered)
        record(item);
}

void VelmorPeerPrivate::watchDelivery(ovix::BaseCoroutine *delivery, qint64 deadline)
{
    deliveryDeadlines.insert(delivery, deadline);
    // Limits are mostly equal, so a later delivery seldom ends first.
    if (!deliveryCheck || deadline < deliveryCheckAt)
        armDeliveryCheck(deadline);
}

void VelmorPeerPrivate::armDeliveryCheck(qint64 at)
{
    ovix::EventLoopCoroutine *loop = ovix::EventLoopCoroutine::get();
    if (deliveryCheck)
        loop->cancelCall(deliveryCheck);
    deliveryCheckAt = at;
    QPointer<VelmorPeer> guard(q_func());
    deliveryCheck = ovix::callInEventLoopAsync(
            [guard] {
                if (!guard)
                    return;
                VelmorPeerPrivate *d = VelmorPeerPrivate::get(guard.data());
                d->deliveryCheck = 0;
                d->checkDeliveries();
            },
            quint32(qBound<qint64>(0, at - clock.elapsed(), std::numeric_limits<qint32>::max())));
}

void VelmorPeerPrivate::checkDeliveries()
{
    const qint64 now = clock.elapsed();
    QList<ovix::BaseCoroutine *> due;
    qint64 next = std::numeric_limits<qint64>::max();
    for (auto it = deliveryDeadlines.constBegin(); it != deliveryDeadlines.constEnd(); ++it) {
        if (it.value() == ExpiredDelivery)
            continue;
        if (it.value() <= now)
            due.append(it.key());
        else
            next = qMin(next, it.value());
    }
    if (next != std::numeric_limits<qint64>::max())
        armDeliveryCheck(next);
    QPointer<VelmorPeer> guard(q_func());
    for (ovix::BaseCoroutine *delivery : qAsConst(due)) {
        // A delivery ended by the one before it has left the table.
        if (!guard || !deliveryDeadlines.contains(delivery) || deliveryDeadlines.value(delivery) == ExpiredDelivery
            || deliveryDeadlines.value(delivery) > now)
            continue;
        // As a timer of its own would: the delivery ends where it waits, and
        // knows the time-out for its own, not that of a limit inside.
        deliveryDeadlines.insert(delivery, ExpiredDelivery);
        delivery->raise(new ovix::TimeoutException());
    }
}

void VelmorPeerPrivate::record(const CopyPaste &item)
{
    QPointer<VelmorPeer> self(q_func());
    ovix::callInEventLoopAsync([self, item] {
        if (!self || self->findItem(item.timestamp))
            return;
        self->d_func()->remember(item);
        emit self->incoming(item);
    });
}

bool VelmorPeer::hasPeer(const QString &name) const
{
    return !d_func()->rpc->get(name).isNull();
}

bool VelmorPeer::hasPeer(const ovix::HostAddress &host, quint16 port) const
{
    Q_D(const VelmorPeer);
    const QString kcp = makeAddress(QStringLiteral("kcp"), host, port);
    const QString tcp = makeAddress(QStringLiteral("tcp"), host, port);
    const QList<QSharedPointer<velrpc::Peer>> peers = d->rpc->getAllPeers();
    for (const QSharedPointer<velrpc::Peer> &peer : peers) {
        if (!peer)
            continue;
        const QString address = peer->address();
        if (address == kcp || address == tcp)
            return true;
    }
    return false;
}

void VelmorPeer::tryToConnectPeer(QString name, ovix::HostAddress host, quint16 port)
{
    Q_D(VelmorPeer);
    const QString key = hostKey(host, port);
    if (d->dialing.contains(key))
        return;
    d->dialing.insert(key);
    d->operations->spawn([d, name, host, port, key] {
        struct Done
        {
            VelmorPeerPrivate *d;
            QString key;
            ~Done() { d->dialing.remove(key); }
        } done{d, key};
        d->connectTo(name, host, port);
    });
}

void VelmorPeer::tryToConnectPeer(QSharedPointer<ovix::KcpSocket> socket)
{
    Q_D(VelmorPeer);
    d->operations->spawn([this, socket] { handleKcpRequestSync(socket, ovix::NegativePole, QString()); });
}

void VelmorPeerPrivate::keepOneLink(const QSharedPointer<velrpc::Peer> &link, ovix::DataChannelPole pole)
{
    for (QHash<const velrpc::Peer *, QPointer<velrpc::Peer>> *table : { &dialledLinks, &retiringLinks }) {
        for (auto it = table->begin(); it != table->end();) {
            if (it.value().isNull())
                it = table->erase(it);
            else
                ++it;
        }
    }
    if (pole == ovix::PositivePole)
        dialledLinks.insert(link.data(), link.data());
    if (!keepOneLinkPerMachine)
        return;
    const QString name = link->name();
    const QList<QSharedPointer<velrpc::Peer>> links = rpc->getAll(name);
    if (links.size() < 2)
        return;
    // Each end of a link sees the same transport, and one end dialled it:
    // TCP before KCP (the order deliveries try them in), then the link that
    // the machine of the smaller name dialled. Links that rank alike stay,
    // as the two ends could not agree which of them to close.
    const bool smallerHere = QString::fromUtf8(uuid) < name;
    auto rank = [&](const QSharedPointer<velrpc::Peer> &peer) {
        const bool dialledHere = dialledLinks.value(peer.data()) == peer.data();
        const bool tcp = peer->address().startsWith(QLatin1String("tcp://"));
        return (tcp ? 0 : 2) + (dialledHere == smallerHere ? 0 : 1);
    };
    int best = std::numeric_limits<int>::max();
    for (const QSharedPointer<velrpc::Peer> &peer : links) {
        if (peer)
            best = qMin(best, rank(peer));
    }
    for (const QSharedPointer<velrpc::Peer> &peer : links) {
        if (!peer || rank(peer) == best || retiringLinks.value(peer.data()) == peer.data())
            continue;
        qCDebug(lcVelmorPeer) << "closing a second link to:" << name << peer->address();
        retiringLinks.insert(peer.data(), peer.data());
        // A call the other machine made before it saw the second link may
        // still be under way on it: both ends wait a while, then for the
        // calls they make and serve on it, before closing.
        QSharedPointer<velrpc::Peer> retiring = peer;
        const quint32 grace = quint32(retiringGrace * 1000.0f);
        operations->spawn([this, retiring, grace] {
            ovix::Coroutine::msleep(grace);
            // Closing aborts the link at once: the answer of a call served
            // here gets the link time limit to reach its caller (lost
            // datagrams are sent again meanwhile). The caller's end closes
            // as soon as its answer is in.
            const qint64 answerTime = qint64(linkTimeout * 1000.0f);
            while (retiring->isActive() || servedCalls.value(retiring.data()) > 0
                   || (servedEnded.contains(retiring.data())
                       && clock.elapsed() - servedEnded.value(retiring.data()) < answerTime))
                ovix::Coroutine::msleep(100);
            servedEnded.remove(retiring.data());
            retiring->close();
        });
    }
}

void VelmorPeerPrivate::connectTo(const QString &name, const ovix::HostAddress &host, quint16 port)
{
    Q_Q(VelmorPeer);
    const QList<QSharedPointer<velrpc::Peer>> existing = rpc->getAll(name);
    for (const QSharedPointer<velrpc::Peer> &link : existing) {
        if (!link)
            continue;
        try {
            link->call(QStringLiteral("velmor.ping"));
            break;
        } catch (const velrpc::RpcException &) {
            link->close();
        }
    }

    QSharedPointer<velrpc::Peer> peer;
    const QString tcpAddress = makeAddress(QStringLiteral("tcp"), host, port);
    if (connecting.contains(tcpAddress))
        return;
    connecting.insert(tcpAddress);
    {
        ovix::Timeout timeout(linkTimeout);
        try {
            QSharedPointer<ovix::Socket> socket(ovix::Socket::createConnection(host, port));
            if (socket) {
                peer = q->handleRequestSync(ovix::asSocketLike(socket), ovix::PositivePole, name, tcpAddress);
                if (peer && peer->name() != name) {
                    peer->close();
                    peer.clear();
                }
            }
        } catch (const ovix::TimeoutException &) {
            if (!ownLimit(timeout)) {
                connecting.remove(tcpAddress);
                throw;
            }
        }
    }
    connecting.remove(tcpAddress);
    if (peer)
        return;

    const QString kcpAddress = makeAddress(QStringLiteral("kcp"), host, port);
    if (connecting.contains(kcpAddress))
        return;
    connecting.insert(kcpAddress);
    {
        ovix::Timeout timeout(linkTimeout);
        try {
            QSharedPointer<ovix::KcpSocket> socket(new ovix::KcpSocket(ovix::HostAddress::IPv4Protocol));
            socket->setOption(ovix::Socket::BroadcastSocketOption, true);
            if (socket->connect(host, port))
                q->handleKcpRequestSync(socket, ovix::PositivePole, name);
        } catch (const ovix::TimeoutException &) {
            if (!ownLimit(timeout)) {
                connecting.remove(kcpAddress);
                throw;
            }
        }
    }
    connecting.remove(kcpAddress);
}

std::function<int(const ovix::HostAddress &, const ovix::HostAddress &)> VelmorPeerPrivate::linkPayloadOverride;

quint32 VelmorPeerPrivate::kcpPacketSize(const ovix::KcpSocket &socket)
{
    // Datagrams larger than the link's frames travel as IP fragments, and
    // losing any fragment loses the whole datagram: at a few per cent frame
    // loss nearly every large segment is lost and the link dies in a bulk
    // transfer. So segments fit the frames of the interface the link leaves
    // by: an Ethernet LAN gets ~1470 bytes, jumbo frames ~9000, and loopback
    // the mode's own size, which spares a system call per 1400 bytes.
    const ovix::HostAddress local = socket.localAddress();
    const ovix::HostAddress peer = socket.peerAddress();
    const int payload = linkPayloadOverride ? linkPayloadOverride(local, peer)
                                            : ovix::linkUdpPayloadSize(local, peer);
    // The socket puts one type byte in front of every block KCP hands it. An
    // interface claiming less than IPv4's least datagram is not believed.
    const quint32 fits = payload >= 548 ? quint32(payload - 1) : 1400;
    return qMin(fits, socket.udpPacketSize());
}

QSharedPointer<velrpc::Peer> VelmorPeer::handleKcpRequestSync(QSharedPointer<ovix::KcpSocket> socket,
                                                            ovix::DataChannelPole pole, const QString &name)
{
    const QString address = makeAddress(QStringLiteral("kcp"), socket->peerAddress(), socket->peerPort());
    socket->setMode(ovix::KcpSocket::LocalNetworkLink);
    socket->setSendQueueSize(1024);
    socket->setUdpPacketSize(VelmorPeerPrivate::kcpPacketSize(*socket));
    // An item is one short message on an idle link: on a lossy Wi-Fi link
    // its loss would otherwise cost a whole retransmission time-out.
    socket->setTailCopies(2);
    QSharedPointer<velrpc::Peer> peer = handleRequestSync(ovix::asSocketLike(socket), pole, name, address);
    if (!peer)
        socket->abort();
    return peer;
}

QSharedPointer<velrpc::Peer> VelmorPeer::handleRequestSync(QSharedPointer<ovix::SocketLike> stream,
                                                         ovix::DataChannelPole pole, const QString &name,
                                                         const QString &address)
{
    Q_D(VelmorPeer);
    if (d->cipher)
        stream = ovix::encrypted(d->cipher, stream);
    QSharedPointer<ovix::SocketChannel> channel(new ovix::SocketChannel(stream, pole));
    channel->setMaxPacketSize(d->rpc->maxPacketSize());
    // Files stream in packets of the channel's payload size hint; the 1400
    // bytes a channel starts with would cost a packet, a frame and (over
    // KCP) a cipher call per 1400 bytes. Every packet stays within the
    // largest size both ends accept.
    channel->setPayloadSizeHint(channel->maxPacketSize());
    QSharedPointer<velrpc::Rpc> rpc = d->rpc;
    ovix::Timeout timeout(d->linkTimeout);
    try {
        qDebug() << "got kcp peer:" << address << static_cast<int>(pole);
        QSharedPointer<velrpc::Peer> peer = rpc->preparePeer(channel, name, address);
        qDebug() << "got rpc peer:" << !peer.isNull();
        if (!peer) {
            channel->abort();
            return peer;
        }
        d->keepOneLink(peer, pole);
        return peer;
    } catch (const ovix::TimeoutException &) {
        qDebug() << "got rpc peer timeout:" << false;
        channel->abort();
        if (!ownLimit(timeout))
            throw;
        return QSharedPointer<velrpc::Peer>();
    } catch (const velrpc::RpcException &e) {
        qDebug() << "got rpc peer:" << false << e.what();
        channel->abort();
        return QSharedPointer<velrpc::Peer>();
    }
}

void VelmorPeer::setPassword(QByteArray password)
{
    Q_D(VelmorPeer);
    d->operations->spawn([d, password] { d->changePassword(password); });
}

void VelmorPeerPrivate::changePassword(const QByteArray &password)
{
    // Replacing and keying happen without a wait in between, so no link is
    // ever made with a cipher that has no key yet.
    QSharedPointer<ovix::Cipher> next(new ovix::Cipher(ovix::Cipher::AES256, ovix::Cipher::CFB, ovix::Cipher::Encrypt));
    next->setPassword(password, QByteArrayLiteral("8.80808080808080808080"), ovix::MessageDigest::Sha256, 100000);
    cipher = next;
    if (!cipher->isValid())
        return;
    const QList<QSharedPointer<velrpc::Peer>> peers = rpc->getAllPeers();
    for (const QSharedPointer<velrpc::Peer> &peer : peers) {
        if (peer)
            peer->close();
    }
}

void VelmorPeer::setExtraKnownPeers(const QSet<QPair<ovix::HostAddress, quint16>> &peers)
{
    d_func()->discovery->setExtraKnownPeers(peers);
}

void VelmorPeer::setDeleteFilesTime(int minutes)
{
    d_func()->deleteFilesTime = qMax(0, minutes);
}

void VelmorPeer::setSendFilesSize(float megabytes)
{
    d_func()->sendFilesSize = qMax(0.0f, megabytes);
}

void VelmorPeer::setIgnorePassword(bool ignorePassword)
{
    d_func()->ignorePassword = ignorePassword;
}

void VelmorPeer::setCacheDir(const QString &cacheDir)
{
    Q_D(VelmorPeer);
    const QString oldDir = d->cacheDir;
    if (!oldDir.isEmpty() && oldDir != cacheDir) {
        const QFileInfo info(oldDir);
        if (info.isDir() && info.isReadable())
            d->operations->spawn([this, oldDir] { _cleanFiles(QDir(oldDir), true); });
    }
    d->cacheDir = cacheDir;
    qCDebug(lcVelmorPeer) << "files are received in:" << cacheDir;
}

QStringList VelmorPeer::getAllBoundAddresses() const
{
    return d_func()->discovery->getAllBoundAddresses();
}

quint16 VelmorPeer::getPort() const
{
    return d_func()->discovery->getPort();
}

quint16 VelmorPeer::getDefaultPort()
{
    return 7951;
}

namespace {

// Counts a call of another machine on the link it came over while the stub
// serves it (see servedCalls).
class ServedCall
{
public:
    explicit ServedCall(VelmorPeer *service)
        : service(service)
    {
        VelmorPeerPrivate *d = VelmorPeerPrivate::get(service);
        link = d->rpc ? d->rpc->getCurrentPeer().data() : nullptr;
        if (link)
            ++d->servedCalls[link];
    }
    ~ServedCall()
    {
        if (!service || !link)
            return;
        VelmorPeerPrivate *d = VelmorPeerPrivate::get(service.data());
        const auto it = d->servedCalls.find(link);
        if (it != d->servedCalls.end() && --it.value() <= 0) {
            d->servedCalls.erase(it);
            if (d->retiringLinks.contains(link))
                d->servedEnded.insert(link, d->clock.elapsed());
        }
    }

private:
    QPointer<VelmorPeer> service;
    const velrpc::Peer *link = nullptr;
    Q_DISABLE_COPY(ServedCall)
};

}  // namespace

VelmorRemoteStub::VelmorRemoteStub(VelmorPeer *parent)
    : QObject(nullptr)
    , parent(parent)
{
}

bool VelmorRemoteStub::pasteText(const QDateTime &timestamp, const QString &text)
{
    if (!timestamp.isValid() || text.isEmpty() || parent->findItem(timestamp))
        return false;
    CopyPaste item;
    item.direction = CopyPaste::Incoming;
    item.timestamp = timestamp;
    item.mimeType = TextType;
    item.text = text;
    VelmorPeerPrivate *d = parent->d_func();
    d->remember(item);
    QPointer<VelmorPeer> self(parent);
    ovix::callInEventLoopAsync([self, item] {
        if (self)
            emit self->incoming(item);
    });
    return true;
}

bool VelmorRemoteStub::pasteImage(const QDateTime &timestamp, QSharedPointer<velrpc::RpcFile> image)
{
    if (!timestamp.isValid() || image.isNull() || image->name().isEmpty() || parent->findItem(timestamp))
        return false;
    if (image->size() > MaxImageSize) {
        qDebug() << "can not receive image data.";
        return false;
    }
    ServedCall served(parent);
    QPointer<VelmorPeer> self(parent);
    QByteArray bytes;
    if (!image->recvall(bytes)) {
        qDebug() << "can not receive image data.";
        return false;
    }
    // The transfer waited: the service, or an item of the same time, may
    // have come and gone meanwhile.
    if (!self || self->findItem(timestamp))
        return false;
    CopyPaste item;
    item.direction = CopyPaste::Incoming;
    item.timestamp = timestamp;
    item.mimeType = ImageType;
    item.image = bytes;
    self->d_func()->remember(item);
    ovix::callInEventLoopAsync([self, item] {
        if (self)
            emit self->incoming(item);
    });
    return true;
}

bool VelmorRemoteStub::pasteFiles(const QDateTime &timestamp, QSharedPointer<velrpc::RpcDir> rpcDir)
{
    VelmorPeerPrivate *d = parent->d_func();
    if (!timestamp.isValid() || parent->findItem(timestamp) || rpcDir.isNull() || !rpcDir->isValid()
        || d->cacheDir.isEmpty())
        return false;
    const QFileInfo cacheInfo(d->cacheDir);
    if (!cacheInfo.isDir() || !cacheInfo.isReadable())
        return false;
    // The tree may not hold more than it declares.
    quint64 declared = 0;
    for (const velrpc::RpcDirFileEntry &entry : rpcDir->entries())
        declared += entry.size;
    if (declared > rpcDir->size())
        return false;

    // Two items of the same second each get a folder: the first by the time,
    // the next ones with "-1", "-2", ... after it.
    QDir cache(d->cacheDir);
    const QString base = timestamp.toString(QStringLiteral("yyyyMMddHHmmss"));
    QString name = base;
    for (int n = 1; cache.exists(name) || !cache.mkdir(name); ++n) {
        if (n > 1000)
            return false;
        name = base + QLatin1Char('-') + QString::number(n);
    }
    QDir folder(cache.filePath(name));
    ServedCall served(parent);
    // A folder never marked complete is never taken by the cleaner, so a
    // transfer that does not finish removes its own. When the link drops,
    // the endpoint ends this call where it waits, and the removal then
    // starts on the way out; a worker thread finishes it on its own.
    struct Partial
    {
        QString path;
        ~Partial()
        {
            if (!path.isEmpty()) {
                const QString dir = path;
                ovix::spawnInThread([dir] { QDir(dir).removeRecursively(); });
            }
        }
    } partial{folder.absolutePath()};
    QPointer<VelmorPeer> self(parent);
    const bool ok = rpcDir->writeToPath(folder.absolutePath());
    if (!ok || !self || self->findItem(timestamp)) {
        partial.path.clear();
        ovix::callInThread([folder] { QDir(folder).removeRecursively(); });
        return false;
    }
    partial.path.clear();
    CopyPaste item;
    item.direction = CopyPaste::Incoming;
    item.timestamp = timestamp;
    item.mimeType = BinaryType;
    const QFileInfoList inside =
            folder.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &info : inside)
        item.files.append(info.absoluteFilePath());
    self->d_func()->remember(item);
    ovix::callInEventLoopAsync([self, item] {
        if (self)
            emit self->incoming(item);
    });
    self->writeInformation(folder);
    return true;
}

bool VelmorRemoteStub::ping()
{
    return true;
}

QDateTime VelmorRemoteStub::getCurrentTime()
{
    return QDateTime::currentDateTime();
}
