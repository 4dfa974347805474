/*
 * Tests the coroutine-based Socket: TCP and UDP state changes, error codes and their strings,
 * connecting by name through SocketDnsCache, options, multicast, batched datagrams and vectored
 * sends, and interruption of blocked calls by close, deletion, timeout or kill. Any call that may
 * block runs inside runInCoroutine or a CoroutineGroup. init records the number of open
 * descriptors, and cleanup waits for that number to return and checks that the event loop holds no
 * leftovers, so every test must release every socket it makes. The same vectored-send checks also
 * run over the in-memory MemorySocket pair, which stands in for any stream that is not a Socket.
 */
#include <QtTest/QtTest>
#include <QtCore/QDir>
#include <QtCore/QProcess>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sched.h>
#include <unistd.h>
#include <limits>
#include <thread>
#include "ovix/coroutine_utils.h"
#include "common/coroutine_check.h"
#include "ovix/socket_utils.h"
#include "common/memory_socket.h"

using namespace ovix;
using ovixtest::runInCoroutine;
using ovixtest::openDescriptors;

namespace {

// A connected TCP pair over loopback: the client and the accepted socket.
struct TcpPair
{
    // The listening socket stays alive with the pair, so its port remains bound while the pair is
    // in use.
    QSharedPointer<Socket> server;
    QSharedPointer<Socket> client;
    QSharedPointer<Socket> accepted;
};

// Creates a server on a free port with a backlog of 50, then connects a client of the same
// protocol while a spawned coroutine accepts. If creating the server or connecting fails, the
// members stay null; every caller checks accepted with QVERIFY before using the pair.
TcpPair makeTcpPair(HostAddress::SpecialAddress where = HostAddress::LocalHost)
{
    TcpPair pair;
    // Port 0 lets the system pick a free port, which is read back through localPort().
    pair.server.reset(Socket::createServer(where, 0, 50));
    if (!pair.server)
        return pair;
    pair.client.reset(new Socket(pair.server->protocol()));
    const quint16 port = pair.server->localPort();
    // Both accept and connect may block, so they run in coroutines. The group is joined only after
    // a successful connect, so a failed connect never waits for an accept that cannot happen.
    runInCoroutine([&] {
        CoroutineGroup group;
        group.spawn([&] { pair.accepted.reset(pair.server->accept()); });
        if (pair.client->connect(HostAddress(where), port))
            group.joinall();
    });
    return pair;
}

// Pieces of the given sizes cut from one patterned array, so that the
// receiver can check every byte and its place.
struct Pieces
{
    // The pieces point into this buffer, so it must not be changed or reallocated after cutting.
    QByteArray whole;
    QVector<SocketPiece> pieces;
};

// Sums the sizes, fills each byte from a formula of its index, then slices consecutive ranges in
// order. For sizes {5, 7} that gives a 12-byte array with pieces at offset 0 (5 bytes) and offset
// 5 (7 bytes). Zero sizes produce empty pieces at the current offset. Because each byte depends on
// its index, any shifted, dropped or reordered range fails the final comparison.
Pieces cutPieces(const QVector<int> &sizes)
{
    Pieces p;
    int total = 0;
    for (int size : sizes)
        total += size;
    p.whole.resize(total);
    for (int i = 0; i < total; ++i)
        p.whole[i] = char((quint32(i) * 131u + quint32(i >> 11)) & 0xffu);
    int offset = 0;
    for (int size : sizes) {
        p.pieces.append(SocketPiece { p.whole.constData() + offset, size });
        offset += size;
    }
    return p;
}

} // namespace

// Registers QVector<int> so that it can serve as a test-data column.
Q_DECLARE_METATYPE(QVector<int>)

class tst_Socket : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void createServerOnAnyListensOnChosenPort();
    void connectAndExchange();
    void urisNameBothEnds();
    void recvReturnsZeroWhenPeerCloses_data();
    void recvReturnsZeroWhenPeerCloses();
    void recvallIsShortAtClose();
    void closeWakesBlockedRecv();
    void destroyingWakesBlockedRecv();
    void bulkTransferSurvivesShortWrites();
    void connectionRefused();
    void secondBindIsAddressInUse();
    void listenNeedsBind();
    void zeroLengthDatagramNeverWakesRecvfrom();
    void oversizeDatagramIsTooLarge();
    void datagramRoundTripAndTruncation();
    void datagramBatches();
    void unresolvableNameIsHostNotFound();
    void ipv4SocketRefusesIpv6OnlyName();
    void connectByNameUsesDnsCache();
    void interruptedLookupRestoresState_data();
    void interruptedLookupRestoresState();
    void connectByNameTriesEveryAddress_data();
    void connectByNameTriesEveryAddress();
    void closedWhileConnectingByNameStaysClosed();
    void unknownZoneIsRefused_data();
    void unknownZoneIsRefused();
    void dnsCacheKeepsOnlySuccesses();
    void createConnectionHelpers();
    void ipv6Loopback();
    void optionsRefusedAndApplied();
    void multicastChecks();
    void multicastJoinAndLeaveOnARealInterface();
    void adoptedDescriptorReadsItsAddresses();
    void sendAfterPeerResetFails();
    void sendallvKeepsPiecesInOrder_data();
    void sendallvKeepsPiecesInOrder();
    void sendallvRefusesBadPieces();
    void sendallvToClosedPeerFails();
    void destroyingWakesBlockedSendallv();
    void socketLikeForwards();
    void timeoutInterruptsRecvAndLeavesSocketUsable();
    void killedReaderLetsTheNextOneIn();
    void memoryPairCutsReads_data();
    void memoryPairCutsReads();
    void memoryPairFailsOnDemand();

private:
    // The descriptor count taken before each test, which cleanup compares against.
    int fdsBefore = 0;
};

void tst_Socket::init()
{
    fdsBefore = openDescriptors();
}

// Every test leaves no socket and no coroutine behind.
void tst_Socket::cleanup()
{
    // No coroutine, watcher, timer or call is left on the loop.
    OVIX_VERIFY_CLEAN();
    // QTRY_COMPARE retries for a while, so descriptors that are released slightly after the test
    // body returns still count as released.
    QTRY_COMPARE(openDescriptors(), fdsBefore);
}

// Socket::createServer with Any listens over IPv4 on a port the system picks, and turns on address
// reuse.
void tst_Socket::createServerOnAnyListensOnChosenPort()
{
    QScopedPointer<Socket> s(Socket::createServer(HostAddress::Any, 0, 50));
    QVERIFY(s);
    QCOMPARE(s->state(), Socket::ListeningState);
    QCOMPARE(s->protocol(), HostAddress::IPv4Protocol);
    QCOMPARE(s->type(), Socket::TcpSocket);
    QVERIFY(s->localPort() != 0);
    QVERIFY(s->isValid());
    QCOMPARE(s->option(Socket::AddressReusable).toInt(), 1);
}

// Each end's peer port matches the other end's local port. recvall(4) waits for exactly four
// bytes, while recv(100) returns whatever has arrived.
void tst_Socket::connectAndExchange()
{
    TcpPair p = makeTcpPair();
    QVERIFY(p.accepted);
    QCOMPARE(p.client->state(), Socket::ConnectedState);
    QCOMPARE(p.accepted->state(), Socket::ConnectedState);
    QCOMPARE(p.accepted->peerPort(), p.client->localPort());
    QCOMPARE(p.client->peerPort(), p.server->localPort());
    QVERIFY(p.accepted->peerAddress() == HostAddress(HostAddress::LocalHost));
    runInCoroutine([&] {
        QCOMPARE(p.client->sendall(QByteArray("ping")), 4);
        QCOMPARE(p.accepted->recvall(4), QByteArray("ping"));
        QCOMPARE(p.accepted->send(QByteArray("pong")), 4);
        QCOMPARE(p.client->recv(100), QByteArray("pong"));
    });
}

