/*
 * Exercises the HTTP server and client. A static-file server, RootedHandler over a temporary www
 * tree, is driven by the curl tool and by raw bytes over a socket. HttpSession is driven against
 * CannedHandler, which replays fixed responses and records every request it reads. A test shares
 * state with its handlers through a struct handed over with setUserData and read back with
 * userData, in setup or in handle. init records the number of open descriptors and cleanup waits
 * until that number returns, so each test must stop its server and close its streams. Client work
 * and the raw exchanges run inside runInCoroutine; the gzip helpers and the status table are
 * checked directly.
 */
#include <QtTest/QtTest>
#include <QtCore/QMimeDatabase>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include "common/coroutine_check.h"
#include "ovix/coroutine_utils.h"
#include "ovix/gzip.h"
#include "ovix/httpd.h"

#include <zlib.h>

using namespace ovix;
using ovixtest::openDescriptors;
using ovixtest::runInCoroutine;
using ovixtest::runLoopUntil;

namespace {

// Per-test state read by each RootedHandler connection; the tests compare connections to prove
// that keep-alive reused a single connection.
struct ServerState
{
    QString root;
    // The per-request time limit in seconds; it stays huge everywhere except slowClientIsDropped.
    float requestTimeout = 3600.0f;
    int connections = 0;
};

class RootedHandler : public SimpleHttpRequestHandler
{
protected:
    // Runs once per connection, as the keep-alive tests rely on, and copies the shared root and
    // time-out into this handler.
    bool setup() override
    {
        ServerState *state = userData<ServerState>();
        rootDir = state->root;
        requestTimeout = state->requestTimeout;
        ++state->connections;
        return true;
    }
    // Takes the connection over the way an upgrading protocol does.
    void doPOST() override
    {
        // Any POST that is not this test upgrade goes to the base handler, which rawRequests shows
        // answering 501.
        if (header("Upgrade") != "test" || header("Connection").toLower() != "upgrade") {
            SimpleHttpRequestHandler::doPOST();
            return;
        }
        // Close stops the server from reading another request off a connection that now belongs to
        // the new protocol.
        keepAliveState = Close;
        sendResponse(HttpStatus::SwitchingProtocols);
        // The upgraded bytes are sent only once the header has gone out; the upgrade test expects
        // them right after the blank line.
        if (endHeader())
            request->sendall(QByteArray("upgraded"));
    }
};

// Answers each request with the next canned response; one starting with
// "CLOSE:" is sent without that prefix and the connection is then closed.
struct Canned
{
    // Each entry is one request's head plus any body, byte for byte as received.
    QList<QByteArray> requests;
    // Consumed from the front across all connections, so a response not used by one connection
    // goes to the next.
    QList<QByteArray> responses;
    // Counts handle calls, one per accepted connection.
    int connections = 0;
};

class CannedHandler : public BaseRequestHandler
{
protected:
    // Reads requests from one connection and answers each with the next canned response until the
    // list is empty or the peer closes first.
    void handle() override
    {
        Canned *c = userData<Canned>();
        ++c->connections;
        // Bytes read past one request stay in buf, so pipelined or early requests are split
        // correctly.
        QByteArray buf;
        while (!c->responses.isEmpty()) {
            int end;
            // An empty recv means the peer closed; the handler then returns without answering.
            while ((end = buf.indexOf("\r\n\r\n")) < 0) {
                const QByteArray more = request->recv(4096);
                if (more.isEmpty())
                    return;
                buf += more;
            }
            // The head keeps its blank-line terminator, so the recorded requests match the sent
            // bytes exactly.
            QByteArray head = buf.left(end + 4);
            buf.remove(0, end + 4);
            // Content-Length is matched case-insensitively; without it the request is taken as
            // head only, and chunked bodies are not read.
            const QRegularExpression lengthRe(QStringLiteral("(?i)\r\ncontent-length: *(\\d+)"));
            const QRegularExpressionMatch m = lengthRe.match(QString::fromLatin1(head));
            if (m.hasMatch()) {
                const int n = m.captured(1).toInt();
                while (buf.size() < n) {
                    const QByteArray more = request->recv(4096);
                    if (more.isEmpty())
                        return;
                    buf += more;
                }
                // The body is appended to the recorded head so tests can check both.
                head += buf.left(n);
                buf.remove(0, n);
            }
            c->requests.append(head);
            QByteArray response = c->responses.takeFirst();
            const bool close = response.startsWith("CLOSE:");
            // "CLOSE:" is six bytes, all removed before sending.
            if (close)
                response.remove(0, 6);
            request->sendall(response);
            // Returning ends this connection; the remaining responses wait for the next one, which
            // is how tests force the client to reconnect.
            if (close)
                return;
        }
    }
};

// Runs one request of a connection on the caller's coroutine.
class DirectHandler : public BaseHttpRequestHandler
{
public:
    using BaseHttpRequestHandler::handleOneRequest;
};

// Builds reference data with zlib itself, independent of the code under test: windowBits 31 gives
// a gzip wrapper, 15 a zlib stream, and -15 raw deflate.
QByteArray zlibCompress(const QByteArray &data, int windowBits)
{
    z_stream s;
    memset(&s, 0, sizeof(s));
    deflateInit2(&s, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    // deflateBound plus some slack is enough output room for one Z_FINISH call to finish the whole
    // stream.
    QByteArray out(int(deflateBound(&s, uLong(data.size()))) + 32, Qt::Uninitialized);
    s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    s.avail_in = uInt(data.size());
    s.next_out = reinterpret_cast<Bytef *>(out.data());
    s.avail_out = uInt(out.size());
    deflate(&s, Z_FINISH);
    // The buffer is cut to the bytes deflate actually wrote.
    out.resize(int(s.total_out));
    deflateEnd(&s);
    return out;
}

QByteArray withBody(const QByteArray &head, const QByteArray &body)
{
    // For example, withBody("HTTP/1.1 200 OK\r\n", "hello") yields "HTTP/1.1 200
    // OK\r\nContent-Length: 5\r\n\r\nhello".
    return head + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// Returns n header lines, "X-H0: v" through "X-H<n-1>: v", without the blank line that ends a
// head.
QByteArray manyHeaders(int n)
{
    QByteArray h;
    for (int i = 0; i < n; ++i)
        h += "X-H" + QByteArray::number(i) + ": v\r\n";
    return h;
}

// Everything the server sends until it closes.
QByteArray exchangeRaw(quint16 port, const QByteArray &request)
{
    QByteArray all;
    runInCoroutine([&] {
        QScopedPointer<Socket> s(Socket::createConnection(HostAddress(HostAddress::LocalHost), port));
        QVERIFY(s);
        QCOMPARE(s->sendall(request), request.size());
        for (;;) {
            const QByteArray more = s->recv(65536);
            if (more.isEmpty())
                break;
            all += more;
        }
    });
    return all;
}

} // namespace

class tst_Http : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void statusTable();
    void compression();
    void curlAgainstServer_data();
    void curlAgainstServer();
    void curlReusesConnection();
    void rawRequests_data();
    void rawRequests();
    void keepAliveServesPipelinedRequests();
    void slowClientIsDropped();
    void upgradeTakesConnectionOver();
    void clientReadsResponses_data();
    void clientReadsResponses();
    void clientUpgradeRequestBytes();
    void clientKeepAliveAndCookies();
    void clientReplacesStaleConnections();
    void clientOverTls();
    void callersTimeLimitIsKept_data();
    void callersTimeLimitIsKept();

private:
    // Owns the temporary tree, which is removed when the test object is destroyed.
    QTemporaryDir dir;
    QString root;
    // A certificate for the name localhost, used by the TLS server and trusted by the TLS client.
    SslConfiguration serverConfig;
    int fdsBefore = 0;
};

// Builds the www tree served by RootedHandler, files outside it, and links that point out of it or
// within it, for the path tests.
void tst_Http::initTestCase()
{
    QVERIFY(dir.isValid());
    // curl has to be installed; the server tests drive it as a separate process.
    QVERIFY(!QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty());
    QDir d(dir.path());
    QVERIFY(d.mkpath(QStringLiteral("www/sub")));
    QVERIFY(d.mkpath(QStringLiteral("outside")));
    root = d.filePath(QStringLiteral("www"));
    auto write = [](const QString &path, const QByteArray &data) {
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
    };
    QVERIFY(write(root + QStringLiteral("/hello.txt"), "hello, world\n"));
    QVERIFY(write(root + QStringLiteral("/sub/inner.txt"), "inner\n"));
    QVERIFY(write(d.filePath(QStringLiteral("outside.txt")), "secret\n"));
    QVERIFY(write(d.filePath(QStringLiteral("outside/deep.txt")), "secret\n"));
    // Links inside the root that lead out of it; requests through them must get 404.
    QVERIFY(QFile::link(d.filePath(QStringLiteral("outside.txt")), root + QStringLiteral("/escape.txt")));
    QVERIFY(QFile::link(d.filePath(QStringLiteral("outside")), root + QStringLiteral("/escapedir")));
    // A link that stays inside the root, which must still be served.
    QVERIFY(QFile::link(root + QStringLiteral("/hello.txt"), root + QStringLiteral("/inside-link.txt")));
    serverConfig = SslConfiguration::testPurpose(QStringLiteral("localhost"));
    // Qt keeps its MIME database open once loaded; load it before the
    // descriptor counts start.
    QVERIFY(QMimeDatabase().mimeTypeForFile(root + QStringLiteral("/hello.txt")).isValid());
}

void tst_Http::init()
{
    fdsBefore = openDescriptors();
}

void tst_Http::cleanup()
{
    // After the project's clean-up check, QTRY_COMPARE retries until the descriptor count is back,
    // since closing can finish slightly after a test's last call.
    OVIX_VERIFY_CLEAN();
    QTRY_COMPARE(openDescriptors(), fdsBefore);
}

void tst_Http::statusTable()
{
    QCOMPARE(toMessage(HttpStatus::SwitchingProtocols),
             qMakePair(QStringLiteral("Switching Protocols"), QStringLiteral("Switching to new protocol; obey Upgrade header")));
    QCOMPARE(toMessage(431).first, QStringLiteral("Request Header Fields Too Large"));
    QCOMPARE(toMessage(503).second, QStringLiteral("The server cannot process the request due to a high load"));
    QCOMPARE(toMessage(299), qMakePair(QStringLiteral("???"), QStringLiteral("???")));
    // Every listed code must have a known name; the failure message names the code that lacks one.
    const int codes[] = {100, 101, 102, 200, 201, 202, 203, 204, 205, 206, 207, 208, 226, 300, 301, 302, 303, 304, 305,
                         307, 308, 400, 401, 402, 403, 404, 405, 406, 407, 408, 409, 410, 411, 412, 413, 414, 415, 416,
                         417, 418, 422, 423, 424, 426, 428, 429, 431, 500, 501, 502, 503, 504, 505, 506, 507, 508, 510,
                         511};
    for (int code : codes)
        QVERIFY2(toMessage(code).first != QLatin1String("???"), qPrintable(QString::number(code)));
    // Formatting and parsing of the HTTP date form are each pinned to one fixed instant, so the
    // two functions are checked against each other.
    QCOMPARE(toHttpDate(QDateTime(QDate(2026, 1, 4), QTime(5, 6, 7), Qt::UTC)), QStringLiteral("Sun, 04 Jan 2026 05:06:07 GMT"));
    QCOMPARE(fromHttpDate("Sun, 04 Jan 2026 05:06:07 GMT"), QDateTime(QDate(2026, 1, 4), QTime(5, 6, 7), Qt::UTC));

    runInCoroutine([] {
        HttpSession session;
        // A non-HTTP scheme fails with InvalidScheme, and isOk is then false.
        HttpResponse r = session.get(QUrl(QStringLiteral("ftp://127.0.0.1/x")));
        QVERIFY(!r.isOk());
        QCOMPARE(r.error->kind, RequestError::InvalidScheme);
        HttpRequest noMethod(QString(), QUrl(QStringLiteral("http://127.0.0.1:1/")));
        // An empty method fails with InvalidMethod.
        QCOMPARE(session.send(noMethod).error->kind, RequestError::InvalidMethod);
    });
}

void tst_Http::compression()
{
    const QByteArray text = QByteArray("compress me ").repeated(1000);
    for (CompressionFormat f : {CompressionFormat::Gzip, CompressionFormat::Zlib, CompressionFormat::RawDeflate}) {
        bool ok = false;
        // Each format must round-trip and report success through ok.
        QCOMPARE(decompress(compress(text, f), f, -1, &ok), text);
        QVERIFY(ok);
    }
    // zlib's own output reads back; so does raw deflate sent as "deflate".
    QCOMPARE(gunzip(zlibCompress(text, 31)), text);
    QCOMPARE(decompress(zlibCompress(text, -15), CompressionFormat::Zlib), text);
    // ok starts true so the check proves that decompress set it to false.
    bool ok = true;
    // A size limit one byte below the real output makes decompression fail and return nothing.
    QVERIFY(decompress(compress(text, CompressionFormat::Gzip), CompressionFormat::Gzip, text.size() - 1, &ok).isEmpty());
    QVERIFY(!ok);
    // Dropping the last 20 bytes removes the gzip trailer and part of the data, so the stream is
    // incomplete and must fail.
    QVERIFY(gunzip(compress(text, CompressionFormat::Gzip).chopped(20), -1, &ok).isEmpty());
    QVERIFY(!ok);
}

void tst_Http::curlAgainstServer_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("body");
    const QStringList none;
    // A marker meaning the body is not compared; curlAgainstServer tests for this exact value.
    const QByteArray unchecked("\x01");
    QTest::newRow("file") << none << "/hello.txt" << false << 200 << QByteArray("hello, world\n");
    QTest::newRow("file over TLS") << none << "/hello.txt" << true << 200 << QByteArray("hello, world\n");
    QTest::newRow("nested file") << none << "/sub/inner.txt" << false << 200 << QByteArray("inner\n");
    QTest::newRow("link inside root") << none << "/inside-link.txt" << false << 200 << QByteArray("hello, world\n");
    // -I sends HEAD; the headers then land in the body file and are checked there.
    QTest::newRow("head") << QStringList{"-I"} << "/hello.txt" << false << 200 << unchecked;
    QTest::newRow("missing") << none << "/nope.txt" << false << 404 << unchecked;
    // A directory without a trailing slash is redirected with 301 and an empty body.
    QTest::newRow("directory redirect") << none << "/sub" << false << 301 << QByteArray();
    QTest::newRow("unsupported method") << QStringList{"-X", "BREW"} << "/hello.txt" << false << 501 << unchecked;
    // --path-as-is stops curl from removing the dot segments, so the server sees them.
    QTest::newRow("dot-dot") << QStringList{"--path-as-is"} << "/../outside.txt" << false << 404 << unchecked;
    QTest::newRow("encoded dot-dot") << QStringList{"--path-as-is"} << "/%2e%2e/outside.txt" << false << 404 << unchecked;
    QTest::newRow("encoded slash") << QStringList{"--path-as-is"} << "/sub/..%2f..%2foutside.txt" << false << 404 << unchecked;
    QTest::newRow("absolute path") << QStringList{"--path-as-is"} << "//etc/passwd" << false << 404 << unchecked;
    QTest::newRow("symlink out") << none << "/escape.txt" << false << 404 << unchecked;
    QTest::newRow("symlink dir out") << none << "/escapedir/deep.txt" << false << 404 << unchecked;
    QStringList many;
    // One header above the 64 that rawRequests shows are accepted.
    for (int i = 0; i < 65; ++i)
        many << "-H" << QStringLiteral("X-H%1: v").arg(i);
    QTest::newRow("65 headers") << many << "/hello.txt" << false << 431 << unchecked;
    // A header line of 70000 bytes must also be refused with 431.
    QTest::newRow("long header") << QStringList{"-H", "X-Long: " + QString(70000, QLatin1Char('a'))} << "/hello.txt"
                                 << false << 431 << unchecked;
}

