/*
 * Exercises velrpc's TCP and KCP transports end to end: address parsing and formatting, linking
 * two in-process Rpc endpoints and calling a registered Service, raw sockets that a client
 * announces with a preamble and id and the callee later takes, acknowledgement and time limits,
 * sending a file over a raw socket, a KCP filter sharing the UDP port, and shutdown or endpoint
 * loss while work is pending. Tests build Endpoint objects whose transports are swapped for
 * Recording wrappers, so their listening state and rawSockets table can be read directly. Blocking
 * calls run inside a coroutine, and serve waits for the listener before any client dials it.
 */
#include <QtCore/QUuid>
#include <QtTest/QtTest>
#include "common/coroutine_check.h"
#include "common/memory_socket.h"
#include "ovix/coroutine.h"
#include "ovix/coroutine_utils.h"
#include "ovix/data_channel.h"
#include "ovix/kcp.h"
#include "ovix/socket.h"
#include "velrpc/rpc.h"
#include "velrpc/rpc_p.h"
#include "velrpc/sendfile.h"
#include "velrpc/transport.h"
#include "transport_fixture.h"

using namespace velrpc;

namespace {

// A call that throws would otherwise end the coroutine quietly, skipping
// the checks after it.
void runInCoroutine(const std::function<void()> &f)
{
    // Delegates to the fixture's runner but turns an RpcException into a named test failure; tests
    // that must catch RpcRemoteException or RpcDisconnectedException themselves call
    // ovixtest::runInCoroutine directly instead.
    ovixtest::runInCoroutine([&f] {
        try {
            f();
        } catch (const RpcException &e) {
            // QFAIL returns from the lambda, so the report names the failed call rather than the
            // coroutine just ending.
            QFAIL(qPrintable(QStringLiteral("call failed: ") + e.what()));
        }
    });
}

}  // namespace

// Slots that Endpoint registers under the name "svc", so peers reach them as svc.add, svc.echo and
// svc.hold.
class Service : public QObject
{
    Q_OBJECT
public slots:
    int add(int a, int b) { return a + b; }
    QString echo(const QString &text) { return text; }
    // Answers only when the test lets it.
    bool hold()
    {
        ++holding;
        // Blocks this coroutine until release is set. holding is raised first, so another
        // coroutine can tell that the call has reached the callee; shutdownEndsCallsInFlight polls
        // it and never sets release.
        return release.wait();
    }

public:
    ovix::Event release;
    int holding = 0;
};

namespace {

using velrpctest::Recording;

// One Rpc with a random peer name and a Service under "svc". Its TCP and KCP transports are
// replaced with Recording wrappers, so tests can read listening() and rawSockets.
struct Endpoint
{
    Endpoint()
        : rpc(new Rpc())
    {
        rpc->setMyPeerName(QUuid::createUuid().toString());
        service = QSharedPointer<Service>::create();
        rpc->registerInstance(service, QStringLiteral("svc"));
        // Slots 0 and 2 of the private transport list are overwritten in place. The shared
        // pointers stored there take ownership of the Recording objects, so the raw tcp and kcp
        // pointers stay valid only while rpc lives.
        QList<QSharedPointer<Transport>> &transports = RpcPrivate::get(rpc.data())->transports;
        tcp = new Recording<TcpTransport>(rpc.data());
        kcp = new Recording<KcpTransport>(rpc.data());
        transports[0] = QSharedPointer<Transport>(tcp);
        transports[2] = QSharedPointer<Transport>(kcp);
    }
    Transport *transport(const QString &scheme) const
    {
        // Any scheme other than "tcp" yields the KCP transport, so callers pass only "tcp" or
        // "kcp".
        return scheme == QLatin1String("tcp") ? static_cast<Transport *>(tcp) : static_cast<Transport *>(kcp);
    }
    bool listening(const QString &scheme) const
    {
        return scheme == QLatin1String("tcp") ? tcp->listening() : kcp->listening();
    }
    QSharedPointer<Rpc> rpc;
    QSharedPointer<Service> service;
    // Not owned here; the transports list inside rpc deletes them.
    Recording<TcpTransport> *tcp;
    Recording<KcpTransport> *kcp;
};

// A port nobody listens on at the moment, for TCP and UDP alike.
quint16 freePort()
{
    // Takes an OS-chosen TCP port on localhost and keeps it only if a KCP server can bind the same
    // number over UDP. It gives up after 20 tries and returns 0. Both probe sockets are destroyed
    // on return, which leaves the port unbound for the caller.
    for (int attempt = 0; attempt < 20; ++attempt) {
        QScopedPointer<ovix::Socket> tcp(ovix::Socket::createServer(ovix::HostAddress(ovix::HostAddress::LocalHost), 0));
        if (!tcp)
            continue;
        const quint16 port = tcp->localPort();
        QScopedPointer<ovix::KcpSocket> udp(
                ovix::KcpSocket::createServer(ovix::HostAddress(ovix::HostAddress::LocalHost), port, 1));
        if (udp)
            return port;
    }
    return 0;
}

// Inside a coroutine: lets the others run until `condition` holds.
bool waitUntil(const std::function<bool()> &condition)
{
    // Sleeps 1 ms per round for at most 20000 rounds, so it waits at least about 20 s before it
    // fails. Sleeping rather than spinning lets the other coroutines run, so the awaited work can
    // progress.
    for (int i = 0; i < 20000; ++i) {
        if (condition())
            return true;
        ovix::Coroutine::msleep(1);
    }
    return false;
}

// Starts a server of `scheme` on `endpoint` and waits until it listens.
QString serve(Endpoint &endpoint, const QString &scheme)
{
    // If freePort found nothing, the address carries port 0, which parseAddress rejects (see the
    // "port 0" row of addresses).
    const QString address = QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(freePort());
    if (!endpoint.rpc->startServer(address))
        return QString();
    // The listener may not be up yet when startServer returns, so the event loop runs until the
    // Recording wrapper reports listening.
    if (!ovixtest::runLoopUntil([&] { return endpoint.listening(scheme); }))
        return QString();
    return address;
}

// Takes datagrams that start with a marker, and drops every n-th of the
// others to make a lossy link.
class Filter : public KcpFilter
{
public:
    // Returning true consumes the datagram, so KCP never sees it. Datagrams that start with marker
    // are recorded in taken. Of the others, every dropEvery-th one is discarded; with dropEvery 2
    // the 2nd, 4th and 6th are dropped. With 0, all non-marker traffic passes.
    bool filter(KcpSocketWithFilter *, char *data, qint32 *size, ovix::HostAddress *, quint16 *) override
    {
        const QByteArray datagram(data, *size);
        if (datagram.startsWith(marker)) {
            taken.append(datagram);
            return true;
        }
        ++seen;
        return dropEvery > 0 && seen % dropEvery == 0;
    }
    // Datagrams that start with these bytes count as foreign traffic, which the filter takes for
    // itself.
    QByteArray marker = QByteArrayLiteral("velmor-probe:");
    QList<QByteArray> taken;
    int dropEvery = 0;
    int seen = 0;
};

}  // namespace

