/*
 * Tests the RPC library's seven transports (tcp, ssl, kcp, kcp+ssl, http, https and http+ssl): how
 * they parse addresses, how builder settings reach them, calls both ways between two endpoints,
 * TLS verification and refusal, dropping clients that never finish a handshake, HTTP answers to
 * strangers, and time limits set by the caller. Endpoint builds an Rpc whose transport list is
 * replaced by Recording wrappers in the same order as Schemes, so a scheme's position in Schemes
 * selects its transport and its recorded server. serve() picks a free port, starts a server and
 * runs the event loop until that recorded server has started. exchange() speaks raw bytes to a
 * port. Client work that blocks, such as connect and call, runs inside runInCoroutine.
 */
#include <QtCore/QCryptographicHash>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUuid>
#include <QtTest/QtTest>
#include "common/coroutine_check.h"
#include "ovix/coroutine.h"
#include "ovix/http.h"
#include "ovix/kcp.h"
#include "ovix/socket.h"
#include "ovix/ssl.h"
#include "velrpc/rpc.h"
#include "velrpc/rpc_p.h"
#include "velrpc/sendfile.h"
#include "velrpc/transport.h"
#include "transport_fixture.h"

using namespace velrpc;
using ovixtest::runInCoroutine;

// Registered under the name "svc" by every Endpoint, so a call to "svc.add" or "svc.echo" reaches
// these slots.
class Service : public QObject
{
    Q_OBJECT
public slots:
    int add(int a, int b) { return a + b; }
    QString echo(const QString &text) { return text; }
};

namespace {

using velrpctest::Recording;

// Positions must match the transport list that Endpoint installs and the default order checked in
// addresses(). Endpoint::transport() and serverOf() look transports up by index here.
const QStringList Schemes = { QStringLiteral("tcp"),  QStringLiteral("ssl"),   QStringLiteral("kcp"),
                              QStringLiteral("kcp+ssl"), QStringLiteral("http"), QStringLiteral("https"),
                              QStringLiteral("http+ssl") };

bool isTls(const QString &scheme)
{
    // The substring test covers ssl, kcp+ssl and http+ssl. "https" contains no "ssl", so it is
    // named on its own. For example, "kcp" and "http" give false.
    return scheme.contains(QLatin1String("ssl")) || scheme == QLatin1String("https");
}

// An endpoint built as an application would, its transports swapped for
// recording ones (same classes, same order) so that a test knows when a
// server listens.
struct Endpoint
{
    // An empty rootDir leaves the builder without an HTTP root, so the endpoint serves no files.
    // httpAnswers passes a temporary directory.
    explicit Endpoint(const ovix::SslConfiguration &configuration, const QString &rootDir = QString())
    {
        RpcBuilder builder = Rpc::builder(MessagePack);
        // The Rpc is created before its transports are replaced. The builder calls on the next
        // lines come after the swap, so the settings are meant to reach the Recording transports.
        rpc = builder.create();
        QList<QSharedPointer<Transport>> &transports = RpcPrivate::get(rpc.data())->transports;
        transports = { QSharedPointer<Transport>(new Recording<TcpTransport>(rpc.data())),
                       QSharedPointer<Transport>(new Recording<SslTransport>(rpc.data())),
                       QSharedPointer<Transport>(new Recording<KcpTransport>(rpc.data())),
                       QSharedPointer<Transport>(new Recording<KcpSslTransport>(rpc.data())),
                       QSharedPointer<Transport>(new Recording<HttpTransport>(rpc.data())),
                       QSharedPointer<Transport>(new Recording<HttpsTransport>(rpc.data())),
                       QSharedPointer<Transport>(new Recording<HttpSslTransport>(rpc.data())) };
        builder.myPeerName(QUuid::createUuid().toString()).sslConfiguration(configuration);
        if (!rootDir.isEmpty())
            builder.httpRootDir(QDir(rootDir));
        // One Service instance is shared by every call on this endpoint.
        rpc->registerInstance(QSharedPointer<Service>::create(), QStringLiteral("svc"));
        // The bytes of a file streamed beside the call, as a digest.
        rpc->registerFunctionService(QStringLiteral("digest"), [](const QVariantList &args, const QVariantMap &) {
            // With no arguments, or an argument of another type, this yields a null pointer and
            // the function answers with empty bytes.
            const QSharedPointer<RpcFile> file = args.value(0).value<QSharedPointer<RpcFile>>();
            QByteArray data;
            // An empty answer never equals a 64-character hex digest, so a failed receive shows up
            // as a mismatch in linkAndCall.
            if (!file || !file->recvall(data))
                return QVariant(QByteArray());
            // Hex SHA-256 of every received byte. The caller computes the same digest over what it
            // sent and compares the two.
            return QVariant(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
        });
    }
    // Shuts the Rpc down before the shared pointer releases it, so servers and peers of one test
    // do not outlive it.
    ~Endpoint() { rpc->shutdown(); }
    Transport *transport(const QString &scheme) const
    {
        // Index-based lookup. "kcp+ssl" is at position 3 in Schemes and so gets the fourth
        // transport, the Recording<KcpSslTransport>.
        return RpcPrivate::get(rpc.data())->transports.at(Schemes.indexOf(scheme)).data();
    }
    TlsTransportSettings *tls(const QString &scheme) const
    {
        // Null for tcp, kcp and http, whose transports are not TlsTransportSettings.
        return dynamic_cast<TlsTransportSettings *>(transport(scheme));
    }
    bool listening(const QString &scheme) const
    {
        const QSharedPointer<ovix::BaseStreamServer> server = serverOf(scheme);
        // False when no server has been recorded yet or the recorded one is gone. Otherwise it
        // reports the server's started flag.
        return server && server->started.isSet();
    }
    // Each case casts to the exact Recording type that Endpoint placed at that index. The default
    // case stands for index 6, "http+ssl". toStrongRef() returns null once the recorded server no
    // longer exists.
    QSharedPointer<ovix::BaseStreamServer> serverOf(const QString &scheme) const
    {
        Transport *t = transport(scheme);
        switch (Schemes.indexOf(scheme)) {
        case 0: return static_cast<Recording<TcpTransport> *>(t)->last.toStrongRef();
        case 1: return static_cast<Recording<SslTransport> *>(t)->last.toStrongRef();
        case 2: return static_cast<Recording<KcpTransport> *>(t)->last.toStrongRef();
        case 3: return static_cast<Recording<KcpSslTransport> *>(t)->last.toStrongRef();
        case 4: return static_cast<Recording<HttpTransport> *>(t)->last.toStrongRef();
        case 5: return static_cast<Recording<HttpsTransport> *>(t)->last.toStrongRef();
        default: return static_cast<Recording<HttpSslTransport> *>(t)->last.toStrongRef();
        }
    }
    QSharedPointer<Rpc> rpc;
};

// Runs the RPC HTTP handler of one connection on the caller's coroutine.
class DirectHttpHandler : public VelrpcHttpRequestHandler
{
public:
    using VelrpcHttpRequestHandler::handle;
};

// A port nobody listens on at the moment, for TCP and UDP alike.
quint16 freePort()
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        // Port 0 lets the system choose a TCP port. The TCP listener only serves to discover a
        // number.
        QScopedPointer<ovix::Socket> tcp(ovix::Socket::createServer(ovix::HostAddress(ovix::HostAddress::LocalHost), 0));
        if (!tcp)
            continue;
        const quint16 port = tcp->localPort();
        // The same number must also be free for UDP, since the kcp schemes listen there. Both
        // probe sockets are deleted at the end of each attempt.
        QScopedPointer<ovix::KcpSocket> udp(
                ovix::KcpSocket::createServer(ovix::HostAddress(ovix::HostAddress::LocalHost), port, 1));
        if (udp)
            return port;
    }
    // Returns 0 after 20 attempts in which the UDP bind on the chosen port failed.
    return 0;
}

