// VelmorDiscovery holds the one UDP socket of the sync port. Two coroutines
// run while it is started: "serve" accepts the KCP links other machines make
// to the port, and "discovery" sends the announcement every few seconds.
// Announcements coming in are taken off the port by the socket's filter,
// inside the socket's own receiving coroutine, and handled there without
// waiting.
#include "app/discovery_p.h"

#include <QtCore/qdatastream.h>
#include "app/peer.h"
#include "ovix/network_interface.h"

Q_LOGGING_CATEGORY(lcVelmorDiscovery, "velmor.discovery")

std::function<QList<ovix::HostAddress>()> VelmorDiscoveryPrivate::broadcastTargetsOverride;

namespace {

// A LAN host announcing ever new names keeps one entry per address; this
// caps what many hosts together can make us hold.
const int MaxKnownPeers = 4096;

}  // namespace

VelmorKcpSocket::VelmorKcpSocket(VelmorDiscovery *discovery)
    : ovix::KcpSocket(ovix::HostAddress::IPv4Protocol)
    , discovery(discovery)
{
}

bool VelmorKcpSocket::filter(char *data, qint32 *size, ovix::HostAddress *address, quint16 *port)
{
    const qint32 len = *size;
    const uchar *bytes = reinterpret_cast<const uchar *>(data);
    if (len >= 2 && bytes[0] == 0x1f && bytes[1] == 0x0f) {
        if (discovery)
            discovery->handleDiscoveryRequest(QByteArray::fromRawData(data, len), *address, *port);
        return true;
    }
    if (len >= 3 && bytes[0] == 0xcd && bytes[1] == 0x1f && bytes[2] == 0x0f)
        return true;
    return false;
}

VelmorDiscoveryPrivate::VelmorDiscoveryPrivate(const QByteArray &uuid, quint16 port, VelmorPeer *peer)
    : operations(new ovix::CoroutineGroup())
    , uuid(uuid)
    , peer(peer)
    , port(port)
{
}

VelmorDiscovery::VelmorDiscovery(const QByteArray &uuid, quint16 port, VelmorPeer *peer)
    : d_ptr(new VelmorDiscoveryPrivate(uuid, port, peer))
{
    Q_D(VelmorDiscovery);
    d->kcpSocket.reset(new VelmorKcpSocket(this));
    d->kcpSocket->setOption(ovix::Socket::BroadcastSocketOption, true);
}

VelmorDiscovery::~VelmorDiscovery()
{
    Q_D(VelmorDiscovery);
    delete d->operations;
    d->kcpSocket.clear();
    delete d_ptr;
}

bool VelmorDiscovery::start()
{
    Q_D(VelmorDiscovery);
    if (d->operations->has(QStringLiteral("serve"))) {
        if (d->kcpSocket->state() != ovix::Socket::ListeningState)
            qCWarning(lcVelmorDiscovery) << "invalid peer state, kcp socket is dead.";
        if (!d->operations->has(QStringLiteral("discovery")))
            qCWarning(lcVelmorDiscovery) << "invalid peer state, discovery coroutine is dead.";
        return true;
    }
    if (!d->kcpSocket->bind(ovix::HostAddress(ovix::HostAddress::AnyIPv4), d->port, ovix::Socket::DefaultForPlatform))
        return false;
    if (!d->kcpSocket->listen(50))
        return false;
    d->operations->spawnWithName(QStringLiteral("serve"), [d] { d->serve(); });
    d->operations->spawnWithName(QStringLiteral("discovery"), [d] { d->discovery(); });
    return true;
}

void VelmorDiscovery::stop()
{
    Q_D(VelmorDiscovery);
    d->operations->killall(true);
    d->kcpSocket.reset(new VelmorKcpSocket(this));
    d->kcpSocket->setOption(ovix::Socket::BroadcastSocketOption, true);
}

void VelmorDiscovery::setExtraKnownPeers(const QSet<QPair<ovix::HostAddress, quint16>> &peers)
{
    d_func()->extraKnownPeers = peers;
}

quint16 VelmorDiscovery::getPort() const
{
    Q_D(const VelmorDiscovery);
    if (d->port != 0)
        return d->port;
    return d->kcpSocket->localPort();
}

quint16 VelmorDiscovery::getDefaultPort()
{
    return DefaultPort;
}

QStringList VelmorDiscovery::getAllBoundAddresses() const
{
    QStringList addresses;
    const QList<ovix::NetworkInterface> interfaces = ovix::NetworkInterface::allInterfaces();
    for (const ovix::NetworkInterface &iface : interfaces) {
        const QList<ovix::NetworkAddressEntry> entries = iface.addressEntries();
        for (const ovix::NetworkAddressEntry &entry : entries) {
            const ovix::HostAddress ip = entry.ip();
            if (ip.isLoopback() || ip.isMulticast() || ip.protocol() != ovix::HostAddress::IPv4Protocol)
                continue;
            addresses.append(ip.toString());
        }
    }
    return addresses;
}