void tst_Socket::urisNameBothEnds()
{
    TcpPair p = makeTcpPair();
    QVERIFY(p.accepted);
    QCOMPARE(p.client->peerAddressURI(), QStringLiteral("tcp://127.0.0.1:%1").arg(p.server->localPort()));
    QCOMPARE(p.accepted->localAddressURI(), p.client->peerAddressURI());
    QScopedPointer<Socket> udp(new Socket(HostAddress::IPv4Protocol, Socket::UdpSocket));
    QVERIFY(udp->bind(HostAddress::LocalHost, 0));
    QCOMPARE(udp->localAddressURI(), QStringLiteral("udp://127.0.0.1:%1").arg(udp->localPort()));
}

// The same end-of-stream check runs through both receive calls.
void tst_Socket::recvReturnsZeroWhenPeerCloses_data()
{
    QTest::addColumn<bool>("datagramCall");
    QTest::newRow("recv") << false;
    // On a stream, an empty result is the end, not an empty datagram.
    QTest::newRow("recvfrom") << true;
}

// When the peer closes, the read returns 0, sets RemoteHostClosedError, releases the descriptor
// and returns the socket to UnconnectedState. The send and receive calls that follow fail with -1.
void tst_Socket::recvReturnsZeroWhenPeerCloses()
{
    QFETCH(bool, datagramCall);
    TcpPair p = makeTcpPair();
    QVERIFY(p.accepted);
    runInCoroutine([&] {
        p.accepted->close();
        char buf[16];
        HostAddress from;
        quint16 port = 0;
        QCOMPARE(datagramCall ? p.client->recvfrom(buf, sizeof(buf), &from, &port)
                              : p.client->recv(buf, sizeof(buf)),
                 0);
        QCOMPARE(p.client->error(), Socket::RemoteHostClosedError);
        QCOMPARE(p.client->errorString(), QStringLiteral("The remote host closed the connection"));
        QCOMPARE(p.client->fileno(), qintptr(-1));
        QCOMPARE(p.client->state(), Socket::UnconnectedState);
        // The first error is final.
        QCOMPARE(p.client->recv(buf, sizeof(buf)), -1);
        QCOMPARE(p.client->send("x", 1), -1);
    });
}

// recvall returns the count that actually arrived, 60 of the 100 asked for, and leaves the close
// recorded as the error.
void tst_Socket::recvallIsShortAtClose()
{
    TcpPair p = makeTcpPair();
    QVERIFY(p.accepted);
    runInCoroutine([&] {
        QCOMPARE(p.accepted->sendall(QByteArray(60, 'a')), 60);
        p.accepted->close();
        char buf[100];
        QCOMPARE(p.client->recvall(buf, 100), 60);
        QCOMPARE(p.client->error(), Socket::RemoteHostClosedError);
    });
}

// The reader is spawned first, and the 10 ms sleep lets it block in recv. close() from another
// coroutine then wakes it with -1 and SocketAccessError, whose string is "Permission denied".
void tst_Socket::closeWakesBlockedRecv()
{
    TcpPair p = makeTcpPair();
    QVERIFY(p.accepted);
    qint32 result = 0;
    CoroutineGroup group;
    group.spawn([&] {
        char buf[16];
        result = p.client->recv(buf, sizeof(buf));
    });
    runInCoroutine([&] {
        Coroutine::msleep(10); // the reader is waiting now
        p.client->close();
    });
    group.joinall();
    QCOMPARE(result, -1);
    QCOMPARE(p.client->error(), Socket::SocketAccessError);
    QCOMPARE(p.client->errorString(), QStringLiteral("Permission denied"));
}

void tst_Socket::destroyingWakesBlockedRecv()
{
    TcpPair p = makeTcpPair();
    QVERIFY(p.accepted);
    qint32 result = 0;
    Socket *raw = p.client.data();
    CoroutineGroup group;
    // The reader captures a raw pointer by value, because p.client is reset while the reader is
    // still blocked on it.
    group.spawn([&result, raw] {
        char buf[16];
        result = raw->recv(buf, sizeof(buf));
    });
    runInCoroutine([&] {
        Coroutine::msleep(10);
        // ignoreMessage must come before the reset, or the warning raised by the destructor would
        // fail the test.
        QTest::ignoreMessage(QtWarningMsg, "socket is deleted while receiving or sending.");
        p.client.reset();
    });
    group.joinall();
    QCOMPARE(result, -1);
}

// 4 MiB plus 17 bytes is more than the socket buffers hold, so sendall must loop over partial
// writes while the reader coroutine in the same group drains the other end.
void tst_Socket::bulkTransferSurvivesShortWrites()
{
    TcpPair p = makeTcpPair();
    QVERIFY(p.accepted);
    QByteArray data(4 * 1024 * 1024 + 17, Qt::Uninitialized);
    for (int i = 0; i < data.size(); ++i)
        data[i] = char(i * 31 + (i >> 13));
    QByteArray received;
    CoroutineGroup group;
    group.spawn([&] { QCOMPARE(p.client->sendall(data), data.size()); });
    group.spawn([&] {
        received = p.accepted->recvall(data.size());
    });
    group.joinall();
    QCOMPARE(received.size(), data.size());
    QVERIFY(received == data);
}

// The inner scope destroys the server, so its port is known but nothing listens there any longer.
void tst_Socket::connectionRefused()
{
    quint16 port;
    {
        QScopedPointer<Socket> s(Socket::createServer(HostAddress::LocalHost, 0, 1));
        QVERIFY(s);
        port = s->localPort();
    }
    runInCoroutine([&] {
        Socket s;
        QVERIFY(!s.connect(HostAddress(HostAddress::LocalHost), port));
        QCOMPARE(s.error(), Socket::ConnectionRefusedError);
        QCOMPARE(s.errorString(), QStringLiteral("Connection refused"));
        QCOMPARE(s.state(), Socket::UnconnectedState);
        Socket::SocketError error = Socket::NoError;
        // createConnection returns null and reports the cause through its error out-parameter.
        QVERIFY(!Socket::createConnection(HostAddress(HostAddress::LocalHost), port, &error));
        QCOMPARE(error, Socket::ConnectionRefusedError);
    });
}

// A second bind to an occupied port fails with AddressInUseError and leaves the socket
// unconnected; createServer on that port returns null.
void tst_Socket::secondBindIsAddressInUse()
{
    QScopedPointer<Socket> first(Socket::createServer(HostAddress::LocalHost, 0, 10));
    QVERIFY(first);
    Socket second;
    QVERIFY(!second.bind(HostAddress::LocalHost, first->localPort()));
    QCOMPARE(second.error(), Socket::AddressInUseError);
    QCOMPARE(second.errorString(), QStringLiteral("The bound address is already in use"));
    QCOMPARE(second.state(), Socket::UnconnectedState);
    QVERIFY(!Socket::createServer(HostAddress::LocalHost, first->localPort(), 10));
}

// Traces the state machine: listen needs BoundState, bind works only from UnconnectedState, and
// close returns the socket to UnconnectedState with no descriptor and port 0, after which accept
// returns null.
void tst_Socket::listenNeedsBind()
{
    Socket s;
    QVERIFY(!s.listen(5));
    QVERIFY(s.bind(HostAddress::LocalHost, 0));
    QCOMPARE(s.state(), Socket::BoundState);
    QVERIFY(s.localPort() != 0);
    QVERIFY(!s.bind(HostAddress::LocalHost, 0)); // only from the unconnected state
    QVERIFY(s.listen(5));
    QCOMPARE(s.state(), Socket::ListeningState);
    s.close();
    QCOMPARE(s.state(), Socket::UnconnectedState);
    QCOMPARE(s.fileno(), qintptr(-1));
    QCOMPARE(s.localPort(), quint16(0));
    QVERIFY(!s.accept());
}