// Starts a server of `scheme` on `endpoint` and waits until it listens.
QString serve(Endpoint &endpoint, const QString &scheme, const QString &host = QStringLiteral("127.0.0.1"),
              const QString &path = QString())
{
    const QString address = QStringLiteral("%1://%2:%3%4").arg(scheme, host).arg(freePort()).arg(path);
    if (!endpoint.rpc->startServer(address))
        return QString();
    // Spins the event loop, outside any coroutine, until the recorded server reports it has
    // started. An empty string on any failure is what callers check with QVERIFY.
    if (!ovixtest::runLoopUntil([&] { return endpoint.listening(scheme); }))
        return QString();
    return address;
}

// Inside a coroutine.
bool waitUntilListening(const Endpoint &endpoint, const QString &scheme)
{
    // Does the same job as the wait in serve(), but for code already inside a coroutine. It makes
    // 20000 checks of 1 ms sleeps each, so it waits at least about 20 seconds before giving up,
    // and each sleep lets other coroutines run.
    for (int i = 0; i < 20000; ++i) {
        if (endpoint.listening(scheme))
            return true;
        ovix::Coroutine::msleep(1);
    }
    return false;
}

quint16 portOf(const QString &address)
{
    // A missing port gives -1 from QUrl, which becomes 65535 here. Every address passed in comes
    // from serve() and carries a port.
    return quint16(QUrl(address).port());
}

// Sends `bytes` on a fresh connection and returns all the server says until
// it closes.
QByteArray exchange(quint16 port, const QByteArray &bytes)
{
    QScopedPointer<ovix::Socket> s(ovix::Socket::createConnection(ovix::HostAddress(ovix::HostAddress::LocalHost), port));
    // Failures come back as readable text, so the caller's QVERIFY2 prints them instead of an
    // empty answer.
    if (!s)
        return "no connection";
    // Empty bytes send nothing, which makes a silent client whose only outcome is the server's
    // time-out.
    if (!bytes.isEmpty() && s->sendall(bytes) != bytes.size())
        return "short send";
    QByteArray answer;
    // Reads until recv gives an empty piece at close. The call therefore only returns once the
    // server ends the connection, which the tests arrange through short time-outs.
    for (;;) {
        const QByteArray piece = s->recv(65536);
        if (piece.isEmpty())
            break;
        answer += piece;
    }
    s->close();
    return answer;
}

}  // namespace

class tst_TransportTlsHttp : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    // Runs after every test function.
    void cleanup() { OVIX_VERIFY_CLEAN(); }

    void addresses_data();
    void addresses();
    void builderReachesEveryTransport();
    void linkAndCall_data();
    void linkAndCall();
    void verifiedServerName_data();
    void verifiedServerName();
    void handshakeRefused_data();
    void handshakeRefused();
    void strangersOnTlsPorts_data();
    void strangersOnTlsPorts();
    void silentTlsServer();
    void stopWhileHandshaking_data();
    void stopWhileHandshaking();
    void httpAnswers_data();
    void httpAnswers();
    void upgradeWithoutEndpoint();
    void rpcPreambleOnHttpPort_data();
    void rpcPreambleOnHttpPort();
    void callersTimeLimitIsKept_data();
    void callersTimeLimitIsKept();

