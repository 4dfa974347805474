/*
 * Tests KcpSocket end to end over loopback: data exchange in each link mode, the handshake and
 * connection id as a raw UDP peer sees them, stray, filtered and forged datagrams, a move to a new
 * address, bulk traffic through a lossy relay, tear-down and close, port allocation, and many
 * connections on one port. RawPeer stands in for one endpoint so the test can read and forge
 * datagrams, while Relay sits between the two ends; Pair wires a server, a relay and a client
 * together. Every test body runs in a coroutine, and init and cleanup compare the open descriptor
 * count, so each test must release all its sockets. A raw datagram, as read here, is a type byte
 * and a four-byte id, then KCP's block.
 */
#include <QtTest/QtTest>
#include "common/coroutine_check.h"
#include "ovix/coroutine_utils.h"
#include "ovix/kcp.h"
#include "ovix/socket_server.h"
#include "tst_kcp_relay.h"

#include <memory>
#include <vector>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace ovix;
using ovixtest::openDescriptors;
using ovixtest::runInCoroutine;
using kcptest::RawPeer;
using kcptest::Relay;

// This makes the Mode usable as a data column in data-driven tests.
Q_DECLARE_METATYPE(ovix::KcpSocket::Mode)

namespace {

// 64 MiB each way; the sanitizer build moves a quarter of it, which still
// crosses every window and loss path many times over.
#if defined(__SANITIZE_ADDRESS__)
const int bulkMegabytes = 16;
#else
// This is the number of 1 MiB blocks each direction moves in the bulk test.
const int bulkMegabytes = 64;
#endif

// pattern() gives data that is fixed for a seed and differs between seeds, so a block delivered
// twice or in another block's place fails the comparison.
QByteArray pattern(int size, int seed)
{
    QByteArray data(size, Qt::Uninitialized);
    char *p = data.data();
    // The +1 keeps seed 0 from starting at 0, since a zero state stays zero under these shift-xor
    // steps.
    quint64 x = quint64(seed) * 0x9e3779b97f4a7c15ULL + 1;
    int i = 0;
    for (; i + 8 <= size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(p + i, &x, 8);
    }
    // These are the size % 8 tail bytes that no full 8-byte word covers.
    for (; i < size; ++i)
        p[i] = char(i * 31 + seed);
    return data;
}

// For a coroutine: lets the loop run until `condition` holds; the bound only
// keeps a broken build from hanging.
bool waitUntil(const std::function<bool()> &condition, int msecs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > msecs)
            return false;
        // Sleeping for 1 ms yields to the other coroutines, which are the ones that make
        // `condition` come true.
        Coroutine::msleep(1);
    }
    return true;
}

// The una of the first KCP segment of a data datagram.
quint32 unaOf(const QByteArray &datagram)
{
    // Anything shorter than the 5-byte header plus a 20-byte KCP block has no una to read.
    if (datagram.size() < 5 + 20)
        return 0;
    // KCP's block here has no conversation number, so it starts with cmd, frg, wnd (2 bytes), ts
    // (4) and sn (4). That puts una 12 bytes into the block, at byte 17 of the datagram.
    return qFromLittleEndian<quint32>(datagram.constData() + 5 + 12);
}

// A listening socket that takes datagrams starting with "DISC" off the port,
// as the discovery does.
class FilteringKcpSocket : public KcpSocket
{
public:
    using KcpSocket::KcpSocket;
    bool filter(char *data, qint32 *size, HostAddress *, quint16 *) override
    {
        // Returning true takes the datagram away from the connections, and the count lets a test
        // check that the filter saw it.
        if (*size >= 4 && std::memcmp(data, "DISC", 4) == 0) {
            ++filtered;
            return true;
        }
        return false;
    }
    int filtered = 0;
};

// Two sockets joined through a relay, the server's end accepted.
struct Pair
{
    // The server listens on a free port and the relay forwards to it; the client connects to the
    // relay's port, so all traffic crosses the relay. Both ends get the same mode.
    Pair(KcpSocket::Mode mode, quint64 seed, int backlog = 10)
        : server(KcpSocket::createServer(HostAddress::LocalHost, 0, backlog))
    {
        server->setMode(mode);
        relay.reset(new Relay(server->localPort(), seed));
        client.reset(KcpSocket::createConnection(HostAddress::LocalHost, relay->port()));
        client->setMode(mode);
    }
    // The client must have sent something first.
    bool acceptPeer()
    {
        // accept can only hand out the connection after the client's first data has reached the
        // server.
        peer.reset(server->accept());
        return !peer.isNull();
    }

    QScopedPointer<KcpSocket> server;
    QScopedPointer<Relay> relay;
    QScopedPointer<KcpSocket> client;
    QScopedPointer<KcpSocket> peer;
};

class EchoHandler : public BaseRequestHandler
{
protected:
    void handle() override
    {
        // The handler echoes each chunk until recv comes back empty or a sendall falls short.
        for (;;) {
            const QByteArray data = request->recv(4096);
            if (data.isEmpty() || request->sendall(data) != data.size())
                return;
        }
    }
};

} // namespace

