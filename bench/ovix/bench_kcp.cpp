// KCP sockets over loopback between two processes, against raw UDP and the
// library's TCP Socket in the same run. The peer process is this binary
// started again with --peer=ROLE PORT.
//
// System calls are counted by wrapping the C library's calls in this
// binary: the library (linked in statically) and Qt's event dispatchers
// reach the wrappers first, and each wrapped call is one system call. Sends
// and receives count one per call, whether a call carries one datagram
// (sendto, recvfrom) or a batch (sendmmsg, recvmmsg).
#include "bench.h"
#include "bench_process.h"
#include "bench_support.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "ovix/coroutine_utils.h"
#include "ovix/kcp.h"

using namespace ovix;

// ------------------------------------------------------ system call counts

namespace {

using bench::runInCoroutine;

// Process-wide tallies fed by the wrappers below and read through SyscallCounts::now(). Relaxed
// increments are enough because only the running totals are compared, never the order of calls.
std::atomic<long> sendCalls{0};
std::atomic<long> receiveCalls{0};
std::atomic<long> pollCalls{0};

// Finds the next definition of a C symbol after this binary with RTLD_NEXT, so a wrapper can
// forward to the C library's own function instead of calling itself again. The result is cast to
// the wrapper's function pointer type F.
template<typename F>
F realFunction(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

// This has the C library's name and signature, so calls made inside this binary bind here first.
// Each call counts one send and then forwards the call unchanged.
ssize_t sendto(int fd, const void *buf, size_t len, int flags, const struct sockaddr *addr, socklen_t addrlen)
{
    using Fn = ssize_t (*)(int, const void *, size_t, int, const struct sockaddr *, socklen_t);
    // The function-local static resolves the real function once, on the first call. Later calls
    // cost only the counter increment and the forward.
    static Fn real = realFunction<Fn>("sendto");
    sendCalls.fetch_add(1, std::memory_order_relaxed);
    return real(fd, buf, len, flags, addr, addrlen);
}

// Each call counts one receive whether it returns data or fails. The real call's result and errno
// pass straight through.
ssize_t recvfrom(int fd, void *buf, size_t len, int flags, struct sockaddr *addr, socklen_t *addrlen)
{
    using Fn = ssize_t (*)(int, void *, size_t, int, struct sockaddr *, socklen_t *);
    static Fn real = realFunction<Fn>("recvfrom");
    receiveCalls.fetch_add(1, std::memory_order_relaxed);
    return real(fd, buf, len, flags, addr, addrlen);
}

// A whole batch of datagrams counts as one send, matching the one system call it makes.
int sendmmsg(int fd, struct mmsghdr *messages, unsigned int count, int flags)
{
    using Fn = int (*)(int, struct mmsghdr *, unsigned int, int);
    static Fn real = realFunction<Fn>("sendmmsg");
    sendCalls.fetch_add(1, std::memory_order_relaxed);
    return real(fd, messages, count, flags);
}

// A batch counts as one receive, however many messages it fills.
int recvmmsg(int fd, struct mmsghdr *messages, unsigned int count, int flags, struct timespec *timeout)
{
    using Fn = int (*)(int, struct mmsghdr *, unsigned int, int, struct timespec *);
    static Fn real = realFunction<Fn>("recvmmsg");
    receiveCalls.fetch_add(1, std::memory_order_relaxed);
    return real(fd, messages, count, flags, timeout);
}

// poll, ppoll and epoll_wait all feed the same counter, so the poll count covers whichever waiting
// call the event dispatcher in use makes.
int poll(struct pollfd *fds, nfds_t nfds, int timeout)
{
    using Fn = int (*)(struct pollfd *, nfds_t, int);
    static Fn real = realFunction<Fn>("poll");
    pollCalls.fetch_add(1, std::memory_order_relaxed);
    return real(fds, nfds, timeout);
}

// Counted the same way as poll.
int ppoll(struct pollfd *fds, nfds_t nfds, const struct timespec *timeout, const sigset_t *sigmask)
{
    using Fn = int (*)(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *);
    static Fn real = realFunction<Fn>("ppoll");
    pollCalls.fetch_add(1, std::memory_order_relaxed);
    return real(fds, nfds, timeout, sigmask);
}

// Counted with poll and ppoll under the one poll category.
int epoll_wait(int epfd, struct epoll_event *events, int maxevents, int timeout)
{
    using Fn = int (*)(int, struct epoll_event *, int, int);
    static Fn real = realFunction<Fn>("epoll_wait");
    pollCalls.fetch_add(1, std::memory_order_relaxed);
    return real(epfd, events, maxevents, timeout);
}

} // extern "C"

namespace {

// Snapshot of the three counters. now() reads them, since() subtracts an earlier snapshot, and
// encode()/decode() carry a snapshot as text from the peer process back to the benchmark over the
// connection.
struct SyscallCounts
{
    long send = 0;
    long receive = 0;
    long poll = 0;