private:
    // Two configurations for different names. The server's name, velmor-server.test, is what
    // verifiedServerName resolves and handshakeRefused contradicts by connecting to an IP address.
    ovix::SslConfiguration serverConfig;
    ovix::SslConfiguration clientConfig;
};

void tst_TransportTlsHttp::initTestCase()
{
    serverConfig = ovix::SslConfiguration::testPurpose(QStringLiteral("velmor-server.test"));
    clientConfig = ovix::SslConfiguration::testPurpose(QStringLiteral("velmor-client.test"));
    // Every TLS test depends on both certificates, so a failure here stops the run early.
    QVERIFY(!serverConfig.localCertificate().isNull());
    QVERIFY(!clientConfig.localCertificate().isNull());
}

void tst_TransportTlsHttp::addresses_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("transport");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    // peerForm is what the matching transport's formatAddress gives for fe80::1 and port 9. It
    // uses the canonical scheme and brackets around the IPv6 host.
    QTest::addColumn<QString>("peerForm");
    QTest::newRow("ssl") << "ssl://10.0.0.5:7951" << "SslTransport" << true << "10.0.0.5" << 7951
                         << "ssl://[fe80::1]:9";
    // Aliases and upper-case schemes select the same transport. The formatted form still uses the
    // canonical "ssl".
    QTest::newRow("ssl+tcp") << "SSL+TCP://host.lan:1" << "SslTransport" << true << "host.lan" << 1
                             << "ssl://[fe80::1]:9";
    QTest::newRow("ssl without port") << "ssl://10.0.0.5" << "SslTransport" << false << "" << 0 << "";
    QTest::newRow("kcp+ssl") << "kcp+ssl://10.0.0.5:7951" << "KcpSslTransport" << true << "10.0.0.5" << 7951
                             << "kcp+ssl://[fe80::1]:9";
    QTest::newRow("ssl+kcp") << "Ssl+Kcp://[::1]:7951" << "KcpSslTransport" << true << "::1" << 7951
                             << "kcp+ssl://[fe80::1]:9";
    // A missing port falls back to 80 for http and http+ssl, and to 443 for https. A missing port
    // for ssl makes the address invalid.
    QTest::newRow("http default port") << "http://10.0.0.5" << "HttpTransport" << true << "10.0.0.5" << 80
                                       << "http://[fe80::1]:9";
    QTest::newRow("http with path") << "HTTP://host.lan:8080/rpc/" << "HttpTransport" << true << "host.lan" << 8080
                                    << "http://[fe80::1]:9";
    QTest::newRow("http port 0") << "http://10.0.0.5:0" << "HttpTransport" << false << "" << 0 << "";
    QTest::newRow("http no host") << "http:///rpc" << "HttpTransport" << false << "" << 0 << "";
    QTest::newRow("https default port") << "https://[::1]/" << "HttpsTransport" << true << "::1" << 443
                                        << "https://[fe80::1]:9";
    QTest::newRow("http+ssl default port") << "http+ssl://host.lan" << "HttpSslTransport" << true << "host.lan" << 80
                                           << "http+ssl://[fe80::1]:9";
    // "ssl" inside a longer scheme matches no transport, so the expected name is empty.
    QTest::newRow("ssl in the middle") << "xssl://10.0.0.5:7951" << "" << false << "" << 0 << "";
}

void tst_TransportTlsHttp::addresses()
{
    QFETCH(QString, address);
    QFETCH(QString, transport);
    QFETCH(bool, valid);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, peerForm);
    // A default Rpc, without the builder, to check the built-in transport order and parsing.
    Rpc rpc;
    QStringList names;
    for (const QSharedPointer<Transport> &t : RpcPrivate::get(&rpc)->transports)
        names.append(t->name());
    QCOMPARE(names, QStringList() << "TcpTransport" << "SslTransport" << "KcpTransport" << "KcpSslTransport"
                                  << "HttpTransport" << "HttpsTransport" << "HttpSslTransport");
    // Picks a transport by the address's scheme. For invalid rows it still finds a transport,
    // whose parse then fails.
    const QSharedPointer<Transport> found = RpcPrivate::get(&rpc)->findTransport(address);
    QCOMPARE(found ? found->name() : QString(), transport);
    for (const QSharedPointer<Transport> &t : RpcPrivate::get(&rpc)->transports) {
        QString h;
        quint16 p = 0;
        // Only the transport that findTransport chose may parse the address, and only on valid
        // rows. For example, for "ssl without port" SslTransport is found but every transport, it
        // included, must return false.
        QCOMPARE(t->parseAddress(address, h, p), valid && t == found);
        if (t == found && valid) {
            QCOMPARE(h, host);
            QCOMPARE(int(p), port);
            QCOMPARE(t->formatAddress(ovix::HostAddress(QStringLiteral("fe80::1")), 9), peerForm);
        }
    }
}

