/*
 * Tests the TLS layer: certificate, key and configuration handling, handshakes between two
 * SslSocket ends over TCP, in-memory, gated and KCP streams, TLS-wrapped servers, and working with
 * the openssl command-line program as both server and client. initTestCase builds self-signed
 * server ("localhost") and client configurations and writes their PEM certificate and key files to
 * a temporary directory, because the openssl tools can only read them from disk. Tests that run
 * openssl use Peer to start it, wait for its output lines and kill it at the end; fingerprints it
 * prints are compared with Certificate::digest(). As in the socket server tests, cleanup()
 * requires an idle loop and the same number of open descriptors as before each test.
 */
#include <QtTest/QtTest>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include "common/coroutine_check.h"
#include "common/memory_socket.h"
#include "ovix/coroutine_utils.h"
#include "ovix/data_channel.h"
#include "ovix/kcp.h"
#include "ovix/socket_server.h"
#include "ovix/ssl.h"

using namespace ovix;
using ovixtest::openDescriptors;
using ovixtest::runInCoroutine;
using ovixtest::runLoopUntil;

namespace {

QString opensslProgram()
{
    // Returns an empty string when no openssl program is on the PATH, which initTestCase treats as
    // a failure.
    return QStandardPaths::findExecutable(QStringLiteral("openssl"));
}

// The openssl command's own SHA-256 fingerprint of a PEM certificate, in the
// form Certificate::digest() gives.
QByteArray opensslFingerprint(const QString &pemFile)
{
    QProcess p;
    p.start(opensslProgram(), {QStringLiteral("x509"), QStringLiteral("-in"), pemFile, QStringLiteral("-noout"),
                               QStringLiteral("-fingerprint"), QStringLiteral("-sha256")});
    // An empty result after 30 s without exit can never equal a real digest, so the comparison
    // that uses it fails.
    if (!p.waitForFinished(30000))
        return QByteArray();
    const QByteArray out = p.readAllStandardOutput().trimmed();
    // Keeps what follows the '=', drops the colons and lowers the case; for example "SHA256
    // Fingerprint=AB:CD" becomes "abcd".
    return out.mid(out.indexOf('=') + 1).replace(":", "").toLower();
}

// A peer program: started here, read line by line, killed at the end.
class Peer : public QProcess
{
public:
    ~Peer() override
    {
        // Kills the peer if it is still running, so no openssl process outlives the test.
        if (state() != NotRunning) {
            kill();
            waitForFinished(10000);
        }
    }
    // Blocks the thread until the peer printed a line starting with `prefix`.
    QByteArray waitForLine(const QByteArray &prefix)
    {
        for (;;) {
            // Every line read is kept in seen, so a test can show the peer's output when the
            // expected line never came.
            while (canReadLine()) {
                const QByteArray line = readLine();
                seen += line;
                if (line.startsWith(prefix))
                    return line.trimmed();
            }
            // Returns an empty line when nothing arrives for 30 s or the process ends first.
            if (!waitForReadyRead(30000))
                return QByteArray();
        }
    }
    QByteArray seen;
};

QByteArray patternBytes(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    // Byte i is (131·i + 17) mod 256; for example i=0 gives 17, i=1 gives 148, i=2 gives 23.
    // Because 131 is odd, each run of 256 bytes holds every byte value once.
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 131 + 17) & 0xff);
    return data;
}

// What PongHandler saw, read by the test after the server has served.
struct ServerLog
{
    QByteArray peerDigest;
    QByteArray received;
    // Counts only TLS requests; a request that converts to no SslSocket returns before this.
    int served = 0;
};

// Reads one line, answers with "pong" and the TLS version, then shuts the
// session down (finish() closes the request).
class PongHandler : public BaseRequestHandler
{
protected:
    void handle() override
    {
        ServerLog *log = userData<ServerLog>();
        QSharedPointer<SslSocket> tls = convertSocketLikeToSslSocket(request);
        if (!tls)
            return;
        ++log->served;
        log->peerDigest = tls->peerCertificate().digest(MessageDigest::Sha256);
        // A single recv() of up to 1024 bytes, so the peer's line must arrive in one read.
        log->received = request->recv(1024);
        // The reply names the negotiated version, such as "TLSv1.2", which
        // serverAgainstOpensslClient looks for in openssl's output.
        request->sendall(QByteArray("pong ") + tls->cipher().protocolString.toLatin1() + "\n");
    }
};

// A TCP stream whose sends can be held, as if the peer stopped reading.
class GatedSocket : public SocketLikeImpl
{
public:
    explicit GatedSocket(QSharedPointer<Socket> s)
        : SocketLikeImpl(s)
    {
        // The gate starts open so the TLS handshake can go through.
        open.set();
    }
    // Each send waits on the gate first; held counts the sends blocked there, so a test can see
    // that a send is stuck, and a failed wait returns -1 without sending.
    qint32 sendall(const char *data, qint32 size) override
    {
        ++held;
        const bool passed = open.wait();
        --held;
        return passed ? SocketLikeImpl::sendall(data, size) : -1;
    }
    using SocketLikeImpl::sendall;
    Event open;
    int held = 0;
};

} // namespace

