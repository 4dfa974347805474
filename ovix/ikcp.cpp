// The KCP engine.
//
// Sending side: ikcp_send cuts a message into segments on sndQueue; a flush
// moves as many as the window allows into sndBuf (a ring indexed by sequence
// number, holding [snd_una, snd_nxt)) and transmits them; a segment leaves
// sndBuf when an ack names it or when the peer's cumulative una passes it.
// Receiving side: data inside [rcv_nxt, rcv_nxt + rcv_wnd) is acknowledged
// and parked once in rcvBuf (a ring as well); the in-order run at rcv_nxt
// moves to rcvQueue while it holds fewer than rcv_wnd segments, and
// ikcp_recv takes whole messages from there. So both rings and both queues
// are bounded by the windows (the send queue by a multiple of them, or by
// what the caller asked for).
//
// A peer chooses the length of its segments, and one cut for a larger mtu
// than ours is still data we must take to make progress; so what the
// receiving side holds is bounded in bytes as well: no more than two
// windows of our own segments, plus the one segment that the reader waits
// for when nothing else is readable.
//
// Segments come from two free lists (small payloads, and payloads of exactly
// mss) so that a steady flow allocates nothing; buffers of any other size go
// back to the system. All sequence numbers and times are
// 32-bit values compared through their signed difference, so they may wrap.
#include "ovix/ikcp.h"
#include "ovix/ikcp_p.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

using namespace ikcp_internal;

constexpr std::uint32_t kOverhead = 24;
constexpr std::uint8_t kCmdPush = 81;
constexpr std::uint8_t kCmdAck = 82;
constexpr std::uint8_t kCmdWask = 83;
constexpr std::uint8_t kCmdWins = 84;

constexpr std::uint32_t kAskSend = 1;
constexpr std::uint32_t kAskTell = 2;

constexpr std::uint32_t kMtuDefault = 1400;
constexpr std::uint32_t kMtuMin = 50;
constexpr std::uint32_t kSndWndDefault = 32;
constexpr std::uint32_t kRcvWndDefault = 128;
constexpr std::uint32_t kWndMax = 65535;
constexpr std::uint32_t kIntervalDefault = 100;
constexpr std::uint32_t kIntervalMin = 10;
constexpr std::uint32_t kIntervalMax = 5000;
constexpr std::uint32_t kRtoDefault = 200;
constexpr std::uint32_t kRtoMin = 100;
constexpr std::uint32_t kRtoNoDelayMin = 30;
constexpr std::uint32_t kRtoMax = 60000;
constexpr std::uint32_t kProbeFirst = 7000;
constexpr std::uint32_t kProbeMax = 120000;
constexpr std::uint32_t kDeadLink = 20;
constexpr std::uint32_t kThreshInit = 2;
constexpr std::uint32_t kThreshMin = 2;
constexpr std::uint32_t kMaxFragments = 255;
// A whole UDP datagram never carries more; larger lengths are malformed.
constexpr std::uint32_t kMaxSegmentData = 65536;
constexpr std::uint32_t kSmallCapacity = 512;
constexpr std::uint32_t kRttSamplesMax = 64;
// The longest flight that tail copies cover; a longer one is a transfer,
// whose losses later acks reveal soon enough.
constexpr std::uint32_t kTailFlightMax = 4;
constexpr std::uint32_t kInputAcksMax = 4096;
// How far ikcp_update may lag behind its flush tick before the tick is reset.
constexpr std::int32_t kClockJump = 10000;

inline std::int32_t timeDiff(std::uint32_t later, std::uint32_t earlier)
{
    return static_cast<std::int32_t>(later - earlier);
}

inline void put8(char *&p, std::uint8_t v)
{
    *p++ = static_cast<char>(v);
}

inline void put16(char *&p, std::uint16_t v)
{
    p[0] = static_cast<char>(v & 0xff);
    p[1] = static_cast<char>(v >> 8);
    p += 2;
}

inline void put32(char *&p, std::uint32_t v)
{
    p[0] = static_cast<char>(v & 0xff);
    p[1] = static_cast<char>((v >> 8) & 0xff);
    p[2] = static_cast<char>((v >> 16) & 0xff);
    p[3] = static_cast<char>(v >> 24);
    p += 4;
}

inline std::uint32_t get16(const unsigned char *p)
{
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8);
}

inline std::uint32_t get32(const unsigned char *p)
{
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16)
        | (std::uint32_t(p[3]) << 24);
}

struct Header
{
    std::uint32_t conv;
    std::uint8_t cmd;
    std::uint8_t frg;
    std::uint16_t wnd;
    std::uint32_t ts;
    std::uint32_t sn;
    std::uint32_t una;
    std::uint32_t len;
};

struct IKcpEngine final : ikcpcb
{
    IKcpEngine(std::uint32_t conversation, void *userData);
    ~IKcpEngine();

    bool init();

    // Sequence state.
    std::uint32_t snd_una = 0;
    std::uint32_t snd_nxt = 0;
    std::uint32_t rcv_nxt = 0;

