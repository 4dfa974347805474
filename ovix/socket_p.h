#pragma once

#include <QtCore/QCache>
#include <QtCore/QMap>
#include <QtCore/QLoggingCategory>
#include <QtCore/QPointer>
#include "ovix/eventloop.h"
#include "ovix/locks.h"
#include "ovix/socket.h"

namespace ovix {

Q_DECLARE_LOGGING_CATEGORY(logSocket)

// One direction (reading or writing) of waiting for readiness. The watcher
// is created once per socket and direction and stays enabled while data
// keeps coming, so a busy socket makes no notifier calls at all; it is turned
// off only when it fires with nobody waiting. Shared, so that a wake-up
// scheduled by close() can still look at it after the socket is gone.
struct SocketIoWait
{
    QPointer<BaseCoroutine> coroutine;
    quint32 generation = 0;
    int watcherId = 0;
    bool waiting = false;
    bool enabled = false;
};

// What an operation holds on to while it may wait: the locks and the wait
// states outlive a socket destroyed under a waiting coroutine.
struct SocketShared
{
    Lock readLock;
    Lock writeLock;
    QSharedPointer<SocketIoWait> readWait = QSharedPointer<SocketIoWait>::create();
    QSharedPointer<SocketIoWait> writeWait = QSharedPointer<SocketIoWait>::create();
    bool gone = false; // the socket was destroyed; waiters must leave at once
    // The last read of a stream got less than it asked for, so it emptied
    // the receive buffer: the next read waits for data before it tries, and
    // a request-answer exchange costs no read that only says EAGAIN.
    bool readDrained = false;
};

class SocketPrivate
{
public:
    // Numbers of the message table; setError(code, number) stores both.
    enum ErrorString {
        NonBlockingInitFailedErrorString,
        BroadcastingInitFailedErrorString,
        NoIpV6ErrorString,
        RemoteHostClosedErrorString,
        TimeOutErrorString,
        ResourceErrorString,
        OperationUnsupportedErrorString,
        ProtocolUnsupportedErrorString,
        InvalidSocketErrorString,
        HostUnreachableErrorString,
        NetworkUnreachableErrorString,
        AccessErrorString,
        ConnectionTimeOutErrorString,
        ConnectionRefusedErrorString,
        AddressInuseErrorString,
        AddressNotAvailableErrorString,
        AddressProtectedErrorString,
        DatagramTooLargeErrorString,
        SendDatagramErrorString,
        ReceiveDatagramErrorString,
        WriteErrorString,
        ReadErrorString,
        PortInuseErrorString,
        NotSocketErrorString,
        InvalidProxyTypeString,
        TemporaryErrorString,
        NetworkDroppedConnectionErrorString,
        ConnectionResetErrorString,
        OutOfMemoryErrorString,
        UnknownSocketErrorString = -1,
    };

    SocketPrivate(Socket *q, HostAddress::NetworkLayerProtocol protocol, Socket::SocketType type);
    SocketPrivate(Socket *q, qintptr socketDescriptor);
    // An accepted connection: family and type are those of the listener.
    SocketPrivate(Socket *q, int fd, const SocketPrivate *listener, const HostAddress &peer, quint16 peerPort);
    ~SocketPrivate();

    void setError(Socket::SocketError error, ErrorString errorString);
    void setError(Socket::SocketError error, const QString &errorString);
    bool checkState() const { return fd > 0 && (type != Socket::TcpSocket || error == Socket::NoError); }
    bool isValid() const;

    bool createSocket();
    bool setNonblocking();
    bool fetchConnectionParameters();
    bool bind(const HostAddress &address, quint16 port, Socket::BindMode mode);
    bool listen(int backlog);
    bool connect(const HostAddress &address, quint16 port);
    bool connect(const QString &hostName, quint16 port, QSharedPointer<SocketDnsCache> dnsCache);
    Socket *accept();
    qint32 recv(char *data, qint32 size, bool all);
    qint32 send(const char *data, qint32 size, bool all);
    // The pieces as one stream of `total` bytes (their sum, already checked).
    qint32 send(const SocketPiece *pieces, int count, qint32 total, bool all);
    qint32 recvfrom(char *data, qint32 size, HostAddress *addr, quint16 *port);
    qint32 sendto(const char *data, qint32 size, const HostAddress &addr, quint16 port);
    int recvfromMany(SocketDatagram *datagrams, int count);
    int sendtoMany(const SocketPiece *datagrams, int count, const HostAddress &addr, quint16 port);
    // Maps the errno of a failed datagram receive; true when the call should
    // just be made again (EINTR, an ICMP error left by an earlier datagram).
    bool datagramReceiveError(int err);
    // Likewise for a failed datagram send; true to try again at once.
    bool datagramSendError(int err);
    // After a datagram went out on a socket the system bound implicitly.
    void learnImplicitBind();
    bool setOption(Socket::SocketOption option, const QVariant &value);
    QVariant option(Socket::SocketOption option) const;
    bool setMulticastMembership(bool join, const HostAddress &groupAddress, const NetworkInterface &iface);
    NetworkInterface multicastInterface() const;
    bool setMulticastInterface(const NetworkInterface &iface);

    // Closes the descriptor and wakes everyone waiting on it.
    void closeDescriptor();
    void close();
    void abort();

    // Suspends the calling coroutine until the descriptor is ready in the
    // given direction, or the socket is closed. False when waiting was not
    // possible or the socket object is gone; the caller must then not
    // touch `this` if `wait->gone` is set.
    bool waitForReady(const QSharedPointer<SocketIoWait> &wait, EventLoopCoroutine::EventType event);
    // Suspends the calling coroutine for `msecs`, or less if the socket is
    // closed meanwhile; the watcher of that direction stays off meanwhile.
    // Same results as waitForReady().
    bool sleepUnlessClosed(const QSharedPointer<SocketIoWait> &wait, int msecs);
    // Replaces the descriptor by a new one of the same family and type, with
    // the options set so far, bound again to the given address when `target`
    // is BoundState. Clears the error. False when that fails.
    bool renewDescriptor(Socket::SocketState target, const HostAddress &boundAddress, quint16 boundPort);

    Socket *q_ptr;
    HostAddress::NetworkLayerProtocol protocol;
    Socket::SocketType type;
    Socket::SocketError error = Socket::NoError;
    QString errorString;
    Socket::SocketState state = Socket::UnconnectedState;
    HostAddress localAddress;
    quint16 localPort = 0;
    HostAddress peerAddress;
    quint16 peerPort = 0;
    qintptr fd = -1;
    // Options set through setOption(), so that a new descriptor gets them too.
    QMap<Socket::SocketOption, int> appliedOptions;
    QSharedPointer<SocketShared> shared = QSharedPointer<SocketShared>::create();

    Q_DECLARE_PUBLIC(Socket)
};

void closeNativeDescriptor(qintptr fd);

// The sum of the pieces' sizes; -1 when a piece is invalid (negative size,
// null data) or the sum does not fit a qint32.
qint32 totalOfPieces(const SocketPiece *pieces, int count);

class SocketDnsCachePrivate
{
public:
    QCache<QString, QList<HostAddress>> cache { 1024 };
};

} // namespace ovix
