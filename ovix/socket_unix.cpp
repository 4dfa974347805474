/*
 * Implements SocketPrivate over Linux descriptors, all of them non-blocking. Each operation loops
 * over its system call. It retries on EINTR, and on EAGAIN or a short transfer it parks the
 * calling coroutine in waitForReady() on the read or write wait of the shared state, then tries
 * again. A waiting operation first copies `shared` into a local `keep`, and after each wake it
 * checks `keep->gone` before it touches `this`. Addresses pass through the SockAddr union:
 * makeSockAddr() builds them and readSockAddr() reads them back.
 */
#include "ovix/socket_p.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// The system calls behind Socket, and the mapping of errno values onto the
// socket's error codes and messages.

namespace ovix {

namespace {

// Sends are cut into pieces of this size, so that one huge write cannot hold
// the loop in one system call.
const qint32 MaxSendPiece = 0xC000;

// Pieces handed to one gathered write at most; the rest follow in the next.
const int MaxGatheredPieces = 64;

// Datagrams handed to one recvmmsg or sendmmsg at most.
const int MaxDatagramBatch = 64;

// Waits between accepts that failed for want of descriptors or memory, in
// milliseconds: doubled while the shortage lasts.
const int MinAcceptBackoff = 5;
// The doubling stops here, so a long shortage retries about once a second.
const int MaxAcceptBackoff = 1000;

// One buffer large enough for any address the kernel may return. The members view the same bytes,
// and sa_family tells which view is valid. The whole union's size is passed as the length to
// getsockname, getpeername, accept4, recvfrom and recvmmsg.
union SockAddr
{
    sockaddr a;
    sockaddr_in a4;
    sockaddr_in6 a6;
    sockaddr_storage storage;
};

// Converts a kernel address to host byte order. Either output may be null to skip it. Families
// other than IPv4 and IPv6 leave both outputs untouched, so callers keep what they held before.
void readSockAddr(const SockAddr &sa, HostAddress *address, quint16 *port)
{
    if (sa.a.sa_family == AF_INET) {
        if (address)
            address->setAddress(ntohl(sa.a4.sin_addr.s_addr));
        if (port)
            *port = ntohs(sa.a4.sin_port);
    } else if (sa.a.sa_family == AF_INET6) {
        if (address) {
            address->setAddress(reinterpret_cast<const quint8 *>(&sa.a6.sin6_addr));
            // A non-zero zone is kept as the decimal interface index, so index 3 becomes scope id
            // "3"; a zero zone leaves the scope id unset.
            if (sa.a6.sin6_scope_id)
                address->setScopeId(QString::number(sa.a6.sin6_scope_id));
        }
        if (port)
            *port = ntohs(sa.a6.sin6_port);
    }
}

} // namespace

// Builds the system address for `address`; false when the address does not
// suit the socket's family (an IPv4 socket refuses even mapped IPv6).
static bool makeSockAddr(SocketPrivate *d, const HostAddress &address, quint16 port, SockAddr *sa, socklen_t *len)
{
    // Zeroed first so flow info, scope id and padding are zero unless set below.
    memset(sa, 0, sizeof(*sa));
    const HostAddress::NetworkLayerProtocol family = address.protocol();
    // An IPv6 socket takes an IPv6 address or the any-address. An IPv4 address falls through both
    // branches and is refused at the end, since nothing here maps it.
    if (d->protocol == HostAddress::IPv6Protocol
        && (family == HostAddress::IPv6Protocol || family == HostAddress::AnyIPProtocol)) {
        sa->a6.sin6_family = AF_INET6;
        sa->a6.sin6_port = htons(port);
        if (family == HostAddress::IPv6Protocol) {
            const IPv6Address bytes = address.toIPv6Address();
            memcpy(&sa->a6.sin6_addr, bytes.c, 16);
            const QString scope = address.scopeId();
            if (!scope.isEmpty()) {
                // interfaceIndexFromName() is read as 0 for a name that resolves to no interface,
                // which the check below turns into an error.
                sa->a6.sin6_scope_id = quint32(NetworkInterface::interfaceIndexFromName(scope));
                // An unknown interface name would otherwise mean "no zone",
                // and the kernel would pick the interface itself.
                const bool zero = std::all_of(scope.begin(), scope.end(), [](QChar c) {
                    return c == QLatin1Char('0');
                });
                // Only a zero index from a name that is not all zeros fails. For example, scope
                // "eth9" with no such interface fails here, while "0" or "00" passes as index 0.
                if (!sa->a6.sin6_scope_id && !zero) {
                    d->setError(Socket::SocketAddressNotAvailableError, SocketPrivate::AddressNotAvailableErrorString);
                    return false;
                }
            }
        } else {
            // AnyIPProtocol on an IPv6 socket binds or connects to the IPv6 wildcard.
            sa->a6.sin6_addr = in6addr_any;
        }
        *len = sizeof(sockaddr_in6);
        return true;
    }
    // AnyIPProtocol on an IPv4 socket becomes INADDR_ANY. Address and port are both stored in
    // network byte order.
    if (d->protocol == HostAddress::IPv4Protocol
        && (family == HostAddress::IPv4Protocol || family == HostAddress::AnyIPProtocol)) {
        sa->a4.sin_family = AF_INET;
        sa->a4.sin_port = htons(port);
        sa->a4.sin_addr.s_addr = htonl(family == HostAddress::IPv4Protocol ? address.toIPv4Address() : INADDR_ANY);
        *len = sizeof(sockaddr_in);
        return true;
    }
    // Reached for every family mismatch, for example an IPv6 address on an IPv4 socket.
    d->setError(Socket::UnsupportedSocketOperationError, SocketPrivate::ProtocolUnsupportedErrorString);
    return false;
}

// Keeps an IPv6 socket from taking IPv4-mapped traffic. bind() and connect() call it just before
// their system call, and its result is ignored.
static void setV6Only(qintptr fd)
{
    int on = 1;
    ::setsockopt(int(fd), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
}

void closeNativeDescriptor(qintptr fd)
{
    // No retry on EINTR: Linux has released the descriptor all the same.
    ::close(int(fd));
}

// Creates the descriptor at once. When that fails, fd stays -1 with the error recorded, so
// checkState() is false for every later call. A UDP socket gets broadcast, packet information and
// hop-limit reception switched on. setOption() records these in appliedOptions, and
// renewDescriptor() replays them from there on a new descriptor.
SocketPrivate::SocketPrivate(Socket *q, HostAddress::NetworkLayerProtocol protocol, Socket::SocketType type)
    : q_ptr(q)
    , protocol(protocol)
    , type(type)
{
    createSocket();
    if (type == Socket::UdpSocket && fd > 0) {
        setOption(Socket::BroadcastSocketOption, 1);
        setOption(Socket::ReceivePacketInformation, 1);
        setOption(Socket::ReceiveHopLimit, 1);
    }
}

// Adopts an existing descriptor. Protocol and type start as IPv4 and TCP only so that checkState()
// can pass; fetchConnectionParameters() then overwrites both with what the kernel reports.
SocketPrivate::SocketPrivate(Socket *q, qintptr socketDescriptor)
    : q_ptr(q)
    , protocol(HostAddress::IPv4Protocol)
    , type(Socket::TcpSocket)
{
    fd = socketDescriptor;
    if (!setNonblocking())
        return;
    // Every adopted descriptor is first taken as connected. Once its real type is known, a UDP one
    // goes back to unconnected.
    if (checkState()) {
        state = Socket::ConnectedState;
        fetchConnectionParameters();
        if (type == Socket::UdpSocket)
            state = Socket::UnconnectedState;
    }
}

// Takes over a descriptor from accept4(), which is already non-blocking and close-on-exec.
// accept() passes q as null. The peer comes from accept4() itself, so only the local side is asked
// of the kernel.
SocketPrivate::SocketPrivate(Socket *q, int fd, const SocketPrivate *listener, const HostAddress &peer, quint16 port)
    : q_ptr(q)
    , protocol(listener->protocol)
    , type(listener->type)
    , state(Socket::ConnectedState)
    , peerAddress(peer)
    , peerPort(port)
{
    this->fd = fd;
    SockAddr sa;
    socklen_t len = sizeof(sa);
    if (::getsockname(fd, &sa.a, &len) == 0)
        readSockAddr(sa, &localAddress, &localPort);
}

SocketPrivate::~SocketPrivate() = default;

// Any protocol but IPv6 makes an AF_INET socket, and any type but UDP makes a stream socket. On
// failure, errno is sorted into an unsupported family or type, exhausted descriptors or memory,
// refused permission, or unknown.
bool SocketPrivate::createSocket()
{
    const int family = protocol == HostAddress::IPv6Protocol ? AF_INET6 : AF_INET;
    const int sockType = type == Socket::UdpSocket ? SOCK_DGRAM : SOCK_STREAM;
    // The flags are set in the socket() call itself, so no separate fcntl() is needed, unlike for
    // adopted descriptors in setNonblocking().
    const int s = ::socket(family, sockType | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
        switch (errno) {
        case EPROTONOSUPPORT:
        case EAFNOSUPPORT:
        case EINVAL:
            setError(Socket::UnsupportedSocketOperationError, ProtocolUnsupportedErrorString);
            break;
        case ENFILE:
        case EMFILE:
        case ENOBUFS:
        case ENOMEM:
            setError(Socket::SocketResourceError, ResourceErrorString);
            break;
        case EACCES:
            setError(Socket::SocketAccessError, AccessErrorString);
            break;
        default:
            setError(Socket::UnknownSocketError, UnknownSocketErrorString);
            break;
        }
        return false;
    }
    fd = s;
    return true;
}

// The old descriptor is closed, waking its waiters, before the error is cleared. That way
// checkState() no longer sees a stale TCP error on the new descriptor. On failure the error from
// createSocket() or bind() is left set.
bool SocketPrivate::renewDescriptor(Socket::SocketState target, const HostAddress &boundAddress, quint16 boundPort)
{
    closeDescriptor();
    error = Socket::NoError;
    errorString.clear();
    state = Socket::UnconnectedState;
    if (!createSocket())
        return false;
    // The defaults a new UDP socket gets were recorded like any option.
    const QMap<Socket::SocketOption, int> options = appliedOptions;
    // setOption() inserts into appliedOptions again, so the loop walks a copy taken before the
    // replay.
    for (auto it = options.constBegin(); it != options.constEnd(); ++it)
        setOption(it.key(), it.value());
    // The rebind always uses DefaultForPlatform; bind() here does not read the mode.
    if (target == Socket::BoundState)
        return bind(boundAddress, boundPort, Socket::DefaultForPlatform);
    return true;
}

// For an adopted descriptor, which may be blocking. Every operation here relies on EAGAIN to
// yield, so failing to set O_NONBLOCK closes the descriptor and leaves fd at -1. The close-on-exec
// flag that follows has its result ignored.
bool SocketPrivate::setNonblocking()
{
    const int flags = ::fcntl(int(fd), F_GETFL);
    if (flags < 0 || ::fcntl(int(fd), F_SETFL, flags | O_NONBLOCK) < 0) {
        setError(Socket::UnsupportedSocketOperationError, NonBlockingInitFailedErrorString);
        closeNativeDescriptor(fd);
        fd = -1;
        return false;
    }
    ::fcntl(int(fd), F_SETFD, FD_CLOEXEC);
    return true;
}

// Clears all four address fields and then refills them, so a field the kernel cannot give stays
// empty rather than stale. Only EBADF or ENOTSOCK from getsockname() fail the call. getpeername()
// failing on a listening or unconnected socket is normal. The family and SO_TYPE the kernel
// reports override `protocol` and `type`.
bool SocketPrivate::fetchConnectionParameters()
{
    localPort = 0;
    localAddress.clear();
    peerPort = 0;
    peerAddress.clear();
    if (fd < 0)
        return false;
    SockAddr sa;
    socklen_t len = sizeof(sa);
    if (::getsockname(int(fd), &sa.a, &len) != 0) {
        if (errno == EBADF || errno == ENOTSOCK) {
            setError(Socket::UnsupportedSocketOperationError, InvalidSocketErrorString);
            return false;
        }
    } else {
        readSockAddr(sa, &localAddress, &localPort);
        if (sa.a.sa_family == AF_INET6) {
            protocol = HostAddress::IPv6Protocol;
            // An IPv6 wildcard is reported as the dual any-address HostAddress::Any.
            if (localAddress == HostAddress(HostAddress::AnyIPv6))
                localAddress = HostAddress::Any;
        } else if (sa.a.sa_family == AF_INET) {
            protocol = HostAddress::IPv4Protocol;
        }
    }
    len = sizeof(sa);
    if (::getpeername(int(fd), &sa.a, &len) == 0)
        readSockAddr(sa, &peerAddress, &peerPort);
    int value = 0;
    socklen_t valueLen = sizeof(value);
    if (::getsockopt(int(fd), SOL_SOCKET, SO_TYPE, &value, &valueLen) == 0) {
        if (value == SOCK_STREAM)
            type = Socket::TcpSocket;
        else if (value == SOCK_DGRAM)
            type = Socket::UdpSocket;
        else
            type = Socket::UnknownSocketType;
    }
    return true;
}

// Besides checkState(), it asks the kernel for a pending asynchronous error through SO_ERROR.
// Reading SO_ERROR also clears that error in the kernel.
bool SocketPrivate::isValid() const
{
    if (!checkState())
        return false;
    int value = 0;
    socklen_t len = sizeof(value);
    if (::getsockopt(int(fd), SOL_SOCKET, SO_ERROR, &value, &len) != 0)
        return false;
    return value == 0;
}

// Allowed only on a usable descriptor in UnconnectedState, so a socket is bound at most once
// unless renewDescriptor() resets it.
bool SocketPrivate::bind(const HostAddress &address_, quint16 port, Socket::BindMode)
{
    if (!checkState() || state != Socket::UnconnectedState)
        return false;
    HostAddress address = address_;
    // An IPv4 address whose upper 16 bits match this constant is bound as the IPv4 any-address
    // instead, keeping the port.
    if (address.protocol() == HostAddress::IPv4Protocol && (address.toIPv4Address() & 0xffff0000U) == 0xefff0000U)
        address = HostAddress::AnyIPv4;
    SockAddr sa;
    socklen_t len;
    if (!makeSockAddr(this, address, port, &sa, &len))
        return false;
    if (protocol == HostAddress::IPv6Protocol)
        setV6Only(fd);
    int rc = ::bind(int(fd), &sa.a, len);
    // When the kernel refuses the family for a dual any-address, the bind is tried once more as
    // the IPv4 wildcard with the same port.
    if (rc < 0 && errno == EAFNOSUPPORT && address.protocol() == HostAddress::AnyIPProtocol) {
        memset(&sa, 0, sizeof(sa));
        sa.a4.sin_family = AF_INET;
        sa.a4.sin_port = htons(port);
        sa.a4.sin_addr.s_addr = htonl(INADDR_ANY);
        rc = ::bind(int(fd), &sa.a, sizeof(sockaddr_in));
    }
    if (rc < 0) {
        switch (errno) {
        case EADDRINUSE:
        case EINVAL:
            setError(Socket::AddressInUseError, AddressInuseErrorString);
            break;
        case EADDRNOTAVAIL:
            setError(Socket::SocketAddressNotAvailableError, AddressNotAvailableErrorString);
            break;
        case EACCES:
            setError(Socket::SocketAccessError, AddressProtectedErrorString);
            break;
        default:
            setError(Socket::UnknownSocketError, UnknownSocketErrorString);
            break;
        }
        return false;
    }
    state = Socket::BoundState;
    // The system picks the port for port 0; callers read it back at once.
    len = sizeof(sa);
    if (::getsockname(int(fd), &sa.a, &len) == 0)
        readSockAddr(sa, &localAddress, &localPort);
    // A wildcard asked as AnyIPProtocol is reported as HostAddress::Any rather than the IPv6
    // wildcard the kernel returned.
    if (localAddress == HostAddress(HostAddress::AnyIPv6) && address.protocol() == HostAddress::AnyIPProtocol)
        localAddress = HostAddress::Any;
    return true;
}

// Needs BoundState, so bind() must come first; BaseStreamServer calls serverBind() and then
// serverActivate() for this. Only EADDRINUSE records an error; other listen() failures just return
// false.
bool SocketPrivate::listen(int backlog)
{
    if (!checkState() || state != Socket::BoundState)
        return false;
    if (::listen(int(fd), backlog) < 0) {
        if (errno == EADDRINUSE)
            setError(Socket::AddressInUseError, PortInuseErrorString);
        return false;
    }
    state = Socket::ListeningState;
    // Refreshes the addresses, so the local port is known once listening.
    fetchConnectionParameters();
    return true;
}

// Allowed from unconnected, bound or connecting state. The non-blocking connect() is issued again
// after each wait for writability. Once the handshake ends, the repeated call answers 0 or EISCONN
// on success, or the handshake's failure.
bool SocketPrivate::connect(const HostAddress &address, quint16 port)
{
    if (fd < 0)
        return false;
    if (state != Socket::UnconnectedState && state != Socket::BoundState && state != Socket::ConnectingState)
        return false;
    SockAddr sa;
    socklen_t len;
    if (!makeSockAddr(this, address, port, &sa, &len))
        return false;
    if (protocol == HostAddress::IPv6Protocol)
        setV6Only(fd);
    QSharedPointer<SocketShared> keep = shared;
    state = Socket::ConnectingState;
    int attempts = 0;
    // The loop also ends when the descriptor becomes unusable, for example when it is closed
    // during a wait. That path returns false without setting an error here.
    while (checkState() && state == Socket::ConnectingState) {
        const int rc = ::connect(int(fd), &sa.a, len);
        ++attempts;
        int err = rc == 0 ? 0 : errno;
        // An EAGAIN after the first attempt may hide the real outcome, so SO_ERROR supplies it.
        // For example, a pending ECONNREFUSED replaces EAGAIN and takes the refused branch below.
        // An EAGAIN on the first attempt is simply taken as in progress.
        if (err == EAGAIN && attempts > 1) {
            int pending = 0;
            socklen_t pendingLen = sizeof(pending);
            ::getsockopt(int(fd), SOL_SOCKET, SO_ERROR, &pending, &pendingLen);
            if (pending && pending != EAGAIN)
                err = pending;
        }
        switch (err) {
        case 0:
        case EISCONN:
            state = Socket::ConnectedState;
            fetchConnectionParameters();
            return true;
        case EINTR:
            continue;
        case EINPROGRESS:
        case EALREADY: // still in progress after a spurious wake-up
        case EAGAIN:
            if (!waitForReady(keep->writeWait, EventLoopCoroutine::Write) || keep->gone)
                return false;
            continue;
        case EACCES:
        case EPERM:
            setError(Socket::SocketAccessError, AccessErrorString);
            break;
        case EINVAL:
            setError(Socket::UnfinishedSocketOperationError, InvalidSocketErrorString);
            break;
        case EADDRINUSE:
            setError(Socket::NetworkError, AddressInuseErrorString);
            break;
        case ENETUNREACH:
            setError(Socket::NetworkError, NetworkUnreachableErrorString);
            break;
        case ETIMEDOUT:
            setError(Socket::NetworkError, ConnectionTimeOutErrorString);
            break;
        case ECONNREFUSED:
            setError(Socket::ConnectionRefusedError, ConnectionRefusedErrorString);
            break;
        case EHOSTUNREACH:
            setError(Socket::NetworkError, HostUnreachableErrorString);
            break;
        default:
            setError(Socket::UnknownSocketError, UnknownSocketErrorString);
            break;
        }
        // Each hard failure returns the state to unconnected, so the state check at the top admits
        // another connect() call.
        state = Socket::UnconnectedState;
        return false;
    }
    return false;
}

// Works only on a listening TCP socket. It returns a new heap-allocated Socket owned by the
// caller, or null. Null comes with an error set, or with none when the listener was closed or
// destroyed while the coroutine waited.
Socket *SocketPrivate::accept()
{
    if (!checkState() || type != Socket::TcpSocket || state != Socket::ListeningState)
        return nullptr;
    QSharedPointer<SocketShared> keep = shared;
    // Local to the call, so each accept() starts again from MinAcceptBackoff; 0 means no shortage
    // seen yet.
    int backoff = 0;
    for (;;) {
        if (!checkState())
            return nullptr;
        SockAddr sa;
        socklen_t len = sizeof(sa);
        // The accepted descriptor is made non-blocking and close-on-exec in the same call,
        // matching createSocket().
        const int s = ::accept4(int(fd), &sa.a, &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (s >= 0) {
            HostAddress peer;
            quint16 port = 0;
            readSockAddr(sa, &peer, &port);
            // The new socket takes its family and type from this listener through the accepting
            // constructor.
            return new Socket(new SocketPrivate(nullptr, s, this, peer, port));
        }
        switch (errno) {
        case EINTR:
            continue;
        case EAGAIN:
        case EINPROGRESS:
            if (!waitForReady(keep->readWait, EventLoopCoroutine::Read) || keep->gone)
                return nullptr;
            continue;
        case ECONNABORTED:
        case EPROTO:
            // The client gave up before we took it: its problem, not the
            // listener's, so the listener stays usable.
            continue;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM: {
            // Out of descriptors or memory for now. The connection waits in
            // the backlog and the listener stays readable, so retrying at
            // once would spin: back off, longer while it lasts, and go on
            // once something has been freed.
            const int err = errno;
            // Successive shortages wait 5, 10, 20, 40, 80, 160, 320 and 640 ms, then 1000 ms each
            // time, since 1280 is capped.
            backoff = backoff ? qMin(backoff * 2, MaxAcceptBackoff) : MinAcceptBackoff;
            qCWarning(logSocket, "accept() failed: %s; trying again in %d ms.", strerror(err), backoff);
            // A close() during the sleep ends it early. accept() then returns null through `gone`
            // or the checkState() at the top of the loop.
            if (!sleepUnlessClosed(keep->readWait, backoff) || keep->gone)
                return nullptr;
            continue;
        }
        case EACCES:
        case EPERM:
            setError(Socket::SocketAccessError, AccessErrorString);
            break;
        case EFAULT:
            setError(Socket::SocketResourceError, ResourceErrorString);
            break;
        case EINVAL:
        case EOPNOTSUPP:
            setError(Socket::UnsupportedSocketOperationError, ProtocolUnsupportedErrorString);
            break;
        case ENOTSOCK:
            setError(Socket::SocketResourceError, NotSocketErrorString);
            break;
        case ENETDOWN:
            setError(Socket::NetworkError, NetworkUnreachableErrorString);
            break;
        case ECONNRESET:
            setError(Socket::NetworkError, RemoteHostClosedErrorString);
            break;
        case ECONNREFUSED:
            setError(Socket::ConnectionRefusedError, ConnectionRefusedErrorString);
            break;
        default:
            setError(Socket::UnknownSocketError, UnknownSocketErrorString);
            break;
        }
        return nullptr;
    }
}

// Reads up to `size` bytes. With `all` false it returns after the first recv() that gave data.
// With `all` true it loops until `size` bytes arrived, the peer closed, or it failed. An orderly
// close or a reset returns the count read so far, possibly 0, and aborts. Most other failures
// return -1 when nothing was read.
qint32 SocketPrivate::recv(char *data, qint32 size, bool all)
{
    if (!checkState())
        return -1;
    QSharedPointer<SocketShared> keep = shared;
    // This uses the hint left by the last short read. Zero-size reads and datagram sockets never
    // take this wait, and the flag is cleared only when the wait is taken.
    if (keep->readDrained && type == Socket::TcpSocket && size > 0) {
        keep->readDrained = false;
        // Where nobody can wait (the loop itself) the read is simply tried.
        if (!waitForReady(keep->readWait, EventLoopCoroutine::Read) && (keep->gone || !checkState()))
            return -1;
        if (keep->gone)
            return -1;
    }
    qint32 total = 0;
    while (total < size) {
        // A close by another coroutine during a wait lands here; the bytes already read are still
        // returned.
        if (!checkState()) {
            setError(Socket::SocketAccessError, AccessErrorString);
            return total > 0 ? total : -1;
        }
        const qint32 wanted = size - total;
        const ssize_t r = ::recv(int(fd), data + total, size_t(wanted), 0);
        // On UDP a zero result is an empty datagram and counts as a read of 0 bytes. On TCP it is
        // the peer's orderly close, handled below.
        if (r > 0 || (r == 0 && type == Socket::UdpSocket)) {
            total += qint32(r);
            if (!all) {
                // Sets the hint for the next call. For example, asking 4096 and getting 100 means
                // the buffer was emptied, so the next recv() waits before trying.
                keep->readDrained = r < wanted;
                return total;
            }
            // A short read drained the stream: another call could only
            // report EAGAIN, so wait straight away.
            if (r < wanted && type == Socket::TcpSocket && total < size) {
                if (!waitForReady(keep->readWait, EventLoopCoroutine::Read) || keep->gone)
                    return total;
            }
            continue;
        }
        if (r == 0) {
            setError(Socket::RemoteHostClosedError, RemoteHostClosedErrorString);
            abort();
            return total;
        }
        switch (errno) {
        case EINTR:
            continue;
        case EAGAIN:
            if (!waitForReady(keep->readWait, EventLoopCoroutine::Read)) {
                if (keep->gone)
                    return total > 0 ? total : -1;
                // Waiting is impossible here (the loop itself called us).
                return total > 0 ? total : -1;
            }
            if (keep->gone)
                return total > 0 ? total : -1;
            continue;
        case ECONNRESET:
        case ECONNABORTED:
            if (type == Socket::TcpSocket) {
                setError(Socket::RemoteHostClosedError, RemoteHostClosedErrorString);
                abort();
            }
            return total;
        default:
            // Any other errno counts as a reset connection and aborts the socket.
            setError(Socket::NetworkError, ConnectionResetErrorString);
            abort();
            return total > 0 ? total : -1;
        }
    }
    return total;
}

// Wraps one buffer as a single piece. A zero or negative size returns -1 before any system call.
qint32 SocketPrivate::send(const char *data, qint32 size, bool all)
{
    if (!checkState() || size <= 0)
        return -1;
    const SocketPiece piece { data, size };
    return send(&piece, 1, size, all);
}

// Writes the pieces as one byte stream, with at most MaxSendPiece bytes and MaxGatheredPieces
// iovecs per system call. Progress is tracked as a piece index and an offset into it. With `all`
// false it returns after the first write that moved bytes. Most failures return the count sent so
// far, or -1 when that is 0.
qint32 SocketPrivate::send(const SocketPiece *pieces, int count, qint32 total, bool all)
{
    if (!checkState() || total <= 0)
        return -1;
    QSharedPointer<SocketShared> keep = shared;
    qint32 sent = 0;
    // Where the unsent bytes begin: a piece and an offset into it.
    int index = 0;
    qint32 offset = 0;
    for (;;) {
        if (!checkState()) {
            setError(Socket::SocketAccessError, AccessErrorString);
            return sent > 0 ? sent : -1;
        }
        // Rebuilt on every pass from the unsent position, so a partial write never resends bytes.
        iovec vector[MaxGatheredPieces];
        int used = 0;
        qint32 wanted = 0;
        // Example: pieces of 40000 and 20000 bytes with nothing sent give iovecs of 40000 and
        // 9152, filling 0xC000 = 49152. After that whole write, index is 1 and offset is 9152.
        for (int i = index; i < count && used < MaxGatheredPieces && wanted < MaxSendPiece; ++i) {
            const qint32 skip = i == index ? offset : 0;
            const qint32 length = qMin(pieces[i].size - skip, MaxSendPiece - wanted);
            // Skips zero-length pieces so no empty iovec is passed.
            if (length <= 0)
                continue;
            vector[used].iov_base = const_cast<char *>(pieces[i].data + skip);
            vector[used].iov_len = size_t(length);
            ++used;
            wanted += length;
        }
        ssize_t w;
        // A single iovec uses plain send(). MSG_NOSIGNAL turns a write to a closed peer into EPIPE
        // instead of SIGPIPE.
        if (used == 1) {
            w = ::send(int(fd), vector[0].iov_base, vector[0].iov_len, MSG_NOSIGNAL);
        } else {
            msghdr message;
            memset(&message, 0, sizeof(message));
            message.msg_iov = vector;
            message.msg_iovlen = size_t(used);
            w = ::sendmsg(int(fd), &message, MSG_NOSIGNAL);
        }
        if (w > 0) {
            if (w > wanted) {
                qCWarning(logSocket) << "sent too much data. there must be something went wrong.";
                return total;
            }
            sent += qint32(w);
            // Advances index and offset by the bytes written. A piece finished exactly moves on to
            // the next piece at offset 0.
            for (qint32 left = qint32(w); left > 0;) {
                const qint32 rest = pieces[index].size - offset;
                if (left < rest) {
                    offset += left;
                    break;
                }
                left -= rest;
                ++index;
                offset = 0;
            }
            // With `all` false a partial write is the result, and the caller sends the rest.
            if (sent == total || !all)
                return sent;
            // A short write filled the send buffer: the next call could only
            // report EAGAIN, so wait straight away.
            if (w < wanted && type == Socket::TcpSocket) {
                if (!waitForReady(keep->writeWait, EventLoopCoroutine::Write) || keep->gone)
                    return sent;
            }
            continue;
        }
        // A zero-byte write is treated like EAGAIN, so it waits instead of spinning.
        const int err = w == 0 ? EAGAIN : errno;
        switch (err) {
        case EINTR:
            continue;
        case EACCES:
        case ENOTSOCK:
        case EAFNOSUPPORT:
        case EADDRNOTAVAIL:
            setError(Socket::SocketAccessError, AccessErrorString);
            return -1;
        case EAGAIN:
        case EINPROGRESS:
            // Without `all`, progress already made is returned instead of waiting. With nothing
            // sent yet, it waits even without `all`.
            if (sent > 0 && !all)
                return sent;
            // fall through
        case ENOBUFS:
            // ENOBUFS waits for writability just as EAGAIN does when it falls through.
            if (!waitForReady(keep->writeWait, EventLoopCoroutine::Write) || keep->gone)
                return sent > 0 ? sent : -1;
            continue;
        // Records the error but does not abort, so the socket stays open.
        case EMSGSIZE:
            setError(Socket::DatagramTooLargeError, DatagramTooLargeErrorString);
            return sent > 0 ? sent : -1;
        case EDESTADDRREQ:
        case ESHUTDOWN:
            setError(Socket::UnsupportedSocketOperationError, OperationUnsupportedErrorString);
            break;
        case ENETDOWN:
            setError(Socket::NetworkError, NetworkDroppedConnectionErrorString);
            break;
        case ENETUNREACH:
            setError(Socket::NetworkError, NetworkUnreachableErrorString);
            break;
        case ENETRESET:
            setError(Socket::NetworkError, ConnectionResetErrorString);
            break;
        case EPIPE: // what Linux reports once the peer has gone
        case ECONNABORTED:
        case ECONNRESET:
        case ENOTCONN:
            setError(Socket::NetworkError, WriteErrorString);
            abort();
            return sent > 0 ? sent : -1;
        case EHOSTUNREACH:
            setError(Socket::NetworkError, HostUnreachableErrorString);
            break;
        default:
            setError(Socket::UnknownSocketError, UnknownSocketErrorString);
            break;
        }
        // The breaking cases above end here: the socket is aborted and -1 is returned even after
        // partial progress.
        abort();
        return -1;
    }
}

// What a failed datagram receive or send means for the caller.
enum class DatagramFailure { RetryNow, WaitForReady, Fail };

// Used by every receive here that goes through recvfrom() or recvmmsg(), including recvfrom() on a
// stream socket, hence the TCP branches. RetryNow loops at once, WaitForReady parks on the read
// wait, and Fail returns -1 with the error set here.
static DatagramFailure receiveFailure(SocketPrivate *d, int err)
{
    switch (err) {
    case EINTR:
        return DatagramFailure::RetryNow;
    case EAGAIN:
    case EINPROGRESS:
        return DatagramFailure::WaitForReady;
    case EFAULT:
    case ENETDOWN:
        d->setError(Socket::UnknownSocketError, SocketPrivate::UnknownSocketErrorString);
        d->abort();
        return DatagramFailure::Fail;
    case EINVAL:
    case ENOTCONN:
        d->setError(Socket::UnsupportedSocketOperationError, SocketPrivate::OperationUnsupportedErrorString);
        return DatagramFailure::Fail;
    case ENETRESET:
        if (d->type == Socket::TcpSocket) {
            d->setError(Socket::NetworkError, SocketPrivate::NetworkDroppedConnectionErrorString);
            d->abort();
        } else {
            // On a datagram socket the error is recorded but the socket stays open.
            d->setError(Socket::NetworkError, QStringLiteral("the time to live has expired."));
        }
        return DatagramFailure::Fail;
    case ECONNRESET:
    case ECONNREFUSED:
        if (d->type == Socket::UdpSocket)
            return DatagramFailure::RetryNow; // an ICMP port-unreachable from an earlier datagram
        d->setError(Socket::ConnectionRefusedError, SocketPrivate::ConnectionResetErrorString);
        d->abort();
        return DatagramFailure::Fail;
    default:
        d->setError(Socket::UnknownSocketError, SocketPrivate::UnknownSocketErrorString);
        return DatagramFailure::Fail;
    }
}

// Only EINTR retries and only EAGAIN waits. Unlike stream send(), ENOBUFS fails here. No case
// aborts, so a datagram socket stays usable after any send failure.
static DatagramFailure sendFailure(SocketPrivate *d, int err)
{
    switch (err) {
    case EINTR:
        return DatagramFailure::RetryNow;
    case EAGAIN:
        return DatagramFailure::WaitForReady;
    case EACCES:
    case ENOTSOCK:
    case EAFNOSUPPORT:
    case EADDRNOTAVAIL:
    case ENOBUFS:
        d->setError(Socket::SocketAccessError, SocketPrivate::AccessErrorString);
        return DatagramFailure::Fail;
    case EDESTADDRREQ:
    case ECONNRESET:
    case ENOTCONN:
    case ESHUTDOWN:
    case EPIPE:
        d->setError(Socket::UnsupportedSocketOperationError, SocketPrivate::OperationUnsupportedErrorString);
        return DatagramFailure::Fail;
    case EMSGSIZE:
        d->setError(Socket::DatagramTooLargeError, SocketPrivate::DatagramTooLargeErrorString);
        return DatagramFailure::Fail;
    default:
        d->setError(Socket::NetworkError, SocketPrivate::SendDatagramErrorString);
        return DatagramFailure::Fail;
    }
}

// Receives one datagram. The kernel drops bytes past `size`, and the result is capped at `size`. A
// failed wait returns -1, as does any failure, with no partial count. The sender's address and
// port are written only on success.
qint32 SocketPrivate::recvfrom(char *data, qint32 size, HostAddress *addr, quint16 *port)
{
    if (!checkState() || size < 0)
        return -1;
    QSharedPointer<SocketShared> keep = shared;
    char scratch;
    // Size 0 still consumes a datagram. For example, a 12-byte datagram puts 1 byte into scratch,
    // r is 1, and min(1, 0) returns 0.
    char *buf = size ? data : &scratch;
    const size_t bufSize = size ? size_t(size) : 1;
    while (checkState()) {
        SockAddr sa;
        socklen_t len = sizeof(sa);
        const ssize_t r = ::recvfrom(int(fd), buf, bufSize, 0, &sa.a, &len);
        if (r > 0) {
            readSockAddr(sa, addr, port);
            return qMin(qint32(r), size);
        }
        if (r == 0) {
            // An empty datagram is consumed and the loop reads on, so an empty datagram is never
            // returned as a result.
            if (type == Socket::UdpSocket)
                continue; // an empty datagram wakes nobody
            // On a stream, nothing read is the orderly end.
            setError(Socket::RemoteHostClosedError, RemoteHostClosedErrorString);
            abort();
            return 0;
        }
        switch (receiveFailure(this, errno)) {
        case DatagramFailure::RetryNow:
            continue;
        case DatagramFailure::WaitForReady:
            // This path waits on its own, so the hint is cleared; otherwise a later TCP recv() or
            // recvfromMany() would wait again before trying.
            keep->readDrained = false;
            if (!waitForReady(keep->readWait, EventLoopCoroutine::Read) || keep->gone)
                return -1;
            continue;
        case DatagramFailure::Fail:
            return -1;
        }
    }
    // Reached when the socket became unusable, for example when it was closed during a wait.
    setError(Socket::SocketAccessError, AccessErrorString);
    return -1;
}

// Fills up to MaxDatagramBatch entries with one recvmmsg(). Each entry's size is its room on entry
// and the received length on return. Returns the number filled and leaves the entries past that
// untouched. A non-UDP socket reads into the first entry only, through recvfrom().
int SocketPrivate::recvfromMany(SocketDatagram *datagrams, int count)
{
    if (!checkState() || count <= 0 || !datagrams)
        return -1;
    for (int i = 0; i < count; ++i) {
        // All entries are checked before any is used. A negative size, or a non-zero room without
        // data, rejects the whole call with -1 and no error set.
        if (datagrams[i].size < 0 || (datagrams[i].size > 0 && !datagrams[i].data))
            return -1;
    }
    if (type != Socket::UdpSocket) {
        SocketDatagram &one = datagrams[0];
        const qint32 n = recvfrom(one.data, one.size, &one.address, &one.port);
        if (n < 0)
            return -1;
        one.size = n;
        return 1;
    }
    // For example, 100 entries ask for 64, and the caller calls again for the rest.
    count = qMin(count, MaxDatagramBatch);
    QSharedPointer<SocketShared> keep = shared;
    // This is set when the last batch returned fewer datagrams than asked, which is taken to mean
    // the queue was emptied.
    if (keep->readDrained) {
        keep->readDrained = false;
        // Where nobody can wait (the loop itself) the read is simply tried.
        if (!waitForReady(keep->readWait, EventLoopCoroutine::Read) && (keep->gone || !checkState()))
            return -1;
        if (keep->gone)
            return -1;
    }
    SockAddr names[MaxDatagramBatch];
    iovec iov[MaxDatagramBatch];
    mmsghdr messages[MaxDatagramBatch];
    char scratch;
    while (checkState()) {
        // Rebuilt on each pass because the kernel writes msg_len and msg_namelen back into the
        // headers.
        memset(messages, 0, sizeof(mmsghdr) * size_t(count));
        for (int i = 0; i < count; ++i) {
            // A zero-size entry points at the scratch byte, so its datagram is still taken and
            // reported with length 0.
            iov[i].iov_base = datagrams[i].size ? datagrams[i].data : &scratch;
            iov[i].iov_len = datagrams[i].size ? size_t(datagrams[i].size) : 1;
            messages[i].msg_hdr.msg_name = &names[i];
            messages[i].msg_hdr.msg_namelen = sizeof(names[i]);
            messages[i].msg_hdr.msg_iov = &iov[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        // No flags and no timeout: on the non-blocking descriptor this returns what is queued, or
        // fails with EAGAIN.
        const int r = ::recvmmsg(int(fd), messages, unsigned(count), 0, nullptr);
        if (r > 0) {
            for (int i = 0; i < r; ++i) {
                // Empty datagrams come back empty; a longer one than the room
                // is cut, as recvfrom() cuts it.
                datagrams[i].size = qMin(qint32(messages[i].msg_len), datagrams[i].size);
                readSockAddr(names[i], &datagrams[i].address, &datagrams[i].port);
            }
            // For example, 64 asked and 10 returned means the next call waits for readability
            // before trying.
            keep->readDrained = r < count;
            return r;
        }
        // A zero result is retried like EINTR.
        switch (r < 0 ? receiveFailure(this, errno) : DatagramFailure::RetryNow) {
        case DatagramFailure::RetryNow:
            continue;
        case DatagramFailure::WaitForReady:
            if (!waitForReady(keep->readWait, EventLoopCoroutine::Read) || keep->gone)
                return -1;
            continue;
        case DatagramFailure::Fail:
            return -1;
        }
    }
    setError(Socket::SocketAccessError, AccessErrorString);
    return -1;
}

// Runs after each successful datagram send. It calls getsockname() only while localPort is 0 and
// the state is unconnected, so it costs one system call for the first datagram and none after.
void SocketPrivate::learnImplicitBind()
{
    if (localPort == 0 && state == Socket::UnconnectedState) {
        // The system bound the socket implicitly; learn where.
        SockAddr local;
        socklen_t localLen = sizeof(local);
        if (::getsockname(int(fd), &local.a, &localLen) == 0)
            readSockAddr(local, &localAddress, &localPort);
    }
}

// Sends one datagram of `size` bytes. A zero or negative size returns -1 without a system call,
// and the address must suit the socket's family, as makeSockAddr() requires. Every failure returns
// -1.
qint32 SocketPrivate::sendto(const char *data, qint32 size, const HostAddress &addr, quint16 port)
{
    if (!checkState() || size <= 0)
        return -1;
    SockAddr sa;
    socklen_t len;
    if (!makeSockAddr(this, addr, port, &sa, &len))
        return -1;
    QSharedPointer<SocketShared> keep = shared;
    for (;;) {
        if (!checkState()) {
            setError(Socket::SocketAccessError, AccessErrorString);
            return -1;
        }
        // A datagram socket sends the datagram whole or fails, so `w` on success is the datagram's
        // size.
        const ssize_t w = ::sendto(int(fd), data, size_t(size), MSG_NOSIGNAL, &sa.a, len);
        if (w >= 0) {
            learnImplicitBind();
            return qint32(w);
        }
        switch (sendFailure(this, errno)) {
        case DatagramFailure::RetryNow:
            continue;
        case DatagramFailure::WaitForReady:
            if (!waitForReady(keep->writeWait, EventLoopCoroutine::Write) || keep->gone)
                return -1;
            continue;
        case DatagramFailure::Fail:
            return -1;
        }
    }
}

// Sends each piece as its own datagram to one address, in batches of MaxDatagramBatch through
// sendmmsg(). Returns the number sent; after partial progress a failure returns that count rather
// than -1. A zero-size or null piece rejects the whole call with -1 before anything is sent.
int SocketPrivate::sendtoMany(const SocketPiece *datagrams, int count, const HostAddress &addr, quint16 port)
{
    if (!checkState() || count <= 0 || !datagrams)
        return -1;
    for (int i = 0; i < count; ++i) {
        if (datagrams[i].size <= 0 || !datagrams[i].data)
            return -1;
    }
    SockAddr sa;
    socklen_t len;
    if (!makeSockAddr(this, addr, port, &sa, &len))
        return -1;
    QSharedPointer<SocketShared> keep = shared;
    iovec iov[MaxDatagramBatch];
    mmsghdr messages[MaxDatagramBatch];
    int sent = 0;
    while (sent < count) {
        if (!checkState()) {
            setError(Socket::SocketAccessError, AccessErrorString);
            return sent > 0 ? sent : -1;
        }
        // For example, 150 datagrams go as 64, 64 and 22. A short batch just continues from the
        // first unsent datagram.
        const int n = qMin(count - sent, MaxDatagramBatch);
        memset(messages, 0, sizeof(mmsghdr) * size_t(n));
        for (int i = 0; i < n; ++i) {
            iov[i].iov_base = const_cast<char *>(datagrams[sent + i].data);
            iov[i].iov_len = size_t(datagrams[sent + i].size);
            // Every header points at the same destination, which the kernel only reads.
            messages[i].msg_hdr.msg_name = &sa;
            messages[i].msg_hdr.msg_namelen = len;
            messages[i].msg_hdr.msg_iov = &iov[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int r = ::sendmmsg(int(fd), messages, unsigned(n), MSG_NOSIGNAL);
        if (r > 0) {
            learnImplicitBind();
            // A datagram goes whole or not at all.
            sent += r;
            continue;
        }
        // A zero result sends nothing and sets no errno, so it is treated as a failure with a send
        // error recorded here.
        DatagramFailure failure = DatagramFailure::Fail;
        if (r < 0)
            failure = sendFailure(this, errno);
        else
            setError(Socket::NetworkError, SendDatagramErrorString);
        switch (failure) {
        case DatagramFailure::RetryNow:
            continue;
        case DatagramFailure::WaitForReady:
            if (!waitForReady(keep->writeWait, EventLoopCoroutine::Write) || keep->gone)
                return sent > 0 ? sent : -1;
            continue;
        case DatagramFailure::Fail:
            return sent > 0 ? sent : -1;
        }
    }
    return sent;
}

// Level and name of a socket option for this socket's family; false for the
// options that are not supported.
static bool optionName(Socket::SocketOption option, HostAddress::NetworkLayerProtocol protocol, int *level, int *name)
{
    const bool v6 = protocol == HostAddress::IPv6Protocol;
    switch (option) {
    case Socket::BroadcastSocketOption:
        *level = SOL_SOCKET, *name = SO_BROADCAST;
        return true;
    case Socket::AddressReusable:
        *level = SOL_SOCKET, *name = SO_REUSEADDR;
        return true;
    case Socket::ReceiveOutOfBandData:
        *level = SOL_SOCKET, *name = SO_OOBINLINE;
        return true;
    case Socket::ReceivePacketInformation:
        *level = v6 ? IPPROTO_IPV6 : IPPROTO_IP, *name = v6 ? IPV6_RECVPKTINFO : IP_PKTINFO;
        return true;
    case Socket::ReceiveHopLimit:
        *level = v6 ? IPPROTO_IPV6 : IPPROTO_IP, *name = v6 ? IPV6_RECVHOPLIMIT : IP_RECVTTL;
        return true;
    case Socket::LowDelayOption:
        *level = IPPROTO_TCP, *name = TCP_NODELAY;
        return true;
    case Socket::KeepAliveOption:
        *level = SOL_SOCKET, *name = SO_KEEPALIVE;
        return true;
    case Socket::MulticastTtlOption:
        *level = v6 ? IPPROTO_IPV6 : IPPROTO_IP, *name = v6 ? IPV6_MULTICAST_HOPS : IP_MULTICAST_TTL;
        return true;
    case Socket::MulticastLoopbackOption:
        *level = v6 ? IPPROTO_IPV6 : IPPROTO_IP, *name = v6 ? IPV6_MULTICAST_LOOP : IP_MULTICAST_LOOP;
        return true;
    case Socket::SendBufferSizeSocketOption:
        *level = SOL_SOCKET, *name = SO_SNDBUF;
        return true;
    case Socket::ReceiveBufferSizeSocketOption:
        *level = SOL_SOCKET, *name = SO_RCVBUF;
        return true;
    case Socket::TypeOfServiceOption:
    case Socket::MaxStreamsSocketOption:
    case Socket::NonBlockingSocketOption:
    case Socket::BindExclusively: // Linux has no exclusive address use
    default:
        return false;
    }
}

// Every option is passed to the kernel as an int. Only an option the kernel accepted is recorded
// in appliedOptions, where a later call for the same option replaces the value.
bool SocketPrivate::setOption(Socket::SocketOption option, const QVariant &value)
{
    if (!checkState())
        return false;
    int level, name;
    if (!optionName(option, protocol, &level, &name))
        return false;
    // A value that does not convert to int is sent as 0.
    const int v = value.toInt();
    if (::setsockopt(int(fd), level, name, &v, sizeof(v)) != 0)
        return false;
    appliedOptions.insert(option, v);
    return true;
}

// Returns -1 for an unusable socket, an unsupported option or a failed getsockopt(); otherwise it
// returns the kernel's int value.
QVariant SocketPrivate::option(Socket::SocketOption option) const
{
    if (!checkState())
        return -1;
    int level, name;
    if (!optionName(option, protocol, &level, &name))
        return -1;
    int v = 0;
    socklen_t len = sizeof(v);
    if (::getsockopt(int(fd), level, name, &v, &len) != 0)
        return -1;
    // Some IPv4 multicast options answer with a single byte.
    if (len == 1)
        v = *reinterpret_cast<unsigned char *>(&v);
    return v;
}

// IPv4 multicast calls name the interface by one of its addresses, so the first IPv4 address
// listed is used. A null HostAddress means the interface has none.
static HostAddress firstIPv4(const NetworkInterface &iface)
{
    const QList<NetworkAddressEntry> entries = iface.addressEntries();
    for (const NetworkAddressEntry &entry : entries) {
        if (entry.ip().protocol() == HostAddress::IPv4Protocol)
            return entry.ip();
    }
    return HostAddress();
}

// IPv6 names the interface by index. IPv4 needs an interface address: an interface without IPv4
// fails with NetworkUnreachableErrorString, and an invalid interface passes INADDR_ANY, which
// leaves the choice to the kernel.
bool SocketPrivate::setMulticastMembership(bool join, const HostAddress &group, const NetworkInterface &iface)
{
    if (!checkState())
        return false;
    int rc;
    if (protocol == HostAddress::IPv6Protocol) {
        ipv6_mreq mreq;
        memset(&mreq, 0, sizeof(mreq));
        const IPv6Address bytes = group.toIPv6Address();
        memcpy(&mreq.ipv6mr_multiaddr, bytes.c, 16);
        mreq.ipv6mr_interface = uint(iface.index());
        rc = ::setsockopt(int(fd), IPPROTO_IPV6, join ? IPV6_JOIN_GROUP : IPV6_LEAVE_GROUP, &mreq, sizeof(mreq));
    } else {
        ip_mreq mreq;
        memset(&mreq, 0, sizeof(mreq));
        mreq.imr_multiaddr.s_addr = htonl(group.toIPv4Address());
        if (iface.isValid()) {
            const HostAddress first = firstIPv4(iface);
            if (first.isNull()) {
                setError(Socket::NetworkError, NetworkUnreachableErrorString);
                return false;
            }
            mreq.imr_interface.s_addr = htonl(first.toIPv4Address());
        } else {
            mreq.imr_interface.s_addr = htonl(INADDR_ANY);
        }
        rc = ::setsockopt(int(fd), IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &mreq, sizeof(mreq));
    }
    if (rc != 0) {
        switch (errno) {
        case ENOPROTOOPT:
            setError(Socket::UnsupportedSocketOperationError, OperationUnsupportedErrorString);
            break;
        case EADDRNOTAVAIL:
            setError(Socket::SocketAddressNotAvailableError, AddressNotAvailableErrorString);
            break;
        default:
            setError(Socket::UnknownSocketError, UnknownSocketErrorString);
            break;
        }
        return false;
    }
    return true;
}

// Reads back the interface for outgoing multicast: by index on IPv6, and on IPv4 by address,
// looked up among all interfaces. An unset value (index 0 or INADDR_ANY) or an address no
// interface carries gives an invalid NetworkInterface.
NetworkInterface SocketPrivate::multicastInterface() const
{
    if (!checkState())
        return NetworkInterface();
    if (protocol == HostAddress::IPv6Protocol) {
        uint index = 0;
        socklen_t len = sizeof(index);
        if (::getsockopt(int(fd), IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, &len) == 0 && index)
            return NetworkInterface::interfaceFromIndex(int(index));
        return NetworkInterface();
    }
    in_addr v;
    socklen_t len = sizeof(v);
    if (::getsockopt(int(fd), IPPROTO_IP, IP_MULTICAST_IF, &v, &len) != 0 || v.s_addr == INADDR_ANY)
        return NetworkInterface();
    const HostAddress wanted(ntohl(v.s_addr));
    const QList<NetworkInterface> all = NetworkInterface::allInterfaces();
    for (const NetworkInterface &iface : all) {
        for (const NetworkAddressEntry &entry : iface.addressEntries()) {
            if (entry.ip() == wanted)
                return iface;
        }
    }
    return NetworkInterface();
}

// On IPv4, an invalid interface or one without an IPv4 address resets to INADDR_ANY instead of
// failing, unlike setMulticastMembership().
bool SocketPrivate::setMulticastInterface(const NetworkInterface &iface)
{
    if (!checkState())
        return false;
    if (protocol == HostAddress::IPv6Protocol) {
        uint index = uint(iface.index());
        return ::setsockopt(int(fd), IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof(index)) == 0;
    }
    in_addr v;
    v.s_addr = htonl(INADDR_ANY);
    if (iface.isValid()) {
        const HostAddress first = firstIPv4(iface);
        if (!first.isNull())
            v.s_addr = htonl(first.toIPv4Address());
    }
    return ::setsockopt(int(fd), IPPROTO_IP, IP_MULTICAST_IF, &v, sizeof(v)) == 0;
}

} // namespace ovix
