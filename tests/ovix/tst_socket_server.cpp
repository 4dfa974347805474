/*
 * Tests a coroutine TCP server template by running it on a loopback port that the OS picks and
 * driving clients from inside runInCoroutine. Handlers reach a Stats struct that the test owns
 * through the server's user data, so a test can count how far each connection got. init records
 * how many descriptors are open, and cleanup waits for that count to come back and checks that the
 * loop is idle, so every server, client and handler a test creates must be closed by the time it
 * ends. The cases cover start, stop and restart, bind failure, rejected and refused requests,
 * handler exceptions, descriptor exhaustion, destruction, serveForever and a caller's time limit.
 */
#include <QtTest/QtTest>
#include <QtCore/QDir>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include "ovix/coroutine_utils.h"
#include "common/coroutine_check.h"
#include "ovix/socket_server.h"

using namespace ovix;
using ovixtest::runInCoroutine;
using ovixtest::openDescriptors;

namespace {

// Counters written by the handlers and read by the test; a handler only finds them if the test
// passed them to setUserData() first.
struct Stats
{
    int setups = 0;
    int handled = 0;
    int finished = 0;
};

class EchoHandler : public BaseRequestHandler
{
protected:
    void handle() override
    {
        // A null result means the test set no user data, and the echo still works without
        // counting.
        if (Stats *stats = userData<Stats>())
            ++stats->handled;
        // Echoes until recv() returns nothing, which covers both the peer closing and a failed
        // read.
        for (;;) {
            const QByteArray data = request->recv(1024);
            if (data.isEmpty())
                return;
            // Lets a client make handle() throw, so a test can check that finish() still runs and
            // the connection still closes.
            if (data == "boom")
                throw std::runtime_error("handler failed");
            // A short count from sendall means the peer can no longer take data, so the handler
            // stops instead of looping.
            if (request->sendall(data) != data.size())
                return;
        }
    }
    void finish() override
    {
        if (Stats *stats = userData<Stats>())
            ++stats->finished;
        // The base finish() must still run after the count; the tests expect every connection to
        // be closed once its handler is done.
        BaseRequestHandler::finish();
    }
};

class RefusingHandler : public BaseRequestHandler
{
protected:
    // Returning false asks the server to skip handle() and finish(); setupFalseSkipsHandler
    // expects both counters to stay at zero.
    bool setup() override
    {
        // There is no null check, so this handler needs setUserData() to have been called with a
        // Stats.
        ++userData<Stats>()->setups;
        return false;
    }
    void handle() override
    {
        ++userData<Stats>()->handled;
        // A client that ever received "never" would show that handle() ran after all.
        request->sendall(QByteArray("never"));
    }
    void finish() override
    {
        ++userData<Stats>()->finished;
        BaseRequestHandler::finish();
    }
};

// Counts what reaches the overridable steps of the server.
class VerifyingServer : public TcpServer<EchoHandler>
{
public:
    using TcpServer<EchoHandler>::TcpServer;
    // Whether verifyRequest() lets the connection through; set it before start().
    bool accept = true;
    // One count per connection that reaches verification; one connection must give exactly 1,
    // which shows that one accept loop runs.
    int verified = 0;

protected:
    bool verifyRequest(QSharedPointer<SocketLike>) override
    {
        ++verified;
        return accept;
    }
};

// Returns a null pointer when the connection fails, which is why each caller checks it with
// QVERIFY.
QSharedPointer<Socket> connectTo(quint16 port)
{
    return QSharedPointer<Socket>(Socket::createConnection(HostAddress(HostAddress::LocalHost), port));
}

} // namespace

class tst_SocketServer : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void portZeroReportsChosenPort();
    void startTwiceRunsOneLoop();
    void echoesManyClients();
    void stopThenWait();
    void restartsAfterStop();
    void startFailsOnBusyPort();
    void handlerExceptionClosesConnection();
    void setupFalseSkipsHandler();
    void servesOnAfterRunningOutOfDescriptors();
    void rejectedRequestIsClosed();
    void destroyingServerEndsConnections();
    void serveForeverRunsInCaller();
    void callersTimeLimitPassesThroughHandler();