class tst_Ssl : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void certificateAndKeyRoundTrip();
    void configurationIsSharedValue();
    void handshakeBetweenPeers_data();
    void handshakeBetweenPeers();
    void shortReadsAndCloseNotification_data();
    void shortReadsAndCloseNotification();
    void fullDuplexBulkDoesNotStall();
    void writerWaitsWhileReaderSendsToStalledPeer();
    void clientAgainstOpensslServer_data();
    void clientAgainstOpensslServer();
    void serverAgainstOpensslClient_data();
    void serverAgainstOpensslClient();
    void oldProtocolPeer_data();
    void oldProtocolPeer();
    void acceptSkipsFailedHandshakes();
    void silentClientIsDropped();
    void acceptOnClosedListenerReturnsNull();
    void connectByNameChecksCertificate();
    void overKcp();
    void dataChannelOverTls();

private:
    QTemporaryDir dir;
    // Self-signed configurations made once in initTestCase and copied by tests that need changes.
    SslConfiguration serverConfig;
    SslConfiguration clientConfig;
    // The PEM files openssl reads for each side, all inside dir.
    QString serverCertFile, serverKeyFile, clientCertFile, clientKeyFile;
    int fdsBefore = 0;
};

void tst_Ssl::initTestCase()
{
    QVERIFY(!opensslProgram().isEmpty());
    QVERIFY(dir.isValid());
    // The server certificate's common name "localhost" is what the verification rows check the
    // name against.
    serverConfig = SslConfiguration::testPurpose(QStringLiteral("localhost"));
    clientConfig = SslConfiguration::testPurpose(QStringLiteral("client"));
    QVERIFY(!serverConfig.localCertificate().isNull());
    QVERIFY(!clientConfig.localCertificate().isNull());
    // Returns an empty path if the file cannot be opened or is not fully written, which the check
    // after the four writes catches.
    auto write = [this](const QString &name, const QByteArray &data) {
        const QString path = dir.filePath(name);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size())
            return QString();
        return path;
    };
    serverCertFile = write(QStringLiteral("server.pem"), serverConfig.localCertificate().save());
    serverKeyFile = write(QStringLiteral("server.key"), serverConfig.privateKey().save());
    clientCertFile = write(QStringLiteral("client.pem"), clientConfig.localCertificate().save());
    clientKeyFile = write(QStringLiteral("client.key"), clientConfig.privateKey().save());
    QVERIFY(!serverCertFile.isEmpty() && !serverKeyFile.isEmpty() && !clientCertFile.isEmpty()
            && !clientKeyFile.isEmpty());
}

void tst_Ssl::init()
{
    fdsBefore = openDescriptors();
}

void tst_Ssl::cleanup()
{
    OVIX_VERIFY_CLEAN();
    QTRY_COMPARE(openDescriptors(), fdsBefore);
}

void tst_Ssl::certificateAndKeyRoundTrip()
{
    const Certificate cert = serverConfig.localCertificate();
    // Our digest of the DER form matches the openssl command's fingerprint.
    QCOMPARE(cert.digest(MessageDigest::Sha256), opensslFingerprint(serverCertFile));
    QCOMPARE(cert.subjectInfo(Certificate::CommonName), QStringList{QStringLiteral("localhost")});
    QVERIFY(cert.isSelfSigned());
    QVERIFY(cert.effectiveDate() < QDateTime::currentDateTimeUtc());
    QVERIFY(cert.expiryDate() > QDateTime::currentDateTimeUtc());
    // The certificate's public key must be the one that belongs to the configuration's private
    // key.
    QCOMPARE(cert.publicKey(), serverConfig.privateKey().publicKey());

    // Saving and loading again, in PEM and in DER, must give an equal certificate.
    QCOMPARE(Certificate::load(cert.save(Ssl::Pem), Ssl::Pem), cert);
    QCOMPARE(Certificate::load(cert.save(Ssl::Der), Ssl::Der), cert);
    // loadAll() on two PEM certificates joined together returns both.
    QCOMPARE(Certificate::loadAll(cert.save() + clientConfig.localCertificate().save()).size(), 2);
    QVERIFY(Certificate::load("not a certificate").isNull());
    // A null certificate saves as nothing and has an empty digest, rather than failing.
    QVERIFY(Certificate().save().isEmpty());
    QVERIFY(Certificate().digest().isEmpty());

    const PrivateKey key = serverConfig.privateKey();
    QCOMPARE(PrivateKey::load(key.save(Ssl::Der), Ssl::Der), key);
    // Saving with a passphrase gives an encrypted PEM key; loading it works only with that same
    // passphrase.
    const QByteArray locked = key.save(Ssl::Pem, "secret");
    QVERIFY(locked.contains("ENCRYPTED"));
    QCOMPARE(PrivateKey::load(locked, Ssl::Pem, "secret"), key);
    QVERIFY(PrivateKey::load(locked, Ssl::Pem, "wrong").isNull());
    QVERIFY(PrivateKey::load(locked, Ssl::Pem).isNull());
    QCOMPARE(PublicKey::load(key.publicKey().save()), key.publicKey());

    // A signature verifies only for the same message and the matching public key.
    const QByteArray signature = key.sign("message");
    QVERIFY(key.publicKey().verify("message", signature));
    QVERIFY(!key.publicKey().verify("massage", signature));
    QVERIFY(!clientConfig.privateKey().publicKey().verify("message", signature));
}