void tst_Http::curlAgainstServer()
{
    QFETCH(QStringList, args);
    QFETCH(QString, path);
    QFETCH(bool, tls);
    QFETCH(int, code);
    QFETCH(QByteArray, body);
    ServerState state;
    state.root = root;
    QScopedPointer<BaseStreamServer> server;
    // Port 0 lets the system pick a free port, read back later through serverPort.
    if (tls)
        server.reset(new SslServer<RootedHandler>(HostAddress::LocalHost, 0, serverConfig));
    else
        server.reset(new TcpServer<RootedHandler>(HostAddress::LocalHost, 0));
    server->setUserData(&state);
    QVERIFY(server->start());

    const QString bodyFile = dir.filePath(QStringLiteral("curl-body"));
    // Removing the old file stops a previous row's body from passing this row's checks.
    QFile::remove(bodyFile);
    QProcess curl;
    // -k accepts the test certificate, -o writes the body to bodyFile, and -w prints only the
    // status code, which is read back from standard output.
    curl.start(QStringLiteral("curl"), QStringList{"-s", "-k", "-o", bodyFile, "-w", "%{http_code}"} + args
                   << QStringLiteral("%1://127.0.0.1:%2%3").arg(tls ? "https" : "http").arg(server->serverPort()).arg(path));
    QVERIFY(curl.waitForStarted(30000));
    // Waits up to 60000 ms for curl to exit.
    QVERIFY(runLoopUntil([&] { return curl.state() == QProcess::NotRunning; }, 60000));
    QCOMPARE(curl.readAllStandardOutput().toInt(), code);
    QFile f(bodyFile);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray got = f.readAll();
    if (body != "\x01")
        QCOMPARE(got, body);
    // Error responses carry an HTML page naming the code; a HEAD request gets none.
    if (code >= 400 && !args.contains(QLatin1String("-I"))) {
        QVERIFY(got.contains("<title>Error response</title>"));
        QVERIFY(got.contains("Error code: " + QByteArray::number(code)));
    }
    if (args.contains(QLatin1String("-I"))) {
        // 13 is the length of "hello, world\n", announced even though HEAD sends no body.
        QVERIFY(got.contains("Content-Length: 13\r\n"));
        QVERIFY(got.contains("Server: Ovix\r\n"));
        QVERIFY(!got.contains("hello, world"));
    }
    server->stop();
}