private:
    // The number of open descriptors before each test, compared in cleanup() so that leaked
    // sockets fail the test.
    int fdsBefore = 0;
};

void tst_SocketServer::init()
{
    fdsBefore = openDescriptors();
}

void tst_SocketServer::cleanup()
{
    // No coroutine, watcher, timer or call is left on the loop.
    OVIX_VERIFY_CLEAN();
    // QTRY_COMPARE polls, because handlers may close their sockets on a later pass of the loop.
    QTRY_COMPARE(openDescriptors(), fdsBefore);
}

void tst_SocketServer::portZeroReportsChosenPort()
{
    // Port 0 asks the OS for a free port, and serverPort() reports 0 until start() has bound the
    // socket.
    TcpServer<EchoHandler> server(HostAddress::LocalHost, 0);
    QCOMPARE(server.serverPort(), quint16(0));
    // Before start() the server is marked stopped and not started, and it has its default backlog
    // of 100 and address reuse turned on.
    QVERIFY(server.stopped.isSet());
    QVERIFY(!server.started.isSet());
    QCOMPARE(server.requestQueueSize(), 100);
    QVERIFY(server.allowReuseAddress());
    QVERIFY(server.start());
    QVERIFY(server.serverPort() != 0);
    // The reported port must be the listening socket's real local port, not the 0 that was asked
    // for.
    QCOMPARE(server.serverPort(), server.serverSocket()->localPort());
    QCOMPARE(server.serverSocket()->state(), Socket::ListeningState);
}

void tst_SocketServer::startTwiceRunsOneLoop()
{
    VerifyingServer server(HostAddress::LocalHost, 0);
    QVERIFY(server.start());
    const QSharedPointer<SocketLike> first = server.serverSocket();
    // A second start() on a running server succeeds but must keep the same socket.
    QVERIFY(server.start());
    QCOMPARE(server.serverSocket(), first); // no second socket, no second loop
    runInCoroutine([&] {
        QSharedPointer<Socket> c = connectTo(server.serverPort());
        QVERIFY(c);
        QCOMPARE(c->sendall(QByteArray("hi")), 2);
        QCOMPARE(c->recvall(2), QByteArray("hi"));
    });
    QVERIFY(server.started.isSet());
    QCOMPARE(server.verified, 1);
}

void tst_SocketServer::echoesManyClients()
{
    Stats stats;
    TcpServer<EchoHandler> server(HostAddress::LocalHost, 0);
    server.setUserData(&stats);
    QVERIFY(server.start());
    // The port is read once, after start(), because before binding it is still 0.
    const quint16 port = server.serverPort();
    runInCoroutine([&] {
        CoroutineGroup clients;
        int done = 0;
        // Twenty clients run at once; client 7, for example, sends "7" repeated 100 times, and
        // client 12 sends "12" repeated 100 times (200 bytes), three rounds each.
        for (int i = 0; i < 20; ++i) {
            clients.spawn([&, i] {
                QSharedPointer<Socket> c = connectTo(port);
                QVERIFY(c);
                const QByteArray message = QByteArray::number(i).repeated(100);
                for (int round = 0; round < 3; ++round) {
                    QCOMPARE(c->sendall(message), message.size());
                    QCOMPARE(c->recvall(message.size()), message);
                }
                ++done;
            });
        }
        clients.joinall();
        QCOMPARE(done, 20);
        // The handlers see the closes on a later pass; bounded, never relied on.
        for (int i = 0; i < 1000 && stats.finished < 20; ++i)
            Coroutine::msleep(2);
    });
    // Each of the 20 connections got exactly one handler run and one finish().
    QCOMPARE(stats.handled, 20);
    QCOMPARE(stats.finished, 20);
}