void tst_Socket::zeroLengthDatagramNeverWakesRecvfrom()
{
    Socket receiver(HostAddress::IPv4Protocol, Socket::UdpSocket);
    QVERIFY(receiver.bind(HostAddress::LocalHost, 0));
    const quint16 port = receiver.localPort();
    // An empty datagram cannot be sent through sendto() (size must be > 0),
    // so it goes out through the system directly.
    const int raw = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    QVERIFY(raw >= 0);
    sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // This queues a zero-length datagram ahead of the real one.
    QCOMPARE(::sendto(raw, "", 0, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)), ssize_t(0));
    QByteArray got;
    HostAddress from;
    quint16 fromPort = 0;
    CoroutineGroup group;
    // The reader starts with the empty datagram already queued. After 20 ms it has still returned
    // nothing, and only "data" wakes it, so empty datagrams are skipped rather than returned as an
    // empty result.
    group.spawn([&] { got = receiver.recvfrom(100, &from, &fromPort); });
    runInCoroutine([&] {
        Coroutine::msleep(20);
        QCOMPARE(got, QByteArray()); // still waiting
        QCOMPARE(::sendto(raw, "data", 4, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)), ssize_t(4));
    });
    group.joinall();
    ::close(raw);
    QCOMPARE(got, QByteArray("data"));
    QVERIFY(from == HostAddress(HostAddress::LocalHost));
    QVERIFY(fromPort != 0);
}

// 70000 bytes is above the largest payload a UDP datagram over IPv4 can carry, so sendto fails.
void tst_Socket::oversizeDatagramIsTooLarge()
{
    Socket s(HostAddress::IPv4Protocol, Socket::UdpSocket);
    runInCoroutine([&] {
        const QByteArray huge(70000, 'x');
        QCOMPARE(s.sendto(huge, HostAddress(HostAddress::LocalHost), 9), -1);
        QCOMPARE(s.error(), Socket::DatagramTooLargeError);
        QCOMPARE(s.errorString(), QStringLiteral("Datagram was too large to send"));
        // A UDP socket stays usable after the error.
        QVERIFY(s.fileno() > 0);
    });
}

// A UDP socket comes with the broadcast option on. A datagram read into a smaller buffer is cut to
// that buffer, and its remaining bytes are dropped: the next recvfrom returns the following
// datagram, "second", not the rest of "hello world".
void tst_Socket::datagramRoundTripAndTruncation()
{
    Socket a(HostAddress::IPv4Protocol, Socket::UdpSocket);
    Socket b(HostAddress::IPv4Protocol, Socket::UdpSocket);
    QVERIFY(b.bind(HostAddress::LocalHost, 0));
    QCOMPARE(b.option(Socket::BroadcastSocketOption).toInt(), 1);
    runInCoroutine([&] {
        QCOMPARE(a.localPort(), quint16(0));
        QCOMPARE(a.sendto(QByteArray("hello world"), HostAddress(HostAddress::LocalHost), b.localPort()), 11);
        // An unbound UDP socket gets its local port from the first sendto.
        QVERIFY(a.localPort() != 0); // bound implicitly by the first sendto
        HostAddress from;
        quint16 port = 0;
        char buf[5];
        QCOMPARE(b.recvfrom(buf, 5, &from, &port), 5);
        QCOMPARE(QByteArray(buf, 5), QByteArray("hello"));
        QCOMPARE(port, a.localPort());
        QCOMPARE(a.sendto(QByteArray("second"), HostAddress(HostAddress::LocalHost), b.localPort()), 6);
        QCOMPARE(b.recvfrom(100, &from, &port), QByteArray("second"));
        // An IPv4 socket refuses IPv6 destinations, mapped ones included.
        QCOMPARE(a.sendto(QByteArray("x"), HostAddress("::ffff:127.0.0.1"), b.localPort()), -1);
        QCOMPARE(a.error(), Socket::UnsupportedSocketOperationError);
        QCOMPARE(a.errorString(), QStringLiteral("Protocol type not supported"));
    });
}

// Batches keep each datagram's bytes, length and sender, in order; a batch
// that fills exactly does not count as drained, a short one does, and both
// still wake for what comes later.
void tst_Socket::datagramBatches()
{
    // Two senders, a and c, let the batch show that each datagram keeps its own sender's port.
    Socket a(HostAddress::IPv4Protocol, Socket::UdpSocket);
    Socket c(HostAddress::IPv4Protocol, Socket::UdpSocket);
    Socket b(HostAddress::IPv4Protocol, Socket::UdpSocket);
    QVERIFY(b.bind(HostAddress::LocalHost, 0));
    const HostAddress local(HostAddress::LocalHost);
    char storage[4][16];
    SocketDatagram batch[4];
    // recvfromMany overwrites each slot's size with the received length, so prepare resets the
    // data pointers and room before every batch. Only the first slot's room varies.
    auto prepare = [&](int firstRoom) {
        for (int i = 0; i < 4; ++i) {
            batch[i].data = storage[i];
            batch[i].size = i == 0 ? firstRoom : 16;
        }
    };
    // Reads a slot through the length that the last receive stored in it.
    auto text = [&](int i) { return QByteArray(batch[i].data, batch[i].size); };
    runInCoroutine([&] {
        const SocketPiece three[] = { { "one", 3 }, { "twotwo", 6 }, { "three", 5 } };
        // sendtoMany sends each piece as a separate datagram and returns how many it sent.
        QCOMPARE(a.sendtoMany(three, 3, local, b.localPort()), 3);
        QVERIFY(a.localPort() != 0); // bound implicitly by the first send
        QCOMPARE(c.sendto(QByteArray("c-first"), local, b.localPort()), 7);

        prepare(16);
        // Four datagrams are queued and there are four slots, so the batch comes back full.
        QCOMPARE(b.recvfromMany(batch, 4), 4);
        const QByteArray expected[] = { "one", "twotwo", "three", "c-first" };
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(text(i), expected[i]);
            QCOMPARE(batch[i].address, local);
            QCOMPARE(batch[i].port, i < 3 ? a.localPort() : c.localPort());
        }

        // Full, so not known to be drained: the next call reads, finds
        // nothing and waits.
        int got = 0;
        CoroutineGroup reader;
        // Room 4 in the first slot cuts the 15-byte datagram to "a lo" below.
        prepare(4);
        reader.spawn([&] { got = b.recvfromMany(batch, 4); });
        Coroutine::msleep(20);
        QCOMPARE(got, 0);
        QCOMPARE(a.sendto(QByteArray("a long datagram"), local, b.localPort()), 15);
        QCOMPARE(c.sendto(QByteArray("x"), local, b.localPort()), 1);
        reader.joinall();
        // Only two datagrams arrive for four slots, so this batch is short.
        QCOMPARE(got, 2);
        QCOMPARE(text(0), QByteArray("a lo")); // cut to its room, as recvfrom cuts it
        QCOMPARE(text(1), QByteArray("x"));
        QCOMPARE(batch[1].port, c.localPort());

        // Short, so drained: the next call waits before it reads, and a
        // refused batch sends nothing meanwhile.
        const SocketPiece bad[] = { { "ok", 2 }, { "", 0 } };
        const SocketPiece nullData[] = { { nullptr, 2 } };
        // A zero-length piece, a null pointer with a non-zero size, and a count of 0 are each
        // refused with -1. The later reader receives only "late", which shows none of them sent
        // anything.
        QCOMPARE(a.sendtoMany(bad, 2, local, b.localPort()), -1);
        QCOMPARE(a.sendtoMany(nullData, 1, local, b.localPort()), -1);
        QCOMPARE(a.sendtoMany(bad, 0, local, b.localPort()), -1);
        got = 0;
        prepare(16);
        reader.spawn([&] { got = b.recvfromMany(batch, 4); });
        Coroutine::msleep(20);
        QCOMPARE(got, 0);
        QCOMPARE(a.sendto(QByteArray("late"), local, b.localPort()), 4);
        reader.joinall();
        QCOMPARE(got, 1);
        QCOMPARE(text(0), QByteArray("late"));

        // A closed socket fails the waiting reader instead of leaving it.
        got = 0;
        reader.spawn([&] { got = b.recvfromMany(batch, 4); });
        Coroutine::msleep(20);
        // close() from the main coroutine wakes the reader that is blocked on the batch.
        b.close();
        reader.joinall();
        QCOMPARE(got, -1);
    });
}

void tst_Socket::unresolvableNameIsHostNotFound()
{
    runInCoroutine([&] {
        Socket s;
        // The resolver rejects a name with an empty label locally.
        QVERIFY(!s.connect(QStringLiteral("no..such..host"), 80));
        QCOMPARE(s.error(), Socket::HostNotFoundError);
        QCOMPARE(s.errorString(), QStringLiteral("Host not found."));
        QCOMPARE(s.state(), Socket::UnconnectedState);
        Socket::SocketError error = Socket::NoError;
        QVERIFY(!Socket::createConnection(QStringLiteral("no..such..host"), 80, &error));
        QCOMPARE(error, Socket::HostNotFoundError);
    });
}

