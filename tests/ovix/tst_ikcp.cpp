/*
 * Tests the ikcp engine in two setups: a simulated two-engine link (KcpLink) and a single engine
 * whose output is captured (Probe). The tests cover delivery, wire format, input checks,
 * retransmission timing, window probing, tail copies and configuration limits. Global operator new
 * and delete are replaced so every allocation and the usable bytes held are counted; tests read
 * these counters before and after a run. Flow drives messages with rebuildable contents through
 * ikcp_send and checks each one on ikcp_recv, while segment builds raw wire segments for
 * ikcp_input. Each slot builds its own engines, so only the two counters are shared between tests.
 */
#include "ovix/ikcp.h"
#include "tst_ikcp_link.h"

#include <QtTest>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>
#include <vector>

// Every allocation of this test program is counted, to show that the engine
// (and the link) run a steady flow without allocating, and so are the bytes
// held, to show what a peer can make an engine keep.
namespace {
// Counts every call through the replaced operator new forms, failed ones included, because it is
// bumped before malloc runs; a test takes the difference across a run.
std::atomic<long> allocations{0};
// Sum of malloc_usable_size over live blocks, so it includes allocator rounding and can exceed the
// bytes requested.
std::atomic<long long> liveBytes{0};

// A zero-byte request is turned into a one-byte malloc so operator new still gets a distinct
// non-null pointer. The size added is the usable size malloc reports, the same figure countedFree
// subtracts, so an allocate and free pair nets to zero.
void *countedAllocation(std::size_t n) noexcept
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    void *p = std::malloc(n ? n : 1);
    if (p)
        liveBytes.fetch_add(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
    return p;
}

// The usable size must be read before free, since the block cannot be queried afterwards; null is
// skipped so no size is read from it.
void countedFree(void *p) noexcept
{
    if (p)
        liveBytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}
} // namespace

