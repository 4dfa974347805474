// Feeds arbitrary datagrams to ikcp_input, interleaved with the other calls
// and with genuine traffic from a second engine (sometimes corrupted), and
// checks what the engine promises: well-formed output, whole messages of the
// announced size, a check time no further than one interval away.
//
// The input is a little program: an opcode byte, then its arguments.
#include "ovix/ikcp.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Side
{
    ikcpcb *kcp = nullptr;
    std::vector<std::vector<char>> outbox;
};

void require(bool ok)
{
    if (!ok)
        std::abort();
}

std::uint32_t le32(const unsigned char *p)
{
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16)
        | (std::uint32_t(p[3]) << 24);
}

// Every datagram is whole segments of our conversation and known commands.
void checkDatagram(const char *buf, int len, std::uint32_t conv)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(buf);
    long left = len;
    require(left >= 24);
    while (left > 0) {
        require(left >= 24);
        require(le32(p) == conv);
        require(p[4] >= 81 && p[4] <= 84);
        const std::uint32_t n = le32(p + 20);
        require(long(n) <= left - 24);
        p += 24 + n;
        left -= 24 + long(n);
    }
}

int output(const char *buf, int len, ikcpcb *kcp, void *user)
{
    checkDatagram(buf, len, kcp->conv);
    Side *side = static_cast<Side *>(user);
    if (side->outbox.size() < 64)
        side->outbox.emplace_back(buf, buf + len);
    return len;
}

class Reader
{
public:
    Reader(const std::uint8_t *data, std::size_t size) : p(data), left(size) {}
    bool empty() const { return left == 0; }
    std::uint8_t byte()
    {
        if (!left)
            return 0;
        --left;
        return *p++;
    }
    std::uint16_t word() { return std::uint16_t(byte() | (byte() << 8)); }
    const std::uint8_t *take(std::size_t *n)
    {
        *n = std::min(*n, left);
        const std::uint8_t *at = p;
        p += *n;
        left -= *n;
        return at;
    }

private:
    const std::uint8_t *p;
    std::size_t left;
};

void drain(ikcpcb *kcp, std::vector<char> &buf)
{
    for (int i = 0; i < 4096; ++i) {
        const int size = ikcp_peeksize(kcp);
        require(size >= -1);
        if (size < 0)
            return;
        buf.resize(std::size_t(size) + 1);
        if (size > 0)
            require(ikcp_recv(kcp, buf.data(), size - 1) == -3);
        require(ikcp_recv(kcp, buf.data(), size) == size);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Reader in(data, size);
    const std::uint32_t conv = 0x5a5a0000u | in.byte();
    Side sides[2];
    for (Side &s : sides) {
        s.kcp = ikcp_create(conv, &s);
        ikcp_setoutput(s.kcp, output);
    }
    ikcpcb *a = sides[0].kcp;
    ikcpcb *b = sides[1].kcp;
    std::uint32_t now = 0xfffff000u;
    std::vector<char> buf;
    std::vector<char> payload(70000, 'p');
    std::size_t queuedBytes = 0;

    for (int steps = 0; !in.empty() && steps < 2000; ++steps) {
        switch (in.byte() % 10) {
        case 0: { // a raw datagram for A
            std::size_t n = in.word() % 4096;
            const std::uint8_t *raw = in.take(&n);
            const int r = ikcp_input(a, reinterpret_cast<const char *>(raw), long(n));
            require(r <= 0 && r >= -3);
            break;
        }
        case 1: { // time passes; both engines update when due
            now += in.byte() * 7u;
            for (Side &s : sides) {
                if (ikcp_check(s.kcp, now) == now)
                    ikcp_update(s.kcp, now);
                const std::uint32_t next = ikcp_check(s.kcp, now);
                require(std::int32_t(next - now) >= 0);
                require(next - now <= std::max<std::uint32_t>(s.kcp->interval, 1));
            }
            break;
        }
        case 2:
            drain(a, buf);
            drain(b, buf);
            break;
        case 3: { // a message from A or B
            Side &s = sides[in.byte() & 1];
            const int n = int(in.word()) * (1 + (in.byte() & 3));
            // Bounded so that each input stays quick; the queue's own limit
            // is covered by the tests.
            if (queuedBytes > (2 << 20))
                break;
            queuedBytes += std::size_t(n);
            const int before = ikcp_waitsnd(s.kcp);
            const int r = ikcp_send(s.kcp, payload.data(), std::min(n, int(payload.size())));
            require(r == 0 || ikcp_waitsnd(s.kcp) == before);
            break;
        }
        case 4:
            ikcp_setmtu(sides[in.byte() & 1].kcp, int(in.word()));
            break;
        case 5: {
            Side &s = sides[in.byte() & 1];
            ikcp_wndsize(s.kcp, int(in.byte()) - 8, int(in.word() % 1024) - 8);
            break;
        }
        case 6: {
            Side &s = sides[in.byte() & 1];
            const std::uint8_t m = in.byte();
            ikcp_nodelay(s.kcp, (m & 3) - 1, int(in.word() % 300) - 10, (m >> 2 & 7) - 1, (m >> 5 & 3) - 1);
            break;
        }
        case 7:
        case 8: { // genuine traffic crosses, some of it lost or corrupted
            const std::uint8_t mode = in.byte();
            for (int from = 0; from < 2; ++from) {
                Side &src = sides[from];
                ikcpcb *dst = sides[1 - from].kcp;
                for (std::vector<char> &d : src.outbox) {
                    if ((mode & 3) == 0 && (in.byte() & 1))
                        continue;
                    if ((mode & 3) == 1 && !d.empty())
                        d[in.word() % d.size()] ^= char(in.byte() | 1);
                    const int r = ikcp_input(dst, d.data(), long(d.size()));
                    require(r <= 0 && r >= -3);
                }
                src.outbox.clear();
            }
            break;
        }
        case 9: {
            const std::uint8_t m = in.byte();
            if (m & 0x80)
                now -= (m & 0x7fu) * 300u; // the caller's clock goes back
            else
                ikcp_flush(sides[m & 1].kcp);
            break;
        }
        }
        for (Side &s : sides) {
            require(ikcp_waitsnd(s.kcp) >= 0);
            require(s.kcp->mss + 24 == s.kcp->mtu);
        }
    }
    for (Side &s : sides)
        ikcp_release(s.kcp);
    return 0;
}