// The builder's TLS and HTTP settings land in every transport that uses
// them, and only there.
void tst_TransportTlsHttp::builderReachesEveryTransport()
{
    const QSharedPointer<ovix::HttpSession> session(new ovix::HttpSession());
    const QSharedPointer<Rpc> rpc = Rpc::builder(MessagePack)
                                            .sslConfiguration(serverConfig)
                                            .httpRootDir(QDir(QStringLiteral("/nonexistent-root")))
                                            .httpSession(session)
                                            .create();
    QStringList tls, http;
    for (const QSharedPointer<Transport> &t : RpcPrivate::get(rpc.data())->transports) {
        const TlsTransportSettings *settings = dynamic_cast<TlsTransportSettings *>(t.data());
        // A transport counts as having received the TLS settings when its configuration carries
        // the server's certificate.
        if (settings && settings->configuration.localCertificate() == serverConfig.localCertificate())
            tls.append(t->name());
        const HttpTransport *h = dynamic_cast<HttpTransport *>(t.data());
        // The https and http+ssl transports pass this dynamic_cast too, as the expected list
        // shows. servesFiles and rootDir come from httpRootDir, and the session from httpSession.
        if (h && h->session == session && h->servesFiles
            && h->rootDir.absolutePath() == QStringLiteral("/nonexistent-root"))
            http.append(t->name());
    }
    QCOMPARE(tls, QStringList() << "SslTransport" << "KcpSslTransport" << "HttpsTransport" << "HttpSslTransport");
    QCOMPARE(http, QStringList() << "HttpTransport" << "HttpsTransport" << "HttpSslTransport");
    // Without the builder nothing is served from the working directory.
    Rpc plain;
    // Each HTTP transport of a default Rpc must still have a session, and must have file serving
    // off.
    for (const QSharedPointer<Transport> &t : RpcPrivate::get(&plain)->transports) {
        const HttpTransport *h = dynamic_cast<HttpTransport *>(t.data());
        QVERIFY(!h || (!h->servesFiles && h->session));
    }
}

void tst_TransportTlsHttp::linkAndCall_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<bool>("rawSocket");
    // Each scheme gets two rows, one with the sub-channel and one with a raw socket for the file,
    // giving 14 rows.
    for (const QString &scheme : Schemes) {
        QTest::newRow(qPrintable(scheme)) << scheme << false;
        QTest::newRow(qPrintable(scheme + QStringLiteral(" raw socket"))) << scheme << true;
    }
}

// startServer and connect between two endpoints, calls both ways and a file
// streamed beside a call, over the sub-channel or a raw socket.
void tst_TransportTlsHttp::linkAndCall()
{
    QFETCH(QString, scheme);
    QFETCH(bool, rawSocket);
    // The client uses the client certificate and the server uses the server one, so the
    // certificate hashes can tell the two sides apart below.
    Endpoint a(clientConfig);
    Endpoint b(serverConfig);
    const QString address = serve(b, scheme);
    QVERIFY(!address.isEmpty());
    runInCoroutine([&] {
        const QSharedPointer<Peer> toB = a.rpc->connect(address);
        QVERIFY(toB);
        // The name is the UUID set through myPeerName in b's Endpoint. It arrives during the link.
        QCOMPARE(toB->name(), b.rpc->myPeerName());
        QCOMPARE(toB->call("svc.add", 20, 22).toInt(), 42);
        // Many records each way, yet within the endpoint's packet limit.
        const QString big(60000, QLatin1Char('x'));
        QCOMPARE(toB->call("svc.echo", big).toString(), big);

        QByteArray data;
        // The concatenated decimals from 0 to 29999 make 10 + 180 + 2700 + 36000 + 100000 = 138890
        // bytes.
        for (int i = 0; i < 30000; ++i)
            data += QByteArray::number(i);
        QSharedPointer<RpcFile> file(new RpcFile());
        file->setName(QStringLiteral("numbers"));
        // The size is declared before any byte is sent.
        file->setSize(quint64(data.size()));
        file->preferRawSocket = rawSocket;
        bool sent = false;
        // The sender runs in its own coroutine so the bytes flow while this coroutine waits in
        // call() for the digest.
        QSharedPointer<ovix::Coroutine> sender(ovix::Coroutine::spawn([&] { sent = file->sendall(data); }));
        QCOMPARE(toB->call("digest", QVariant::fromValue(file)).toByteArray(),
                 QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
        QVERIFY(sender->join());
        QVERIFY(sent);
        // A raw socket is recorded on the file only when preferRawSocket was set.
        QCOMPARE(!file->rawSocket.isNull(), rawSocket);

        // b knows a by the peer name a sent while linking, with no connect of its own.
        const QSharedPointer<Peer> toA = b.rpc->get(a.rpc->myPeerName());
        QVERIFY(toA);
        // The server sees the client on loopback under the same scheme.
        QVERIFY2(toA->address().startsWith(scheme + QStringLiteral("://127.0.0.1:")), qPrintable(toA->address()));
        QCOMPARE(toA->call("svc.add", 1, 2).toInt(), 3);

        // Each side knows the other by its certificate.
        const QByteArray aHash = clientConfig.localCertificate().digest();
        const QByteArray bHash = serverConfig.localCertificate().digest();
        // Over TLS each side records the other's certificate digest, and b also keeps a's
        // certificate in PEM form. Plain schemes leave these properties null.
        if (isTls(scheme)) {
            QCOMPARE(toB->property("peer_certificate_hash").toByteArray(), bHash);
            QCOMPARE(toA->property("peer_certificate_hash").toByteArray(), aHash);
            QCOMPARE(toA->property("peer_certificate").toByteArray(),
                     clientConfig.localCertificate().save(ovix::Ssl::Pem));
        } else {
            QVERIFY(toB->property("peer_certificate_hash").isNull());
            QVERIFY(toA->property("peer_certificate").isNull());
        }
    });
}

void tst_TransportTlsHttp::verifiedServerName_data()
{
    QTest::addColumn<QString>("scheme");
    for (const QString &scheme : Schemes) {
        if (isTls(scheme))
            QTest::newRow(qPrintable(scheme)) << scheme;
    }
}

// A client that verifies its server gets through when the server's
// certificate is trusted and names the host of the address.
void tst_TransportTlsHttp::verifiedServerName()
{
    QFETCH(QString, scheme);
    ovix::SslConfiguration verifying = clientConfig;
    // Verification on, trusting only the server's certificate.
    verifying.setPeerVerifyMode(ovix::Ssl::VerifyPeer);
    verifying.setCaCertificates({ serverConfig.localCertificate() });
    Endpoint a(verifying);
    Endpoint b(serverConfig);
    // Resolves the certificate's name to loopback in a's own DNS cache, so the named address needs
    // no real lookup.
    RpcPrivate::get(a.rpc.data())
            ->dnsCache->addHost(QStringLiteral("velmor-server.test"), ovix::HostAddress(ovix::HostAddress::LocalHost));
    const QString address = serve(b, scheme);
    QVERIFY(!address.isEmpty());
    QString named = address;
    // Connecting to the name the certificate carries, instead of the IP address, is what lets
    // verification pass.
    named.replace(QStringLiteral("127.0.0.1"), QStringLiteral("velmor-server.test"));
    runInCoroutine([&] {
        const QSharedPointer<Peer> peer = a.rpc->connect(named);
        QVERIFY(peer);
        QCOMPARE(peer->call("svc.add", 2, 3).toInt(), 5);
    });
}

void tst_TransportTlsHttp::handshakeRefused_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<QString>("failure");
    for (const QString &scheme : Schemes) {
        // Each TLS scheme gets three failure rows, nine in all.
        if (!isTls(scheme))
            continue;
        QTest::newRow(qPrintable(scheme + QStringLiteral(" untrusted server"))) << scheme << "untrusted";
        QTest::newRow(qPrintable(scheme + QStringLiteral(" wrong name"))) << scheme << "name";
        QTest::newRow(qPrintable(scheme + QStringLiteral(" server without certificate"))) << scheme << "nocert";
    }
}

