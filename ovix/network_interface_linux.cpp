/*
 * Builds the Linux interface list for NetworkInterfaceManager by querying the kernel over a
 * netlink route socket. scan() opens one NetlinkSocket and first runs a link dump, which creates
 * one NetworkInterfacePrivate per link and records it by interface index. It then runs an address
 * dump whose entries are attached to the matching interface through that index, so the link dump
 * has to finish first. Helpers translate ARP hardware types to InterfaceType, raw address bytes to
 * HostAddress, and kernel lifetimes in seconds to deadline timers. The index and name lookups go
 * straight to if_nametoindex and if_indextoname.
 */
#include "ovix/network_interface_p.h"
#include "ovix/hostaddress_p.h"

#include <QtCore/QHash>
#include <QtCore/QVarLengthArray>
#include <net/if.h> // before the kernel headers, which defer to it
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

// Interfaces and addresses come from rtnetlink in two dumps: links first
// (index, name, flags, MTU, link type, hardware address), then addresses
// (prefix length, lifetimes, duplicate-address-detection state), which
// getifaddrs() would not report.

namespace ovix {

namespace {

// NLMSG_OK without its mixed signed/unsigned comparison.
bool messageFits(const nlmsghdr *h, int remaining)
{
    // Checks that a whole header fits in what remains, and that the message's stated length is at
    // least one header but no more than the remaining bytes. With 100 bytes remaining, a message
    // claiming 120 stops the walk.
    return remaining >= int(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr)
            && h->nlmsg_len <= unsigned(remaining);
}

// Owns one netlink route socket for the length of a scan. fd stays negative if socket() failed, so
// isValid() must be checked before dump().
class NetlinkSocket
{
public:
    NetlinkSocket() { fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE); }
    ~NetlinkSocket()
    {
        if (fd >= 0)
            ::close(fd);
    }
    bool isValid() const { return fd >= 0; }

