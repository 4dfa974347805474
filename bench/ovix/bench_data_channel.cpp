// Data channels over TCP loopback between two processes, each against a
// baseline of the same run: small packets against a raw blocking socket
// that sends each frame with its own call, bulk transfers against the plain
// Socket, and a packet round trip against a raw 1-byte ping-pong. The peer
// process is this binary started again with --peer=ROLE PORT.
#include "bench.h"
#include "bench_process.h"
#include "bench_support.h"

#include <QtCore/QCoreApplication>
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
#include "ovix/data_channel.h"

using namespace ovix;

namespace {

using bench::runInCoroutine;
using bench::rawListen;
using bench::rawConnect;

// Each small-packet iteration sends one million packets, so the raw peer expects 1,000,000 × 72 =
// 72,000,000 bytes and the channel peer expects 64,000,000 payload bytes.
const int SmallPackets = 1000 * 1000;
const int SmallPayload = 64;
// Raw frames carry 8 bytes on top of the 64-byte payload, so each raw send() writes 72 bytes.
const int SmallFrame = SmallPayload + 8;
// 1 GiB per bulk iteration, which is 16,384 packets of 64 KiB.
const qint64 BulkBytes = qint64(1) << 30;
const int BulkPacket = 64 * 1024;
// Room for a 64 KiB packet on a virtual channel too.
const quint32 BulkMaxPacketSize = BulkPacket + 8 + 4;
// A blocking send now and then keeps the queue short and honours the
// peer's requests to slow down; the sends between are queued at once.
const int SmallBlockingEvery = 64;
// Every fourth bulk packet blocks. 16,384 is a multiple of 4, so the last packet would block even
// without the explicit last-packet check.
const int BulkBlockingEvery = 4;

// CPU time of this process (the sending end) and of the peers it has reaped
// (the receiving end), and the receivers' page faults: the work both ends
// did, which a shared machine does not disturb the way it does the
// wall-clock rates. Reported beside the rates, for information.
class CpuClock
{
public:
    // All three start values are taken at construction, and the getters return differences from
    // them. Build the clock before the timed loop so it covers every iteration.
    CpuClock() : startSelf(seconds(RUSAGE_SELF)), startPeer(seconds(RUSAGE_CHILDREN)), startFaults(faults()) { }
    // Sender CPU time spent since construction, both user and system.
    double self() const { return seconds(RUSAGE_SELF) - startSelf; }
    // RUSAGE_CHILDREN only counts children that have been waited for, so a peer's time shows up
    // here only after it is reaped.
    double peer() const { return seconds(RUSAGE_CHILDREN) - startPeer; }
    double total() const { return self() + peer(); }
    // Counts minor faults only, and only for reaped children.
    double peerFaults() const { return faults() - startFaults; }

private:
    // Adds user and system time. The microsecond sum may pass one million, and dividing by 1e6
    // carries that overflow correctly.
    static double seconds(int who)
    {
        rusage usage;
        getrusage(who, &usage);
        return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
                + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    // Like seconds(RUSAGE_CHILDREN), this reads only reaped children.
    static double faults()
    {
        rusage usage;
        getrusage(RUSAGE_CHILDREN, &usage);
        return double(usage.ru_minflt);
    }
    double startSelf;
    double startPeer;
    double startFaults;
};

// Divides total CPU time by all packets sent. For example, 3 s over 2 iterations gives 3e9 /
// 2,000,000 = 1500 ns per packet.
void reportCpuPerPacket(benchmark::State &state, const CpuClock &cpu)
{
    // Skips the counter when no iteration ran, which avoids dividing by zero.
    if (state.iterations() > 0)
        state.counters["cpu_ns_per_packet"] = cpu.total() * 1e9 / double(state.iterations() * SmallPackets);
}

void reportCpuPerGiB(benchmark::State &state, const CpuClock &cpu)
{
    // Same guard: with no iterations there is nothing to divide by.
    if (state.iterations() <= 0)
        return;
    // Each iteration moves exactly 1 GiB, so this equals the iteration count as a double.
    const double gib = double(state.iterations() * BulkBytes) / double(qint64(1) << 30);
    state.counters["cpu_ms_per_GiB"] = cpu.total() * 1e3 / gib;
    state.counters["sender_ms_per_GiB"] = cpu.self() * 1e3 / gib;
    state.counters["receiver_ms_per_GiB"] = cpu.peer() * 1e3 / gib;
    state.counters["receiver_faults_per_GiB"] = cpu.peerFaults() / gib;
}

// ------------------------------------------------------ raw blocking sockets

void setNoDelay(int s)
{
    // Turns Nagle's algorithm off so one-byte pings go out at once. The setsockopt result is
    // ignored.
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// Reads `total` bytes in large reads, then answers one byte.
int peerRawSink(quint16 port, qint64 total)
{
    // Exit code 2 means no connection. Exit code 3 means the stream ended or failed before `total`
    // bytes arrived.
    const int s = rawConnect(port);
    if (s < 0)
        return 2;
    // A single recv() may return any part of the stream, so the loop counts bytes rather than
    // frames.
    std::vector<char> buf(256 * 1024);
    qint64 got = 0;
    while (got < total) {
        const ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
        if (n <= 0)
            return 3;
        got += n;
    }
    // The one-byte acknowledgement makes the sender's timing include delivery of the last byte,
    // not just handing it to the kernel.
    const char ack = 'k';
    ::send(s, &ack, 1, MSG_NOSIGNAL);
    ::close(s);
    return 0;
}

// Echoes each byte back. The loop ends when recv() stops returning exactly one byte, and that
// ending still exits with 0. Exit code 3 means a send failed.
int peerRawEcho(quint16 port)
{
    const int s = rawConnect(port);
    if (s < 0)
        return 2;
    setNoDelay(s);
    char c;
    while (::recv(s, &c, 1, 0) == 1) {
        if (::send(s, &c, 1, MSG_NOSIGNAL) != 1)
            return 3;
    }
    ::close(s);
    return 0;
}

// ------------------------------------------------------ library peers

// The plain Socket end of the bulk baseline: the library on both sides,
// as for the channels.
int peerSocketSink(quint16 port, qint64 total)
{
    // rc stays 4 if the lambda never assigns it.
    int rc = 4;
    runInCoroutine([&] {
        QScopedPointer<Socket> s(Socket::createConnection(HostAddress(HostAddress::LocalHost), port));
        if (!s) {
            rc = 2;
            return;
        }
        // Buffer sized to one bulk packet. recv() may return less, so bytes are summed.
        QByteArray buf(BulkPacket, Qt::Uninitialized);
        qint64 got = 0;
        while (got < total) {
            const qint32 n = s->recv(buf.data(), buf.size());
            if (n <= 0) {
                rc = 3;
                return;
            }
            got += n;
        }
        // Exit code 5 means the acknowledgement could not be sent.
        rc = s->sendall("k", 1) == 1 ? 0 : 5;
    });
    return rc;
}

// The connecting side always takes PositivePole and the accepting side takes NegativePole. Both
// sides set the same maximum packet size. Returns a null pointer if the connection fails.
QSharedPointer<SocketChannel> connectChannel(quint16 port)
{
    QSharedPointer<Socket> s(Socket::createConnection(HostAddress(HostAddress::LocalHost), port));
    if (!s)
        return QSharedPointer<SocketChannel>();
    QSharedPointer<SocketChannel> channel(new SocketChannel(s, PositivePole));
    channel->setMaxPacketSize(BulkMaxPacketSize);
    return channel;
}

// Receives packets (on a virtual channel the sender makes, when asked)
// until `total` bytes came, then answers one packet.
int peerChannelSink(quint16 port, qint64 total, bool onVirtual)
{
    // Exit codes: 2 no connection, 5 no virtual channel, 3 stream ended early, 6 acknowledgement
    // failed, 4 lambda never ran.
    int rc = 4;
    runInCoroutine([&] {
        QSharedPointer<SocketChannel> channel = connectChannel(port);
        if (!channel) {
            rc = 2;
            return;
        }
        // Packets are read either from the main channel or from the virtual channel it hands over.
        // The acknowledgement always goes back on the main channel, which is where the sender
        // waits for it.
        QSharedPointer<DataChannel> from = channel;
        if (onVirtual)
            from = channel->takeChannel();
        if (!from) {
            rc = 5;
            return;
        }
        qint64 got = 0;
        while (got < total) {
            const QByteArray packet = from->recvPacket();
            // The senders here never send empty packets, so an empty result means the transfer
            // ended early.
            if (packet.isEmpty()) {
                rc = 3;
                return;
            }
            got += packet.size();
        }
        rc = channel->sendPacket("k") ? 0 : 6;
    });
    return rc;
}

// Echoes each packet until a receive comes back empty, then exits with 0. Exit code 3 means a
// reply could not be sent.
int peerChannelEcho(quint16 port)
{
    int rc = 4;
    runInCoroutine([&] {
        QSharedPointer<SocketChannel> channel = connectChannel(port);
        if (!channel) {
            rc = 2;
            return;
        }
        for (;;) {
            const QByteArray packet = channel->recvPacket();
            if (packet.isEmpty())
                break;
            if (!channel->sendPacket(packet)) {
                rc = 3;
                return;
            }
        }
        rc = 0;
    });
    return rc;
}

// The role strings must match the ones the benchmarks pass to spawnPeer. Byte totals must match
// what the sending side writes. An unknown role exits with 9.
int runPeer(const std::string &role, quint16 port)
{
    if (role == "raw-small")
        return peerRawSink(port, qint64(SmallPackets) * SmallFrame);
    if (role == "raw-echo")
        return peerRawEcho(port);
    if (role == "socket-bulk")
        return peerSocketSink(port, BulkBytes);
    if (role == "channel-small")
        return peerChannelSink(port, qint64(SmallPackets) * SmallPayload, false);
    if (role == "channel-bulk")
        return peerChannelSink(port, BulkBytes, false);
    if (role == "virtual-bulk")
        return peerChannelSink(port, BulkBytes, true);
    if (role == "channel-echo")
        return peerChannelEcho(port);
    return 9;
}

// The accepting side of a channel benchmark: listens, starts the peer,
// runs `body` on the accepted channel and checks the peer's exit.
bool withChannelPeer(const std::string &role, const std::function<bool(QSharedPointer<SocketChannel>)> &body)
{
    // ok stays false if the server cannot be created or the accept fails.
    bool ok = false;
    runInCoroutine([&] {
        QScopedPointer<Socket> server(Socket::createServer(HostAddress::LocalHost, 0, 10));
        if (!server)
            return;
        // Port 0 lets the system pick a port, and the chosen port is passed to the peer on its
        // command line.
        const pid_t peer = bench::spawnPeer(role, server->localPort());
        QSharedPointer<Socket> s(server->accept());
        if (!s) {
            // The peer is reaped even when accept fails, so no child is left behind.
            bench::reapPeer(peer);
            return;
        }
        QSharedPointer<SocketChannel> channel(new SocketChannel(s, NegativePole));
        channel->setMaxPacketSize(BulkMaxPacketSize);
        ok = body(channel);
        // The channel is released before the peer is reaped. The echo peer only leaves its loop
        // once a receive comes back empty.
        channel.clear();
        // reapPeer runs regardless of body's result, and `&& ok` keeps an earlier failure.
        ok = bench::reapPeer(peer) && ok;
    });
    return ok;
}

// ------------------------------------------------------------ benchmarks

void BM_SmallFramesRawSocket(benchmark::State &state)
{
    char frame[SmallFrame];
    memset(frame, 's', sizeof(frame));
    const CpuClock cpu;
    // Each iteration sets up a fresh listener, peer process and connection. That setup is inside
    // the timed region, just as it is for the channel benchmarks.
    for (auto _ : state) {
        quint16 port = 0;
        const int listener = rawListen(&port);
        const pid_t peer = bench::spawnPeer("raw-small", port);
        const int s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        bool ok = s >= 0;
        // One send() system call per 72-byte frame, so one million calls per iteration. Nagle is
        // left on for this socket.
        for (int i = 0; ok && i < SmallPackets; ++i)
            ok = ::send(s, frame, sizeof(frame), MSG_NOSIGNAL) == SmallFrame;
        char ack;
        ok = ok && ::recv(s, &ack, 1, 0) == 1;
        ::close(s);
        ::close(listener);
        // The peer is reaped before the result is checked, so a failed run still waits for its
        // child.
        if (!bench::reapPeer(peer) || !ok) {
            state.SkipWithError("raw small frames failed");
            break;
        }
    }
    reportCpuPerPacket(state, cpu);
    state.SetItemsProcessed(state.iterations() * SmallPackets);
}

void BM_SmallPacketsChannel(benchmark::State &state)
{
    const QByteArray packet(SmallPayload, 's');
    const CpuClock cpu;
    for (auto _ : state) {
        const bool ok = withChannelPeer("channel-small", [&](QSharedPointer<SocketChannel> channel) {
            for (int i = 1; i <= SmallPackets; ++i) {
                // Counting starts at 1, so i = 64, 128, … block. 1,000,000 / 64 = 15,625 exactly,
                // so the last packet is also a multiple of 64, and the i == SmallPackets check
                // only matters if the constants change.
                const bool sent = i % SmallBlockingEvery == 0 || i == SmallPackets ? channel->sendPacket(packet)
                                                                                     : channel->sendPacketAsync(packet);
                if (!sent)
                    return false;
            }
            // The peer sends "k" after it has counted 64,000,000 payload bytes.
            return channel->recvPacket() == "k";
        });
        if (!ok) {
            state.SkipWithError("small packets through the channel failed");
            break;
        }
    }
    reportCpuPerPacket(state, cpu);
    state.SetItemsProcessed(state.iterations() * SmallPackets);
    // The name must match how the baseline is registered below, including its min_time and
    // real_time suffixes.
    bench::ratioTarget(state, "BM_SmallFramesRawSocket/min_time:1.500/real_time", 1.0);
}

void BM_BulkPlainSocket(benchmark::State &state)
{
    QByteArray buf(BulkPacket, 'b');
    const CpuClock cpu;
    for (auto _ : state) {
        bool ok = false;
        runInCoroutine([&] {
            QScopedPointer<Socket> server(Socket::createServer(HostAddress::LocalHost, 0, 10));
            const pid_t peer = bench::spawnPeer("socket-bulk", server->localPort());
            QScopedPointer<Socket> s(server->accept());
            ok = !s.isNull();
            // Makes 16,384 sendall calls of 65,536 bytes. Each must report the full packet.
            for (qint64 left = BulkBytes; ok && left > 0; left -= BulkPacket)
                ok = s->sendall(buf) == BulkPacket;
            char ack;
            ok = ok && s->recv(&ack, 1) == 1;
            // Closes this end before reaping the peer.
            s.reset();
            ok = bench::reapPeer(peer) && ok;
        });
        if (!ok) {
            state.SkipWithError("bulk transfer through Socket failed");
            break;
        }
    }
    reportCpuPerGiB(state, cpu);
    state.SetBytesProcessed(state.iterations() * BulkBytes);
}

// Takes the DataChannel base so one loop serves both the socket channel and a virtual channel.
// This sends 16,384 packets, with every fourth one blocking.
bool sendBulk(QSharedPointer<DataChannel> channel)
{
    const QByteArray packet(BulkPacket, 'b');
    const qint64 count = BulkBytes / BulkPacket;
    for (qint64 i = 1; i <= count; ++i) {
        const bool sent = i % BulkBlockingEvery == 0 || i == count ? channel->sendPacket(packet)
                                                                    : channel->sendPacketAsync(packet);
        if (!sent)
            return false;
    }
    return true;
}

void BM_BulkChannel(benchmark::State &state)
{
    const CpuClock cpu;
    for (auto _ : state) {
        const bool ok = withChannelPeer("channel-bulk", [&](QSharedPointer<SocketChannel> channel) {
            return sendBulk(channel) && channel->recvPacket() == "k";
        });
        if (!ok) {
            state.SkipWithError("bulk transfer through the channel failed");
            break;
        }
    }
    reportCpuPerGiB(state, cpu);
    state.SetBytesProcessed(state.iterations() * BulkBytes);
    bench::ratioTarget(state, "BM_BulkPlainSocket/min_time:1.500/real_time", 0.85);
}

void BM_BulkVirtualChannel(benchmark::State &state)
{
    const CpuClock cpu;
    for (auto _ : state) {
        const bool ok = withChannelPeer("virtual-bulk", [&](QSharedPointer<SocketChannel> channel) {
            // The virtual channel made here is the one the peer picks up with takeChannel(). The
            // acknowledgement still arrives on the main channel.
            QSharedPointer<VirtualChannel> sub = channel->makeChannel();
            return sub && sendBulk(sub) && channel->recvPacket() == "k";
        });
        if (!ok) {
            state.SkipWithError("bulk transfer through a virtual channel failed");
            break;
        }
    }
    reportCpuPerGiB(state, cpu);
    state.SetBytesProcessed(state.iterations() * BulkBytes);
    bench::ratioTarget(state, "BM_BulkPlainSocket/min_time:1.500/real_time", 0.8);
}

// Connection and peer are set up once, outside the timed loop, so each iteration is one round trip
// of one byte. Both ends turn Nagle off.
void BM_PingPongRaw(benchmark::State &state)
{
    quint16 port = 0;
    const int listener = rawListen(&port);
    const pid_t peer = bench::spawnPeer("raw-echo", port);
    const int s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    setNoDelay(s);
    char c = 'p';
    for (auto _ : state) {
        if (::send(s, &c, 1, MSG_NOSIGNAL) != 1 || ::recv(s, &c, 1, 0) != 1) {
            state.SkipWithError("raw ping-pong failed");
            break;
        }
    }
    ::close(s);
    ::close(listener);
    // Closing the socket first makes the peer's recv() return 0, so its loop ends before it is
    // reaped.
    bench::reapPeer(peer);
    state.SetItemsProcessed(state.iterations());
}

void BM_PingPongChannel(benchmark::State &state)
{
    // The whole timed loop runs inside the body on the accepted channel, so setup and teardown
    // stay outside the timing.
    const bool ok = withChannelPeer("channel-echo", [&](QSharedPointer<SocketChannel> channel) {
        const QByteArray ping("p");
        for (auto _ : state) {
            if (!channel->sendPacket(ping) || channel->recvPacket() != ping) {
                state.SkipWithError("ping-pong through the channel failed");
                return false;
            }
        }
        return true;
    });
    // A failed round trip inside the body has already called SkipWithError, so that case reaches
    // this line a second time.
    if (!ok)
        state.SkipWithError("the echoing peer failed");
    state.SetItemsProcessed(state.iterations());
    bench::ratioTarget(state, "BM_PingPongRaw/real_time", 0.7);
}

} // namespace

// The bulk and small-packet benchmarks each spawn a process per iteration, so each is given at
// least 1.5 s of real time.
BENCHMARK(BM_SmallFramesRawSocket)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.5);
BENCHMARK(BM_SmallPacketsChannel)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.5);
BENCHMARK(BM_BulkPlainSocket)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.5);
BENCHMARK(BM_BulkChannel)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.5);
BENCHMARK(BM_BulkVirtualChannel)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.5);
BENCHMARK(BM_PingPongRaw)->UseRealTime();
BENCHMARK(BM_PingPongChannel)->UseRealTime();

int main(int argc, char **argv)
{
    std::string peerRole;
    unsigned short peerPort = 0;
    // Peer arguments are checked before benchmark flags are parsed, so a peer process never runs
    // the benchmarks. Its exit code is runPeer's result.
    const bool isPeer = bench::parsePeerArguments(argc, argv, peerRole, peerPort);
    QCoreApplication app(argc, argv);
    if (isPeer)
        return runPeer(peerRole, peerPort);

    // Records which Qt event dispatcher the run used, based on whether QT_NO_GLIB is set.
    benchmark::AddCustomContext("event_dispatcher", qEnvironmentVariableIsSet("QT_NO_GLIB") ? "unix" : "glib");
    benchmark::Initialize(&argc, argv);
    // Stray arguments end the run with exit code 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