// The cache maps the name only to ::1. An IPv4 socket's connect reports
// UnsupportedSocketOperationError, while createConnection restricted to IPv4 reports
// HostNotFoundError instead.
void tst_Socket::ipv4SocketRefusesIpv6OnlyName()
{
    auto cache = QSharedPointer<SocketDnsCache>::create();
    cache->addHost(QStringLiteral("v6only.test"), HostAddress(HostAddress::LocalHostIPv6));
    runInCoroutine([&] {
        Socket s(HostAddress::IPv4Protocol);
        QVERIFY(!s.connect(QStringLiteral("v6only.test"), 80, cache));
        QCOMPARE(s.error(), Socket::UnsupportedSocketOperationError);
        QCOMPARE(s.errorString(), QStringLiteral("No host with protocol(1) not found."));
        Socket::SocketError error = Socket::NoError;
        QVERIFY(!Socket::createConnection(QStringLiteral("v6only.test"), 80, &error, cache, HostAddress::IPv4Protocol));
        QCOMPARE(error, Socket::HostNotFoundError);
    });
}

void tst_Socket::connectByNameUsesDnsCache()
{
    QScopedPointer<Socket> server(Socket::createServer(HostAddress::LocalHost, 0, 10));
    QVERIFY(server);
    auto cache = QSharedPointer<SocketDnsCache>::create();
    cache->addHost(QStringLiteral("peer.test"),
                   QList<HostAddress>() << HostAddress(HostAddress::LocalHostIPv6) << HostAddress(HostAddress::LocalHost));
    runInCoroutine([&] {
        Socket s(HostAddress::IPv4Protocol);
        QVERIFY(s.connect(QStringLiteral("peer.test"), server->localPort(), cache));
        QCOMPARE(s.state(), Socket::ConnectedState);
        QScopedPointer<Socket> accepted(server->accept());
        QVERIFY(accepted);
    });
}

// Each row interrupts the lookup in a different way: kill with no exception, or kill with a
// TimeoutException.
void tst_Socket::interruptedLookupRestoresState_data()
{
    QTest::addColumn<bool>("timeout");
    QTest::newRow("killed") << false;
    QTest::newRow("timed out") << true;
}

// The lookup of "localhost" runs in a worker thread, so the connecting
// coroutine waits there; the second coroutine, started in the same pass,
// interrupts it. The answer may still win that race on a busy machine, so
// a round where it did is simply tried again.
void tst_Socket::interruptedLookupRestoresState()
{
    QFETCH(bool, timeout);
    QScopedPointer<Socket> server(Socket::createServer(HostAddress::LocalHost, 0, 10));
    QVERIFY(server);
    const quint16 port = server->localPort();
    QScopedPointer<Socket> s;
    bool interrupted = false;
    // Up to 20 rounds are tried. Each round uses a fresh socket and stops once an interruption
    // lands during the lookup.
    for (int round = 0; round < 20 && !interrupted; ++round) {
        s.reset(new Socket(HostAddress::IPv4Protocol));
        bool lookingUp = false;
        CoroutineGroup group;
        QSharedPointer<Coroutine> connector = group.spawn([&] {
            try {
                s->connect(QStringLiteral("localhost"), port);
            } catch (const TimeoutException &) {
                interrupted = true;
            } catch (const CoroutineExitException &) {
                interrupted = true;
                throw;
            }
        });
        group.spawn([&] {
            lookingUp = s->state() == Socket::HostLookupState;
            connector->kill(timeout ? static_cast<CoroutineException *>(new TimeoutException) : nullptr);
        });
        group.joinall();
        // Confirms that the interrupting coroutine ran while the connect was still in
        // HostLookupState.
        QVERIFY(lookingUp);
    }
    QVERIFY(interrupted);
    // After the interruption the socket is unconnected with no error recorded, and it can still
    // connect by a literal address.
    QCOMPARE(s->state(), Socket::UnconnectedState);
    QCOMPARE(s->error(), Socket::NoError);
    runInCoroutine([&] {
        QVERIFY(s->connect(QStringLiteral("127.0.0.1"), port));
        QCOMPARE(s->state(), Socket::ConnectedState);
        QScopedPointer<Socket> accepted(server->accept());
        QVERIFY(accepted);
    });
}

void tst_Socket::connectByNameTriesEveryAddress_data()
{
    QTest::addColumn<bool>("bindFirst");
    QTest::newRow("unbound") << false;
    QTest::newRow("bound") << true;
}

// 127.0.0.2 is loopback too, but nobody listens there: the first address is
// refused and the second one must still be tried, on a descriptor that
// keeps what the caller set up.
void tst_Socket::connectByNameTriesEveryAddress()
{
    QFETCH(bool, bindFirst);
    QScopedPointer<Socket> server(Socket::createServer(HostAddress::LocalHost, 0, 10));
    QVERIFY(server);
    const quint16 port = server->localPort();
    auto cache = QSharedPointer<SocketDnsCache>::create();
    cache->addHost(QStringLiteral("two.test"), QList<HostAddress>() << HostAddress("127.0.0.2") << HostAddress::LocalHost);
    cache->addHost(QStringLiteral("none.test"), QList<HostAddress>() << HostAddress("127.0.0.2") << HostAddress("127.0.0.3"));
    runInCoroutine([&] {
        Socket s(HostAddress::IPv4Protocol);
        // The option, and in the bound row the local port, must survive the failed first attempt,
        // which shows the retry used a descriptor that kept them.
        QVERIFY(s.setOption(Socket::LowDelayOption, 1));
        quint16 localPort = 0;
        if (bindFirst) {
            QVERIFY(s.bind(HostAddress::LocalHost, 0));
            localPort = s.localPort();
        }
        QVERIFY(s.connect(QStringLiteral("two.test"), port, cache));
        QCOMPARE(s.state(), Socket::ConnectedState);
        QCOMPARE(s.error(), Socket::NoError);
        QCOMPARE(s.peerAddress(), HostAddress(HostAddress::LocalHost));
        QCOMPARE(s.option(Socket::LowDelayOption).toInt(), 1);
        if (bindFirst)
            QCOMPARE(s.localPort(), localPort);
        QScopedPointer<Socket> accepted(server->accept());
        QVERIFY(accepted);
        QCOMPARE(s.sendall(QByteArray("second")), 6);
        QCOMPARE(accepted->recvall(6), QByteArray("second"));

        Socket refused(HostAddress::IPv4Protocol);
        if (bindFirst)
            QVERIFY(refused.bind(HostAddress::LocalHost, 0));
        QVERIFY(!refused.connect(QStringLiteral("none.test"), port, cache));
        QCOMPARE(refused.error(), Socket::ConnectionRefusedError);
        // When every address is refused, the error is ConnectionRefusedError and the socket goes
        // back to the state it had before connecting.
        QCOMPARE(refused.state(), bindFirst ? Socket::BoundState : Socket::UnconnectedState);
    });
}

// A listener with a full accept queue drops further SYNs, so the first
// address keeps the connecting coroutine waiting while another one closes
// the socket. The second address must not be tried on a new descriptor.
void tst_Socket::closedWhileConnectingByNameStaysClosed()
{
    QScopedPointer<Socket> server(Socket::createServer(HostAddress::LocalHost, 0, 1));
    QVERIFY(server);
    const quint16 port = server->localPort();
    // The queued clients are kept alive for the whole test, so the queue stays full.
    QList<QSharedPointer<Socket>> queued;
    runInCoroutine([&] {
        for (int i = 0; i < 2; ++i) {
            QSharedPointer<Socket> c(new Socket(HostAddress::IPv4Protocol));
            QVERIFY(c->connect(HostAddress(HostAddress::LocalHost), port));
            queued << c;
        }
    });
    auto cache = QSharedPointer<SocketDnsCache>::create();
    cache->addHost(QStringLiteral("two.test"), QList<HostAddress>() << HostAddress::LocalHost << HostAddress("127.0.0.2"));
    Socket s(HostAddress::IPv4Protocol);
    bool connected = true;
    bool connecting = false;
    CoroutineGroup group;
    // The connector runs first and blocks on the first address. The second coroutine sees
    // ConnectingState and closes the socket, after which connect must return false with no
    // descriptor left.
    group.spawn([&] { connected = s.connect(QStringLiteral("two.test"), port, cache); });
    group.spawn([&] {
        connecting = s.state() == Socket::ConnectingState;
        s.close();
    });
    group.joinall();
    QVERIFY(connecting);
    QVERIFY(!connected);
    QCOMPARE(s.fileno(), qintptr(-1));
    QCOMPARE(s.state(), Socket::UnconnectedState);
}