void VelmorDiscovery::handleDiscoveryRequest(const QByteArray &datagram, ovix::HostAddress address, quint16 port)
{
    Q_D(VelmorDiscovery);
    QDataStream ds(datagram);
    ds.setByteOrder(QDataStream::BigEndian);
    quint16 magic = 0;
    quint8 version = 0;
    quint32 length = 0;
    ds >> magic >> version >> length;
    if (ds.status() != QDataStream::Ok) {
        qCInfo(lcVelmorDiscovery) << "got invalid discovery packet.";
        return;
    }
    if (magic != MagicNumber) {
        qCInfo(lcVelmorDiscovery).noquote() << "got datagram with bad magic number: " + QString::number(magic);
        return;
    }
    if (version != CurrentVersion) {
        qCInfo(lcVelmorDiscovery) << "version" << static_cast<int>(version) << "is unknown.";
        return;
    }
    if (length > 64) {
        qCInfo(lcVelmorDiscovery).noquote() << "got datagram with bad uuid length: " + QString::number(length);
        return;
    }
    QByteArray name(static_cast<int>(length), Qt::Uninitialized);
    if (ds.readRawData(name.data(), static_cast<int>(length)) != static_cast<int>(length)) {
        qCInfo(lcVelmorDiscovery) << "got invalid discovery packet.";
        return;
    }
    if (name.isEmpty()) {
        qCInfo(lcVelmorDiscovery) << "got datagram with empty uuid.";
        return;
    }
    if (name == d->uuid)
        return;
    const QString peerName = QString::fromUtf8(name);
    d->remember(peerName, address, port);
    if (d->peer && !d->peer->hasPeer(peerName) && !d->peer->hasPeer(address, port))
        d->peer->tryToConnectPeer(peerName, address, port);
}

void VelmorDiscoveryPrivate::remember(const QString &name, const ovix::HostAddress &address, quint16 port)
{
    const QPair<ovix::HostAddress, quint16> where(address, port);
    auto known = knownPeers.constFind(name);
    if (known != knownPeers.constEnd() && known.value() == where)
        return;
    for (auto it = knownPeers.begin(); it != knownPeers.end();) {
        if (it.value() == where)
            it = knownPeers.erase(it);
        else
            ++it;
    }
    if (knownPeers.size() >= MaxKnownPeers && !knownPeers.contains(name))
        return;
    knownPeers.insert(name, where);
}

void VelmorDiscoveryPrivate::serve()
{
    // The socket may be replaced by stop(); keep the one this loop serves.
    QSharedPointer<VelmorKcpSocket> socket = kcpSocket;
    while (true) {
        ovix::KcpSocket *connection = socket->accept();
        if (!connection)
            return;
        if (peer)
            peer->tryToConnectPeer(QSharedPointer<ovix::KcpSocket>(connection));
        else
            delete connection;
    }
}

QList<ovix::HostAddress> VelmorDiscoveryPrivate::broadcastAddresses() const
{
    if (broadcastTargetsOverride)
        return broadcastTargetsOverride();
    QList<ovix::HostAddress> addresses;
    addresses.append(ovix::HostAddress(ovix::HostAddress::Broadcast));
    const QList<ovix::NetworkInterface> interfaces = ovix::NetworkInterface::allInterfaces();
    for (const ovix::NetworkInterface &iface : interfaces) {
        const QList<ovix::NetworkAddressEntry> entries = iface.addressEntries();
        for (const ovix::NetworkAddressEntry &entry : entries) {
            const ovix::HostAddress broadcast = entry.broadcast();
            if (!broadcast.isNull() && !addresses.contains(broadcast))
                addresses.append(broadcast);
        }
    }
    return addresses;
}

void VelmorDiscoveryPrivate::discovery()
{
    QByteArray packet;
    {
        QDataStream ds(&packet, QIODevice::WriteOnly);
        ds.setByteOrder(QDataStream::BigEndian);
        ds << MagicNumber << CurrentVersion << uuid;
        if (ds.status() != QDataStream::Ok) {
            qCCritical(lcVelmorDiscovery) << "can not make discovery packet.";
            return;
        }
    }
    QSharedPointer<VelmorKcpSocket> socket = kcpSocket;
    auto sendTo = [&](const ovix::HostAddress &address, quint16 toPort, const char *what, bool withPort) {
        const qint32 sent = socket->udpSend(packet, address, toPort);
        const QString where = withPort ? address.toString() + QLatin1Char(':') + QString::number(toPort)
                                       : address.toString();
        if (sent == packet.size())
            qCDebug(lcVelmorDiscovery).noquote() << what + where;
        else
            qCDebug(lcVelmorDiscovery).noquote() << "can not send packet to" << where << socket->errorString();
    };
    while (true) {
        const QList<ovix::HostAddress> broadcasts = broadcastAddresses();
        for (const ovix::HostAddress &address : broadcasts)
            sendTo(address, broadcastPort, "send to broadcast address: ", false);

        const QHash<QString, QPair<ovix::HostAddress, quint16>> known = knownPeers;
        for (auto it = known.constBegin(); it != known.constEnd(); ++it) {
            if (peer && (peer->hasPeer(it.key()) || peer->hasPeer(it.value().first, it.value().second)))
                continue;
            sendTo(it.value().first, it.value().second, "send to known peer: ", true);
        }
        const QList<QPair<ovix::HostAddress, quint16>> knownAddresses = known.values();
        const QSet<QPair<ovix::HostAddress, quint16>> extra = extraKnownPeers;
        for (const QPair<ovix::HostAddress, quint16> &where : extra) {
            if (knownAddresses.contains(where))
                continue;
            if (peer && peer->hasPeer(where.first, where.second))
                continue;
            sendTo(where.first, where.second, "send to extra known peer: ", true);
        }
        ovix::Coroutine::msleep(static_cast<quint32>(interval * 1000));
    }
}