// Rows that vary only the scheme reuse linkAndCall_data, which gives one tcp run and one kcp run.
class tst_Transport : public QObject
{
    Q_OBJECT
private slots:
    // Registers RpcFile, so it can travel as a QVariant call argument in the file tests.
    void initTestCase() { registerClass<RpcFile>(); }
    void cleanup() { OVIX_VERIFY_CLEAN(); }

    void addresses_data();
    void addresses();
    void peerAddressForm_data();
    void peerAddressForm();
    void serverHostNames();
    void linkAndCall_data();
    void linkAndCall();
    void strayStreamsDropped_data();
    void strayStreamsDropped();
    void rawSockets_data();
    void rawSockets();
    void wrongAcknowledgement_data();
    void wrongAcknowledgement();
    void callersTimeLimitIsKept();
    void rawSocketsDoNotPileUp();
    void endpointHandsStreamsToTransports_data();
    void endpointHandsStreamsToTransports();
    void channelTakesEndpointSettings_data();
    void channelTakesEndpointSettings();
    void fileOverRawSocket_data();
    void fileOverRawSocket();
    void rawSocketGoneBeforeTheCall_data() { linkAndCall_data(); }
    void rawSocketGoneBeforeTheCall();
    void kcpFilterSharesThePort();
    void callOverLossyKcp();
    void stopAndRestart_data();
    void stopAndRestart();
    void manyRawSocketsAtOnce_data() { linkAndCall_data(); }
    void manyRawSocketsAtOnce();
    void shutdownEndsCallsInFlight_data() { linkAndCall_data(); }
    void shutdownEndsCallsInFlight();
    void endpointGoneWhileConnecting_data() { linkAndCall_data(); }
    void endpointGoneWhileConnecting();
};

// host and port are compared only for the transport that claims the address, and only when the row
// is valid.
void tst_Transport::addresses_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("transport");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::newRow("tcp") << "tcp://10.0.0.5:7951" << "TcpTransport" << true << "10.0.0.5" << 7951;
    QTest::newRow("capitals") << "TCP://10.0.0.5:7951" << "TcpTransport" << true << "10.0.0.5" << 7951;
    QTest::newRow("kcp") << "kcp://10.0.0.5:1" << "KcpTransport" << true << "10.0.0.5" << 1;
    QTest::newRow("kcp mixed case") << "KcP://host.lan:7951" << "KcpTransport" << true << "host.lan" << 7951;
    QTest::newRow("ipv6") << "tcp://[::1]:7951" << "TcpTransport" << true << "::1" << 7951;
    QTest::newRow("ipv6 kcp") << "kcp://[fe80::1]:65535" << "KcpTransport" << true << "fe80::1" << 65535;
    QTest::newRow("no port") << "tcp://10.0.0.5" << "TcpTransport" << false << "" << 0;
    QTest::newRow("port 0") << "tcp://10.0.0.5:0" << "TcpTransport" << false << "" << 0;
    QTest::newRow("port too big") << "kcp://10.0.0.5:70000" << "KcpTransport" << false << "" << 0;
    QTest::newRow("no host") << "tcp://:7951" << "TcpTransport" << false << "" << 0;
    // kcp+ssl goes to its own transport; the kcp transport must not claim it by its prefix.
    QTest::newRow("kcp+ssl is not kcp") << "kcp+ssl://10.0.0.5:7951" << "KcpSslTransport" << true << "10.0.0.5" << 7951;
    // No transport matches, even though the scheme ends in "tcp".
    QTest::newRow("scheme in the middle") << "xtcp://10.0.0.5:7951" << "" << false << "" << 0;
    QTest::newRow("unknown") << "udp://10.0.0.5:7951" << "" << false << "" << 0;
}

void tst_Transport::addresses()
{
    QFETCH(QString, address);
    QFETCH(QString, transport);
    QFETCH(bool, valid);
    QFETCH(QString, host);
    QFETCH(int, port);
    Rpc rpc;
    const QSharedPointer<Transport> found = RpcPrivate::get(&rpc)->findTransport(address);
    QCOMPARE(found ? found->name() : QString(), transport);
    // Every transport refuses what it cannot handle.
    for (const QSharedPointer<Transport> &t : RpcPrivate::get(&rpc)->transports) {
        QString h;
        quint16 p = 0;
        // parseAddress may succeed only on the transport that findTransport chose, and only for a
        // valid row. Every other transport must refuse.
        QCOMPARE(t->parseAddress(address, h, p), valid && t == found);
        if (t == found && valid) {
            QCOMPARE(h, host);
            QCOMPARE(int(p), port);
        }
    }
}

void tst_Transport::peerAddressForm_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("tcp");
    QTest::addColumn<QString>("kcp");
    QTest::newRow("ipv4") << "192.168.1.5" << "tcp://192.168.1.5:7951" << "kcp://192.168.1.5:7951";
    QTest::newRow("ipv6") << "fe80::1" << "tcp://[fe80::1]:7951" << "kcp://[fe80::1]:7951";
}