// A zone naming no interface must not quietly become "no zone", which would
// let the kernel route the datagram wherever it likes.
void tst_Socket::unknownZoneIsRefused_data()
{
    QTest::addColumn<QString>("zone");
    QTest::newRow("unknown name") << "nosuchif0";
    // A leading sign keeps the zone from being read as an interface index.
    QTest::newRow("signed number") << "+1";
}

// Skips when IPv6 loopback is missing. The unknown zone is kept as text in scopeId, yet sendto,
// bind and connect each refuse it with SocketAddressNotAvailableError.
void tst_Socket::unknownZoneIsRefused()
{
    QFETCH(QString, zone);
    {
        Socket probe(HostAddress::IPv6Protocol);
        if (probe.fileno() < 0 || !probe.bind(HostAddress::LocalHostIPv6, 0))
            QSKIP("this machine has no IPv6 loopback");
    }
    const HostAddress nowhere(QStringLiteral("fe80::1%") + zone);
    QCOMPARE(nowhere.scopeId(), zone);
    runInCoroutine([&] {
        Socket udp(HostAddress::IPv6Protocol, Socket::UdpSocket);
        QCOMPARE(udp.sendto(QByteArray("x"), nowhere, 9), -1);
        QCOMPARE(udp.error(), Socket::SocketAddressNotAvailableError);
        QCOMPARE(udp.errorString(), QStringLiteral("The address is not available"));
        QVERIFY(!udp.bind(nowhere, 0));
        QCOMPARE(udp.error(), Socket::SocketAddressNotAvailableError);
        QCOMPARE(udp.state(), Socket::UnconnectedState);
        Socket tcp(HostAddress::IPv6Protocol);
        QVERIFY(!tcp.connect(nowhere, 9));
        QCOMPARE(tcp.error(), Socket::SocketAddressNotAvailableError);
        QCOMPARE(tcp.state(), Socket::UnconnectedState);
        // A zone that names the loopback interface is taken.
        Socket receiver(HostAddress::IPv6Protocol, Socket::UdpSocket);
        QVERIFY(receiver.bind(HostAddress::LocalHostIPv6, 0));
        Socket sender(HostAddress::IPv6Protocol, Socket::UdpSocket);
        // A zone that names a real interface, here the loopback, is resolved and the datagram goes
        // out.
        QCOMPARE(sender.sendto(QByteArray("lo"), HostAddress(QStringLiteral("::1%lo")), receiver.localPort()), 2);
        QCOMPARE(receiver.recvfrom(16, nullptr, nullptr), QByteArray("lo"));
    });
}

// Only successful lookups are kept: a literal IP is stored, a name that fails is not, and addHost
// replaces an earlier result for the same name.
void tst_Socket::dnsCacheKeepsOnlySuccesses()
{
    SocketDnsCache cache;
    runInCoroutine([&] {
        QCOMPARE(cache.resolve(QStringLiteral("127.0.0.1")), QList<HostAddress>() << HostAddress(HostAddress::LocalHost));
        QVERIFY(cache.hasHost(QStringLiteral("127.0.0.1")));
        QVERIFY(cache.resolve(QStringLiteral("no..such..host")).isEmpty());
        QVERIFY(!cache.hasHost(QStringLiteral("no..such..host")));
        // A name from the hosts file goes through the worker thread.
        const QList<HostAddress> local = cache.resolve(QStringLiteral("localhost"));
        QVERIFY(local.contains(HostAddress(HostAddress::LocalHost)));
        QVERIFY(cache.hasHost(QStringLiteral("localhost")));
        cache.addHost(QStringLiteral("localhost"), HostAddress("10.9.8.7"));
        QCOMPARE(cache.resolve(QStringLiteral("localhost")), QList<HostAddress>() << HostAddress("10.9.8.7"));
    });
}

// createConnection returns null for a null address, for port 0, or for a protocol that does not
// match the address.
void tst_Socket::createConnectionHelpers()
{
    QScopedPointer<Socket> server(Socket::createServer(HostAddress::LocalHost, 0, 10));
    QVERIFY(server);
    const quint16 port = server->localPort();
    runInCoroutine([&] {
        Socket::SocketError error = Socket::UnknownSocketError;
        QScopedPointer<Socket> c(Socket::createConnection(QStringLiteral("127.0.0.1"), port, &error));
        QVERIFY(c);
        QCOMPARE(error, Socket::NoError);
        QVERIFY(!Socket::createConnection(HostAddress(), port, &error));
        QVERIFY(!Socket::createConnection(HostAddress(HostAddress::LocalHost), 0, &error));
        QVERIFY(!Socket::createConnection(HostAddress(HostAddress::LocalHost), port, &error, HostAddress::IPv6Protocol));
        QScopedPointer<Socket> a1(server->accept());
        QVERIFY(a1);
        // Any factory will do: the hook of the other socket types.
        int made = 0;
        // The template createConnection builds its socket through the given factory; made counts
        // the calls, and exactly one is expected.
        std::function<Socket *(HostAddress::NetworkLayerProtocol)> factory =
                [&made](HostAddress::NetworkLayerProtocol protocol) {
                    ++made;
                    return new Socket(protocol);
                };
        QScopedPointer<Socket> c2(createConnection<Socket>(HostAddress(HostAddress::LocalHost), port, &error,
                                                            HostAddress::IPv4Protocol, factory));
        QVERIFY(c2);
        QCOMPARE(made, 1);
        QScopedPointer<Socket> a2(server->accept());
        QVERIFY(a2);
    });
    // With a backlog of 0, Socket::createServer still returns an IPv6 socket, but one that stays
    // in UnconnectedState rather than listening.
    QScopedPointer<Socket> unbound(Socket::createServer(HostAddress::AnyIPv6, 0, 0));
    QVERIFY(unbound);
    QCOMPARE(unbound->protocol(), HostAddress::IPv6Protocol);
    QCOMPARE(unbound->state(), Socket::UnconnectedState);
}

// Skips when no IPv6 loopback can be bound. The URI puts the IPv6 address in brackets.
void tst_Socket::ipv6Loopback()
{
    {
        Socket probe(HostAddress::IPv6Protocol);
        if (probe.fileno() < 0 || !probe.bind(HostAddress::LocalHostIPv6, 0))
            QSKIP("this machine has no IPv6 loopback");
    }
    TcpPair p = makeTcpPair(HostAddress::LocalHostIPv6);
    QVERIFY(p.accepted);
    QCOMPARE(p.client->protocol(), HostAddress::IPv6Protocol);
    QCOMPARE(p.client->peerAddressURI(), QStringLiteral("tcp://[::1]:%1").arg(p.server->localPort()));
    runInCoroutine([&] {
        QCOMPARE(p.client->sendall(QByteArray("six")), 3);
        QCOMPARE(p.accepted->recvall(3), QByteArray("six"));
    });
    // IPv6 sockets are IPv6-only: IPv4 destinations are refused.
    Socket v6(HostAddress::IPv6Protocol, Socket::UdpSocket);
    runInCoroutine([&] {
        QCOMPARE(v6.sendto(QByteArray("x"), HostAddress(HostAddress::LocalHost), 9), -1);
        QCOMPARE(v6.error(), Socket::UnsupportedSocketOperationError);
    });
}