    static SyscallCounts now()
    {
        SyscallCounts c;
        c.send = sendCalls.load();
        c.receive = receiveCalls.load();
        c.poll = pollCalls.load();
        return c;
    }
    // Field-by-field difference. For example, send 120 now and 20 before gives send 100.
    SyscallCounts since(const SyscallCounts &before) const
    {
        SyscallCounts c;
        c.send = send - before.send;
        c.receive = receive - before.receive;
        c.poll = poll - before.poll;
        return c;
    }
    // Writes three decimal numbers separated by single spaces, for example "100 250 40".
    QByteArray encode() const
    {
        return QByteArray::number(qlonglong(send)) + ' ' + QByteArray::number(qlonglong(receive)) + ' '
                + QByteArray::number(qlonglong(poll));
    }
    // Trims first, so the spaces the sender pads with to reach 64 bytes are dropped before
    // splitting. Any text that does not split into exactly three parts yields all zeros.
    static SyscallCounts decode(const QByteArray &text)
    {
        const QList<QByteArray> parts = text.trimmed().split(' ');
        SyscallCounts c;
        if (parts.size() == 3) {
            // toLong gives 0 for a part that is not a number, so a garbled report reads as zero
            // calls.
            c.send = parts[0].toLong();
            c.receive = parts[1].toLong();
            c.poll = parts[2].toLong();
        }
        return c;
    }
};

// One transfer is 2^30 = 1073741824 bytes.
const qint64 BulkBytes = qint64(1) << 30;
// The application buffer per send and recv. 2^30 / 64 KiB = 16384 sendall calls in the KCP
// sender's loop.
const int BulkChunk = 64 * 1024;
// Payload of each raw datagram. The blaster's loop rounds up to 766959 datagrams, which is
// 1073742600 bytes, slightly more than BulkBytes.
const int RawDatagram = 1400;
// Connections opened in the idle benchmark; the memory growth is divided by this count.
const int IdleConnections = 1000;
// 4 MiB is requested for both socket buffers so the receiver can absorb the blaster's bursts. The
// kernel may grant a different size.
const int UdpBufferSize = 4 * 1024 * 1024;

// Reads the resident set size from the VmRSS line of /proc/self/status, in the KiB the kernel
// reports. Returns 0 if the file cannot be opened or has no such line.
qint64 residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // mid(6) skips "VmRSS:" and the first token is the number, so "VmRSS:   12345 kB" gives
        // 12345.
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return 0;
}

// ------------------------------------------------------ raw UDP

int rawUdp(quint16 port, sockaddr_in *bound)
{
    // Creates a loopback UDP socket. With port 0 the kernel picks an ephemeral port, and
    // getsockname writes the chosen port back into a for the caller.
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &UdpBufferSize, sizeof(UdpBufferSize));
    ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &UdpBufferSize, sizeof(UdpBufferSize));
    sockaddr_in a;
    std::memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // If bind or getsockname fails, the socket is closed and -1 is returned; *bound is then left
    // untouched.
    if (::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0
        || ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        ::close(s);
        return -1;
    }
    // bound is optional; peers pass nullptr because only the benchmark side needs its port.
    if (bound)
        *bound = a;
    return s;
}