    // Clock state.
    std::uint32_t current = 0;
    std::uint32_t ts_flush = 0;
    bool updated = false;

    // Window probing.
    std::uint32_t probe = 0;
    std::uint32_t ts_probe = 0;
    std::uint32_t probe_wait = 0;

    // Congestion avoidance: segments acknowledged since cwnd last grew.
    std::uint32_t cwndCredit = 0;

    // Capacity of the segments held in rcvBuf and rcvQueue.
    std::uint64_t rcvBytes = 0;
    // What the caller allows the send queue beyond the default cap.
    std::uint32_t sndQueueMax = 0;

    // Earliest retransmission time over sndBuf (may be early, never late).
    std::uint32_t nextResend = 0;
    bool resendArmed = false;
    // Some segment has been skipped by enough later acks.
    bool fastPending = false;

    // Tail copies: how many per flight and the least gap, and while a lone
    // flight is out, when the next copy is due and how many are left.
    std::uint32_t tailCopiesMax = 0;
    std::uint32_t tailMinDelay = 1;
    std::uint32_t tailAt = 0;
    std::uint32_t tailLeft = 0;
    // The last flush left segments queued that the window held back.
    bool heldBack = false;

    SegmentList sndQueue;
    SegmentList rcvQueue;
    SegmentRing sndBuf;
    SegmentRing rcvBuf;
    std::uint32_t nsnd_buf = 0;
    std::uint32_t nrcv_buf = 0;

    SegmentList smallPool;
    SegmentList largePool;

    AckList acks;       // to be sent at the next flush
    AckList rttSamples; // echoed times of acks, measured at the next update
    AckList inputAcks;  // acks seen by the current ikcp_input, for fast retransmit
    // Scratch space of noteFastAcks, kept so that a steady flow allocates
    // nothing.
    ScratchArray<std::uint32_t> ackKeys;
    ScratchArray<std::uint32_t> skipTree;

    char *buffer = nullptr;
    std::uint32_t bufferCapacity = 0;
    std::uint32_t bufferUsed = 0;

    ikcp_output_fn output = nullptr;

    std::uint32_t effectiveInterval() const { return interval ? interval : 1; }
    std::uint32_t sendQueueLimit() const
    {
        return std::max({std::uint32_t(4096), 16 * std::max(snd_wnd, rcv_wnd), sndQueueMax});
    }
    std::uint64_t receiveBudget() const
    {
        return 2 * std::uint64_t(rcv_wnd) * std::max(mss, kSmallCapacity);
    }
    std::uint32_t poolLimit() const { return snd_wnd + rcv_wnd + 64; }
    std::uint32_t ackLimit() const { return std::max<std::uint32_t>(256, 4 * rcv_wnd); }
    std::uint16_t windowUnused() const
    {
        return rcvQueue.count < rcv_wnd ? static_cast<std::uint16_t>(rcv_wnd - rcvQueue.count) : 0;
    }
    std::uint32_t sendWindow() const
    {
        std::uint32_t w = std::min(snd_wnd, rmt_wnd);
        if (!nocwnd)
            w = std::min(w, std::max<std::uint32_t>(cwnd, 1));
        return w;
    }
    bool canSendNew() const
    {
        return !sndQueue.empty() && static_cast<std::uint32_t>(snd_nxt - snd_una) < sendWindow();
    }
    bool dueNow(std::uint32_t now) const;
    bool tailDue(std::uint32_t now) const { return tailLeft && nsnd_buf && timeDiff(now, tailAt) >= 0; }
    std::uint32_t tailDelay() const
    {
        return std::max(tailMinDelay, (rx_srtt ? rx_srtt : rx_rto) / 4);
    }
    void updateTail(std::uint32_t now, std::uint32_t firstNew, bool wasIdle, bool resent, Header &h);

    Segment *acquire(std::uint32_t len);
    void release(Segment *seg);

    void removeSent(Segment *&slot, std::uint32_t &acked);
    void ackUna(std::uint32_t una, std::uint32_t &acked);
    void ackOne(std::uint32_t sn, std::uint32_t ts, std::uint32_t &acked);
    void noteFastAcks();
    void updateRtt(std::uint32_t rtt);
    void growWindow(std::uint32_t acked);
    bool storeData(const Header &h, const char *payload);
    void moveReady();
    int messageSegments(std::uint32_t *bytes) const;

    void clockWentBack(std::uint32_t now);

    bool reserveBuffer(std::uint32_t needed);
    void write(const Header &h, const char *payload);
    void emit();
    void flush();
};

IKcpEngine::IKcpEngine(std::uint32_t conversation, void *userData)
{
    conv = conversation;
    mtu = kMtuDefault;
    mss = kMtuDefault - kOverhead;
    interval = kIntervalDefault;
    state = 0;
    dead_link = kDeadLink;
    user = userData;
    snd_wnd = kSndWndDefault;
    rcv_wnd = kRcvWndDefault;
    rmt_wnd = kRcvWndDefault;
    cwnd = 1;
    ssthresh = kThreshInit;
    rx_srtt = 0;
    rx_rttval = 0;
    rx_rto = kRtoDefault;
    rx_minrto = kRtoMin;
    nodelay = 0;
    fastresend = 0;
    nocwnd = 0;
    xmit = 0;
    tailcopies = 0;
}