// The type-of-service, max-streams and non-blocking options are refused, and reading an option
// that cannot be read gives -1. The receive buffer must be at least the size asked for. After
// close, every option call fails.
void tst_Socket::optionsRefusedAndApplied()
{
    Socket s;
    QVERIFY(!s.setOption(Socket::TypeOfServiceOption, 1));
    QVERIFY(!s.setOption(Socket::MaxStreamsSocketOption, 1));
    QVERIFY(!s.setOption(Socket::NonBlockingSocketOption, 1));
    QCOMPARE(s.option(Socket::TypeOfServiceOption).toInt(), -1);
    QVERIFY(s.setOption(Socket::LowDelayOption, 1));
    QCOMPARE(s.option(Socket::LowDelayOption).toInt(), 1);
    QVERIFY(s.setOption(Socket::KeepAliveOption, true));
    QCOMPARE(s.option(Socket::KeepAliveOption).toInt(), 1);
    QVERIFY(s.setOption(Socket::ReceiveBufferSizeSocketOption, 65536));
    QVERIFY(s.option(Socket::ReceiveBufferSizeSocketOption).toInt() >= 65536);
    s.close();
    QVERIFY(!s.setOption(Socket::LowDelayOption, 1));
    QCOMPARE(s.option(Socket::LowDelayOption).toInt(), -1);
}

// Each ignoreMessage is placed just before the call that warns. A join before bind, a join or
// leave across families, and any multicast call on TCP are all refused.
void tst_Socket::multicastChecks()
{
    Socket udp(HostAddress::IPv4Protocol, Socket::UdpSocket);
    QTest::ignoreMessage(QtWarningMsg, "Socket::joinMulticastGroup() should be called only at bound state.");
    QVERIFY(!udp.joinMulticastGroup(HostAddress("239.1.2.3")));
    QVERIFY(udp.bind(HostAddress::AnyIPv4, 0));
    QTest::ignoreMessage(QtWarningMsg, "Socket is IPv4 but join to an IPv6 group.");
    QVERIFY(!udp.joinMulticastGroup(HostAddress("ff02::1")));
    QTest::ignoreMessage(QtWarningMsg, "Socket is IPv4 but leave from an IPv6 group.");
    QVERIFY(!udp.leaveMulticastGroup(HostAddress("ff02::1")));
    Socket tcp;
    QVERIFY(tcp.bind(HostAddress::LocalHost, 0));
    QTest::ignoreMessage(QtWarningMsg, "Socket::joinMulticastGroup() only apply to UDP socket type.");
    QVERIFY(!tcp.joinMulticastGroup(HostAddress("239.1.2.3")));
    QTest::ignoreMessage(QtWarningMsg, "Socket::multicastInterface() only apply to UDP socket type.");
    QVERIFY(!tcp.multicastInterface().isValid());
    // The loopback interface may or may not carry multicast; when it does,
    // joining and leaving through it must work.
    const QList<NetworkInterface> all = NetworkInterface::allInterfaces();
    // Loopback is used only when it reports multicast, so on other machines this loop checks
    // nothing.
    for (const NetworkInterface &iface : all) {
        if ((iface.flags() & NetworkInterface::IsLoopBack) && (iface.flags() & NetworkInterface::CanMulticast)) {
            QVERIFY(udp.joinMulticastGroup(HostAddress("239.1.2.3"), iface));
            QVERIFY(udp.leaveMulticastGroup(HostAddress("239.1.2.3"), iface));
        }
    }
}

namespace {

// Multicast memberships of one interface as the kernel lists them for the
// calling thread's network namespace: IPv4 groups as 8 hex digits in the
// kernel's byte order, IPv6 groups as 32.
QStringList membershipsOf(const QString &iface, bool v6)
{
    QFile file(QStringLiteral("/proc/thread-self/net/") + (v6 ? "igmp6" : "igmp"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringList();
    QStringList groups;
    bool inside = false;
    const QStringList lines = QString::fromLatin1(file.readAll()).split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        const QStringList fields = line.simplified().split(QLatin1Char(' '));
        if (v6) {
            if (fields.size() >= 3 && fields.at(1) == iface)
                groups << fields.at(2);
        } else if (!line.startsWith(QLatin1Char('\t')) && fields.size() >= 2) {
            inside = fields.at(1) == iface;
        } else if (inside && !fields.isEmpty()) {
            groups << fields.at(0);
        }
    }
    return groups;
}

} // namespace

// Joining and leaving need an interface that can multicast, which loopback
// cannot: a veth pair in a network namespace of our own gives one. The
// namespace belongs to a thread of its own, so the rest of the process
// never sees it.
void tst_Socket::multicastJoinAndLeaveOnARealInterface()
{
    // Failures are collected as text and checked after the join, on the test's own thread, because
    // the checks run inside the worker thread.
    struct Result
    {
        QString skip;
        QStringList failures;
        void check(bool ok, const QString &what)
        {
            if (!ok)
                failures << what;
        }
    } r;
    std::thread worker([&r] {
        // unshare moves only this thread into a new network namespace, which is why membershipsOf
        // reads /proc/thread-self.
        if (::unshare(CLONE_NEWNET) != 0) {
            r.skip = QStringLiteral("cannot make a network namespace here (needs root)");
            return;
        }
        // ovx0 gets an IPv4 address and ovx1 gets none, so ovx1 serves as an interface without
        // IPv4.
        const QStringList setup[] = {
            { "link", "add", "ovx0", "type", "veth", "peer", "name", "ovx1" },
            { "addr", "add", "10.77.0.1/24", "dev", "ovx0" },
            { "link", "set", "ovx0", "up" },
            { "link", "set", "ovx1", "up" },
        };
        for (const QStringList &args : setup) {
            if (QProcess::execute(QStringLiteral("ip"), args) != 0) {
                r.skip = QStringLiteral("cannot make a veth pair: ip ") + args.join(QLatin1Char(' '));
                return;
            }
        }
        const NetworkInterface v4If = NetworkInterface::interfaceFromName(QStringLiteral("ovx0"));
        const NetworkInterface bareIf = NetworkInterface::interfaceFromName(QStringLiteral("ovx1"));
        r.check(v4If.isValid() && (v4If.flags() & NetworkInterface::CanMulticast), "ovx0 is listed and can multicast");

        const HostAddress group4(QStringLiteral("239.7.7.7"));
        // The group is written as eight uppercase hex digits after a byte-order conversion, so
        // that it matches the form the igmp file uses.
        const QString hex4 = QString::asprintf("%08X", htonl(group4.toIPv4Address()));
        Socket udp4(HostAddress::IPv4Protocol, Socket::UdpSocket);
        r.check(udp4.bind(HostAddress::AnyIPv4, 0), "bind IPv4");
        r.check(udp4.joinMulticastGroup(group4, v4If), "join IPv4 group");
        r.check(membershipsOf("ovx0", false).contains(hex4), "IPv4 group listed on ovx0");
        r.check(!membershipsOf("ovx1", false).contains(hex4), "IPv4 group not listed on ovx1");
        r.check(udp4.leaveMulticastGroup(group4, v4If), "leave IPv4 group");
        r.check(!membershipsOf("ovx0", false).contains(hex4), "IPv4 group gone after leaving");
        // Joining an IPv4 group through an interface with no IPv4 address fails with NetworkError
        // and the text "Network unreachable".
        r.check(!udp4.joinMulticastGroup(group4, bareIf), "join through an interface without IPv4");
        r.check(udp4.error() == Socket::NetworkError && udp4.errorString() == "Network unreachable",
                "join without IPv4 reports an unreachable network");
        udp4.setMulticastInterface(v4If);
        r.check(udp4.multicastInterface().name() == "ovx0", "IPv4 multicast interface reads back");

        const HostAddress group6(QStringLiteral("ff12::7777"));
        // The IPv6 group is written as its 16 bytes in order, in lowercase hex, as igmp6 lists it.
        const QString hex6 = QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(group6.toIPv6Address().c), 16).toHex());
        Socket udp6(HostAddress::IPv6Protocol, Socket::UdpSocket);
        r.check(udp6.bind(HostAddress::AnyIPv6, 0), "bind IPv6");
        r.check(udp6.joinMulticastGroup(group6, bareIf), "join IPv6 group");
        r.check(membershipsOf("ovx1", true).contains(hex6), "IPv6 group listed on ovx1");
        r.check(udp6.leaveMulticastGroup(group6, bareIf), "leave IPv6 group");
        r.check(!membershipsOf("ovx1", true).contains(hex6), "IPv6 group gone after leaving");
        udp6.setMulticastInterface(bareIf);
        r.check(udp6.multicastInterface().name() == "ovx1", "IPv6 multicast interface reads back");
    });
    // The worker must finish before r is read.
    worker.join();
    if (!r.skip.isEmpty())
        QSKIP(qPrintable(r.skip));
    QVERIFY2(r.failures.isEmpty(), qPrintable(r.failures.join(QStringLiteral("; "))));
}

