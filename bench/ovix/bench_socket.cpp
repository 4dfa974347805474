// TCP over loopback between two processes: the library's Socket in
// coroutines against plain blocking sockets, and a TcpServer echoing for a
// thousand connections at once. The peer process is this binary started
// again with --peer=ROLE.
#include "bench.h"
#include "bench_process.h"
#include "bench_support.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstring>
#include <string>
#include <vector>
#include "ovix/coroutine_utils.h"
#include "ovix/socket_server.h"

using namespace ovix;

namespace {

using bench::runInCoroutine;
using bench::rawListen;
using bench::rawConnect;

// 2^30 bytes per transfer; with 64 KiB chunks that is 16384 sends on the sending side.
const qint64 BulkBytes = qint64(1) << 30;
// What the application hands to each send and recv on both sides.
const int BulkChunk = 64 * 1024;
// 1000 concurrent connections, each making EchoRounds round trips.
const int EchoConnections = 1000;
const int EchoRounds = 5;

// ------------------------------------------------------ raw blocking peers

bool rawSendAll(int s, const char *data, qint64 size)
{
    // Continues after partial sends. MSG_NOSIGNAL makes a closed peer show up as an error return
    // instead of SIGPIPE; a return of 0 or -1 gives false.
    while (size > 0) {
        const ssize_t n = ::send(s, data, size_t(size), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

int peerRawBulkReceiver(quint16 port)
{
    // Exit codes: 2 for no connection, 3 if the stream ends before BulkBytes; after the last byte
    // it sends 'k'.
    const int s = rawConnect(port);
    if (s < 0)
        return 2;
    std::vector<char> buf(BulkChunk);
    qint64 got = 0;
    while (got < BulkBytes) {
        const ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
        if (n <= 0)
            return 3;
        got += n;
    }
    const char ack = 'k';
    ::send(s, &ack, 1, MSG_NOSIGNAL);
    ::close(s);
    return 0;
}

int peerRawEcho(quint16 port)
{
    const int s = rawConnect(port);
    if (s < 0)
        return 2;
    // Sends each one-byte echo at once instead of holding it back by Nagle's algorithm.
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    char c;
    // Echoes until recv returns 0 or an error, for example when the benchmark closes its end.
    while (::recv(s, &c, 1, 0) == 1) {
        if (::send(s, &c, 1, MSG_NOSIGNAL) != 1)
            return 3;
    }
    ::close(s);
    return 0;
}

// ------------------------------------------------------ library peers

int peerOvixBulkReceiver(quint16 port)
{
    int rc = 4;
    runInCoroutine([&] {
        QScopedPointer<Socket> s(Socket::createConnection(HostAddress(HostAddress::LocalHost), port));
        if (!s) {
            rc = 2;
            return;
        }
        QByteArray buf(BulkChunk, Qt::Uninitialized);
        qint64 got = 0;
        // Reads until exactly BulkBytes have arrived, then acknowledges with 'k'.
        while (got < BulkBytes) {
            const qint32 n = s->recv(buf.data(), buf.size());
            if (n <= 0) {
                rc = 3;
                return;
            }
            got += n;
        }
        rc = s->sendall("k", 1) == 1 ? 0 : 5;
    });
    return rc;
}

int peerOvixEcho(quint16 port)
{
    int rc = 4;
    runInCoroutine([&] {
        QScopedPointer<Socket> s(Socket::createConnection(HostAddress(HostAddress::LocalHost), port));
        if (!s) {
            rc = 2;
            return;
        }
        // Set on both ends of the Socket ping-pong, as the raw pair sets TCP_NODELAY.
        s->setOption(Socket::LowDelayOption, 1);
        char c;
        // Ends when recv does not return one byte, which includes the benchmark destroying its
        // socket.
        while (s->recv(&c, 1) == 1) {
            if (s->send(&c, 1) != 1) {
                rc = 3;
                return;
            }
        }
        rc = 0;
    });
    return rc;
}

// A thousand connections, each sending a few messages and checking the echo.
int peerEchoClients(quint16 port)
{
    int served = 0;
    runInCoroutine([&] {
        CoroutineGroup clients;
        for (int i = 0; i < EchoConnections; ++i) {
            // i and port are captured by value, so each coroutine keeps its own index.
            clients.spawn([&served, port, i] {
                QScopedPointer<Socket> s(Socket::createConnection(HostAddress(HostAddress::LocalHost), port));
                if (!s)
                    return;
                // Each connection gets its own message, for example i=42 gives "42" repeated 16
                // times, 32 bytes, so a crossed echo fails the comparison.
                const QByteArray message = QByteArray::number(i).repeated(16);
                for (int round = 0; round < EchoRounds; ++round) {
                    if (s->sendall(message) != message.size() || s->recvall(message.size()) != message)
                        return;
                    // The 1 ms pause between rounds keeps all connections open at the same time
                    // instead of finishing one by one.
                    Coroutine::msleep(1);
                }
                ++served;
            });
        }
        clients.joinall();
    });
    // Exit code 0 only if all 1000 clients completed every round.
    return served == EchoConnections ? 0 : 3;
}

// The role strings must match the ones passed to spawnPeer below; 9 marks an unknown role.
int runPeer(const std::string &role, quint16 port)
{
    if (role == "raw-bulk")
        return peerRawBulkReceiver(port);
    if (role == "raw-echo")
        return peerRawEcho(port);
    if (role == "ovix-bulk")
        return peerOvixBulkReceiver(port);
    if (role == "ovix-echo")
        return peerOvixEcho(port);
    if (role == "echo-clients")
        return peerEchoClients(port);
    return 9;
}

// VmRSS in KiB from /proc/self/status, or 0 if it cannot be read.
qint64 residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return 0;
}

// ------------------------------------------------------------ benchmarks

void BM_TcpBulkRaw(benchmark::State &state)
{
    std::vector<char> buf(BulkChunk, 'b');
    for (auto _ : state) {
        quint16 port = 0;
        const int listener = rawListen(&port);
        const pid_t peer = bench::spawnPeer("raw-bulk", port);
        // SOCK_CLOEXEC keeps the accepted descriptor from being inherited by peers spawned later.
        const int s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        qint64 left = BulkBytes;
        bool ok = s >= 0;
        while (ok && left > 0) {
            // The last chunk is shortened when fewer than BulkChunk bytes remain.
            const int n = int(qMin<qint64>(left, BulkChunk));
            ok = rawSendAll(s, buf.data(), n);
            left -= n;
        }
        char ack;
        // Waiting for 'k' makes the timed span include delivery to the peer, not just the copy
        // into the kernel.
        ok = ok && ::recv(s, &ack, 1, 0) == 1;
        ::close(s);
        ::close(listener);
        if (!bench::reapPeer(peer) || !ok) {
            state.SkipWithError("raw bulk transfer failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * BulkBytes);
}

void BM_TcpBulkSocket(benchmark::State &state)
{
    QByteArray buf(BulkChunk, 'b');
    for (auto _ : state) {
        bool ok = false;
        runInCoroutine([&] {
            QScopedPointer<Socket> server(Socket::createServer(HostAddress::LocalHost, 0, 10));
            const pid_t peer = bench::spawnPeer("ovix-bulk", server->localPort());
            QScopedPointer<Socket> s(server->accept());
            qint64 left = BulkBytes;
            ok = !s.isNull();
            while (ok && left > 0) {
                const int n = int(qMin<qint64>(left, BulkChunk));
                ok = s->sendall(buf.constData(), n) == n;
                left -= n;
            }
            char ack;
            ok = ok && s->recv(&ack, 1) == 1;
            // Destroys the accepted socket before waiting for the peer to exit.
            s.reset();
            ok = bench::reapPeer(peer) && ok;
        });
        if (!ok) {
            state.SkipWithError("bulk transfer through Socket failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * BulkBytes);
    // The name must match the raw run's registration, including the MinTime suffix.
    bench::ratioTarget(state, "BM_TcpBulkRaw/min_time:1.500/real_time", 0.85);
}

void BM_PingPongRaw(benchmark::State &state)
{
    quint16 port = 0;
    const int listener = rawListen(&port);
    const pid_t peer = bench::spawnPeer("raw-echo", port);
    const int s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // The peer echoes the byte back unchanged, so each round sends 'p'.
    char c = 'p';
    for (auto _ : state) {
        if (::send(s, &c, 1, MSG_NOSIGNAL) != 1 || ::recv(s, &c, 1, 0) != 1) {
            state.SkipWithError("raw ping-pong failed");
            break;
        }
    }
    ::close(s);
    ::close(listener);
    bench::reapPeer(peer);
    state.SetItemsProcessed(state.iterations());
}

void BM_PingPongSocket(benchmark::State &state)
{
    runInCoroutine([&] {
        QScopedPointer<Socket> server(Socket::createServer(HostAddress::LocalHost, 0, 10));
        const pid_t peer = bench::spawnPeer("ovix-echo", server->localPort());
        QScopedPointer<Socket> s(server->accept());
        s->setOption(Socket::LowDelayOption, 1);
        char c = 'p';
        for (auto _ : state) {
            if (s->send(&c, 1) != 1 || s->recv(&c, 1) != 1) {
                state.SkipWithError("ping-pong through Socket failed");
                break;
            }
        }
        // Closing the socket ends the peer's echo loop, so reapPeer can return.
        s.reset();
        bench::reapPeer(peer);
    });
    state.SetItemsProcessed(state.iterations());
    bench::ratioTarget(state, "BM_PingPongRaw/real_time", 0.6);
}

// The resident size is sampled when every connection has been served once,
// so that all handler coroutines and their stacks are alive and in use.
int echoedOnce = 0;
// Set by the handler whose first echo brings echoedOnce to EchoConnections.
qint64 peakKiB = 0;

// Echoes whatever each recv returns, up to 256 bytes at a time, until the client closes or a send
// falls short.
class EchoHandler : public BaseRequestHandler
{
protected:
    void handle() override
    {
        char buf[256];
        bool first = true;
        for (;;) {
            const qint32 n = request->recv(buf, sizeof(buf));
            if (n <= 0 || request->sendall(buf, n) != n)
                return;
            // Only a connection's first echo is counted. When the count reaches 1000, every
            // handler is alive and the resident size is sampled.
            if (first && ++echoedOnce == EchoConnections)
                peakKiB = residentKiB();
            first = false;
        }
    }
};

// Counts every connection the server is asked to verify and accepts all of them.
class CountingServer : public TcpServer<EchoHandler>
{
public:
    using TcpServer<EchoHandler>::TcpServer;
    int accepted = 0;

protected:
    bool verifyRequest(QSharedPointer<SocketLike>) override
    {
        ++accepted;
        return true;
    }
};

void BM_TcpServerEcho1000(benchmark::State &state)
{
    double kibPerConnection = 0;
    int served = 0;
    for (auto _ : state) {
        bool ok = false;
        runInCoroutine([&] {
            CountingServer server(HostAddress::LocalHost, 0);
            // Reset on each iteration, since handlers update these globals.
            echoedOnce = 0;
            peakKiB = 0;
            const qint64 before = residentKiB();
            if (!server.start())
                return;
            const pid_t peer = bench::spawnPeer("echo-clients", server.serverPort());
            // The peer exits 0 only when every connection got every echo back.
            QSharedPointer<Event> done = spawnInThread([peer, &ok] { ok = bench::reapPeer(peer); });
            done->wait();
            // peakKiB stays 0 if the thousandth first echo never came, and the clamp then gives 0.
            kibPerConnection = double(qMax<qint64>(peakKiB - before, 0)) / EchoConnections;
            served = ok ? server.accepted : 0;
        });
        if (!ok) {
            state.SkipWithError("not every connection was served");
            break;
        }
    }
    state.counters["connections"] = EchoConnections;
    state.counters["served"] = served;
    state.counters["kib_per_connection"] = kibPerConnection;
    // Passes only when every one of the 1000 connections was accepted.
    bench::counterTarget(state, "served", ">=", EchoConnections);
}

} // namespace

// MinTime(1.5) produces the min_time:1.500 suffix that BM_TcpBulkSocket's ratio target names.
BENCHMARK(BM_TcpBulkRaw)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.5);
BENCHMARK(BM_TcpBulkSocket)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.5);
BENCHMARK(BM_PingPongRaw)->UseRealTime();
BENCHMARK(BM_PingPongSocket)->UseRealTime();
BENCHMARK(BM_TcpServerEcho1000)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char **argv)
{
    std::string peerRole;
    unsigned short peerPort = 0;
    const bool isPeer = bench::parsePeerArguments(argc, argv, peerRole, peerPort);

    // A thousand connections on both ends need more descriptors than the
    // usual soft limit.
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    QCoreApplication app(argc, argv);
    // Peers return before benchmark::Initialize, so the --peer arguments never reach the
    // benchmark's argument check.
    if (isPeer)
        return runPeer(peerRole, peerPort);

    benchmark::AddCustomContext("event_dispatcher", qEnvironmentVariableIsSet("QT_NO_GLIB") ? "unix" : "glib");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
