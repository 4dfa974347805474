/*
 * Declares SocketLike, the abstract stream interface whose FileLike read and write map onto recv
 * and sendall, the SocketLikeImpl adapter over a shared Socket, and templates that open
 * connections and servers for any socket type built from a network-layer protocol.
 * createConnection takes a literal address or resolves a name, tries each address of an allowed
 * family in turn and returns the first socket that connects, owned by the caller. createServer
 * builds a socket for the host's family and, for a positive backlog, binds it and listens on it. A
 * factory function lets callers such as the TLS socket configure each new socket before it
 * connects.
 */
#pragma once

#include <functional>
#include "ovix/io_utils.h"
#include "ovix/socket.h"

namespace ovix {

// The stream interface that every transport stream offers: plain sockets,
// KCP, TLS, encrypted and channel streams alike.
class SocketLike : public FileLike
{
public:
    ~SocketLike() override { }

    // FileLike: one possibly short read, a complete write, unknown size.
    qint32 read(char *data, qint32 size) override { return recv(data, size); }
    qint32 write(const char *data, qint32 size) override { return sendall(data, size); }
    // Declared pure again so that every stream must supply its own close().
    void close() override = 0;
    qint64 size() override { return -1; }

    virtual Socket::SocketError error() const = 0;
    virtual QString errorString() const = 0;
    virtual bool isValid() const = 0;
    virtual HostAddress localAddress() const = 0;
    virtual quint16 localPort() const = 0;
    virtual HostAddress peerAddress() const = 0;
    virtual QString peerName() const = 0;
    virtual quint16 peerPort() const = 0;
    virtual qintptr fileno() const = 0;
    virtual Socket::SocketType type() const = 0;
    virtual Socket::SocketState state() const = 0;
    virtual HostAddress::NetworkLayerProtocol protocol() const = 0;
    virtual QString localAddressURI() const = 0;
    virtual QString peerAddressURI() const = 0;

    // accept() hands the next connection over as a stream, null when the accept fails; acceptRaw()
    // hands over the bare Socket pointer instead.
    virtual QSharedPointer<SocketLike> accept() = 0;
    virtual Socket *acceptRaw() = 0;
    virtual bool bind(const HostAddress &address, quint16 port, Socket::BindMode mode) = 0;
    virtual bool bind(quint16 port, Socket::BindMode mode) = 0;
    virtual bool connect(const HostAddress &addr, quint16 port) = 0;
    virtual bool connect(const QString &hostName, quint16 port, QSharedPointer<SocketDnsCache> dnsCache) = 0;
    virtual void abort() = 0;
    virtual bool listen(int backlog) = 0;
    virtual bool setOption(Socket::SocketOption option, const QVariant &value) = 0;
    virtual QVariant option(Socket::SocketOption option) const = 0;

    virtual qint32 recv(char *data, qint32 size) = 0;
    virtual qint32 recvall(char *data, qint32 size) = 0;
    virtual qint32 send(const char *data, qint32 size) = 0;
    virtual qint32 sendall(const char *data, qint32 size) = 0;
    virtual QByteArray recv(qint32 size) = 0;
    virtual QByteArray recvall(qint32 size) = 0;
    virtual qint32 send(const QByteArray &data) = 0;
    virtual qint32 sendall(const QByteArray &data) = 0;
    // sendall() of the pieces one after the other as one stream of bytes,
    // without the caller joining them first. The total sent, or less (-1
    // when nothing went out) on failure; -1 at once for a negative size, a
    // null piece or nothing to send. This one joins runs of small pieces into
    // one sendall() and hands large ones over as they are; streams that can
    // gather or transform pieces on their own do better.
    virtual qint32 sendallv(const SocketPiece *pieces, int count);

    // The non-virtual helpers of FileLike stay reachable.
    using FileLike::read;
    using FileLike::write;
};

// A SocketLike over a plain Socket.
class SocketLikeImpl : public SocketLike
{
public:
    explicit SocketLikeImpl(QSharedPointer<Socket> s);
    ~SocketLikeImpl() override;

