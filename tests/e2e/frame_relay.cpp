// Moves Ethernet frames between a network interface (taken off its bridge)
// and a new tap device (put on the bridge in its place), holding each frame
// for a fixed delay: a slow link where the kernel has no delay of its own.
//   frame_relay IFACE TAP DELAY_MS
// Runs until killed; prints "relaying" once both ends are open.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/ethernet.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Frame
{
    Clock::time_point due;
    std::vector<char> bytes;
};

int openPacketSocket(const char *iface)
{
    const int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    if (fd < 0)
        return -1;
    ifreq request {};
    std::strncpy(request.ifr_name, iface, IFNAMSIZ - 1);
    sockaddr_ll address {};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    if (ioctl(fd, SIOCGIFINDEX, &request) == 0)
        address.sll_ifindex = request.ifr_ifindex;
    if (address.sll_ifindex == 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int openTap(const char *name)
{
    const int fd = open("/dev/net/tun", O_RDWR);
    if (fd < 0)
        return -1;
    ifreq request {};
    request.ifr_flags = IFF_TAP | IFF_NO_PI;
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &request) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s IFACE TAP DELAY_MS\n", argv[0]);
        return 2;
    }
    const auto delay = std::chrono::milliseconds(std::atoi(argv[3]));
    const int wire = openPacketSocket(argv[1]);
    const int tap = openTap(argv[2]);
    if (wire < 0 || tap < 0) {
        std::perror("frame_relay");
        return 1;
    }
    std::printf("relaying\n");
    std::fflush(stdout);

    // Index 0: frames from the interface to the tap; 1: the other way.
    std::deque<Frame> queues[2];
    const int to[2] = { tap, wire };
    std::vector<char> buffer(65536);
    for (;;) {
        int timeout = -1;
        const Clock::time_point now = Clock::now();
        for (const std::deque<Frame> &queue : queues) {
            if (queue.empty())
                continue;
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(queue.front().due - now).count();
            const int ms = wait < 0 ? 0 : int(wait);
            timeout = timeout < 0 ? ms : std::min(timeout, ms);
        }
        pollfd fds[2] = { { wire, POLLIN, 0 }, { tap, POLLIN, 0 } };
        if (poll(fds, 2, timeout) < 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            if (i == 0) {
                sockaddr_ll source {};
                socklen_t length = sizeof source;
                const ssize_t n = recvfrom(wire, buffer.data(), buffer.size(), 0,
                                           reinterpret_cast<sockaddr *>(&source), &length);
                // The packet socket also sees the frames this program sends.
                if (n > 0 && source.sll_pkttype != PACKET_OUTGOING)
                    queues[0].push_back({ Clock::now() + delay, std::vector<char>(buffer.data(), buffer.data() + n) });
            } else {
                const ssize_t n = read(tap, buffer.data(), buffer.size());
                if (n > 0)
                    queues[1].push_back({ Clock::now() + delay, std::vector<char>(buffer.data(), buffer.data() + n) });
            }
        }
        const Clock::time_point later = Clock::now();
        for (int i = 0; i < 2; ++i) {
            while (!queues[i].empty() && queues[i].front().due <= later) {
                // A frame the far end cannot take now is lost, as on a wire.
                const std::vector<char> &bytes = queues[i].front().bytes;
                if (write(to[i], bytes.data(), bytes.size()) < 0)
                    std::perror("frame_relay: write");
                queues[i].pop_front();
            }
        }
    }
}