void tst_Ssl::configurationIsSharedValue()
{
    SslConfiguration a;
    // These are the defaults of a new configuration; the tests below depend on AutoVerifyPeer and
    // on host names being sent.
    QCOMPARE(a.peerVerifyMode(), Ssl::AutoVerifyPeer);
    QCOMPARE(a.peerVerifyDepth(), 4);
    QVERIFY(a.onlySecureProtocol());
    QVERIFY(a.sendTlsExtHostName());
    QCOMPARE(a.tlsExtHostNameCallback()->choose(QStringLiteral("host")), QStringLiteral("host"));
    // Changing the copy must leave the original as it was.
    SslConfiguration b = a;
    b.setPeerVerifyMode(Ssl::VerifyNone);
    b.setSendTlsExtHostName(false);
    QCOMPARE(a.peerVerifyMode(), Ssl::AutoVerifyPeer);
    QVERIFY(a.sendTlsExtHostName());
    QVERIFY(!b.sendTlsExtHostName());
}

void tst_Ssl::handshakeBetweenPeers_data()
{
    QTest::addColumn<int>("clientMode");
    QTest::addColumn<bool>("trustServer");
    QTest::addColumn<QString>("verifyName");
    QTest::addColumn<bool>("succeeds");
    // Each row sets the client's verify mode, whether it trusts the server certificate, the name
    // to check against (empty for none), and whether the connection should succeed.
    QTest::newRow("no verification") << int(Ssl::VerifyNone) << false << QString() << true;
    QTest::newRow("verified, right name") << int(Ssl::VerifyPeer) << true << QStringLiteral("localhost") << true;
    QTest::newRow("verified, address") << int(Ssl::AutoVerifyPeer) << true << QString() << true;
    QTest::newRow("untrusted") << int(Ssl::VerifyPeer) << false << QStringLiteral("localhost") << false;
    QTest::newRow("wrong name") << int(Ssl::VerifyPeer) << true << QStringLiteral("other.example") << false;
}