bool IKcpEngine::init()
{
    return reserveBuffer(mtu) && sndBuf.reserve(snd_wnd) && rcvBuf.reserve(rcv_wnd);
}

IKcpEngine::~IKcpEngine()
{
    sndQueue.destroyAll();
    rcvQueue.destroyAll();
    sndBuf.destroyAll();
    rcvBuf.destroyAll();
    smallPool.destroyAll();
    largePool.destroyAll();
    delete[] buffer;
}

Segment *IKcpEngine::acquire(std::uint32_t len)
{
    SegmentList &pool = len <= kSmallCapacity ? smallPool : largePool;
    if (!pool.empty()) {
        Segment *seg = pool.popFront();
        if (seg->capacity >= len) {
            seg->len = len;
            return seg;
        }
        Segment::destroy(seg);
    }
    std::uint32_t capacity = len <= kSmallCapacity ? kSmallCapacity : std::max(len, mss);
    Segment *seg = Segment::allocate(capacity);
    if (seg)
        seg->len = len;
    return seg;
}

void IKcpEngine::release(Segment *seg)
{
    SegmentList *pool = nullptr;
    // A buffer sized for a peer's longer segment, or for an mss since
    // lowered, would keep its extra bytes for as long as it sits pooled.
    if (seg->capacity == kSmallCapacity)
        pool = &smallPool;
    else if (seg->capacity == mss)
        pool = &largePool;
    if (pool && smallPool.count + largePool.count < poolLimit())
        pool->pushFront(seg);
    else
        Segment::destroy(seg);
}

bool IKcpEngine::reserveBuffer(std::uint32_t needed)
{
    if (bufferCapacity >= needed)
        return true;
    char *fresh = new (std::nothrow) char[needed];
    if (!fresh)
        return false;
    if (bufferUsed)
        std::memcpy(fresh, buffer, bufferUsed);
    delete[] buffer;
    buffer = fresh;
    bufferCapacity = needed;
    return true;
}

void IKcpEngine::emit()
{
    if (!bufferUsed)
        return;
    const int len = static_cast<int>(bufferUsed);
    bufferUsed = 0;
    if (output)
        output(buffer, len, this, user);
}

// Appends one segment to the datagram being built, sending the datagram
// first when the segment would take it past the mtu.
void IKcpEngine::write(const Header &h, const char *payload)
{
    const std::uint32_t size = kOverhead + h.len;
    if (bufferUsed && bufferUsed + size > mtu)
        emit();
    // Only a segment cut for a larger mtu than the current one can exceed
    // the buffer; it then travels alone in an oversized datagram.
    if (bufferUsed + size > bufferCapacity && !reserveBuffer(bufferUsed + size))
        return;
    char *p = buffer + bufferUsed;
    put32(p, h.conv);
    put8(p, h.cmd);
    put8(p, h.frg);
    put16(p, h.wnd);
    put32(p, h.ts);
    put32(p, h.sn);
    put32(p, h.una);
    put32(p, h.len);
    if (payload && h.len)
        std::memcpy(p, payload, h.len);
    bufferUsed += size;
}

bool IKcpEngine::dueNow(std::uint32_t now) const
{
    if (acks.size || rttSamples.size || probe || fastPending || canSendNew() || tailDue(now))
        return true;
    if (resendArmed && nsnd_buf && timeDiff(now, nextResend) >= 0)
        return true;
    if (rmt_wnd == 0 && probe_wait && timeDiff(now, ts_probe) >= 0)
        return true;
    return false;
}

