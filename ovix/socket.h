#pragma once

#include <QtCore/QSharedPointer>
#include <QtCore/QVariant>
#include "ovix/hostaddress.h"
#include "ovix/network_interface.h"

namespace ovix {

class SocketDnsCache;
class SocketPrivate;

// One piece of a gathered write: `size` bytes at `data`, left untouched and
// kept alive by the caller until the write returns.
struct SocketPiece
{
    const char *data;
    qint32 size;
};

// One datagram of a batched receive: `size` bytes of room at `data` on the
// way in; on the way out the datagram's length (cut to the room) and its
// sender.
struct SocketDatagram
{
    char *data = nullptr;
    qint32 size = 0;
    HostAddress address;
    quint16 port = 0;
};

// A TCP or UDP socket whose operations look blocking to the calling
// coroutine while the descriptor underneath never blocks the thread.
class Socket
{
public:
    enum SocketType {
        TcpSocket = 1,
        UdpSocket = 2,
        KcpSocketType = 3,
        UnknownSocketType = -1,
    };
    enum SocketError {
        ConnectionRefusedError = 1,
        RemoteHostClosedError,
        HostNotFoundError,
        SocketAccessError,
        SocketResourceError,
        SocketTimeoutError,
        DatagramTooLargeError,
        NetworkError,
        AddressInUseError,
        SocketAddressNotAvailableError,
        UnsupportedSocketOperationError,
        UnfinishedSocketOperationError,
        UnknownSocketError = -1,
        NoError = -2,
    };
    enum SocketState {
        UnconnectedState = 1,
        HostLookupState = 2,
        ConnectingState = 3,
        ConnectedState = 4,
        BoundState = 5,
        ListeningState = 6,
    };
    enum SocketOption {
        BroadcastSocketOption = 1,
        AddressReusable = 2,
        ReceiveOutOfBandData = 3,
        ReceivePacketInformation = 4,
        ReceiveHopLimit = 5,
        LowDelayOption = 6,
        KeepAliveOption = 7,
        MulticastTtlOption = 8,
        MulticastLoopbackOption = 9,
        TypeOfServiceOption = 10,
        SendBufferSizeSocketOption = 11,
        ReceiveBufferSizeSocketOption = 12,
        MaxStreamsSocketOption = 13,
        NonBlockingSocketOption = 14,
        BindExclusively = 15,
    };
    enum BindFlag {
        DefaultForPlatform = 0x0,
        ShareAddress = 0x1,
        DontShareAddress = 0x2,
        ReuseAddressHint = 0x4,
    };
    Q_DECLARE_FLAGS(BindMode, BindFlag)

    Socket(HostAddress::NetworkLayerProtocol protocol = HostAddress::IPv4Protocol, SocketType type = TcpSocket);
    explicit Socket(qintptr socketDescriptor);
    virtual ~Socket();

    SocketError error() const;
    QString errorString() const;
    bool isValid() const;
    HostAddress localAddress() const;
    quint16 localPort() const;
    HostAddress peerAddress() const;
    QString peerName() const;
    quint16 peerPort() const;
    qintptr fileno() const;
    SocketType type() const;
    SocketState state() const;
    HostAddress::NetworkLayerProtocol protocol() const;
    QString localAddressURI() const;
    QString peerAddressURI() const;

    Socket *accept();
    bool bind(const HostAddress &address, quint16 port = 0, BindMode mode = DefaultForPlatform);
    bool bind(quint16 port = 0, BindMode mode = DefaultForPlatform);
    // Spares callers the ambiguity of bind(HostAddress::LocalHost, 0).
    bool bind(HostAddress::SpecialAddress address, quint16 port = 0, BindMode mode = DefaultForPlatform)
    {
        return bind(HostAddress(address), port, mode);
    }
    bool connect(const HostAddress &addr, quint16 port);
    bool connect(const QString &hostName, quint16 port, QSharedPointer<SocketDnsCache> dnsCache = nullptr);
    void close();
    void abort();
    bool listen(int backlog);
    bool setOption(SocketOption option, const QVariant &value);
    QVariant option(SocketOption option) const;

    bool joinMulticastGroup(const HostAddress &groupAddress, const NetworkInterface &iface = NetworkInterface());
    bool leaveMulticastGroup(const HostAddress &groupAddress, const NetworkInterface &iface = NetworkInterface());
    NetworkInterface multicastInterface() const;
    void setMulticastInterface(const NetworkInterface &iface);

    qint32 recv(char *data, qint32 size);
    qint32 recvall(char *data, qint32 size);
    qint32 send(const char *data, qint32 size);
    qint32 sendall(const char *data, qint32 size);
    // sendall() of the pieces one after the other, without joining them
    // first: as many as fit go out in one system call. The total sent, or
    // less (-1 when nothing went out) on failure; -1 at once for a negative
    // size, a null piece or nothing to send.
    qint32 sendallv(const SocketPiece *pieces, int count);
    qint32 recvfrom(char *data, qint32 size, HostAddress *addr, quint16 *port);
    qint32 sendto(const char *data, qint32 size, const HostAddress &addr, quint16 port);
    // recvfrom() of up to `count` datagrams in one system call: waits for the
    // first, then takes what is queued. The number received, or -1 on
    // failure. A batch shorter than asked emptied the queue, so the next call
    // waits for readiness before it reads.
    int recvfromMany(SocketDatagram *datagrams, int count);
    // sendto() of the pieces as datagrams to one address, in order, as many
    // per system call as the system takes. The number of datagrams sent:
    // fewer than `count` (-1 when none) on failure; -1 at once for an empty
    // or invalid piece.
    int sendtoMany(const SocketPiece *datagrams, int count, const HostAddress &addr, quint16 port);

    QByteArray recvall(qint32 size);
    QByteArray recv(qint32 size);
    qint32 send(const QByteArray &data);
    qint32 sendall(const QByteArray &data);
    QByteArray recvfrom(qint32 size, HostAddress *addr, quint16 *port);
    qint32 sendto(const QByteArray &data, const HostAddress &addr, quint16 port);

    static QList<HostAddress> resolve(const QString &hostName);
    static Socket *createConnection(const HostAddress &host, quint16 port, Socket::SocketError *error = nullptr,
                                    int allowProtocol = HostAddress::IPv4Protocol | HostAddress::IPv6Protocol);
    static Socket *createConnection(const QString &hostName, quint16 port, Socket::SocketError *error = nullptr,
                                    QSharedPointer<SocketDnsCache> dnsCache = nullptr,
                                    int allowProtocol = HostAddress::IPv4Protocol | HostAddress::IPv6Protocol);
    static Socket *createServer(const HostAddress &host, quint16 port = 0, int backlog = 50);

private:
    explicit Socket(SocketPrivate *d);
    SocketPrivate * const d_ptr;
    Q_DECLARE_PRIVATE(Socket)
    Q_DISABLE_COPY(Socket)
    friend class SocketPrivate;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(Socket::BindMode)

// Remembers resolved host names, so that a busy peer list does not ask the
// resolver again for every connection.
class SocketDnsCachePrivate;
class SocketDnsCache
{
public:
    SocketDnsCache();
    ~SocketDnsCache();

    QList<HostAddress> resolve(const QString &hostName);
    bool hasHost(const QString &hostName);
    void addHost(const QString &hostName, const HostAddress &host);
    void addHost(const QString &hostName, const QList<HostAddress> &hosts);

private:
    SocketDnsCachePrivate * const d_ptr;
    Q_DECLARE_PRIVATE(SocketDnsCache)
    Q_DISABLE_COPY(SocketDnsCache)
};

} // namespace ovix