void tst_Http::curlReusesConnection()
{
    ServerState state;
    state.root = root;
    TcpServer<RootedHandler> server(HostAddress::LocalHost, 0);
    server.setUserData(&state);
    QVERIFY(server.start());
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort());
    QProcess curl;
    // Two URLs in one curl run, with keep-alive asked for, so curl can reuse its connection.
    curl.start(QStringLiteral("curl"), {"-s", "-H", "Connection: keep-alive", base + "/hello.txt", base + "/sub/inner.txt"});
    QVERIFY(curl.waitForStarted(30000));
    QVERIFY(runLoopUntil([&] { return curl.state() == QProcess::NotRunning; }, 60000));
    QCOMPARE(curl.readAllStandardOutput(), QByteArray("hello, world\ninner\n"));
    // One setup call proves both files came over a single connection.
    QCOMPARE(state.connections, 1);
    server.stop();
}

void tst_Http::rawRequests_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("statusLine");
    QTest::addColumn<QByteArray>("contains");
    QTest::addColumn<QByteArray>("absent");
    // One header too many gets 431 with its message, and the file is not sent.
    QTest::newRow("65 headers") << "GET /hello.txt HTTP/1.1\r\n" + manyHeaders(65) + "\r\n"
                                << QByteArray("HTTP/1.1 431 Request Header Fields Too Large") << QByteArray("Too much headers")
                                << QByteArray("hello, world");
    // Without a Connection header the server closes after answering, so keep-alive is never
    // announced.
    QTest::newRow("64 headers") << "GET /hello.txt HTTP/1.1\r\n" + manyHeaders(64) + "\r\n" << QByteArray("HTTP/1.1 200 OK")
                                << QByteArray("hello, world") << QByteArray("Connection: keep-alive");
    // A CR not followed by LF inside a header makes the request invalid.
    QTest::newRow("lone CR in header") << QByteArray("GET /hello.txt HTTP/1.1\r\nX-A: a\rb\r\n\r\n")
                                       << QByteArray("HTTP/1.1 400 Bad Request") << QByteArray("Bad request invalid header")
                                       << QByteArray("hello, world");
    QTest::newRow("header without colon") << QByteArray("GET /hello.txt HTTP/1.1\r\nNoColon\r\n\r\n")
                                          << QByteArray("HTTP/1.1 400 Bad Request") << QByteArray("Bad request invalid header")
                                          << QByteArray("hello, world");
    // Only HTTP/1.x is served; the reply names the rejected version.
    QTest::newRow("bad version") << QByteArray("GET / HTTP/2.0\r\n\r\n") << QByteArray("HTTP/1.1 400 Bad Request")
                                 << QByteArray("Bad request version (HTTP/2.0.") << QByteArray();
    QTest::newRow("bad syntax") << QByteArray("GET\r\n\r\n") << QByteArray("HTTP/1.1 400 Bad Request")
                                << QByteArray("Bad request syntax (GET)") << QByteArray();
    // A request line without a version is answered as HTTP/1.0, and its keep-alive header is
    // ignored.
    QTest::newRow("method and path only") << QByteArray("GET /hello.txt\r\nConnection: keep-alive\r\n\r\n")
                                          << QByteArray("HTTP/1.0 200 OK") << QByteArray("hello, world")
                                          << QByteArray("Connection: keep-alive");
    // The method is echoed HTML-escaped, so no raw markup from the request reaches the page.
    QTest::newRow("markup in method") << QByteArray("<B>X /hello.txt HTTP/1.1\r\n\r\n")
                                      << QByteArray("HTTP/1.1 501 Not Implemented")
                                      << QByteArray("Unsupported method &lt;B&gt;X") << QByteArray("<B>");
    // HEAD of a missing file gets Content-Length but no HTML body.
    QTest::newRow("head of missing") << QByteArray("HEAD /nope HTTP/1.1\r\n\r\n") << QByteArray("HTTP/1.1 404 Not Found")
                                     << QByteArray("Content-Length: ") << QByteArray("<html>");
    // A request line of over 70000 bytes is refused with 414.
    QTest::newRow("request line too long") << "GET /" + QByteArray(70000, 'a') + " HTTP/1.1\r\n\r\n"
                                           << QByteArray("HTTP/1.1 414 URI Too Long") << QByteArray("Error code: 414")
                                           << QByteArray();
    // The server does not read this POST body, so it closes the connection even though keep-alive
    // was asked for.
    QTest::newRow("unread body ends keep-alive")
        << QByteArray("POST /hello.txt HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\nhello")
        << QByteArray("HTTP/1.1 501 Not Implemented") << QByteArray("Connection: close")
        << QByteArray("Connection: keep-alive");
    // A negative Content-Length is rejected with 400 before the file is served.
    QTest::newRow("bad content length")
        << QByteArray("GET /hello.txt HTTP/1.1\r\nContent-Length: -5\r\n\r\n") << QByteArray("HTTP/1.1 400 Bad Request")
        << QByteArray("Bad request content length") << QByteArray("hello, world");
    QTest::newRow("close requested") << QByteArray("GET /hello.txt HTTP/1.1\r\nConnection: close\r\n\r\n")
                                     << QByteArray("HTTP/1.1 200 OK") << QByteArray("Connection: close")
                                     << QByteArray("Connection: keep-alive");
}