void IKcpEngine::flush()
{
    if (!updated)
        return;
    const std::uint32_t now = current;
    const std::uint16_t wnd = windowUnused();

    Header h{conv, kCmdAck, 0, wnd, 0, 0, rcv_nxt, 0};
    for (std::uint32_t i = 0; i < acks.size; ++i) {
        h.sn = acks.items[i].sn;
        h.ts = acks.items[i].ts;
        write(h, nullptr);
    }
    acks.size = 0;

    // While the peer announces no room, ask it now and then: its unasked
    // window tell may have been lost.
    if (rmt_wnd == 0) {
        if (probe_wait == 0) {
            probe_wait = kProbeFirst;
            ts_probe = now + probe_wait;
        } else if (timeDiff(now, ts_probe) >= 0) {
            probe_wait = std::min(probe_wait + probe_wait / 2, kProbeMax);
            ts_probe = now + probe_wait;
            probe |= kAskSend;
        }
    } else {
        probe_wait = 0;
        ts_probe = 0;
    }

    h.ts = 0;
    h.sn = 0;
    if (probe & kAskSend) {
        h.cmd = kCmdWask;
        write(h, nullptr);
    }
    if (probe & kAskTell) {
        h.cmd = kCmdWins;
        write(h, nullptr);
    }
    probe = 0;

    const std::uint32_t window = sendWindow();
    const std::uint32_t firstNew = snd_nxt;
    // Nothing in flight nor waiting for the window: what leaves now is a
    // new flight, not the end of a transfer.
    const bool wasIdle = nsnd_buf == 0 && !heldBack;
    if (!sndQueue.empty() && sndBuf.reserve(window)) {
        while (!sndQueue.empty() && static_cast<std::uint32_t>(snd_nxt - snd_una) < window) {
            Segment *seg = sndQueue.popFront();
            seg->sn = snd_nxt++;
            seg->xmit = 0;
            seg->fastack = 0;
            sndBuf.at(seg->sn) = seg;
            ++nsnd_buf;
        }
    }

    // Only new segments need a look unless a retransmission may be due.
    const bool fullScan = fastPending || (resendArmed && timeDiff(now, nextResend) >= 0);
    std::uint32_t sn = fullScan ? snd_una : firstNew;
    bool lost = false;
    bool fast = false;
    bool armed = fullScan ? false : resendArmed;
    std::uint32_t earliest = nextResend;
    const std::uint32_t resend = fastresend;

    h.cmd = kCmdPush;
    for (; sn != snd_nxt; ++sn) {
        Segment *seg = sndBuf.at(sn);
        if (!seg)
            continue;
        bool send = false;
        if (seg->xmit == 0) {
            send = true;
            seg->rto = rx_rto;
            seg->resendts = now + seg->rto;
        } else if (timeDiff(now, seg->resendts) >= 0) {
            send = true;
            seg->rto = std::min(seg->rto + (nodelay ? seg->rto / 2 : seg->rto), kRtoMax);
            seg->resendts = now + seg->rto;
            lost = true;
            ++xmit;
        } else if (resend && seg->fastack >= resend) {
            send = true;
            seg->resendts = now + seg->rto;
            fast = true;
            ++xmit;
        }
        if (send) {
            ++seg->xmit;
            seg->ts = now;
            seg->fastack = 0;
            h.frg = seg->frg;
            h.ts = now;
            h.sn = seg->sn;
            h.len = seg->len;
            write(h, seg->data());
            if (seg->xmit >= dead_link)
                state = -1;
        }
        if (!armed || timeDiff(seg->resendts, earliest) < 0) {
            earliest = seg->resendts;
            armed = true;
        }
    }
    if (nsnd_buf == 0)
        armed = false;
    resendArmed = armed;
    nextResend = earliest;
    fastPending = false;

    heldBack = !sndQueue.empty();
    if (tailCopiesMax)
        updateTail(now, firstNew, wasIdle, lost || fast, h);

    emit();

    if (fast) {
        const std::uint32_t inflight = snd_nxt - snd_una;
        ssthresh = std::max(inflight / 2, kThreshMin);
        cwnd = ssthresh;
        cwndCredit = 0;
    }
    if (lost) {
        ssthresh = std::max(cwnd / 2, kThreshMin);
        cwnd = 1;
        cwndCredit = 0;
    }
    if (cwnd < 1)
        cwnd = 1;
}

// A copy carries the time it leaves while the segment keeps that of its
// last transmission, so only an ack of that transmission is a round-trip
// sample: the copy's ack comes sooner than a round trip after the first
// one left, and would make the link look faster than it is.
void IKcpEngine::updateTail(std::uint32_t now, std::uint32_t firstNew, bool wasIdle, bool resent, Header &h)
{
    if (resent) {
        tailLeft = 0;
        return;
    }
    if (tailDue(now)) {
        for (std::uint32_t sn = snd_una; sn != firstNew; ++sn) {
            const Segment *seg = sndBuf.at(sn);
            if (!seg)
                continue;
            h.frg = seg->frg;
            h.ts = now;
            h.sn = seg->sn;
            h.len = seg->len;
            write(h, seg->data());
            ++tailcopies;
        }
        --tailLeft;
        tailAt = now + tailDelay();
    }
    if (firstNew == snd_nxt)
        return;
    // Segments still queued behind the flight make it a transfer as well.
    if (static_cast<std::uint32_t>(snd_nxt - snd_una) > kTailFlightMax || heldBack) {
        tailLeft = 0;
    } else if (wasIdle) {
        tailLeft = tailCopiesMax;
        tailAt = now + tailDelay();
    }
}

