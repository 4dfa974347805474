#include <QtTest/QtTest>
#include <QtCore/QDir>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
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
    QSharedPointer<Socket> server;
    QSharedPointer<Socket> client;
    QSharedPointer<Socket> accepted;
};

TcpPair makeTcpPair(HostAddress::SpecialAddress where = HostAddress::LocalHost)
{
    TcpPair pair;
    pair.server.reset(Socket::createServer(where, 0, 50));
    if (!pair.server)
        return pair;
    pair.client.reset(new Socket(pair.server->protocol()));
    const quint16 port = pair.server->localPort();
    runInCoroutine([&] {
        CoroutineGroup group;
        group.spawn([&] { pair.accepted.reset(pair.server->accept()); });
        if (pair.client->connect(HostAddress(where), port))
            group.joinall();
    });
    return pair;
}

} // namespace

class tst_Socket : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void createServerOnAnyListensOnChosenPort();
    void connectAndExchange();
    void urisNameBothEnds();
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
    void unresolvableNameIsHostNotFound();
    void ipv4SocketRefusesIpv6OnlyName();
    void connectByNameUsesDnsCache();
    void dnsCacheKeepsOnlySuccesses();
    void createConnectionHelpers();
    void ipv6Loopback();
    void optionsRefusedAndApplied();
    void multicastChecks();
    void adoptedDescriptorReadsItsAddresses();
    void sendAfterPeerResetFails();
    void socketLikeForwards();
    void timeoutInterruptsRecvAndLeavesSocketUsable();
    void killedReaderLetsTheNextOneIn();
    void memoryPairCutsReads_data();
    void memoryPairCutsReads();
    void memoryPairFailsOnDemand();

private:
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
    QTRY_COMPARE(openDescriptors(), fdsBefore);
}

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

void tst_Socket::recvReturnsZeroWhenPeerCloses()
{
    TcpPair p = makeTcpPair();
    QVERIFY(p.accepted);
    runInCoroutine([&] {
        p.accepted->close();
        char buf[16];
        QCOMPARE(p.client->recv(buf, sizeof(buf)), 0);
        QCOMPARE(p.client->error(), Socket::RemoteHostClosedError);
        QCOMPARE(p.client->errorString(), QStringLiteral("The remote host closed the connection"));
        QCOMPARE(p.client->fileno(), qintptr(-1));
        QCOMPARE(p.client->state(), Socket::UnconnectedState);
        // The first error is final.
        QCOMPARE(p.client->recv(buf, sizeof(buf)), -1);
        QCOMPARE(p.client->send("x", 1), -1);
    });
}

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
    group.spawn([&result, raw] {
        char buf[16];
        result = raw->recv(buf, sizeof(buf));
    });
    runInCoroutine([&] {
        Coroutine::msleep(10);
        QTest::ignoreMessage(QtWarningMsg, "socket is deleted while receiving or sending.");
        p.client.reset();
    });
    group.joinall();
    QCOMPARE(result, -1);
}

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
        QVERIFY(!Socket::createConnection(HostAddress(HostAddress::LocalHost), port, &error));
        QCOMPARE(error, Socket::ConnectionRefusedError);
    });
}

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
    QCOMPARE(::sendto(raw, "", 0, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)), ssize_t(0));
    QByteArray got;
    HostAddress from;
    quint16 fromPort = 0;
    CoroutineGroup group;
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

void tst_Socket::datagramRoundTripAndTruncation()
{
    Socket a(HostAddress::IPv4Protocol, Socket::UdpSocket);
    Socket b(HostAddress::IPv4Protocol, Socket::UdpSocket);
    QVERIFY(b.bind(HostAddress::LocalHost, 0));
    QCOMPARE(b.option(Socket::BroadcastSocketOption).toInt(), 1);
    runInCoroutine([&] {
        QCOMPARE(a.localPort(), quint16(0));
        QCOMPARE(a.sendto(QByteArray("hello world"), HostAddress(HostAddress::LocalHost), b.localPort()), 11);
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
    QScopedPointer<Socket> unbound(Socket::createServer(HostAddress::AnyIPv6, 0, 0));
    QVERIFY(unbound);
    QCOMPARE(unbound->protocol(), HostAddress::IPv6Protocol);
    QCOMPARE(unbound->state(), Socket::UnconnectedState);
}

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
    for (const NetworkInterface &iface : all) {
        if ((iface.flags() & NetworkInterface::IsLoopBack) && (iface.flags() & NetworkInterface::CanMulticast)) {
            QVERIFY(udp.joinMulticastGroup(HostAddress("239.1.2.3"), iface));
            QVERIFY(udp.leaveMulticastGroup(HostAddress("239.1.2.3"), iface));
        }
    }
}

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

QTEST_GUILESS_MAIN(tst_Socket)
#include "tst_socket.moc"