void tst_Ssl::handshakeBetweenPeers()
{
    QFETCH(int, clientMode);
    QFETCH(bool, trustServer);
    QFETCH(QString, verifyName);
    QFETCH(bool, succeeds);

    SslConfiguration client = clientConfig;
    client.setPeerVerifyMode(Ssl::PeerVerifyMode(clientMode));
    // Trust comes only from adding the self-signed server certificate as a CA.
    if (trustServer)
        client.addCaCertificate(serverConfig.localCertificate());
    QScopedPointer<SslSocket> listener(SslSocket::createServer(HostAddress::LocalHost, 0, 5, serverConfig));
    QVERIFY(listener);
    const quint16 port = listener->localPort();

    QSharedPointer<SslSocket> accepted;
    bool serverDone = false;
    CoroutineGroup group;
    group.spawn([&] {
        // accept() would wait for a connection that completes its handshake.
        QSharedPointer<SocketLike> raw(listener->backend()->accept());
        QSharedPointer<SslSocket> s(new SslSocket(raw, serverConfig));
        // true runs the handshake as the server; the client side below passes false.
        if (s->handshake(true)) {
            accepted = s;
            // Reads exactly five bytes and returns them in upper case, then closes, which sends
            // the close notification the client reads.
            const QByteArray got = s->recvall(5);
            s->sendall(got.toUpper());
            s->close();
        }
        serverDone = true;
    });
    runInCoroutine([&] {
        SslSocket c(HostAddress::IPv4Protocol, client);
        c.setPeerVerifyName(verifyName);
        // Before connecting, the socket is unencrypted and still reports the AutoVerifyPeer
        // default.
        QCOMPARE(c.mode(), SslSocket::UnencryptedMode);
        QCOMPARE(c.peerVerifyMode(), Ssl::AutoVerifyPeer);
        QCOMPARE(c.connect(HostAddress(HostAddress::LocalHost), port), succeeds);
        if (!succeeds) {
            QVERIFY(!c.isValid());
            QVERIFY(c.peerCertificate().isNull());
            QCOMPARE(c.send(QByteArray("hello")), -1);
            return;
        }
        QCOMPARE(c.mode(), SslSocket::SslClientMode);
        // After the handshake, AutoVerifyPeer reads as VerifyPeer, and only VerifyNone stays
        // unchanged.
        QCOMPARE(c.peerVerifyMode(), clientMode == int(Ssl::VerifyNone) ? Ssl::VerifyNone : Ssl::VerifyPeer);
        // The TLS socket's address is its transport's address with "ssl+" put in front.
        QCOMPARE(c.localAddressURI(), QLatin1String("ssl+") + c.backend()->localAddressURI());
        QVERIFY(!c.handshake(false)); // once per socket
        QCOMPARE(c.sendall(QByteArray("hello")), 5);
        QCOMPARE(c.recvall(5), QByteArray("HELLO"));
        // The server's close notification ends our stream cleanly.
        QCOMPARE(c.recv(10), QByteArray());
        QVERIFY(c.close());
        QVERIFY(!c.cipher().isNull());
        QCOMPARE(c.peerCertificate().digest(MessageDigest::Sha256),
                 serverConfig.localCertificate().digest(MessageDigest::Sha256));
        QCOMPARE(c.localCertificate(), clientConfig.localCertificate());
        QCOMPARE(c.peerCertificateChain().size(), 1);
        // Verification errors are allowed only when the client turned verification off.
        QVERIFY(c.sslErrors().isEmpty() || clientMode == int(Ssl::VerifyNone));
    });
    group.joinall();
    QVERIFY(serverDone);
    // A successful handshake must have shown the server the client's certificate.
    if (succeeds) {
        QVERIFY(accepted);
        QCOMPARE(accepted->mode(), SslSocket::SslServerMode);
        QCOMPARE(accepted->peerCertificate().digest(MessageDigest::Sha256),
                 clientConfig.localCertificate().digest(MessageDigest::Sha256));
        QCOMPARE(accepted->privateKey(), serverConfig.privateKey());
    } else {
        // When the client's verification fails, the server's handshake fails too, so nothing is
        // stored.
        QVERIFY(!accepted);
    }
}

void tst_Ssl::shortReadsAndCloseNotification_data()
{
    QTest::addColumn<int>("bytesPerRead");
    // 0 means reads are not split; 7 and 1 force each TLS record to be put back together from many
    // small reads.
    QTest::newRow("whole chunks") << 0;
    QTest::newRow("seven bytes per read") << 7;
    QTest::newRow("one byte per read") << 1;
}

// TLS over an in-memory stream whose reads come in small pieces: the pumping
// must put records back together, and data queued before the close
// notification still arrives.
void tst_Ssl::shortReadsAndCloseNotification()
{
    QFETCH(int, bytesPerRead);
    auto pair = ovixtest::MemorySocket::makePair();
    pair.first->setBytesPerRead(bytesPerRead);
    pair.second->setBytesPerRead(bytesPerRead);
    QSharedPointer<SslSocket> server(new SslSocket(QSharedPointer<SocketLike>(pair.first), serverConfig));
    SslConfiguration config = clientConfig;
    config.setPeerVerifyMode(Ssl::VerifyNone);
    QSharedPointer<SslSocket> client(new SslSocket(QSharedPointer<SocketLike>(pair.second), config));
    // 100000 bytes spans several TLS records, so records are rebuilt from pieces many times over.
    const QByteArray payload = patternBytes(100000);

    CoroutineGroup group;
    group.spawn([&] {
        QVERIFY(server->handshake(true));
        QCOMPARE(server->sendall(payload), payload.size());
        QVERIFY(server->close());
    });
    runInCoroutine([&] {
        QVERIFY(client->handshake(false));
        QCOMPARE(client->recvall(payload.size()), payload);
        char byte;
        // After the server's close notification the client reads 0, not an error.
        QCOMPARE(client->recv(&byte, 1), 0);
        QVERIFY(client->close());
    });
    group.joinall();
}