class tst_Kcp : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void exchangesData_data();
    void exchangesData();
    void clientHandshakeOnTheWire();
    void serverHandshakeOnTheWire();
    void strayDatagramsChangeNothing_data();
    void strayDatagramsChangeNothing();
    void connectionMovesToNewAddress();
    void clientHearsOnlyItsServer();
    void forgedSenderPortZeroChangesNothing();
    void bulkBothWaysAtOnce_data();
    void bulkBothWaysAtOnce();
    void tailCopiesThroughLossyRelay_data();
    void tailCopiesThroughLossyRelay();
    void sameHostDatagramsUpToMtu();
    void silentPeerTearsDown();
    void gracefulCloseWaitsForAcknowledgement();
    void abortSendsNothing();
    void closingListenerWakesAcceptAndEndsSlaves();
    void closingListenerLetsVanishedClientsGo();
    void listenersNeverShareAPort_data();
    void listenersNeverShareAPort();
    void thousandConnectionsOnOnePort();
    void serverEchoes();

private:
    int fdsBefore = 0;
};

void tst_Kcp::init()
{
    // The baseline is taken here so that cleanup can catch descriptors a test left open.
    fdsBefore = openDescriptors();
}

void tst_Kcp::cleanup()
{
    OVIX_VERIFY_CLEAN();
    // QTRY_COMPARE retries for a while, since sockets may release their descriptors a little after
    // the test ends.
    QTRY_COMPARE(openDescriptors(), fdsBefore);
}

void tst_Kcp::exchangesData_data()
{
    QTest::addColumn<KcpSocket::Mode>("mode");
    QTest::addColumn<int>("size");
    QTest::newRow("internet, one byte") << KcpSocket::InternetLink << 1;
    QTest::newRow("internet, 1 MiB") << KcpSocket::InternetLink << 1024 * 1024;
    QTest::newRow("internet, 16 MiB") << KcpSocket::InternetLink << 16 * 1024 * 1024;
    QTest::newRow("local network, 1 MiB") << KcpSocket::LocalNetworkLink << 1024 * 1024;
    QTest::newRow("same host, 1 MiB") << KcpSocket::SameHostLink << 1024 * 1024;
    QTest::newRow("high latency, 100 KiB") << KcpSocket::HighLatencyLink << 100 * 1024;
    QTest::newRow("fast, 100 KiB") << KcpSocket::FastLink << 100 * 1024;
}

void tst_Kcp::exchangesData()
{
    QFETCH(KcpSocket::Mode, mode);
    QFETCH(int, size);
    runInCoroutine([&] {
        QScopedPointer<KcpSocket> server(KcpSocket::createServer(HostAddress::LocalHost, 0, 10));
        QVERIFY(server);
        server->setMode(mode);
        QCOMPARE(server->state(), Socket::ListeningState);
        const quint16 port = server->localPort();
        QVERIFY(port != 0);
        QScopedPointer<KcpSocket> client(KcpSocket::createConnection(HostAddress::LocalHost, port));
        QVERIFY(client);
        client->setMode(mode);
        QCOMPARE(client->state(), Socket::ConnectedState);
        const QByteArray up = pattern(size, 1);
        const QByteArray down = pattern(size, 2);
        CoroutineGroup group;
        // The client sends from a spawned coroutine, because the server side only has a connection
        // to accept once that data arrives.
        group.spawn([&] { QCOMPARE(client->sendall(up), size); });
        QScopedPointer<KcpSocket> peer(server->accept());
        QVERIFY(peer);
        QCOMPARE(peer->state(), Socket::ConnectedState);
        QCOMPARE(peer->mode(), mode);
        // Both directions run at once, each sendall in its own coroutine while the main coroutine
        // receives, so a full window on one side cannot block the other.
        group.spawn([&] { QCOMPARE(peer->sendall(down), size); });
        QCOMPARE(peer->recvall(size), up);
        QCOMPARE(client->recvall(size), down);
        group.joinall();
        QVERIFY(client->close());
        // Once the client has closed, the peer reads an empty result and reports that it is not
        // connected.
        QVERIFY(peer->recv(1).isEmpty());
        QCOMPARE(peer->errorString(), QStringLiteral("KcpSocket is not connected."));
    });
}

void tst_Kcp::clientHandshakeOnTheWire()
{
    runInCoroutine([&] {
        // The raw peer plays the server, so the client's datagrams can be read byte by byte.
        RawPeer raw;
        QScopedPointer<KcpSocket> client(KcpSocket::createConnection(HostAddress::LocalHost, raw.port()));
        QVERIFY(client);
        QCOMPARE(client->sendall(QByteArray("hello")), 5);
        const QByteArray first = raw.receive();
        // The first datagram has type 1 and id 0, because no server has assigned an id yet.
        QCOMPARE(first.at(0), char(1));
        QCOMPARE(RawPeer::idOf(first), 0u);
        // KCP's block follows the header without its conversation number.
        QCOMPARE(quint8(first.at(5)), quint8(81));
        // The size is 1 type byte, 4 id bytes, 20 bytes of KCP block without conv and 5 bytes of
        // payload: 30, which is written 1 + 24 + 5.
        QCOMPARE(first.size(), 1 + 24 + 5);
        QCOMPARE(first.mid(first.size() - 5), QByteArray("hello"));

        // A type-2 frame carries the id the server assigns, and the client's datagrams use it from
        // then on.
        raw.sendTo(RawPeer::frame(2, 0xa1b2c3d4u, QByteArray(7, 'r')), client->localPort());
        QCOMPARE(client->sendall(QByteArray("again")), 5);
        // Whatever comes next (a resend of the first or the new data) carries
        // the id the server gave.
        for (int i = 0; i < 2; ++i)
            QCOMPARE(RawPeer::idOf(raw.receive()), 0xa1b2c3d4u);
        // A datagram for another connection changes nothing.
        raw.sendTo(RawPeer::frame(3, 0x01020304u, QByteArray(3, 'x')), client->localPort());
        QCOMPARE(client->state(), Socket::ConnectedState);
        // A type-3 frame with the client's own id ends the connection: recv returns empty and the
        // error is SocketAccessError.
        raw.sendTo(RawPeer::frame(3, 0xa1b2c3d4u, QByteArray(3, 'x')), client->localPort());
        QVERIFY(client->recv(1).isEmpty());
        QCOMPARE(client->state(), Socket::UnconnectedState);
        QCOMPARE(client->error(), Socket::SocketAccessError);
        QCOMPARE(client->errorString(), QStringLiteral("KcpSocket is not connected."));
    });
}