void tst_Transport::peerAddressForm()
{
    QFETCH(QString, host);
    QFETCH(QString, tcp);
    QFETCH(QString, kcp);
    Rpc rpc;
    TcpTransport tcpTransport(&rpc);
    KcpTransport kcpTransport(&rpc);
    // An IPv6 host is bracketed, so the colon before the port stays unambiguous.
    QCOMPARE(tcpTransport.formatAddress(ovix::HostAddress(host), 7951), tcp);
    QCOMPARE(kcpTransport.formatAddress(ovix::HostAddress(host), 7951), kcp);
}

void tst_Transport::serverHostNames()
{
    Endpoint server;
    Endpoint client;
    // Seeds the private DNS cache: one name resolves to localhost and the other resolves to no
    // address at all.
    RpcPrivate::get(server.rpc.data())
            ->dnsCache->addHost(QStringLiteral("velmor-server.test"), ovix::HostAddress(ovix::HostAddress::LocalHost));
    RpcPrivate::get(server.rpc.data())->dnsCache->addHost(QStringLiteral("velmor-nowhere.test"), QList<ovix::HostAddress>());
    const quint16 port = freePort();
    // The server is started by host name, which is resolved through the seeded cache.
    QVERIFY(server.rpc->startServer(QStringLiteral("tcp://velmor-server.test:%1").arg(port)));
    QVERIFY(ovixtest::runLoopUntil([&] { return server.tcp->listening(); }));
    runInCoroutine([&] {
        QTest::ignoreMessage(QtWarningMsg, "require ip address to start server.");
        // With the second argument true, startServer still returns true for a name that resolves
        // to nothing and only logs the warning that ignoreMessage expects.
        QVERIFY(server.rpc->startServer(QStringLiteral("tcp://velmor-nowhere.test:%1").arg(freePort()), true));
        // The client dials the first server by IP on the port that was bound through the host
        // name.
        const QSharedPointer<Peer> peer = client.rpc->connect(QStringLiteral("tcp://127.0.0.1:%1").arg(port));
        QVERIFY(peer);
        QCOMPARE(peer->call("svc.add", 2, 3).toInt(), 5);
    });
    server.rpc->shutdown();
    client.rpc->shutdown();
}

void tst_Transport::linkAndCall_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::newRow("tcp") << "tcp";
    QTest::newRow("kcp") << "kcp";
}

void tst_Transport::linkAndCall()
{
    QFETCH(QString, scheme);
    Endpoint a;
    Endpoint b;
    const QString address = serve(b, scheme);
    QVERIFY(!address.isEmpty());
    runInCoroutine([&] {
        // The returned peer carries b's own peer name, learned during the link, and keeps the
        // address that was dialled.
        const QSharedPointer<Peer> toB = a.rpc->connect(address);
        QVERIFY(toB);
        QCOMPARE(toB->name(), b.rpc->myPeerName());
        QCOMPARE(toB->address(), address);
        QCOMPARE(toB->call("svc.add", 20, 22).toInt(), 42);
        // Many datagrams, yet within the default 64 KiB packet limit.
        const QString big(60000, QLatin1Char('x'));
        QCOMPARE(toB->call("svc.echo", big).toString(), big);
        // The link is registered on both sides, so b can reach a by name without dialling.
        QCOMPARE(a.rpc->getAllPeers().size(), 1);
        QCOMPARE(b.rpc->getAllPeers().size(), 1);
        const QSharedPointer<Peer> toA = b.rpc->get(a.rpc->myPeerName());
        QVERIFY(toA);
        // b knows a only by the source of the incoming link, whose port is ephemeral, so only the
        // prefix is checked.
        QVERIFY2(toA->address().startsWith(scheme + QStringLiteral("://127.0.0.1:")), qPrintable(toA->address()));
        QCOMPARE(toA->call("svc.add", 1, 2).toInt(), 3);
    });
    a.rpc->shutdown();
    b.rpc->shutdown();
}

void tst_Transport::strayStreamsDropped_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<QByteArray>("preamble");
    QTest::newRow("tcp foreign") << "tcp" << QByteArray("GET / HTTP/1.0\r\n\r\n");
    QTest::newRow("kcp foreign") << "kcp" << QByteArray("XY");
    QTest::newRow("tcp half preamble") << "tcp" << QByteArray("N");
    // Nothing is sent, so only the preamble timeout can end the stream.
    QTest::newRow("tcp silent") << "tcp" << QByteArray();
    // Begins like the raw-socket request in endpointHandsStreamsToTransports, where two bytes are
    // followed by a 16-byte id, but carries only four id bytes.
    QTest::newRow("tcp raw socket cut short") << "tcp" << QByteArray("3t0123");
}

void tst_Transport::strayStreamsDropped()
{
    QFETCH(QString, scheme);
    QFETCH(QByteArray, preamble);
    Endpoint b;
    // A 0.05 s preamble wait makes the server give up quickly on streams that send too little or
    // nothing.
    b.transport(scheme)->preambleTimeout = 0.05f;
    const QString address = serve(b, scheme);
    QVERIFY(!address.isEmpty());
    runInCoroutine([&] {
        QString host;
        quint16 port = 0;
        Transport *transport = b.transport(scheme);
        QVERIFY(transport->parseAddress(address, host, port));
        // A bare stream from the transport. The test writes its own bytes on it, so the server
        // sees exactly the row's preamble.
        const QSharedPointer<ovix::SocketLike> stream = transport->createConnection(address, host, port, nullptr);
        QVERIFY(stream);
        if (!preamble.isEmpty())
            QCOMPARE(stream->sendall(preamble), preamble.size());
        // The server gives the stream up: it ends without an answer.
        QCOMPARE(stream->recv(16), QByteArray());
        stream->close();
    });
    // Neither a peer nor a pending raw socket may have come out of the stray stream.
    QVERIFY(b.rpc->getAllPeers().isEmpty());
    QVERIFY(b.transport(scheme)->rawSockets.isEmpty());
    b.rpc->shutdown();
}

