// The two private parts of a KCP socket. A master owns the UDP socket: as a
// client it is one connection; listening, it owns a slave per connection and
// hands each datagram to its slave by the sender's address and port, or by
// the connection id when the sender has moved. A slave sends through its
// master's UDP socket and outlives it only as an invalid socket.
#include "ovix/kcp.h"
#include "ovix/kcp_p.h"
#include "ovix/random.h"

#include <QtCore/QtEndian>

#include <cstring>
#include <memory>
#include <vector>

namespace ovix {

namespace {

constexpr int kReceiveBufferSize = 65536;
// Datagrams per receive call: a quiet connection asks for two, so that one
// datagram coming back alone tells that the queue is empty; batches that
// come back full double the number up to the largest.
constexpr int kFirstReceiveBatch = 2;
constexpr int kLargestReceiveBatch = 16;
// A window of a fast mode is a megabyte sent in one burst, and a listening
// socket takes the bursts of all its connections; the system's default
// buffers would drop most of it. The system caps what is asked.
constexpr int kUdpBufferSize = 4 * 1024 * 1024;

void enlargeBuffers(Socket *socket)
{
    socket->setOption(Socket::ReceiveBufferSizeSocketOption, kUdpBufferSize);
    socket->setOption(Socket::SendBufferSizeSocketOption, kUdpBufferSize);
}

// What one receive call of a receiving loop brought: each slot holds a
// datagram of any size, its sender, and the room the filter hook may use.
class DatagramBatch
{
public:
    DatagramBatch() { setEntries(kFirstReceiveBatch); }

    // The number of datagrams received, -1 when the UDP socket failed.
    int receive(Socket *socket)
    {
        if (grow)
            setEntries(qMin(2 * int(entries.size()), kLargestReceiveBatch));
        for (SocketDatagram &slot : entries)
            slot.size = kReceiveBufferSize;
        const int n = socket->recvfromMany(entries.data(), int(entries.size()));
        grow = n == int(entries.size()) && n < kLargestReceiveBatch;
        return n;
    }

    SocketDatagram &operator[](int i) { return entries[size_t(i)]; }

private:
    void setEntries(int count)
    {
        // Left uninitialised: pages are touched only as datagrams fill them.
        storage.reset(new char[size_t(count) * kReceiveBufferSize]);
        entries.resize(size_t(count));
        for (int i = 0; i < count; ++i)
            entries[size_t(i)].data = storage.get() + size_t(i) * kReceiveBufferSize;
        grow = false;
    }