void tst_Kcp::serverHandshakeOnTheWire()
{
    runInCoroutine([&] {
        QScopedPointer<KcpSocket> server(KcpSocket::createServer(HostAddress::LocalHost, 0, 10));
        QVERIFY(server);
        const quint16 port = server->localPort();
        // A listening socket reads its port once somebody accepts.
        QScopedPointer<KcpSocket> peer;
        CoroutineGroup group;
        // accept runs in a spawned coroutine so the main one can play the raw client meanwhile.
        group.spawn([&] { peer.reset(server->accept()); });
        RawPeer raw;
        raw.sendTo(raw.dataDatagram(0, "hello"), port);
        const QByteArray reply = raw.receive();
        // The server answers a new client with a short type-2 datagram carrying a nonzero id.
        QCOMPARE(reply.at(0), char(2));
        QVERIFY(reply.size() >= 5 && reply.size() < 64);
        const quint32 id = RawPeer::idOf(reply);
        QVERIFY(id != 0);
        group.joinall();
        QVERIFY(peer);
        QCOMPARE(peer->peerPort(), raw.port());
        QCOMPARE(peer->peerAddressURI(), QStringLiteral("kcp://127.0.0.1:%1").arg(raw.port()));
        QCOMPARE(peer->localPort(), port);
        QCOMPARE(peer->recv(100), QByteArray("hello"));
        // The server's own datagrams carry the id as well.
        const QByteArray ack = raw.receive();
        QCOMPARE(ack.at(0), char(1));
        QCOMPARE(RawPeer::idOf(ack), id);

        // An id the server does not know draws a close with that id, and no
        // connection.
        RawPeer stranger;
        // This is id + 1, or 2 when id + 1 wraps to 0, so the id stays nonzero: for id 0xffffffff,
        // unknown becomes 2.
        const quint32 unknown = id + 1 ? id + 1 : 2;
        stranger.sendTo(stranger.dataDatagram(unknown, "who"), port);
        const QByteArray close = stranger.receive();
        QCOMPARE(close.at(0), char(3));
        QVERIFY(close.size() >= 5 && close.size() < 64);
        QCOMPARE(RawPeer::idOf(close), unknown);
        RawPeer next;
        // After turning the stranger away, the listener still takes new clients.
        next.sendTo(next.dataDatagram(0, "next"), port);
        QScopedPointer<KcpSocket> second(server->accept());
        QVERIFY(second);
        QCOMPARE(second->peerPort(), next.port());

        // The server closing a connection tells the peer.
        QVERIFY(peer->close());
        QByteArray last;
        // Data and ack datagrams may come first, so reading goes on until the type-3 close
        // arrives.
        do {
            last = raw.receive();
        } while (last.at(0) != char(3));
        QCOMPARE(RawPeer::idOf(last), id);
    });
}

void tst_Kcp::strayDatagramsChangeNothing_data()
{
    QTest::addColumn<int>("backlog");
    QTest::addColumn<QByteArray>("stray");
    // In the backlog-1 row, B sends an ordinary new-connection datagram while the queue is full.
    // The other rows send a 4-byte datagram, a filtered DISC datagram, a type-4 frame with id 0,
    // or data with id 0 and an all-0xff block. In every row B must get no answer and no
    // connection.
    QTest::newRow("a client beyond the backlog") << 1 << QByteArray();
    QTest::newRow("4 bytes") << 10 << QByteArray("\x01\x00\x00\x00", 4);
    QTest::newRow("filtered") << 10 << QByteArray("DISC and more");
    QTest::newRow("keep-alive of no connection") << 10 << RawPeer::frame(4, 0, QByteArray(9, 'k'));
    QTest::newRow("data KCP refuses") << 10 << RawPeer::frame(1, 0, QByteArray(30, '\xff'));
}