void tst_Transport::rawSockets_data()
{
    linkAndCall_data();
}

void tst_Transport::rawSockets()
{
    QFETCH(QString, scheme);
    Endpoint a;
    Endpoint b;
    const QString address = serve(b, scheme);
    QVERIFY(!address.isEmpty());
    QSharedPointer<ovix::SocketLike> second;
    runInCoroutine([&] {
        QVERIFY(a.rpc->connect(address));
        const QString bName = b.rpc->myPeerName();
        QByteArray id;
        // Opens a new stream to b and fills id with the 16 bytes that name it. b keeps the stream
        // in rawSockets until takeRawSocket claims it.
        const QSharedPointer<ovix::SocketLike> mine = a.rpc->makeRawSocket(bName, id);
        QVERIFY(mine);
        QCOMPARE(id.size(), 16);
        // The announcement reaches b asynchronously, so the test waits until it is registered
        // before taking it.
        QVERIFY(waitUntil([&] { return b.transport(scheme)->rawSockets.contains(id); }));
        QVERIFY(!b.rpc->takeRawSocket(QString(), QByteArray(16, 'z')));
        // An empty peer name is passed; the id alone finds the stream.
        const QSharedPointer<ovix::SocketLike> theirs = b.rpc->takeRawSocket(QString(), id);
        QVERIFY(theirs);
        // Handed over once: the use-stream owns it now.
        QVERIFY(!b.rpc->takeRawSocket(QString(), id));
        QCOMPARE(mine->sendall(QByteArray("ping")), 4);
        QCOMPARE(theirs->recvall(4), QByteArray("ping"));
        QCOMPARE(theirs->sendall(QByteArray("pong")), 4);
        QCOMPARE(mine->recvall(4), QByteArray("pong"));
        // A second one gets its own id.
        QByteArray other;
        second = a.rpc->makeRawSocket(bName, other);
        QVERIFY(second);
        QVERIFY(other != id);
        // A peer whose address is not known gets none.
        QByteArray none("x");
        // b has no address on record for a and refuses. id held "x" before the call and must come
        // back empty.
        QVERIFY(!b.rpc->makeRawSocket(a.rpc->myPeerName(), none));
        QVERIFY(none.isEmpty());
        mine->abort();
        theirs->abort();
    });
    a.rpc->shutdown();
    // The second was never taken and its client acknowledged nothing after
    // it: the shutdown drops it rather than waiting on a graceful close.
    b.rpc->shutdown();
    // Shutdown empties the table, including the second socket, which was never taken.
    QVERIFY(b.transport(scheme)->rawSockets.isEmpty());
    // For TCP only, the test also checks from a's side that the dropped stream has ended: recv
    // returns empty.
    if (scheme == QLatin1String("tcp"))
        runInCoroutine([&] { QCOMPARE(second->recv(1), QByteArray()); });
    second->abort();
}

void tst_Transport::wrongAcknowledgement_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<QByteArray>("answer");
    QTest::newRow("tcp wrong") << "tcp" << QByteArray("no");
    QTest::newRow("kcp wrong") << "kcp" << QByteArray("no");
    QTest::newRow("tcp half") << "tcp" << QByteArray("o");
    QTest::newRow("kcp half") << "kcp" << QByteArray("o");
    QTest::newRow("tcp silent") << "tcp" << QByteArray();
    QTest::newRow("kcp silent") << "kcp" << QByteArray();
}

void tst_Transport::wrongAcknowledgement()
{
    QFETCH(QString, scheme);
    QFETCH(QByteArray, answer);
    Endpoint a;
    // A 0.05 s acknowledgement limit makes the client give up quickly on a wrong answer, a partial
    // answer or no answer.
    a.transport(scheme)->acknowledgementTimeout = 0.05f;
    runInCoroutine([&] {
        const ovix::HostAddress local(ovix::HostAddress::LocalHost);
        // A plain socket server, not an Rpc, accepts one stream and replies with the row's bytes.
        const QSharedPointer<ovix::SocketLike> server = scheme == QLatin1String("tcp")
                ? ovix::asSocketLike(ovix::Socket::createServer(local, 0))
                : ovix::asSocketLike(ovix::KcpSocket::createServer(local, 0));
        QVERIFY(server);
        QByteArray hello;
        ovix::Event refused;
        QSharedPointer<ovix::Coroutine> fake(ovix::Coroutine::spawn([&] {
            const QSharedPointer<ovix::SocketLike> accepted = server->accept();
            if (!accepted)
                return;
            // The client's request is 18 bytes: two preamble bytes followed by the 16-byte id, as
            // checked below.
            hello = accepted->recvall(18);
            if (!answer.isEmpty())
                accepted->sendall(answer);
            // Held open until the client has given up, so that it judges
            // the answer (or the silence), not an ended stream.
            refused.wait();
            accepted->abort();
        }));
        // Preset to a non-empty value, to show that a failure clears it.
        QByteArray id("x");
        const QString address = QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(server->localPort());
        QVERIFY(!a.transport(scheme)->makeRawSocket(address, id));
        QVERIFY(id.isEmpty());
        // The fake server is released only after makeRawSocket has returned. It is then joined, so
        // hello is final before it is checked.
        refused.set();
        fake->join();
        QCOMPARE(hello.size(), 18);
        QVERIFY(hello.startsWith("3t"));
        server->close();
    });
}