// A refused handshake gives no peer and says why; the server goes on
// serving the next client.
void tst_TransportTlsHttp::handshakeRefused()
{
    QFETCH(QString, scheme);
    QFETCH(QString, failure);
    ovix::SslConfiguration client = clientConfig;
    ovix::SslConfiguration server = serverConfig;
    QRegularExpression why;
    if (failure == QLatin1String("untrusted")) {
        client.setPeerVerifyMode(ovix::Ssl::VerifyPeer);
        // The client trusts only its own certificate, so the server's self-signed one fails
        // verification.
        client.setCaCertificates({ clientConfig.localCertificate() });
        why.setPattern(QStringLiteral("TLS handshake with .* failed: self-signed certificate.*certificate verify failed"));
    } else if (failure == QLatin1String("name")) {
        // Trusted, but issued to another name than the address's host.
        client.setPeerVerifyMode(ovix::Ssl::VerifyPeer);
        client.setCaCertificates({ serverConfig.localCertificate() });
        why.setPattern(QStringLiteral("TLS handshake with .* failed: IP address mismatch.*certificate verify failed"));
    } else {
        // A default configuration, with no certificate or key, for the server. The warning ignored
        // below is registered before the server is built.
        server = ovix::SslConfiguration();
        // The client learns it from the server's alert, not by waiting.
        why.setPattern(QStringLiteral("TLS handshake with .* failed: .*alert handshake failure"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("has no certificate and key")));
    }
    Endpoint a(client);
    Endpoint b(server);
    const QString address = serve(b, scheme);
    QVERIFY(!address.isEmpty());
    runInCoroutine([&] {
        // Registered inside the coroutine, just before the connect that emits the warning.
        QTest::ignoreMessage(QtWarningMsg, why);
        QVERIFY(!a.rpc->connect(address));
        // A failed handshake must leave no half-made peer behind.
        QVERIFY(a.rpc->getAllPeers().isEmpty());
        if (failure != QLatin1String("nocert")) {
            // A client without verification shows that the server survived the refused one. This
            // is skipped for nocert, whose server cannot complete any handshake.
            Endpoint c(clientConfig);
            const QSharedPointer<Peer> peer = c.rpc->connect(address);
            QVERIFY(peer);
            QCOMPARE(peer->call("svc.add", 1, 1).toInt(), 2);
        }
    });
    // Only c's link remains on b, and none at all when the server had no certificate.
    QCOMPARE(b.rpc->getAllPeers().size(), failure == QLatin1String("nocert") ? 0 : 1);
}

