// Two KCP engines joined by an in-memory datagram link with a seeded share
// of loss, duplication, reordering and delay, driven by a virtual clock.
// Shared by the engine's tests and its benchmark; plain C++ so that it costs
// the benchmark as little as possible.
#pragma once

#include "ovix/ikcp.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace kcptest {

// splitmix64: the same sequence on every platform and standard library.
class Random
{
public:
    explicit Random(std::uint64_t seed) : state(seed) {}

    std::uint64_t next()
    {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // Uniform in [0, 1).
    double unit() { return double(next() >> 11) * (1.0 / 9007199254740992.0); }
    std::uint32_t below(std::uint32_t n) { return n ? std::uint32_t(next() % n) : 0; }
    bool chance(double p) { return p > 0 && unit() < p; }

private:
    std::uint64_t state;
};

struct LinkProfile
{
    double loss = 0;         // share of datagrams dropped
    double duplicate = 0;    // share of datagrams delivered twice
    double reorder = 0;      // share of datagrams held back by up to reorderDelay
    std::uint32_t delay = 5; // one-way delay, ms
    std::uint32_t reorderDelay = 30;
};

// One segment as it crossed the link, decoded by the test's own reading of
// the format rather than by the engine.
struct WireSegment
{
    std::uint32_t time;
    int from;
    std::uint32_t conv;
    std::uint8_t cmd;
    std::uint8_t frg;
    std::uint16_t wnd;
    std::uint32_t ts;
    std::uint32_t sn;
    std::uint32_t una;
    std::uint32_t len;
};

inline std::uint32_t readLe32(const unsigned char *p)
{
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16)
        | (std::uint32_t(p[3]) << 24);
}

// Splits a datagram into segments; false when it is not made of whole
// segments back to back.
inline bool decodeDatagram(const char *data, int len, std::uint32_t time, int from,
                           std::vector<WireSegment> *out)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(data);
    long left = len;
    if (left < 24)
        return false;
    while (left > 0) {
        if (left < 24)
            return false;
        WireSegment s;
        s.time = time;
        s.from = from;
        s.conv = readLe32(p);
        s.cmd = p[4];
        s.frg = p[5];
        s.wnd = std::uint16_t(p[6] | (p[7] << 8));
        s.ts = readLe32(p + 8);
        s.sn = readLe32(p + 12);
        s.una = readLe32(p + 16);
        s.len = readLe32(p + 20);
        if (s.cmd < 81 || s.cmd > 84 || long(s.len) > left - 24)
            return false;
        if (out)
            out->push_back(s);
        p += 24 + s.len;
        left -= 24 + long(s.len);
    }
    return true;
}

class KcpLink
{
public:
    struct Stats
    {
        std::uint64_t datagrams = 0;
        std::uint64_t bytes = 0;
        std::uint32_t largestDatagram = 0;
        std::uint32_t oversizeDatagrams = 0;  // larger than the sender's mtu
        std::uint32_t malformedDatagrams = 0; // not whole segments (checked while recording)
    };

    KcpLink(const LinkProfile &profile, std::uint64_t seed, std::uint32_t startClock = 0, std::uint32_t conv = 0)
        : profile(profile), random(seed), clock(startClock)
    {
        for (int i = 0; i < 2; ++i) {
            ends[i].link = this;
            ends[i].index = i;
            ends[i].kcp = ikcp_create(conv, &ends[i]);
            ikcp_setoutput(ends[i].kcp, &KcpLink::output);
        }
    }

    ~KcpLink()
    {
        for (auto &end : ends)
            ikcp_release(end.kcp);
        for (Datagram *d : inFlight)
            delete d;
        for (Datagram *d : spare)
            delete d;
    }

    KcpLink(const KcpLink &) = delete;
    KcpLink &operator=(const KcpLink &) = delete;

    ikcpcb *kcp(int side) const { return ends[side].kcp; }
    std::uint32_t now() const { return clock; }
    const Stats &stats(int side) const { return ends[side].stats; }
    bool spun() const { return spinning; }

    // When set, every datagram is decoded into `wire` (and checked).
    bool recording = false;
    std::vector<WireSegment> wire;
    // Datagrams for which this returns true are dropped, besides the
    // seeded loss.
    std::function<bool(int from, const char *data, int len)> dropFilter;

    void setProfile(const LinkProfile &p) { profile = p; }

    // Makes room for `count` datagrams in flight up front, so that the link
    // itself allocates nothing later.
    void preallocate(std::size_t count, std::size_t bytes)
    {
        inFlight.reserve(count);
        while (spare.size() < count) {
            Datagram *d = new Datagram;
            d->bytes.reserve(bytes);
            spare.push_back(d);
        }
    }