void tst_SocketServer::stopThenWait()
{
    TcpServer<EchoHandler> server(HostAddress::LocalHost, 0);
    QVERIFY(server.start());
    runInCoroutine([&] {
        // msleep(0) yields once so the server's accept loop can run and set started.
        Coroutine::msleep(0);
        QVERIFY(server.started.isSet());
        server.stop();
        QVERIFY(server.wait());
        QVERIFY(server.stopped.isSet());
        QVERIFY(!server.started.isSet());
    });
    // After stop() the listening socket is closed, and its descriptor reads -1.
    QCOMPARE(server.serverSocket()->fileno(), qintptr(-1));
    // wait() on a server that is already stopped returns true straight away.
    QVERIFY(server.wait());
}

void tst_SocketServer::restartsAfterStop()
{
    TcpServer<EchoHandler> server(HostAddress::LocalHost, 0);
    QVERIFY(server.start());
    runInCoroutine([&] {
        QSharedPointer<Socket> c = connectTo(server.serverPort());
        QVERIFY(c);
        // Served once, so it is past the backlog, which stop() would drop.
        QCOMPARE(c->sendall(QByteArray("first")), 5);
        QCOMPARE(c->recvall(5), QByteArray("first"));
        server.stop();
        QVERIFY(server.wait());
        // The connection being served is left alone.
        QCOMPARE(c->sendall(QByteArray("still")), 5);
        QCOMPARE(c->recvall(5), QByteArray("still"));
        // Restarting binds afresh, so the port is read again from serverPort() instead of reusing
        // the first value.
        QVERIFY(server.start());
        QSharedPointer<Socket> again = connectTo(server.serverPort());
        QVERIFY(again);
        QCOMPARE(again->sendall(QByteArray("again")), 5);
        QCOMPARE(again->recvall(5), QByteArray("again"));
    });
}

void tst_SocketServer::startFailsOnBusyPort()
{
    TcpServer<EchoHandler> first(HostAddress::LocalHost, 0);
    QVERIFY(first.start());
    // The second server asks for the port the first one holds, so binding fails.
    TcpServer<EchoHandler> second(HostAddress::LocalHost, first.serverPort());
    QVERIFY(!second.start());
    // A failed start() leaves the server marked stopped with no open socket, and wait() does not
    // block.
    QVERIFY(second.stopped.isSet());
    QCOMPARE(second.serverSocket()->fileno(), qintptr(-1));
    QVERIFY(second.wait());
}

void tst_SocketServer::handlerExceptionClosesConnection()
{
    Stats stats;
    TcpServer<EchoHandler> server(HostAddress::LocalHost, 0);
    server.setUserData(&stats);
    QVERIFY(server.start());
    runInCoroutine([&] {
        QSharedPointer<Socket> c = connectTo(server.serverPort());
        QVERIFY(c);
        QCOMPARE(c->sendall(QByteArray("boom")), 4);
        char buf[8];
        // Reading 0 bytes means the server closed the connection after the handler threw, instead
        // of echoing "boom".
        QCOMPARE(c->recv(buf, sizeof(buf)), 0);
    });
    QCOMPARE(stats.finished, 1);
    QVERIFY(server.started.isSet()); // the server serves on
}

void tst_SocketServer::setupFalseSkipsHandler()
{
    Stats stats;
    TcpServer<RefusingHandler> server(HostAddress::LocalHost, 0);
    server.setUserData(&stats);
    QVERIFY(server.start());
    runInCoroutine([&] {
        QSharedPointer<Socket> c = connectTo(server.serverPort());
        QVERIFY(c);
        // handle() and finish() would follow setup() without a switch in
        // between, so once setup() has been seen they had their chance.
        for (int i = 0; i < 1000 && !stats.setups; ++i)
            Coroutine::msleep(1);
        QCOMPARE(stats.setups, 1);
        QCOMPARE(stats.handled, 0);
        QCOMPARE(stats.finished, 0);
        // Nothing was sent, and the connection is only dropped when the
        // server goes.
        QVERIFY(c->isValid());
    });
    // Checked again after the coroutine ends, in case handle() ran late.
    QCOMPARE(stats.handled, 0);
}

