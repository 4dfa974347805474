#pragma once

#include "ovix/locks.h"
#include "ovix/socket_utils.h"

namespace ovix {

class KcpSocketPrivate;
class MasterKcpSocketPrivate;
class SlaveKcpSocketPrivate;

// A reliable, ordered byte stream over UDP. One UDP port carries any number
// of connections: a listening socket owns the UDP socket and hands every
// datagram to the connection it belongs to, by sender and by the connection
// id that each datagram carries. filter() lets a subclass take foreign
// datagrams off the same port before they reach the stream.
class KcpSocket
{
public:
    enum Mode {
        HighLatencyLink = 0,
        InternetLink = 1,
        FastLink = 2,
        LocalNetworkLink = 3,
        SameHostLink = 4,
    };

    explicit KcpSocket(HostAddress::NetworkLayerProtocol protocol = HostAddress::IPv4Protocol);
    explicit KcpSocket(qintptr socketDescriptor);
    explicit KcpSocket(QSharedPointer<Socket> udpSocket);
    virtual ~KcpSocket();

    void setMode(Mode mode);
    Mode mode() const;
    // The largest datagram KCP hands to UDP; above 65534 it is ignored.
    void setUdpPacketSize(quint32 udpPacketSize);
    quint32 udpPacketSize() const;
    // The water line, in KCP segments: above it the socket is busy, and
    // writers wait once the queue passes 1.2 times it. Set it after setMode(),
    // which resets it.
    void setSendQueueSize(quint32 sendQueueSize);
    quint32 sendQueueSize() const;
    quint32 payloadSizeHint() const;
    // A short message that leaves while everything sent before it has been
    // acknowledged is sent again, up to `copies` times and a quarter of the
    // round trip apart (at least 5 ms), until it is acknowledged: on a lossy
    // link a lost lone message then arrives a fraction of a round trip late
    // instead of after the retransmission time-out. It costs those copies
    // where acks take longer than that; transfers never get them. 0 (the
    // default, also for accepted sockets) turns it off.
    void setTailCopies(int copies);
    int tailCopies() const;
    // Silence after which a connection dies; at least one second.
    void setTearDownTime(float secs);
    float tearDownTime() const;

    Socket::SocketError error() const;
    QString errorString() const;
    bool isValid() const;
    HostAddress localAddress() const;
    quint16 localPort() const;
    HostAddress peerAddress() const;
    QString peerName() const;
    quint16 peerPort() const;
    Socket::SocketType type() const;
    Socket::SocketState state() const;
    HostAddress::NetworkLayerProtocol protocol() const;
    QString localAddressURI() const;
    QString peerAddressURI() const;

    KcpSocket *accept();
    KcpSocket *accept(const HostAddress &addr, quint16 port);
    KcpSocket *accept(const QString &hostName, quint16 port, QSharedPointer<SocketDnsCache> dnsCache = nullptr);
    bool bind(const HostAddress &address, quint16 port = 0, Socket::BindMode mode = Socket::DefaultForPlatform);
    bool bind(quint16 port = 0, Socket::BindMode mode = Socket::DefaultForPlatform);
    bool bind(HostAddress::SpecialAddress address, quint16 port = 0, Socket::BindMode mode = Socket::DefaultForPlatform)
    {
        return bind(HostAddress(address), port, mode);
    }
    bool connect(const HostAddress &addr, quint16 port);
    bool connect(const QString &hostName, quint16 port, QSharedPointer<SocketDnsCache> dnsCache = nullptr);
    // Waits until everything sent is acknowledged, then tells the peer.
    bool close();
    // Closes at once and tells the peer nothing.
    bool abort();
    bool listen(int backlog);
    bool setOption(Socket::SocketOption option, const QVariant &value);
    QVariant option(Socket::SocketOption option) const;

    bool joinMulticastGroup(const HostAddress &groupAddress, const NetworkInterface &iface = NetworkInterface());
    bool leaveMulticastGroup(const HostAddress &groupAddress, const NetworkInterface &iface = NetworkInterface());
    NetworkInterface multicastInterface() const;
    bool setMulticastInterface(const NetworkInterface &iface);

    qint32 recv(char *data, qint32 size);
    qint32 recvall(char *data, qint32 size);
    qint32 send(const char *data, qint32 size);
    qint32 sendall(const char *data, qint32 size);
    QByteArray recv(qint32 size);
    QByteArray recvall(qint32 size);
    qint32 send(const QByteArray &data);
    qint32 sendall(const QByteArray &data);

    // One raw datagram through the UDP socket, outside the stream.
    qint32 udpSend(const char *data, qint32 size, const HostAddress &addr, quint16 port);
    qint32 udpSend(const QByteArray &packet, const HostAddress &addr, quint16 port)
    {
        return udpSend(packet.constData(), packet.size(), addr, port);
    }

    // Every datagram the UDP socket receives is offered here first; true
    // consumes it. The hook may rewrite the datagram, its size and sender.
    virtual bool filter(char *data, qint32 *size, HostAddress *addr, quint16 *port);

    static KcpSocket *createConnection(const HostAddress &host, quint16 port, Socket::SocketError *error = nullptr,
                                       int allowProtocol = HostAddress::IPv4Protocol | HostAddress::IPv6Protocol);
    static KcpSocket *createConnection(const QString &hostName, quint16 port, Socket::SocketError *error = nullptr,
                                       QSharedPointer<SocketDnsCache> dnsCache = nullptr,
                                       int allowProtocol = HostAddress::IPv4Protocol | HostAddress::IPv6Protocol);
    static KcpSocket *createServer(const HostAddress &host, quint16 port = 0, int backlog = 50);

    // Set while the send queue is above the water line; notBusy while not.
    Event busy;
    Event notBusy;

protected:
    // An accepted connection of a listening socket.
    KcpSocket(KcpSocketPrivate *parent, const HostAddress &addr, quint16 port, Mode mode);

private:
    KcpSocketPrivate * const d_ptr;
    Q_DECLARE_PRIVATE(KcpSocket)
    Q_DISABLE_COPY(KcpSocket)
    friend class KcpSocketPrivate;
    friend class MasterKcpSocketPrivate;
    friend class SlaveKcpSocketPrivate;
};

// The stream interface over a KCP socket.
class KcpSocketLikeImpl : public SocketLike
{
public:
    explicit KcpSocketLikeImpl(QSharedPointer<KcpSocket> s);
    ~KcpSocketLikeImpl() override;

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

    QSharedPointer<KcpSocket> s;
};

QSharedPointer<SocketLike> asSocketLike(QSharedPointer<KcpSocket> s);
inline QSharedPointer<SocketLike> asSocketLike(KcpSocket *s)
{
    return asSocketLike(QSharedPointer<KcpSocket>(s));
}

// The KCP socket under a stream, where it is one (null otherwise).
QSharedPointer<KcpSocket> convertSocketLikeToKcpSocket(QSharedPointer<SocketLike> socket);

} // namespace ovix
