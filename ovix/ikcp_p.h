// Containers of the KCP engine: segments with their payload in one block,
// an intrusive FIFO of them, a ring indexed by sequence number, and a plain
// array of (sn, ts) pairs that keeps its storage.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace ikcp_internal {

struct Segment
{
    Segment *next;
    std::uint32_t capacity;
    std::uint32_t len;
    std::uint32_t sn;
    std::uint32_t ts;
    std::uint32_t resendts;
    std::uint32_t rto;
    std::uint32_t fastack;
    std::uint32_t xmit;
    std::uint8_t frg;

    char *data() { return reinterpret_cast<char *>(this + 1); }
    const char *data() const { return reinterpret_cast<const char *>(this + 1); }

    static Segment *allocate(std::uint32_t capacity)
    {
        void *p = ::operator new(sizeof(Segment) + capacity, std::nothrow);
        if (!p)
            return nullptr;
        Segment *seg = static_cast<Segment *>(p);
        seg->next = nullptr;
        seg->capacity = capacity;
        seg->len = 0;
        return seg;
    }

    static void destroy(Segment *seg) { ::operator delete(seg); }
};

// Intrusive FIFO of segments.
struct SegmentList
{
    Segment *head = nullptr;
    Segment *tail = nullptr;
    std::uint32_t count = 0;

    bool empty() const { return !head; }

    void pushBack(Segment *seg)
    {
        seg->next = nullptr;
        if (tail)
            tail->next = seg;
        else
            head = seg;
        tail = seg;
        ++count;
    }

    void pushFront(Segment *seg)
    {
        seg->next = head;
        head = seg;
        if (!tail)
            tail = seg;
        ++count;
    }

    Segment *popFront()
    {
        Segment *seg = head;
        head = seg->next;
        if (!head)
            tail = nullptr;
        seg->next = nullptr;
        --count;
        return seg;
    }

    void destroyAll()
    {
        while (head)
            Segment::destroy(popFront());
    }
};

// Segments indexed by sequence number; the capacity is a power of two at
// least as large as the span of sequence numbers held.
struct SegmentRing
{
    Segment **slots = nullptr;
    std::uint32_t mask = 0;

    std::uint32_t capacity() const { return slots ? mask + 1 : 0; }
    Segment *&at(std::uint32_t sn) { return slots[sn & mask]; }
    Segment *at(std::uint32_t sn) const { return slots[sn & mask]; }

    // Grows to hold at least `needed` consecutive numbers; entries keep
    // their place relative to their sequence numbers.
    bool reserve(std::uint32_t needed)
    {
        if (capacity() >= needed)
            return true;
        std::uint32_t cap = 8;
        while (cap < needed)
            cap <<= 1;
        Segment **fresh = new (std::nothrow) Segment *[cap]();
        if (!fresh)
            return false;
        for (std::uint32_t i = 0, old = capacity(); i < old; ++i) {
            if (Segment *seg = slots[i])
                fresh[seg->sn & (cap - 1)] = seg;
        }
        delete[] slots;
        slots = fresh;
        mask = cap - 1;
        return true;
    }

    void destroyAll()
    {
        for (std::uint32_t i = 0, n = capacity(); i < n; ++i) {
            if (slots[i])
                Segment::destroy(slots[i]);
        }
        delete[] slots;
        slots = nullptr;
        mask = 0;
    }
};

struct AckEntry
{
    std::uint32_t sn;
    std::uint32_t ts;
};

// A growable array of plain entries that keeps its storage across clear().
struct AckList
{
    AckEntry *items = nullptr;
    std::uint32_t size = 0;
    std::uint32_t capacity = 0;

    bool push(std::uint32_t sn, std::uint32_t ts, std::uint32_t limit)
    {
        if (size == capacity) {
            if (capacity >= limit)
                return false;
            std::uint32_t cap = std::min(limit, std::max<std::uint32_t>(64, capacity * 2));
            AckEntry *fresh = new (std::nothrow) AckEntry[cap];
            if (!fresh)
                return false;
            if (size)
                std::memcpy(fresh, items, size * sizeof(AckEntry));
            delete[] items;
            items = fresh;
            capacity = cap;
        }
        items[size++] = AckEntry{sn, ts};
        return true;
    }

    ~AckList() { delete[] items; }
};

// Plain storage that only grows, for scratch work that must not allocate
// once it has reached its working size.
template <typename T>
struct ScratchArray
{
    T *items = nullptr;
    std::uint32_t capacity = 0;

    bool reserve(std::uint32_t needed)
    {
        if (needed <= capacity)
            return true;
        T *fresh = new (std::nothrow) T[needed];
        if (!fresh)
            return false;
        delete[] items;
        items = fresh;
        capacity = needed;
        return true;
    }

    ~ScratchArray() { delete[] items; }
};

} // namespace ikcp_internal