void tst_TransportTlsHttp::strangersOnTlsPorts_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<QByteArray>("bytes");
    // Four rows for each of ssl and https, plus one for http+ssl, give nine rows.
    for (const QString &scheme : { QStringLiteral("ssl"), QStringLiteral("https") }) {
        QTest::newRow(qPrintable(scheme + QStringLiteral(" silent"))) << scheme << QByteArray();
        QTest::newRow(qPrintable(scheme + QStringLiteral(" half a hello"))) << scheme << QByteArray("\x16\x03\x01\x02\x00\x01", 6);
        QTest::newRow(qPrintable(scheme + QStringLiteral(" plain rpc"))) << scheme << QByteArray("Ng\x00\x00\x00\x10", 6);
        QTest::newRow(qPrintable(scheme + QStringLiteral(" plain http")))
                << scheme << QByteArray("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    // The upgrade request gets its 101 answer, after which the client says nothing where TLS
    // should start.
    QTest::newRow("http+ssl silent after the upgrade")
            << "http+ssl" << QByteArray("POST / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: velrpc\r\n\r\n");
}

// Clients that never finish a handshake, or speak no TLS at all, are
// dropped without a peer (within the handshake time-out for the silent
// ones), and the server serves the next client.
void tst_TransportTlsHttp::strangersOnTlsPorts()
{
    QFETCH(QString, scheme);
    QFETCH(QByteArray, bytes);
    Endpoint b(serverConfig);
    // A short handshake limit so the silent rows end quickly instead of blocking exchange().
    b.tls(scheme)->handshakeTimeout = 0.05f;
    const QString address = serve(b, scheme);
    QVERIFY(!address.isEmpty());
    runInCoroutine([&] {
        // exchange() returns once the server has closed the connection.
        const QByteArray answer = exchange(portOf(address), bytes);
        // At most the 101 of the upgrade, and a TLS alert.
        if (scheme == QLatin1String("http+ssl"))
            QVERIFY2(answer.startsWith("HTTP/1.1 101 Switching Protocols\r\n"), answer.constData());
        else
            QVERIFY2(answer.isEmpty() || answer.startsWith('\x15'), answer.toHex().constData());
        QVERIFY(b.rpc->getAllPeers().isEmpty());
        // A real client afterwards proves the same port still accepts and serves.
        Endpoint a(clientConfig);
        const QSharedPointer<Peer> peer = a.rpc->connect(address);
        QVERIFY(peer);
        QCOMPARE(peer->call("svc.add", 1, 1).toInt(), 2);
    });
}

// A TLS client whose server accepts but never answers gives up after its
// handshake time-out and says so.
void tst_TransportTlsHttp::silentTlsServer()
{
    Endpoint a(clientConfig);
    a.tls(QStringLiteral("ssl"))->handshakeTimeout = 0.05f;
    runInCoroutine([&] {
        // A plain TCP listener that accepts but never sends a byte.
        QScopedPointer<ovix::Socket> server(ovix::Socket::createServer(ovix::HostAddress(ovix::HostAddress::LocalHost), 0));
        QVERIFY(server);
        QSharedPointer<ovix::Socket> accepted;
        // Accepts in a separate coroutine so the connection is taken up while this coroutine
        // blocks in connect.
        QSharedPointer<ovix::Coroutine> acceptor(
                ovix::Coroutine::spawn([&] { accepted.reset(server->accept()); }));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("TLS handshake with .* failed: no answer in time")));
        // Fails once the 0.05 handshake limit set above runs out.
        QVERIFY(!a.rpc->connect(QStringLiteral("ssl://127.0.0.1:%1").arg(server->localPort())));
        // join() reports whether the acceptor finished. Both sockets are then closed by hand.
        QVERIFY(acceptor->join());
        QVERIFY(accepted);
        accepted->close();
        server->close();
    });
}

void tst_TransportTlsHttp::stopWhileHandshaking_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("ssl") << "ssl" << QByteArray();
    QTest::newRow("https") << "https" << QByteArray("\x16\x03\x01", 3);
    QTest::newRow("http+ssl after the upgrade")
            << "http+ssl" << QByteArray("POST / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: velrpc\r\n\r\n");
}

// Stopping a server while a connection waits in its handshake ends that
// connection too, and the endpoint serves again afterwards.
void tst_TransportTlsHttp::stopWhileHandshaking()
{
    QFETCH(QString, scheme);
    QFETCH(QByteArray, bytes);
    Endpoint b(serverConfig);
    const QString address = serve(b, scheme);
    QVERIFY(!address.isEmpty());
    runInCoroutine([&] {
        // A raw client that reaches the listener but never completes a TLS handshake.
        QScopedPointer<ovix::Socket> stranger(
                ovix::Socket::createConnection(ovix::HostAddress(ovix::HostAddress::LocalHost), portOf(address)));
        QVERIFY(stranger);
        if (!bytes.isEmpty())
            QCOMPARE(stranger->sendall(bytes), bytes.size());
        // For http+ssl, the 101 answer shows the connection has passed the upgrade and sits in the
        // TLS handshake. For the others, 20 ms lets the server accept it first.
        if (scheme == QLatin1String("http+ssl"))
            QVERIFY(stranger->recv(1024).startsWith("HTTP/1.1 101 "));
        else
            ovix::Coroutine::msleep(20);
        // One result per running server, and only one was started.
        QCOMPARE(b.rpc->stopServers(), QList<bool>() << true);
        // An empty read means stopping the server also closed this waiting connection.
        QCOMPARE(stranger->recv(1024), QByteArray());
        stranger->close();
        // Restarting on the same address checks that the port and state were released.
        QVERIFY(b.rpc->startServer(address));
        QVERIFY(waitUntilListening(b, scheme));
        Endpoint a(clientConfig);
        const QSharedPointer<Peer> peer = a.rpc->connect(address);
        QVERIFY(peer);
        QCOMPARE(peer->call("svc.add", 1, 1).toInt(), 2);
    });
}