    // Does everything due at the current time (deliveries, then updates of
    // the engines whose check says so), then moves the clock to the next
    // event, but not past `limit`.
    void step(std::uint32_t limit)
    {
        settle();
        std::uint32_t next = limit;
        auto earlier = [&](std::uint32_t t) {
            if (std::int32_t(t - next) < 0)
                next = t;
        };
        if (!inFlight.empty())
            earlier(inFlight.front()->due);
        for (auto &end : ends)
            earlier(ikcp_check(end.kcp, clock));
        if (std::int32_t(next - clock) <= 0) {
            // An engine that claims work and does none would spin the
            // caller's update loop; note it and move on.
            spinning = true;
            next = clock + 1;
        }
        clock = next;
    }

    // Runs until `done` holds (checked before every step) or `duration` ms
    // have passed; the result says whether `done` held.
    bool runUntil(const std::function<bool()> &done, std::uint32_t duration)
    {
        const std::uint32_t end = clock + duration;
        while (!done()) {
            if (std::int32_t(clock - end) >= 0)
                return false;
            step(end);
        }
        return true;
    }

    // Delivers what is due and updates the engines, until nothing more
    // happens at this time.
    void settle()
    {
        for (int round = 0; round < 64; ++round) {
            bool busy = false;
            while (!inFlight.empty() && std::int32_t(inFlight.front()->due - clock) <= 0) {
                std::pop_heap(inFlight.begin(), inFlight.end(), Later());
                Datagram *d = inFlight.back();
                inFlight.pop_back();
                ikcp_input(ends[d->to].kcp, d->bytes.data(), long(d->bytes.size()));
                spare.push_back(d);
                busy = true;
            }
            for (auto &end : ends) {
                if (ikcp_check(end.kcp, clock) == clock) {
                    ikcp_update(end.kcp, clock);
                    busy = true;
                }
            }
            if (!busy)
                return;
            for (auto &end : ends) {
                if (ikcp_check(end.kcp, clock) != clock)
                    continue;
                // Updated at this time and still due: only new input may
                // make that legitimate.
                if (inFlight.empty() || std::int32_t(inFlight.front()->due - clock) > 0)
                    spinning = true;
            }
        }
        spinning = true;
    }

private:
    struct Datagram
    {
        std::uint32_t due;
        std::uint64_t order;
        int to;
        std::vector<char> bytes;
    };
    struct Later
    {
        bool operator()(const Datagram *a, const Datagram *b) const
        {
            const std::int32_t d = std::int32_t(a->due - b->due);
            return d != 0 ? d > 0 : a->order > b->order;
        }
    };
    struct End
    {
        ikcpcb *kcp = nullptr;
        KcpLink *link = nullptr;
        int index = 0;
        Stats stats;
    };

    static int output(const char *buf, int len, ikcpcb *, void *user)
    {
        End *end = static_cast<End *>(user);
        end->link->transmit(*end, buf, len);
        return len;
    }

    void transmit(End &from, const char *buf, int len)
    {
        Stats &s = from.stats;
        ++s.datagrams;
        s.bytes += std::uint64_t(len);
        s.largestDatagram = std::max(s.largestDatagram, std::uint32_t(len));
        if (std::uint32_t(len) > from.kcp->mtu)
            ++s.oversizeDatagrams;
        if (recording && !decodeDatagram(buf, len, clock, from.index, &wire))
            ++s.malformedDatagrams;
        if (dropFilter && dropFilter(from.index, buf, len))
            return;
        if (random.chance(profile.loss))
            return;
        const int copies = random.chance(profile.duplicate) ? 2 : 1;
        for (int i = 0; i < copies; ++i) {
            Datagram *d;
            if (spare.empty()) {
                d = new Datagram;
                d->bytes.reserve(std::max<std::size_t>(std::size_t(len), 2048));
            } else {
                d = spare.back();
                spare.pop_back();
            }
            d->due = clock + profile.delay
                + (random.chance(profile.reorder) ? 1 + random.below(profile.reorderDelay) : 0);
            d->order = order++;
            d->to = 1 - from.index;
            d->bytes.assign(buf, buf + len);
            inFlight.push_back(d);
            std::push_heap(inFlight.begin(), inFlight.end(), Later());
        }
    }

    LinkProfile profile;
    Random random;
    std::uint32_t clock;
    std::uint64_t order = 0;
    bool spinning = false;
    End ends[2];
    std::vector<Datagram *> inFlight; // a heap, earliest due first
    std::vector<Datagram *> spare;
};

} // namespace kcptest