// Each of these answers once and closes the connection.
void tst_Http::rawRequests()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, statusLine);
    QFETCH(QByteArray, contains);
    QFETCH(QByteArray, absent);
    ServerState state;
    state.root = root;
    TcpServer<RootedHandler> server(HostAddress::LocalHost, 0);
    server.setUserData(&state);
    QVERIFY(server.start());
    const QByteArray response = exchangeRaw(server.serverPort(), request);
    // Every reply starts with its status line, then Server, then Date, in this order.
    QVERIFY2(response.startsWith(statusLine + "\r\nServer: Ovix\r\nDate: "), response.left(200).constData());
    QVERIFY2(response.contains(contains), response.left(2000).constData());
    if (!absent.isEmpty())
        QVERIFY(!response.contains(absent));
    // The error page is exactly as long as announced.
    const int headEnd = response.indexOf("\r\n\r\n");
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("Content-Length: (\\d+)\r\n")).match(QString::fromLatin1(response.left(headEnd)));
    // The body after the blank line must be exactly as long as Content-Length says; HEAD replies
    // are skipped because they carry no body.
    if (m.hasMatch() && !request.startsWith("HEAD"))
        QCOMPARE(response.size() - headEnd - 4, m.captured(1).toInt());
    server.stop();
}

void tst_Http::keepAliveServesPipelinedRequests()
{
    ServerState state;
    state.root = root;
    TcpServer<RootedHandler> server(HostAddress::LocalHost, 0);
    server.setUserData(&state);
    QVERIFY(server.start());
    // Both requests go out in one send; the server must answer them in order on the same
    // connection.
    const QByteArray response = exchangeRaw(server.serverPort(),
                                            "GET /hello.txt HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"
                                            "GET /sub/inner.txt HTTP/1.1\r\nConnection: close\r\n\r\n");
    QCOMPARE(response.count("HTTP/1.1 200 OK\r\n"), 2);
    // Only the first answer announces keep-alive; the second honours the close.
    QCOMPARE(response.count("Connection: keep-alive\r\n"), 1);
    QVERIFY(response.contains("hello, world\n"));
    QVERIFY(response.endsWith("inner\n"));
    // A single setup call shows both answers came from one connection.
    QCOMPARE(state.connections, 1);
    server.stop();
}

