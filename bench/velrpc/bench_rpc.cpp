// Remote calls between two processes over TCP loopback: one caller, then a
// hundred concurrent callers on one peer, against a raw blocking 1-byte
// ping-pong in the same run. Each process counts its heap allocations, so
// the cost of a call on both sides can be read off the counters. The peer
// process is this binary started again with --peer=ROLE PORT.
#include "bench.h"
#include "bench_process.h"
#include "bench_support.h"

#include <QtCore/QCoreApplication>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <cstring>
#include "ovix/coroutine_utils.h"
#include "ovix/data_channel.h"
#include "ovix/socket.h"
#include "velrpc/rpc.h"

// Every heap allocation of the process, Qt's included, goes through malloc.
extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t count, size_t size);
extern "C" void *__libc_realloc(void *p, size_t size);

namespace {

using bench::runInCoroutine;
using bench::rawListen;
// Bumped by the malloc, calloc and realloc defined below; relaxed ordering is enough because only
// the running total is read.
std::atomic<quint64> allocations { 0 };
}

// Defining malloc here replaces the libc one in this executable; each override counts once and
// forwards to the __libc_ entry point, so a realloc that only resizes also counts, and free is not
// counted at all.
extern "C" void *malloc(size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

extern "C" void *calloc(size_t count, size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}

extern "C" void *realloc(void *p, size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, size);
}

using namespace ovix;
using namespace velrpc;

class BenchService : public QObject
{
    Q_OBJECT
public slots:
    QString echo(const QString &text) { return text; }
    // Allocations of this process since the last reset.
    qulonglong allocations() { return qulonglong(::allocations.load() - mark); }
    // Stores the current total so allocations() returns only what came after; the caller resets
    // right before its timed loop.
    void resetAllocations() { mark = ::allocations.load(); }

private:
    quint64 mark = 0;
};

namespace {

// Number of concurrent callers in BM_RpcCall100Callers, and also the number of answers that ends
// one of its iterations.
const int Callers = 100;

// ------------------------------------------------------ raw baseline

int peerRawEcho(quint16 port)
{
    // A blocking socket; a failed connect exits with 2, a failed send with 3, and a recv that
    // returns anything but 1 (close or error) ends the echo with 0.
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0)
        return 2;
    // TCP_NODELAY on both ends keeps one-byte sends from being held back, so each iteration is a
    // real round trip.
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    char c;
    while (::recv(s, &c, 1, 0) == 1) {
        if (::send(s, &c, 1, MSG_NOSIGNAL) != 1)
            return 3;
    }
    ::close(s);
    return 0;
}

// ------------------------------------------------------ rpc peers

QSharedPointer<Peer> handshake(Rpc *rpc, QSharedPointer<Socket> socket, DataChannelPole pole)
{
    // A failed connect or accept gives a null socket and thus a null peer, which every caller
    // checks.
    if (!socket)
        return QSharedPointer<Peer>();
    socket->setOption(Socket::LowDelayOption, 1);
    // The two processes take opposite poles: PositivePole in the spawned peer, NegativePole in the
    // benchmark process.
    QSharedPointer<DataChannel> channel(new SocketChannel(socket, pole));
    return rpc->preparePeer(channel, QString(), QString());
}

// Serves calls until the caller goes away.
int peerRpcServer(quint16 port)
{
    int rc = 4;
    runInCoroutine([&] {
        QSharedPointer<Rpc> rpc(new Rpc());
        rpc->registerInstance(QSharedPointer<BenchService>::create(), "bench");
        const QSharedPointer<Peer> peer = handshake(
                rpc.data(), QSharedPointer<Socket>(Socket::createConnection(HostAddress(HostAddress::LocalHost), port)),
                PositivePole);
        if (!peer) {
            rc = 2;
            return;
        }
        // The coroutine serves calls while it blocks here and returns once the Peer emits
        // disconnected; the peer process exits only then.
        Event gone;
        QObject::connect(peer.data(), &Peer::disconnected, [&gone] { gone.set(); });
        gone.wait();
        rc = 0;
    });
    return rc;
}

// Echoes every packet of a bare data channel.
int peerChannelEcho(quint16 port)
{
    int rc = 4;
    runInCoroutine([&] {
        QSharedPointer<Socket> s(Socket::createConnection(HostAddress(HostAddress::LocalHost), port));
        if (!s) {
            rc = 2;
            return;
        }
        s->setOption(Socket::LowDelayOption, 1);
        SocketChannel channel(s, PositivePole);
        while (true) {
            const QByteArray packet = channel.recvPacket();
            // An empty packet or a failed send ends the echo, which is how the peer sees the
            // benchmark side close.
            if (packet.isEmpty() || !channel.sendPacket(packet))
                break;
        }
        rc = 0;
    });
    return rc;
}

int runPeer(const std::string &role, quint16 port)
{
    if (role == "channel-echo")
        return peerChannelEcho(port);
    if (role == "raw-echo")
        return peerRawEcho(port);
    if (role == "rpc-server")
        return peerRpcServer(port);
    return 9;
}

// Runs `body` with a peer connected to a server process.
void withServer(benchmark::State &state, const std::function<void(Peer *)> &body)
{
    // The benchmark side listens and spawns the server process, so the benchmark body runs as the
    // caller.
    runInCoroutine([&] {
        QSharedPointer<Rpc> rpc(new Rpc());
        QScopedPointer<Socket> server(Socket::createServer(HostAddress::LocalHost, 0, 10));
        const pid_t process = bench::spawnPeer("rpc-server", server->localPort());
        const QSharedPointer<Peer> peer = handshake(rpc.data(), QSharedPointer<Socket>(server->accept()), NegativePole);
        if (!peer) {
            state.SkipWithError("no handshake");
        } else {
            body(peer.data());
            // Shutdown comes before reaping, because the server process waits for disconnected
            // before it exits.
            peer->shutdown();
        }
        rpc.reset();
        bench::reapPeer(process);
    });
}