sockaddr_in loopback(quint16 port)
{
    sockaddr_in a;
    std::memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Blasts the bulk size in datagrams of 1400 bytes, then end markers.
int peerUdpBlaster(quint16 port)
{
    // The blaster's own socket gets an ephemeral port; only the destination matters.
    const int s = rawUdp(0, nullptr);
    const sockaddr_in to = loopback(port);
    std::vector<char> datagram(RawDatagram, 'u');
    // Sends until at least BulkBytes have gone out. There is no flow control, so the receiver may
    // lose datagrams, and delivered_pct reports how many got through.
    for (qint64 sent = 0; sent < BulkBytes; sent += RawDatagram) {
        // The first send error ends the blaster with exit code 2. The receiver then stops on its
        // receive timeout.
        if (::sendto(s, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof(to)) < 0)
            return 2;
    }
    // The receiver may be behind and drop some; the end is told several
    // times, a little apart.
    for (int i = 0; i < 50; ++i) {
        ::sendto(s, "E", 1, 0, reinterpret_cast<const sockaddr *>(&to), sizeof(to));
        ::usleep(2000);
    }
    ::close(s);
    return 0;
}

// Sends a one-byte hello so the benchmark learns this socket's address, then echoes each byte. It
// stops on 'q' or on any recv that does not return exactly one byte.
int peerUdpEcho(quint16 port)
{
    const int s = rawUdp(0, nullptr);
    const sockaddr_in to = loopback(port);
    ::sendto(s, "h", 1, 0, reinterpret_cast<const sockaddr *>(&to), sizeof(to));
    char c;
    for (;;) {
        const ssize_t n = ::recv(s, &c, 1, 0);
        if (n != 1 || c == 'q')
            break;
        ::sendto(s, &c, 1, 0, reinterpret_cast<const sockaddr *>(&to), sizeof(to));
    }
    ::close(s);
    return 0;
}

// ------------------------------------------------------ library peers

// Connects, sends the bulk size, waits for the receiver's word and answers
// with this process's system call counts of the transfer.
int peerKcpBulkSender(quint16 port, KcpSocket::Mode mode)
{
    // rc stays 4 if the coroutine body ends without setting it. The value becomes the peer's exit
    // code.
    int rc = 4;
    runInCoroutine([&] {
        QScopedPointer<KcpSocket> s(KcpSocket::createConnection(HostAddress::LocalHost, port));
        if (!s) {
            rc = 2;
            return;
        }
        // Set before any data moves; the server side sets the same mode on its listening socket.
        s->setMode(mode);
        QByteArray buf(BulkChunk, 'k');
        // The count starts after the connection is made, so the connect exchange is outside the
        // tally.
        const SyscallCounts before = SyscallCounts::now();
        for (qint64 left = BulkBytes; left > 0; left -= BulkChunk) {
            if (s->sendall(buf) != buf.size()) {
                rc = 3;
                return;
            }
        }
        // Waits for the receiver's 'k', which means all BulkBytes arrived. The snapshot taken
        // after it therefore includes every call needed to finish delivery.
        if (s->recvall(1) != "k") {
            rc = 5;
            return;
        }
        // Padded to exactly 64 bytes because the receiver reads recvall(64). For example, "16000
        // 9000 300" gets 50 trailing spaces.
        const QByteArray counts = SyscallCounts::now().since(before).encode().leftJustified(64, ' ');
        // Exit code 0 requires both that the report went out in full and that close() succeeded.
        rc = s->sendall(counts) == counts.size() && s->close() ? 0 : 6;
    });
    return rc;
}

int peerTcpBulkSender(quint16 port)
{
    // The TCP sender reports no counts. It only waits for 'k', so the benchmark's timer stops
    // before this process closes the connection.
    int rc = 4;
    runInCoroutine([&] {
        QScopedPointer<Socket> s(Socket::createConnection(HostAddress(HostAddress::LocalHost), port));
        if (!s) {
            rc = 2;
            return;
        }
        QByteArray buf(BulkChunk, 't');
        for (qint64 left = BulkBytes; left > 0; left -= BulkChunk) {
            if (s->sendall(buf) != buf.size()) {
                rc = 3;
                return;
            }
        }
        rc = s->recvall(1) == "k" ? 0 : 5;
    });
    return rc;
}

int peerKcpEcho(quint16 port)
{
    // Exit codes: 2 for no connection, 3 for a failed echo, 0 after a clean 'q'.
    int rc = 4;
    runInCoroutine([&] {
        QScopedPointer<KcpSocket> s(KcpSocket::createConnection(HostAddress::LocalHost, port));
        if (!s) {
            rc = 2;
            return;
        }
        // The benchmark reads this byte right after accept, so it knows data flows before timing
        // starts.
        char c = 'h';
        if (s->sendall(&c, 1) != 1)
            return;
        for (;;) {
            if (s->recv(&c, 1) != 1) {
                rc = 3;
                return;
            }
            // 'q' from the benchmark ends the loop and leads to the close below.
            if (c == 'q')
                break;
            if (s->send(&c, 1) != 1) {
                rc = 3;
                return;
            }
        }
        // Tells the server at once: a socket just destroyed would leave the
        // server's own close waiting for an acknowledgement until tear-down.
        s->close();
        rc = 0;
    });
    return rc;
}

// Opens the connections, has each answered once, then holds them idle
// until the server says it has measured.
int peerIdleClients(quint16 port)
{
    // Counts connections whose ping got a pong. The exit code is 0 only when this reaches
    // IdleConnections.
    int answered = 0;
    runInCoroutine([&] {
        // Holds every connection open after its coroutine ends, so they stay alive and idle while
        // the benchmark measures memory.
        QList<QSharedPointer<KcpSocket>> sockets;
        CoroutineGroup clients;
        for (int i = 0; i < IdleConnections; ++i) {
            QSharedPointer<KcpSocket> s(KcpSocket::createConnection(HostAddress::LocalHost, port));
            // A single failed connect ends the peer early; answered then falls short and the exit
            // code is 3.
            if (!s)
                return;
            sockets.append(s);
            // Each connection does one ping/pong round in its own coroutine. joinall waits for all
            // of them before the holding wait.
            clients.spawn([s, &answered] {
                if (s->sendall(QByteArray("ping")) == 4 && s->recvall(4) == "pong")
                    ++answered;
            });
        }
        clients.joinall();
        // The server's word to go comes on the first connection.
        sockets.first()->recvall(1);
    });
    return answered == IdleConnections ? 0 : 3;
}

// Maps the --peer role string to a peer function whose result becomes the process exit code; 9
// marks an unknown role. The strings must match those the benchmarks pass to spawnPeer.
int runPeer(const std::string &role, quint16 port)
{
    if (role == "udp-blast")
        return peerUdpBlaster(port);
    if (role == "udp-echo")
        return peerUdpEcho(port);
    if (role == "kcp-bulk-internet")
        return peerKcpBulkSender(port, KcpSocket::InternetLink);
    if (role == "kcp-bulk-local")
        return peerKcpBulkSender(port, KcpSocket::LocalNetworkLink);
    if (role == "tcp-bulk")
        return peerTcpBulkSender(port);
    if (role == "kcp-echo")
        return peerKcpEcho(port);
    if (role == "idle-clients")
        return peerIdleClients(port);
    return 9;
}

// ------------------------------------------------------------ benchmarks

void BM_UdpBlastRaw(benchmark::State &state)
{
    // 64 KiB is larger than any datagram here, so each recv returns exactly one whole datagram.
    std::vector<char> buf(65536);
    qint64 received = 0;
    for (auto _ : state) {
        sockaddr_in bound;
        const int s = rawUdp(0, &bound);
        // A 2-second receive timeout ends the loop if the blaster dies or every end marker is
        // lost.
        timeval tv = {2, 0};
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        const pid_t peer = bench::spawnPeer("udp-blast", ntohs(bound.sin_port));
        QElapsedTimer timer;
        qint64 got = 0;
        for (;;) {
            const ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
            // Data datagrams are 1400 bytes. A 1-byte 'E' end marker, an empty datagram, or -1
            // from the timeout all end the loop.
            if (n <= 1)
                break;
            // The timer starts at the first datagram, so the peer's start-up is not measured.
            if (got == 0)
                timer.start();
            got += n;
        }
        const double elapsed = timer.isValid() ? timer.nsecsElapsed() * 1e-9 : 0;
        ::close(s);
        // Fails if the peer did not exit cleanly or nothing at all arrived.
        if (!bench::reapPeer(peer) || got == 0) {
            state.SkipWithError("raw UDP blast failed");
            break;
        }
        state.SetIterationTime(elapsed);
        received += got;
    }
    state.SetBytesProcessed(received);
    // Bytes received over bytes asked per iteration. Because the blaster rounds up to whole
    // datagrams, a run with no loss reads about 100.00007.
    state.counters["delivered_pct"] = 100.0 * double(received) / double(BulkBytes * state.iterations());
}

// Receives the bulk size from a KCP client in the peer process and reports
// the system calls per delivered data segment on both ends.
void kcpBulk(benchmark::State &state, const char *role, KcpSocket::Mode mode)
{
    // Hold the last iteration's counts; the per-segment counters below are computed from them.
    SyscallCounts sender;
    SyscallCounts receiver;
    qint64 segments = 0;
    for (auto _ : state) {
        bool ok = false;
        double elapsed = 0;
        runInCoroutine([&] {
            // Port 0 binds an ephemeral port, which localPort() then hands to the peer.
            QScopedPointer<KcpSocket> server(KcpSocket::createServer(HostAddress::LocalHost, 0, 10));
            server->setMode(mode);
            // Spawned only after the server is listening, so the peer's connect finds it.
            const pid_t peer = bench::spawnPeer(role, server->localPort());
            QScopedPointer<KcpSocket> s(server->accept());
            if (!s) {
                bench::reapPeer(peer);
                return;
            }
            QByteArray buf(BulkChunk, Qt::Uninitialized);
            QElapsedTimer timer;
            timer.start();
            // Taken after accept, so the receiver's counts cover only the data transfer.
            const SyscallCounts before = SyscallCounts::now();
            qint64 got = 0;
            while (got < BulkBytes) {
                const qint32 n = s->recv(buf.data(), buf.size());
                // An error or end of stream stops the loop early; got then falls short and ok
                // becomes false.
                if (n <= 0)
                    break;
                got += n;
            }
            elapsed = timer.nsecsElapsed() * 1e-9;
            receiver = SyscallCounts::now().since(before);
            // Ceiling division. For example, a hint of 1000 bytes gives (1073741824 + 999) / 1000
            // = 1073742 segments.
            segments = (BulkBytes + s->payloadSizeHint() - 1) / s->payloadSizeHint();
            // The 'k' releases the sender to send its 64-byte count report.
            ok = got == BulkBytes && s->sendall("k", 1) == 1;
            // If the report does not arrive, decode yields zeros and the sender ratios read 0.
            sender = SyscallCounts::decode(s->recvall(64));
            s->close();
            // The peer's exit code is combined with the transfer result; either failing fails the
            // iteration.
            ok = bench::reapPeer(peer) && ok;
        });
        if (!ok) {
            state.SkipWithError("KCP bulk transfer failed");
            break;
        }
        state.SetIterationTime(elapsed);
    }
    state.SetBytesProcessed(state.iterations() * BulkBytes);
    // qMax keeps the divisor at least 1 when no iteration set segments.
    const double n = double(qMax<qint64>(segments, 1));
    state.counters["sender_sends_per_segment"] = double(sender.send) / n;
    state.counters["sender_receives_per_segment"] = double(sender.receive) / n;
    state.counters["sender_polls_per_segment"] = double(sender.poll) / n;
    state.counters["receiver_receives_per_segment"] = double(receiver.receive) / n;
    state.counters["receiver_polls_per_segment"] = double(receiver.poll) / n;
    state.counters["receiver_sends_per_segment"] = double(receiver.send) / n;
}

void BM_KcpBulkInternet(benchmark::State &state)
{
    kcpBulk(state, "kcp-bulk-internet", KcpSocket::InternetLink);
    // The target name must match the raw blast's registered name, including the
    // /iterations:1/manual_time suffix its registration adds.
    bench::ratioTarget(state, "BM_UdpBlastRaw/iterations:1/manual_time", 0.4);
}

// A TCP baseline for BM_KcpBulkLocalNetwork, using the library's Socket in the same shape as
// kcpBulk.
void BM_TcpBulkSocket(benchmark::State &state)
{
    for (auto _ : state) {
        bool ok = false;
        double elapsed = 0;
        runInCoroutine([&] {
            QScopedPointer<Socket> server(Socket::createServer(HostAddress::LocalHost, 0, 10));
            const pid_t peer = bench::spawnPeer("tcp-bulk", server->localPort());
            QScopedPointer<Socket> s(server->accept());
            QByteArray buf(BulkChunk, Qt::Uninitialized);
            QElapsedTimer timer;
            timer.start();
            qint64 got = 0;
            // A null accept skips the loop with got at 0. The && below then short-circuits before
            // s is used.
            while (s && got < BulkBytes) {
                const qint32 n = s->recv(buf.data(), buf.size());
                if (n <= 0)
                    break;
                got += n;
            }
            elapsed = timer.nsecsElapsed() * 1e-9;
            ok = got == BulkBytes && s->sendall("k", 1) == 1;
            ok = bench::reapPeer(peer) && ok;
        });
        if (!ok) {
            state.SkipWithError("TCP bulk transfer failed");
            break;
        }
        state.SetIterationTime(elapsed);
    }
    state.SetBytesProcessed(state.iterations() * BulkBytes);
}

void BM_KcpBulkLocalNetwork(benchmark::State &state)
{
    kcpBulk(state, "kcp-bulk-local", KcpSocket::LocalNetworkLink);
    // Compared with the TCP Socket run rather than with raw UDP.
    bench::ratioTarget(state, "BM_TcpBulkSocket/iterations:1/manual_time", 0.5);
}

void BM_UdpPingPongRaw(benchmark::State &state)
{
    // One socket and one peer serve every iteration of the ping-pong.
    sockaddr_in bound;
    const int s = rawUdp(0, &bound);
    const pid_t peer = bench::spawnPeer("udp-echo", ntohs(bound.sin_port));
    sockaddr_in from;
    socklen_t len = sizeof(from);
    char c;
    // The peer's hello tells where it is.
    ::recvfrom(s, &c, 1, 0, reinterpret_cast<sockaddr *>(&from), &len);
    ::connect(s, reinterpret_cast<sockaddr *>(&from), len);
    // The peer echoes each byte back as it is, so c stays 'p' across rounds.
    c = 'p';
    for (auto _ : state) {
        // One iteration is one full round trip, and items processed counts rounds.
        if (::send(s, &c, 1, 0) != 1 || ::recv(s, &c, 1, 0) != 1) {
            state.SkipWithError("raw UDP ping-pong failed");
            break;
        }
    }
    // 'q' ends the peer's echo loop, so reapPeer can collect its exit.
    c = 'q';
    ::send(s, &c, 1, 0);
    ::close(s);
    bench::reapPeer(peer);
    state.SetItemsProcessed(state.iterations());
}

void BM_KcpPingPong(benchmark::State &state)
{
    runInCoroutine([&] {
        QScopedPointer<KcpSocket> server(KcpSocket::createServer(HostAddress::LocalHost, 0, 10));
        const pid_t peer = bench::spawnPeer("kcp-echo", server->localPort());
        QScopedPointer<KcpSocket> s(server->accept());
        char c = 0;
        // Reads the peer's hello byte before timing starts.
        if (!s || s->recv(&c, 1) != 1) {
            state.SkipWithError("no KCP peer");
            bench::reapPeer(peer);
            return;
        }
        c = 'p';
        // The count starts after the hello, so the rate is per timed round only.
        const SyscallCounts before = SyscallCounts::now();
        for (auto _ : state) {
            if (s->send(&c, 1) != 1 || s->recv(&c, 1) != 1) {
                state.SkipWithError("KCP ping-pong failed");
                break;
            }
        }
        const SyscallCounts calls = SyscallCounts::now().since(before);
        // qMax avoids dividing by zero when no round ran.
        const double rounds = double(qMax<qint64>(state.iterations(), 1));
        state.counters["sends_per_round"] = double(calls.send) / rounds;
        state.counters["receives_per_round"] = double(calls.receive) / rounds;
        state.counters["polls_per_round"] = double(calls.poll) / rounds;
        // 'q' makes the peer close and exit 0.
        c = 'q';
        s->sendall(&c, 1);
        s->close();
        bench::reapPeer(peer);
    });
    state.SetItemsProcessed(state.iterations());
    bench::ratioTarget(state, "BM_UdpPingPongRaw/real_time", 0.6);
}

void BM_KcpIdleConnections(benchmark::State &state)
{
    double kibPerConnection = 0;
    for (auto _ : state) {
        bool ok = false;
        runInCoroutine([&] {
            QScopedPointer<KcpSocket> server(KcpSocket::createServer(HostAddress::LocalHost, 0, IdleConnections));
            QList<QSharedPointer<KcpSocket>> connections;
            connections.reserve(IdleConnections);
            // Sampled before the peer is spawned and before any connection is accepted, so the
            // growth covers all 1000 connections.
            const qint64 before = residentKiB();
            const pid_t peer = bench::spawnPeer("idle-clients", server->localPort());
            CoroutineGroup handlers;
            for (int i = 0; i < IdleConnections; ++i) {
                // A failed accept stops accepting; the size check below then fails the run.
                QSharedPointer<KcpSocket> s(server->accept());
                if (!s)
                    break;
                connections.append(s);
                // Answers the client's single ping; afterwards the connection is left idle.
                handlers.spawn([s] {
                    if (s->recvall(4) == "ping")
                        s->sendall(QByteArray("pong"));
                });
            }
            handlers.joinall();
            // Idle: nothing in flight, the update loops asleep.
            Coroutine::msleep(200);
            // Negative growth is clamped to 0. For example, 20000 KiB of growth gives 20 KiB per
            // connection.
            kibPerConnection = double(qMax<qint64>(residentKiB() - before, 0)) / IdleConnections;
            // Sends the word the peer is waiting for, so it can close its sockets and exit.
            if (!connections.isEmpty())
                connections.first()->sendall("g", 1);
            ok = bench::reapPeer(peer) && connections.size() == IdleConnections;
        });
        if (!ok) {
            state.SkipWithError("not every connection was served");
            break;
        }
    }
    state.counters["kib_per_connection"] = kibPerConnection;
    // The check requires at most 32 KiB per idle connection.
    bench::counterTarget(state, "kib_per_connection", "<=", 32);
}

} // namespace