// Throwing forms turn a null malloc result into std::bad_alloc, while the nothrow forms below hand
// the null back.
void *operator new(std::size_t n)
{
    if (void *p = countedAllocation(n))
        return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t n)
{
    if (void *p = countedAllocation(n))
        return p;
    throw std::bad_alloc();
}
void *operator new(std::size_t n, const std::nothrow_t &) noexcept { return countedAllocation(n); }
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept { return countedAllocation(n); }
// Every delete form, sized or not, goes to countedFree, which ignores the size argument and uses
// the usable size, matching what was added.
void operator delete(void *p) noexcept { countedFree(p); }
void operator delete[](void *p) noexcept { countedFree(p); }
void operator delete(void *p, std::size_t) noexcept { countedFree(p); }
void operator delete[](void *p, std::size_t) noexcept { countedFree(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { countedFree(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { countedFree(p); }

using kcptest::KcpLink;
using kcptest::LinkProfile;
using kcptest::WireSegment;

namespace {

// The value travels as an int through QTest data columns and is handed to applyPreset on both
// sides of a link.
enum Preset {
    Defaults,      // ikcp_create's own settings
    Internet,      // nodelay 1, interval 30, resend 3, no congestion window, windows 128/512
    Congested,     // nodelay 1, interval 20, resend 2, congestion window, windows 64/256
    LocalNetwork,  // nodelay 1, interval 10, resend 2, no congestion window, mtu 32768, windows 32/128
};

// The fourth ikcp_nodelay argument is 1 where the enum comments say there is no congestion window,
// and 0 where there is one. ikcp_wndsize takes the send window, then the receive window. Defaults
// changes nothing, keeping ikcp_create's settings.
void applyPreset(ikcpcb *kcp, int preset)
{
    switch (preset) {
    case Internet:
        ikcp_nodelay(kcp, 1, 30, 3, 1);
        ikcp_wndsize(kcp, 128, 512);
        break;
    case Congested:
        ikcp_nodelay(kcp, 1, 20, 2, 0);
        ikcp_wndsize(kcp, 64, 256);
        break;
    case LocalNetwork:
        ikcp_nodelay(kcp, 1, 10, 2, 1);
        // The larger mtu raises mss, and messageSizes derives its sizes from mss, so LocalNetwork
        // rows also send longer messages.
        ikcp_setmtu(kcp, 32768);
        ikcp_wndsize(kcp, 32, 128);
        break;
    default:
        break;
    }
}

// The content is rebuilt from the index alone, so the receiver can recompute what it expects. The
// first four bytes hold the index little-endian: index 1, size 2 gives bytes 0x01, 0x00. A message
// delivered out of order therefore differs from the expected one.
std::string messageBytes(std::uint32_t index, int size)
{
    std::string m(std::size_t(size), '\0');
    for (int j = 0; j < size; ++j)
        m[std::size_t(j)] = char((index * 131u + std::uint32_t(j) * 7u + std::uint32_t(j >> 8)) & 0xffu);
    for (int j = 0; j < 4 && j < size; ++j)
        m[std::size_t(j)] = char((index >> (8 * j)) & 0xffu);
    return m;
}

// Messages from one engine to the other: queued while the sender's backlog
// is short, read as soon as they are whole, and checked one by one.
struct Flow
{
    // Index of the sending side, 0 or 1; the receiver is always 1 - from.
    int from = 0;
    std::vector<int> sizes;
    // Indices into sizes: the next message to queue and the next one expected, which also serve as
    // the message numbers passed to messageBytes.
    std::size_t sent = 0;
    std::size_t received = 0;
    // Holds the first error found; once it is set, pump stops sending and reading.
    QString failure;
    std::vector<char> buffer;

    // pump does not advance time; the caller's runUntil loop does. Sending stops once the sender's
    // ikcp_waitsnd reaches backlog. A refused send still advances sent, so the loop ends on the
    // failure rather than retrying the same message.
    void pump(KcpLink &link, int backlog)
    {
        ikcpcb *tx = link.kcp(from);
        ikcpcb *rx = link.kcp(1 - from);
        while (failure.isEmpty() && sent < sizes.size() && ikcp_waitsnd(tx) < backlog) {
            const std::string m = messageBytes(std::uint32_t(sent), sizes[sent]);
            const int r = ikcp_send(tx, m.data(), int(m.size()));
            if (r != 0)
                failure = QStringLiteral("send of message %1 (%2 bytes) refused: %3").arg(sent).arg(m.size()).arg(r);
            ++sent;
        }
        while (failure.isEmpty()) {
            // A negative peek size means no whole message is ready, which ends the read loop.
            const int size = ikcp_peeksize(rx);
            if (size < 0)
                break;
            // The extra byte keeps the buffer non-empty even when a zero-length message arrives.
            buffer.resize(std::size_t(size) + 1);
            const int r = ikcp_recv(rx, buffer.data(), size);
            // This check comes before sizes[received] is read, so a surplus message is reported
            // instead of indexing past the end.
            if (received >= sizes.size()) {
                failure = QStringLiteral("an extra message of %1 bytes arrived").arg(r);
                break;
            }
            const std::string want = messageBytes(std::uint32_t(received), sizes[received]);
            // std::max keeps a negative error code from ikcp_recv from being turned into a huge
            // std::size_t length.
            if (r != size || std::string(buffer.data(), std::size_t(std::max(r, 0))) != want) {
                failure = QStringLiteral("message %1 arrived wrong: %2 bytes, want %3").arg(received).arg(r).arg(want.size());
                break;
            }
            ++received;
        }
    }

    // True as soon as every message in sizes has arrived; with no sizes at all it is true at once.
    bool done() const { return received == sizes.size(); }
};

// The fixed sizes sit around one and several mss, plus the largest message the fragment limit
// allows. maxFragments is rcv_wnd capped at 255. With defaults, mss 1376 and rcv_wnd 128 give a
// largest message of 128*1376 = 176128 bytes. With Internet's rcv_wnd of 512, the cap of 255 gives
// 255*1376 = 350880 bytes. Forty random sizes up to 4 mss follow, then one random size up to the
// limit.
std::vector<int> messageSizes(const ikcpcb *kcp, std::uint64_t seed)
{
    const int mss = int(kcp->mss);
    const int maxFragments = int(std::min<std::uint32_t>(kcp->rcv_wnd, 255));
    std::vector<int> sizes = {1, 2, mss - 1, mss, mss + 1, 3 * mss + 5, (maxFragments - 1) * mss,
                              maxFragments * mss};
    kcptest::Random random(seed);
    for (int i = 0; i < 40; ++i)
        sizes.push_back(1 + int(random.below(std::uint32_t(4 * mss))));
    sizes.push_back(1 + int(random.below(std::uint32_t(maxFragments * mss))));
    return sizes;
}

// Keeps the recorded order, so callers can take time differences between consecutive matches.
std::vector<WireSegment> segmentsOf(const std::vector<WireSegment> &wire, int from, std::uint8_t cmd)
{
    std::vector<WireSegment> out;
    for (const WireSegment &s : wire) {
        if (s.from == from && s.cmd == cmd)
            out.push_back(s);
    }
    return out;
}

// Lays out one segment: a 24-byte little-endian header of conv(4), cmd(1), frg(1), wnd(2), ts(4),
// sn(4), una(4) and len(4), then the data. len always equals data.size(), so a test that needs a
// wrong length patches the bytes afterwards, as the "length beyond the datagram" row does.
QByteArray segment(std::uint32_t conv, std::uint8_t cmd, std::uint8_t frg, std::uint16_t wnd, std::uint32_t ts,
                   std::uint32_t sn, std::uint32_t una, const QByteArray &data)
{
    QByteArray out;
    auto le32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.append(char((v >> (8 * i)) & 0xff));
    };
    le32(conv);
    out.append(char(cmd));
    out.append(char(frg));
    // wnd goes out low byte first, the same order le32 uses.
    out.append(char(wnd & 0xff));
    out.append(char(wnd >> 8));
    le32(ts);
    le32(sn);
    le32(una);
    le32(std::uint32_t(data.size()));
    out.append(data);
    return out;
}

// One engine whose output is collected datagram by datagram.
struct Probe
{
    // Owned by the Probe and created with this as the user pointer that collect casts back. For
    // that reason copying is deleted and the Probe must stay at one address.
    ikcpcb *kcp;
    QList<QByteArray> out;

    explicit Probe(std::uint32_t conv) : kcp(ikcp_create(conv, this)) { ikcp_setoutput(kcp, &Probe::collect); }
    ~Probe() { ikcp_release(kcp); }
    Probe(const Probe &) = delete;
    Probe &operator=(const Probe &) = delete;

    // Output callback; it records each datagram whole and reports the full length as handled.
    static int collect(const char *buf, int len, ikcpcb *, void *user)
    {
        static_cast<Probe *>(user)->out.append(QByteArray(buf, len));
        return len;
    }
    // Returns ikcp_input's code unchanged, so tests can compare it with 0, -1, -2 or -3.
    int input(const QByteArray &d) { return ikcp_input(kcp, d.constData(), d.size()); }
    // Hands back what was collected and leaves out empty, so the next take shows only newer
    // output.
    QList<QByteArray> take() { return std::exchange(out, {}); }
};

QByteArray hex(const char *text)
{
    // Spaces are removed so golden rows can be written grouped by header field.
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

} // namespace

// QtTest runs each slot in turn, and each _data slot supplies the rows for the slot of the same
// name without the suffix.
class TestIkcp : public QObject
{
    Q_OBJECT

private slots:
    void deliversMessagesExactlyOnceInOrder_data();
    void deliversMessagesExactlyOnceInOrder();
    void steadyFlowAllocatesNothing_data();
    void steadyFlowAllocatesNothing();
    void newDataLeavesAtNextUpdate();
    void goldenSegments_data();
    void goldenSegments();
    void malformedSegmentStopsInput_data();
    void malformedSegmentStopsInput();
    void acceptsDataOnlyInsideReceiveWindow_data();
    void acceptsDataOnlyInsideReceiveWindow();
    void duplicateDataStoredOnce();
    void refusesOversizeMessages_data();
    void refusesOversizeMessages();
    void sendQueueIsBounded_data();
    void sendQueueIsBounded();
    void peerSegmentsHoldBoundedBytes_data();
    void peerSegmentsHoldBoundedBytes();
    void probesWindowWhileReceiverStopsReading();
    void timedOutSegmentRtoGrows_data();
    void timedOutSegmentRtoGrows();
    void deadLinkAfterTwentyTransmissions();
    void fastRetransmitBeforeTimeout_data();
    void fastRetransmitBeforeTimeout();
    void skipsCountedPerLaterAck_data();
    void skipsCountedPerLaterAck();
    void staleAcksAreNoRoundTripSamples();
    void tailCopies_data();
    void tailCopies();
    void noTailCopiesForTransfers_data();
    void noTailCopiesForTransfers();
    void smallerMtuWithDataQueued();
    void clockGoingBackDelaysNothing_data();
    void clockGoingBackDelaysNothing();
    void configurationLimits();
};

void TestIkcp::deliversMessagesExactlyOnceInOrder_data()
{
    QTest::addColumn<double>("loss");
    QTest::addColumn<double>("duplicate");
    QTest::addColumn<double>("reorder");
    QTest::addColumn<int>("preset");
    QTest::addColumn<quint32>("startClock");
    QTest::addColumn<quint64>("seed");

    // The rows vary the link's loss, duplicate and reorder probabilities, the preset, the start
    // clock and the seed.
    QTest::newRow("defaults, clean link") << 0.0 << 0.0 << 0.0 << int(Defaults) << 1000u << quint64(1);
    QTest::newRow("defaults, 10% loss") << 0.10 << 0.0 << 0.0 << int(Defaults) << 1000u << quint64(2);
    QTest::newRow("defaults, 30% loss") << 0.30 << 0.0 << 0.0 << int(Defaults) << 1000u << quint64(3);
    QTest::newRow("internet, clean link") << 0.0 << 0.0 << 0.0 << int(Internet) << 1000u << quint64(4);
    QTest::newRow("internet, 10% loss") << 0.10 << 0.0 << 0.0 << int(Internet) << 1000u << quint64(5);
    QTest::newRow("internet, 30% loss, dup, reorder") << 0.30 << 0.05 << 0.2 << int(Internet) << 1000u << quint64(6);
    QTest::newRow("congested, 10% loss") << 0.10 << 0.0 << 0.0 << int(Congested) << 1000u << quint64(7);
    QTest::newRow("congested, 30% loss, dup, reorder") << 0.30 << 0.1 << 0.3 << int(Congested) << 1000u << quint64(8);
    QTest::newRow("local network, 10% loss") << 0.10 << 0.02 << 0.1 << int(LocalNetwork) << 1000u << quint64(9);
    // The clock starts at 0xfffff000, 4096 before the 32-bit clock wraps, so the run crosses the
    // wrap and every time comparison in the engine must survive it.
    QTest::newRow("clock wraps, 10% loss") << 0.10 << 0.02 << 0.1 << int(Internet) << 0xfffff000u << quint64(10);
}

void TestIkcp::deliversMessagesExactlyOnceInOrder()
{
    QFETCH(double, loss);
    QFETCH(double, duplicate);
    QFETCH(double, reorder);
    QFETCH(int, preset);
    QFETCH(quint32, startClock);
    QFETCH(quint64, seed);

    LinkProfile profile;
    profile.loss = loss;
    profile.duplicate = duplicate;
    profile.reorder = reorder;
    // The same seed makes the link's random choices repeatable, so a failing row can be rerun
    // exactly.
    KcpLink link(profile, seed, startClock);
    link.recording = true;
    for (int side = 0; side < 2; ++side)
        applyPreset(link.kcp(side), preset);

    // Both directions at once, so acks also ride with data.
    Flow flows[2];
    // Each side draws its sizes from a different seed, seed*2 + side, so the two directions carry
    // different messages.
    for (int side = 0; side < 2; ++side) {
        flows[side].from = side;
        flows[side].sizes = messageSizes(link.kcp(side), seed * 2 + std::uint64_t(side));
    }
    // Twice the send window keeps the queue fuller than the window can send; for Internet, snd_wnd
    // 128 allows 256 waiting segments.
    const int backlog = int(2 * link.kcp(0)->snd_wnd);
    const bool finished = link.runUntil(
        [&] {
            for (Flow &f : flows)
                f.pump(link, backlog);
            // Ending on either failure reports the error itself instead of running until the time
            // limit.
            return (flows[0].done() && flows[1].done()) || !flows[0].failure.isEmpty() || !flows[1].failure.isEmpty();
        },
        4 * 3600 * 1000);
    QVERIFY2(flows[0].failure.isEmpty(), qPrintable(flows[0].failure));
    QVERIFY2(flows[1].failure.isEmpty(), qPrintable(flows[1].failure));
    QVERIFY2(finished, qPrintable(QStringLiteral("delivered %1 and %2 messages").arg(flows[0].received).arg(flows[1].received)));

    // Everything acknowledged in the end, and the link never misused.
    QVERIFY(link.runUntil([&] { return ikcp_waitsnd(link.kcp(0)) == 0 && ikcp_waitsnd(link.kcp(1)) == 0; }, 600 * 1000));
    QVERIFY(!link.spun());
    for (int side = 0; side < 2; ++side) {
        QCOMPARE(link.stats(side).oversizeDatagrams, 0u);
        QCOMPARE(link.stats(side).malformedDatagrams, 0u);
        // State 0 shows neither engine gave the link up as dead, unlike the -1 in
        // deadLinkAfterTwentyTransmissions.
        QCOMPARE(link.kcp(side)->state, 0);
        QCOMPARE(ikcp_peeksize(link.kcp(side)), -1);
    }
}

void TestIkcp::steadyFlowAllocatesNothing_data()
{
    QTest::addColumn<double>("loss");
    QTest::addColumn<int>("preset");
    QTest::newRow("internet, clean link") << 0.0 << int(Internet);
    QTest::newRow("internet, 10% loss") << 0.10 << int(Internet);
    QTest::newRow("congested, 10% loss") << 0.10 << int(Congested);
}

// The first 5000 messages warm the engine and the link up; only the following 10000 are counted.
void TestIkcp::steadyFlowAllocatesNothing()
{
    QFETCH(double, loss);
    QFETCH(int, preset);
    LinkProfile profile;
    profile.loss = loss;
    KcpLink link(profile, 15, 0);
    for (int side = 0; side < 2; ++side)
        applyPreset(link.kcp(side), preset);
    link.preallocate(2048, link.kcp(0)->mtu);
    ikcpcb *tx = link.kcp(0);
    ikcpcb *rx = link.kcp(1);
    // One mss of filler, so even the largest message here fits one segment.
    std::vector<char> out(std::size_t(tx->mss), 's');
    std::vector<char> in(65536);
    long delivered = 0;
    long sent = 0;
    bool refused = false;
    // Small and full segments alike, with the backlog the socket allows.
    auto run = [&](long messages) {
        const long goal = delivered + messages;
        while (delivered < goal) {
            while (sent < goal && ikcp_waitsnd(tx) < 300) {
                // Every third message, starting with message 0, is small (1 + sent % 200 bytes);
                // the others are a full mss. For example, messages 0, 1, 2 and 3 are 1, mss, mss
                // and 4 bytes.
                const int size = (sent % 3) ? int(tx->mss) : int(1 + sent % 200);
                refused |= ikcp_send(tx, out.data(), size) != 0;
                ++sent;
            }
            while (ikcp_recv(rx, in.data(), int(in.size())) >= 0)
                ++delivered;
            // Time moves only while messages are still outstanding, so the loop ends right after
            // the goal is read.
            if (delivered < goal)
                link.step(link.now() + 1000);
        }
    };
    run(5000);
    const long before = allocations.load();
    run(10000);
    const long made = allocations.load() - before;
    QVERIFY(!refused);
    // Loss makes the backlog reach a new peak now and then, which may take
    // a buffer more; what must not happen is an allocation per segment.
    QVERIFY2(made <= 10, qPrintable(QString::number(made)));
    if (loss == 0)
        QCOMPARE(made, 0L);
    QVERIFY(!link.spun());
}

void TestIkcp::newDataLeavesAtNextUpdate()
{
    Probe a(0);
    // Only the fourth setting is changed; the interval stays 100, which is why ikcp_check at 1000
    // gives 1100.
    ikcp_nodelay(a.kcp, -1, -1, -1, 1);
    ikcp_update(a.kcp, 1000);
    QCOMPARE(ikcp_check(a.kcp, 1000), 1100u);
    ikcp_update(a.kcp, 1040);
    // An update at 1040 falls between ticks and has nothing queued, so nothing goes out.
    QVERIFY(a.take().isEmpty());

    // Due at once, not at the next tick; two sends share one datagram.
    QCOMPARE(ikcp_send(a.kcp, "ab", 2), 0);
    QCOMPARE(ikcp_send(a.kcp, "cd", 2), 0);
    // With new data queued, the next due time is now (1040) rather than the tick at 1100.
    QCOMPARE(ikcp_check(a.kcp, 1040), 1040u);
    ikcp_update(a.kcp, 1040);
    const QList<QByteArray> out = a.take();
    QCOMPARE(out.size(), 1);
    std::vector<WireSegment> segs;
    QVERIFY(kcptest::decodeDatagram(out[0].constData(), out[0].size(), 0, 0, &segs));
    QCOMPARE(segs.size(), std::size_t(2));
    // The ts is the time of the update that sent the segment. The two sends got sn 0 and 1 and
    // travelled in one datagram.
    QCOMPARE(segs[0].ts, 1040u);
    QCOMPARE(segs[1].sn, 1u);

    // A full window holds new data back: nothing is due until an ack.
    ikcp_wndsize(a.kcp, 2, -1);
    QCOMPARE(ikcp_send(a.kcp, "ef", 2), 0);
    QVERIFY(ikcp_check(a.kcp, 1041) > 1041u);
    QCOMPARE(ikcp_waitsnd(a.kcp), 3);
}

// Each row is compared byte for byte with the single datagram goldenSegments captures; which
// selects the scenario there.
void TestIkcp::goldenSegments_data()
{
    QTest::addColumn<int>("which");
    QTest::addColumn<QByteArray>("expected");
    // conv 0x11223344 throughout: header fields are little-endian.
    QTest::newRow("data segment") << 0
        << hex("44332211 51 00 8000 e8030000 00000000 00000000 02000000 6869");
    QTest::newRow("ack") << 1
        << hex("44332211 52 00 7f00 b80b0000 00000000 01000000 00000000");
    QTest::newRow("window ask") << 2
        << hex("44332211 53 00 8000 00000000 00000000 00000000 00000000");
    QTest::newRow("ack, window tell and data in one datagram") << 3
        << hex("44332211 52 00 7f00 b80b0000 00000000 01000000 00000000"
               "44332211 54 00 7f00 00000000 00000000 01000000 00000000"
               "44332211 51 00 7f00 88130000 00000000 01000000 03000000 616263");
}

void TestIkcp::goldenSegments()
{
    QFETCH(int, which);
    QFETCH(QByteArray, expected);
    const std::uint32_t conv = 0x11223344;
    Probe p(conv);
    QList<QByteArray> out;
    switch (which) {
    case 0:
        // The first update sets the engine's clock, so the data segment carries ts 1000.
        ikcp_update(p.kcp, 1000);
        QCOMPARE(ikcp_send(p.kcp, "hi", 2), 0);
        ikcp_update(p.kcp, 1000);
        out = p.take();
        break;
    case 1:
        ikcp_update(p.kcp, 5000);
        // A peer data segment with ts 3000 at sn 0; the ack the next update sends echoes that ts.
        QCOMPARE(p.input(segment(conv, 81, 0, 32, 3000, 0, 0, "xyz")), 0);
        ikcp_update(p.kcp, 5000);
        out = p.take();
        break;
    case 2: {
        ikcp_update(p.kcp, 0);
        // The peer announces a closed window.
        QCOMPARE(p.input(segment(conv, 84, 0, 0, 0, 0, 0, QByteArray())), 0);
        std::uint32_t now = 0;
        // Each step jumps to the due time ikcp_check reports. The 20000 bound ends the loop if no
        // ask ever comes, so the failure shows in the comparison below.
        while (p.out.isEmpty() && now < 20000) {
            now = ikcp_check(p.kcp, now);
            ikcp_update(p.kcp, now);
        }
        // First ask 7 s after the closed window was noticed at the tick.
        QCOMPARE(now, 7100u);
        out = p.take();
        break;
    }
    case 3:
        ikcp_update(p.kcp, 5000);
        QCOMPARE(ikcp_send(p.kcp, "abc", 3), 0);
        // Our own data, peer data and a peer window ask arrive together, and one update answers
        // with an ack, a window tell and the data in one datagram.
        QCOMPARE(p.input(segment(conv, 81, 0, 32, 3000, 0, 0, "xyz") + segment(conv, 83, 0, 32, 0, 0, 0, QByteArray())), 0);
        ikcp_update(p.kcp, 5000);
        out = p.take();
        break;
    }
    QCOMPARE(out.size(), 1);
    QCOMPARE(out[0].toHex(' '), expected.toHex(' '));
}

// The bad segment sits between a good first one and, unless last is set, a good one after it.
// result is the expected ikcp_input code.
void TestIkcp::malformedSegmentStopsInput_data()
{
    const std::uint32_t conv = 7;
    QTest::addColumn<QByteArray>("bad");
    QTest::addColumn<bool>("last");
    QTest::addColumn<int>("result");
    QByteArray beyond = segment(conv, 81, 0, 32, 0, 1, 0, "bad");
    // Byte 21 is the second byte of the len field, which starts at offset 20, so len becomes 3 +
    // 3*256 = 771 bytes.
    beyond[21] = '\x03';  // a length of 0x303 bytes, more than what follows
    QTest::newRow("short tail") << QByteArray(10, '\x01') << true << -1;
    QTest::newRow("other conversation") << segment(8, 81, 0, 32, 0, 1, 0, "bad") << false << -1;
    QTest::newRow("length beyond the datagram") << beyond << false << -2;
    // Keeps the 24-byte header and only 2 of the 3 data bytes that len promises.
    QTest::newRow("length beyond the end") << segment(conv, 81, 0, 32, 0, 1, 0, "bad").left(24 + 2) << true << -2;
    QTest::newRow("unknown command 85") << segment(conv, 85, 0, 32, 0, 1, 0, "bad") << false << -3;
    QTest::newRow("unknown command 0") << segment(conv, 0, 0, 32, 0, 1, 0, "bad") << false << -3;
}

void TestIkcp::malformedSegmentStopsInput()
{
    QFETCH(QByteArray, bad);
    QFETCH(bool, last);
    QFETCH(int, result);
    const std::uint32_t conv = 7;
    Probe p(conv);
    ikcp_update(p.kcp, 100);

    const QByteArray first = segment(conv, 81, 0, 32, 50, 0, 0, "one");
    const QByteArray after = segment(conv, 81, 0, 32, 50, 1, 0, "two");
    // Input stops at the first bad segment and returns its code; anything after it is ignored.
    QCOMPARE(p.input(first + bad + (last ? QByteArray() : after)), result);

    // The first segment stays applied, nothing after the bad one is.
    QByteArray buf(16, '\0');
    // Only "one" is readable, and the peek of -1 shows "two" was never stored.
    QCOMPARE(ikcp_recv(p.kcp, buf.data(), buf.size()), 3);
    QCOMPARE(buf.left(3), QByteArray("one"));
    QCOMPARE(ikcp_peeksize(p.kcp), -1);
    ikcp_update(p.kcp, 100);
    const QList<QByteArray> out = p.take();
    // Exactly one ack goes out, for sn 0, with una 1 showing sn 0 was received.
    QCOMPARE(out.size(), 1);
    std::vector<WireSegment> segs;
    QVERIFY(kcptest::decodeDatagram(out[0].constData(), out[0].size(), 0, 0, &segs));
    QCOMPARE(segs.size(), std::size_t(1));
    QCOMPARE(segs[0].cmd, std::uint8_t(82));
    QCOMPARE(segs[0].sn, 0u);
    QCOMPARE(segs[0].una, 1u);

    // A datagram too short for one header changes nothing at all.
    QCOMPARE(p.input(after.left(23)), -1);
    QCOMPARE(ikcp_check(p.kcp, 100), 200u);
}

void TestIkcp::acceptsDataOnlyInsideReceiveWindow_data()
{
    QTest::addColumn<quint32>("sn");
    QTest::addColumn<bool>("acked");
    // rcv_nxt is 10 and the receive window 128 when the segment arrives.
    QTest::newRow("next expected") << 10u << true;
    QTest::newRow("last inside the window") << 137u << true;
    QTest::newRow("first beyond the window") << 138u << false;
    QTest::newRow("far beyond") << 0x80000000u << false;
    // An sn already delivered is still acknowledged, in case the first ack was lost.
    QTest::newRow("already delivered") << 3u << true;
}

void TestIkcp::acceptsDataOnlyInsideReceiveWindow()
{
    QFETCH(quint32, sn);
    QFETCH(bool, acked);
    Probe p(0);
    ikcp_update(p.kcp, 0);
    QByteArray lead;
    // Ten one-byte segments, sn 0 to 9, are fed and read, which moves rcv_nxt to 10 and empties
    // the queue; their acks are flushed and dropped.
    for (std::uint32_t i = 0; i < 10; ++i)
        lead += segment(0, 81, 0, 32, 0, i, 0, "x");
    QCOMPARE(p.input(lead), 0);
    char buf[4];
    for (int i = 0; i < 10; ++i)
        QCOMPARE(ikcp_recv(p.kcp, buf, sizeof buf), 1);
    ikcp_update(p.kcp, 0);
    p.take();

    QCOMPARE(p.input(segment(0, 81, 0, 32, 77, sn, 0, "y")), 0);
    ikcp_update(p.kcp, 0);
    const QList<QByteArray> out = p.take();
    // Data inside the window, or already delivered, is acked with the echoed ts 77; data beyond
    // the window gets no reply at all.
    QCOMPARE(out.size(), acked ? 1 : 0);
    if (acked) {
        std::vector<WireSegment> segs;
        QVERIFY(kcptest::decodeDatagram(out[0].constData(), out[0].size(), 0, 0, &segs));
        QCOMPARE(segs.size(), std::size_t(1));
        QCOMPARE(segs[0].cmd, std::uint8_t(82));
        QCOMPARE(segs[0].sn, sn);
        QCOMPARE(segs[0].ts, 77u);
    }
    // Only sn 10 becomes readable. 137 is acked but must wait for 10 to 136, and 3 was read
    // earlier.
    QCOMPARE(ikcp_peeksize(p.kcp), sn == 10 ? 1 : -1);
}

void TestIkcp::duplicateDataStoredOnce()
{
    Probe p(0);
    ikcp_update(p.kcp, 0);
    const QByteArray d = segment(0, 81, 0, 32, 5, 1, 0, "later");
    // sn 1 arrives three times, twice in one datagram, before sn 0 arrives; four segments
    // therefore bring four acks.
    QCOMPARE(p.input(d + d), 0);
    QCOMPARE(p.input(d), 0);
    QCOMPARE(p.input(segment(0, 81, 0, 32, 5, 0, 0, "first")), 0);
    ikcp_update(p.kcp, 0);
    // Every copy is acknowledged, in case an earlier ack was lost.
    std::vector<WireSegment> segs;
    for (const QByteArray &o : p.take())
        QVERIFY(kcptest::decodeDatagram(o.constData(), o.size(), 0, 0, &segs));
    QCOMPARE(segs.size(), std::size_t(4));
    char buf[16];
    QCOMPARE(ikcp_recv(p.kcp, buf, sizeof buf), 5);
    QCOMPARE(QByteArray(buf, 5), QByteArray("first"));
    QCOMPARE(ikcp_recv(p.kcp, buf, sizeof buf), 5);
    QCOMPARE(QByteArray(buf, 5), QByteArray("later"));
    // Each message is read once, in sn order, and nothing is left after them.
    QCOMPARE(ikcp_recv(p.kcp, buf, sizeof buf), -1);
}

void TestIkcp::refusesOversizeMessages_data()
{
    QTest::addColumn<int>("rcvWnd");
    QTest::addColumn<int>("len");
    QTest::addColumn<int>("result");
    // The default mss, as checked in configurationLimits.
    const int mss = 1376;
    QTest::newRow("one full window") << 128 << 128 * mss << 0;
    QTest::newRow("one byte more than the window") << 128 << 128 * mss + 1 << -2;
    // With rcv_wnd 512, the limit is 255 fragments (350880 bytes) rather than the window.
    QTest::newRow("255 fragments") << 512 << 255 * mss << 0;
    QTest::newRow("256 fragments") << 512 << 255 * mss + 1 << -2;
    // An empty message is accepted and still takes one segment.
    QTest::newRow("empty message") << 128 << 0 << 0;
    QTest::newRow("negative length") << 128 << -1 << -1;
}

void TestIkcp::refusesOversizeMessages()
{
    QFETCH(int, rcvWnd);
    QFETCH(int, len);
    QFETCH(int, result);
    Probe p(0);
    ikcp_wndsize(p.kcp, -1, rcvWnd);
    QCOMPARE(p.kcp->mss, 1376u);
    const std::string data(std::size_t(std::max(len, 0)), 'z');
    QCOMPARE(ikcp_send(p.kcp, data.data(), len), result);
    // The expected count is ceil(len / 1376), 1 for an empty message and 0 for a negative one; for
    // example, 128*1376 bytes make 128 segments. A refused send must leave nothing queued.
    const int segments = len <= 0 ? (len == 0 ? 1 : 0) : (len + 1375) / 1376;
    QCOMPARE(ikcp_waitsnd(p.kcp), result == 0 ? segments : 0);
}

void TestIkcp::sendQueueIsBounded_data()
{
    QTest::addColumn<int>("asked");
    QTest::addColumn<int>("cap");
    // 0 and values below 4096 leave the cap at 4096; larger values raise it.
    QTest::newRow("default") << 0 << 4096;
    QTest::newRow("less than the default") << 100 << 4096;
    QTest::newRow("more than the default") << 10000 << 10000;
}

void TestIkcp::sendQueueIsBounded()
{
    QFETCH(int, asked);
    QFETCH(int, cap);
    Probe p(0);
    QCOMPARE(ikcp_setsndqueue(p.kcp, asked), 0);
    int accepted = 0;
    // The 100000 bound only ends the loop if sends are never refused; the count comparison then
    // fails.
    while (ikcp_send(p.kcp, "q", 1) == 0 && accepted < 100000)
        ++accepted;
    // A full queue refuses with -3, the code sendQueueIsBounded expects here.
    QCOMPARE(ikcp_send(p.kcp, "q", 1), -3);
    QCOMPARE(accepted, cap);
    // Each 1-byte message is one segment, so the queued segments equal the cap.
    QCOMPARE(ikcp_waitsnd(p.kcp), cap);
}

void TestIkcp::peerSegmentsHoldBoundedBytes_data()
{
    QTest::addColumn<int>("length");
    QTest::newRow("segments of our own mss") << 1376;
    QTest::newRow("segments of 60000 bytes") << 60000;
}

// A peer that sends the longest segments a datagram can carry, all but the
// first of a window, gets no more held than segments of our own size would;
// its data still all arrives, and nothing oversized stays pooled.
void TestIkcp::peerSegmentsHoldBoundedBytes()
{
    QFETCH(int, length);
    std::vector<char> buf(65536);
    // Taken before the Probe exists, so the closing comparison proves the engine freed all it
    // allocated.
    const long long before = liveBytes.load();
    {
        Probe p(0);
        ikcp_update(p.kcp, 0);
        const std::uint32_t window = p.kcp->rcv_wnd;
        // With defaults, 2*128*1376 + 65536 = 417792 bytes.
        const long long budget = 2LL * window * p.kcp->mss + 65536;
        auto push = [&](std::uint32_t sn) {
            return p.input(segment(0, 81, 0, 128, 0, sn, 0, QByteArray(length, char('a' + sn % 26))));
        };
        long long peak = 0;
        // sn 0 is withheld, so none of sn 1 to 127 can be delivered and all are held out of order.
        for (std::uint32_t sn = 1; sn < window; ++sn) {
            QCOMPARE(push(sn), 0);
            // Measured after each input returns, when the QByteArray built for the segment has
            // been freed again.
            peak = std::max(peak, liveBytes.load() - before);
        }
        QVERIFY2(peak <= budget, qPrintable(QStringLiteral("%1 bytes held").arg(peak)));

        // The peer sends again whatever was not acknowledged; the reader
        // takes what arrives. Everything is delivered in order.
        std::uint32_t delivered = 0;
        // Each round resends everything from the first undelivered sn, like a peer repeating
        // unacked data. At most 1000 rounds run before the count is checked.
        for (int round = 0; round < 1000 && delivered < window; ++round) {
            for (std::uint32_t sn = delivered; sn < window; ++sn)
                push(sn);
            peak = std::max(peak, liveBytes.load() - before);
            int n;
            while ((n = ikcp_recv(p.kcp, buf.data(), int(buf.size()))) >= 0) {
                QCOMPARE(n, length);
                QCOMPARE(buf[0], char('a' + delivered % 26));
                ++delivered;
            }
        }
        QCOMPARE(delivered, window);
        QVERIFY2(peak <= budget, qPrintable(QStringLiteral("%1 bytes held").arg(peak)));
        const long long pooled = liveBytes.load() - before;
        // With defaults, (128 + 32 + 64)*1500 + 65536 = 401536 bytes may stay pooled after
        // reading.
        QVERIFY2(pooled <= (window + p.kcp->snd_wnd + 64) * 1500LL + 65536,
                 qPrintable(QStringLiteral("%1 bytes kept after reading").arg(pooled)));
    }
    QCOMPARE(liveBytes.load(), before);
}

void TestIkcp::probesWindowWhileReceiverStopsReading()
{
    LinkProfile profile;
    profile.delay = 5;
    // The 5-unit one-way delay is used below to place the moment A learns of the closed window.
    KcpLink link(profile, 11, 0);
    link.recording = true;
    Flow flow;
    flow.from = 0;
    flow.sizes.assign(400, 1000);
    ikcpcb *a = link.kcp(0);
    ikcpcb *b = link.kcp(1);

    // B takes nothing: its queue fills, A learns of a closed window and
    // asks again and again, ever less often.
    bool reading = false;
    auto pump = [&] {
        if (reading) {
            flow.pump(link, 64);
        } else {
            // Without reading, only the send side of Flow is driven, with the same message
            // contents Flow checks later.
            while (flow.sent < flow.sizes.size() && ikcp_waitsnd(a) < 64) {
                const std::string m = messageBytes(std::uint32_t(flow.sent), flow.sizes[flow.sent]);
                QCOMPARE(ikcp_send(a, m.data(), int(m.size())), 0);
                ++flow.sent;
            }
        }
    };
    const auto asks = [&] { return segmentsOf(link.wire, 0, 83); };
    QVERIFY(link.runUntil([&] { pump(); return asks().size() >= 10; }, 1000 * 1000));
    // Runs 100 more units so the tell answering the last ask is recorded before the counts are
    // compared.
    link.runUntil([] { return false; }, 100);
    QCOMPARE(a->rmt_wnd, 0u);
    QCOMPARE(ikcp_peeksize(b) > 0, true);

    const std::vector<WireSegment> wask = asks();
    // Each gap is 1.5 times the one before, truncated, starting from 7000*1.5 = 10500 (35437*1.5 =
    // 53155.5 gives 53155). The gap is capped at 120000 once 119598*1.5 would exceed it.
    const std::uint32_t gaps[] = {10500, 15750, 23625, 35437, 53155, 79732, 119598, 120000, 120000};
    for (std::size_t i = 0; i < 9; ++i)
        QCOMPARE(wask[i + 1].time - wask[i].time, gaps[i]);
    // The first ask comes 7 s after the closed window, noticed within one tick.
    std::uint32_t closedAt = 0;
    for (const WireSegment &s : link.wire) {
        if (s.from == 1 && s.wnd == 0) {
            // The first zero-window segment from B, plus the link delay, gives when A received it.
            closedAt = s.time + profile.delay;
            break;
        }
    }
    QVERIFY(wask[0].time - closedAt >= 7000 && wask[0].time - closedAt <= 7000 + a->interval);
    // Every ask is answered with a tell of the (still closed) window.
    const std::vector<WireSegment> tells = segmentsOf(link.wire, 1, 84);
    QCOMPARE(tells.size(), wask.size());
    for (const WireSegment &t : tells)
        QCOMPARE(t.wnd, std::uint16_t(0));

    // B reads again: it tells A at once, and A does not wait for its next ask.
    const std::uint32_t resumedAt = link.now();
    reading = true;
    // Clearing the record leaves only the reading phase for the checks below.
    link.wire.clear();
    QVERIFY(link.runUntil([&] { pump(); return flow.done(); }, 600 * 1000));
    QVERIFY2(flow.failure.isEmpty(), qPrintable(flow.failure));
    const std::vector<WireSegment> opened = segmentsOf(link.wire, 1, 84);
    QVERIFY(!opened.empty());
    // B's first tell comes at the very moment reading resumes, and the next check shows A sends no
    // more asks.
    QCOMPARE(opened[0].time, resumedAt);
    QVERIFY(opened[0].wnd > 0);
    QVERIFY(segmentsOf(link.wire, 0, 83).empty());
    QVERIFY(link.now() - resumedAt < 10000);
    QVERIFY(!link.spun());
}

void TestIkcp::timedOutSegmentRtoGrows_data()
{
    QTest::addColumn<int>("nodelay");
    QTest::addColumn<QList<quint32>>("gaps");
    // Without nodelay, each timeout doubles the gap from 200 until it reaches the cap of 60000.
    QTest::newRow("doubling") << 0
        << QList<quint32>{200, 400, 800, 1600, 3200, 6400, 12800, 25600, 51200, 60000, 60000};
    // With nodelay, each gap is 1.5 times the one before, truncated: 675*1.5 = 1012.5 gives 1012.
    QTest::newRow("nodelay, times 1.5") << 1
        << QList<quint32>{200, 300, 450, 675, 1012, 1518, 2277, 3415, 5122, 7683};
}

void TestIkcp::timedOutSegmentRtoGrows()
{
    QFETCH(int, nodelay);
    QFETCH(QList<quint32>, gaps);
    KcpLink link(LinkProfile(), 12, 500);
    link.recording = true;
    // Every datagram from side 0 is dropped, so sn 0 is never acked and keeps timing out.
    link.dropFilter = [](int from, const char *, int) { return from == 0; };
    ikcp_nodelay(link.kcp(0), nodelay, -1, -1, -1);
    QCOMPARE(ikcp_send(link.kcp(0), "lost", 4), 0);
    const auto sends = [&] { return segmentsOf(link.wire, 0, 81); };
    QVERIFY(link.runUntil([&] { return sends().size() > std::size_t(gaps.size()); }, 3600 * 1000));
    const std::vector<WireSegment> s = sends();
    QCOMPARE(s[0].time, 500u);
    for (int i = 0; i < gaps.size(); ++i) {
        QCOMPARE(s[std::size_t(i)].sn, 0u);
        QCOMPARE(s[std::size_t(i) + 1].time - s[std::size_t(i)].time, gaps[i]);
        // Each retransmission carries its own send time as ts.
        QCOMPARE(s[std::size_t(i) + 1].ts, s[std::size_t(i) + 1].time);
    }
}

void TestIkcp::deadLinkAfterTwentyTransmissions()
{
    KcpLink link(LinkProfile(), 13, 0);
    link.recording = true;
    link.dropFilter = [](int from, const char *, int) { return from == 0; };
    ikcp_nodelay(link.kcp(0), 1, 10, 2, 1);
    QCOMPARE(ikcp_send(link.kcp(0), "x", 1), 0);
    const auto sends = [&] { return segmentsOf(link.wire, 0, 81).size(); };
    // 20 transmissions are the first one plus 19 retransmissions, which is why xmit reads 19
    // below.
    QVERIFY(link.runUntil([&] { return sends() == 19; }, 3600 * 1000));
    QCOMPARE(link.kcp(0)->state, 0);
    QVERIFY(link.runUntil([&] { return sends() == 20; }, 3600 * 1000));
    QCOMPARE(link.kcp(0)->state, -1);
    QCOMPARE(link.kcp(0)->xmit, 19u);
}

void TestIkcp::fastRetransmitBeforeTimeout_data()
{
    QTest::addColumn<int>("resend");
    QTest::addColumn<bool>("early");
    QTest::newRow("resend 2") << 2 << true;
    QTest::newRow("resend 0 waits for the timeout") << 0 << false;
}

void TestIkcp::fastRetransmitBeforeTimeout()
{
    QFETCH(int, resend);
    QFETCH(bool, early);
    LinkProfile profile;
    profile.delay = 5;
    KcpLink link(profile, 14, 0);
    link.recording = true;
    // Only the first transmission of sn 0 is lost; segments go one per
    // datagram so that later ones arrive and are acknowledged.
    bool dropped = false;
    link.dropFilter = [&](int from, const char *data, int len) {
        std::vector<WireSegment> segs;
        kcptest::decodeDatagram(data, len, 0, from, &segs);
        for (const WireSegment &s : segs) {
            if (from == 0 && s.cmd == 81 && s.sn == 0 && !dropped) {
                dropped = true;
                return true;
            }
        }
        return false;
    };
    for (int side = 0; side < 2; ++side) {
        ikcp_nodelay(link.kcp(side), 1, 10, resend, 1);
        // 170 + 24 = 194 bytes fit an mtu of 200 but two segments (388) do not, so each message
        // leaves alone.
        ikcp_setmtu(link.kcp(side), 200);
    }
    const std::string m(170, 'm');
    for (int i = 0; i < 8; ++i)
        QCOMPARE(ikcp_send(link.kcp(0), m.data(), int(m.size())), 0);
    QVERIFY(link.runUntil([&] { return ikcp_waitsnd(link.kcp(0)) == 0; }, 60 * 1000));
    std::vector<WireSegment> first;
    for (const WireSegment &s : segmentsOf(link.wire, 0, 81)) {
        if (s.sn == 0)
            first.push_back(s);
    }
    // sn 0 went out exactly twice: the dropped original and one resend.
    QCOMPARE(first.size(), std::size_t(2));
    const std::uint32_t after = first[1].time - first[0].time;
    if (early)
        QVERIFY2(after < 200, qPrintable(QString::number(after)));
    else
        QCOMPARE(after, 200u);
}

void TestIkcp::skipsCountedPerLaterAck_data()
{
    QTest::addColumn<QList<quint32>>("ackedSn");
    QTest::addColumn<quint32>("ackTs");
    QTest::addColumn<QList<quint32>>("resent");
    // Segments 0..3 are in flight since 1000, 4..7 since 1100; a segment is
    // sent again after 3 skips. All acks of a row come in one datagram.
    QTest::newRow("two later acks skip nothing yet") << QList<quint32>{6, 7} << 1100u << QList<quint32>{};
    // With acks of 5, 6 and 7, segments 0 to 4 each get three skips. Segment 5 is skipped twice
    // and segment 6 once, so 0 to 4 are resent.
    QTest::newRow("three later acks, in any order") << QList<quint32>{7, 5, 6} << 1100u
                                                    << QList<quint32>{0, 1, 2, 3, 4};
    // An echoed ts of 1000 counts only segments sent by 1000, so sn 4, sent at 1100, is not
    // resent.
    QTest::newRow("acks echoing an earlier time skip nothing sent later") << QList<quint32>{7, 5, 6} << 1000u
                                                                          << QList<quint32>{0, 1, 2, 3};
    QTest::newRow("a repeated ack counts each time") << QList<quint32>{5, 5, 5} << 1100u
                                                     << QList<quint32>{0, 1, 2, 3, 4};
    // Only sn 0 to 7 were sent, so these acks match nothing.
    QTest::newRow("acks beyond what was sent count nothing") << QList<quint32>{9, 20, 300} << 1100u
                                                            << QList<quint32>{};
}

void TestIkcp::skipsCountedPerLaterAck()
{
    QFETCH(QList<quint32>, ackedSn);
    QFETCH(quint32, ackTs);
    QFETCH(QList<quint32>, resent);
    Probe p(0);
    ikcp_nodelay(p.kcp, 1, 10, 3, 1);
    ikcp_update(p.kcp, 1000);
    for (int i = 0; i < 4; ++i)
        QCOMPARE(ikcp_send(p.kcp, "s", 1), 0);
    ikcp_update(p.kcp, 1000);
    for (int i = 0; i < 4; ++i)
        QCOMPARE(ikcp_send(p.kcp, "t", 1), 0);
    ikcp_update(p.kcp, 1100);
    // The original transmissions are discarded, leaving only resends in the next take.
    p.take();
    QByteArray acks;
    for (quint32 sn : ackedSn)
        acks += segment(0, 82, 0, 128, ackTs, sn, 0, QByteArray());
    QCOMPARE(p.input(acks), 0);
    ikcp_update(p.kcp, 1101);
    QList<quint32> sent;
    std::vector<WireSegment> segs;
    for (const QByteArray &o : p.take())
        QVERIFY(kcptest::decodeDatagram(o.constData(), o.size(), 1101, 0, &segs));
    for (const WireSegment &w : segs) {
        if (w.cmd == 81)
            sent.append(w.sn);
    }
    QCOMPARE(sent, resent);
}

void TestIkcp::staleAcksAreNoRoundTripSamples()
{
    Probe p(0);
    ikcp_update(p.kcp, 1000);
    QCOMPARE(ikcp_send(p.kcp, "a", 1), 0);
    ikcp_update(p.kcp, 1000);
    QCOMPARE(p.input(segment(0, 82, 0, 128, 1000, 0, 1, QByteArray())), 0);
    ikcp_update(p.kcp, 1010);
    QCOMPARE(p.kcp->rx_srtt, 10u);
    const std::uint32_t rto = p.kcp->rx_rto;

    // The same ack again, much later (a duplicate the network held back).
    QCOMPARE(p.input(segment(0, 82, 0, 128, 1000, 0, 1, QByteArray())), 0);
    ikcp_update(p.kcp, 50000);
    // An ack whose echoed time is not that of the segment's transmission.
    QCOMPARE(ikcp_send(p.kcp, "b", 1), 0);
    ikcp_update(p.kcp, 50000);
    QCOMPARE(p.input(segment(0, 82, 0, 128, 7, 1, 2, QByteArray())), 0);
    ikcp_update(p.kcp, 50010);
    QCOMPARE(ikcp_waitsnd(p.kcp), 0);
    QCOMPARE(p.kcp->rx_srtt, 10u);
    QCOMPARE(p.kcp->rx_rto, rto);
}

void TestIkcp::tailCopies_data()
{
    QTest::addColumn<int>("copies");
    QTest::addColumn<quint32>("delay");
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("dropFirst");
    QTest::addColumn<quint32>("copied");
    QTest::addColumn<bool>("retransmitted");
    // Each row: a warm-up message gives the round trip, then five lone
    // messages, each sent once the one before is acknowledged; the first
    // transmission of the first of them may be dropped.
    QTest::newRow("lost lone message arrives by its copy") << 2 << 20u << 10 << true << 10u << false;
    // Later acks of the flight resend the lost segment as well, after its copy.
    QTest::newRow("lost flight of three segments") << 2 << 20u << 3000 << true << 30u << true;
    QTest::newRow("slow acks: two copies each") << 2 << 20u << 10 << false << 10u << false;
    // 5 messages * 1 copy gives 5.
    QTest::newRow("one copy each") << 1 << 20u << 10 << false << 5u << false;
    // A round trip of 4 returns the ack before the copy is due, so no copy is sent.
    QTest::newRow("acks before the copy is due cancel it") << 2 << 2u << 10 << false << 0u << false;
    QTest::newRow("off: the loss waits for the time-out") << 0 << 20u << 10 << true << 0u << true;
}

void TestIkcp::tailCopies()
{
    QFETCH(int, copies);
    QFETCH(quint32, delay);
    QFETCH(int, size);
    QFETCH(bool, dropFirst);
    QFETCH(quint32, copied);
    QFETCH(bool, retransmitted);
    LinkProfile profile;
    profile.delay = delay;
    KcpLink link(profile, 21, 1000);
    link.recording = true;
    bool armed = false;
    WireSegment lost{};
    bool dropped = false;
    // Drops only the first data datagram from side 0 after the warm-up, and keeps its first
    // segment in lost.
    link.dropFilter = [&](int from, const char *data, int len) {
        std::vector<WireSegment> segs;
        kcptest::decodeDatagram(data, len, 0, from, &segs);
        if (!dropFirst || !armed || dropped || from != 0 || segs.empty() || segs[0].cmd != 81)
            return false;
        lost = segs[0];
        dropped = true;
        return true;
    };
    for (int side = 0; side < 2; ++side)
        ikcp_nodelay(link.kcp(side), 1, 10, 2, 1);
    ikcpcb *tx = link.kcp(0);
    ikcpcb *rx = link.kcp(1);
    QCOMPARE(ikcp_settailcopies(tx, copies, 5), 0);
    std::vector<char> buffer(8192);
    // Sends, waits until the message is readable, checks its bytes, then waits until it is fully
    // acknowledged. Each message is therefore sent alone, with nothing else in flight.
    auto deliver = [&](char tag) {
        const std::string m(std::size_t(size), tag);
        return ikcp_send(tx, m.data(), size) == 0
            && link.runUntil([&] { return ikcp_peeksize(rx) >= 0; }, 60 * 1000)
            && ikcp_recv(rx, buffer.data(), int(buffer.size())) == size
            && std::string(buffer.data(), std::size_t(size)) == m
            && link.runUntil([&] { return ikcp_waitsnd(tx) == 0; }, 60 * 1000);
    };
    QVERIFY(deliver('w'));
    const std::uint32_t srtt = tx->rx_srtt;
    const std::uint32_t cwnd = tx->cwnd;
    const std::uint32_t ssthresh = tx->ssthresh;
    // On this link, with no loss and only the fixed delay, the warm-up sample is exactly one round
    // trip.
    QCOMPARE(srtt, 2 * delay);
    // Before the round trip is known a copy waits a quarter of the default
    // time-out, longer than this link's round trip.
    QCOMPARE(tx->tailcopies, 0u);
    // Arms the drop only after the warm-up, so the lost segment belongs to the first of the five
    // messages.
    armed = true;
    for (char tag = 'a'; tag < 'f'; ++tag)
        QVERIFY(deliver(tag));
    QCOMPARE(dropped, dropFirst);
    QCOMPARE(ikcp_peeksize(rx), -1); // each message once
    QCOMPARE(tx->tailcopies, copied);
    QCOMPARE(tx->xmit > 0, retransmitted);
    if (dropFirst) {
        // The receiver's first ack of the lost segment: for a copy, sent as
        // the copy arrived, a quarter of the round trip after the original
        // would have; else for the retransmission after the time-out.
        const WireSegment *ack = nullptr;
        for (const WireSegment &w : link.wire) {
            if (w.from == 1 && w.cmd == 82 && w.sn == lost.sn) {
                ack = &w;
                break;
            }
        }
        QVERIFY(ack);
        if (copies) {
            // The copy goes out srtt/4 after the original and the ack echoes the copy's ts. For
            // delay 20, srtt 40 puts the copy at lost.ts + 10 and the ack at lost.ts + 30.
            QCOMPARE(ack->ts, lost.ts + srtt / 4);
            QCOMPARE(ack->time, lost.ts + srtt / 4 + delay);
        } else {
            // Without copies, the loss is only repaired after at least the minimum RTO.
            QVERIFY(ack->ts - lost.ts >= tx->rx_minrto);
        }
    }
    if (!retransmitted) {
        // Copies are no loss, and acks of copies echo their own time: no
        // round-trip samples (they would shorten the estimate).
        QCOMPARE(tx->rx_srtt, srtt);
        QCOMPARE(tx->cwnd, cwnd);
        QCOMPARE(tx->ssthresh, ssthresh);
    }
}

void TestIkcp::noTailCopiesForTransfers_data()
{
    QTest::addColumn<int>("preset");
    QTest::addColumn<double>("loss");
    QTest::newRow("no congestion window") << int(Internet) << 0.0;
    QTest::newRow("no congestion window, 5 % loss") << int(Internet) << 0.05;
    QTest::newRow("congestion window, 5 % loss") << int(Congested) << 0.05;
}

void TestIkcp::noTailCopiesForTransfers()
{
    QFETCH(int, preset);
    QFETCH(double, loss);
    LinkProfile profile;
    profile.delay = 20;
    profile.loss = loss;
    KcpLink link(profile, 22, 0);
    for (int side = 0; side < 2; ++side) {
        applyPreset(link.kcp(side), preset);
        ikcp_settailcopies(link.kcp(side), 2, 1);
    }
    Flow flow;
    // 300 messages of 1000 bytes kept at a backlog of 64 make a steady flow; even with loss, no
    // tail copy may be sent.
    flow.sizes.assign(300, 1000);
    QVERIFY(link.runUntil(
        [&] {
            flow.pump(link, 64);
            return flow.done() || !flow.failure.isEmpty();
        },
        600 * 1000));
    QVERIFY2(flow.failure.isEmpty(), qPrintable(flow.failure));
    QCOMPARE(link.kcp(0)->tailcopies, 0u);
}

void TestIkcp::smallerMtuWithDataQueued()
{
    LinkProfile profile;
    profile.loss = 0.1;
    KcpLink link(profile, 16, 0);
    link.recording = true;
    Flow flow;
    flow.from = 0;
    flow.sizes = {5000, 1376, 20, 3000};
    // Everything is queued and cut into segments at mtu 1400, and part of it is sent, before the
    // mtu shrinks.
    flow.pump(link, 1000);
    link.step(link.now() + 1000);
    // Segments already cut (and partly sent) for mtu 1400 still go out
    // whole, alone in a datagram; everything cut later fits the new mtu.
    QCOMPARE(ikcp_setmtu(link.kcp(0), 100), 0);
    QCOMPARE(ikcp_setmtu(link.kcp(1), 100), 0);
    // Flow reads sizes.size() on every pump, so a message appended later is still sent and
    // checked.
    flow.sizes.push_back(500);
    QVERIFY(link.runUntil([&] { flow.pump(link, 1000); return flow.done() || !flow.failure.isEmpty(); }, 600 * 1000));
    QVERIFY2(flow.failure.isEmpty(), qPrintable(flow.failure));
    QCOMPARE(link.stats(0).malformedDatagrams, 0u);
    // No datagram may exceed the old mtu of 1400, even those carrying segments cut for it.
    QVERIFY(link.stats(0).largestDatagram <= 1400u);
    QVERIFY(!link.spun());
}

void TestIkcp::clockGoingBackDelaysNothing_data()
{
    QTest::addColumn<int>("copies");
    QTest::addColumn<quint32>("due");
    // Without copies the RTO (200 before any sample) brings the next
    // transmission; with one, the copy a quarter of it later.
    QTest::newRow("retransmission") << 0 << 40200u;
    // A copy is due a quarter of 200 later, at 40050.
    QTest::newRow("tail copy") << 1 << 40050u;
}

void TestIkcp::clockGoingBackDelaysNothing()
{
    QFETCH(int, copies);
    QFETCH(quint32, due);
    Probe p(0);
    ikcp_settailcopies(p.kcp, copies, 1);
    ikcp_update(p.kcp, 100000);
    QCOMPARE(ikcp_send(p.kcp, "a", 1), 0);
    ikcp_update(p.kcp, 100000);
    QCOMPARE(p.take().size(), 1);
    // The caller's clock is set back a minute: the resend is still due
    // one RTO after the last transmission, not when the clock catches up.
    std::uint32_t now = 40000;
    ikcp_update(p.kcp, now);
    // The 41000 bound ends the loop if no resend ever comes; each step jumps to the due time
    // ikcp_check reports.
    while (p.out.isEmpty() && now < 41000) {
        now = ikcp_check(p.kcp, now);
        ikcp_update(p.kcp, now);
    }
    QCOMPARE(p.take().size(), 1);
    QVERIFY2(now <= due, qPrintable(QString::number(now)));
    // Only the copy row sends a tail copy; the retransmission row sends none.
    QCOMPARE(p.kcp->tailcopies, quint32(copies));
}

void TestIkcp::configurationLimits()
{
    Probe p(0);
    QCOMPARE(p.kcp->mtu, 1400u);
    // mss is the mtu less the 24-byte header: 1400 - 24 = 1376.
    QCOMPARE(p.kcp->mss, 1376u);
    QCOMPARE(p.kcp->interval, 100u);
    QCOMPARE(p.kcp->snd_wnd, 32u);
    QCOMPARE(p.kcp->rcv_wnd, 128u);
    // 49 is refused and leaves the mtu as it was; 50 is the smallest accepted, giving 50 - 24 =
    // 26.
    QCOMPARE(ikcp_setmtu(p.kcp, 49), -1);
    QCOMPARE(p.kcp->mtu, 1400u);
    QCOMPARE(ikcp_setmtu(p.kcp, 50), 0);
    QCOMPARE(p.kcp->mss, 26u);
    // ikcp_nodelay raises an interval of 1 to 10, and nodelay lowers the minimum RTO to 30.
    ikcp_nodelay(p.kcp, 1, 1, -1, -1);
    QCOMPARE(p.kcp->interval, 10u);
    QCOMPARE(p.kcp->rx_minrto, 30u);
    // 99999 is cut to 5000, and nodelay 0 restores a minimum RTO of 100.
    ikcp_nodelay(p.kcp, 0, 99999, -1, -1);
    QCOMPARE(p.kcp->interval, 5000u);
    QCOMPARE(p.kcp->rx_minrto, 100u);
    // A send window of 0 is ignored. A receive window of 100000 is cut to 65535, the most the
    // 16-bit wnd header field holds.
    ikcp_wndsize(p.kcp, 0, 100000);
    QCOMPARE(p.kcp->snd_wnd, 32u);
    QCOMPARE(p.kcp->rcv_wnd, 65535u);

    // The interval may be written directly, below what ikcp_nodelay allows.
    p.kcp->interval = 5;
    ikcp_update(p.kcp, 0);
    QCOMPARE(ikcp_check(p.kcp, 0), 5u);
    // With interval 0, each check is due one unit after the last update: an update at 5 gives 6,
    // and an update at 6 gives 7.
    p.kcp->interval = 0;
    ikcp_update(p.kcp, 5);
    QCOMPARE(ikcp_check(p.kcp, 6), 6u);
    ikcp_update(p.kcp, 6);
    QCOMPARE(ikcp_check(p.kcp, 6), 7u);
}

// Runs the slots without creating a Qt application object.
QTEST_APPLESS_MAIN(TestIkcp)
#include "tst_ikcp.moc"