// A connected raw descriptor handed to Socket is read back for its state, type, family and both
// ends' addresses, and then works for sending.
void tst_Socket::adoptedDescriptorReadsItsAddresses()
{
    QScopedPointer<Socket> server(Socket::createServer(HostAddress::LocalHost, 0, 10));
    QVERIFY(server);
    const int raw = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons(server->localPort());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QCOMPARE(::connect(raw, reinterpret_cast<sockaddr *>(&to), sizeof(to)), 0);
    Socket adopted(raw);
    QCOMPARE(adopted.state(), Socket::ConnectedState);
    QCOMPARE(adopted.type(), Socket::TcpSocket);
    QCOMPARE(adopted.protocol(), HostAddress::IPv4Protocol);
    QCOMPARE(adopted.peerPort(), server->localPort());
    QVERIFY(adopted.localPort() != 0);
    runInCoroutine([&] {
        QScopedPointer<Socket> accepted(server->accept());
        QVERIFY(accepted);
        QCOMPARE(adopted.sendall(QByteArray("adopted")), 7);
        QCOMPARE(accepted->recvall(7), QByteArray("adopted"));
    });
}

// The first sends after the peer closes may still go into the buffer, so the loop keeps sending 64
// KiB chunks, up to 100 of them, until one fails. The failure is NetworkError, and the descriptor
// is released.
void tst_Socket::sendAfterPeerResetFails()
{
    TcpPair p = makeTcpPair();
    QVERIFY(p.accepted);
    runInCoroutine([&] {
        p.accepted->close();
        const QByteArray chunk(64 * 1024, 'z');
        qint32 result = 0;
        for (int i = 0; i < 100 && result >= 0; ++i)
            result = p.client->sendall(chunk);
        QCOMPARE(result, -1);
        QCOMPARE(p.client->error(), Socket::NetworkError);
        QCOMPARE(p.client->fileno(), qintptr(-1));
    });
}

// Every row runs once on a TCP socket and once on the memory pair. The rows cover empty pieces,
// pieces larger than one call takes, many small pieces, and totals in the megabytes.
void tst_Socket::sendallvKeepsPiecesInOrder_data()
{
    QTest::addColumn<QString>("stream");
    QTest::addColumn<QVector<int>>("sizes");
    const QList<QPair<const char *, QVector<int>>> rows = {
        { "two small", { 5, 7 } },
        { "empty pieces between", { 0, 3, 0, 0, 9, 0 } },
        { "across the per-call limit", { 16, 49152, 70000, 1 } },
        { "more pieces than one call takes", QVector<int>(200, 13) },
        // Far beyond the socket buffers: short writes and waits in the
        // middle of a piece and between pieces.
        { "megabytes in odd pieces", QVector<int>(700, 7919) },
        { "large then small", { 3 * 1024 * 1024 + 5, 17, 2 * 1024 * 1024 } },
    };
    for (const QString &stream : { QStringLiteral("socket"), QStringLiteral("memory") }) {
        for (const auto &row : rows)
            QTest::newRow(qPrintable(stream + QLatin1String(": ") + QLatin1String(row.first)))
                << stream << row.second;
    }
}

// The socket gathers the pieces into system calls; any other stream gets
// them through the generic path. Either way the reader sees the pieces'
// bytes, whole and in order.
void tst_Socket::sendallvKeepsPiecesInOrder()
{
    QFETCH(QString, stream);
    QFETCH(QVector<int>, sizes);
    const Pieces p = cutPieces(sizes);
    TcpPair tcp;
    QPair<QSharedPointer<ovixtest::MemorySocket>, QSharedPointer<ovixtest::MemorySocket>> memory;
    QSharedPointer<SocketLike> writer, reader;
    if (stream == QLatin1String("socket")) {
        tcp = makeTcpPair();
        QVERIFY(tcp.accepted);
        // Shrinking both buffers to 16 KiB forces short writes in the middle of pieces.
        QVERIFY(tcp.client->setOption(Socket::SendBufferSizeSocketOption, 16 * 1024));
        QVERIFY(tcp.accepted->setOption(Socket::ReceiveBufferSizeSocketOption, 16 * 1024));
        writer = asSocketLike(tcp.client);
        reader = asSocketLike(tcp.accepted);
    } else {
        memory = ovixtest::MemorySocket::makePair();
        writer = memory.first;
        reader = memory.second;
    }
    QByteArray received;
    bool writerDone = false;
    bool readWhileWriting = false;
    CoroutineGroup group;
    group.spawn([&] {
        QCOMPARE(writer->sendallv(p.pieces.constData(), p.pieces.size()), p.whole.size());
        writerDone = true;
    });
    group.spawn([&] {
        while (received.size() < p.whole.size()) {
            // An odd read size keeps the reader's chunk boundaries out of step with the piece
            // boundaries.
            const QByteArray chunk = reader->recv(4099);
            if (chunk.isEmpty())
                return;
            // Set once any data arrives while sendallv is still running.
            readWhileWriting = readWhileWriting || !writerDone;
            received += chunk;
        }
    });
    group.joinall();
    QCOMPARE(received.size(), p.whole.size());
    QVERIFY(received == p.whole);
    // A socket's writer must have waited for the reader in the middle.
    if (stream == QLatin1String("socket") && p.whole.size() > 1024 * 1024)
        QVERIFY(readWhileWriting);
}

// Each bad call is refused before it sends anything: a negative size, a null pointer with a
// non-zero size, a total of zero bytes, a total that overflows qint32, a null array, or a count of
// 0 or less. A null pointer with size 0 in the middle of good pieces is accepted.
void tst_Socket::sendallvRefusesBadPieces()
{
    TcpPair p = makeTcpPair();
    QVERIFY(p.accepted);
    auto memory = ovixtest::MemorySocket::makePair();
    const char bytes[] = "abc";
    const SocketPiece negative[] = { { bytes, 3 }, { bytes, -1 } };
    const SocketPiece nullData[] = { { bytes, 3 }, { nullptr, 2 } };
    const SocketPiece empty[] = { { bytes, 0 }, { nullptr, 0 } };
    const SocketPiece tooMuch[] = { { bytes, std::numeric_limits<qint32>::max() }, { bytes, 1 } };
    const SocketPiece good[] = { { bytes, 2 }, { nullptr, 0 }, { bytes + 2, 1 } };
    QSharedPointer<SocketLike> streams[] = { asSocketLike(p.client), memory.first };
    runInCoroutine([&] {
        for (const QSharedPointer<SocketLike> &s : streams) {
            QCOMPARE(s->sendallv(negative, 2), -1);
            QCOMPARE(s->sendallv(nullData, 2), -1);
            QCOMPARE(s->sendallv(empty, 2), -1);
            QCOMPARE(s->sendallv(tooMuch, 2), -1);
            QCOMPARE(s->sendallv(nullptr, 1), -1);
            QCOMPARE(s->sendallv(good, 0), -1);
            QCOMPARE(s->sendallv(good, -1), -1);
            // Nothing above touched the stream: it still works.
            QCOMPARE(s->error(), Socket::NoError);
            QCOMPARE(s->sendallv(good, 3), 3);
        }
        QCOMPARE(p.accepted->recvall(3), QByteArray("abc"));
        QCOMPARE(memory.second->recvall(3), QByteArray("abc"));
    });
}

