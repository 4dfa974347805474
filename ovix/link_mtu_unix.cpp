// Asking the kernel how large a datagram may leave by the interface that
// carries a link. Senders of datagrams use it to stay below the size that IP
// would cut into fragments: one lost fragment loses the whole datagram.

#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ovix/link_mtu.h"
#include "ovix/network_interface.h"

namespace ovix {

namespace {

bool isWildcard(const HostAddress &address)
{
    return address.isNull() || address.isEqual(HostAddress::AnyIPv4, HostAddress::StrictConversion)
        || address.isEqual(HostAddress::AnyIPv6, HostAddress::StrictConversion)
        || address.isEqual(HostAddress::Any, HostAddress::StrictConversion);
}

// The source address the kernel would give a datagram to `peer`. Connecting
// a UDP socket only looks the route up; nothing is sent.
HostAddress sourceAddressFor(const HostAddress &peer)
{
    sockaddr_storage storage;
    std::memset(&storage, 0, sizeof(storage));
    socklen_t length;
    bool isV4 = false;
    const quint32 v4 = peer.toIPv4Address(&isV4);
    if (isV4) {
        sockaddr_in *in = reinterpret_cast<sockaddr_in *>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(9);
        in->sin_addr.s_addr = htonl(v4);
        length = sizeof(sockaddr_in);
    } else if (peer.protocol() == HostAddress::IPv6Protocol) {
        sockaddr_in6 *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(9);
        const IPv6Address v6 = peer.toIPv6Address();
        std::memcpy(&in6->sin6_addr, v6.c, sizeof(v6.c));
        const QString scope = peer.scopeId();
        if (!scope.isEmpty()) {
            bool numeric = false;
            const uint index = scope.toUInt(&numeric);
            in6->sin6_scope_id = numeric ? index : uint(NetworkInterface::interfaceIndexFromName(scope));
        }
        length = sizeof(sockaddr_in6);
    } else {
        return HostAddress();
    }
    const int fd = ::socket(storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return HostAddress();
    HostAddress source;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&storage), length) == 0) {
        sockaddr_storage mine;
        socklen_t mineLength = sizeof(mine);
        if (::getsockname(fd, reinterpret_cast<sockaddr *>(&mine), &mineLength) == 0)
            source.setAddress(reinterpret_cast<const sockaddr *>(&mine));
    }
    ::close(fd);
    return source;
}

} // namespace

int interfaceMtu(const HostAddress &address)
{
    if (isWildcard(address))
        return 0;
    const QList<NetworkInterface> interfaces = NetworkInterface::allInterfaces();
    for (const NetworkInterface &iface : interfaces) {
        if (!(iface.flags() & NetworkInterface::IsUp))
            continue;
        const QList<NetworkAddressEntry> entries = iface.addressEntries();
        for (const NetworkAddressEntry &entry : entries) {
            if (entry.ip().isEqual(address, HostAddress::ConvertV4MappedToIPv4))
                return qMax(0, iface.maximumTransmissionUnit());
        }
    }
    return 0;
}

int linkMtu(const HostAddress &local, const HostAddress &peer)
{
    if (!isWildcard(local))
        return interfaceMtu(local);
    if (isWildcard(peer))
        return 0;
    return interfaceMtu(sourceAddressFor(peer));
}

int linkUdpPayloadSize(const HostAddress &local, const HostAddress &peer)
{
    const int mtu = linkMtu(local, peer);
    bool isV4 = false;
    (isWildcard(peer) ? local : peer).toIPv4Address(&isV4);
    const int headers = isV4 ? 28 : 48;
    return mtu > headers ? mtu - headers : 0;
}

} // namespace ovix