// A client that never finishes its request, or idles on a kept-alive
// connection, is cut off once the request time-out passes.
void tst_Http::slowClientIsDropped()
{
    ServerState state;
    state.root = root;
    // 0.05 seconds, short enough for the test to wait out.
    state.requestTimeout = 0.05f;
    TcpServer<RootedHandler> server(HostAddress::LocalHost, 0);
    server.setUserData(&state);
    QVERIFY(server.start());
    // An unfinished request gets no answer at all; exchangeRaw returns because the server closes.
    QCOMPARE(exchangeRaw(server.serverPort(), "GET /hel"), QByteArray());
    // A finished request is answered, and the connection is then cut while idle, which is what
    // lets exchangeRaw return.
    const QByteArray idle = exchangeRaw(server.serverPort(), "GET /hello.txt HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
    QVERIFY(idle.startsWith("HTTP/1.1 200 OK"));
    QVERIFY(idle.endsWith("hello, world\n"));
    server.stop();
}

// The answer to an upgrade is the bare status line, Server and Date; the
// connection then belongs to the new protocol.
void tst_Http::upgradeTakesConnectionOver()
{
    ServerState state;
    state.root = root;
    TcpServer<RootedHandler> server(HostAddress::LocalHost, 0);
    server.setUserData(&state);
    QVERIFY(server.start());
    const QByteArray response = exchangeRaw(
        server.serverPort(), "POST / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: test\r\n\r\n");
    // The regular expression is anchored at both ends, so the reply holds exactly the status line,
    // Server, Date, the blank line and the upgraded bytes.
    QVERIFY2(QRegularExpression(QStringLiteral("^HTTP/1.1 101 Switching Protocols\r\nServer: Ovix\r\n"
                                               "Date: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n"
                                               "\r\nupgraded$"))
                 .match(QString::fromLatin1(response))
                 .hasMatch(),
             response.constData());
    server.stop();
}

void tst_Http::clientReadsResponses_data()
{
    QTest::addColumn<QByteArray>("response");
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("statusText");
    QTest::addColumn<QByteArray>("body");
    // -1 in the error column means the request must succeed.
    const int none = -1;
    const QByteArray text = QByteArray("compressible text ").repeated(200);
    QTest::newRow("content length") << withBody("HTTP/1.1 200 OK\r\n", "hello") << none << 200 << "OK" << QByteArray("hello");
    // An empty reason phrase is accepted and gives an empty statusText.
    QTest::newRow("no reason phrase") << QByteArray("HTTP/1.1 204 \r\n\r\n") << none << 204 << "" << QByteArray();
    // The reason phrase comes back with runs of spaces reduced to one.
    QTest::newRow("reason with spaces") << QByteArray("HTTP/1.0 404 Not   Found\r\nContent-Length: 0\r\n\r\n") << none
                                        << 404 << "Not Found" << QByteArray();
    // Header names and values are trimmed, and a header with an empty value is still present.
    QTest::newRow("header forms") << QByteArray("HTTP/1.1 200 OK\r\nX-A:tight\r\nX-B :  spaced  \r\nX-Empty:\r\n"
                                                "Content-Length: 2\r\n\r\nok")
                                  << none << 200 << "OK" << QByteArray("ok");
    // Lines ending in a bare LF are accepted as well as CRLF.
    QTest::newRow("bare LF") << QByteArray("HTTP/1.1 200 OK\nContent-Length: 2\n\nok") << none << 200 << "OK"
                             << QByteArray("ok");
    QTest::newRow("gzip") << withBody("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n", zlibCompress(text, 31)) << none
                          << 200 << "OK" << text;
    // A zlib stream and a raw deflate stream are both accepted under "deflate".
    QTest::newRow("deflate") << withBody("HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\n", zlibCompress(text, 15))
                             << none << 200 << "OK" << text;
    QTest::newRow("raw deflate") << withBody("HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\n", zlibCompress(text, -15))
                                 << none << 200 << "OK" << text;
    // The chunk extension ";ext=1" and the trailer header are skipped; only chunk data reaches the
    // body.
    QTest::newRow("chunked") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n"
                                           "6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n")
                             << none << 200 << "OK" << QByteArray("hello world");
    // Chunk sizes are hex, hence base 16 in QByteArray::number.
    QTest::newRow("chunked gzip") << "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n\r\n"
                                         + QByteArray::number(zlibCompress(text, 31).size(), 16) + "\r\n"
                                         + zlibCompress(text, 31) + "\r\n0\r\n\r\n"
                                  << none << 200 << "OK" << text;
    // Without a length or chunking, the body runs until the server closes.
    QTest::newRow("until close") << QByteArray("HTTP/1.0 200 OK\r\n\r\nall of it") << none << 200 << "OK"
                                 << QByteArray("all of it");
    // The interim 100 response is skipped and the final one is returned.
    QTest::newRow("interim continue") << "HTTP/1.1 100 Continue\r\n\r\n" + withBody("HTTP/1.1 200 OK\r\n", "ok") << none
                                      << 200 << "OK" << QByteArray("ok");
    QTest::newRow("server error") << withBody("HTTP/1.1 500 Internal Server Error\r\n", "x") << none << 500
                                  << "Internal Server Error" << QByteArray("x");
    // An unknown version or a non-numeric code leaves statusCode at 0.
    QTest::newRow("unknown version") << QByteArray("HTTP/2 200 OK\r\n\r\n") << int(RequestError::InvalidStatusLine) << 0
                                     << "" << QByteArray();
    QTest::newRow("bad code") << QByteArray("HTTP/1.1 2x0 OK\r\n\r\n") << int(RequestError::InvalidStatusLine) << 0 << ""
                              << QByteArray();
    // Errors found after the status line still keep the parsed status code and text.
    QTest::newRow("65 headers") << "HTTP/1.1 200 OK\r\n" + manyHeaders(65) + "\r\n" << int(RequestError::TooManyHeaders)
                                << 200 << "OK" << QByteArray();
    QTest::newRow("invalid header") << QByteArray("HTTP/1.1 200 OK\r\nNoColon\r\n\r\n") << int(RequestError::InvalidHeader)
                                    << 200 << "OK" << QByteArray();
    QTest::newRow("truncated body") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc")
                                    << int(RequestError::InvalidBody) << 200 << "OK" << QByteArray();
    // 2000000 bytes exceeds the 1 << 20 (1048576) limit set in clientReadsResponses.
    QTest::newRow("too large") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\nabc")
                               << int(RequestError::BodyTooLarge) << 200 << "OK" << QByteArray();
    // 4 << 20 zero bytes compress to a small body but expand past the 1 MiB limit, which is
    // reported as InvalidContentEncoding, not BodyTooLarge.
    QTest::newRow("decompression bomb")
        << withBody("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n", zlibCompress(QByteArray(4 << 20, 0), 31))
        << int(RequestError::InvalidContentEncoding) << 200 << "OK" << QByteArray();
    QTest::newRow("corrupt gzip") << withBody("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n", "not gzip at all")
                                  << int(RequestError::InvalidContentEncoding) << 200 << "OK" << QByteArray();
}