// Both sides write more than the socket buffers hold before either reads; a
// reader that waited for the writer's flush would hang here.
void tst_Ssl::fullDuplexBulkDoesNotStall()
{
    QScopedPointer<Socket> listener(Socket::createServer(HostAddress::LocalHost, 0, 5));
    QVERIFY(listener);
    // 4 MiB each way, far more than the 16 KiB socket buffers set below can hold.
    static const int size = 4 * 1024 * 1024;
    const QByteArray fromServer = patternBytes(size);
    // The client's data is base64 text cut to the same size, so the two directions can never be
    // mistaken for each other.
    const QByteArray fromClient = patternBytes(size).toBase64().left(size);
    QByteArray serverGot, clientGot;
    bool serverRan = false;

    // Runs a sender and a receiver on the same TLS socket at once; if either waited on the other,
    // neither side would drain and both would hang.
    auto exchange = [](QSharedPointer<SslSocket> s, const QByteArray &out, QByteArray *in) {
        CoroutineGroup both;
        both.spawn([&] { QCOMPARE(s->sendall(out), size); });
        both.spawn([&] { *in = s->recvall(size); });
        both.joinall();
    };
    CoroutineGroup group;
    group.spawn([&] {
        QSharedPointer<Socket> raw(listener->accept());
        // Small buffers fill almost at once, so both sides soon block on sending while the other's
        // data is still waiting.
        raw->setOption(Socket::SendBufferSizeSocketOption, 16384);
        raw->setOption(Socket::ReceiveBufferSizeSocketOption, 16384);
        QSharedPointer<SslSocket> s(new SslSocket(raw, serverConfig));
        QVERIFY(s->handshake(true));
        exchange(s, fromServer, &serverGot);
        serverRan = true;
    });
    runInCoroutine([&] {
        QSharedPointer<Socket> raw(new Socket(HostAddress::IPv4Protocol));
        raw->setOption(Socket::SendBufferSizeSocketOption, 16384);
        raw->setOption(Socket::ReceiveBufferSizeSocketOption, 16384);
        QVERIFY(raw->connect(HostAddress(HostAddress::LocalHost), listener->localPort()));
        SslConfiguration config;
        config.setPeerVerifyMode(Ssl::VerifyNone);
        QSharedPointer<SslSocket> s(new SslSocket(raw, config));
        QVERIFY(s->handshake(false));
        exchange(s, fromClient, &clientGot);
    });
    group.joinall();
    QVERIFY(serverRan);
    QVERIFY(serverGot == fromClient);
    QVERIFY(clientGot == fromServer);
}

void tst_Ssl::writerWaitsWhileReaderSendsToStalledPeer()
{
    // A TLS 1.2 server asks to renegotiate; the reader refuses with an alert
    // of its own and is the one sending when the peer stops reading.
    Peer peer;
    peer.start(opensslProgram(), {QStringLiteral("s_server"), QStringLiteral("-accept"), QStringLiteral("127.0.0.1:0"),
                                  QStringLiteral("-cert"), serverCertFile, QStringLiteral("-key"), serverKeyFile,
                                  QStringLiteral("-tls1_2"), QStringLiteral("-naccept"), QStringLiteral("1")});
    // openssl prints an ACCEPT line once it listens, and the port the OS chose comes after the
    // last colon.
    const QByteArray accept = peer.waitForLine("ACCEPT");
    QVERIFY2(!accept.isEmpty(), peer.seen.constData());
    const quint16 port = accept.mid(accept.lastIndexOf(':') + 1).toUShort();
    QVERIFY(port != 0);

    // 64 chunks of 64 KiB, 4 MiB in all, which the writer tries to push while the peer is stalled.
    static const int chunk = 64 * 1024;
    static const int chunks = 64;
    qint64 accepted = 0;
    bool writerEnded = false;
    runInCoroutine([&] {
        QSharedPointer<Socket> raw(new Socket(HostAddress::IPv4Protocol));
        QVERIFY(raw->connect(HostAddress(HostAddress::LocalHost), port));
        QSharedPointer<GatedSocket> gated(new GatedSocket(raw));
        SslConfiguration config = clientConfig;
        config.setPeerVerifyMode(Ssl::VerifyNone);
        QSharedPointer<SslSocket> c(new SslSocket(gated, config));
        QVERIFY(c->handshake(false));
        QCOMPARE(int(c->sslProtocol()), int(Ssl::TlsV1_2));

        // Closing the gate makes every later send on the raw stream wait, as if the peer had
        // stopped reading.
        gated->open.clear();
        // "r" asks the openssl server to renegotiate, which the reader has to answer.
        peer.write("r\n");
        QVERIFY(peer.waitForBytesWritten(30000));
        CoroutineGroup group;
        // The reader's recv() gets the renegotiation request and its answer blocks at the gate;
        // held becomes 1.
        group.spawn([c] { c->recv(1024); });
        for (int i = 0; i < 30000 && gated->held == 0; ++i)
            Coroutine::msleep(1);
        QCOMPARE(gated->held, 1);

        // The writer runs while the reader holds the pending send; each send() gives its count,
        // and 0 or less ends the loop.
        group.spawn([&] {
            const QByteArray data(chunk, 'w');
            for (int i = 0; i < chunks; ++i) {
                const qint32 n = c->send(data);
                if (n <= 0)
                    break;
                accepted += n;
            }
            writerEnded = true;
        });
        // Unbounded, the writer would take all of it without ever waiting.
        Coroutine::msleep(50);
        QVERIFY(!writerEnded);
        // At most 2 MiB may be taken while the reader is blocked, out of the 4 MiB offered.
        QVERIFY2(accepted <= 2 * 1024 * 1024, QByteArray::number(accepted).constData());

        // Opening the gate lets the reader's send finish, and the writer must then finish too.
        gated->open.set();
        for (int i = 0; i < 30000 && !writerEnded; ++i)
            Coroutine::msleep(1);
        QVERIFY(writerEnded);
        c->close();
        // The reader may still be waiting in recv(), so its coroutine is killed instead of joined.
        group.killall();
    });
}