// ------------------------------------------------------------ benchmarks

void BM_PingPongRaw(benchmark::State &state)
{
    // Plain blocking sockets with no coroutine: one byte out and the same byte back per iteration.
    quint16 port = 0;
    const int listener = rawListen(&port);
    const pid_t peer = bench::spawnPeer("raw-echo", port);
    const int s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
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

// The data channel alone, to show what the calls add on top of it.
void BM_PingPongChannel(benchmark::State &state)
{
    runInCoroutine([&] {
        QScopedPointer<Socket> server(Socket::createServer(HostAddress::LocalHost, 0, 10));
        const pid_t process = bench::spawnPeer("channel-echo", server->localPort());
        QSharedPointer<Socket> s(server->accept());
        s->setOption(Socket::LowDelayOption, 1);
        {
            SocketChannel channel(s, NegativePole);
            const QByteArray ping("p");
            for (auto _ : state) {
                if (!channel.sendPacket(ping) || channel.recvPacket() != ping) {
                    state.SkipWithError("channel ping-pong failed");
                    break;
                }
            }
        }
        bench::reapPeer(process);
    });
    state.SetItemsProcessed(state.iterations());
}

void BM_RpcCall(benchmark::State &state)
{
    withServer(state, [&](Peer *peer) {
        const QString text = QStringLiteral("hello");
        try {
            // A warm-up call, then the callee's counter is reset so both counters start just
            // before the timed loop.
            peer->call("bench.echo", text);
            peer->call("bench.resetAllocations");
            const quint64 before = allocations.load();
            for (auto _ : state) {
                if (peer->call("bench.echo", text).toString() != text) {
                    state.SkipWithError("wrong answer");
                    break;
                }
            }
            // Only the timed loop counts; the later "bench.allocations" call happens after this
            // read.
            const quint64 callerAllocations = allocations.load() - before;
            const double calleeAllocations = peer->call("bench.allocations").toDouble();
            // qMax keeps the divisor at least 1 when no iteration completed; e.g. 400,000 caller
            // allocations over 50,000 calls gives 8 per call.
            const double calls = double(qMax<qint64>(state.iterations(), 1));
            state.counters["caller_allocs_per_call"] = double(callerAllocations) / calls;
            state.counters["callee_allocs_per_call"] = calleeAllocations / calls;
        } catch (const RpcException &e) {
            state.SkipWithError(qPrintable(e.what()));
        }
    });
    state.SetItemsProcessed(state.iterations());
    // The single call is set against the raw one-byte round trip of the same run, with ratio 0.5.
    bench::ratioTarget(state, "BM_PingPongRaw/real_time", 0.5);
}

// A hundred callers live through the whole run, each calling again as soon
// as its answer is in, so that a hundred calls are always in flight. An
// iteration ends with every hundredth answer; the rate counts the answers.
void BM_RpcCall100Callers(benchmark::State &state)
{
    // Written inside the coroutine and read after withServer returns.
    qint64 calls = 0;
    withServer(state, [&](Peer *peer) {
        const QString text = QStringLiteral("hello");
        int failures = 0;
        qint64 answered = 0;
        bool stop = false;
        Event tick;
        CoroutineGroup callers;
        for (int i = 0; i < Callers; ++i) {
            // Each caller loops until stop is set, calling again as soon as its answer arrives.
            callers.spawn([&] {
                while (!stop) {
                    try {
                        if (peer->call("bench.echo", text).toString() != text)
                            ++failures;
                    } catch (const RpcException &) {
                        // An exception ends that caller for good; any failure turns the whole run
                        // into an error once the loop is over.
                        ++failures;
                        return;
                    }
                    // Every hundredth answer (100, 200, ...) sets tick, which ends the current
                    // iteration.
                    if (++answered % Callers == 0)
                        tick.set();
                }
            });
        }
        qint64 first = 0;
        bool started = false;
        for (auto _ : state) {
            // Answers given before the first iteration starts are excluded from the count.
            if (!started) {
                first = answered;
                started = true;
            }
            // Clearing first makes the wait need a new hundredth answer, not one that set tick
            // during the previous iteration.
            tick.clear();
            tick.wait();
        }
        // E.g. first 37 and answered 10,137 give 10,100 calls.
        calls = answered - first;
        // Callers finish their current call before they see stop; joinall waits for all of them.
        stop = true;
        callers.joinall();
        if (failures)
            state.SkipWithError("calls failed");
    });
    // Answers, not iterations, are the items, since the answers counted need not be an exact
    // multiple of 100.
    state.SetItemsProcessed(calls);
    // A hundred callers are set against the single caller of BM_RpcCall, with ratio 3.0.
    bench::ratioTarget(state, "BM_RpcCall/real_time", 3.0);
}

} // namespace

// Real time for all four, because each exchange also waits on the peer process.
BENCHMARK(BM_PingPongRaw)->UseRealTime();
BENCHMARK(BM_PingPongChannel)->UseRealTime();
BENCHMARK(BM_RpcCall)->UseRealTime();
BENCHMARK(BM_RpcCall100Callers)->UseRealTime();

int main(int argc, char **argv)
{
    std::string peerRole;
    unsigned short peerPort = 0;
    // As in the other benchmarks, a peer process returns its role's exit code before the benchmark
    // library is set up.
    const bool isPeer = bench::parsePeerArguments(argc, argv, peerRole, peerPort);
    QCoreApplication app(argc, argv);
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

#include "bench_rpc.moc"