    void close() override;

    Socket::SocketError error() const override;
    QString errorString() const override;
    bool isValid() const override;
    HostAddress localAddress() const override;
    quint16 localPort() const override;
    HostAddress peerAddress() const override;
    QString peerName() const override;
    quint16 peerPort() const override;
    qintptr fileno() const override;
    Socket::SocketType type() const override;
    Socket::SocketState state() const override;
    HostAddress::NetworkLayerProtocol protocol() const override;
    QString localAddressURI() const override;
    QString peerAddressURI() const override;

    QSharedPointer<SocketLike> accept() override;
    Socket *acceptRaw() override;
    bool bind(const HostAddress &address, quint16 port, Socket::BindMode mode) override;
    bool bind(quint16 port, Socket::BindMode mode) override;
    bool connect(const HostAddress &addr, quint16 port) override;
    bool connect(const QString &hostName, quint16 port, QSharedPointer<SocketDnsCache> dnsCache) override;
    void abort() override;
    bool listen(int backlog) override;
    bool setOption(Socket::SocketOption option, const QVariant &value) override;
    QVariant option(Socket::SocketOption option) const override;

    qint32 recv(char *data, qint32 size) override;
    qint32 recvall(char *data, qint32 size) override;
    qint32 send(const char *data, qint32 size) override;
    qint32 sendall(const char *data, qint32 size) override;
    QByteArray recv(qint32 size) override;
    QByteArray recvall(qint32 size) override;
    qint32 send(const QByteArray &data) override;
    qint32 sendall(const QByteArray &data) override;
    qint32 sendallv(const SocketPiece *pieces, int count) override;

