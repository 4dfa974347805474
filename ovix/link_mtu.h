#pragma once

#include "ovix/hostaddress.h"

namespace ovix {

// The MTU of the network interface that holds `address` as one of its own
// addresses; 0 when no interface holds it.
int interfaceMtu(const HostAddress &address);

// The MTU of the interface that datagrams from `local` to `peer` leave by:
// the interface holding `local`, or, when `local` is a wildcard or null (a
// socket bound to every address), the one holding the source address the
// kernel's routing picks for `peer`. 0 when it cannot be told.
int linkMtu(const HostAddress &local, const HostAddress &peer);

// The largest UDP payload that crosses such a link in one unfragmented IP
// packet: the MTU less the IP and UDP headers (28 bytes for IPv4, 48 for
// IPv6). 0 when the MTU cannot be told.
int linkUdpPayloadSize(const HostAddress &local, const HostAddress &peer);

} // namespace ovix