// The transfer benchmarks run once and are timed by SetIterationTime. Their names carry the
// suffixes the ratio targets refer to.
BENCHMARK(BM_UdpBlastRaw)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_KcpBulkInternet)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TcpBulkSocket)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_KcpBulkLocalNetwork)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_UdpPingPongRaw)->UseRealTime();
BENCHMARK(BM_KcpPingPong)->UseRealTime();
BENCHMARK(BM_KcpIdleConnections)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char **argv)
{
    std::string peerRole;
    unsigned short peerPort = 0;
    // Peer arguments are parsed before QCoreApplication is built, so both modes go through one
    // path.
    const bool isPeer = bench::parsePeerArguments(argc, argv, peerRole, peerPort);
    rlimit limit;
    // Raises the soft descriptor limit to the hard limit. The idle test holds 1000 sockets in each
    // process.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    // Built in both roles, because peers also run the library's coroutines and sockets.
    QCoreApplication app(argc, argv);
    if (isPeer)
        return runPeer(peerRole, peerPort);

    // Records which Qt event dispatcher is in use; QT_NO_GLIB selects Qt's own unix dispatcher.
    benchmark::AddCustomContext("event_dispatcher", qEnvironmentVariableIsSet("QT_NO_GLIB") ? "unix" : "glib");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