namespace {

// Counts the server's "accept() failed" warnings; it is atomic because the message handler may be
// called from any thread.
QAtomicInt acceptBackoffWarnings;
// The handler that was installed before countAcceptBackoffs, which receives every message after
// counting.
QtMessageHandler previousHandler = nullptr;

void countAcceptBackoffs(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // Counts only warnings in the "ovix.socket" category whose text starts with "accept() failed".
    if (type == QtWarningMsg && qstrcmp(context.category, "ovix.socket") == 0
        && message.startsWith(QLatin1String("accept() failed")))
        acceptBackoffWarnings.ref();
    // Forwards every message, counted or not, so the usual test output still appears.
    previousHandler(type, context, message);
}

// Lowers the descriptor limit and takes every descriptor left under it;
// gives them all back and restores the limit when it goes.
class DescriptorShortage
{
public:
    // Sets the soft limit 16 above the highest open descriptor, then opens /dev/null until open()
    // fails; for example, if descriptor 40 is the highest open one, the limit becomes 56 and each
    // free number below 56 gets taken.
    DescriptorShortage()
    {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        rlimit lowered = saved;
        lowered.rlim_cur = rlim_t(highestOpen() + 16);
        ok = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
        for (int fd; ok && (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            taken.append(fd);
        // ok holds only if the loop stopped because the process reached its descriptor limit
        // (EMFILE), not for some other reason.
        ok = ok && errno == EMFILE;
    }
    ~DescriptorShortage() { end(); }
    // Closes every descriptor taken and restores the saved limit; clearing the list makes a second
    // call from the destructor close nothing twice.
    void end()
    {
        for (int fd : qAsConst(taken))
            ::close(fd);
        taken.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved);
    }
    bool ok = false;

private:
    // Reads the descriptor numbers from /proc/self/fd on Linux; QDir::System also lists entries
    // such as sockets and pipes, which QDir::Files alone would leave out.
    static int highestOpen()
    {
        int highest = 0;
        const QStringList fds = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System);
        for (const QString &name : fds)
            highest = qMax(highest, name.toInt());
        return highest;
    }
    rlimit saved;
    QList<int> taken;
};

} // namespace

// The process runs out of descriptors while a client waits in the backlog.
// The server must not give up: once descriptors are free again it takes
// the client and serves it.
void tst_SocketServer::servesOnAfterRunningOutOfDescriptors()
{
    TcpServer<EchoHandler> server(HostAddress::LocalHost, 0);
    QVERIFY(server.start());
    // The client socket is created before the shortage, so it already has its descriptor when the
    // limit is reached.
    QSharedPointer<Socket> c(new Socket(HostAddress::IPv4Protocol));
    acceptBackoffWarnings.storeRelaxed(0);
    previousHandler = qInstallMessageHandler(countAcceptBackoffs);
    runInCoroutine([&] {
        DescriptorShortage shortage;
        QVERIFY(shortage.ok);
        // The connection completes into the listen backlog even though the server cannot accept it
        // for lack of a descriptor.
        QVERIFY(c->connect(HostAddress(HostAddress::LocalHost), server.serverPort()));
        // Waits up to about 5 s for the first back-off warning, and stops early if the server
        // quits.
        for (int i = 0; i < 5000 && acceptBackoffWarnings.loadRelaxed() == 0 && server.started.isSet(); ++i)
            Coroutine::msleep(1);
        // Frees the descriptors so the server's next accept() attempt can succeed and serve the
        // waiting client.
        shortage.end();
        QVERIFY(acceptBackoffWarnings.loadRelaxed() > 0);
        QVERIFY(server.started.isSet());
        QCOMPARE(c->sendall(QByteArray("again")), 5);
        QCOMPARE(c->recvall(5), QByteArray("again"));
    });
    // Restores the previous handler so later tests do not log through countAcceptBackoffs.
    qInstallMessageHandler(previousHandler);
    QVERIFY(server.started.isSet());
}