// After the peer closes, sendallv eventually returns less than the total, records NetworkError and
// releases the descriptor; every later call returns -1.
void tst_Socket::sendallvToClosedPeerFails()
{
    TcpPair p = makeTcpPair();
    QVERIFY(p.accepted);
    const Pieces pieces = cutPieces({ 16, 64 * 1024, 3 });
    runInCoroutine([&] {
        p.accepted->close();
        qint32 result = pieces.whole.size();
        for (int i = 0; i < 100 && result == pieces.whole.size(); ++i)
            result = p.client->sendallv(pieces.pieces.constData(), pieces.pieces.size());
        QVERIFY(result < pieces.whole.size());
        QCOMPARE(p.client->error(), Socket::NetworkError);
        QCOMPARE(p.client->fileno(), qintptr(-1));
        QCOMPARE(p.client->sendallv(pieces.pieces.constData(), pieces.pieces.size()), -1);
    });
    // The generic path reports what went out before its stream failed.
    auto memory = ovixtest::MemorySocket::makePair();
    // With writes failing after 20 bytes, the generic path reports 20: the first piece's 16 bytes
    // plus 4 of the next.
    memory.first->failWritesAfter(20);
    runInCoroutine([&] {
        QCOMPARE(memory.first->sendallv(pieces.pieces.constData(), pieces.pieces.size()), 20);
        QCOMPARE(memory.first->sendallv(pieces.pieces.constData(), pieces.pieces.size()), -1);
    });
}

// The writer waits in the middle of its pieces (nobody reads) when its
// socket goes away: it must leave without touching the dead socket.
void tst_Socket::destroyingWakesBlockedSendallv()
{
    TcpPair p = makeTcpPair();
    QVERIFY(p.accepted);
    QVERIFY(p.client->setOption(Socket::SendBufferSizeSocketOption, 16 * 1024));
    // 64 pieces of 256 KiB make 16 MiB in all.
    const Pieces pieces = cutPieces(QVector<int>(64, 256 * 1024));
    qint32 result = 0;
    bool started = false;
    Socket *raw = p.client.data();
    CoroutineGroup group;
    group.spawn([&] {
        started = true;
        result = raw->sendallv(pieces.pieces.constData(), pieces.pieces.size());
    });
    runInCoroutine([&] {
        // Waiting for started ensures that the socket is destroyed only after sendallv has begun.
        while (!started)
            Coroutine::msleep(1);
        // 16 MiB cannot have gone into a peer that reads nothing.
        QTest::ignoreMessage(QtWarningMsg, "socket is deleted while receiving or sending.");
        p.client.reset();
    });
    group.joinall();
    QVERIFY(result < pieces.whole.size());
}

// asSocketLike maps a null socket to null, and convertSocketLikeToSocket gives back the same
// socket. size() is -1 for a socket. After the peer closes, readall returns empty data with ok set
// to true.
void tst_Socket::socketLikeForwards()
{
    TcpPair p = makeTcpPair();
    QVERIFY(p.accepted);
    QSharedPointer<SocketLike> a = asSocketLike(p.client);
    QSharedPointer<SocketLike> b = asSocketLike(p.accepted);
    QVERIFY(asSocketLike(QSharedPointer<Socket>()).isNull());
    QCOMPARE(convertSocketLikeToSocket(a), p.client);
    QCOMPARE(a->size(), qint64(-1));
    QCOMPARE(a->peerPort(), p.client->peerPort());
    runInCoroutine([&] {
        QCOMPARE(a->write(QByteArray("via filelike")), 12);
        QCOMPARE(b->recvall(12), QByteArray("via filelike"));
        b->close();
        bool ok = false;
        QCOMPARE(a->readall(&ok), QByteArray());
        QVERIFY(ok);
    });
}

void tst_Socket::timeoutInterruptsRecvAndLeavesSocketUsable()
{
    TcpPair p = makeTcpPair();
    QVERIFY(p.accepted);
    runInCoroutine([&] {
        bool timedOut = false;
        try {
            // Timeout arms a 20 ms deadline for this scope, which ends the blocked recv by
            // throwing TimeoutException.
            Timeout timeout(0.02f);
            char buf[4];
            p.client->recv(buf, sizeof(buf));
        } catch (const TimeoutException &) {
            timedOut = true;
        }
        QVERIFY(timedOut);
        // The read lock was released and the watcher stays usable.
        QCOMPARE(p.client->error(), Socket::NoError);
        QCOMPARE(p.accepted->sendall(QByteArray("late")), 4);
        QCOMPARE(p.client->recvall(4), QByteArray("late"));
    });
}

// The first reader blocks in recv and the second queues behind it. Killing the first must let the
// second take over and receive "next"; the QFAIL runs only if the first reader ever returns.
void tst_Socket::killedReaderLetsTheNextOneIn()
{
    TcpPair p = makeTcpPair();
    QVERIFY(p.accepted);
    QByteArray second;
    CoroutineGroup group;
    group.spawnWithName(QStringLiteral("first"), [&] {
        char buf[4];
        p.client->recv(buf, sizeof(buf));
        QFAIL("the first reader must not get data");
    });
    group.spawnWithName(QStringLiteral("second"), [&] { second = p.client->recv(4); });
    runInCoroutine([&] {
        Coroutine::msleep(5); // the first waits in recv, the second on the read lock
        QVERIFY(group.kill(QStringLiteral("first"), true));
        QCOMPARE(p.accepted->sendall(QByteArray("next")), 4);
    });
    group.joinall();
    QCOMPARE(second, QByteArray("next"));
}

// The in-memory pair that framing and parser tests build on.
void tst_Socket::memoryPairCutsReads_data()
{
    QTest::addColumn<int>("perRead");
    QTest::newRow("one byte") << 1;
    QTest::newRow("seven bytes") << 7;
    QTest::newRow("everything") << 0;
}

// setBytesPerRead caps each recv, and 0 means no cap. At 7 per read, the 20-byte message arrives
// as 7, 7 and 6 bytes, which is (20 + 6) / 7 = 3 reads. The empty read after close ends the loop
// with RemoteHostClosedError.
void tst_Socket::memoryPairCutsReads()
{
    QFETCH(int, perRead);
    auto pair = ovixtest::MemorySocket::makePair();
    pair.second->setBytesPerRead(perRead);
    const QByteArray message("0123456789abcdefghij");
    QList<int> sizes;
    QByteArray got;
    CoroutineGroup group;
    group.spawn([&] {
        for (;;) {
            const QByteArray chunk = pair.second->recv(1000);
            if (chunk.isEmpty())
                return;
            sizes << chunk.size();
            got += chunk;
        }
    });
    runInCoroutine([&] {
        QCOMPARE(pair.first->sendall(message), message.size());
        // Yields once before the writer closes its end.
        Coroutine::msleep(0);
        pair.first->close();
    });
    group.joinall();
    QCOMPARE(got, message);
    for (int size : sizes)
        QVERIFY(perRead == 0 || size <= perRead);
    if (perRead)
        QCOMPARE(sizes.size(), (message.size() + perRead - 1) / perRead);
    QCOMPARE(pair.second->error(), Socket::RemoteHostClosedError);
}

// failWritesAfter(5) lets sendall pass 5 of 8 bytes and then fails sends with NetworkError.
// failReadsAfter(3) lets recvall return only 3 bytes, fails the next read, and leaves the other 2
// bytes pending.
void tst_Socket::memoryPairFailsOnDemand()
{
    auto pair = ovixtest::MemorySocket::makePair();
    pair.first->failWritesAfter(5);
    pair.second->failReadsAfter(3);
    runInCoroutine([&] {
        QCOMPARE(pair.first->sendall(QByteArray("abcdefgh")), 5);
        QCOMPARE(pair.first->send(QByteArray("x")), -1);
        QCOMPARE(pair.first->error(), Socket::NetworkError);
        QCOMPARE(pair.second->recvall(10), QByteArray("abc"));
        char c;
        QCOMPARE(pair.second->recv(&c, 1), -1);
        QCOMPARE(pair.second->pendingBytes(), 2);
    });
}

// Creates a QCoreApplication with no GUI and runs the tests.
QTEST_GUILESS_MAIN(tst_Socket)
#include "tst_socket.moc"