void tst_Kcp::strayDatagramsChangeNothing()
{
    QFETCH(int, backlog);
    QFETCH(QByteArray, stray);
    runInCoroutine([&] {
        FilteringKcpSocket server;
        QVERIFY(server.bind(HostAddress::LocalHost, 0));
        QVERIFY(server.listen(backlog));
        const quint16 port = server.localPort();
        RawPeer a;
        a.sendTo(a.dataDatagram(0, "a1"), port);
        // With room in the backlog A is taken off the queue at once; with
        // backlog 1 it stays there, filling it.
        QScopedPointer<KcpSocket> acceptedFirst(server.accept());
        QVERIFY(acceptedFirst);
        QScopedPointer<KcpSocket> held;
        // With backlog 1, `filler` is accepted and `queued` then stays in the backlog, leaving no
        // room for B.
        if (backlog == 1) {
            RawPeer filler;
            filler.sendTo(filler.dataDatagram(0, "f"), port);
            QCOMPARE(filler.receive().at(0), char(2));
            held.reset(server.accept());
            QVERIFY(held);
            RawPeer queued;
            queued.sendTo(queued.dataDatagram(0, "q"), port);
            QCOMPARE(queued.receive().at(0), char(2));
        }
        const QByteArray created = a.receive();
        QCOMPARE(created.at(0), char(2));
        const quint32 id = RawPeer::idOf(created);

        RawPeer b;
        // An empty `stray` in a row means B tries a normal connection.
        b.sendTo(stray.isEmpty() ? b.dataDatagram(0, "b1") : stray, port);
        // Once the server has answered a datagram that A sent after the
        // stray one, it has handled the stray one too.
        a.sendTo(a.dataDatagram(id, "a2"), port);
        // A data datagram from the server with una 2 or more shows that it has received A's a1 and
        // a2, which carry sequence numbers 0 and 1.
        for (;;) {
            const QByteArray d = a.receive();
            if (d.at(0) == char(1) && unaOf(d) >= 2)
                break;
        }
        // Nothing at all came back to B.
        QVERIFY(!b.hasPending());
        QCOMPARE(server.filtered, stray.startsWith("DISC") ? 1 : 0);
        QCOMPARE(acceptedFirst->peerPort(), a.port());
        QCOMPARE(acceptedFirst->recvall(4), QByteArray("a1a2"));
        if (backlog == 1)
            delete server.accept();
        // B was never taken on: once there is room, new data from it starts
        // a connection.
        b.sendTo(b.dataDatagram(0, "b2"), port);
        QScopedPointer<KcpSocket> other(server.accept());
        QCOMPARE(other->peerPort(), b.port());
    });
}

void tst_Kcp::connectionMovesToNewAddress()
{
    runInCoroutine([&] {
        Pair pair(KcpSocket::InternetLink, 7);
        QCOMPARE(pair.client->sendall(QByteArray("before")), 6);
        QVERIFY(pair.acceptPeer());
        QCOMPARE(pair.peer->recvall(6), QByteArray("before"));
        QCOMPARE(pair.peer->sendall(QByteArray("reply")), 5);
        QCOMPARE(pair.client->recvall(5), QByteArray("reply"));
        const quint16 oldPort = pair.peer->peerPort();

        // After moveBack, the relay reaches the server from another port (backPort), and the
        // server's connection must follow it.
        pair.relay->moveBack();
        const QByteArray data = pattern(200000, 3);
        QCOMPARE(pair.client->sendall(data), data.size());
        QCOMPARE(pair.peer->recvall(data.size()), data);
        // The peer's address is expected to be the new port once the data has come through.
        QCOMPARE(pair.peer->peerPort(), pair.relay->backPort());
        QVERIFY(pair.peer->peerPort() != oldPort);
        QCOMPARE(pair.peer->sendall(data), data.size());
        QCOMPARE(pair.client->recvall(data.size()), data);
    });
}

void tst_Kcp::bulkBothWaysAtOnce_data()
{
    QTest::addColumn<KcpSocket::Mode>("mode");
    QTest::addColumn<double>("loss");
    QTest::newRow("internet, clean") << KcpSocket::InternetLink << 0.0;
    QTest::newRow("internet, 10% loss, dup, reorder") << KcpSocket::InternetLink << 0.1;
    QTest::newRow("local network, clean") << KcpSocket::LocalNetworkLink << 0.0;
    QTest::newRow("local network, 10% loss, dup, reorder") << KcpSocket::LocalNetworkLink << 0.1;
}

void tst_Kcp::bulkBothWaysAtOnce()
{
    QFETCH(KcpSocket::Mode, mode);
    QFETCH(double, loss);
    runInCoroutine([&] {
        Pair pair(mode, 11);
        pair.relay->loss = loss;
        // Duplication and reordering scale with the loss: a loss of 0.1 gives 0.02 and 0.05.
        pair.relay->duplicate = loss / 5;
        pair.relay->reorder = loss / 2;
        QCOMPARE(pair.client->sendall(QByteArray("go")), 2);
        QVERIFY(pair.acceptPeer());
        QCOMPARE(pair.peer->recvall(2), QByteArray("go"));
        // The data differ per block so that a block delivered twice or out
        // of place shows.
        const int block = 1 << 20;
        const int blocks = bulkMegabytes;
        auto pump = [&](KcpSocket *s, int seed) {
            for (int i = 0; i < blocks; ++i) {
                if (s->sendall(pattern(block, seed + i)) != block)
                    return false;
            }
            return true;
        };
        auto drain = [&](KcpSocket *s, int seed) {
            for (int i = 0; i < blocks; ++i) {
                if (s->recvall(block) != pattern(block, seed + i))
                    return false;
            }
            return true;
        };
        // Four flows run at once: the client pumps up and drains down in coroutines, the peer
        // pumps down, and the main coroutine drains up. Seeds 100 and 5000 keep the two
        // directions' blocks apart for up to 64 blocks.
        CoroutineGroup group;
        bool upSent = false, downSent = false, downReceived = false;
        group.spawn([&] { upSent = pump(pair.client.data(), 100); });
        group.spawn([&] { downSent = pump(pair.peer.data(), 5000); });
        group.spawn([&] { downReceived = drain(pair.client.data(), 5000); });
        QVERIFY(drain(pair.peer.data(), 100));
        group.joinall();
        QVERIFY(upSent);
        QVERIFY(downSent);
        QVERIFY(downReceived);
    });
}