void tst_TransportTlsHttp::httpAnswers_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("statusLine");
    QTest::addColumn<QByteArray>("inPage");
    // The header pair that asks for the RPC upgrade. Rows add the request line and the end of the
    // header block around it.
    const QByteArray upgrade("Connection: Upgrade\r\nUpgrade: velrpc\r\n");
    // The server listens on /rpc, so an upgrade to /other is not the RPC endpoint. The page names
    // the method.
    QTest::newRow("upgrade on another path")
            << "POST /other HTTP/1.1\r\n" + upgrade + "\r\n" << QByteArray("HTTP/1.1 501 Not Implemented") << QByteArray("POST");
    QTest::newRow("no upgrade headers")
            << QByteArray("POST /rpc HTTP/1.1\r\n\r\n") << QByteArray("HTTP/1.1 404 Not Found") << QByteArray();
    QTest::newRow("upgrade to something else")
            << QByteArray("POST /rpc HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n")
            << QByteArray("HTTP/1.1 404 Not Found") << QByteArray();
    QTest::newRow("bytes before the switch")
            << "POST /rpc HTTP/1.1\r\n" + upgrade + "Content-Length: 2\r\n\r\nNg" << QByteArray("HTTP/1.1 400 Bad Request")
            << QByteArray();
    // The query string is dropped before the path is matched, so /rpc?x=1 still upgrades.
    QTest::newRow("query ignored")
            << "POST /rpc?x=1 HTTP/1.1\r\n" + upgrade + "\r\n" << QByteArray("HTTP/1.1 101 Switching Protocols")
            << QByteArray();
    // Served from the temporary root that httpAnswers writes. The page body follows the blank
    // line.
    QTest::newRow("files") << QByteArray("GET /hello.txt HTTP/1.0\r\n\r\n") << QByteArray("HTTP/1.0 200 OK")
                           << QByteArray("\r\n\r\nhello");
    QTest::newRow("no file") << QByteArray("GET /nothing HTTP/1.0\r\n\r\n") << QByteArray("HTTP/1.0 404 Not Found")
                             << QByteArray();
    // The two bytes read as a possible preamble go back to the request.
    QTest::newRow("first bytes handed back") << QByteArray("NOTIFY /rpc HTTP/1.1\r\n\r\n")
                                             << QByteArray("HTTP/1.1 501 Not Implemented") << QByteArray("NOTIFY");
    // Unended and one byte past what the server may hold (a line of 65536
    // bytes and its CR), so that it has read every byte when it answers: a
    // close with unread bytes would reset the connection under the answer.
    QTest::newRow("huge header") << "POST /rpc HTTP/1.1\r\nX: " + QByteArray(65535, 'a')
                                 << QByteArray("HTTP/1.1 431 Request Header Fields Too Large") << QByteArray();
    // Empty status and page expectations pass for any answer that starts with nothing, so these
    // two rows check only that the client is dropped.
    QTest::newRow("silent") << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("upgrade never finished")
            << QByteArray("POST /rpc HTTP/1.1\r\nConnection: Upgr") << QByteArray() << QByteArray();
}

// What the HTTP side of an RPC server answers to strangers; a client that
// never completes a request is dropped without an answer.
void tst_TransportTlsHttp::httpAnswers()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, statusLine);
    QFETCH(QByteArray, inPage);
    // A throwaway HTTP root holding hello.txt for the "files" row.
    QTemporaryDir root;
    QVERIFY(root.isValid());
    QFile file(root.filePath(QStringLiteral("hello.txt")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("hello");
    file.close();
    Endpoint b(serverConfig, root.path());
    // A short preamble limit so the silent and unfinished rows are closed quickly.
    b.transport(QStringLiteral("http"))->preambleTimeout = 0.05f;
    // The RPC upgrade answers only on /rpc, which the rows test against.
    const QString address = serve(b, QStringLiteral("http"), QStringLiteral("127.0.0.1"), QStringLiteral("/rpc"));
    QVERIFY(!address.isEmpty());
    runInCoroutine([&] {
        const QByteArray answer = exchange(portOf(address), request);
        // An empty statusLine or inPage always matches, as the silent rows need.
        QVERIFY2(answer.startsWith(statusLine), answer.left(200).constData());
        QVERIFY2(answer.contains(inPage), answer.left(2000).constData());
        QVERIFY(b.rpc->getAllPeers().isEmpty());
        // The same port still upgrades.
        Endpoint a(clientConfig);
        const QSharedPointer<Peer> peer = a.rpc->connect(address);
        QVERIFY(peer);
        QCOMPARE(peer->call("svc.add", 1, 1).toInt(), 2);
    });
}

// An HTTP server whose endpoint is gone answers an upgrade with 503.
void tst_TransportTlsHttp::upgradeWithoutEndpoint()
{
    // A null QPointer stands for an endpoint that no longer exists.
    HttpTransport transport{ QPointer<Rpc>() };
    const quint16 port = freePort();
    // Builds the server through the transport directly, bypassing startServer.
    const QSharedPointer<ovix::BaseStreamServer> server =
            transport.createServer(QStringLiteral("http://127.0.0.1:%1").arg(port),
                                   ovix::HostAddress(ovix::HostAddress::LocalHost), port);
    QVERIFY(server->start());
    runInCoroutine([&] {
        const QByteArray answer =
                exchange(port, "POST / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: velrpc\r\n\r\n");
        QVERIFY2(answer.startsWith("HTTP/1.1 503 Service Unavailable"), answer.constData());
        // Stopped inside the coroutine, while wait() outside confirms the server finished.
        server->stop();
    });
    QVERIFY(server->wait());
}

void tst_TransportTlsHttp::rpcPreambleOnHttpPort_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("http") << "http" << true;
    // For http+ssl the preamble must be refused, so the peer lists on both sides stay empty.
    QTest::newRow("http+ssl") << "http+ssl" << false;
}