// Timers set on the old clock would otherwise wait for it to come back:
// nothing is allowed further ahead than it could have been set from now.
void IKcpEngine::clockWentBack(std::uint32_t now)
{
    bool armed = false;
    for (std::uint32_t sn = snd_una; sn != snd_nxt; ++sn) {
        Segment *seg = sndBuf.at(sn);
        if (!seg)
            continue;
        if (timeDiff(seg->resendts, now + seg->rto) > 0)
            seg->resendts = now + seg->rto;
        if (!armed || timeDiff(seg->resendts, nextResend) < 0) {
            nextResend = seg->resendts;
            armed = true;
        }
    }
    resendArmed = armed;
    if (probe_wait && timeDiff(ts_probe, now + probe_wait) > 0)
        ts_probe = now + probe_wait;
    if (tailLeft && timeDiff(tailAt, now + tailDelay()) > 0)
        tailAt = now + tailDelay();
    if (timeDiff(ts_flush, now + effectiveInterval()) > 0)
        ts_flush = now + effectiveInterval();
}

void IKcpEngine::removeSent(Segment *&slot, std::uint32_t &acked)
{
    release(slot);
    slot = nullptr;
    --nsnd_buf;
    ++acked;
}

void IKcpEngine::ackUna(std::uint32_t una, std::uint32_t &acked)
{
    if (timeDiff(una, snd_una) <= 0)
        return;
    // Nothing at or beyond snd_nxt was ever sent; a larger una is bogus.
    if (timeDiff(una, snd_nxt) > 0)
        una = snd_nxt;
    for (; snd_una != una; ++snd_una) {
        Segment *&slot = sndBuf.at(snd_una);
        if (slot)
            removeSent(slot, acked);
    }
}

// Only the first ack of a segment's latest transmission is a round-trip
// sample: duplicated or long-delayed acks, and acks of an earlier
// transmission, would echo an older time and inflate the estimate.
void IKcpEngine::ackOne(std::uint32_t sn, std::uint32_t ts, std::uint32_t &acked)
{
    if (timeDiff(sn, snd_una) < 0 || timeDiff(sn, snd_nxt) >= 0)
        return;
    Segment *&slot = sndBuf.at(sn);
    if (!slot)
        return;
    if (slot->ts == ts)
        rttSamples.push(ts, ts, kRttSamplesMax);
    removeSent(slot, acked);
}

// A segment counts as skipped by every ack of a later segment that was sent
// no earlier than this segment's last transmission; stale acks for segments
// sent before a retransmission do not count against it.
//
// A datagram may carry thousands of acks with a whole window in flight, so
// the segments are swept from the highest acknowledged one down while a
// Fenwick tree over the acks' echoed times holds the acks of the segments
// above: each segment costs one query, each ack one insertion.
void IKcpEngine::noteFastAcks()
{
    if (!inputAcks.size || !fastresend || snd_una == snd_nxt)
        return;
    if (!ackKeys.reserve(inputAcks.size) || !skipTree.reserve(inputAcks.size + 1))
        return;
    const std::uint32_t una = snd_una;
    const std::uint32_t span = snd_nxt - una;
    // Echoed times as keys that order like timeDiff around the clock.
    const std::uint32_t base = current - 0x80000000u;
    AckEntry *items = inputAcks.items;
    std::uint32_t *keys = ackKeys.items;
    std::uint32_t n = 0;
    // Acks mostly come in the order of their segments and with times that
    // only grow, so the sorts below are usually skipped.
    bool snSorted = true;
    bool keySorted = true;
    for (std::uint32_t i = 0; i < inputAcks.size; ++i) {
        const std::uint32_t offset = items[i].sn - una;
        if (offset == 0 || offset >= span)
            continue;
        const std::uint32_t key = items[i].ts - base;
        if (n) {
            snSorted &= items[n - 1].sn - una <= offset;
            keySorted &= keys[n - 1] <= key;
        }
        keys[n] = key;
        items[n++] = items[i];
    }
    inputAcks.size = n;
    if (!n)
        return;
    if (!snSorted)
        std::sort(items, items + n, [una](const AckEntry &x, const AckEntry &y) { return x.sn - una < y.sn - una; });
    if (!keySorted)
        std::sort(keys, keys + n);
    const std::uint32_t distinct = static_cast<std::uint32_t>(std::unique(keys, keys + n) - keys);
    std::uint32_t *tree = skipTree.items;
    std::fill(tree, tree + distinct + 1, 0u);
    auto rankOf = [keys, distinct](std::uint32_t key) {
        return static_cast<std::uint32_t>(std::lower_bound(keys, keys + distinct, key) - keys);
    };

    std::uint32_t left = n;
    std::uint32_t inserted = 0;
    for (std::uint32_t offset = items[n - 1].sn - una; offset-- > 0;) {
        // Acks of the segments above this one join the tree, a run of equal
        // times at a time.
        while (left > 0 && items[left - 1].sn - una > offset) {
            const std::uint32_t ts = items[left - 1].ts;
            std::uint32_t run = 0;
            while (left > 0 && items[left - 1].sn - una > offset && items[left - 1].ts == ts) {
                --left;
                ++run;
            }
            for (std::uint32_t rank = rankOf(ts - base) + 1; rank <= distinct; rank += rank & (0u - rank))
                tree[rank] += run;
            inserted += run;
        }
        Segment *seg = sndBuf.at(una + offset);
        if (!seg || seg->xmit == 0)
            continue;
        // Acks with an earlier time than this segment's transmission.
        std::uint32_t earlier = 0;
        for (std::uint32_t rank = rankOf(seg->ts - base); rank; rank &= rank - 1)
            earlier += tree[rank];
        seg->fastack += inserted - earlier;
        if (seg->fastack >= fastresend)
            fastPending = true;
    }
}