void tst_Kcp::tailCopiesThroughLossyRelay_data()
{
    QTest::addColumn<KcpSocket::Mode>("mode");
    QTest::newRow("local network") << KcpSocket::LocalNetworkLink;
    QTest::newRow("internet") << KcpSocket::InternetLink;
}

// Lone request/answer messages, each copied when its ack is late (here: lost
// or held back by the relay): copies, retransmissions and the relay's own
// duplicates must still yield every message once and in order.
void tst_Kcp::tailCopiesThroughLossyRelay()
{
    QFETCH(KcpSocket::Mode, mode);
    runInCoroutine([&] {
        Pair pair(mode, 23);
        QCOMPARE(pair.client->tailCopies(), 0);
        pair.client->setTailCopies(-1);
        // A negative count is stored as 0, and 100 is capped at 8.
        QCOMPARE(pair.client->tailCopies(), 0);
        pair.client->setTailCopies(100);
        QCOMPARE(pair.client->tailCopies(), 8);
        pair.client->setTailCopies(2);
        QCOMPARE(pair.client->sendall(QByteArray("go")), 2);
        QVERIFY(pair.acceptPeer());
        // An accepted connection starts at 0 and does not take the client's setting.
        QCOMPARE(pair.peer->tailCopies(), 0);
        pair.peer->setTailCopies(2);
        QCOMPARE(pair.peer->recvall(2), QByteArray("go"));
        // The loss starts only after the handshake, so accepting the connection is not affected.
        pair.relay->loss = 0.3;
        pair.relay->duplicate = 0.1;
        pair.relay->reorder = 0.1;
        for (int i = 0; i < 60; ++i) {
            const QByteArray request = pattern(10 + i, i);
            const QByteArray answer = pattern(2000 + i, 1000 + i);
            QCOMPARE(pair.client->sendall(request), request.size());
            QCOMPARE(pair.peer->recvall(request.size()), request);
            QCOMPARE(pair.peer->sendall(answer), answer.size());
            QCOMPARE(pair.client->recvall(answer.size()), answer);
        }
        // The link is made clean again before closing, so the close and its acknowledgement get
        // through.
        pair.relay->loss = 0;
        pair.relay->duplicate = 0;
        pair.relay->reorder = 0;
        QVERIFY(pair.client->close());
        QVERIFY(pair.peer->recv(1).isEmpty());
    });
}

void tst_Kcp::sameHostDatagramsUpToMtu()
{
    runInCoroutine([&] {
        Pair pair(KcpSocket::SameHostLink, 5);
        // The hint is the packet size less KCP's 24-byte header: 65280 - 24 = 65256.
        QCOMPARE(pair.client->udpPacketSize(), 65280u);
        QCOMPARE(pair.client->payloadSizeHint(), 65256u);
        const QByteArray data = pattern(1 << 20, 9);
        QCOMPARE(pair.client->sendall(data), data.size());
        QVERIFY(pair.acceptPeer());
        QCOMPARE(pair.peer->recvall(data.size()), data);
        // The largest datagram the relay carries is expected to be 65281 bytes.
        QCOMPARE(pair.relay->largest, 65281);
    });
}

void tst_Kcp::silentPeerTearsDown()
{
    runInCoroutine([&] {
        RawPeer blackHole;
        QScopedPointer<KcpSocket> client(KcpSocket::createConnection(HostAddress::LocalHost, blackHole.port()));
        // The default is 30 s, a value of 0 is ignored, and 0.5 is raised to 1 s.
        QCOMPARE(client->tearDownTime(), 30.0f);
        client->setTearDownTime(0);
        QCOMPARE(client->tearDownTime(), 30.0f);
        client->setTearDownTime(0.5f);
        QCOMPARE(client->tearDownTime(), 1.0f);

        // A server's connection whose client went away without a word.
        QScopedPointer<KcpSocket> server(KcpSocket::createServer(HostAddress::LocalHost, 0, 10));
        QScopedPointer<KcpSocket> gone(KcpSocket::createConnection(HostAddress::LocalHost, server->localPort()));
        QCOMPARE(gone->sendall(QByteArray("hi")), 2);
        QScopedPointer<KcpSocket> peer(server->accept());
        QCOMPARE(peer->recvall(2), QByteArray("hi"));
        peer->setTearDownTime(1);
        // abort tells the server nothing, so the peer's connection only learns of it through its
        // 1-second tear-down.
        gone->abort();

        CoroutineGroup group;
        group.spawn([&] {
            // Sending to the black hole succeeds locally; recv then returns empty once the
            // tear-down time has passed.
            QCOMPARE(client->sendall(QByteArray("x")), 1);
            QCOMPARE(client->recv(1), QByteArray());
        });
        QCOMPARE(peer->recv(1), QByteArray());
        group.joinall();
        for (KcpSocket *s : {client.data(), peer.data()}) {
            QCOMPARE(s->state(), Socket::UnconnectedState);
            QCOMPARE(s->error(), Socket::SocketTimeoutError);
            QCOMPARE(s->errorString(), QStringLiteral("KcpSocket is timeout."));
        }
    });
}