// A client may speak RPC straight away on an HTTP port; not on an
// http+ssl:// port, whose peers must come through TLS.
void tst_TransportTlsHttp::rpcPreambleOnHttpPort()
{
    QFETCH(QString, scheme);
    QFETCH(bool, accepted);
    Endpoint a(clientConfig);
    Endpoint b(serverConfig);
    // A short preamble limit so that, when refused, the connect attempt ends quickly.
    b.transport(scheme)->preambleTimeout = 0.05f;
    const QString address = serve(b, scheme);
    QVERIFY(!address.isEmpty());
    runInCoroutine([&] {
        // Speaks plain RPC, through the tcp transport, to the HTTP port.
        const QSharedPointer<Peer> peer = a.rpc->connect(QStringLiteral("tcp://127.0.0.1:%1").arg(portOf(address)));
        QCOMPARE(!peer.isNull(), accepted);
        if (peer)
            QCOMPARE(peer->call("svc.add", 2, 2).toInt(), 4);
    });
    // b gains a peer only where the preamble was accepted.
    QCOMPARE(b.rpc->getAllPeers().size(), accepted ? 1 : 0);
}

void tst_TransportTlsHttp::callersTimeLimitIsKept_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::newRow("ssl") << "ssl";
    QTest::newRow("kcp+ssl") << "kcp+ssl";
    QTest::newRow("http") << "http";
    QTest::newRow("https") << "https";
    QTest::newRow("http+ssl after the upgrade") << "http+ssl";
    // The "server" row drives the server-side handler with an unfinished request instead of a
    // client connect.
    QTest::newRow("http server, unfinished request") << "server";
}

// Every wait of these transports has a limit of its own, here far longer
// than the caller's; the caller's runs out first, against a silent other
// side, and must reach the caller instead of ending the wait as if it were
// the wait's own.
void tst_TransportTlsHttp::callersTimeLimitIsKept()
{
    QFETCH(QString, scheme);
    Endpoint a(clientConfig);
    // Every transport's own limit is set to 3600, so only the caller's 0.05 limit below can run
    // out.
    for (const QString &tls : { QStringLiteral("ssl"), QStringLiteral("kcp+ssl"), QStringLiteral("https"),
                                QStringLiteral("http+ssl") })
        a.tls(tls)->handshakeTimeout = 3600.0f;
    a.transport(QStringLiteral("http"))->preambleTimeout = 3600.0f;
    const ovix::HostAddress loopback(ovix::HostAddress::LocalHost);
    runInCoroutine([&] {
        QScopedPointer<ovix::Socket> tcp;
        QScopedPointer<ovix::KcpSocket> kcp;
        quint16 port = 0;
        if (scheme == QLatin1String("kcp+ssl")) {
            // kcp+ssl needs a UDP listener. Every other row uses a TCP listener that stays silent.
            kcp.reset(ovix::KcpSocket::createServer(loopback, 0, 8));
            QVERIFY(kcp);
            port = kcp->localPort();
        } else {
            tcp.reset(ovix::Socket::createServer(loopback, 0));
            QVERIFY(tcp);
            port = tcp->localPort();
        }
        // An upgrade answered, then silence where the TLS handshake should be.
        QSharedPointer<ovix::Socket> upgraded;
        QSharedPointer<ovix::Coroutine> fake;
        // Only for http+ssl, a fake server that answers the upgrade and then stays silent where
        // the TLS handshake should begin.
        if (scheme == QLatin1String("http+ssl")) {
            fake.reset(ovix::Coroutine::spawn([&] {
                upgraded.reset(tcp->accept());
                QByteArray head;
                // Reads until the end of the header block, and gives up if the client closes
                // first.
                while (upgraded && !head.contains("\r\n\r\n")) {
                    const QByteArray more = upgraded->recv(4096);
                    if (more.isEmpty())
                        return;
                    head += more;
                }
                if (upgraded)
                    upgraded->sendall("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                                      "Upgrade: velrpc\r\n\r\n");
            }));
        }
        bool timedOut = false;
        if (scheme == QLatin1String("server")) {
            // Eight bytes of a request line that never ends, so the handler keeps waiting for
            // more.
            QScopedPointer<ovix::Socket> client(ovix::Socket::createConnection(loopback, port));
            QVERIFY(client);
            QCOMPARE(client->sendall("GET / HT"), 8);
            QSharedPointer<ovix::Socket> accepted(tcp->accept());
            QVERIFY(accepted);
            HttpTransport *http = static_cast<HttpTransport *>(a.transport(QStringLiteral("http")));
            // The handler needs a server to refer to, and this one is given the http transport
            // whose preamble limit was raised.
            VelrpcHttpServer server(loopback, 0, http, QStringLiteral("/"));
            DirectHttpHandler handler;
            // The handler runs on this coroutine through DirectHttpHandler, so the
            // TimeoutException can reach the catch below.
            handler.request = ovix::asSocketLike(accepted);
            handler.server = &server;
            try {
                // A scoped limit on this coroutine. Its exception must pass out of handle(), or
                // out of connect on the other branch, rather than be taken for the transport's own
                // time-out.
                ovix::Timeout limit(0.05f);
                handler.handle();
            } catch (ovix::TimeoutException &) {
                timedOut = true;
            }
        } else {
            const QString address = QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(port);
            try {
                ovix::Timeout limit(0.05f);
                a.rpc->connect(address);
            } catch (ovix::TimeoutException &) {
                timedOut = true;
            }
        }
        // Only the caller's exception sets this, so a connect or handle that returned on its own
        // fails the test.
        QVERIFY(timedOut);
        // The fake server coroutine must also have finished.
        if (fake)
            QVERIFY(fake->join());
    });
}

// Runs the tests without a GUI application.
QTEST_GUILESS_MAIN(tst_TransportTlsHttp)

#include "tst_transport_tls_http.moc"