void IKcpEngine::updateRtt(std::uint32_t rtt)
{
    rtt = std::min(rtt, kRtoMax);
    if (rx_srtt == 0) {
        rx_srtt = std::max<std::uint32_t>(rtt, 1);
        rx_rttval = rtt / 2;
    } else {
        const std::uint32_t delta = rtt > rx_srtt ? rtt - rx_srtt : rx_srtt - rtt;
        rx_rttval = (3 * rx_rttval + delta) / 4;
        rx_srtt = std::max<std::uint32_t>((7 * rx_srtt + rtt) / 8, 1);
    }
    const std::uint32_t rto = rx_srtt + std::max(effectiveInterval(), 4 * rx_rttval);
    rx_rto = std::min(std::max(rto, rx_minrto), kRtoMax);
}

void IKcpEngine::growWindow(std::uint32_t acked)
{
    const std::uint32_t limit = std::max<std::uint32_t>(std::min(snd_wnd, rmt_wnd), 1);
    while (acked-- && cwnd < limit) {
        if (cwnd < ssthresh) {
            ++cwnd;
        } else if (++cwndCredit >= cwnd) {
            cwndCredit = 0;
            ++cwnd;
        }
    }
}

bool IKcpEngine::storeData(const Header &h, const char *payload)
{
    if (!rcvBuf.reserve(rcv_wnd))
        return false;
    Segment *&slot = rcvBuf.at(h.sn);
    if (slot)
        return true;  // a duplicate
    // Over budget, only the segment the reader waits for is taken, and only
    // once the reader has taken everything before it; the rest are left
    // unacknowledged for the peer to send again.
    const std::uint64_t cost = h.len <= kSmallCapacity ? kSmallCapacity : std::max(h.len, mss);
    if (rcvBytes + cost > receiveBudget() && !(h.sn == rcv_nxt && rcvQueue.empty()))
        return false;
    Segment *seg = acquire(h.len);
    if (!seg)
        return false;
    rcvBytes += seg->capacity;
    seg->sn = h.sn;
    seg->frg = h.frg;
    seg->ts = h.ts;
    if (h.len)
        std::memcpy(seg->data(), payload, h.len);
    slot = seg;
    ++nrcv_buf;
    moveReady();
    return true;
}

void IKcpEngine::moveReady()
{
    while (rcvQueue.count < rcv_wnd) {
        Segment *&slot = rcvBuf.at(rcv_nxt);
        if (!slot)
            break;
        rcvQueue.pushBack(slot);
        slot = nullptr;
        --nrcv_buf;
        ++rcv_nxt;
    }
}

// Number of segments of the message at the head of rcvQueue, or 0 while it
// is incomplete. A message ends at its first segment with frg 0, but never
// spans more than the first segment's frg + 1 segments, whatever a peer
// puts in the later ones.
int IKcpEngine::messageSegments(std::uint32_t *bytes) const
{
    const Segment *seg = rcvQueue.head;
    if (!seg)
        return 0;
    const std::uint32_t limit = std::uint32_t(seg->frg) + 1;
    if (rcvQueue.count < limit && seg->frg != 0) {
        // Incomplete unless a segment with frg 0 ends it early.
        std::uint32_t n = 0;
        std::uint32_t total = 0;
        for (; seg; seg = seg->next) {
            total += seg->len;
            ++n;
            if (seg->frg == 0) {
                *bytes = total;
                return static_cast<int>(n);
            }
        }
        return 0;
    }
    std::uint32_t n = 0;
    std::uint32_t total = 0;
    for (; seg && n < limit; seg = seg->next) {
        total += seg->len;
        ++n;
        if (seg->frg == 0)
            break;
    }
    *bytes = total;
    return static_cast<int>(n);
}

inline IKcpEngine *engine(ikcpcb *kcp)
{
    return static_cast<IKcpEngine *>(kcp);
}

inline const IKcpEngine *engine(const ikcpcb *kcp)
{
    return static_cast<const IKcpEngine *>(kcp);
}

} // namespace

ikcpcb *ikcp_create(std::uint32_t conv, void *user)
{
    IKcpEngine *kcp = new (std::nothrow) IKcpEngine(conv, user);
    if (kcp && !kcp->init()) {
        delete kcp;
        return nullptr;
    }
    return kcp;
}

void ikcp_release(ikcpcb *kcp)
{
    delete engine(kcp);
}

void ikcp_setoutput(ikcpcb *kcp, ikcp_output_fn output)
{
    engine(kcp)->output = output;
}

