/*
 * Implements an in-memory socket pair from two shared pipes, each written by one end and read by
 * the other. recv waits on the incoming pipe's Event until data arrives or the pipe closes, then
 * cuts the read by the per-read cap and the read budget. send appends to the outgoing pipe and
 * sets its Event. close marks the outgoing pipe closed and sets both Events, so readers blocked on
 * either end check their state again. The recvall/sendall loops and the QByteArray overloads all
 * go through recv and send.
 */
#include "memory_socket.h"

#include <stdexcept>

namespace ovixtest {

using namespace ovix;

// State the two ends share for one direction: bytes written and not read yet, whether the writer
// closed, and the Event a waiting reader blocks on.
struct MemoryPipe
{
    QByteArray data;
    bool closed = false;
    Event readable;
};

// Closing here marks the peer's incoming pipe closed, so a reader on the other end gets end of
// stream instead of waiting on it.
MemorySocket::~MemorySocket()
{
    close();
}

// Crosses the pipes so that a's outgoing is b's incoming and the reverse. Ports 1 and 2 only make
// the two ends' addresses differ and mirror each other.
QPair<QSharedPointer<MemorySocket>, QSharedPointer<MemorySocket>> MemorySocket::makePair()
{
    QSharedPointer<MemorySocket> a(new MemorySocket);
    QSharedPointer<MemorySocket> b(new MemorySocket);
    auto ab = QSharedPointer<MemoryPipe>::create();
    auto ba = QSharedPointer<MemoryPipe>::create();
    a->outgoing = ab;
    b->incoming = ab;
    b->outgoing = ba;
    a->incoming = ba;
    a->ourPort = b->theirPort = 1;
    b->ourPort = a->theirPort = 2;
    return qMakePair(a, b);
}

int MemorySocket::pendingBytes() const
{
    return incoming->data.size();
}

void MemorySocket::close()
{
    // abort() also calls close(), and so does the destructor, so a second call must do nothing.
    if (closedHere)
        return;
    closedHere = true;
    outgoing->closed = true;
    outgoing->readable.set();
    // Our own readers wake up too and find the stream closed.
    incoming->readable.set();
}

Socket::SocketState MemorySocket::state() const
{
    return closedHere ? Socket::UnconnectedState : Socket::ConnectedState;
}

QString MemorySocket::localAddressURI() const
{
    return QStringLiteral("memory://127.0.0.1:%1").arg(ourPort);
}

QString MemorySocket::peerAddressURI() const
{
    return QStringLiteral("memory://127.0.0.1:%1").arg(theirPort);
}

void MemorySocket::fail(const QString &why)
{
    errorCode = Socket::NetworkError;
    errorText = why;
}

qint32 MemorySocket::recv(char *data, qint32 size)
{
    // A size of 0 returns 0 and a negative size returns -1, before any injected fault is used up.
    if (size <= 0)
        return size == 0 ? 0 : -1;
    // The local shared pointer keeps the pipe alive while this coroutine waits.
    QSharedPointer<MemoryPipe> pipe = incoming;
    if (readThrows) {
        readThrows = false;
        throw std::runtime_error("memory socket read fault");
    }
    // The order of the checks matters. A close on this end wins over everything, and bytes still
    // buffered are read before the peer's close is reported as 0.
    for (;;) {
        if (closedHere) {
            fail(QStringLiteral("Permission denied"));
            return -1;
        }
        if (readBudget == 0) {
            fail(QStringLiteral("Connection reset by peer"));
            return -1;
        }
        if (!pipe->data.isEmpty())
            break;
        if (pipe->closed) {
            errorCode = Socket::RemoteHostClosedError;
            errorText = QStringLiteral("The remote host closed the connection");
            return 0;
        }
        // The Event is cleared before waiting, so a set() left from an earlier write does not
        // return at once. A failed wait gives -1 and sets no error.
        pipe->readable.clear();
        if (!pipe->readable.wait())
            return -1;
    }
    // Example: 10 bytes pending, size 8, bytesPerRead 3, readBudget 5. Then n = min(8, 10) = 8,
    // cut to 3, and still 3 under the budget; the budget becomes 2.
    qint32 n = qMin(size, pipe->data.size());
    if (bytesPerRead > 0)
        n = qMin(n, bytesPerRead);
    // A positive budget caps the read so that it reaches exactly 0, and the next call fails with a
    // connection reset.
    if (readBudget > 0)
        n = qint32(qMin<qint64>(n, readBudget));
    memcpy(data, pipe->data.constData(), size_t(n));
    pipe->data.remove(0, n);
    if (readBudget > 0)
        readBudget -= n;
    return n;
}

// Example: size 10, the peer writes 6 bytes and closes. The call returns 6, and the next call
// returns 0.
qint32 MemorySocket::recvall(char *data, qint32 size)
{
    qint32 total = 0;
    while (total < size) {
        const qint32 n = recv(data + total, size - total);
        if (n <= 0)
            return total > 0 ? total : n;
        total += n;
    }
    return total;
}

// Send checks, in order: a pending throw, a close on either end, a non-positive size, an exhausted
// budget. With a budget of 4 and a size of 10, it appends 4 bytes and returns 4, and the next send
// fails.
qint32 MemorySocket::send(const char *data, qint32 size)
{
    if (writeThrows) {
        writeThrows = false;
        throw std::runtime_error("memory socket write fault");
    }
    if (closedHere || outgoing->closed) {
        fail(QStringLiteral("Unable to write"));
        return -1;
    }
    if (size <= 0)
        return -1;
    if (writeBudget == 0) {
        fail(QStringLiteral("Unable to write"));
        return -1;
    }
    qint32 n = size;
    if (writeBudget > 0) {
        n = qint32(qMin<qint64>(n, writeBudget));
        writeBudget -= n;
    }
    outgoing->data.append(data, n);
    outgoing->readable.set();
    return n;
}

// Unlike recvall, this returns -1, not 0, when nothing at all was sent.
qint32 MemorySocket::sendall(const char *data, qint32 size)
{
    qint32 total = 0;
    while (total < size) {
        const qint32 n = send(data + total, size - total);
        if (n <= 0)
            return total > 0 ? total : -1;
        total += n;
    }
    return total;
}

// Allocates size bytes (none when size is negative) and shrinks to the count read, so an error or
// end of stream gives an empty array.
QByteArray MemorySocket::recv(qint32 size)
{
    QByteArray buf(qMax(size, 0), Qt::Uninitialized);
    const qint32 n = recv(buf.data(), size);
    buf.resize(qMax(n, 0));
    return buf;
}

QByteArray MemorySocket::recvall(qint32 size)
{
    QByteArray buf(qMax(size, 0), Qt::Uninitialized);
    const qint32 n = recvall(buf.data(), size);
    buf.resize(qMax(n, 0));
    return buf;
}

} // namespace ovixtest