    // Shared, so the same Socket can be held by several adapters and by whoever converts back with
    // convertSocketLikeToSocket; the Socket lives until the last holder lets go.
    QSharedPointer<Socket> s;
};

QSharedPointer<SocketLike> asSocketLike(QSharedPointer<Socket> s);
// The raw pointer is adopted by a fresh QSharedPointer, so it must not already belong to another
// one, or it would be deleted twice; a null pointer gives a null stream.
inline QSharedPointer<SocketLike> asSocketLike(Socket *s)
{
    return asSocketLike(QSharedPointer<Socket>(s));
}

// Turns a stream back into its Socket where it is one (null otherwise).
QSharedPointer<Socket> convertSocketLikeToSocket(QSharedPointer<SocketLike> socket);

// The default factory is a plain new, whose result createConnection and createServer delete on
// failure and otherwise hand to the caller.
template<typename SocketType>
SocketType *MakeSocketType(HostAddress::NetworkLayerProtocol protocol)
{
    return new SocketType(protocol);
}

template<typename SocketType>
SocketType *createConnection(const HostAddress &host, quint16 port, Socket::SocketError *error, int allowProtocol,
                             std::function<SocketType *(HostAddress::NetworkLayerProtocol)> func)
{
    // These early returns leave *error untouched, as does a null socket from the factory.
    if (host.isNull() || port == 0)
        return nullptr;
    SocketType *socket;
    // The address decides the family: an IPv4 host with only IPv6 allowed, or an IPv6 host with
    // only IPv4 allowed, returns null without trying to connect.
    if (host.isIPv4() && (allowProtocol & HostAddress::IPv4Protocol))
        socket = func(HostAddress::IPv4Protocol);
    else if (!host.isIPv4() && (allowProtocol & HostAddress::IPv6Protocol))
        socket = func(HostAddress::IPv6Protocol);
    else
        return nullptr;
    if (!socket)
        return nullptr;
    if (socket->connect(host, port)) {
        if (error)
            *error = Socket::NoError;
        return socket;
    }
    // The error is read before the socket is deleted, since it is held by the socket.
    if (error)
        *error = socket->error();
    delete socket;
    return nullptr;
}

template<typename SocketType>
SocketType *createConnection(const HostAddress &host, quint16 port, Socket::SocketError *error = nullptr,
                             int allowProtocol = HostAddress::IPv4Protocol | HostAddress::IPv6Protocol)
{
    return createConnection<SocketType>(host, port, error, allowProtocol, MakeSocketType<SocketType>);
}

template<typename SocketType>
SocketType *createConnection(const QString &hostName, quint16 port, Socket::SocketError *error,
                             QSharedPointer<SocketDnsCache> dnsCache, int allowProtocol,
                             std::function<SocketType *(HostAddress::NetworkLayerProtocol)> func)
{
    QList<HostAddress> addresses;
    HostAddress literal;
    // A name that parses as an address is used as it is, with no lookup; otherwise the given cache
    // resolves it, and Socket::resolve does so only when no cache is given.
    if (literal.setAddress(hostName))
        addresses.append(literal);
    else if (dnsCache)
        addresses = dnsCache->resolve(hostName);
    else
        addresses = Socket::resolve(hostName);
    if (addresses.isEmpty()) {
        if (error)
            *error = Socket::HostNotFoundError;
        return nullptr;
    }
    bool attempted = false;
    // Addresses are tried in the order resolution returned them, and each failed attempt
    // overwrites *error, so after all of them fail it holds the last attempt's error. Example:
    // [IPv6, IPv4] with only IPv4 allowed skips the first and tries only the second.
    for (const HostAddress &host : addresses) {
        const bool v4 = host.isIPv4();
        if ((v4 && !(allowProtocol & HostAddress::IPv4Protocol))
            || (!v4 && !(allowProtocol & HostAddress::IPv6Protocol)))
            continue;
        attempted = true;
        SocketType *socket = createConnection<SocketType>(host, port, error, allowProtocol, func);
        if (socket)
            return socket;
    }
    // Addresses were found but none of an allowed family; this is reported like a failed lookup.
    if (!attempted && error)
        *error = Socket::HostNotFoundError;
    return nullptr;
}

template<typename SocketType>
SocketType *createConnection(const QString &hostName, quint16 port, Socket::SocketError *error = nullptr,
                             QSharedPointer<SocketDnsCache> dnsCache = nullptr,
                             int allowProtocol = HostAddress::IPv4Protocol | HostAddress::IPv6Protocol)
{
    return createConnection<SocketType>(hostName, port, error, dnsCache, allowProtocol, MakeSocketType<SocketType>);
}

template<typename SocketType>
SocketType *createServer(const HostAddress &host, quint16 port, int backlog,
                         std::function<SocketType *(HostAddress::NetworkLayerProtocol)> func)
{
    HostAddress::NetworkLayerProtocol family;
    // The wildcard Any gets an IPv4 socket, like AnyIPv4; only AnyIPv6 or a concrete IPv6 address
    // gets an IPv6 one.
    if (host == HostAddress::AnyIPv4 || host == HostAddress::Any)
        family = HostAddress::IPv4Protocol;
    else if (host == HostAddress::AnyIPv6)
        family = HostAddress::IPv6Protocol;
    else
        family = host.isIPv4() ? HostAddress::IPv4Protocol : HostAddress::IPv6Protocol;
    SocketType *socket = func(family);
    if (!socket)
        return nullptr;
    // With a backlog of zero or less the socket comes back unbound and not listening, for the
    // caller to set up.
    if (backlog > 0) {
        // Only for TCP, to get past TIME_WAIT on a restart. On UDP (KCP) the
        // option would let two listeners share one port.
        if (socket->type() == Socket::TcpSocket)
            socket->setOption(Socket::AddressReusable, true);
        // A failed bind or listen deletes the socket and returns null, with no error reported.
        if (!socket->bind(host, port) || !socket->listen(backlog)) {
            delete socket;
            return nullptr;
        }
    }
    return socket;
}

// With the defaults, port 0 and a backlog of 50, the socket comes back bound and listening.
template<typename SocketType>
SocketType *createServer(const HostAddress &host, quint16 port = 0, int backlog = 50)
{
    return createServer<SocketType>(host, port, backlog, MakeSocketType<SocketType>);
}

} // namespace ovix