// A caller's own time limit that ends inside the wait for the
// acknowledgement is the caller's, not the transport's.
void tst_Transport::callersTimeLimitIsKept()
{
    Endpoint a;
    // An hour-long acknowledgement limit, so that only the caller's 0.05 s Timeout can end the
    // wait.
    a.tcp->acknowledgementTimeout = 3600;
    runInCoroutine([&] {
        // Listens, but no code ever accepts or answers, so no acknowledgement comes.
        QScopedPointer<ovix::Socket> silent(
                ovix::Socket::createServer(ovix::HostAddress(ovix::HostAddress::LocalHost), 0));
        QVERIFY(silent);
        const QString address = QStringLiteral("tcp://127.0.0.1:%1").arg(silent->localPort());
        bool timedOut = false;
        QByteArray id("x");
        try {
            ovix::Timeout limit(0.05f);
            // makeRawSocket must let the TimeoutException through rather than return null, and it
            // must still clear id.
            a.tcp->makeRawSocket(address, id);
        } catch (ovix::TimeoutException &) {
            timedOut = true;
        }
        QVERIFY(timedOut);
        QVERIFY(id.isEmpty());
        silent->close();
    });
}

void tst_Transport::rawSocketsDoNotPileUp()
{
    Endpoint a;
    Endpoint b;
    const QString address = serve(b, QStringLiteral("tcp"));
    QVERIFY(!address.isEmpty());
    Transport *transport = b.transport(QStringLiteral("tcp"));
    // At most two raw sockets may wait on b; a third pushes out the oldest.
    transport->maxRawSockets = 2;
    runInCoroutine([&] {
        QVERIFY(a.rpc->connect(address));
        const QString bName = b.rpc->myPeerName();
        QList<QByteArray> ids;
        QList<QSharedPointer<ovix::SocketLike>> streams;
        for (int i = 0; i < 3; ++i) {
            QByteArray id;
            streams.append(a.rpc->makeRawSocket(bName, id));
            QVERIFY(streams.last());
            ids.append(id);
            // Each socket is waited for until it is registered, which fixes the insertion order
            // and so which one is oldest.
            QVERIFY(waitUntil([&] { return transport->rawSockets.contains(id); }));
        }
        QCOMPARE(transport->rawSockets.size(), 2);
        // The oldest was dropped and its stream ended.
        QVERIFY(!b.rpc->takeRawSocket(QString(), ids.at(0)));
        // b ended the evicted stream, so a's end reads empty.
        QCOMPARE(streams.at(0)->recv(1), QByteArray());
        // After ids[2] is taken, only ids[1] is still waiting.
        QVERIFY(b.rpc->takeRawSocket(QString(), ids.at(2)));
        // One not taken in time is gone too.
        transport->rawSocketTimeout = 0;
        QVERIFY(!b.rpc->takeRawSocket(QString(), ids.at(1)));
        QVERIFY(transport->rawSockets.isEmpty());
        for (const QSharedPointer<ovix::SocketLike> &s : streams)
            s->close();
    });
    a.rpc->shutdown();
    b.rpc->shutdown();
}

void tst_Transport::endpointHandsStreamsToTransports_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<bool>("handled");
    // A 16-byte id; "3t" plus the id is the same 18-byte request a client sends.
    const QByteArray id("0123456789abcdef");
    QTest::newRow("tcp raw socket") << "tcp://127.0.0.1:9" << QByteArray("3t" + id) << true;
    // The scheme is matched case-insensitively, as in addresses.
    QTest::newRow("kcp raw socket") << "KCP://127.0.0.1:9" << QByteArray("3t" + id) << true;
    QTest::newRow("foreign") << "tcp://127.0.0.1:9" << QByteArray("GET /") << false;
    // No transport handles udp, so handleRequest refuses the stream.
    QTest::newRow("no transport") << "udp://127.0.0.1:9" << QByteArray("3t" + id) << false;
}

// A stream accepted elsewhere (by a server sharing its port with another
// protocol, say) goes to the transport of its address; reads of a byte at a
// time cover preambles and ids that arrive in pieces.
void tst_Transport::endpointHandsStreamsToTransports()
{
    QFETCH(QString, address);
    QFETCH(QByteArray, input);
    QFETCH(bool, handled);
    Endpoint b;
    runInCoroutine([&] {
        const auto pair = ovixtest::MemorySocket::makePair();
        pair.second->setBytesPerRead(1);
        QCOMPARE(pair.first->sendall(input), input.size());
        // handleRequest picks the transport by the address scheme. When it accepts, the stream
        // joins that transport's rawSockets.
        QCOMPARE(b.rpc->handleRequest(pair.second, address), handled);
        if (handled) {
            // The two acknowledgement bytes that the client side reads back after an accepted
            // request.
            QCOMPARE(pair.first->recvall(2), QByteArray("oK"));
            // The id is the input after its two preamble bytes. The stream taken back must be the
            // same server-side socket that was passed in.
            const QSharedPointer<ovix::SocketLike> raw = b.rpc->takeRawSocket(QString(), input.mid(2));
            QCOMPARE(raw, QSharedPointer<ovix::SocketLike>(pair.second));
            QCOMPARE(raw->sendall(QByteArray("x")), 1);
            QCOMPARE(pair.first->recvall(1), QByteArray("x"));
        }
        // Whether the stream was accepted and then taken, or refused, nothing remains pending in
        // either transport.
        QVERIFY(b.tcp->rawSockets.isEmpty() && b.kcp->rawSockets.isEmpty());
        pair.first->close();
        pair.second->close();
    });
    b.rpc->shutdown();
}

void tst_Transport::channelTakesEndpointSettings_data()
{
    QTest::addColumn<bool>("overKcp");
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("hint");
    QTest::newRow("tcp") << false << int(ovix::KcpSocket::InternetLink) << 0;
    QTest::newRow("kcp fast link") << true << int(ovix::KcpSocket::FastLink) << 0;
    QTest::newRow("kcp local network") << true << int(ovix::KcpSocket::LocalNetworkLink) << 0;
    QTest::newRow("kcp, smaller hint kept") << true << int(ovix::KcpSocket::FastLink) << 500;
}