void tst_SocketServer::rejectedRequestIsClosed()
{
    VerifyingServer server(HostAddress::LocalHost, 0);
    // Every connection is refused at verifyRequest(), so none reaches a handler.
    server.accept = false;
    QVERIFY(server.start());
    runInCoroutine([&] {
        QSharedPointer<Socket> c = connectTo(server.serverPort());
        QVERIFY(c);
        char buf[4];
        // A rejected connection is closed at once, and the client reads 0 bytes.
        QCOMPARE(c->recv(buf, sizeof(buf)), 0);
    });
    QCOMPARE(server.verified, 1);
}

void tst_SocketServer::destroyingServerEndsConnections()
{
    // Held in a shared pointer so the test can destroy the server while a client is still
    // connected.
    auto server = QSharedPointer<TcpServer<EchoHandler>>::create(HostAddress::LocalHost, 0);
    QVERIFY(server->start());
    runInCoroutine([&] {
        QSharedPointer<Socket> c = connectTo(server->serverPort());
        QVERIFY(c);
        QCOMPARE(c->sendall(QByteArray("x")), 1);
        QCOMPARE(c->recvall(1), QByteArray("x"));
        server.reset(); // kills the accept loop and the handler, closing the connection
        char buf[4];
        // Reading 0 bytes shows that destroying the server also closed the connection it was
        // serving.
        QCOMPARE(c->recv(buf, sizeof(buf)), 0);
    });
}

void tst_SocketServer::serveForeverRunsInCaller()
{
    TcpServer<EchoHandler> server(HostAddress::LocalHost, 0);
    bool returned = false;
    CoroutineGroup group;
    // serveForever() runs the accept loop in the spawned coroutine and returns only after stop();
    // it was never started with start().
    group.spawn([&] { returned = server.serveForever(); });
    runInCoroutine([&] {
        // Gives serveForever() time to bind and set started before the test connects.
        Coroutine::msleep(5);
        QVERIFY(server.started.isSet());
        QSharedPointer<Socket> c = connectTo(server.serverPort());
        QVERIFY(c);
        QCOMPARE(c->sendall(QByteArray("ok")), 2);
        QCOMPARE(c->recvall(2), QByteArray("ok"));
        server.stop();
    });
    // Waits for serveForever() to return after stop() and checks its true result.
    group.joinall();
    QVERIFY(returned);
    QVERIFY(server.stopped.isSet());
}

void tst_SocketServer::callersTimeLimitPassesThroughHandler()
{
    // A handler run on the caller's own coroutine, waiting for a client that
    // sends nothing: the caller's limit reaches the caller.
    Stats stats;
    // This server is never started; it only carries the user data that runRequestHandler hands to
    // the handler.
    TcpServer<EchoHandler> server(HostAddress::LocalHost, 0);
    server.setUserData(&stats);
    runInCoroutine([&] {
        // A plain listener with a backlog of 1 provides one accepted socket to pass to the handler
        // by hand.
        QScopedPointer<Socket> listener(Socket::createServer(HostAddress::LocalHost, 0, 1));
        QVERIFY(listener);
        QSharedPointer<Socket> client = connectTo(listener->localPort());
        QVERIFY(client);
        QSharedPointer<SocketLike> served = asSocketLike(listener->accept());
        QVERIFY(served);
        bool timedOut = false;
        try {
            // The 0.05 s limit belongs to this coroutine; the client sends nothing, so
            // EchoHandler's recv() blocks until the limit throws TimeoutException through
            // runRequestHandler.
            Timeout limit(0.05f);
            runRequestHandler<EchoHandler>(served, &server);
        } catch (TimeoutException &) {
            timedOut = true;
        }
        QVERIFY(timedOut);
        // The timeout still let finish() run once, and the client reads 0 because the served
        // socket was closed.
        QCOMPARE(stats.handled, 1);
        QCOMPARE(stats.finished, 1);
        char buf[8];
        QCOMPARE(client->recv(buf, sizeof(buf)), 0);
    });
}

QTEST_GUILESS_MAIN(tst_SocketServer)

#include "tst_socket_server.moc"