    // Sends one dump request and hands every reply message to `handle`.
    template<typename Handler>
    bool dump(int type, int family, Handler handle)
    {
        // For address dumps the kernel reads ifa_family, and for link dumps ifi_family. Both are
        // the first byte of the body, so setting ifa_family serves either request.
        struct {
            nlmsghdr header;
            ifaddrmsg body; // ifinfomsg is no larger for what the kernel reads
            char padding[16];
        } request;
        memset(&request, 0, sizeof(request));
        // The length counts only the header plus the body that the request type expects, so the
        // padding is never sent.
        request.header.nlmsg_len = NLMSG_LENGTH(type == RTM_GETLINK ? sizeof(ifinfomsg) : sizeof(ifaddrmsg));
        request.header.nlmsg_type = quint16(type);
        request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        // Each request gets a new sequence number, so replies left over from an earlier dump are
        // skipped by the check in the loop below.
        request.header.nlmsg_seq = ++seq;
        request.body.ifa_family = quint8(family);
        if (::send(fd, &request, request.header.nlmsg_len, 0) < 0)
            return false;

        // Replies arrive as several datagrams, each holding several messages. Reading continues
        // until NLMSG_DONE with this sequence number ends the dump, or until an error reply or a
        // failed recv aborts it; EINTR is retried.
        QVarLengthArray<char, 16384> buffer(16384);
        for (;;) {
            const ssize_t len = ::recv(fd, buffer.data(), size_t(buffer.size()), 0);
            if (len < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            int remaining = int(len);
            for (nlmsghdr *h = reinterpret_cast<nlmsghdr *>(buffer.data()); messageFits(h, remaining);
                 h = NLMSG_NEXT(h, remaining)) {
                if (h->nlmsg_seq != seq)
                    continue;
                if (h->nlmsg_type == NLMSG_DONE)
                    return true;
                if (h->nlmsg_type == NLMSG_ERROR)
                    return false;
                // Only data messages of this dump reach the handler, which filters them by message
                // type itself.
                handle(h);
            }
        }
    }

private:
    int fd;
    quint32 seq = 0;
};

NetworkInterface::InterfaceType linkType(unsigned short arpType)
{
    switch (arpType) {
    case ARPHRD_LOOPBACK:
        return NetworkInterface::Loopback;
    case ARPHRD_ETHER:
        return NetworkInterface::Ethernet;
    case ARPHRD_SLIP:
    case ARPHRD_CSLIP:
    case ARPHRD_SLIP6:
    case ARPHRD_CSLIP6:
        return NetworkInterface::Slip;
    case ARPHRD_CAN:
        return NetworkInterface::CanBus;
    case ARPHRD_PPP:
        return NetworkInterface::Ppp;
    case ARPHRD_FDDI:
        return NetworkInterface::Fddi;
    case ARPHRD_IEEE80211:
    case ARPHRD_IEEE80211_PRISM:
    case ARPHRD_IEEE80211_RADIOTAP:
        return NetworkInterface::Wifi;
    case ARPHRD_IEEE802154:
        return NetworkInterface::Ieee802154;
    case ARPHRD_PHONET:
    case ARPHRD_PHONET_PIPE:
        return NetworkInterface::Phonet;
    case ARPHRD_6LOWPAN:
        return NetworkInterface::SixLoWPAN;
    case ARPHRD_IEEE1394:
        return NetworkInterface::Ieee1394;
    case ARPHRD_NONE:
    case ARPHRD_VOID:
        return NetworkInterface::Virtual;
    default:
        return NetworkInterface::Unknown;
    }
}

// IPv4 bytes arrive in network order and are packed big-endian into a host integer, so 192, 168,
// 1, 10 becomes 0xC0A8010A. A wrong family, or a payload too short for the family, yields a null
// HostAddress, which scan() treats as absent.
HostAddress addressFromBytes(int family, const void *data, int len)
{
    if (family == AF_INET && len >= 4) {
        const quint8 *b = static_cast<const quint8 *>(data);
        return HostAddress((quint32(b[0]) << 24) | (quint32(b[1]) << 16) | (quint32(b[2]) << 8) | b[3]);
    }
    if (family == AF_INET6 && len >= 16)
        return HostAddress(static_cast<const quint8 *>(data));
    return HostAddress();
}

QDeadlineTimer lifetime(quint32 seconds)
{
    // An all-ones seconds count marks an infinite lifetime. Any other count becomes a deadline
    // that many seconds from now, so 3600 gives a timer expiring in 3,600,000 ms.
    if (seconds == 0xffffffffU)
        return QDeadlineTimer(QDeadlineTimer::Forever);
    return QDeadlineTimer(qint64(seconds) * 1000);
}

} // namespace

// Returns heap-allocated private blocks that the caller owns. If the socket or the link dump
// fails, it returns an empty list and frees what it built. A failed address dump still returns the
// interfaces, with whatever addresses had arrived.
QList<NetworkInterfacePrivate *> NetworkInterfaceManager::scan()
{
    QList<NetworkInterfacePrivate *> interfaces;
    NetlinkSocket netlink;
    if (!netlink.isValid())
        return interfaces;
    // Maps the kernel's interface index to its block, so address messages, which name only the
    // index, can find their interface; a repeated index keeps the later block.
    QHash<int, NetworkInterfacePrivate *> byIndex;

    const bool linksOk = netlink.dump(RTM_GETLINK, AF_UNSPEC, [&](nlmsghdr *h) {
        if (h->nlmsg_type != RTM_NEWLINK)
            return;
        ifinfomsg *info = static_cast<ifinfomsg *>(NLMSG_DATA(h));
        auto *iface = new NetworkInterfacePrivate;
        iface->index = info->ifi_index;
        iface->type = linkType(info->ifi_type);
        // Every link starts with CanBroadcast; IsUp and IsRunning are added only together, when
        // the kernel reports both IFF_UP and IFF_RUNNING.
        iface->flags = NetworkInterface::CanBroadcast;
        if ((info->ifi_flags & IFF_UP) && (info->ifi_flags & IFF_RUNNING))
            iface->flags |= NetworkInterface::IsUp | NetworkInterface::IsRunning;
        if (info->ifi_flags & IFF_MULTICAST)
            iface->flags |= NetworkInterface::CanMulticast;
        // Either the link type or the kernel flag can set IsPointToPoint or IsLoopBack, so a PPP
        // link gets IsPointToPoint even without IFF_POINTOPOINT.
        if (iface->type == NetworkInterface::Ppp || (info->ifi_flags & IFF_POINTOPOINT))
            iface->flags |= NetworkInterface::IsPointToPoint;
        if (iface->type == NetworkInterface::Loopback || (info->ifi_flags & IFF_LOOPBACK))
            iface->flags |= NetworkInterface::IsLoopBack;

        int len = int(IFLA_PAYLOAD(h));
        for (rtattr *rta = IFLA_RTA(info); RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
            const int payload = int(RTA_PAYLOAD(rta));
            switch (rta->rta_type) {
            case IFLA_IFNAME:
                // qstrnlen stops at the first NUL or at the payload end, whichever comes first, so
                // the name is right whether or not the attribute carries a terminator.
                iface->name = QString::fromLocal8Bit(static_cast<const char *>(RTA_DATA(rta)),
                                                     int(qstrnlen(static_cast<const char *>(RTA_DATA(rta)), uint(payload))));
                break;
            case IFLA_MTU:
                if (payload >= int(sizeof(quint32))) {
                    const quint32 mtu = *static_cast<const quint32 *>(RTA_DATA(rta));
                    // An MTU above INT_MAX is clamped to 2147483647 so it fits the signed field.
                    iface->mtu = int(qMin<quint32>(mtu, 2147483647U));
                }
                break;
            case IFLA_ADDRESS:
                iface->hardwareAddress =
                        NetworkInterfacePrivate::makeHwAddress(payload, static_cast<const uchar *>(RTA_DATA(rta)));
                break;
            default:
                break;
            }
        }
        interfaces.append(iface);
        byIndex.insert(iface->index, iface);
    });

    // The collected links are discarded on failure so no half-built list escapes; the address
    // dump's result is not checked.
    if (!linksOk) {
        qDeleteAll(interfaces);
        return QList<NetworkInterfacePrivate *>();
    }
    {
        netlink.dump(RTM_GETADDR, AF_UNSPEC, [&](nlmsghdr *h) {
            if (h->nlmsg_type != RTM_NEWADDR)
                return;
            ifaddrmsg *info = static_cast<ifaddrmsg *>(NLMSG_DATA(h));
            if (info->ifa_family != AF_INET && info->ifa_family != AF_INET6)
                return;
            // Addresses for an index the link dump did not report are dropped.
            NetworkInterfacePrivate *iface = byIndex.value(int(info->ifa_index));
            if (!iface)
                return;
            // Starts from the 8-bit ifa_flags; an IFA_FLAGS attribute, when present, replaces it
            // with the full 32-bit set.
            quint32 flags = info->ifa_flags;
            HostAddress local, address;
            // Points into the receive buffer, so it is only read before the handler returns.
            const ifa_cacheinfo *cache = nullptr;
            int len = int(IFA_PAYLOAD(h));
            for (rtattr *rta = IFA_RTA(info); RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
                const int payload = int(RTA_PAYLOAD(rta));
                switch (rta->rta_type) {
                case IFA_ADDRESS:
                    address = addressFromBytes(info->ifa_family, RTA_DATA(rta), payload);
                    break;
                case IFA_LOCAL:
                    local = addressFromBytes(info->ifa_family, RTA_DATA(rta), payload);
                    break;
                case IFA_CACHEINFO:
                    if (payload >= int(sizeof(ifa_cacheinfo)))
                        cache = static_cast<const ifa_cacheinfo *>(RTA_DATA(rta));
                    break;
                case IFA_FLAGS:
                    if (payload >= int(sizeof(quint32)))
                        flags = *static_cast<const quint32 *>(RTA_DATA(rta));
                    break;
                default:
                    break;
                }
            }
            // An address whose duplicate detection failed is not usable.
            if (flags & IFA_F_DADFAILED)
                return;
            // On point-to-point links IFA_ADDRESS is the peer; IFA_LOCAL is ours.
            HostAddress ip = local.isNull() ? address : local;
            if (ip.isNull())
                return;
            // A link-local IPv6 address is ambiguous without an interface, so the interface's name
            // becomes its scope id.
            if (ip.protocol() == HostAddress::IPv6Protocol && ip.isLinkLocal())
                ip.setScopeId(iface->name);
            NetworkAddressEntry entry;
            entry.setIp(ip);
            entry.setPrefixLength(info->ifa_prefixlen);
            // Lifetimes are set only when the kernel sent cache info; otherwise none are set on
            // the entry.
            if (cache)
                entry.setAddressLifetime(lifetime(cache->ifa_prefered), lifetime(cache->ifa_valid));
            iface->addressEntries.append(entry);
        });
    }
    return interfaces;
}

uint NetworkInterfaceManager::platformIndexFromName(const QString &name)
{
    // if_nametoindex returns 0 for an unknown name, which matches the 0 used for an unknown index.
    return ::if_nametoindex(name.toLocal8Bit().constData());
}

QString NetworkInterfaceManager::platformNameFromIndex(uint index)
{
    // One byte beyond IF_NAMESIZE leaves room for the terminator; an unknown index gives an empty
    // string.
    char buf[IF_NAMESIZE + 1];
    if (::if_indextoname(index, buf))
        return QString::fromLocal8Bit(buf);
    return QString();
}

} // namespace ovix