void tst_Ssl::clientAgainstOpensslServer_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<int>("protocol");
    QTest::newRow("TLS 1.2") << QStringLiteral("-tls1_2") << int(Ssl::TlsV1_2);
    // sslProtocol() is expected to report TLS 1.3 as UnknownProtocol.
    QTest::newRow("TLS 1.3") << QStringLiteral("-tls1_3") << int(Ssl::UnknownProtocol);
}

void tst_Ssl::clientAgainstOpensslServer()
{
    QFETCH(QString, version);
    QFETCH(int, protocol);
    Peer peer;
    peer.start(opensslProgram(), {QStringLiteral("s_server"), QStringLiteral("-accept"), QStringLiteral("127.0.0.1:0"),
                                  QStringLiteral("-cert"), serverCertFile, QStringLiteral("-key"), serverKeyFile,
                                  version, QStringLiteral("-rev"), QStringLiteral("-naccept"), QStringLiteral("1")});
    const QByteArray accept = peer.waitForLine("ACCEPT");
    QVERIFY2(!accept.isEmpty(), peer.seen.constData());
    const quint16 port = accept.mid(accept.lastIndexOf(':') + 1).toUShort();
    QVERIFY(port != 0);

    runInCoroutine([&] {
        SslConfiguration config = clientConfig;
        config.addCaCertificate(serverConfig.localCertificate());
        QScopedPointer<SslSocket> c(SslSocket::createConnection(HostAddress(HostAddress::LocalHost), port, config));
        QVERIFY(c);
        QCOMPARE(int(c->sslProtocol()), protocol);
        QCOMPARE(c->peerCertificate().digest(MessageDigest::Sha256), opensslFingerprint(serverCertFile));
        QCOMPARE(c->sendall(QByteArray("hello tls\n")), 10);
        QByteArray line;
        // The reply can come in more than one piece, so reading goes on until the newline.
        while (!line.endsWith('\n')) {
            const QByteArray got = c->recv(64);
            QVERIFY(!got.isEmpty());
            line += got;
        }
        // "hello tls\n" reversed before its newline.
        QCOMPARE(line, QByteArray("slt olleh\n"));
        c->close();
    });
}

void tst_Ssl::serverAgainstOpensslClient_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<QByteArray>("protocolText");
    QTest::newRow("TLS 1.2") << QStringLiteral("-tls1_2") << QByteArray("TLSv1.2");
    QTest::newRow("TLS 1.3") << QStringLiteral("-tls1_3") << QByteArray("TLSv1.3");
}

void tst_Ssl::serverAgainstOpensslClient()
{
    QFETCH(QString, version);
    QFETCH(QByteArray, protocolText);
    ServerLog log;
    SslServer<PongHandler> server(HostAddress::LocalHost, 0, serverConfig);
    server.setUserData(&log);
    QVERIFY(server.start());

    Peer peer;
    peer.start(opensslProgram(), {QStringLiteral("s_client"), QStringLiteral("-connect"),
                                  QStringLiteral("127.0.0.1:%1").arg(server.serverPort()), QStringLiteral("-cert"),
                                  clientCertFile, QStringLiteral("-key"), clientKeyFile, version,
                                  QStringLiteral("-ign_eof")});
    QVERIFY(peer.waitForStarted(30000));
    peer.write("ping\n");
    peer.closeWriteChannel();
    // Runs the event loop until openssl exits, up to 60 s, so the server's coroutines can progress
    // meanwhile.
    QVERIFY(runLoopUntil([&] { return peer.state() == QProcess::NotRunning; }, 60000));
    const QByteArray output = peer.readAllStandardOutput();

    QCOMPARE(log.served, 1);
    QCOMPARE(log.received, QByteArray("ping\n"));
    QCOMPARE(log.peerDigest, opensslFingerprint(clientCertFile));
    QVERIFY2(output.contains("pong " + protocolText + "\n"), output.constData());
    // The openssl client prints the server's certificate in PEM, so loadAll() on its output finds
    // it.
    const QList<Certificate> shown = Certificate::loadAll(output);
    QVERIFY(!shown.isEmpty());
    QCOMPARE(shown.first().digest(MessageDigest::Sha256), serverConfig.localCertificate().digest(MessageDigest::Sha256));
    server.stop();
}

void tst_Ssl::oldProtocolPeer_data()
{
    QTest::addColumn<bool>("onlySecure");
    QTest::newRow("secure only (default)") << true;
    QTest::newRow("TLS 1.1 allowed") << false;
}