void tst_Transport::channelTakesEndpointSettings()
{
    QFETCH(bool, overKcp);
    QFETCH(int, mode);
    QFETCH(int, hint);
    Rpc rpc;
    // Endpoint-wide settings that setupChannel must copy into each channel.
    rpc.setMaxPacketSize(123456);
    rpc.setPayloadSizeHint(quint32(hint));
    rpc.setKeepaliveTimeout(7);
    rpc.setKcpMode(ovix::KcpSocket::Mode(mode));
    // setupChannel is called on a TcpTransport in every row. The KCP rows show that the
    // KCP-specific settings follow the stream passed in.
    TcpTransport transport(&rpc);
    runInCoroutine([&] {
        QSharedPointer<ovix::KcpSocket> kcp;
        QSharedPointer<ovix::SocketLike> stream;
        if (overKcp) {
            // A KCP client socket aimed at port 9 on localhost; only its settings are read and
            // nothing is sent.
            kcp.reset(ovix::KcpSocket::createConnection(ovix::HostAddress(ovix::HostAddress::LocalHost), 9));
            QVERIFY(kcp);
            stream = ovix::asSocketLike(kcp);
        } else {
            stream = ovixtest::MemorySocket::makePair().first;
        }
        QSharedPointer<ovix::SocketChannel> channel(new ovix::SocketChannel(stream, ovix::PositivePole));
        transport.setupChannel(stream, channel);
        QCOMPARE(channel->maxPacketSize(), quint32(123456));
        QCOMPARE(channel->keepaliveTimeout(), 7.0f);
        // A hint of 0 leaves the channel's own default.
        const quint32 endpointHint = hint > 0 ? quint32(hint) : 1400;
        if (overKcp) {
            QCOMPARE(int(kcp->mode()), mode);
            QVERIFY(kcp->payloadSizeHint() > 0);
            // The channel takes the smaller of endpointHint and the KCP socket's own hint. For
            // example, the row with 500 keeps 500 whenever the socket's hint is at least that.
            QCOMPARE(channel->payloadSizeHint(), qMin(endpointHint, kcp->payloadSizeHint()));
        } else {
            QCOMPARE(channel->payloadSizeHint(), endpointHint);
        }
        channel->abort();
    });
}

void tst_Transport::fileOverRawSocket_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<bool>("progress");
    QTest::newRow("tcp") << "tcp" << false;
    QTest::newRow("kcp") << "kcp" << false;
    QTest::newRow("tcp with progress") << "tcp" << true;
    QTest::newRow("kcp with progress") << "kcp" << true;
}