    std::unique_ptr<char[]> storage;
    std::vector<SocketDatagram> entries;
    bool grow = false;
};

} // namespace

// MasterKcpSocketPrivate

MasterKcpSocketPrivate::MasterKcpSocketPrivate(HostAddress::NetworkLayerProtocol protocol, KcpSocket *q)
    : KcpSocketPrivate(q)
    , rawSocket(new Socket(protocol, Socket::UdpSocket))
{
    enlargeBuffers(rawSocket.data());
}

MasterKcpSocketPrivate::MasterKcpSocketPrivate(qintptr socketDescriptor, KcpSocket *q)
    : KcpSocketPrivate(q)
    , rawSocket(new Socket(socketDescriptor))
{
}

MasterKcpSocketPrivate::MasterKcpSocketPrivate(QSharedPointer<Socket> rawSocket, KcpSocket *q)
    : KcpSocketPrivate(q)
    , rawSocket(rawSocket)
{
}

MasterKcpSocketPrivate::~MasterKcpSocketPrivate()
{
    MasterKcpSocketPrivate::close(true);
    // Sockets queued after the close (none are, but a queue may hold the
    // markers that woke accept()).
    while (!pendingSlaves.isEmpty())
        delete pendingSlaves.get();
}

Socket::SocketError MasterKcpSocketPrivate::getError() const
{
    if (error != Socket::NoError)
        return error;
    return rawSocket->error();
}

QString MasterKcpSocketPrivate::getErrorString() const
{
    if (error != Socket::NoError)
        return errorString;
    return rawSocket->errorString();
}

bool MasterKcpSocketPrivate::isValid() const
{
    return state == Socket::ConnectedState || state == Socket::BoundState || state == Socket::ListeningState;
}

HostAddress MasterKcpSocketPrivate::localAddress() const
{
    return rawSocket->localAddress();
}

quint16 MasterKcpSocketPrivate::localPort() const
{
    return rawSocket->localPort();
}

HostAddress::NetworkLayerProtocol MasterKcpSocketPrivate::protocol() const
{
    return rawSocket->protocol();
}

KcpSocket *MasterKcpSocketPrivate::accept()
{
    if (state != Socket::ListeningState)
        return nullptr;
    startReceivingCoroutine();
    // A close wakes every waiter with null.
    return pendingSlaves.get();
}

KcpSocket *MasterKcpSocketPrivate::accept(const HostAddress &addr, quint16 port)
{
    if (state != Socket::ListeningState || addr.isNull() || port == 0)
        return nullptr;
    startReceivingCoroutine();
    const QString key = peerKeyOf(addr, port);
    if (!receiversByHostAndPort.value(key).isNull())
        return nullptr;
    KcpSocket *slave = new KcpSocket(this, addr, port, mode);
    SlaveKcpSocketPrivate *d = static_cast<SlaveKcpSocketPrivate *>(slave->d_ptr);
    d->peerKey = key;
    d->updateKcp();
    receiversByHostAndPort.insert(key, d);
    return slave;
}

KcpSocket *MasterKcpSocketPrivate::accept(const QString &hostName, quint16 port, QSharedPointer<SocketDnsCache> dnsCache)
{
    const HostAddress addr = resolve(hostName, dnsCache);
    if (addr.isNull())
        return nullptr;
    return accept(addr, port);
}

HostAddress MasterKcpSocketPrivate::resolve(const QString &hostName, QSharedPointer<SocketDnsCache> dnsCache)
{
    HostAddress literal;
    if (literal.setAddress(hostName))
        return literal;
    const QList<HostAddress> addresses = dnsCache ? dnsCache->resolve(hostName) : Socket::resolve(hostName);
    const HostAddress::NetworkLayerProtocol family = rawSocket->protocol();
    for (const HostAddress &addr : addresses) {
        if (family == HostAddress::IPv4Protocol && addr.protocol() != HostAddress::IPv4Protocol)
            continue;
        if (family == HostAddress::IPv6Protocol && addr.protocol() != HostAddress::IPv6Protocol)
            continue;
        return addr;
    }
    return HostAddress();
}

// The reuse hint is not passed on as SO_REUSEADDR: on a UDP socket that
// option lets another socket bind the same port, and the system then even
// hands out a port in use for port 0. Datagrams of this listener's
// connections would go to whichever of the two the system picks. UDP has no
// TIME_WAIT to get past, so a restarted listener binds its port without it.
bool MasterKcpSocketPrivate::bind(const HostAddress &address, quint16 port, Socket::BindMode mode)
{
    if (state != Socket::UnconnectedState)
        return false;
    if (!rawSocket->bind(address, port, mode))
        return false;
    state = Socket::BoundState;
    return true;
}

bool MasterKcpSocketPrivate::bind(quint16 port, Socket::BindMode mode)
{
    if (state != Socket::UnconnectedState)
        return false;
    if (!rawSocket->bind(port, mode))
        return false;
    state = Socket::BoundState;
    return true;
}

bool MasterKcpSocketPrivate::connect(const HostAddress &addr, quint16 port)
{
    if ((state != Socket::UnconnectedState && state != Socket::BoundState) || addr.isNull())
        return false;
    remoteAddress = addr;
    remotePort = port;
    state = Socket::ConnectedState;
    return true;
}

bool MasterKcpSocketPrivate::connect(const QString &hostName, quint16 port, QSharedPointer<SocketDnsCache> dnsCache)
{
    if (state != Socket::UnconnectedState && state != Socket::BoundState)
        return false;
    const HostAddress addr = resolve(hostName, dnsCache);
    if (addr.isNull())
        return false;
    return connect(addr, port);
}

bool MasterKcpSocketPrivate::close(bool force)
{
    if (state == Socket::UnconnectedState)
        return true;
    const Socket::SocketState old = state;
    state = Socket::UnconnectedState;
    if (old == Socket::ConnectedState) {
        if (!force && error == Socket::NoError) {
            QPointer<MasterKcpSocketPrivate> self(this);
            if (!waitForSent() || !self)
                return false;
            if (error == Socket::NoError) {
                const QByteArray packet = makeControlPacket(PACKET_TYPE_CLOSE);
                rawSend(packet.constData(), packet.size());
            }
        }
    } else if (old == Socket::ListeningState) {
        // The slaves leave the maps as they close; until then the accepting
        // loop still brings them the acknowledgements a graceful close
        // waits for.
        QList<QPointer<SlaveKcpSocketPrivate>> slaves = receiversByHostAndPort.values();
        slaves.append(receiversByConnectionId.values());
        QPointer<MasterKcpSocketPrivate> self(this);
        for (const QPointer<SlaveKcpSocketPrivate> &slave : slaves) {
            if (!slave)
                continue;
            if (!force && slave->kcp) {
                // A client that vanished never acknowledges what is still in
                // flight, and the graceful close would wait for it until the
                // tear-down. A live one answers every retransmission within
                // a few of its time-outs: wait only while the client talks.
                const qint64 silence = qMax<qint64>(1000, 4 * qint64(slave->kcp->rx_rto));
                slave->tearDownTime = qMin(slave->tearDownTime, silence);
            }
            slave->close(force);
            if (!self)
                return true;
        }
        receiversByHostAndPort.clear();
        receiversByConnectionId.clear();
    } else {
        rawSocket->abort();
        return true;
    }
    // Connections never accepted die with the listener; a coroutine already
    // waiting in accept() wakes with null, as a closed stream server expects.
    const quint32 waiters = pendingSlaves.getting();
    while (!pendingSlaves.isEmpty())
        delete pendingSlaves.get();
    for (quint32 i = 0; i < waiters; ++i)
        pendingSlaves.putForcedly(nullptr);
    operations->killall();
    rawSocket->abort();
    wakeAll();
    return true;
}

bool MasterKcpSocketPrivate::listen(int backlog)
{
    if (state != Socket::BoundState || backlog <= 0)
        return false;
    state = Socket::ListeningState;
    pendingSlaves.setCapacity(quint32(backlog));
    return true;
}

bool MasterKcpSocketPrivate::setOption(Socket::SocketOption option, const QVariant &value)
{
    return rawSocket->setOption(option, value);
}

QVariant MasterKcpSocketPrivate::option(Socket::SocketOption option) const
{
    return rawSocket->option(option);
}

bool MasterKcpSocketPrivate::joinMulticastGroup(const HostAddress &groupAddress, const NetworkInterface &iface)
{
    return rawSocket->joinMulticastGroup(groupAddress, iface);
}

bool MasterKcpSocketPrivate::leaveMulticastGroup(const HostAddress &groupAddress, const NetworkInterface &iface)
{
    return rawSocket->leaveMulticastGroup(groupAddress, iface);
}

NetworkInterface MasterKcpSocketPrivate::multicastInterface() const
{
    return rawSocket->multicastInterface();
}

bool MasterKcpSocketPrivate::setMulticastInterface(const NetworkInterface &iface)
{
    rawSocket->setMulticastInterface(iface);
    return true;
}

qint32 MasterKcpSocketPrivate::rawSend(const char *data, qint32 size)
{
    lastKeepaliveTimestamp = now();
    startReceivingCoroutine();
    return rawSocket->sendto(data, size, remoteAddress, remotePort);
}

int MasterKcpSocketPrivate::rawSendMany(const SocketPiece *datagrams, int count)
{
    lastKeepaliveTimestamp = now();
    startReceivingCoroutine();
    return rawSocket->sendtoMany(datagrams, count, remoteAddress, remotePort);
}

qint32 MasterKcpSocketPrivate::udpSend(const char *data, qint32 size, const HostAddress &addr, quint16 port)
{
    return rawSocket->sendto(data, size, addr, port);
}

void MasterKcpSocketPrivate::startReceivingCoroutine()
{
    if (!receiver.isNull() && !receiver->isFinished())
        return;
    if (operations->has(QStringLiteral("receiving")))
        return;
    QPointer<MasterKcpSocketPrivate> self(this);
    if (state == Socket::ConnectedState) {
        receiver = operations->spawnWithName(QStringLiteral("receiving"), [self] {
            if (self)
                self->doReceive();
        }).data();
    } else if (state == Socket::ListeningState) {
        receiver = operations->spawnWithName(QStringLiteral("receiving"), [self] {
            if (self)
                self->doAccept();
        }).data();
    }
}

void MasterKcpSocketPrivate::doReceive()
{
    DatagramBatch batch;
    QPointer<MasterKcpSocketPrivate> self(this);
    for (;;) {
        const int received = batch.receive(rawSocket.data());
        if (!self)
            return;
        if (received < 0) {
            close(true);
            return;
        }
        for (int i = 0; i < received; ++i) {
            SocketDatagram &datagram = batch[i];
            char *buf = datagram.data;
            qint32 len = datagram.size;
            // A sender without an address or port can only be forged; it
            // must not end the connection.
            if (datagram.address.isNull() || datagram.port == 0)
                continue;
            if (q_ptr->filter(buf, &len, &datagram.address, &datagram.port) || !self) {
                if (!self)
                    return;
                continue;
            }
            // Only the server it dialled speaks for this connection. Anyone
            // else (say a closing server that still retransmits to a port a
            // former client had) would hand it a foreign connection id, data
            // or close.
            if (len < 5 || datagram.port != remotePort || !datagram.address.isEqual(remoteAddress))
                continue;
            const quint32 id = qFromBigEndian<quint32>(buf + 1);
            if (id == 0)
                continue;
            if (connectionId == 0)
                connectionId = id;
            else if (id != connectionId)
                continue;
            std::memset(buf + 1, 0, 4);
            if (!handleDatagram(buf, len))
                return;
            if (!self)
                return;
        }
    }
}

quint32 MasterKcpSocketPrivate::nextConnectionId() const
{
    for (;;) {
        const QByteArray r = randomBytes(4);
        if (r.size() != 4)
            continue;
        const quint32 id = qFromBigEndian<quint32>(r.constData());
        if (id != 0 && !receiversByConnectionId.contains(id))
            return id;
    }
}

bool MasterKcpSocketPrivate::sendControl(quint8 type, quint32 id, const HostAddress &addr, quint16 port)
{
    QByteArray packet = makeControlPacket(type);
    qToBigEndian<quint32>(id, packet.data() + 1);
    if (rawSocket->sendto(packet, addr, port) == packet.size())
        return true;
    // A sender whose address we cannot answer (one it forged, say) must not
    // end the listener for everybody; only a UDP socket that broke does.
    if (rawSocket->fileno() >= 0 && rawSocket->isValid()) {
        qCDebug(logKcp) << "can not answer" << addr << port;
        return true;
    }
    setError(Socket::SocketResourceError, QStringLiteral("KcpSocket can not send udp packet."), true);
    close(true);
    return false;
}

void MasterKcpSocketPrivate::removeSlave(const QString &peerKey, quint32 id, SlaveKcpSocketPrivate *slave)
{
    auto byKey = receiversByHostAndPort.find(peerKey);
    if (byKey != receiversByHostAndPort.end() && (byKey->isNull() || byKey->data() == slave))
        receiversByHostAndPort.erase(byKey);
    if (id) {
        auto byId = receiversByConnectionId.find(id);
        if (byId != receiversByConnectionId.end() && (byId->isNull() || byId->data() == slave))
            receiversByConnectionId.erase(byId);
    }
}

void MasterKcpSocketPrivate::doAccept()
{
    DatagramBatch batch;
    QPointer<MasterKcpSocketPrivate> self(this);
    // Datagrams come in runs from one sender; its key is made once per run.
    HostAddress lastAddress;
    quint16 lastPort = 0;
    QString key;
    for (;;) {
        const int received = batch.receive(rawSocket.data());
        if (!self)
            return;
        if (received < 0) {
            close(true);
            return;
        }
        for (int i = 0; i < received; ++i) {
            // Closed while this batch was handed out: the rest of it is for
            // nobody.
            if (rawSocket->fileno() < 0)
                break;
            SocketDatagram &datagram = batch[i];
            if (!acceptDatagram(datagram, lastAddress, lastPort, key))
                return;
            if (!self)
                return;
        }
    }
}

bool MasterKcpSocketPrivate::acceptDatagram(SocketDatagram &datagram, HostAddress &lastAddress, quint16 &lastPort,
                                            QString &key)
{
    QPointer<MasterKcpSocketPrivate> self(this);
    char *buf = datagram.data;
    qint32 len = datagram.size;
    HostAddress &addr = datagram.address;
    quint16 &port = datagram.port;
    // A sender without an address or port can only be forged; it must not
    // end the listener for everybody.
    if (addr.isNull() || port == 0)
        return true;
    if (q_ptr->filter(buf, &len, &addr, &port) || !self)
        return !self.isNull();
    if (len < 5)
        return true;
    const quint32 id = qFromBigEndian<quint32>(buf + 1);
    std::memset(buf + 1, 0, 4);
    if (port != lastPort || addr != lastAddress) {
        key = peerKeyOf(addr, port);
        lastAddress = addr;
        lastPort = port;
    }

    QPointer<SlaveKcpSocketPrivate> slave = receiversByHostAndPort.value(key);
    if (!slave && id != 0) {
        slave = receiversByConnectionId.value(id);
        if (!slave)
            return sendControl(PACKET_TYPE_CLOSE, id, addr, port);
        // The connection moved to a new address; its key stays.
    }
    if (slave) {
        if (slave->remotePort != port || slave->remoteAddress != addr) {
            slave->remoteAddress = addr;
            slave->remotePort = port;
        }
        if (id != 0) {
            if (slave->connectionId != 0 && slave->connectionId != id)
                return true;
            if (slave->connectionId == 0 && !receiversByConnectionId.contains(id)) {
                slave->connectionId = id;
                receiversByConnectionId.insert(id, slave);
            }
        }
        const QString slaveKey = slave->peerKey;
        const quint32 slaveId = slave->connectionId;
        SlaveKcpSocketPrivate *raw = slave.data();
        if (!slave->handleDatagram(buf, len) && self)
            removeSlave(slaveKey, slaveId, raw);
        return !self.isNull();
    }

    // A new connection, only while the backlog has room, and only from a
    // datagram that KCP takes: anything else from an unknown sender would
    // hold a slot of the backlog for nothing.
    if (state != Socket::ListeningState || pendingSlaves.size() >= pendingSlaves.capacity()
        || quint8(buf[0]) != PACKET_TYPE_UNCOMPRESSED_DATA)
        return true;
    KcpSocket *s = new KcpSocket(this, addr, port, mode);
    SlaveKcpSocketPrivate *d = static_cast<SlaveKcpSocketPrivate *>(s->d_ptr);
    d->peerKey = key;
    d->connectionId = nextConnectionId();
    bool accepted = false;
    if (!d->handleDatagram(buf, len, &accepted) || !accepted) {
        delete s;
        return true;
    }
    receiversByHostAndPort.insert(key, d);
    receiversByConnectionId.insert(d->connectionId, d);
    pendingSlaves.putForcedly(s);
    return sendControl(PACKET_TYPE_CREATE_MULTIPATH, d->connectionId, addr, port);
}

// SlaveKcpSocketPrivate

SlaveKcpSocketPrivate::SlaveKcpSocketPrivate(MasterKcpSocketPrivate *parent, KcpSocket *q)
    : KcpSocketPrivate(q)
    , parent(parent)
{
}

SlaveKcpSocketPrivate::~SlaveKcpSocketPrivate()
{
    SlaveKcpSocketPrivate::close(true);
}

Socket::SocketError SlaveKcpSocketPrivate::getError() const
{
    if (error != Socket::NoError)
        return error;
    if (!parent)
        return Socket::SocketAccessError;
    return parent->rawSocket->error();
}

QString SlaveKcpSocketPrivate::getErrorString() const
{
    if (error != Socket::NoError)
        return errorString;
    if (!parent)
        return QStringLiteral("Invalid socket descriptor");
    return parent->rawSocket->errorString();
}

bool SlaveKcpSocketPrivate::isValid() const
{
    return state == Socket::ConnectedState && !parent.isNull();
}

HostAddress SlaveKcpSocketPrivate::localAddress() const
{
    return parent ? parent->rawSocket->localAddress() : HostAddress();
}

quint16 SlaveKcpSocketPrivate::localPort() const
{
    return parent ? parent->rawSocket->localPort() : 0;
}

HostAddress::NetworkLayerProtocol SlaveKcpSocketPrivate::protocol() const
{
    return parent ? parent->rawSocket->protocol() : HostAddress::UnknownNetworkLayerProtocol;
}

KcpSocket *SlaveKcpSocketPrivate::accept()
{
    return nullptr;
}

KcpSocket *SlaveKcpSocketPrivate::accept(const HostAddress &, quint16)
{
    return nullptr;
}

KcpSocket *SlaveKcpSocketPrivate::accept(const QString &, quint16, QSharedPointer<SocketDnsCache>)
{
    return nullptr;
}

bool SlaveKcpSocketPrivate::bind(const HostAddress &, quint16, Socket::BindMode)
{
    return false;
}

bool SlaveKcpSocketPrivate::bind(quint16, Socket::BindMode)
{
    return false;
}

bool SlaveKcpSocketPrivate::connect(const HostAddress &, quint16)
{
    return false;
}

bool SlaveKcpSocketPrivate::connect(const QString &, quint16, QSharedPointer<SocketDnsCache>)
{
    return false;
}

bool SlaveKcpSocketPrivate::close(bool force)
{
    if (state == Socket::UnconnectedState)
        return true;
    if (state == Socket::ConnectedState) {
        state = Socket::UnconnectedState;
        if (!force && error == Socket::NoError) {
            QPointer<SlaveKcpSocketPrivate> self(this);
            if (!waitForSent() || !self)
                return false;
            if (error == Socket::NoError) {
                const QByteArray packet = makeControlPacket(PACKET_TYPE_CLOSE);
                rawSend(packet.constData(), packet.size());
            }
        }
    } else {
        state = Socket::UnconnectedState;
    }
    operations->killall();
    if (parent) {
        parent->removeSlave(peerKey, connectionId, this);
        parent = nullptr;
    }
    wakeAll();
    return true;
}

bool SlaveKcpSocketPrivate::listen(int)
{
    return false;
}

bool SlaveKcpSocketPrivate::setOption(Socket::SocketOption, const QVariant &)
{
    return false;
}

QVariant SlaveKcpSocketPrivate::option(Socket::SocketOption option) const
{
    return parent ? parent->rawSocket->option(option) : QVariant();
}

bool SlaveKcpSocketPrivate::joinMulticastGroup(const HostAddress &, const NetworkInterface &)
{
    return false;
}

bool SlaveKcpSocketPrivate::leaveMulticastGroup(const HostAddress &, const NetworkInterface &)
{
    return false;
}

NetworkInterface SlaveKcpSocketPrivate::multicastInterface() const
{
    return NetworkInterface();
}

bool SlaveKcpSocketPrivate::setMulticastInterface(const NetworkInterface &)
{
    return false;
}

qint32 SlaveKcpSocketPrivate::rawSend(const char *data, qint32 size)
{
    if (!parent)
        return -1;
    lastKeepaliveTimestamp = now();
    return parent->rawSocket->sendto(data, size, remoteAddress, remotePort);
}

int SlaveKcpSocketPrivate::rawSendMany(const SocketPiece *datagrams, int count)
{
    if (!parent)
        return -1;
    lastKeepaliveTimestamp = now();
    return parent->rawSocket->sendtoMany(datagrams, count, remoteAddress, remotePort);
}

qint32 SlaveKcpSocketPrivate::udpSend(const char *data, qint32 size, const HostAddress &addr, quint16 port)
{
    if (!parent)
        return -1;
    return parent->rawSocket->sendto(data, size, addr, port);
}

// KcpSocketLikeImpl

KcpSocketLikeImpl::KcpSocketLikeImpl(QSharedPointer<KcpSocket> s)
    : s(s)
{
}

KcpSocketLikeImpl::~KcpSocketLikeImpl() = default;

void KcpSocketLikeImpl::close()
{
    s->close();
}

Socket::SocketError KcpSocketLikeImpl::error() const
{
    return s->error();
}

QString KcpSocketLikeImpl::errorString() const
{
    return s->errorString();
}

bool KcpSocketLikeImpl::isValid() const
{
    return s->isValid();
}

HostAddress KcpSocketLikeImpl::localAddress() const
{
    return s->localAddress();
}

quint16 KcpSocketLikeImpl::localPort() const
{
    return s->localPort();
}

HostAddress KcpSocketLikeImpl::peerAddress() const
{
    return s->peerAddress();
}

QString KcpSocketLikeImpl::peerName() const
{
    return s->peerName();
}

quint16 KcpSocketLikeImpl::peerPort() const
{
    return s->peerPort();
}

qintptr KcpSocketLikeImpl::fileno() const
{
    return -1;
}

Socket::SocketType KcpSocketLikeImpl::type() const
{
    return s->type();
}

Socket::SocketState KcpSocketLikeImpl::state() const
{
    return s->state();
}

HostAddress::NetworkLayerProtocol KcpSocketLikeImpl::protocol() const
{
    return s->protocol();
}

QString KcpSocketLikeImpl::localAddressURI() const
{
    return s->localAddressURI();
}

QString KcpSocketLikeImpl::peerAddressURI() const
{
    return s->peerAddressURI();
}

QSharedPointer<SocketLike> KcpSocketLikeImpl::accept()
{
    KcpSocket *r = s->accept();
    if (!r)
        return QSharedPointer<SocketLike>();
    return asSocketLike(r);
}

Socket *KcpSocketLikeImpl::acceptRaw()
{
    return nullptr;
}

bool KcpSocketLikeImpl::bind(const HostAddress &address, quint16 port, Socket::BindMode mode)
{
    return s->bind(address, port, mode);
}

bool KcpSocketLikeImpl::bind(quint16 port, Socket::BindMode mode)
{
    return s->bind(port, mode);
}

bool KcpSocketLikeImpl::connect(const HostAddress &addr, quint16 port)
{
    return s->connect(addr, port);
}

bool KcpSocketLikeImpl::connect(const QString &hostName, quint16 port, QSharedPointer<SocketDnsCache> dnsCache)
{
    return s->connect(hostName, port, dnsCache);
}

void KcpSocketLikeImpl::abort()
{
    s->abort();
}

bool KcpSocketLikeImpl::listen(int backlog)
{
    return s->listen(backlog);
}

bool KcpSocketLikeImpl::setOption(Socket::SocketOption option, const QVariant &value)
{
    return s->setOption(option, value);
}

QVariant KcpSocketLikeImpl::option(Socket::SocketOption option) const
{
    return s->option(option);
}

qint32 KcpSocketLikeImpl::recv(char *data, qint32 size)
{
    return s->recv(data, size);
}

qint32 KcpSocketLikeImpl::recvall(char *data, qint32 size)
{
    return s->recvall(data, size);
}

qint32 KcpSocketLikeImpl::send(const char *data, qint32 size)
{
    return s->send(data, size);
}

qint32 KcpSocketLikeImpl::sendall(const char *data, qint32 size)
{
    return s->sendall(data, size);
}

QByteArray KcpSocketLikeImpl::recv(qint32 size)
{
    return s->recv(size);
}

QByteArray KcpSocketLikeImpl::recvall(qint32 size)
{
    return s->recvall(size);
}

qint32 KcpSocketLikeImpl::send(const QByteArray &data)
{
    return s->send(data);
}

qint32 KcpSocketLikeImpl::sendall(const QByteArray &data)
{
    return s->sendall(data);
}

QSharedPointer<SocketLike> asSocketLike(QSharedPointer<KcpSocket> s)
{
    if (s.isNull())
        return QSharedPointer<SocketLike>();
    return QSharedPointer<KcpSocketLikeImpl>::create(s);
}

QSharedPointer<KcpSocket> convertSocketLikeToKcpSocket(QSharedPointer<SocketLike> socket)
{
    QSharedPointer<KcpSocketLikeImpl> impl = socket.dynamicCast<KcpSocketLikeImpl>();
    return impl ? impl->s : QSharedPointer<KcpSocket>();
}

} // namespace ovix
