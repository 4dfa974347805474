// The HTTP transports reach an RPC server through an HTTP port: the client
// POSTs to the server's path asking to switch to "velrpc", and after the
// 101 answer the connection is an ordinary RPC or raw-socket stream (for
// http+ssl:// it first becomes a TLS session). The same port goes on
// serving files and error pages to everything else.

#include <QtCore/qdebug.h>
#include <QtCore/qurl.h>
#include "ovix/eventloop.h"
#include "ovix/http.h"
#include "ovix/socket.h"
#include "velrpc/rpc_p.h"
#include "velrpc/transport_p.h"

namespace velrpc {

// Runs once for each accepted connection. When the endpoint has an RPC object and streams are not
// TLS-after-upgrade, handleRequest() gets the connection first, and if it takes it, handedOver
// makes finish() skip the HTTP ending. The connection falls through to HTTP only when
// handleRequest() declines after reading exactly two bytes. Those bytes go back into buf so the
// HTTP parser reads them first; any other size drops the connection. rootDir is only filled when
// setRootDir() has set servesFiles.
void VelrpcHttpRequestHandler::handle()
{
    VelrpcHttpServerSettings *s = settings();
    if (!s || !s->transport)
        return;
    HttpTransport *transport = s->transport;
    rootDir = transport->servesFiles ? transport->rootDir.absolutePath() : QString();
    // An RPC client may skip HTTP and speak at once. Not on http+ssl://,
    // whose streams are TLS sessions: a plain one there would bypass the
    // server's checks of its peers' certificates.
    if (!s->tlsAfterUpgrade && transport->rpc) {
        QByteArray preamble;
        if (transport->handleRequest(request, preamble)) {
            handedOver = true;
            return;
        }
        if (preamble.size() != 2)
            return;
        // Not for us: the two bytes begin an HTTP request.
        buf = preamble;
    }
    SimpleHttpRequestHandler::handle();
}

// After a hand-over the stream belongs to the RPC side, so the HTTP base's finish step is skipped.
void VelrpcHttpRequestHandler::finish()
{
    if (!handedOver)
        SimpleHttpRequestHandler::finish();
}

bool VelrpcHttpRequestHandler::parseRequest()
{
    // A client that never completes its request (or keeps an idle
    // connection) holds a coroutine and a descriptor: it gets as long as an
    // RPC client has for its preamble.
    VelrpcHttpServerSettings *s = settings();
    const float limit = s && s->transport ? s->transport->preambleTimeout : 0.0f;
    // The Timeout lives only for the parse. With no settings the limit is 0.0f, and firedAlone()
    // only claims a time-out when msecs is positive.
    ovix::Timeout timeout(limit);
    try {
        return SimpleHttpRequestHandler::parseRequest();
    } catch (ovix::TimeoutException &) {
        // A time-out from an enclosing limit belongs to the caller and is rethrown untouched.
        if (!firedAlone(timeout))
            throw;
        qCDebug(lcTransport) << "no complete HTTP request in time from" << request->peerAddressURI();
        // Close ends the connection instead of waiting for another request, and returning false
        // reports that no request was parsed.
        keepAliveState = Close;
        return false;
    }
}

void VelrpcHttpRequestHandler::doPOST()
{
    VelrpcHttpServerSettings *s = settings();
    QString target = path;
    // The query is ignored when matching. With s->path "/rpc", the path "/rpc?x=1" becomes "/rpc"
    // and matches, while "/rpc/" does not.
    const int query = target.indexOf(QLatin1Char('?'));
    if (query >= 0)
        target.truncate(query);
    // Other paths, and servers without settings, get the base POST handling, so the port still
    // serves everything else.
    if (!s || target != s->path) {
        SimpleHttpRequestHandler::doPOST();
        return;
    }
    // Both headers are compared trimmed and lower-cased, so "Connection:  Upgrade " passes. A POST
    // to the RPC path without them is answered 404.
    if (header("Connection").trimmed().toLower() != "upgrade" || header("Upgrade").trimmed().toLower() != "velrpc") {
        sendError(ovix::HttpStatus::NotFound);
        return;
    }
    HttpTransport *transport = s->transport;
    // 503 when there is no transport or no RPC object to hand the stream to.
    if (!transport || !transport->rpc) {
        sendError(ovix::HttpStatus::ServiceUnavailable);
        return;
    }
    // Whatever follows the request is the new protocol's, which the client
    // may only start once it has the answer.
    if (bodyPending() || !buf.isEmpty()) {
        sendError(ovix::HttpStatus::BadRequest, QStringLiteral("Bytes sent before the protocol switch"));
        return;
    }
    // The HTTP exchange ends with the 101 answer. If no hand-over happens below, finish() closes
    // the connection rather than reading another request.
    keepAliveState = Close;
    sendResponse(ovix::HttpStatus::SwitchingProtocols);
    // If the header cannot be sent, handedOver stays false and the base finish step runs.
    if (!endHeader())
        return;
    QSharedPointer<ovix::SocketLike> stream = request;
    if (s->tlsAfterUpgrade) {
        // The peer is read before the handshake so the failure log can still name it when no
        // stream comes back.
        const QString peer = request->peerAddressURI();
        stream = ovix::sslServerHandshake(request, s->configuration, s->handshakeTimeout);
        if (!stream) {
            qCDebug(lcTransport) << "TLS handshake after the upgrade failed with" << peer;
            return;
        }
    }
    QByteArray preamble;
    // Success here makes finish() leave the stream to the RPC side.
    handedOver = transport->handleRequest(stream, preamble);
}

// A library has no business writing to standard output.
void VelrpcHttpRequestHandler::logRequest(ovix::HttpStatus code, qint64 size)
{
    qCDebug(lcTransport).noquote() << request->peerAddressURI() << method << printablePath() << int(code) << size;
}

// Errors go to the same debug category, with both messages.
void VelrpcHttpRequestHandler::logError(ovix::HttpStatus code, const QString &shortMessage, const QString &longMessage)
{
    qCDebug(lcTransport).noquote() << request->peerAddressURI() << method << printablePath() << int(code)
                                   << shortMessage << longMessage;
}

// Control characters below 0x20 and DEL become '?', so "/a\nb" logs as "/a?b" and a path cannot
// split a log line.
QString VelrpcHttpRequestHandler::printablePath() const
{
    QString out;
    for (const QChar c : path)
        out += (c.unicode() < 0x20 || c.unicode() == 0x7f) ? QChar(QLatin1Char('?')) : c;
    return out;
}

VelrpcHttpServer::VelrpcHttpServer(const ovix::HostAddress &serverAddress, quint16 serverPort,
                                   HttpTransport *transport, const QString &path)
    : ovix::TcpServer<VelrpcHttpRequestHandler>(serverAddress, serverPort)
{
    settings.transport = transport;
    settings.path = path;
    // The pointer is to this server's own settings member, so it stays valid for as long as the
    // server exists.
    setUserData(&settings);
}

VelrpcHttpsServer::VelrpcHttpsServer(const ovix::HostAddress &serverAddress, quint16 serverPort,
                                     HttpTransport *transport, const QString &path,
                                     const ovix::SslConfiguration &configuration, float handshakeTimeout)
    : VelrpcHttpServer(serverAddress, serverPort, transport, path)
{
    // prepareRequest() reads these two for every connection.
    settings.configuration = configuration;
    settings.handshakeTimeout = handshakeTimeout;
}

QSharedPointer<ovix::SocketLike> VelrpcHttpsServer::prepareRequest(QSharedPointer<ovix::SocketLike> request)
{
    return ovix::sslServerHandshake(request, settings.configuration, settings.handshakeTimeout);
}

HttpTransport::HttpTransport(const QPointer<Rpc> &rpc)
    : Transport(rpc)
    , session(new ovix::HttpSession())
{
}

HttpTransport::~HttpTransport() { }

QString HttpTransport::name() const
{
    return QStringLiteral("HttpTransport");
}

bool HttpTransport::canHandle(const QString &address)
{
    return address.startsWith(QLatin1String("http://"), Qt::CaseInsensitive);
}

quint16 HttpTransport::defaultPort() const
{
    return 80;
}

bool HttpTransport::parseAddress(const QString &address, QString &host, quint16 &port)
{
    if (!canHandle(address))
        return false;
    const QUrl url(address, QUrl::TolerantMode);
    if (!url.isValid())
        return false;
    const int p = url.port(defaultPort());
    if (p < 1 || p > 65535)
        return false;
    host = url.host(QUrl::FullyDecoded);
    if (host.isEmpty())
        return false;
    port = quint16(p);
    return true;
}

QString HttpTransport::upgradePath(const QString &address)
{
    const QString path = QUrl(address, QUrl::TolerantMode).path(QUrl::FullyEncoded);
    return path.isEmpty() ? QStringLiteral("/") : path;
}

// Files are served only after this is called.
void HttpTransport::setRootDir(const QDir &dir)
{
    rootDir = dir;
    servesFiles = true;
}

// Client side of the switch: a POST with the two upgrade headers on the shared session. The
// response is kept as a stream so the connection can be taken over after a 101.
QSharedPointer<ovix::SocketLike> HttpTransport::upgrade(const QString &address, const QUrl &url,
                                                        QSharedPointer<ovix::SocketDnsCache> dnsCache)
{
    if (!session)
        return QSharedPointer<ovix::SocketLike>();
    ovix::HttpRequest request(QStringLiteral("POST"), url);
    request.addHeader("Connection", "Upgrade");
    request.addHeader("Upgrade", "velrpc");
    request.setStreamResponse(true);
    // A given DNS cache stays set on the session for later upgrades too.
    if (dnsCache)
        session->setDnsCache(dnsCache);
    ovix::HttpResponse response = session->send(request);
    if (response.error) {
        qCWarning(lcTransport).noquote() << "HTTP upgrade at" << address << "failed:" << response.error->message;
        return QSharedPointer<ovix::SocketLike>();
    }
    // Any answer other than 101 means the path is served by plain HTTP, and no connection is
    // returned.
    if (response.statusCode != int(ovix::HttpStatus::SwitchingProtocols)) {
        qCDebug(lcTransport) << "server is a plain http server, while does not support velrpc." << address
                             << response.statusCode;
        return QSharedPointer<ovix::SocketLike>();
    }
    QByteArray rest;
    const QSharedPointer<ovix::SocketLike> stream = response.takeStream(&rest);
    if (!stream) {
        qCWarning(lcTransport) << "got invalid stream";
        return QSharedPointer<ovix::SocketLike>();
    }
    // Bytes read past the 101 header would sit ahead of the RPC stream, so the connection is
    // aborted instead.
    if (!rest.isEmpty()) {
        qCWarning(lcTransport) << "the server should not send body.";
        stream->abort();
        return QSharedPointer<ovix::SocketLike>();
    }
    return stream;
}

QSharedPointer<ovix::SocketLike> HttpTransport::createConnection(const QString &address, const QString &, quint16,
                                                                 QSharedPointer<ovix::SocketDnsCache> dnsCache)
{
    // host and port are unused: the URL of the address decides where to connect.
    return upgrade(address, QUrl(address, QUrl::TolerantMode), dnsCache);
}

QSharedPointer<ovix::BaseStreamServer> HttpTransport::createServer(const QString &address,
                                                                   const ovix::HostAddress &host, quint16 port)
{
    // Listens on host:port and accepts upgrades only at the address's path.
    return QSharedPointer<ovix::BaseStreamServer>(new VelrpcHttpServer(host, port, this, upgradePath(address)));
}

QString HttpTransport::getAddressTemplate()
{
    return QStringLiteral("http://%1:%2");
}

HttpsTransport::HttpsTransport(const QPointer<Rpc> &rpc)
    : HttpTransport(rpc)
{
}

QString HttpsTransport::name() const
{
    return QStringLiteral("HttpsTransport");
}

bool HttpsTransport::canHandle(const QString &address)
{
    return address.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
}

quint16 HttpsTransport::defaultPort() const
{
    return 443;
}

QSharedPointer<ovix::SocketLike> HttpsTransport::createConnection(const QString &address, const QString &, quint16,
                                                                  QSharedPointer<ovix::SocketDnsCache> dnsCache)
{
    // The session speaks TLS for https:// with the endpoint's settings.
    if (session)
        session->setSslConfiguration(configuration);
    return upgrade(address, QUrl(address, QUrl::TolerantMode), dnsCache);
}

QSharedPointer<ovix::BaseStreamServer> HttpsTransport::createServer(const QString &address,
                                                                    const ovix::HostAddress &host, quint16 port)
{
    // Only warns; the server is created even without certificate and key.
    checkServerConfiguration(address);
    return QSharedPointer<ovix::BaseStreamServer>(
            new VelrpcHttpsServer(host, port, this, upgradePath(address), configuration, handshakeTimeout));
}

QString HttpsTransport::getAddressTemplate()
{
    return QStringLiteral("https://%1:%2");
}

HttpSslTransport::HttpSslTransport(const QPointer<Rpc> &rpc)
    : HttpTransport(rpc)
{
}

QString HttpSslTransport::name() const
{
    return QStringLiteral("HttpSslTransport");
}

bool HttpSslTransport::canHandle(const QString &address)
{
    return address.startsWith(QLatin1String("http+ssl://"), Qt::CaseInsensitive);
}

QSharedPointer<ovix::SocketLike> HttpSslTransport::createConnection(const QString &address, const QString &host,
                                                                    quint16, QSharedPointer<ovix::SocketDnsCache> dnsCache)
{
    const QString plain = QStringLiteral("http://") + address.mid(int(qstrlen("http+ssl://")));
    // clientHandshake() returns null when upgrade() does, so both failures reach the caller as a
    // null stream.
    return clientHandshake(upgrade(address, QUrl(plain, QUrl::TolerantMode), dnsCache), address, host);
}

QSharedPointer<ovix::BaseStreamServer> HttpSslTransport::createServer(const QString &address,
                                                                      const ovix::HostAddress &host, quint16 port)
{
    checkServerConfiguration(address);
    QSharedPointer<VelrpcHttpServer> server(new VelrpcHttpServer(host, port, this, upgradePath(address)));
    // A plain HTTP server with TLS deferred: handle() then refuses raw RPC on the port, and
    // doPOST() runs the handshake after the 101.
    server->settings.tlsAfterUpgrade = true;
    server->settings.configuration = configuration;
    server->settings.handshakeTimeout = handshakeTimeout;
    return server;
}

QString HttpSslTransport::getAddressTemplate()
{
    return QStringLiteral("http+ssl://%1:%2");
}

}  // namespace velrpc