int ikcp_send(ikcpcb *kcp, const char *buffer, int len)
{
    IKcpEngine *k = engine(kcp);
    if (len < 0 || (len > 0 && !buffer))
        return -1;
    const std::uint32_t mss = k->mss;
    const std::uint32_t size = static_cast<std::uint32_t>(len);
    const std::uint32_t count = size <= mss ? 1 : (size + mss - 1) / mss;
    if (count > kMaxFragments || count > k->rcv_wnd)
        return -2;
    if (k->sndQueue.count + count > k->sendQueueLimit())
        return -3;

    SegmentList fresh;
    std::uint32_t offset = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t part = std::min(mss, size - offset);
        Segment *seg = k->acquire(part);
        if (!seg) {
            while (!fresh.empty())
                k->release(fresh.popFront());
            return -4;
        }
        if (part)
            std::memcpy(seg->data(), buffer + offset, part);
        seg->frg = static_cast<std::uint8_t>(count - i - 1);
        offset += part;
        fresh.pushBack(seg);
    }
    while (!fresh.empty())
        k->sndQueue.pushBack(fresh.popFront());
    return 0;
}

int ikcp_peeksize(const ikcpcb *kcp)
{
    std::uint32_t bytes = 0;
    if (!engine(kcp)->messageSegments(&bytes))
        return -1;
    return static_cast<int>(bytes);
}

int ikcp_recv(ikcpcb *kcp, char *buffer, int len)
{
    IKcpEngine *k = engine(kcp);
    if (!buffer || len < 0 || k->rcvQueue.empty())
        return -1;
    std::uint32_t bytes = 0;
    const int n = k->messageSegments(&bytes);
    if (!n)
        return -2;
    if (bytes > static_cast<std::uint32_t>(len))
        return -3;
    const bool wasFull = k->rcvQueue.count >= k->rcv_wnd;
    char *p = buffer;
    for (int i = 0; i < n; ++i) {
        Segment *seg = k->rcvQueue.popFront();
        if (seg->len)
            std::memcpy(p, seg->data(), seg->len);
        p += seg->len;
        k->rcvBytes -= seg->capacity;
        k->release(seg);
    }
    k->moveReady();
    // The peer saw no room and stopped; tell it at once that there is some.
    if (wasFull && k->rcvQueue.count < k->rcv_wnd)
        k->probe |= kAskTell;
    return static_cast<int>(bytes);
}

int ikcp_input(ikcpcb *kcp, const char *data, long size)
{
    IKcpEngine *k = engine(kcp);
    if (!data || size < static_cast<long>(kOverhead))
        return -1;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(data);
    std::uint32_t acked = 0;
    int result = 0;
    k->inputAcks.size = 0;

    while (size > 0) {
        if (size < static_cast<long>(kOverhead)) {
            result = -1;
            break;
        }
        Header h;
        h.conv = get32(p);
        h.cmd = p[4];
        h.frg = p[5];
        h.wnd = static_cast<std::uint16_t>(get16(p + 6));
        h.ts = get32(p + 8);
        h.sn = get32(p + 12);
        h.una = get32(p + 16);
        h.len = get32(p + 20);
        if (h.conv != k->conv) {
            result = -1;
            break;
        }
        if (h.len > kMaxSegmentData || static_cast<long>(h.len) > size - static_cast<long>(kOverhead)) {
            result = -2;
            break;
        }
        if (h.cmd < kCmdPush || h.cmd > kCmdWins) {
            result = -3;
            break;
        }
        const char *payload = reinterpret_cast<const char *>(p + kOverhead);
        p += kOverhead + h.len;
        size -= static_cast<long>(kOverhead + h.len);

        k->rmt_wnd = h.wnd;
        // An ack's own una usually covers its sn; take the ack first so
        // that it still yields a round-trip sample.
        if (h.cmd == kCmdAck) {
            k->ackOne(h.sn, h.ts, acked);
            if (timeDiff(h.sn, k->snd_nxt) < 0)
                k->inputAcks.push(h.sn, h.ts, kInputAcksMax);
        }
        k->ackUna(h.una, acked);

        switch (h.cmd) {
        case kCmdAck:
            break;
        case kCmdPush:
            // Inside the window (or already delivered): acknowledge, so a
            // sender whose ack was lost stops resending. Beyond it: drop
            // silently, the sender will come back once the window opens.
            // A segment that cannot be stored (no memory) is not
            // acknowledged either: the sender must try again.
            if (timeDiff(h.sn, k->rcv_nxt + k->rcv_wnd) >= 0)
                break;
            if (timeDiff(h.sn, k->rcv_nxt) < 0 || k->storeData(h, payload))
                k->acks.push(h.sn, h.ts, k->ackLimit());
            break;
        case kCmdWask:
            k->probe |= kAskTell;
            break;
        case kCmdWins:
            break;
        }
    }

    // Segments acknowledged out of order leave holes; una moves over them.
    while (k->snd_una != k->snd_nxt && !k->sndBuf.at(k->snd_una))
        ++k->snd_una;
    if (!k->nsnd_buf)
        k->tailLeft = 0;
    k->noteFastAcks();
    if (acked && !k->nocwnd)
        k->growWindow(acked);
    return result;
}