void tst_Kcp::gracefulCloseWaitsForAcknowledgement()
{
    runInCoroutine([&] {
        Pair pair(KcpSocket::FastLink, 3);
        QCOMPARE(pair.client->sendall(QByteArray("first")), 5);
        QVERIFY(pair.acceptPeer());
        QCOMPARE(pair.peer->recvall(5), QByteArray("first"));

        // holdUp makes the relay drop the client's datagrams, so nothing the client sends gets
        // acknowledged.
        pair.relay->holdUp = true;
        const QByteArray data = pattern(50000, 4);
        QCOMPARE(pair.client->sendall(data), data.size());
        bool closed = false;
        CoroutineGroup group;
        group.spawn([&] { closed = pair.client->close(); });
        // The client sends again what the relay drops; its close still waits.
        const int seen = pair.relay->upCount;
        // More than 40 further datagrams from the client show that it keeps sending again while
        // its close is still pending.
        QVERIFY(waitUntil([&] { return pair.relay->upCount > seen + 40; }, 60000));
        QVERIFY(!closed);
        QCOMPARE(pair.client->state(), Socket::UnconnectedState);
        // No close (type 3) is sent while data is still unacknowledged, even though the state
        // already reads unconnected.
        QVERIFY(!pair.relay->upTypes.contains(char(3)));
        pair.relay->holdUp = false;
        group.joinall();
        QVERIFY(closed);
        // Once the link is released, the close completes and the last datagram sent upward is the
        // type-3 close.
        QCOMPARE(pair.relay->upTypes.right(1), QByteArray(1, char(3)));
        // The peer closes on the client's word, and still hands out what
        // came before it.
        QVERIFY(waitUntil([&] { return pair.peer->state() == Socket::UnconnectedState; }, 60000));
        QCOMPARE(pair.peer->recvall(data.size()), data);
        QCOMPARE(pair.peer->recv(1), QByteArray());
        QCOMPARE(pair.peer->errorString(), QStringLiteral("KcpSocket is not connected."));
    });
}

void tst_Kcp::abortSendsNothing()
{
    runInCoroutine([&] {
        RawPeer raw;
        QScopedPointer<KcpSocket> client(KcpSocket::createConnection(HostAddress::LocalHost, raw.port()));
        QCOMPARE(client->sendall(QByteArray("x")), 1);
        QCOMPARE(raw.receive().at(0), char(1));
        QVERIFY(client->abort());
        QCOMPARE(client->state(), Socket::UnconnectedState);
        // After abort, send fails with -1.
        QCOMPARE(client->send(QByteArray("y")), -1);
        // Everything the client sent is in before this marker.
        RawPeer marker;
        // A marker from another peer ends the reading; every datagram from the client before it
        // must be data, with no close.
        marker.sendTo("MARK", raw.port());
        for (;;) {
            const QByteArray d = raw.receive();
            if (d == "MARK")
                break;
            QCOMPARE(d.at(0), char(1));
        }
    });
}

void tst_Kcp::closingListenerWakesAcceptAndEndsSlaves()
{
    runInCoroutine([&] {
        QScopedPointer<KcpSocket> server(KcpSocket::createServer(HostAddress::LocalHost, 0, 10));
        QScopedPointer<KcpSocket> client(KcpSocket::createConnection(HostAddress::LocalHost, server->localPort()));
        QCOMPARE(client->sendall(QByteArray("hi")), 2);
        QScopedPointer<KcpSocket> peer(server->accept());
        QVERIFY(peer);
        QVERIFY(peer->isValid());
        bool woken = false;
        CoroutineGroup group;
        group.spawn([&] {
            QScopedPointer<KcpSocket> none(server->accept());
            QVERIFY(none.isNull());
            woken = true;
        });
        // msleep(0) yields so the spawned accept starts waiting before the listener is aborted.
        Coroutine::msleep(0);
        QVERIFY(server->abort());
        group.joinall();
        QVERIFY(woken);
        // Aborting the listener also ends the connections it handed out.
        QVERIFY(!peer->isValid());
        QCOMPARE(peer->state(), Socket::UnconnectedState);
        QVERIFY(server->accept() == nullptr);
        // A slave outlives its master only as an invalid socket.
        server.reset();
        // Once the listener is destroyed, the leftover connection reports SocketAccessError and
        // local port 0.
        QCOMPARE(peer->error(), Socket::SocketAccessError);
        QCOMPARE(peer->localPort(), quint16(0));
        QCOMPARE(peer->send(QByteArray("x")), -1);
    });
}

