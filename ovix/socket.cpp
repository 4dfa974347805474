/*
 * Implements the coroutine socket. Each public Socket call that reads or writes first takes the
 * shared read or write lock, gives up if the socket is already gone, and only then forwards to
 * SocketPrivate. SocketPrivate issues the system call and parks the coroutine through
 * waitForReady() or sleepUnlessClosed(). Waits are kept in shared SocketIoWait records that can
 * outlive the socket, so wake-ups arriving after a close or destruction still find them and check
 * the waiting flag and generation. Connecting by name takes literal addresses directly, otherwise
 * asks a SocketDnsCache or a worker thread, and puts the prior state back if interrupted.
 */
#include "ovix/socket_p.h"
#include "ovix/socket_utils.h"
#include "ovix/coroutine_utils.h"

#include <QtCore/QUrl>
#include <limits>

// A socket moves Unconnected -> Bound -> Listening, or Unconnected/Bound ->
// HostLookup -> Connecting -> Connected, and back to Unconnected on close or
// abort. The descriptor is non-blocking; every operation tries its system
// call first and waits for readiness only when the call would block. The
// first error on a TCP socket is final: checkState() refuses everything
// after it.

namespace ovix {

Q_LOGGING_CATEGORY(logSocket, "ovix.socket")

static const char *const errorStrings[] = {
    "Unable to initialize non-blocking socket",
    "Unable to initialize broadcast socket",
    "Attempt to use IPv6 socket on a platform with no IPv6 support",
    "The remote host closed the connection",
    "Network operation timed out",
    "Out of resources",
    "Unsupported socket operation",
    "Protocol type not supported",
    "Invalid socket descriptor",
    "Host unreachable",
    "Network unreachable",
    "Permission denied",
    "Connection timed out",
    "Connection refused",
    "The bound address is already in use",
    "The address is not available",
    "The address is protected",
    "Datagram was too large to send",
    "Unable to send a message",
    "Unable to receive a message",
    "Unable to write",
    "Network error",
    "Another socket is already listening on the same port",
    "Operation on non-socket",
    "The proxy type is invalid for this operation",
    "Temporary error",
    "Network dropped connection on reset",
    "Connection reset by peer",
    "Out of memeory.",
};

// Any code outside the table, negative or past its end, gets a generic text instead of a read
// beyond the array.
void SocketPrivate::setError(Socket::SocketError error, ErrorString errorString)
{
    if (errorString >= 0 && size_t(errorString) < sizeof(errorStrings) / sizeof(errorStrings[0]))
        setError(error, QString::fromLatin1(errorStrings[errorString]));
    else
        setError(error, QStringLiteral("Unknown error"));
}

void SocketPrivate::setError(Socket::SocketError error, const QString &errorString)
{
    this->error = error;
    this->errorString = errorString;
}

namespace {

// Switches back into the coroutine waiting on a socket. The watcher stays
// enabled across waits; when it fires with nobody waiting it turns itself
// off, since the notifier is level-triggered and would fire again at once.
class SocketWakeFunctor : public Functor
{
public:
    // Holds the wait record by shared pointer, so the functor stays usable after the SocketPrivate
    // that made it is destroyed.
    explicit SocketWakeFunctor(const QSharedPointer<SocketIoWait> &wait)
        : wait(wait)
    {
    }
    // Runs each time the watcher fires. A parked coroutine is resumed. Otherwise the watcher is
    // stopped, and waitForReady() starts it again on the next wait.
    void operator()() override
    {
        if (wait->waiting && wait->coroutine) {
            wait->coroutine->yield();
            return;
        }
        // enabled mirrors whether the loop watcher runs, which is how waitForReady() knows it must
        // restart it.
        if (wait->enabled) {
            wait->enabled = false;
            EventLoopCoroutine::get()->stopWatcher(wait->watcherId);
        }
    }
    QSharedPointer<SocketIoWait> wait;
};

} // namespace

// Parks the current coroutine until the descriptor is ready for `event`. Returns false at once for
// a closed descriptor, and otherwise returns the loop's yield() result.
bool SocketPrivate::waitForReady(const QSharedPointer<SocketIoWait> &wait, EventLoopCoroutine::EventType event)
{
    if (fd < 0)
        return false;
    EventLoopCoroutine *loop = EventLoopCoroutine::get();
    // One watcher per wait record is made on first use and reused across waits. closeDescriptor()
    // zeroes watcherId after removing it, so the next wait creates a new one.
    if (!wait->watcherId)
        wait->watcherId = loop->createWatcher(event, fd, new SocketWakeFunctor(wait));
    if (!wait->enabled) {
        loop->startWatcher(wait->watcherId);
        wait->enabled = true;
    }
    BaseCoroutine *current = BaseCoroutine::current();
    // The record remembers which coroutine to resume, and is updated when a different coroutine
    // waits in the same direction.
    if (wait->coroutine.data() != current)
        wait->coroutine = current;
    wait->waiting = true;
    // Bumping the generation voids any callback queued for an earlier wait, such as a sleep timer
    // or a close wake, since both compare generations.
    ++wait->generation;
    // The wait state is shared: `this` may be gone when the switch returns.
    QSharedPointer<SocketIoWait> keep = wait;
    // Clears waiting however yield() returns. It goes through the kept pointer, because `wait` may
    // refer to an object already destroyed.
    struct Reset
    {
        SocketIoWait *w;
        ~Reset() { w->waiting = false; }
    } reset { keep.data() };
    return loop->yield();
}

// Backs off for msecs milliseconds without watching the descriptor, and returns early if
// closeDescriptor() wakes it. Returns false at once when the descriptor is already closed.
bool SocketPrivate::sleepUnlessClosed(const QSharedPointer<SocketIoWait> &wait, int msecs)
{
    if (fd < 0)
        return false;
    EventLoopCoroutine *loop = EventLoopCoroutine::get();
    // The descriptor may well be ready (that is why we back off), so its
    // watcher must not wake us meanwhile.
    if (wait->enabled) {
        loop->stopWatcher(wait->watcherId);
        wait->enabled = false;
    }
    BaseCoroutine *current = BaseCoroutine::current();
    if (wait->coroutine.data() != current)
        wait->coroutine = current;
    wait->waiting = true;
    // The captured generation ties the timer to this one wait: a timer from an older sleep sees a
    // newer generation and does nothing.
    const quint32 generation = ++wait->generation;
    // close() wakes a waiting coroutine the same way; whichever comes first
    // wins, and the generation keeps the other from waking a later wait.
    QSharedPointer<SocketIoWait> keep = wait;
    const int callId = loop->callLater(quint32(msecs), new LambdaFunctor([keep, generation] {
        if (keep->waiting && keep->generation == generation && keep->coroutine)
            keep->coroutine->yield();
    }));
    // Cancels the timer on every return path, including an early wake by close, so it cannot fire
    // into a later wait.
    struct Reset
    {
        SocketIoWait *w;
        EventLoopCoroutine *loop;
        int callId;
        ~Reset()
        {
            w->waiting = false;
            loop->cancelCall(callId);
        }
    } reset { keep.data(), loop, callId };
    return loop->yield();
}

// Closes the native descriptor only after every waiter has been detached from it. Watchers are
// removed, and each waiting coroutine gets a zero-delay wake that resumes it to find fd < 0.
void SocketPrivate::closeDescriptor()
{
    if (fd < 0)
        return;
    // With no current loop, the watcher and waiter steps are skipped and only the descriptor is
    // closed.
    QSharedPointer<EventLoopCoroutine> loop = currentLoop().get();
    if (loop) {
        // Foreign watchers on this descriptor are woken by the loop; ours are
        // removed at once and their waiters woken directly, so that nothing
        // watches a closed descriptor.
        loop->triggerIoWatchers(fd);
        for (const QSharedPointer<SocketIoWait> &w : { shared->readWait, shared->writeWait }) {
            if (w->watcherId) {
                loop->removeWatcher(w->watcherId);
                w->watcherId = 0;
                w->enabled = false;
            }
            if (w->waiting) {
                QSharedPointer<SocketIoWait> ww = w;
                // The wake carries the current generation, so if the coroutine has already left
                // this wait and begun another, this stale wake does nothing.
                const quint32 generation = w->generation;
                loop->callLater(0, new LambdaFunctor([ww, generation] {
                    if (ww->waiting && ww->generation == generation && ww->coroutine)
                        ww->coroutine->yield();
                }));
            }
        }
    }
    closeNativeDescriptor(fd);
    // -1 marks the socket as closed; the wait functions and connect() test fd < 0 for it.
    fd = -1;
}

// Resets the state and both endpoints once the descriptor is gone. The recorded error and
// errorString are kept.
void SocketPrivate::close()
{
    closeDescriptor();
    state = Socket::UnconnectedState;
    localAddress.clear();
    localPort = 0;
    peerAddress.clear();
    peerPort = 0;
}

void SocketPrivate::abort()
{
    close();
}

// Resolves hostName, then tries each address of this socket's family in order until one connects.
// From any state but Unconnected or Bound it returns false at once, without setting an error.
bool SocketPrivate::connect(const QString &hostName, quint16 port, QSharedPointer<SocketDnsCache> dnsCache)
{
    if (state != Socket::UnconnectedState && state != Socket::BoundState)
        return false;
    // Saved so that each attempt, and the Restore guard, can return the socket to its state and
    // bound address from before the call.
    const Socket::SocketState oldState = state;
    const HostAddress boundAddress = localAddress;
    const quint16 boundPort = localPort;
    // Held so the guard and the checks below can still read `gone` if the Socket is deleted while
    // this call is suspended.
    QSharedPointer<SocketShared> keep = shared;
    // A Timeout or a kill may end this while the name resolves or an
    // address is tried. The socket must then be as it was, or no later
    // connect would be accepted; a descriptor left half way through a
    // connection attempt is replaced.
    struct Restore
    {
        SocketPrivate *d;
        QSharedPointer<SocketShared> keep;
        Socket::SocketState oldState;
        HostAddress boundAddress;
        quint16 boundPort;
        ~Restore()
        {
            // A destroyed socket's private part is deleted, so `d` must not be touched.
            if (keep->gone)
                return;
            // Example: killed while trying the second address, the state is Connecting, so the
            // half-used descriptor is replaced. The state then falls back to oldState if it is
            // still transient.
            if (d->state == Socket::ConnectingState)
                d->renewDescriptor(oldState, boundAddress, boundPort);
            if (d->state == Socket::HostLookupState || d->state == Socket::ConnectingState)
                d->state = oldState;
        }
    } restore { this, keep, oldState, boundAddress, boundPort };
    state = Socket::HostLookupState;
    QList<HostAddress> addresses;
    HostAddress literal;
    // A numeric address skips resolution. Otherwise a given cache is asked, or else
    // Socket::resolve() runs the lookup in a thread.
    if (literal.setAddress(hostName))
        addresses.append(literal);
    else if (dnsCache)
        addresses = dnsCache->resolve(hostName);
    else
        addresses = Socket::resolve(hostName);
    // Resolution can yield, so the socket may have been deleted or closed meanwhile.
    if (keep->gone)
        return false;
    if (fd < 0) {
        // Closed while the name resolved: it stays closed.
        setError(Socket::SocketAccessError, AccessErrorString);
        return false;
    }
    if (addresses.isEmpty()) {
        state = oldState;
        setError(Socket::HostNotFoundError, QStringLiteral("Host not found."));
        return false;
    }
    // tried is set by the first address of the right family. The first attempt uses the existing
    // descriptor, and every later one gets a fresh descriptor.
    bool tried = false;
    for (const HostAddress &address : addresses) {
        // An address counts as IPv6 only if it reports IPv6Protocol. Addresses of the other family
        // are skipped, not converted.
        const HostAddress::NetworkLayerProtocol family =
                address.protocol() == HostAddress::IPv6Protocol ? HostAddress::IPv6Protocol : HostAddress::IPv4Protocol;
        if (family != protocol)
            continue;
        // A descriptor whose connect failed cannot be used for another, and
        // a TCP socket refuses everything once it has an error.
        if (tried && !renewDescriptor(oldState, boundAddress, boundPort))
            return false;
        tried = true;
        state = oldState;
        if (connect(address, port))
            return true;
        // Closed (or destroyed) while an address was tried: nothing more
        // is tried, and no new descriptor brings the socket back.
        if (keep->gone || fd < 0)
            return false;
    }
    // Reached when no address matched the family or every attempt failed. An error set by a failed
    // attempt is kept; only when none is recorded is the family mismatch reported.
    if (error == Socket::NoError) {
        setError(Socket::UnsupportedSocketOperationError,
                 QStringLiteral("No host with protocol(%1) not found.").arg(int(protocol)));
    }
    state = oldState;
    return false;
}

// ------------------------------------------------------------------ Socket

Socket::Socket(HostAddress::NetworkLayerProtocol protocol, SocketType type)
    : d_ptr(new SocketPrivate(this, protocol, type))
{
}

Socket::Socket(qintptr socketDescriptor)
    : d_ptr(new SocketPrivate(this, socketDescriptor))
{
}

Socket::Socket(SocketPrivate *d)
    : d_ptr(d)
{
    d->q_ptr = this;
}

// Order matters here. busy is read before anything changes, and gone is set before abort(), so
// that every woken waiter and every guard in a suspended call returns without touching the deleted
// private part.
Socket::~Socket()
{
    Q_D(Socket);
    const bool busy = d->shared->readLock.isLocked() || d->shared->writeLock.isLocked();
    d->shared->gone = true;
    d->abort();
    if (busy)
        qCWarning(logSocket) << "socket is deleted while receiving or sending.";
    delete d_ptr;
}

Socket::SocketError Socket::error() const
{
    Q_D(const Socket);
    return d->error;
}

QString Socket::errorString() const
{
    Q_D(const Socket);
    return d->errorString;
}

bool Socket::isValid() const
{
    Q_D(const Socket);
    return d->isValid();
}

HostAddress Socket::localAddress() const
{
    Q_D(const Socket);
    return d->localAddress;
}

quint16 Socket::localPort() const
{
    Q_D(const Socket);
    return d->localPort;
}

HostAddress Socket::peerAddress() const
{
    Q_D(const Socket);
    return d->peerAddress;
}

QString Socket::peerName() const
{
    return QString();
}

quint16 Socket::peerPort() const
{
    Q_D(const Socket);
    return d->peerPort;
}

qintptr Socket::fileno() const
{
    Q_D(const Socket);
    return d->fd;
}

Socket::SocketType Socket::type() const
{
    Q_D(const Socket);
    return d->type;
}

Socket::SocketState Socket::state() const
{
    Q_D(const Socket);
    return d->state;
}

HostAddress::NetworkLayerProtocol Socket::protocol() const
{
    Q_D(const Socket);
    return d->protocol;
}

static QString makeURI(Socket::SocketType type, const HostAddress &address, quint16 port)
{
    const QString scheme = type == Socket::TcpSocket ? QStringLiteral("tcp") : QStringLiteral("udp");
    const QString host = address.protocol() == HostAddress::IPv6Protocol
            ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
            : address.toString();
    return QStringLiteral("%1://%2:%3").arg(scheme, host).arg(port);
}

QString Socket::localAddressURI() const
{
    Q_D(const Socket);
    return makeURI(d->type, d->localAddress, d->localPort);
}

QString Socket::peerAddressURI() const
{
    Q_D(const Socket);
    return makeURI(d->type, d->peerAddress, d->peerPort);
}

// Takes the read lock, so only one coroutine accepts at a time. Returns null if the lock fails or
// the socket is destroyed while waiting for it.
Socket *Socket::accept()
{
    // A local copy keeps the shared record, and its locks, alive while the call is suspended.
    QSharedPointer<SocketShared> shared = d_ptr->shared;
    ScopedLock<Lock> l(shared->readLock);
    // Every I/O call follows the same pattern: lock first, then check gone, because waiting for
    // the lock can outlast the socket.
    if (!l.isSuccess() || shared->gone)
        return nullptr;
    return d_ptr->accept();
}

bool Socket::bind(const HostAddress &address, quint16 port, BindMode mode)
{
    Q_D(Socket);
    return d->bind(address, port, mode);
}

bool Socket::bind(quint16 port, BindMode mode)
{
    Q_D(Socket);
    return d->bind(HostAddress(HostAddress::Any), port, mode);
}

bool Socket::connect(const HostAddress &address, quint16 port)
{
    QSharedPointer<SocketShared> shared = d_ptr->shared;
    ScopedLock<Lock> l(shared->writeLock);
    if (!l.isSuccess() || shared->gone)
        return false;
    return d_ptr->connect(address, port);
}

bool Socket::connect(const QString &hostName, quint16 port, QSharedPointer<SocketDnsCache> dnsCache)
{
    QSharedPointer<SocketShared> shared = d_ptr->shared;
    ScopedLock<Lock> l(shared->writeLock);
    if (!l.isSuccess() || shared->gone)
        return false;
    return d_ptr->connect(hostName, port, dnsCache);
}

void Socket::close()
{
    Q_D(Socket);
    // Kept in case the Socket is deleted while this coroutine waits on its locks.
    QSharedPointer<SocketShared> shared = d->shared;
    d->close();
    // Let the current reader and writer, woken by the close, leave first.
    // Only a coroutine can wait here; the loop itself must not block.
    if (!Coroutine::current())
        return;
    for (Lock *lock : { &shared->readLock, &shared->writeLock }) {
        // acquire(true) suspends this coroutine until the holder lets go. Taking the lock and
        // dropping it at once serves only as a barrier.
        if (lock->isLocked() && lock->acquire(true))
            lock->release();
    }
}

// Unlike close(), this does not wait: a held lock is released directly, and its holder is left to
// find the closed descriptor.
void Socket::abort()
{
    Q_D(Socket);
    d->abort();
    if (d->shared->readLock.isLocked())
        d->shared->readLock.release();
    if (d->shared->writeLock.isLocked())
        d->shared->writeLock.release();
}

bool Socket::listen(int backlog)
{
    Q_D(Socket);
    return d->listen(backlog);
}

bool Socket::setOption(SocketOption option, const QVariant &value)
{
    Q_D(Socket);
    return d->setOption(option, value);
}

QVariant Socket::option(SocketOption option) const
{
    Q_D(const Socket);
    return d->option(option);
}

// Allowed only on a bound UDP socket whose family matches the group's. Each mismatch logs a
// warning and returns false before any option is set.
bool Socket::joinMulticastGroup(const HostAddress &groupAddress, const NetworkInterface &iface)
{
    Q_D(Socket);
    if (d->state != BoundState) {
        qCWarning(logSocket) << "Socket::joinMulticastGroup() should be called only at bound state.";
        return false;
    }
    if (d->type != UdpSocket) {
        qCWarning(logSocket) << "Socket::joinMulticastGroup() only apply to UDP socket type.";
        return false;
    }
    if (d->protocol == HostAddress::IPv6Protocol && groupAddress.protocol() == HostAddress::IPv4Protocol) {
        qCWarning(logSocket) << "Socket is IPv6 but join to an IPv4 group.";
        return false;
    }
    if (d->protocol == HostAddress::IPv4Protocol && groupAddress.protocol() == HostAddress::IPv6Protocol) {
        qCWarning(logSocket) << "Socket is IPv4 but join to an IPv6 group.";
        return false;
    }
    return d->setMulticastMembership(true, groupAddress, iface);
}

// Makes the same checks as joinMulticastGroup(), then drops the membership.
bool Socket::leaveMulticastGroup(const HostAddress &groupAddress, const NetworkInterface &iface)
{
    Q_D(Socket);
    if (d->state != BoundState) {
        qCWarning(logSocket) << "Socket::leaveMulticastGroup() should be called only at bound state.";
        return false;
    }
    if (d->type != UdpSocket) {
        qCWarning(logSocket) << "Socket::leaveMulticastGroup() only apply to UDP socket type.";
        return false;
    }
    if (d->protocol == HostAddress::IPv6Protocol && groupAddress.protocol() == HostAddress::IPv4Protocol) {
        qCWarning(logSocket) << "Socket is IPv6 but leave from an IPv4 group.";
        return false;
    }
    if (d->protocol == HostAddress::IPv4Protocol && groupAddress.protocol() == HostAddress::IPv6Protocol) {
        qCWarning(logSocket) << "Socket is IPv4 but leave from an IPv6 group.";
        return false;
    }
    return d->setMulticastMembership(false, groupAddress, iface);
}

// UDP only; other types log a warning and return a default interface.
NetworkInterface Socket::multicastInterface() const
{
    Q_D(const Socket);
    if (d->type != UdpSocket) {
        qCWarning(logSocket) << "Socket::multicastInterface() only apply to UDP socket type.";
        return NetworkInterface();
    }
    return d->multicastInterface();
}

void Socket::setMulticastInterface(const NetworkInterface &iface)
{
    Q_D(Socket);
    if (d->type != UdpSocket) {
        qCWarning(logSocket) << "Socket::setMulticastInterface() only apply to UDP socket type.";
        return;
    }
    d->setMulticastInterface(iface);
}

qint32 Socket::recv(char *data, qint32 size)
{
    QSharedPointer<SocketShared> shared = d_ptr->shared;
    ScopedLock<Lock> l(shared->readLock);
    if (!l.isSuccess() || shared->gone)
        return -1;
    return d_ptr->recv(data, size, false);
}

qint32 Socket::recvall(char *data, qint32 size)
{
    QSharedPointer<SocketShared> shared = d_ptr->shared;
    ScopedLock<Lock> l(shared->readLock);
    if (!l.isSuccess() || shared->gone)
        return -1;
    return d_ptr->recv(data, size, true);
}

qint32 Socket::send(const char *data, qint32 size)
{
    QSharedPointer<SocketShared> shared = d_ptr->shared;
    ScopedLock<Lock> l(shared->writeLock);
    if (!l.isSuccess() || shared->gone)
        return -1;
    // A zero result is ambiguous. checkState() separates a socket that cannot send, being closed
    // or in error, from one that merely sent nothing, and only the first becomes -1. The check is
    // skipped when the socket was destroyed meanwhile.
    const qint32 n = d_ptr->send(data, size, false);
    if (n == 0 && !shared->gone && !d_ptr->checkState())
        return -1;
    return n;
}

qint32 Socket::sendall(const char *data, qint32 size)
{
    QSharedPointer<SocketShared> shared = d_ptr->shared;
    ScopedLock<Lock> l(shared->writeLock);
    if (!l.isSuccess() || shared->gone)
        return -1;
    return d_ptr->send(data, size, true);
}

// Checks a gather list and sums it in 64 bits. It returns -1 for a negative count, a null array
// with count > 0, a negative size, a non-empty piece with null data, or a total over the qint32
// maximum. Example: sizes 2147483647 and 1 total 2147483648, which is refused rather than wrapped.
qint32 totalOfPieces(const SocketPiece *pieces, int count)
{
    if (count < 0 || (count > 0 && !pieces))
        return -1;
    qint64 total = 0;
    for (int i = 0; i < count; ++i) {
        if (pieces[i].size < 0 || (pieces[i].size > 0 && !pieces[i].data))
            return -1;
        total += pieces[i].size;
        if (total > std::numeric_limits<qint32>::max())
            return -1;
    }
    return qint32(total);
}

qint32 Socket::sendallv(const SocketPiece *pieces, int count)
{
    const qint32 total = totalOfPieces(pieces, count);
    // Zero pieces, or only empty pieces, give a total of 0 and are refused like invalid input,
    // before any lock is taken.
    if (total <= 0)
        return -1;
    QSharedPointer<SocketShared> shared = d_ptr->shared;
    ScopedLock<Lock> l(shared->writeLock);
    if (!l.isSuccess() || shared->gone)
        return -1;
    return d_ptr->send(pieces, count, total, true);
}

qint32 Socket::recvfrom(char *data, qint32 size, HostAddress *addr, quint16 *port)
{
    QSharedPointer<SocketShared> shared = d_ptr->shared;
    ScopedLock<Lock> l(shared->readLock);
    if (!l.isSuccess() || shared->gone)
        return -1;
    return d_ptr->recvfrom(data, size, addr, port);
}

qint32 Socket::sendto(const char *data, qint32 size, const HostAddress &addr, quint16 port)
{
    QSharedPointer<SocketShared> shared = d_ptr->shared;
    ScopedLock<Lock> l(shared->writeLock);
    if (!l.isSuccess() || shared->gone)
        return -1;
    return d_ptr->sendto(data, size, addr, port);
}

int Socket::recvfromMany(SocketDatagram *datagrams, int count)
{
    QSharedPointer<SocketShared> shared = d_ptr->shared;
    ScopedLock<Lock> l(shared->readLock);
    if (!l.isSuccess() || shared->gone)
        return -1;
    return d_ptr->recvfromMany(datagrams, count);
}

int Socket::sendtoMany(const SocketPiece *datagrams, int count, const HostAddress &addr, quint16 port)
{
    QSharedPointer<SocketShared> shared = d_ptr->shared;
    ScopedLock<Lock> l(shared->writeLock);
    if (!l.isSuccess() || shared->gone)
        return -1;
    return d_ptr->sendtoMany(datagrams, count, addr, port);
}

// Returns the bytes actually read, trimmed to length. A size <= 0, an error and a zero-byte read
// all give an empty array.
QByteArray Socket::recvall(qint32 size)
{
    QByteArray bs;
    if (size <= 0)
        return bs;
    bs.resize(size);
    const qint32 n = recvall(bs.data(), size);
    if (n <= 0)
        return QByteArray();
    bs.resize(n);
    return bs;
}

QByteArray Socket::recv(qint32 size)
{
    QByteArray bs;
    if (size <= 0)
        return bs;
    bs.resize(size);
    const qint32 n = recv(bs.data(), size);
    if (n <= 0)
        return QByteArray();
    bs.resize(n);
    return bs;
}

qint32 Socket::send(const QByteArray &data)
{
    return send(data.constData(), data.size());
}

qint32 Socket::sendall(const QByteArray &data)
{
    return sendall(data.constData(), data.size());
}

// Unlike recv(), a size of 0 still reaches the receive call; only a negative size returns early.
QByteArray Socket::recvfrom(qint32 size, HostAddress *addr, quint16 *port)
{
    QByteArray bs;
    if (size < 0)
        return bs;
    bs.resize(size);
    const qint32 n = recvfrom(bs.data(), size, addr, port);
    if (n <= 0)
        return QByteArray();
    bs.resize(n);
    return bs;
}

qint32 Socket::sendto(const QByteArray &data, const HostAddress &addr, quint16 port)
{
    return sendto(data.constData(), data.size(), addr, port);
}

QList<HostAddress> Socket::resolve(const QString &hostName)
{
    HostAddress literal;
    if (literal.setAddress(hostName))
        return QList<HostAddress>() << literal;
    // A name without a valid ASCII form cannot resolve: no thread for it.
    if (QUrl::toAce(hostName).isEmpty())
        return QList<HostAddress>();
    // The resolver blocks its thread; only this coroutine waits for it.
    std::function<QList<HostAddress>()> task = [hostName] { return HostAddress::getHostAddressByName(hostName); };
    // callInThread suspends only the calling coroutine. The lambda captures its own copy of
    // hostName for the other thread.
    return callInThread<QList<HostAddress>>(task);
}

// A thin wrapper over the template, instantiated with Socket.
Socket *Socket::createConnection(const HostAddress &host, quint16 port, Socket::SocketError *error, int allowProtocol)
{
    return ovix::createConnection<Socket>(host, port, error, allowProtocol);
}

Socket *Socket::createConnection(const QString &hostName, quint16 port, Socket::SocketError *error,
                                 QSharedPointer<SocketDnsCache> dnsCache, int allowProtocol)
{
    return ovix::createConnection<Socket>(hostName, port, error, dnsCache, allowProtocol);
}

Socket *Socket::createServer(const HostAddress &host, quint16 port, int backlog)
{
    return ovix::createServer<Socket>(host, port, backlog);
}

// --------------------------------------------------------- SocketDnsCache

SocketDnsCache::SocketDnsCache()
    : d_ptr(new SocketDnsCachePrivate)
{
}

SocketDnsCache::~SocketDnsCache()
{
    delete d_ptr;
}

// Answers from the cache when it holds the name. Otherwise it resolves and stores only non-empty
// results, each at cost 1, so a name that failed is looked up again next time.
QList<HostAddress> SocketDnsCache::resolve(const QString &hostName)
{
    Q_D(SocketDnsCache);
    // The list is owned by the cache, so it is copied out before anything can evict it.
    if (QList<HostAddress> *cached = d->cache.object(hostName))
        return *cached;
    const QList<HostAddress> addresses = Socket::resolve(hostName);
    if (!addresses.isEmpty())
        d->cache.insert(hostName, new QList<HostAddress>(addresses), 1);
    return addresses;
}

// Unlike object(), contains() does not refresh the entry's place in the eviction order.
bool SocketDnsCache::hasHost(const QString &hostName)
{
    Q_D(SocketDnsCache);
    return d->cache.contains(hostName);
}

void SocketDnsCache::addHost(const QString &hostName, const HostAddress &host)
{
    addHost(hostName, QList<HostAddress>() << host);
}

// Replaces any cached entry for the name, and the cache takes ownership of the new list. Unlike
// resolve(), an empty list is stored too.
void SocketDnsCache::addHost(const QString &hostName, const QList<HostAddress> &hosts)
{
    Q_D(SocketDnsCache);
    d->cache.insert(hostName, new QList<HostAddress>(hosts), 1);
}

} // namespace ovix
