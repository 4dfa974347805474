#pragma once

// Two endpoints joined over a TCP loopback connection or the in-memory
// stream pair, and a transport that dials and serves over TCP loopback for
// the tests of connect() and servers. Everything here runs in coroutines.

#include <QtCore/QUrl>
#include <QtTest/QtTest>
#include "common/memory_socket.h"
#include "ovix/coroutine_utils.h"
#include "ovix/data_channel.h"
#include "ovix/socket.h"
#include "ovix/socket_utils.h"
#include "velrpc/rpc.h"
#include "velrpc/rpc_p.h"
#include "velrpc/transport.h"

namespace rpctest {

// Chooses what backs makeStreams: a loopback TCP socket pair or the in-memory socket pair.
enum LinkKind {
    TcpLink,
    MemoryLink,
};

// A null pair, with both pointers empty, means the streams could not be made.
typedef QPair<QSharedPointer<ovix::SocketLike>, QSharedPointer<ovix::SocketLike>> StreamPair;

// first: the connecting side, second: the accepting side.
inline StreamPair makeStreams(LinkKind kind)
{
    // The in-memory pair is joined at once, so it needs no listener, port or accept.
    if (kind == MemoryLink) {
        auto pair = ovixtest::MemorySocket::makePair();
        return StreamPair(pair.first, pair.second);
    }
    // The listener takes a local address, and the port it actually got is read back so the client
    // knows where to dial.
    QSharedPointer<ovix::Socket> server(ovix::Socket::createServer(ovix::HostAddress(ovix::HostAddress::LocalHost)));
    if (!server)
        return StreamPair();
    const quint16 port = server->localPort();
    QSharedPointer<ovix::Socket> accepted;
    // accept() blocks, so it runs in its own coroutine while this one dials. It captures locals by
    // reference, which holds only because join() below runs before they go out of scope.
    QSharedPointer<ovix::Coroutine> acceptor(ovix::Coroutine::spawn([&] { accepted.reset(server->accept()); }));
    QSharedPointer<ovix::Socket> client(
            ovix::Socket::createConnection(ovix::HostAddress(ovix::HostAddress::LocalHost), port));
    acceptor->join();
    // If either end failed, the test gets the null pair and no half-open connection.
    if (!client || !accepted)
        return StreamPair();
    client->setOption(ovix::Socket::LowDelayOption, 1);
    accepted->setOption(ovix::Socket::LowDelayOption, 1);
    return StreamPair(ovix::asSocketLike(client), ovix::asSocketLike(accepted));
}

// Both fields stay null when the streams could not be made; callers test toB before use.
struct Link
{
    QSharedPointer<velrpc::Peer> toB;  // a's peer for b
    QSharedPointer<velrpc::Peer> toA;  // b's peer for a
};

// Runs the handshake on both endpoints at once over a fresh stream pair.
inline Link connectEndpoints(LinkKind kind, velrpc::Rpc *a, velrpc::Rpc *b)
{
    Link link;
    const StreamPair streams = makeStreams(kind);
    if (!streams.first)
        return link;
    // The connecting side takes PositivePole and the accepting side NegativePole.
    // TestTransport::connect() and startServer() use the same split.
    QSharedPointer<ovix::DataChannel> channelA(new ovix::SocketChannel(streams.first, ovix::PositivePole));
    QSharedPointer<ovix::DataChannel> channelB(new ovix::SocketChannel(streams.second, ovix::NegativePole));
    // b's preparePeer runs in a second coroutine so that both sides' preparePeer calls run
    // together. The by-reference capture of link and b is covered by the join() before returning.
    QSharedPointer<ovix::Coroutine> other(ovix::Coroutine::spawn(
            [&] { link.toA = b->preparePeer(channelB, QString(), QStringLiteral("mem://a")); }));
    link.toB = a->preparePeer(channelA, QString(), QStringLiteral("mem://b"));
    other->join();
    return link;
}

// Dials and serves "test://127.0.0.1:<port>" over plain TCP. A server on
// port 0 records the port it got in `boundPort`.
class TestTransport : public velrpc::Transport
{
public:
    // The Rpc is held through a QPointer, so the per-connection handlers can test whether it still
    // exists.
    explicit TestTransport(velrpc::Rpc *rpc)
        : velrpc::Transport(QPointer<velrpc::Rpc>(rpc))
    {
    }
    QString name() const override { return QStringLiteral("TestTransport"); }
    bool canHandle(const QString &address) override
    {
        return address.startsWith(QLatin1String("test://"), Qt::CaseInsensitive);
    }
    // connect() and startServer() below do their own dialling and serving.
    QSharedPointer<ovix::SocketLike> createConnection(const QString &, const QString &, quint16,
                                                      QSharedPointer<ovix::SocketDnsCache>) override
    {
        // Returns null because connect() below opens its own socket and never goes through this
        // method.
        return QSharedPointer<ovix::SocketLike>();
    }
    QSharedPointer<ovix::BaseStreamServer> createServer(const QString &, const ovix::HostAddress &, quint16) override
    {
        return QSharedPointer<ovix::BaseStreamServer>();
    }
    QString getAddressTemplate() override { return QStringLiteral("test://%1:%2"); }
    QSharedPointer<ovix::DataChannel> connect(const QString &address) override
    {
        // The counter goes up on every attempt, including ones that then fail to connect.
        ++connects;
        const QUrl url(address);
        QSharedPointer<ovix::Socket> s(
                ovix::Socket::createConnection(ovix::HostAddress(url.host()), quint16(url.port())));
        if (!s)
            return QSharedPointer<ovix::DataChannel>();
        // The dialling side takes PositivePole, as the connecting stream does in connectEndpoints.
        return QSharedPointer<ovix::DataChannel>(new ovix::SocketChannel(ovix::asSocketLike(s), ovix::PositivePole));
    }
    bool startServer(const QString &address) override
    {
        // Counted on entry, before the bind can fail.
        ++serves;
        const QUrl url(address);
        QSharedPointer<ovix::Socket> server(
                ovix::Socket::createServer(ovix::HostAddress(url.host()), quint16(url.port())));
        if (!server)
            return false;
        // The port is recorded before the accept loop starts. A request for port 0 therefore
        // leaves the port the system chose here for the test to dial.
        boundPort = server->localPort();
        // The loop ends only when accept() fails, so startServer() holds its coroutine for as long
        // as it serves and can only return false.
        while (true) {
            QSharedPointer<ovix::Socket> accepted(server->accept());
            if (!accepted)
                return false;
            // Each accepted connection is set up in its own coroutine in handlers, so accept() is
            // called again at once. The captured shared pointer keeps the socket alive inside the
            // handler.
            handlers.spawn([this, accepted] {
                QSharedPointer<ovix::DataChannel> channel(
                        new ovix::SocketChannel(ovix::asSocketLike(accepted), ovix::NegativePole));
                // The handler runs after the accept, so the Rpc is checked again before a peer is
                // prepared on it.
                if (rpc)
                    rpc->preparePeer(channel, QString(),
                                     QStringLiteral("test://127.0.0.1:%1").arg(accepted->peerPort()));
            });
        }
    }

    // The number of connect() calls, for tests that check how often the Rpc dialled.
    int connects = 0;
    int serves = 0;
    // Stays 0 until startServer() binds.
    quint16 boundPort = 0;
    // Holds the per-connection coroutines spawned by startServer().
    ovix::CoroutineGroup handlers;
};

// The Rpc's transport list owns the new transport through a shared pointer. The returned raw
// pointer stays usable for as long as the Rpc keeps that list entry.
inline TestTransport *addTestTransport(velrpc::Rpc *rpc)
{
    TestTransport *transport = new TestTransport(rpc);
    velrpc::RpcPrivate::get(rpc)->transports.append(QSharedPointer<velrpc::Transport>(transport));
    return transport;
}

}  // namespace rpctest