// A listener closes its connections gracefully: a live client still gets
// everything sent to it, while one that vanished (an abort says nothing) does
// not hold the close until its connection's tear-down.
void tst_Kcp::closingListenerLetsVanishedClientsGo()
{
    runInCoroutine([&] {
        // The tear-down of 600 s is long enough that waiting for the vanished client would fail
        // the timing check below.
        const float tearDown = 600;
        QScopedPointer<KcpSocket> server(KcpSocket::createServer(HostAddress::LocalHost, 0, 10));
        QScopedPointer<KcpSocket> gone(KcpSocket::createConnection(HostAddress::LocalHost, server->localPort()));
        QCOMPARE(gone->sendall(QByteArray("hi")), 2);
        QScopedPointer<KcpSocket> toGone(server->accept());
        QVERIFY(toGone);
        QCOMPARE(toGone->recvall(2), QByteArray("hi"));
        QScopedPointer<KcpSocket> live(KcpSocket::createConnection(HostAddress::LocalHost, server->localPort()));
        QCOMPARE(live->sendall(QByteArray("hi")), 2);
        QScopedPointer<KcpSocket> toLive(server->accept());
        QVERIFY(toLive);
        QCOMPARE(toLive->recvall(2), QByteArray("hi"));
        for (KcpSocket *s : { toGone.data(), toLive.data() })
            s->setTearDownTime(tearDown);

        gone->abort();
        const QByteArray data = pattern(20000, 5);
        QCOMPARE(toGone->sendall(data), data.size());
        QCOMPARE(toLive->sendall(data), data.size());
        QByteArray arrived;
        bool ended = false;
        CoroutineGroup group;
        group.spawn([&] {
            arrived = live->recvall(data.size());
            ended = live->recv(1).isEmpty();
        });
        QElapsedTimer timer;
        timer.start();
        QVERIFY(server->close());
        QVERIFY(timer.elapsed() < qint64(tearDown) * 1000);
        group.joinall();
        QCOMPARE(arrived, data);
        QVERIFY(ended);
        QCOMPARE(toGone->state(), Socket::UnconnectedState);
        QCOMPARE(toLive->state(), Socket::UnconnectedState);
    });
}