void tst_Http::clientReadsResponses()
{
    QFETCH(QByteArray, response);
    QFETCH(int, error);
    QFETCH(int, status);
    QFETCH(QString, statusText);
    QFETCH(QByteArray, body);
    Canned canned;
    // The server closes after this one response, which the read-until-close row needs.
    canned.responses << "CLOSE:" + response;
    TcpServer<CannedHandler> server(HostAddress::LocalHost, 0);
    server.setUserData(&canned);
    QVERIFY(server.start());
    runInCoroutine([&] {
        HttpSession session;
        // The method is given in lower case; the recorded request shows it sent as GET.
        HttpRequest request(QStringLiteral("get"), QUrl(QStringLiteral("http://127.0.0.1:%1/a?b=c").arg(server.serverPort())));
        request.setMaxBodySize(1 << 20);
        const HttpResponse r = session.send(request);
        if (error < 0) {
            QVERIFY2(!r.error, r.error ? qPrintable(r.error->message) : "");
            // isOk follows the status: true below 400, false from 400 up.
            QCOMPARE(r.isOk(), status < 400);
            QCOMPARE(r.statusText, statusText);
            QCOMPARE(r.body, body);
        } else {
            QVERIFY(r.error);
            QCOMPARE(int(r.error->kind), error);
            QVERIFY(!r.isOk());
        }
        QCOMPARE(r.statusCode, status);
        // Header lookup is case-insensitive; these checks apply only to the header forms row.
        if (QTest::currentDataTag() == QLatin1String("header forms")) {
            QCOMPARE(r.header("x-a"), QByteArray("tight"));
            QCOMPARE(r.header("X-B"), QByteArray("spaced"));
            QVERIFY(r.hasHeader("X-Empty"));
        }
    });
    // Exactly one request shows the client made no retry after an error.
    QCOMPARE(canned.requests.size(), 1);
    QVERIFY(canned.requests.first().startsWith("GET /a?b=c HTTP/1.1\r\n"));
    server.stop();
}