// The call asks for a raw socket beside it and the content goes over that
// socket, not over the call's sub-channel.
void tst_Transport::fileOverRawSocket()
{
    QFETCH(QString, scheme);
    QFETCH(bool, progress);
    QTemporaryDir from, to;
    QVERIFY(from.isValid() && to.isValid());
    // Not a whole number of blocks, and no block repeats at the same offset.
    QByteArray data(1024 * 1024 + 7, Qt::Uninitialized);
    for (int i = 0; i < data.size(); ++i)
        data[i] = char((i * 131 + i / 251) & 0xff);
    {
        QFile f(from.filePath("big.bin"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(data), qint64(data.size()));
    }
    Endpoint a;
    Endpoint b;
    quint64 receivedReported = 0;
    bool overRawSocket = false;
    const QString root = to.path();
    // The callee writes the received file into the target directory under the sender's file name
    // and records whether the argument arrived bound to a raw socket. When progress is on, it also
    // keeps the last count of bytes done.
    b.rpc->registerFunctionService(QStringLiteral("takeFile"), [&](const QVariantList &args, const QVariantMap &) {
        const QSharedPointer<RpcFile> file = args.value(0).value<QSharedPointer<RpcFile>>();
        if (!file)
            return QVariant(false);
        overRawSocket = !file->rawSocket.isNull();
        RpcFileCallback callback;
        if (progress)
            callback = [&](qint64, quint64 done, quint64) { receivedReported = done; return true; };
        return QVariant(file->writeToPath(root + QLatin1Char('/') + file->name(), callback));
    });
    const QString address = serve(b, scheme);
    QVERIFY(!address.isEmpty());
    bool sent = false;
    bool taken = false;
    quint64 sentReported = 0;
    runInCoroutine([&] {
        const QSharedPointer<Peer> peer = a.rpc->connect(address);
        QVERIFY(peer);
        QSharedPointer<RpcFile> file(new RpcFile(from.filePath("big.bin"), true));
        // Asks for the content to go over a separate raw socket.
        file->preferRawSocket = true;
        RpcFileCallback callback;
        if (progress)
            callback = [&](qint64, quint64 done, quint64) { sentReported = done; return true; };
        // readFromPath streams the content in its own coroutine while the call that carries the
        // file as argument is pending in this one.
        QSharedPointer<ovix::Coroutine> sender(
                ovix::Coroutine::spawn([&] { sent = file->readFromPath(callback); }));
        taken = peer->call(QStringLiteral("takeFile"), QVariant::fromValue(file)).toBool();
        QVERIFY(sender->join());
        QVERIFY(file->rawSocket);
        // Taken by the call, so nothing is left waiting.
        QVERIFY(b.transport(scheme)->rawSockets.isEmpty());
    });
    QVERIFY(sent);
    QVERIFY(taken);
    QVERIFY(overRawSocket);
    if (progress) {
        // Both callbacks last reported the full size, 1048583 bytes.
        QCOMPARE(sentReported, quint64(data.size()));
        QCOMPARE(receivedReported, quint64(data.size()));
    }
    QFile got(to.filePath("big.bin"));
    QVERIFY(got.open(QIODevice::ReadOnly));
    QVERIFY(got.readAll() == data);
    a.rpc->shutdown();
    b.rpc->shutdown();
}

// The callee dropped the raw socket before the call naming it came (too
// old, or pushed out by others): the call fails at once rather than leaving
// the method to wait on the sub-channel while the caller streams elsewhere.
void tst_Transport::rawSocketGoneBeforeTheCall()
{
    QFETCH(QString, scheme);
    Endpoint a;
    Endpoint b;
    bool invoked = false;
    b.rpc->registerFunctionService(QStringLiteral("takeFile"), [&](const QVariantList &, const QVariantMap &) {
        invoked = true;
        return QVariant(true);
    });
    const QString address = serve(b, scheme);
    QVERIFY(!address.isEmpty());
    // Every raw socket on b expires at once, so the one announced for the file is gone by the time
    // the call arrives.
    b.transport(scheme)->rawSocketTimeout = 0;
    bool refused = false;
    ovixtest::runInCoroutine([&] {
        const QSharedPointer<Peer> peer = a.rpc->connect(address);
        QVERIFY(peer);
        // A file given only a name and a size, with no path; the call must be refused before any
        // content is needed.
        QSharedPointer<RpcFile> file(new RpcFile());
        file->setName(QStringLiteral("x"));
        file->setSize(3);
        file->preferRawSocket = true;
        // b logs this warning when a call names a raw socket it no longer holds.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("sent an use-stream raw socket, but it is gone"));
        try {
            peer->call(QStringLiteral("takeFile"), QVariant::fromValue(file));
        } catch (const RpcRemoteException &) {
            refused = true;
        }
        // The raw socket was still made on a's side, so it is aborted here.
        QVERIFY(file->rawSocket);
        file->rawSocket->abort();
    });
    QVERIFY(refused);
    // The function never runs; b refuses the call before invoking it.
    QVERIFY(!invoked);
    a.rpc->shutdown();
    b.rpc->shutdown();
}

void tst_Transport::kcpFilterSharesThePort()
{
    Endpoint a;
    Endpoint b;
    const QSharedPointer<Filter> filter(new Filter);
    b.rpc->setKcpFilter(filter);
    // The getter returns the same filter object that was set.
    QCOMPARE(b.rpc->kcpFilter(), QSharedPointer<KcpFilter>(filter));
    const QString address = serve(b, QStringLiteral("kcp"));
    QVERIFY(!address.isEmpty());
    runInCoroutine([&] {
        const QSharedPointer<Peer> peer = a.rpc->connect(address);
        QVERIFY(peer);
        QCOMPARE(peer->call("svc.add", 1, 1).toInt(), 2);
        QUrl url(address);
        // A plain UDP datagram to the KCP server's port, outside any KCP link.
        ovix::Socket udp(ovix::HostAddress::IPv4Protocol, ovix::Socket::UdpSocket);
        const QByteArray probe = filter->marker + "hello";
        QCOMPARE(udp.sendto(probe.constData(), probe.size(), ovix::HostAddress(ovix::HostAddress::LocalHost),
                            quint16(url.port())),
                 probe.size());
        QVERIFY(waitUntil([&] { return !filter->taken.isEmpty(); }));
        // Only the probe was taken. Ordinary KCP traffic passed through the filter (seen > 0), and
        // the link still works afterwards.
        QCOMPARE(filter->taken, QList<QByteArray>() << probe);
        QVERIFY(filter->seen > 0);
        QCOMPARE(peer->call("svc.add", 2, 2).toInt(), 4);
    });
    a.rpc->shutdown();
    b.rpc->shutdown();
}

void tst_Transport::callOverLossyKcp()
{
    const QSharedPointer<Filter> lossA(new Filter);
    const QSharedPointer<Filter> lossB(new Filter);
    // Loopback datagrams are large and few: drop every other one so that
    // losses surely hit the call.
    lossA->dropEvery = 2;
    lossB->dropEvery = 2;
    Endpoint a;
    Endpoint b;
    a.rpc->setKcpFilter(lossA);
    b.rpc->setKcpFilter(lossB);
    const QString address = serve(b, QStringLiteral("kcp"));
    QVERIFY(!address.isEmpty());
    runInCoroutine([&] {
        const QSharedPointer<Peer> peer = a.rpc->connect(address);
        QVERIFY(peer);
        QString big;
        // Appends decimal numbers until the text reaches at least 60000 characters, so the echo
        // spans many datagrams.
        for (int i = 0; big.size() < 60000; ++i)
            big += QString::number(i);
        QCOMPARE(peer->call("svc.echo", big).toString(), big);
        QCOMPARE(peer->call("svc.add", 40, 2).toInt(), 42);
    });
    // Each filter saw at least two datagrams. With dropEvery 2, the second one was dropped, so
    // each direction lost at least one.
    QVERIFY(lossA->seen >= 2);
    QVERIFY(lossB->seen >= 2);
    // The server goes first: its KCP server closes the link gracefully,
    // which takes the client's acknowledgements.
    b.rpc->shutdown();
    a.rpc->shutdown();
}

void tst_Transport::stopAndRestart_data()
{
    linkAndCall_data();
}

void tst_Transport::stopAndRestart()
{
    QFETCH(QString, scheme);
    Endpoint a;
    Endpoint b;
    const QString address = serve(b, scheme);
    QVERIFY(!address.isEmpty());
    runInCoroutine([&] { QVERIFY(a.rpc->connect(address)); });
    // Whoever waits for the servers is let go when they stop.
    bool waited = false;
    QSharedPointer<ovix::Coroutine> waiter(ovix::Coroutine::spawn([&] {
        b.rpc->waitServers();
        waited = true;
    }));
    // Under the shorter limit passed here, waited must stay false, because waitServers blocks
    // while the server runs.
    QVERIFY(!ovixtest::runLoopUntil([&] { return waited; }, 20));
    // One server was running, so stopServers reports a single result, true.
    QCOMPARE(b.rpc->stopServers(), QList<bool>() << true);
    QVERIFY(ovixtest::runLoopUntil([&] { return waited; }));
    waiter.reset();
    a.rpc->shutdown();
    // Nothing answers a KCP connection to a closed port: the handshake ends
    // when the channel's keep-alive gives up.
    a.rpc->setKeepaliveTimeout(1);
    // Connecting after the stop must fail for both schemes.
    runInCoroutine([&] { QVERIFY(!a.rpc->connect(address)); });
    // The same address serves again.
    QVERIFY(b.rpc->startServer(address));
    // The restarted listener is awaited, as in serve, before a dials again.
    QVERIFY(ovixtest::runLoopUntil([&] { return b.listening(scheme); }));
    runInCoroutine([&] {
        const QSharedPointer<Peer> peer = a.rpc->connect(address);
        QVERIFY(peer);
        QCOMPARE(peer->call("svc.add", 3, 4).toInt(), 7);
    });
    a.rpc->shutdown();
    b.rpc->shutdown();
}

void tst_Transport::manyRawSocketsAtOnce()
{
    QFETCH(QString, scheme);
    Endpoint a;
    Endpoint b;
    // On KCP the one dropped may lose its acknowledgement with it.
    a.transport(scheme)->acknowledgementTimeout = 0.5f;
    const QString address = serve(b, scheme);
    QVERIFY(!address.isEmpty());
    Transport *transport = b.transport(scheme);
    // The default cap is 64, so 65 makers go over it by one.
    QCOMPARE(transport->maxRawSockets, 64);
    QList<QSharedPointer<ovix::SocketLike>> made;
    runInCoroutine([&] {
        QVERIFY(a.rpc->connect(address));
        const QString bName = b.rpc->myPeerName();
        ovix::CoroutineGroup makers;
        // 65 coroutines make raw sockets concurrently over the one link.
        for (int i = 0; i < 65; ++i) {
            makers.spawn([&] {
                QByteArray id;
                const QSharedPointer<ovix::SocketLike> s = a.rpc->makeRawSocket(bName, id);
                if (s)
                    made.append(s);
            });
        }
        makers.joinall();
    });
    // One socket over the cap may fail, so either 64 or 65 successes are accepted.
    QVERIFY(made.size() >= 64);
    // b keeps exactly the cap; the oldest was pushed out.
    QCOMPARE(transport->rawSockets.size(), 64);
    b.rpc->shutdown();
    a.rpc->shutdown();
    for (const QSharedPointer<ovix::SocketLike> &s : qAsConst(made))
        s->abort();
}

void tst_Transport::shutdownEndsCallsInFlight()
{
    QFETCH(QString, scheme);
    Endpoint a;
    Endpoint b;
    // Only the far side's close can end the call.
    a.rpc->setKeepaliveTimeout(3600);
    const QString address = serve(b, scheme);
    QVERIFY(!address.isEmpty());
    bool disconnected = false;
    ovixtest::runInCoroutine([&] {
        const QSharedPointer<Peer> peer = a.rpc->connect(address);
        QVERIFY(peer);
        // Waits until the hold call has arrived on b, then shuts b down while that call is still
        // blocked.
        QSharedPointer<ovix::Coroutine> stopper(ovix::Coroutine::spawn([&] {
            if (waitUntil([&] { return b.service->holding > 0; }))
                b.rpc->shutdown();
        }));
        try {
            // release is never set, so this call can end only through the disconnect that b's
            // shutdown causes.
            peer->call("svc.hold");
        } catch (const RpcDisconnectedException &) {
            disconnected = true;
        }
        QVERIFY(stopper->join());
    });
    QVERIFY(disconnected);
    a.rpc->shutdown();
}

void tst_Transport::endpointGoneWhileConnecting()
{
    QFETCH(QString, scheme);
    Endpoint a;
    Endpoint b;
    // Nothing but the endpoint's end may stop these waits.
    a.rpc->setKeepaliveTimeout(3600);
    // With both limits at an hour, only destroying a's Rpc can end the pending connect and
    // makeRawSocket.
    a.transport(scheme)->acknowledgementTimeout = 3600;
    // Holds every stream it accepts and never answers.
    const ovix::HostAddress local(ovix::HostAddress::LocalHost);
    const QSharedPointer<ovix::SocketLike> silent = scheme == QLatin1String("tcp")
            ? ovix::asSocketLike(ovix::Socket::createServer(local, 0))
            : ovix::asSocketLike(ovix::KcpSocket::createServer(local, 0));
    QVERIFY(silent);
    const QString address = QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(silent->localPort());
    // Gives the name "silent" a known address, so makeRawSocket can dial it by peer name.
    a.rpc->setAddress(QStringLiteral("silent"), address);
    ovixtest::runInCoroutine([&] {
        QList<QSharedPointer<ovix::SocketLike>> held;
        int greeted = 0;
        // Accepts every stream, keeps it open in held and counts each one that delivered two
        // bytes; it never replies.
        QSharedPointer<ovix::Coroutine> server(ovix::Coroutine::spawn([&] {
            for (;;) {
                const QSharedPointer<ovix::SocketLike> s = silent->accept();
                if (!s)
                    return;
                held.append(s);
                if (!s->recvall(2).isEmpty())
                    ++greeted;
            }
        }));
        bool connected = true;
        bool raw = true;
        QSharedPointer<ovix::Coroutine> connecting(
                ovix::Coroutine::spawn([&] { connected = !a.rpc->connect(address).isNull(); }));
        QSharedPointer<ovix::Coroutine> making(ovix::Coroutine::spawn([&] {
            QByteArray id;
            raw = !a.rpc->makeRawSocket(QStringLiteral("silent"), id).isNull();
        }));
        // Both the connect and the raw-socket request have reached the silent server and now wait
        // for answers that will not come.
        QVERIFY(waitUntil([&] { return greeted == 2; }));
        // Dropping a's Rpc from inside the coroutine must wake both pending operations with a
        // failure.
        a.rpc.reset();
        QVERIFY(connecting->join());
        QVERIFY(making->join());
        QVERIFY(!connected);
        QVERIFY(!raw);
        // Closing the listener makes accept return null, which ends the server loop so it can be
        // joined.
        silent->close();
        server->join();
        for (const QSharedPointer<ovix::SocketLike> &s : qAsConst(held))
            s->abort();
    });
    b.rpc->shutdown();
}

// Runs the tests without a GUI application object; the moc include that follows supplies the
// Q_OBJECT code for the classes in this file.
QTEST_GUILESS_MAIN(tst_Transport)

#include "tst_transport.moc"
