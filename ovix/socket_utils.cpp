/*
 * Provides the generic piece-joining sendallv of SocketLike, the SocketLikeImpl adapter that
 * passes every call straight to a shared Socket, and the pair of functions that wrap a Socket into
 * a SocketLike and unwrap it again. A Socket wrapped by asSocketLike stays reachable through the
 * adapter's public field, which is how convertSocketLikeToSocket returns it; a stream of any other
 * type converts to null.
 */
#include "ovix/socket_utils.h"
#include "ovix/socket_p.h"

namespace ovix {

namespace {

// Pieces are joined into one sendall() up to this size; a piece as large is
// handed over as it is, which spares copying it.
constexpr qint32 JoinedPieceBytes = 64 * 1024;

} // namespace

qint32 SocketLike::sendallv(const SocketPiece *pieces, int count)
{
    const qint32 total = totalOfPieces(pieces, count);
    if (total <= 0)
        return -1;
    // A lone piece goes to sendall() without any copy, and its result, short or not, is returned
    // unchanged.
    if (count == 1)
        return sendall(pieces[0].data, pieces[0].size);
    // Example: pieces of 100, 200 and 300 bytes make a 600-byte total, so 600 bytes are reserved
    // and all three leave in one sendall() of 600 at the end.
    QByteArray joined;
    // Kept across the runs below: resize(0) then leaves the room in place.
    joined.reserve(qMin(total, JoinedPieceBytes));
    qint32 sent = 0;
    // False once a write fell short; `sent` then counts what went out.
    auto write = [this, &sent](const char *data, qint32 size) {
        const qint32 n = sendall(data, size);
        // Only positive results add to sent, so a call that returns -1 leaves the count as it was.
        if (n > 0)
            sent += n;
        return n == size;
    };
    for (int i = 0; i < count; ++i) {
        const SocketPiece &piece = pieces[i];
        // Pieces with no bytes add nothing to the stream and are passed over.
        if (piece.size <= 0)
            continue;
        // The bytes joined so far go out first, which keeps the stream's order: pieces of 1000,
        // 70000 and 500 bytes become sendall(1000), sendall(70000), then sendall(500) at the end.
        if (piece.size >= JoinedPieceBytes) {
            if (!joined.isEmpty() && !write(joined.constData(), joined.size()))
                return sent > 0 ? sent : -1;
            joined.resize(0);
            if (!write(piece.data, piece.size))
                return sent > 0 ? sent : -1;
            continue;
        }
        // A piece that would push the run past the limit flushes the run first: with 60000 bytes
        // joined, a 10000-byte piece sends the 60000 and starts a new run with itself.
        if (joined.size() + piece.size > JoinedPieceBytes) {
            if (!write(joined.constData(), joined.size()))
                return sent > 0 ? sent : -1;
            joined.resize(0);
        }
        joined.append(piece.data, piece.size);
    }
    // The last run, whatever its size, is sent here.
    if (!joined.isEmpty() && !write(joined.constData(), joined.size()))
        return sent > 0 ? sent : -1;
    return sent;
}

SocketLikeImpl::SocketLikeImpl(QSharedPointer<Socket> s)
    : s(s)
{
}

SocketLikeImpl::~SocketLikeImpl() = default;

void SocketLikeImpl::close()
{
    s->close();
}

Socket::SocketError SocketLikeImpl::error() const
{
    return s->error();
}

QString SocketLikeImpl::errorString() const
{
    return s->errorString();
}

bool SocketLikeImpl::isValid() const
{
    return s->isValid();
}

HostAddress SocketLikeImpl::localAddress() const
{
    return s->localAddress();
}

quint16 SocketLikeImpl::localPort() const
{
    return s->localPort();
}

HostAddress SocketLikeImpl::peerAddress() const
{
    return s->peerAddress();
}

QString SocketLikeImpl::peerName() const
{
    return s->peerName();
}

quint16 SocketLikeImpl::peerPort() const
{
    return s->peerPort();
}

qintptr SocketLikeImpl::fileno() const
{
    return s->fileno();
}

Socket::SocketType SocketLikeImpl::type() const
{
    return s->type();
}

Socket::SocketState SocketLikeImpl::state() const
{
    return s->state();
}

HostAddress::NetworkLayerProtocol SocketLikeImpl::protocol() const
{
    return s->protocol();
}

QString SocketLikeImpl::localAddressURI() const
{
    return s->localAddressURI();
}

QString SocketLikeImpl::peerAddressURI() const
{
    return s->peerAddressURI();
}

// A failed accept yields a null stream; otherwise the new Socket is owned by the shared pointer
// that asSocketLike creates for it.
QSharedPointer<SocketLike> SocketLikeImpl::accept()
{
    Socket *r = s->accept();
    if (!r)
        return QSharedPointer<SocketLike>();
    return asSocketLike(r);
}

Socket *SocketLikeImpl::acceptRaw()
{
    return s->accept();
}

bool SocketLikeImpl::bind(const HostAddress &address, quint16 port, Socket::BindMode mode)
{
    return s->bind(address, port, mode);
}

bool SocketLikeImpl::bind(quint16 port, Socket::BindMode mode)
{
    return s->bind(port, mode);
}

bool SocketLikeImpl::connect(const HostAddress &addr, quint16 port)
{
    return s->connect(addr, port);
}

bool SocketLikeImpl::connect(const QString &hostName, quint16 port, QSharedPointer<SocketDnsCache> dnsCache)
{
    return s->connect(hostName, port, dnsCache);
}

void SocketLikeImpl::abort()
{
    s->abort();
}

bool SocketLikeImpl::listen(int backlog)
{
    return s->listen(backlog);
}

bool SocketLikeImpl::setOption(Socket::SocketOption option, const QVariant &value)
{
    return s->setOption(option, value);
}

QVariant SocketLikeImpl::option(Socket::SocketOption option) const
{
    return s->option(option);
}

qint32 SocketLikeImpl::recv(char *data, qint32 size)
{
    return s->recv(data, size);
}

qint32 SocketLikeImpl::recvall(char *data, qint32 size)
{
    return s->recvall(data, size);
}

qint32 SocketLikeImpl::send(const char *data, qint32 size)
{
    return s->send(data, size);
}

qint32 SocketLikeImpl::sendall(const char *data, qint32 size)
{
    return s->sendall(data, size);
}

QByteArray SocketLikeImpl::recv(qint32 size)
{
    return s->recv(size);
}

QByteArray SocketLikeImpl::recvall(qint32 size)
{
    return s->recvall(size);
}

qint32 SocketLikeImpl::send(const QByteArray &data)
{
    return s->send(data);
}

qint32 SocketLikeImpl::sendall(const QByteArray &data)
{
    return s->sendall(data);
}

// Forwards to the Socket's own sendallv instead of the joining version in the base class.
qint32 SocketLikeImpl::sendallv(const SocketPiece *pieces, int count)
{
    return s->sendallv(pieces, count);
}

QSharedPointer<SocketLike> asSocketLike(QSharedPointer<Socket> s)
{
    if (s.isNull())
        return QSharedPointer<SocketLike>();
    return QSharedPointer<SocketLikeImpl>::create(s);
}

// The cast succeeds only for a SocketLikeImpl; any other stream, such as a TLS one, gives null.
QSharedPointer<Socket> convertSocketLikeToSocket(QSharedPointer<SocketLike> socket)
{
    QSharedPointer<SocketLikeImpl> impl = socket.dynamicCast<SocketLikeImpl>();
    return impl ? impl->s : QSharedPointer<Socket>();
}

} // namespace ovix