void tst_Http::clientUpgradeRequestBytes()
{
    Canned canned;
    // Bytes sent right after the 101 head; the client must hand them back with the stream.
    canned.responses << QByteArray("HTTP/1.1 101 Switching Protocols\r\nServer: Ovix\r\n\r\nearly");
    TcpServer<CannedHandler> server(HostAddress::LocalHost, 0);
    server.setUserData(&canned);
    QVERIFY(server.start());
    const quint16 port = server.serverPort();
    runInCoroutine([&] {
        HttpSession session;
        HttpRequest request(QStringLiteral("POST"), QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)));
        request.addHeader("Connection", "Upgrade");
        request.addHeader("Upgrade", "velrpc");
        // Streaming the response is required for takeStream to give up the connection.
        request.setStreamResponse(true);
        HttpResponse r = session.send(request);
        QVERIFY(!r.error);
        QCOMPARE(r.statusCode, 101);
        QByteArray rest;
        // rest receives bytes already read past the head, here "early".
        QSharedPointer<SocketLike> stream = r.takeStream(&rest);
        QVERIFY(stream);
        QCOMPARE(rest, QByteArray("early"));
        // The stream can be taken once; a second call warns and returns null.
        QTest::ignoreMessage(QtWarningMsg, "the stream is consumed. do you remember to set the streamResponse property of request to true?");
        QVERIFY(!r.takeStream(&rest));
        // Closing the stream releases its descriptor, which cleanup counts.
        stream->close();
    });
    QCOMPARE(canned.requests.size(), 1);
    // The exact bytes: Host and User-Agent first, then the caller's headers in the order added,
    // then the default Accept headers; a URL without a path sends "/".
    const QByteArray expected = "POST / HTTP/1.1\r\n"
                                "Host: 127.0.0.1:" + QByteArray::number(port) + "\r\n"
                                "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:52.0) Gecko/20100101 Firefox/52.0\r\n"
                                "Connection: Upgrade\r\n"
                                "Upgrade: velrpc\r\n"
                                "Accept: */*\r\n"
                                "Accept-Language: en-US,en;q=0.5\r\n"
                                "Accept-Encoding: gzip, deflate\r\n"
                                "\r\n";
    QCOMPARE(canned.requests.first(), expected);
    server.stop();
}

// Connections are reused while the server keeps them; one the server closed
// while idle is replaced transparently. Cookies travel back to their own
// host only.
void tst_Http::clientKeepAliveAndCookies()
{
    Canned canned;
    // Only sid is kept: stranger names another domain and gone expires at once.
    canned.responses << withBody("HTTP/1.1 200 OK\r\nSet-Cookie: sid=abc; Path=/\r\n"
                                 "Set-Cookie: stranger=1; Domain=example.com\r\nSet-Cookie: gone=1; Max-Age=0\r\n",
                                 "one")
                     << "CLOSE:" + withBody("HTTP/1.1 200 OK\r\n", "two") << withBody("HTTP/1.1 200 OK\r\n", "three");
    TcpServer<CannedHandler> server(HostAddress::LocalHost, 0);
    server.setUserData(&canned);
    QVERIFY(server.start());
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort());
    runInCoroutine([&] {
        HttpSession session;
        QCOMPARE(session.get(QUrl(base + "/first")).body, QByteArray("one"));
        QCOMPARE(session.cookies(QUrl(base + "/x")).size(), 1);
        // The server closes after answering this POST, so the next request must open a new
        // connection.
        QCOMPARE(session.post(QUrl(base + "/second"), "data").body, QByteArray("two"));
        QCOMPARE(session.get(QUrl(base + "/third")).body, QByteArray("three"));
        // Closing pooled connections ends the handler's recv and releases the descriptors.
        session.closeConnections();
    });
    QCOMPARE(canned.requests.size(), 3);
    // Three requests over two connections: the first two shared one, which the server then closed.
    QCOMPARE(canned.connections, 2);
    QVERIFY(!canned.requests.at(0).contains("Cookie:"));
    QVERIFY(canned.requests.at(1).contains("\r\nCookie: sid=abc\r\n"));
    // The POST body "data" is four bytes.
    QVERIFY(canned.requests.at(1).contains("\r\nContent-Length: 4\r\n"));
    QVERIFY(canned.requests.at(1).endsWith("\r\n\r\ndata"));
    QVERIFY(canned.requests.at(2).contains("\r\nCookie: sid=abc\r\n"));
    server.stop();
}

