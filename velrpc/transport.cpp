// Every transport speaks the same two stream kinds once its own stream is
// up: an RPC link (preamble "Ng", then a data channel) or a raw socket
// (preamble "3t" and a connection id, answered by a fixed acknowledgement).
// Only how the stream is made differs, so the base does all the talking and
// a transport supplies createConnection() and createServer().

#include <QtCore/qdebug.h>
#include <QtCore/qurl.h>
#include "ovix/coroutine.h"
#include "ovix/data_channel.h"
#include "ovix/eventloop.h"
#include "ovix/random.h"
#include "ovix/socket.h"
#include "ovix/ssl.h"
#include "velrpc/rpc_p.h"
#include "velrpc/transport_p.h"

namespace velrpc {

Q_LOGGING_CATEGORY(lcTransport, "velrpc.transport")

namespace {

// The connecting side sends one of these two-byte preambles first; handleRequest() reads exactly
// two bytes and compares them with both.
const QByteArray RpcPreamble = QByteArrayLiteral("Ng");
const QByteArray RawSocketPreamble = QByteArrayLiteral("3t");
const QByteArray RawSocketAcknowledgement = QByteArrayLiteral("oK");
// Length of the random id makeRawSocket() sends after RawSocketPreamble; the server reads exactly
// this many bytes after it.
const int ConnectionIdSize = 16;

}  // namespace

Transport::Transport(const QPointer<Rpc> &rpc)
    : rpc(rpc)
{
}

Transport::~Transport() { }

bool Transport::parseAddress(const QString &address, QString &host, quint16 &port)
{
    if (!canHandle(address))
        return false;
    const QUrl url(address, QUrl::TolerantMode);
    if (!url.isValid())
        return false;
    const int p = url.port(-1);
    if (p < 1 || p > 65535)
        return false;
    host = url.host(QUrl::FullyDecoded);
    if (host.isEmpty())
        return false;
    port = quint16(p);
    return true;
}

QString Transport::formatAddress(const ovix::HostAddress &host, quint16 port)
{
    QString h = host.toString();
    if (host.protocol() == ovix::HostAddress::IPv6Protocol)
        h = QLatin1Char('[') + h + QLatin1Char(']');
    return getAddressTemplate().arg(h, QString::number(port));
}

QSharedPointer<ovix::DataChannel> Transport::connect(const QString &address)
{
    QString host;
    quint16 port = 0;
    if (!parseAddress(address, host, port)) {
        qCWarning(lcTransport) << address << "is invalid url.";
        return QSharedPointer<ovix::DataChannel>();
    }
    // Without an endpoint there is no DNS cache, and the null cache is passed on to
    // createConnection().
    QSharedPointer<ovix::SocketDnsCache> dnsCache;
    if (rpc)
        dnsCache = RpcPrivate::get(rpc)->dnsCache;
    const QSharedPointer<ovix::SocketLike> stream = createConnection(address, host, port, dnsCache);
    if (!stream)
        return QSharedPointer<ovix::DataChannel>();
    stream->setOption(ovix::Socket::LowDelayOption, 1);
    // A short write means the server never got a full preamble, so the stream is aborted rather
    // than wrapped.
    if (stream->sendall(RpcPreamble) != RpcPreamble.size()) {
        qCDebug(lcTransport) << "handshaking is failed in client side.";
        stream->abort();
        return QSharedPointer<ovix::DataChannel>();
    }
    // The connecting side is the positive pole and handleRequest() makes the accepted side
    // negative, so the two ends of a link take opposite poles.
    QSharedPointer<ovix::SocketChannel> channel(new ovix::SocketChannel(stream, ovix::PositivePole));
    setupChannel(stream, channel);
    return channel;
}

bool Transport::startServer(const QString &address)
{
    QString host;
    quint16 port = 0;
    if (!parseAddress(address, host, port)) {
        qCWarning(lcTransport) << address << "is invalid url.";
        return false;
    }
    // The server needs an address to bind: a literal is used as it is, otherwise the endpoint's
    // DNS cache is asked and its first answer taken; without an endpoint nothing is looked up and
    // the start fails.
    ovix::HostAddress hostAddress;
    if (!hostAddress.setAddress(host)) {
        QList<ovix::HostAddress> found;
        if (rpc)
            found = RpcPrivate::get(rpc)->dnsCache->resolve(host);
        if (found.isEmpty()) {
            qCWarning(lcTransport) << "require ip address to start server.";
            return false;
        }
        hostAddress = found.first();
    }
    const QSharedPointer<ovix::BaseStreamServer> server = createServer(address, hostAddress, port);
    if (!server) {
        qCWarning(lcTransport) << "can not create server for" << address;
        return false;
    }
    return server->serveForever();
}

void Transport::setupChannel(QSharedPointer<ovix::SocketLike> stream, QSharedPointer<ovix::SocketChannel> channel)
{
    // Without an endpoint there are no settings to copy, so the channel keeps its defaults.
    if (!rpc || !channel)
        return;
    RpcPrivate *d = RpcPrivate::get(rpc);
    channel->setMaxPacketSize(d->maxPacketSize);
    channel->setPayloadSizeHint(d->payloadSizeHint);
    // The endpoint's value is divided by 1000 for the channel, so 30000 becomes 30.0.
    channel->setKeepaliveTimeout(float(d->keepaliveTimeout) / 1000.0f);
    // KCP is looked for beneath TLS: for an SSL stream the check below runs on its backend, so KCP
    // under TLS still gets the endpoint's KCP mode.
    QSharedPointer<ovix::SocketLike> underlying = stream;
    const QSharedPointer<ovix::SslSocket> ssl = ovix::convertSocketLikeToSslSocket(stream);
    if (ssl) {
        const ovix::Certificate certificate = ssl->peerCertificate();
        const QByteArray pem = certificate.save(ovix::Ssl::Pem);
        const QByteArray hash = certificate.digest();
        // The peer certificate is published only when both its PEM form and its digest are
        // non-empty, so a handshake without a certificate sets neither property.
        if (!pem.isEmpty() && !hash.isEmpty()) {
            channel->setProperty("peer_certificate", pem);
            channel->setProperty("peer_certificate_hash", hash);
        }
        underlying = ssl->backend();
    }
    const QSharedPointer<ovix::KcpSocket> kcp = ovix::convertSocketLikeToKcpSocket(underlying);
    if (kcp) {
        kcp->setMode(d->kcpMode);
        const quint32 hint = kcp->payloadSizeHint();
        // KCP's own hint wins when it is smaller or the channel has none: channel 0 or 4096 with
        // KCP 1400 gives 1400, channel 1000 with KCP 1400 keeps 1000, and a KCP hint of 0 changes
        // nothing.
        if (hint > 0 && (channel->payloadSizeHint() == 0 || hint < channel->payloadSizeHint()))
            channel->setPayloadSizeHint(hint);
    }
}

// Returns true only when the stream has been taken over, as a peer's channel or a waiting raw
// socket; on false the caller still holds the stream.
bool Transport::handleRequest(QSharedPointer<ovix::SocketLike> stream, QByteArray &preamble)
{
    if (!rpc) {
        qCDebug(lcTransport) << "rpc is gone.";
        return false;
    }
    stream->setOption(ovix::Socket::LowDelayOption, 1);
    // A stream that stays silent must not hold this coroutine for good.
    QByteArray connectionId;
    {
        // One timer covers both reads, so a raw-socket stream has preambleTimeout seconds for all
        // 18 bytes, not that long for each read.
        ovix::Timeout timeout(preambleTimeout);
        try {
            preamble = stream->recvall(2);
            if (preamble == RawSocketPreamble)
                connectionId = stream->recvall(ConnectionIdSize);
        } catch (ovix::TimeoutException &) {
            // A timeout that firedAlone() does not put down to this timer alone is rethrown for
            // whoever set the outer one.
            if (!firedAlone(timeout))
                throw;
            qCDebug(lcTransport) << "no preamble in time from" << stream->peerAddressURI();
            return false;
        }
    }
    if (preamble == RpcPreamble) {
        // The accepted side is the negative pole; the endpoint gets the peer with an empty name
        // under the address formatAddress() builds from the stream's peer.
        QSharedPointer<ovix::SocketChannel> channel(new ovix::SocketChannel(stream, ovix::NegativePole));
        setupChannel(stream, channel);
        const QString address = formatAddress(stream->peerAddress(), stream->peerPort());
        if (rpc)
            rpc->preparePeer(channel, QString(), address);
        return true;
    }
    if (preamble == RawSocketPreamble) {
        // An id of any other length is refused and the stream stays with the caller.
        if (connectionId.size() != ConnectionIdSize)
            return false;
        // The table changes without a wait in between (aborting a KCP
        // socket waits for its coroutines), so that streams accepted at the
        // same time cannot push it past its cap; and the socket is in it
        // before the acknowledgement goes, since the call naming this id may
        // follow at once.
        QList<QSharedPointer<ovix::SocketLike>> dropped = takeStaleRawSockets();
        // A second stream under an id that is already waiting replaces the first, which joins the
        // streams to abort.
        if (rawSockets.contains(connectionId)) {
            dropped.append(rawSockets.take(connectionId).socket);
            rawSocketOrder.removeAll(connectionId);
        }
        RawSocket raw;
        raw.socket = stream;
        raw.acceptedAt = QDateTime::currentDateTimeUtc();
        rawSockets.insert(connectionId, raw);
        rawSocketOrder.append(connectionId);
        for (const QSharedPointer<ovix::SocketLike> &socket : qAsConst(dropped)) {
            if (socket)
                socket->abort();
        }
        if (stream->sendall(RawSocketAcknowledgement) != RawSocketAcknowledgement.size()) {
            qCDebug(lcTransport) << "handshaking is failed in server side.";
            // The entry is removed only if it still holds this stream; if another stream with the
            // same id took its place meanwhile, that one stays.
            if (rawSockets.value(connectionId).socket == stream) {
                rawSockets.remove(connectionId);
                rawSocketOrder.removeAll(connectionId);
            }
            return false;
        }
        qCDebug(lcTransport) << "got raw socket:" << connectionId.toHex();
        return true;
    }
    return false;
}

// With maxRawSockets 64 the cap loop leaves at most 63 waiting, so the caller's insert makes 64; a
// cap of 0 or less counts as 1, which empties the table before every insert.
QList<QSharedPointer<ovix::SocketLike>> Transport::takeStaleRawSockets()
{
    QList<QSharedPointer<ovix::SocketLike>> taken;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Seconds become milliseconds, so 60.0 gives 60000; a negative timeout counts as 0, which
    // makes every waiting socket stale.
    const qint64 limit = qint64(qMax(rawSocketTimeout, 0.0f) * 1000.0f);
    auto takeOne = [&](const QByteArray &id) {
        taken.append(rawSockets.take(id).socket);
        rawSocketOrder.removeAll(id);
    };
    // Iterates over a copy because takeOne() removes from rawSocketOrder.
    const QList<QByteArray> ids = rawSocketOrder;
    for (const QByteArray &id : ids) {
        if (rawSockets.value(id).acceptedAt.msecsTo(now) >= limit)
            takeOne(id);
    }
    // Make room for one more: the oldest waiting go first.
    while (!rawSocketOrder.isEmpty() && rawSocketOrder.size() >= qMax(maxRawSockets, 1))
        takeOne(rawSocketOrder.first());
    return taken;
}

// Collects every socket first and aborts afterwards, so both lists are already empty when an abort
// waits.
void Transport::dropRawSockets()
{
    QList<QSharedPointer<ovix::SocketLike>> taken;
    for (const RawSocket &raw : qAsConst(rawSockets))
        taken.append(raw.socket);
    rawSockets.clear();
    rawSocketOrder.clear();
    // Weak references to streams already destroyed become null and are skipped below.
    for (const QWeakPointer<ovix::SocketLike> &weak : qAsConst(unacknowledged))
        taken.append(weak.toStrongRef());
    unacknowledged.clear();
    for (const QSharedPointer<ovix::SocketLike> &socket : qAsConst(taken)) {
        if (socket)
            socket->abort();
    }
}

// Connects, sends the preamble with a fresh id, and waits acknowledgementTimeout seconds for the
// fixed answer; connectionId stays empty on every failure and is set only when the stream is
// returned.
QSharedPointer<ovix::SocketLike> Transport::makeRawSocket(const QString &address, QByteArray &connectionId)
{
    connectionId.clear();
    QString host;
    quint16 port = 0;
    if (!parseAddress(address, host, port)) {
        qCWarning(lcTransport) << address << "is invalid url.";
        return QSharedPointer<ovix::SocketLike>();
    }
    QSharedPointer<ovix::SocketDnsCache> dnsCache;
    if (rpc)
        dnsCache = RpcPrivate::get(rpc)->dnsCache;
    const QSharedPointer<ovix::SocketLike> stream = createConnection(address, host, port, dnsCache);
    if (!stream)
        return QSharedPointer<ovix::SocketLike>();
    // A random 16-byte id names this stream on the server, where a repeated id would replace the
    // earlier stream.
    const QByteArray id = ovix::randomBytes(ConnectionIdSize);
    const QByteArray hello = RawSocketPreamble + id;
    if (stream->sendall(hello) != hello.size()) {
        qCDebug(lcTransport) << "handshaking is failed in client side.";
        stream->abort();
        return QSharedPointer<ovix::SocketLike>();
    }
    // A server that accepts and stays silent must not hold the caller.
    QByteArray answer;
    {
        // Leaves the list however the wait ends, a kill included.
        struct Waiting
        {
            // Runs on every exit from the block, so dropRawSockets() never sees a stream whose
            // wait has ended.
            ~Waiting() { list.removeAll(stream); }
            QList<QWeakPointer<ovix::SocketLike>> &list;
            QWeakPointer<ovix::SocketLike> stream;
        } waiting { unacknowledged, stream };
        unacknowledged.append(waiting.stream);
        ovix::Timeout timeout(acknowledgementTimeout);
        try {
            answer = stream->recvall(RawSocketAcknowledgement.size());
        } catch (ovix::TimeoutException &) {
            // On a timeout from an outer timer the stream is aborted before the exception goes on,
            // so no half-made raw socket is left open.
            if (!firedAlone(timeout)) {
                stream->abort();
                throw;
            }
            qCDebug(lcTransport) << "no acknowledgement in time from" << address;
        }
    }
    // A timeout leaves answer empty, and a wrong or short reply differs as well; each case aborts
    // the stream and returns null.
    if (answer != RawSocketAcknowledgement) {
        stream->abort();
        return QSharedPointer<ovix::SocketLike>();
    }
    qCDebug(lcTransport) << "raw socket handshake finished.";
    connectionId = id;
    return stream;
}

// The entry is erased before anything else, so a second take of the same id finds nothing; a
// socket that waited rawSocketTimeout or longer (clamped as in takeStaleRawSockets()) is aborted
// rather than returned.
QSharedPointer<ovix::SocketLike> Transport::takeRawSocket(const QByteArray &connectionId)
{
    const auto it = rawSockets.find(connectionId);
    if (it == rawSockets.end())
        return QSharedPointer<ovix::SocketLike>();
    const RawSocket raw = it.value();
    rawSockets.erase(it);
    rawSocketOrder.removeAll(connectionId);
    const qint64 limit = qint64(qMax(rawSocketTimeout, 0.0f) * 1000.0f);
    if (raw.acceptedAt.msecsTo(QDateTime::currentDateTimeUtc()) >= limit) {
        raw.socket->abort();
        return QSharedPointer<ovix::SocketLike>();
    }
    return raw.socket;
}

void TcpTransportRequestHandler::handle()
{
    Transport *transport = userData<Transport>();
    QByteArray preamble;
    // A missing transport or a declined stream closes the request; the preamble read is not used
    // here.
    if (!transport || !transport->handleRequest(request, preamble))
        request->close();
}

void TcpTransportRequestHandler::finish() { }

TcpTransport::TcpTransport(const QPointer<Rpc> &rpc)
    : Transport(rpc)
{
}

QString TcpTransport::name() const
{
    return QStringLiteral("TcpTransport");
}

bool TcpTransport::canHandle(const QString &address)
{
    return address.startsWith(QLatin1String("tcp://"), Qt::CaseInsensitive);
}

QSharedPointer<ovix::SocketLike> TcpTransport::createConnection(const QString &, const QString &host, quint16 port,
                                                                QSharedPointer<ovix::SocketDnsCache> dnsCache)
{
    // A null socket from the library means the connection failed, and it is reported as a null
    // SocketLike.
    ovix::Socket *socket = ovix::Socket::createConnection(host, port, nullptr, dnsCache);
    if (!socket)
        return QSharedPointer<ovix::SocketLike>();
    return ovix::asSocketLike(socket);
}

QSharedPointer<ovix::BaseStreamServer> TcpTransport::createServer(const QString &, const ovix::HostAddress &host,
                                                                  quint16 port)
{
    QSharedPointer<ovix::BaseStreamServer> server(new ovix::TcpServer<TcpTransportRequestHandler>(host, port));
    // Stored as Transport* because the handler reads userData<Transport>(); the cast gives the
    // Transport base's address also in subclasses that inherit TlsTransportSettings.
    server->setUserData(static_cast<Transport *>(this));
    return server;
}

QString TcpTransport::getAddressTemplate()
{
    return QStringLiteral("tcp://%1:%2");
}

KcpFilter::~KcpFilter() { }

KcpSocketWithFilter::KcpSocketWithFilter(ovix::HostAddress::NetworkLayerProtocol protocol, const QPointer<Rpc> &rpc)
    : ovix::KcpSocket(protocol)
    , rpc(rpc)
{
}

// Returns false, leaving the datagram to KCP, when the endpoint is gone or has no filter; the
// filter is looked up for each datagram, so one set later takes effect at once.
bool KcpSocketWithFilter::filter(char *data, qint32 *size, ovix::HostAddress *addr, quint16 *port)
{
    if (!rpc)
        return false;
    const QSharedPointer<KcpFilter> kcpFilter = RpcPrivate::get(rpc)->kcpFilter;
    if (!kcpFilter)
        return false;
    return kcpFilter->filter(this, data, size, addr, port);
}

namespace {

// Each socket reaches the endpoint through a QPointer, so its filter sees a null rpc once the
// endpoint is destroyed.
std::function<KcpSocketWithFilter *(ovix::HostAddress::NetworkLayerProtocol)> kcpMaker(const QPointer<Rpc> &rpc)
{
    return [rpc](ovix::HostAddress::NetworkLayerProtocol protocol) { return new KcpSocketWithFilter(protocol, rpc); };
}

}  // namespace

KcpServerWithFilter::KcpServerWithFilter(const ovix::HostAddress &serverAddress, quint16 serverPort,
                                         const QPointer<Rpc> &rpc)
    : ovix::KcpServer<TcpTransportRequestHandler>(serverAddress, serverPort)
    , rpc(rpc)
{
}

QSharedPointer<ovix::SocketLike> KcpServerWithFilter::serverCreate()
{
    // Sockets come from kcpMaker(), so every accepted connection runs the endpoint's filter.
    KcpSocketWithFilter *socket = ovix::createServer<KcpSocketWithFilter>(serverAddress(), serverPort(), 0, kcpMaker(rpc));
    if (!socket)
        return QSharedPointer<ovix::SocketLike>();
    return ovix::asSocketLike(static_cast<ovix::KcpSocket *>(socket));
}

KcpTransport::KcpTransport(const QPointer<Rpc> &rpc)
    : TcpTransport(rpc)
{
}

QString KcpTransport::name() const
{
    return QStringLiteral("KcpTransport");
}

bool KcpTransport::canHandle(const QString &address)
{
    return address.startsWith(QLatin1String("kcp://"), Qt::CaseInsensitive);
}

QSharedPointer<ovix::SocketLike> KcpTransport::createConnection(const QString &, const QString &host, quint16 port,
                                                                QSharedPointer<ovix::SocketDnsCache> dnsCache)
{
    // Both address families are allowed for the connection, and the socket is made by kcpMaker()
    // so it filters datagrams like the server's.
    KcpSocketWithFilter *socket = ovix::createConnection<KcpSocketWithFilter>(
            host, port, nullptr, dnsCache, ovix::HostAddress::IPv4Protocol | ovix::HostAddress::IPv6Protocol,
            kcpMaker(rpc));
    if (!socket)
        return QSharedPointer<ovix::SocketLike>();
    return ovix::asSocketLike(static_cast<ovix::KcpSocket *>(socket));
}

QSharedPointer<ovix::BaseStreamServer> KcpTransport::createServer(const QString &, const ovix::HostAddress &host,
                                                                  quint16 port)
{
    // The user data is set as in TcpTransport::createServer(), since accepted streams reach the
    // same handler, which reads it as a Transport.
    QSharedPointer<ovix::BaseStreamServer> server(new KcpServerWithFilter(host, port, rpc));
    server->setUserData(static_cast<Transport *>(this));
    return server;
}

QString KcpTransport::getAddressTemplate()
{
    return QStringLiteral("kcp://%1:%2");
}

}  // namespace velrpc
