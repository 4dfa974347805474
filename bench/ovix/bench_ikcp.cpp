// Cost of the KCP engine on the in-memory link with the virtual clock: one
// engine sends 1376-byte messages (one segment each, as the KCP socket cuts
// its stream) to another that reads them, with the settings of the socket's
// default mode. CPU time covers both engines and the link itself; the
// target keeps the engine well below the cost of the system call that
// carries each datagram on this machine (about 1.1 us).
#include "bench.h"

#include "ovix/ikcp.h"
#include "tests/ovix/tst_ikcp_link.h"

#include <ctime>
#include <vector>

namespace {

constexpr int kSegment = 1376;
constexpr int kMessagesPerIteration = 4096;

double threadCpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

void BM_KcpTransfer(benchmark::State &state)
{
    kcptest::LinkProfile profile;
    profile.loss = double(state.range(0)) / 100.0;
    profile.delay = 5;
    kcptest::KcpLink link(profile, 42, 0);
    ikcpcb *tx = link.kcp(0);
    ikcpcb *rx = link.kcp(1);
    for (int side = 0; side < 2; ++side) {
        ikcp_nodelay(link.kcp(side), 1, 30, 3, 1);
        ikcp_wndsize(link.kcp(side), 128, 512);
    }
    link.preallocate(2048, tx->mtu);
    std::vector<char> message(kSegment, 'k');
    std::vector<char> incoming(65536);
    std::uint64_t delivered = 0;
    std::uint64_t sentTotal = 0;
    double cpu = 0;

    for (auto _ : state) {
        const double start = threadCpuSeconds();
        const std::uint64_t goal = delivered + kMessagesPerIteration;
        std::uint64_t sent = sentTotal;
        while (delivered < goal) {
            while (sent < goal && ikcp_waitsnd(tx) < 256) {
                if (ikcp_send(tx, message.data(), kSegment) != 0) {
                    state.SkipWithError("send refused");
                    return;
                }
                ++sent;
            }
            for (;;) {
                const int n = ikcp_recv(rx, incoming.data(), int(incoming.size()));
                if (n < 0)
                    break;
                ++delivered;
            }
            if (delivered < goal)
                link.step(link.now() + 1000);
        }
        sentTotal = sent;
        cpu += threadCpuSeconds() - start;
    }
    if (link.spun())
        state.SkipWithError("engine claimed work it did not do");
    state.SetItemsProcessed(std::int64_t(delivered));
    state.SetBytesProcessed(std::int64_t(delivered) * kSegment);
    state.counters["us_per_segment"] = delivered ? cpu * 1e6 / double(delivered) : 0;
    state.counters["retransmits_pct"] = delivered ? 100.0 * tx->xmit / double(delivered) : 0;
    state.counters["datagrams_per_segment"] =
        delivered ? double(link.stats(0).datagrams + link.stats(1).datagrams) / double(delivered) : 0;
    bench::counterTarget(state, "us_per_segment", "<=", 1);
}
BENCHMARK(BM_KcpTransfer)->Arg(0)->Arg(10)->ArgName("loss_pct");

// One datagram as large as UDP allows, full of acks for the last of 128
// segments in flight: what a peer can make one ikcp_input cost. With fast
// retransmit on, every ack may count against every segment before it; that
// bookkeeping must stay a small share of reading the datagram at all.
void ackFlood(benchmark::State &state, int resend)
{
    ikcpcb *kcp = ikcp_create(0, nullptr);
    ikcp_setoutput(kcp, [](const char *, int len, ikcpcb *, void *) { return len; });
    ikcp_nodelay(kcp, 1, 30, resend, 1);
    ikcp_wndsize(kcp, 128, 512);
    ikcp_update(kcp, 1000);
    for (int i = 0; i < 128; ++i)
        ikcp_send(kcp, "x", 1);
    ikcp_update(kcp, 1000);
    std::vector<char> datagram;
    const int acks = 65536 / 24;
    for (int i = 0; i < acks; ++i) {
        const std::uint32_t fields[] = {0, 0x00800052u, 1000, 127, 0, 0};
        for (std::uint32_t v : fields) {
            for (int b = 0; b < 4; ++b)
                datagram.push_back(char((v >> (8 * b)) & 0xff));
        }
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(ikcp_input(kcp, datagram.data(), long(datagram.size())));
    if (ikcp_waitsnd(kcp) != 127)
        state.SkipWithError("the flood did not land as planned");
    state.SetItemsProcessed(state.iterations() * acks);
    ikcp_release(kcp);
}

void BM_KcpAckFloodPlain(benchmark::State &state)
{
    ackFlood(state, 0);
}
BENCHMARK(BM_KcpAckFloodPlain);

void BM_KcpAckFloodFastResend(benchmark::State &state)
{
    ackFlood(state, 3);
    bench::ratioTarget(state, "BM_KcpAckFloodPlain", 0.5);
}
BENCHMARK(BM_KcpAckFloodFastResend);

} // namespace

BENCHMARK_MAIN();
