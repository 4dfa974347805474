// The TLS transports: the stream of TcpTransport or KcpTransport with a TLS
// session on top, before any RPC byte goes out. The base transport talks
// RPC over whatever createConnection() and the server hand it, and
// setupChannel() reads the peer's certificate off the session.

#include <QtCore/qdebug.h>
#include "ovix/eventloop.h"
#include "ovix/socket.h"
#include "velrpc/rpc_p.h"
#include "velrpc/transport_p.h"

namespace velrpc {

TlsTransportSettings::~TlsTransportSettings() { }

// Wraps a connected stream in a client TLS session under configuration, bounded by
// handshakeTimeout. A null stream in gives a null stream out, so a failed connection step passes
// straight through.
QSharedPointer<ovix::SocketLike> TlsTransportSettings::clientHandshake(QSharedPointer<ovix::SocketLike> stream,
                                                                      const QString &address, const QString &host)
{
    if (!stream)
        return QSharedPointer<ovix::SocketLike>();
    // The TLS session sits on top of the given stream, which stays the transport underneath.
    QSharedPointer<ovix::SslSocket> ssl(new ovix::SslSocket(stream, configuration));
    // The certificate is checked against the host of the address; a literal
    // address is no server name, so only a name goes out in the hello.
    ssl->setPeerVerifyName(host);
    ovix::HostAddress literal;
    if (!literal.setAddress(host))
        ssl->setTlsExtHostName(host);
    bool done = false;
    bool timedOut = false;
    QString why;
    {
        // Scoped so the limit covers only the handshake and ends before the stream is returned.
        ovix::Timeout timeout(handshakeTimeout);
        try {
            done = ssl->handshake(false);
            if (!done) {
                why = ssl->errorString();
                // The alert goes out before the stream ends; an abort would
                // drop it on a KCP stream and leave the server waiting.
                stream->close();
            }
        } catch (ovix::TimeoutException &) {
            // A caller's limit that fires here is passed on after the stream is dropped.
            if (!firedAlone(timeout)) {
                stream->abort();
                throw;
            }
            // Our own limit fired, so the failure is reported below like a refused handshake.
            timedOut = true;
        }
    }
    if (!done) {
        // why is empty when the handshake ran out of time rather than failing with an error.
        if (timedOut && why.isEmpty())
            why = QStringLiteral("no answer in time");
        qCWarning(lcTransport).noquote() << "TLS handshake with" << address << "failed:" << why;
        stream->abort();
        return QSharedPointer<ovix::SocketLike>();
    }
    // The session is handed back as a SocketLike so callers use it like the plain stream.
    return ovix::asSocketLike(ssl);
}

// Only warns, naming the address; the server is still created.
void TlsTransportSettings::checkServerConfiguration(const QString &address)
{
    if (configuration.localCertificate().isNull() || configuration.privateKey().isNull()) {
        qCWarning(lcTransport).noquote() << address
                                         << "has no certificate and key: every TLS handshake will fail. "
                                            "Set them with the endpoint builder's sslConfiguration().";
    }
}

SslTransport::SslTransport(const QPointer<Rpc> &rpc)
    : TcpTransport(rpc)
{
}

QString SslTransport::name() const
{
    return QStringLiteral("SslTransport");
}

bool SslTransport::canHandle(const QString &address)
{
    // Both spellings of the scheme are accepted, case-insensitively.
    return address.startsWith(QLatin1String("ssl://"), Qt::CaseInsensitive)
            || address.startsWith(QLatin1String("ssl+tcp://"), Qt::CaseInsensitive);
}

QSharedPointer<ovix::SocketLike> SslTransport::createConnection(const QString &address, const QString &host,
                                                                quint16 port,
                                                                QSharedPointer<ovix::SocketDnsCache> dnsCache)
{
    // The base class makes the TCP connection, which is then wrapped. host is the name the
    // certificate is checked against.
    return clientHandshake(TcpTransport::createConnection(address, host, port, dnsCache), address, host);
}

QSharedPointer<ovix::BaseStreamServer> SslTransport::createServer(const QString &address,
                                                                  const ovix::HostAddress &host, quint16 port)
{
    checkServerConfiguration(address);
    // SslServer runs the handshake on each accepted connection before TcpTransportRequestHandler
    // sees it.
    QSharedPointer<ovix::SslServer<TcpTransportRequestHandler>> server(
            new ovix::SslServer<TcpTransportRequestHandler>(host, port, configuration));
    server->handshakeTimeout = handshakeTimeout;
    // Cast to the base type before it is stored untyped, so reading it back as Transport * yields
    // the right address.
    server->setUserData(static_cast<Transport *>(this));
    return server;
}

QString SslTransport::getAddressTemplate()
{
    return QStringLiteral("ssl://%1:%2");
}

KcpSslServerWithFilter::KcpSslServerWithFilter(const ovix::HostAddress &serverAddress, quint16 serverPort,
                                               const QPointer<Rpc> &rpc,
                                               const ovix::SslConfiguration &configuration, float handshakeTimeout)
    : KcpServerWithFilter(serverAddress, serverPort, rpc)
    , configuration(configuration)
    , handshakeTimeout(handshakeTimeout)
{
}

// Each KCP connection gets its TLS session here, before the request handler runs.
QSharedPointer<ovix::SocketLike> KcpSslServerWithFilter::prepareRequest(QSharedPointer<ovix::SocketLike> request)
{
    return ovix::sslServerHandshake(request, configuration, handshakeTimeout);
}

KcpSslTransport::KcpSslTransport(const QPointer<Rpc> &rpc)
    : TcpTransport(rpc)
{
}

QString KcpSslTransport::name() const
{
    return QStringLiteral("KcpSslTransport");
}

bool KcpSslTransport::canHandle(const QString &address)
{
    return address.startsWith(QLatin1String("kcp+ssl://"), Qt::CaseInsensitive)
            || address.startsWith(QLatin1String("ssl+kcp://"), Qt::CaseInsensitive);
}

QSharedPointer<ovix::SocketLike> KcpSslTransport::createConnection(const QString &address, const QString &host,
                                                                   quint16 port,
                                                                   QSharedPointer<ovix::SocketDnsCache> dnsCache)
{
    // A QPointer copy is captured instead of this, and it becomes null if the Rpc object is
    // destroyed.
    const QPointer<Rpc> endpoint = rpc;
    // The factory gets the address family being tried and makes a filtering KCP socket for that
    // protocol.
    KcpSocketWithFilter *socket = ovix::createConnection<KcpSocketWithFilter>(
            host, port, nullptr, dnsCache, ovix::HostAddress::IPv4Protocol | ovix::HostAddress::IPv6Protocol,
            [endpoint](ovix::HostAddress::NetworkLayerProtocol protocol) {
                return new KcpSocketWithFilter(protocol, endpoint);
            });
    if (!socket)
        return QSharedPointer<ovix::SocketLike>();
    // A null socket returns early; otherwise it is passed as its KcpSocket base before wrapping.
    return clientHandshake(ovix::asSocketLike(static_cast<ovix::KcpSocket *>(socket)), address, host);
}

QSharedPointer<ovix::BaseStreamServer> KcpSslTransport::createServer(const QString &address,
                                                                     const ovix::HostAddress &host, quint16 port)
{
    checkServerConfiguration(address);
    QSharedPointer<ovix::BaseStreamServer> server(
            new KcpSslServerWithFilter(host, port, rpc, configuration, handshakeTimeout));
    // Same untyped Transport * as the TCP variant stores.
    server->setUserData(static_cast<Transport *>(this));
    return server;
}

QString KcpSslTransport::getAddressTemplate()
{
    return QStringLiteral("kcp+ssl://%1:%2");
}

}  // namespace velrpc