// The peer offers nothing newer than TLS 1.1 (and lowers its own security
// level so that its side would agree).
void tst_Ssl::oldProtocolPeer()
{
    QFETCH(bool, onlySecure);
    SslConfiguration config = serverConfig;
    // With onlySecure left true, the server must refuse a TLS 1.1 handshake.
    config.setOnlySecureProtocol(onlySecure);
    QScopedPointer<Socket> listener(Socket::createServer(HostAddress::LocalHost, 0, 5));
    QVERIFY(listener);
    bool handshaken = false;
    bool serverRan = false;
    Ssl::SslProtocol negotiated = Ssl::UnknownProtocol;
    CoroutineGroup group;
    group.spawn([&] {
        // The raw accept is wrapped by hand, so a failed handshake can be recorded instead of
        // skipped.
        SslSocket s(QSharedPointer<Socket>(listener->accept()), config);
        handshaken = s.handshake(true);
        negotiated = s.sslProtocol();
        if (handshaken)
            s.close();
        serverRan = true;
    });
    Peer peer;
    peer.start(opensslProgram(), {QStringLiteral("s_client"), QStringLiteral("-connect"),
                                  QStringLiteral("127.0.0.1:%1").arg(listener->localPort()),
                                  QStringLiteral("-tls1_1"), QStringLiteral("-cipher"),
                                  QStringLiteral("DEFAULT:@SECLEVEL=0")});
    QVERIFY(peer.waitForStarted(30000));
    peer.closeWriteChannel();
    QVERIFY(runLoopUntil([&] { return peer.state() == QProcess::NotRunning; }, 60000));
    group.joinall();
    QVERIFY(serverRan);
    // The handshake succeeds exactly when old protocols are allowed, and then the version agreed
    // is TLS 1.1.
    QCOMPARE(handshaken, !onlySecure);
    if (!onlySecure)
        QCOMPARE(negotiated, Ssl::TlsV1_1);
}

// A listener without a certificate fails every handshake; accept() drops
// those connections and goes on to the next.
void tst_Ssl::acceptSkipsFailedHandshakes()
{
    // An empty configuration has no certificate, so every handshake on this listener fails.
    QScopedPointer<SslSocket> listener(SslSocket::createServer(HostAddress::LocalHost, 0, 5, SslConfiguration()));
    QVERIFY(listener);
    const quint16 port = listener->localPort();
    QSharedPointer<SslSocket> accepted;
    CoroutineGroup group;
    // One accept() call covers both connections: it has to skip the failed one and return the
    // second.
    group.spawn([&] { accepted.reset(listener->accept()); });
    runInCoroutine([&] {
        SslConfiguration config;
        config.setPeerVerifyMode(Ssl::VerifyNone);
        SslSocket first(HostAddress::IPv4Protocol, config);
        // The failed handshake must not end accept(), so accepted is still null.
        QVERIFY(!first.connect(HostAddress(HostAddress::LocalHost), port));
        QVERIFY(!accepted);
        // The configuration is changed while accept() waits, and the next handshake uses the new
        // one.
        listener->setSslConfiguration(serverConfig);
        SslSocket second(HostAddress::IPv4Protocol, config);
        QVERIFY(second.connect(HostAddress(HostAddress::LocalHost), port));
    });
    group.joinall();
    QVERIFY(accepted);
    QCOMPARE(accepted->mode(), SslSocket::SslServerMode);
}

// A client that connects and never speaks TLS is dropped once the
// handshake time-out passes, and the server goes on serving.
void tst_Ssl::silentClientIsDropped()
{
    ServerLog log;
    SslServer<PongHandler> server(HostAddress::LocalHost, 0, serverConfig);
    // Gives a client 0.05 s to finish its handshake before it is dropped.
    server.handshakeTimeout = 0.05f;
    server.setUserData(&log);
    QVERIFY(server.start());
    runInCoroutine([&] {
        QScopedPointer<Socket> silent(Socket::createConnection(HostAddress(HostAddress::LocalHost), server.serverPort()));
        QVERIFY(silent);
        char byte;
        // The silent client reads 0 once the server drops it after the time-out.
        QCOMPARE(silent->recv(&byte, 1), 0);

        SslConfiguration config;
        config.setPeerVerifyMode(Ssl::VerifyNone);
        QScopedPointer<SslSocket> c(SslSocket::createConnection(HostAddress(HostAddress::LocalHost), server.serverPort(), config));
        QVERIFY(c);
        QCOMPARE(c->sendall(QByteArray("hi\n")), 3);
        // After dropping the silent client, the server still serves the next one.
        QVERIFY(c->recv(64).startsWith("pong"));
    });
    QCOMPARE(log.served, 1);
    server.stop();
}