void ikcp_update(ikcpcb *kcp, std::uint32_t current)
{
    IKcpEngine *k = engine(kcp);
    if (k->updated && timeDiff(current, k->current) < 0)
        k->clockWentBack(current);
    k->current = current;
    // Input carries no time, so round trips are measured here: the caller
    // updates as soon as input made that due, on a fresher clock than the
    // last update's.
    for (std::uint32_t i = 0; i < k->rttSamples.size; ++i) {
        const std::uint32_t ts = k->rttSamples.items[i].ts;
        if (timeDiff(current, ts) >= 0)
            k->updateRtt(current - ts);
    }
    k->rttSamples.size = 0;
    if (!k->updated) {
        k->updated = true;
        k->ts_flush = current;
    }
    std::int32_t slap = timeDiff(current, k->ts_flush);
    if (slap >= kClockJump || slap < -kClockJump) {
        k->ts_flush = current;
        slap = 0;
    }
    if (slap >= 0) {
        k->ts_flush += k->effectiveInterval();
        if (timeDiff(current, k->ts_flush) >= 0)
            k->ts_flush = current + k->effectiveInterval();
        k->flush();
    } else if (k->dueNow(current)) {
        k->flush();
    }
}

std::uint32_t ikcp_check(const ikcpcb *kcp, std::uint32_t current)
{
    const IKcpEngine *k = engine(kcp);
    if (!k->updated || k->dueNow(current))
        return current;
    const std::int32_t tillFlush = timeDiff(k->ts_flush, current);
    if (tillFlush <= 0 || tillFlush >= kClockJump)
        return current;
    std::uint32_t wait = std::min(static_cast<std::uint32_t>(tillFlush), k->effectiveInterval());
    if (k->resendArmed && k->nsnd_buf)
        wait = std::min(wait, static_cast<std::uint32_t>(timeDiff(k->nextResend, current)));
    if (k->rmt_wnd == 0 && k->probe_wait)
        wait = std::min(wait, static_cast<std::uint32_t>(timeDiff(k->ts_probe, current)));
    if (k->tailLeft && k->nsnd_buf)
        wait = std::min(wait, static_cast<std::uint32_t>(timeDiff(k->tailAt, current)));
    return current + wait;
}

void ikcp_flush(ikcpcb *kcp)
{
    engine(kcp)->flush();
}

int ikcp_waitsnd(const ikcpcb *kcp)
{
    const IKcpEngine *k = engine(kcp);
    return static_cast<int>(k->nsnd_buf + k->sndQueue.count);
}

int ikcp_setmtu(ikcpcb *kcp, int mtu)
{
    IKcpEngine *k = engine(kcp);
    if (mtu < static_cast<int>(kMtuMin))
        return -1;
    if (!k->reserveBuffer(static_cast<std::uint32_t>(mtu)))
        return -2;
    k->mtu = static_cast<std::uint32_t>(mtu);
    k->mss = k->mtu - kOverhead;
    return 0;
}

int ikcp_setsndqueue(ikcpcb *kcp, int segments)
{
    engine(kcp)->sndQueueMax = segments > 0 ? static_cast<std::uint32_t>(segments) : 0;
    return 0;
}

int ikcp_wndsize(ikcpcb *kcp, int sndwnd, int rcvwnd)
{
    IKcpEngine *k = engine(kcp);
    if (sndwnd > 0)
        k->snd_wnd = std::min(static_cast<std::uint32_t>(sndwnd), kWndMax);
    if (rcvwnd > 0)
        k->rcv_wnd = std::min(static_cast<std::uint32_t>(rcvwnd), kWndMax);
    return 0;
}

int ikcp_settailcopies(ikcpcb *kcp, int copies, int mindelay)
{
    IKcpEngine *k = engine(kcp);
    if (copies >= 0) {
        k->tailCopiesMax = std::min(static_cast<std::uint32_t>(copies), k->dead_link);
        if (!copies)
            k->tailLeft = 0;
    }
    if (mindelay >= 0)
        k->tailMinDelay = std::max(static_cast<std::uint32_t>(mindelay), std::uint32_t(1));
    return 0;
}

int ikcp_nodelay(ikcpcb *kcp, int nodelay, int interval, int resend, int nc)
{
    IKcpEngine *k = engine(kcp);
    if (nodelay >= 0) {
        k->nodelay = static_cast<std::uint32_t>(nodelay);
        k->rx_minrto = nodelay ? kRtoNoDelayMin : kRtoMin;
    }
    if (interval >= 0)
        k->interval = std::min(std::max(static_cast<std::uint32_t>(interval), kIntervalMin), kIntervalMax);
    if (resend >= 0)
        k->fastresend = static_cast<std::uint32_t>(resend);
    if (nc >= 0)
        k->nocwnd = static_cast<std::uint32_t>(nc);
    return 0;
}