// Room for `count` more descriptors, raising the soft limit if need be.
static bool reserveDescriptors(int count)
{
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    // The call needs `count` descriptors plus 200 to spare, so for 1000 the soft limit must be at
    // least 1200.
    if (limit.rlim_cur >= rlim_t(count + 200))
        return true;
    if (limit.rlim_max < rlim_t(count + 200))
        return false;
    // It is only raised, to the hard limit, when that limit leaves enough room.
    limit.rlim_cur = limit.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Two listeners on one UDP port split the datagrams of their connections
// between them: live clients got another connection's bytes or a close.
// With SO_REUSEADDR the system hands out ports in use for port 0, so among a
// thousand listeners some would share.
void tst_Kcp::listenersNeverShareAPort_data()
{
    QTest::addColumn<bool>("viaCreateServer");
    QTest::newRow("createServer") << true;
    QTest::newRow("bind with the reuse hint") << false;
}

void tst_Kcp::listenersNeverShareAPort()
{
    QFETCH(bool, viaCreateServer);
    const int listeners = 1000;
    if (!reserveDescriptors(listeners))
        QSKIP("not enough descriptors for a thousand sockets");
    runInCoroutine([&] {
        std::vector<std::unique_ptr<KcpSocket>> sockets;
        QSet<quint16> ports;
        for (int i = 0; i < listeners; ++i) {
            std::unique_ptr<KcpSocket> s;
            if (viaCreateServer) {
                s.reset(KcpSocket::createServer(HostAddress::LocalHost, 0, 1));
            } else {
                // This row binds by hand with the reuse hint instead of going through
                // createServer.
                s.reset(new KcpSocket(HostAddress::IPv4Protocol));
                QVERIFY(s->bind(HostAddress::LocalHost, 0, Socket::ReuseAddressHint));
            }
            QVERIFY(s);
            // On failure the message names the port that came up twice.
            QVERIFY2(!ports.contains(s->localPort()), qPrintable(QString::number(s->localPort())));
            ports.insert(s->localPort());
            sockets.push_back(std::move(s));
        }
    });
}

// A client that has not learnt its connection id yet took the first id
// anyone sent it: a stranger's close ended it, a stranger's data became its
// stream.
void tst_Kcp::clientHearsOnlyItsServer()
{
    runInCoroutine([&] {
        RawPeer server;
        RawPeer stranger;
        QScopedPointer<KcpSocket> client(new KcpSocket(HostAddress::IPv4Protocol));
        QVERIFY(client->bind(HostAddress::LocalHost, 0));
        QVERIFY(client->connect(HostAddress::LocalHost, server.port()));
        QCOMPARE(client->sendall(QByteArray("hi")), 2);
        const quint16 clientPort = client->localPort();
        QVERIFY(clientPort != 0);
        // All queued before the client reads, so the stranger's datagrams
        // share its receive batches with the server's: a close carrying the
        // server's id among them, and one too short to be anything.
        QVERIFY(stranger.sendTo(stranger.dataDatagram(9, "stranger"), clientPort) > 0);
        QVERIFY(stranger.sendTo(RawPeer::frame(3, 9, QByteArray(8, '\0')), clientPort) > 0);
        QVERIFY(server.sendTo(server.dataDatagram(7, "server"), clientPort) > 0);
        QVERIFY(stranger.sendTo(QByteArray("\x03" "abc"), clientPort) > 0);
        QVERIFY(stranger.sendTo(RawPeer::frame(3, 7, QByteArray(8, '\0')), clientPort) > 0);
        QVERIFY(server.sendTo(server.dataDatagram(7, "again"), clientPort) > 0);
        // The 11 bytes are "server" (6) and "again" (5), with nothing from the stranger.
        QCOMPARE(client->recvall(11), QByteArray("serveragain"));
        QCOMPARE(client->state(), Socket::ConnectedState);
    });
}

// Only a forged datagram (a raw socket's) has sender port 0; one used to end
// the listener, and every connection on its port, or the client it reached.
void tst_Kcp::forgedSenderPortZeroChangesNothing()
{
    // A raw UDP socket lets the test write the UDP header itself; without the privilege for one,
    // the test is skipped.
    const int raw = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
    if (raw < 0)
        QSKIP("forging a sender needs a raw socket");
    auto forge = [raw](quint16 port, const QByteArray &payload) {
        // UDP's 8-byte header: the source port in bytes 0-1 stays 0, the destination port sits at
        // 2 and the length (8 + payload) at 4. A checksum of 0 means none for IPv4.
        QByteArray datagram(8, '\0');
        qToBigEndian<quint16>(port, datagram.data() + 2);
        qToBigEndian<quint16>(quint16(8 + payload.size()), datagram.data() + 4);
        datagram += payload;
        sockaddr_in to;
        std::memset(&to, 0, sizeof(to));
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::sendto(raw, datagram.constData(), size_t(datagram.size()), 0, reinterpret_cast<sockaddr *>(&to),
                        sizeof(to))
                == datagram.size();
    };
    runInCoroutine([&] {
        QScopedPointer<KcpSocket> server(KcpSocket::createServer(HostAddress::LocalHost, 0, 10));
        QScopedPointer<KcpSocket> client(KcpSocket::createConnection(HostAddress::LocalHost, server->localPort()));
        QCOMPARE(client->sendall(QByteArray("hi")), 2);
        QScopedPointer<KcpSocket> peer(server->accept());
        QVERIFY(peer);
        QCOMPARE(peer->recvall(2), QByteArray("hi"));
        // The forged data for id 0 to the server and the forged close to the client must both be
        // ignored, as the traffic and states checked after them show.
        QVERIFY(forge(server->localPort(), RawPeer::frame(1, 0, QByteArray(30, 'x'))));
        QVERIFY(forge(client->localPort(), RawPeer::frame(3, 0, QByteArray(8, 'x'))));
        QCOMPARE(peer->sendall(QByteArray("back")), 4);
        QCOMPARE(client->recvall(4), QByteArray("back"));
        QCOMPARE(client->sendall(QByteArray("more")), 4);
        QCOMPARE(peer->recvall(4), QByteArray("more"));
        QCOMPARE(server->state(), Socket::ListeningState);
        QCOMPARE(client->state(), Socket::ConnectedState);
    });
    ::close(raw);
}

void tst_Kcp::thousandConnectionsOnOnePort()
{
    const int connections = 1000;
    if (!reserveDescriptors(connections))
        QSKIP("not enough descriptors for one socket per client");
    runInCoroutine([&] {
        // A backlog equal to the number of clients keeps any of them from being turned away.
        QScopedPointer<KcpSocket> server(KcpSocket::createServer(HostAddress::LocalHost, 0, connections));
        const quint16 port = server->localPort();
        CoroutineGroup group;
        QList<QSharedPointer<KcpSocket>> peers;
        int served = 0;
        int answered = 0;
        group.spawnWithName(QStringLiteral("accept"), [&] {
            while (peers.size() < connections) {
                QSharedPointer<KcpSocket> peer(server->accept());
                if (!peer)
                    return;
                peers.append(peer);
                // The peer is captured by value so its connection lives as long as its handler.
                group.spawn([&, peer] {
                    const QByteArray request = peer->recvall(64);
                    // Each handler answers a 64-byte request with the request twice, 128 bytes.
                    if (request.size() == 64 && peer->sendall(request + request) == 128)
                        ++served;
                });
            }
        });
        for (int i = 0; i < connections; ++i) {
            group.spawn([&, i] {
                QScopedPointer<KcpSocket> c(KcpSocket::createConnection(HostAddress::LocalHost, port));
                const QByteArray request = pattern(64, i);
                if (c->sendall(request) == 64 && c->recvall(128) == request + request)
                    ++answered;
            });
        }
        // The wait is up to 240 s for all clients; the served count is checked after the join.
        QVERIFY(waitUntil([&] { return answered == connections; }, 240000));
        group.joinall();
        QCOMPARE(served, connections);
    });
}

void tst_Kcp::serverEchoes()
{
    KcpServer<EchoHandler> server(HostAddress::LocalHost, 0);
    QVERIFY(server.start());
    const quint16 port = server.serverPort();
    QVERIFY(port != 0);
    QCOMPARE(server.serverSocket()->type(), Socket::KcpSocketType);
    QVERIFY(convertSocketLikeToKcpSocket(server.serverSocket()));
    runInCoroutine([&] {
        CoroutineGroup clients;
        int done = 0;
        for (int i = 0; i < 5; ++i) {
            clients.spawn([&, i] {
                QSharedPointer<SocketLike> c = asSocketLike(KcpSocket::createConnection(HostAddress::LocalHost, port));
                QVERIFY(c);
                // A KCP connection wrapped as SocketLike is expected to report no descriptor (-1).
                QCOMPARE(c->fileno(), qintptr(-1));
                const QByteArray message = pattern(3000 + i, i);
                for (int round = 0; round < 3; ++round) {
                    QCOMPARE(c->sendall(message), message.size());
                    QCOMPARE(c->recvall(message.size()), message);
                }
                c->close();
                ++done;
            });
        }
        clients.joinall();
        QCOMPARE(done, 5);
        // The server must stop and wait must then return true.
        server.stop();
        QVERIFY(server.wait());
    });
}

QTEST_MAIN(tst_Kcp)
#include "tst_kcp.moc"