void tst_Ssl::acceptOnClosedListenerReturnsNull()
{
    QScopedPointer<SslSocket> listener(SslSocket::createServer(HostAddress::LocalHost, 0, 5, serverConfig));
    QVERIFY(listener);
    // A non-null marker that is never dereferenced, so the test can tell that accept() really
    // returned null.
    SslSocket *accepted = reinterpret_cast<SslSocket *>(1);
    CoroutineGroup group;
    group.spawn([&] { accepted = listener->accept(); });
    runInCoroutine([&] {
        // Yields once so accept() is already waiting when the listener is closed.
        Coroutine::msleep(1);
        listener->close();
    });
    group.joinall();
    QVERIFY(accepted == nullptr);
    // Closing a second time returns false.
    QVERIFY(!listener->close());
}

// Connecting by name sends the name and checks the certificate against it.
void tst_Ssl::connectByNameChecksCertificate()
{
    SslServer<PongHandler> server(HostAddress::LocalHost, 0, serverConfig);
    ServerLog log;
    server.setUserData(&log);
    QVERIFY(server.start());
    runInCoroutine([&] {
        SslConfiguration config;
        config.addCaCertificate(serverConfig.localCertificate());
        Socket::SocketError error = Socket::NoError;
        // Connecting by name fills error and limits the lookup to IPv4.
        QScopedPointer<SslSocket> c(SslSocket::createConnection(QStringLiteral("localhost"), server.serverPort(), config,
                                                                 &error, nullptr, HostAddress::IPv4Protocol));
        QVERIFY(c);
        QCOMPARE(error, Socket::NoError);
        // The name used to connect is the name sent to the server.
        QCOMPARE(c->tlsExtHostName(), QStringLiteral("localhost"));
        QVERIFY(c->sslErrors().isEmpty());
        c->close();

        SslSocket other(HostAddress::IPv4Protocol, config);
        // A verify name that does not match the certificate makes connecting fail even though the
        // CA is trusted.
        other.setPeerVerifyName(QStringLiteral("someone.else"));
        QVERIFY(!other.connect(QStringLiteral("localhost"), server.serverPort()));
        QVERIFY(!other.errorString().isEmpty());
    });
    server.stop();
}

// TLS runs over a KCP stream just as over TCP: a secure KCP server answers a
// client that wraps its KCP connection.
void tst_Ssl::overKcp()
{
    ServerLog log;
    // WithSsl puts TLS on top of the KCP server, so each KCP stream is wrapped before PongHandler
    // sees it.
    WithSsl<KcpServer<PongHandler>> server(HostAddress::LocalHost, 0, serverConfig);
    server.setUserData(&log);
    QVERIFY(server.start());
    runInCoroutine([&] {
        // The KCP client stream is wrapped as a SocketLike so that SslSocket can run over it just
        // as over TCP.
        QSharedPointer<SocketLike> kcp = asSocketLike(KcpSocket::createConnection(HostAddress::LocalHost, server.serverPort()));
        QVERIFY(kcp);
        SslConfiguration config = clientConfig;
        config.setPeerVerifyMode(Ssl::VerifyNone);
        SslSocket c(kcp, config);
        QVERIFY(c.handshake(false));
        QVERIFY(c.localAddressURI().startsWith(QLatin1String("ssl+")));
        QCOMPARE(c.sendall(QByteArray("over kcp\n")), 9);
        QVERIFY(c.recv(64).startsWith("pong"));
        c.close();
    });
    QCOMPARE(log.served, 1);
    QCOMPARE(log.received, QByteArray("over kcp\n"));
    // The server saw the client's own certificate over KCP.
    QCOMPARE(log.peerDigest, clientConfig.localCertificate().digest(MessageDigest::Sha256));
    server.stop();
}

void tst_Ssl::dataChannelOverTls()
{
    QScopedPointer<SslSocket> listener(SslSocket::createServer(HostAddress::LocalHost, 0, 5, serverConfig));
    QVERIFY(listener);
    QByteArray got;
    CoroutineGroup group;
    group.spawn([&] {
        QSharedPointer<SslSocket> s(listener->accept());
        if (!s)
            return;
        // The two ends use opposite poles, NegativePole here and PositivePole on the client.
        SocketChannel channel(s, NegativePole);
        got = channel.recvPacket();
        channel.sendPacket(got + " back");
        channel.recvPacket(); // until the client goes
    });
    runInCoroutine([&] {
        SslConfiguration config;
        config.setPeerVerifyMode(Ssl::VerifyNone);
        QSharedPointer<SslSocket> s(SslSocket::createConnection(HostAddress(HostAddress::LocalHost), listener->localPort(), config));
        QVERIFY(s);
        SocketChannel channel(s, PositivePole);
        QVERIFY(channel.sendPacket("packet"));
        QCOMPARE(channel.recvPacket(), QByteArray("packet back"));
        // abort() ends the client's side, which ends the server's last recvPacket().
        channel.abort();
    });
    group.joinall();
    // The server got exactly the packet the client sent.
    QCOMPARE(got, QByteArray("packet"));
}

QTEST_GUILESS_MAIN(tst_Ssl)
#include "tst_ssl.moc"