// Two connections kept alive at once, both closed by the server while idle:
// the next request must not give up after trying the stale ones.
void tst_Http::clientReplacesStaleConnections()
{
    Canned canned;
    // Each of the two parallel requests gets one CLOSE response on its own connection, so both
    // pooled connections go stale.
    canned.responses << "CLOSE:" + withBody("HTTP/1.1 200 OK\r\n", "a") << "CLOSE:" + withBody("HTTP/1.1 200 OK\r\n", "b")
                     << withBody("HTTP/1.1 200 OK\r\n", "c");
    TcpServer<CannedHandler> server(HostAddress::LocalHost, 0);
    server.setUserData(&canned);
    QVERIFY(server.start());
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/").arg(server.serverPort()));
    runInCoroutine([&] {
        HttpSession session;
        CoroutineGroup both;
        QByteArray first, second;
        both.spawn([&] { first = session.get(url).body; });
        both.spawn([&] { second = session.get(url).body; });
        both.joinall();
        // The two coroutines can finish in either order.
        QCOMPARE(first + second == "ab" || first + second == "ba", true);
        const HttpResponse third = session.get(url);
        QVERIFY2(third.isOk(), third.error ? qPrintable(third.error->message) : "");
        QCOMPARE(third.body, QByteArray("c"));
        session.closeConnections();
    });
    // The third request needed a third connection, after finding both pooled ones closed.
    QCOMPARE(canned.connections, 3);
    server.stop();
}

void tst_Http::clientOverTls()
{
    ServerState state;
    state.root = root;
    SslServer<RootedHandler> server(HostAddress::LocalHost, 0, serverConfig);
    server.setUserData(&state);
    QVERIFY(server.start());
    runInCoroutine([&] {
        HttpSession session;
        SslConfiguration config;
        // The client trusts the server's own certificate as its only CA, and the URL uses the host
        // name that certificate carries.
        config.addCaCertificate(serverConfig.localCertificate());
        session.setSslConfiguration(config);
        HttpRequest request(QStringLiteral("GET"), QUrl(QStringLiteral("https://localhost:%1/hello.txt").arg(server.serverPort())));
        request.addHeader("Connection", "keep-alive");
        // The same keep-alive request twice must reuse the TLS connection.
        for (int i = 0; i < 2; ++i) {
            const HttpResponse r = session.send(request);
            QVERIFY2(r.isOk(), r.error ? qPrintable(r.error->message) : "");
            QCOMPARE(r.body, QByteArray("hello, world\n"));
        }
        session.closeConnections();
    });
    // A single setup call proves the second request reused the connection.
    QCOMPARE(state.connections, 1);
    server.stop();
}

void tst_Http::callersTimeLimitIsKept_data()
{
    QTest::addColumn<QString>("waiter");
    QTest::newRow("TLS server handshake") << "handshake";
    QTest::newRow("HTTP request") << "request";
    QTest::newRow("HTTP request handler") << "handler";
}

void tst_Http::callersTimeLimitIsKept()
{
    QFETCH(QString, waiter);
    // The other side stays silent; each waiter has a limit of its own far
    // longer than the caller's, so only the caller's can run out, and it
    // must reach the caller instead of ending the wait as if it were the
    // waiter's own.
    runInCoroutine([&] {
        // A listener on a free local port; nothing ever writes to the accepted side.
        QScopedPointer<Socket> listener(Socket::createServer(HostAddress(HostAddress::LocalHost), 0));
        QVERIFY(listener);
        QScopedPointer<Socket> client(Socket::createConnection(HostAddress(HostAddress::LocalHost),
                                                               listener->localPort()));
        QVERIFY(client);
        QSharedPointer<Socket> accepted(listener->accept());
        QVERIFY(accepted);
        bool timedOut = false;
        try {
            // The caller's limit, 0.05 seconds, against each waiter's own 3600 seconds.
            Timeout limit(0.05f);
            if (waiter == QLatin1String("handshake")) {
                // The handshake waits on a client that never sends a hello.
                sslServerHandshake(asSocketLike(accepted), serverConfig, 3600.0f);
            } else if (waiter == QLatin1String("request")) {
                // The request goes to the listener, which never reads it or answers.
                HttpSession session;
                HttpRequest request(QStringLiteral("GET"),
                                    QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(listener->localPort())));
                request.setTimeout(3600.0f);
                session.send(request);
            } else {
                // DirectHandler reads one request from a client that sends nothing.
                DirectHandler handler;
                handler.request = asSocketLike(accepted);
                handler.requestTimeout = 3600.0f;
                handler.handleOneRequest();
            }
        } catch (TimeoutException &) {
            timedOut = true;
        }
        // Only the caller's TimeoutException ends the wait; a waiter that swallowed it or returned
        // normally leaves timedOut false.
        QVERIFY(timedOut);
    });
}

// Unlike the address tests, this one runs with a QCoreApplication.
QTEST_GUILESS_MAIN(tst_Http)
#include "tst_http.moc"
