#pragma once

#include <QtCore/QLoggingCategory>
#include <QtCore/QMap>
#include <QtCore/QPointer>
#include <QtCore/QVector>
#include <vector>
#include "ovix/coroutine_utils.h"
#include "ovix/ikcp.h"
#include "ovix/kcp.h"

namespace ovix {

Q_DECLARE_LOGGING_CATEGORY(logKcp)

enum KcpPacketType : quint8 {
    PACKET_TYPE_UNCOMPRESSED_DATA = 0x01,
    PACKET_TYPE_CREATE_MULTIPATH = 0x02,
    PACKET_TYPE_CLOSE = 0x03,
    PACKET_TYPE_KEEPALIVE = 0x04,
};

class KcpSocketPrivate : public QObject
{
public:
    KcpSocketPrivate(KcpSocket *q);
    ~KcpSocketPrivate() override;

    virtual Socket::SocketError getError() const = 0;
    virtual QString getErrorString() const = 0;
    virtual bool isValid() const = 0;
    virtual HostAddress localAddress() const = 0;
    virtual quint16 localPort() const = 0;
    virtual HostAddress::NetworkLayerProtocol protocol() const = 0;
    virtual KcpSocket *accept() = 0;
    virtual KcpSocket *accept(const HostAddress &addr, quint16 port) = 0;
    virtual KcpSocket *accept(const QString &hostName, quint16 port, QSharedPointer<SocketDnsCache> dnsCache) = 0;
    virtual bool bind(const HostAddress &address, quint16 port, Socket::BindMode mode) = 0;
    virtual bool bind(quint16 port, Socket::BindMode mode) = 0;
    virtual bool connect(const HostAddress &addr, quint16 port) = 0;
    virtual bool connect(const QString &hostName, quint16 port, QSharedPointer<SocketDnsCache> dnsCache) = 0;
    virtual bool close(bool force) = 0;
    virtual bool listen(int backlog) = 0;
    virtual bool setOption(Socket::SocketOption option, const QVariant &value) = 0;
    virtual QVariant option(Socket::SocketOption option) const = 0;
    virtual bool joinMulticastGroup(const HostAddress &groupAddress, const NetworkInterface &iface) = 0;
    virtual bool leaveMulticastGroup(const HostAddress &groupAddress, const NetworkInterface &iface) = 0;
    virtual NetworkInterface multicastInterface() const = 0;
    virtual bool setMulticastInterface(const NetworkInterface &iface) = 0;
    virtual qint32 rawSend(const char *data, qint32 size) = 0;
    // rawSend() of several datagrams at once; the number sent.
    virtual int rawSendMany(const SocketPiece *datagrams, int count) = 0;
    virtual qint32 udpSend(const char *data, qint32 size, const HostAddress &addr, quint16 port) = 0;

    // One datagram of this connection, bytes 1 to 4 already zeroed. False
    // when the connection ended with it.
    bool handleDatagram(char *data, qint32 size, bool *accepted = nullptr);
    qint32 send(const char *data, qint32 size, bool all);
    qint32 recv(char *data, qint32 size, bool all);
    void updateKcp();
    void doUpdate();
    bool flushing() const;
    bool waitForUpdate(qint64 msecs);
    void armWake(qint64 msecs);
    void flushNow();
    // ikcp_update() with the engine's output collected, then sent in one go.
    // False when the socket is gone or was closed for a failed send.
    bool updateAndSend(quint32 current);
    bool sendCollected();
    void scheduleFlushCheck();
    void updateQueueEvents();
    void setMode(KcpSocket::Mode mode);
    void setWaterLine(quint32 waterLine);
    bool waitForSent();
    // A random-filled datagram of 5 to 63 bytes of the given type.
    QByteArray makeControlPacket(quint8 type) const;
    void setError(Socket::SocketError code, const QString &text, bool keepFirst);
    void wakeAll();
    static QString peerKeyOf(const HostAddress &addr, quint16 port);

    static int kcpCallback(const char *buf, int len, ikcpcb *kcp, void *user);
    static qint64 now();

    KcpSocket * const q_ptr;
    CoroutineGroup *operations;
    QString errorString;
    Socket::SocketState state = Socket::UnconnectedState;
    Socket::SocketError error = Socket::NoError;
    Event sendingQueueNotFull;
    Event sendingQueueEmpty;
    Event receivingQueueNotEmpty;
    RLock kcpLock;
    Gate updateGate;
    QByteArray receivingBuffer;
    qint64 zeroTimestamp;
    qint64 lastActiveTimestamp;
    qint64 lastKeepaliveTimestamp;
    qint64 tearDownTime = 30000;
    ikcpcb *kcp;
    quint32 waterLine = 1024;
    int tailCopies = 0;
    quint32 connectionId = 0;
    HostAddress remoteAddress;
    quint16 remotePort = 0;
    KcpSocket::Mode mode = KcpSocket::InternetLink;
    // The peer's close ended the connection: what it had sent stays
    // readable.
    bool closedByPeer = false;
    // Bytes of receivingBuffer already handed out.
    qint32 receivingOffset = 0;
    // The coroutine "update_kcp", looked up per datagram without a search
    // by name.
    QPointer<Coroutine> updater;
    // The timer that ends the update loop's sleep, and when it is due.
    int wakeCall = 0;
    qint64 wakeAt = 0;
    // Segments writers queued since one of them last gave the loop a turn.
    quint32 segmentsSinceTurn = 0;
    // A look, once the coroutines woken by input have had their turn, at
    // whether acknowledgements still wait for the update loop.
    int flushCheckCall = 0;
    // The engine's datagrams (type byte in front) are collected while it
    // runs and sent once it has returned, as many per system call as the
    // system takes: a send that has to wait must not leave the engine (or
    // this object, should the socket be destroyed meanwhile) on the stack.
    QByteArray collectedBytes;
    std::vector<int> collectedSizes;

    Q_DECLARE_PUBLIC(KcpSocket)
};

class MasterKcpSocketPrivate : public KcpSocketPrivate
{
public:
    MasterKcpSocketPrivate(HostAddress::NetworkLayerProtocol protocol, KcpSocket *q);
    MasterKcpSocketPrivate(qintptr socketDescriptor, KcpSocket *q);
    MasterKcpSocketPrivate(QSharedPointer<Socket> rawSocket, KcpSocket *q);
    ~MasterKcpSocketPrivate() override;

    Socket::SocketError getError() const override;
    QString getErrorString() const override;
    bool isValid() const override;
    HostAddress localAddress() const override;
    quint16 localPort() const override;
    HostAddress::NetworkLayerProtocol protocol() const override;
    KcpSocket *accept() override;
    KcpSocket *accept(const HostAddress &addr, quint16 port) override;
    KcpSocket *accept(const QString &hostName, quint16 port, QSharedPointer<SocketDnsCache> dnsCache) override;
    bool bind(const HostAddress &address, quint16 port, Socket::BindMode mode) override;
    bool bind(quint16 port, Socket::BindMode mode) override;
    bool connect(const HostAddress &addr, quint16 port) override;
    bool connect(const QString &hostName, quint16 port, QSharedPointer<SocketDnsCache> dnsCache) override;
    bool close(bool force) override;
    bool listen(int backlog) override;
    bool setOption(Socket::SocketOption option, const QVariant &value) override;
    QVariant option(Socket::SocketOption option) const override;
    bool joinMulticastGroup(const HostAddress &groupAddress, const NetworkInterface &iface) override;
    bool leaveMulticastGroup(const HostAddress &groupAddress, const NetworkInterface &iface) override;
    NetworkInterface multicastInterface() const override;
    bool setMulticastInterface(const NetworkInterface &iface) override;
    qint32 rawSend(const char *data, qint32 size) override;
    int rawSendMany(const SocketPiece *datagrams, int count) override;
    qint32 udpSend(const char *data, qint32 size, const HostAddress &addr, quint16 port) override;

    void startReceivingCoroutine();
    void doReceive();
    void doAccept();
    // One datagram of the accepting loop; false when the loop must end (the
    // listener closed for a failed send, or destroyed).
    bool acceptDatagram(SocketDatagram &datagram, HostAddress &lastAddress, quint16 &lastPort, QString &key);
    HostAddress resolve(const QString &hostName, QSharedPointer<SocketDnsCache> dnsCache);
    quint32 nextConnectionId() const;
    // Sends a control datagram from a listening socket; false (and the
    // socket closed) when the UDP socket fails.
    bool sendControl(quint8 type, quint32 id, const HostAddress &addr, quint16 port);
    void removeSlave(const QString &peerKey, quint32 connectionId, SlaveKcpSocketPrivate *slave);

    QMap<QString, QPointer<SlaveKcpSocketPrivate>> receiversByHostAndPort;
    QMap<quint32, QPointer<SlaveKcpSocketPrivate>> receiversByConnectionId;
    QSharedPointer<Socket> rawSocket;
    Queue<KcpSocket *> pendingSlaves;
    QPointer<Coroutine> receiver;
};

class SlaveKcpSocketPrivate : public KcpSocketPrivate
{
public:
    SlaveKcpSocketPrivate(MasterKcpSocketPrivate *parent, KcpSocket *q);
    ~SlaveKcpSocketPrivate() override;

    Socket::SocketError getError() const override;
    QString getErrorString() const override;
    bool isValid() const override;
    HostAddress localAddress() const override;
    quint16 localPort() const override;
    HostAddress::NetworkLayerProtocol protocol() const override;
    KcpSocket *accept() override;
    KcpSocket *accept(const HostAddress &addr, quint16 port) override;
    KcpSocket *accept(const QString &hostName, quint16 port, QSharedPointer<SocketDnsCache> dnsCache) override;
    bool bind(const HostAddress &address, quint16 port, Socket::BindMode mode) override;
    bool bind(quint16 port, Socket::BindMode mode) override;
    bool connect(const HostAddress &addr, quint16 port) override;
    bool connect(const QString &hostName, quint16 port, QSharedPointer<SocketDnsCache> dnsCache) override;
    bool close(bool force) override;
    bool listen(int backlog) override;
    bool setOption(Socket::SocketOption option, const QVariant &value) override;
    QVariant option(Socket::SocketOption option) const override;
    bool joinMulticastGroup(const HostAddress &groupAddress, const NetworkInterface &iface) override;
    bool leaveMulticastGroup(const HostAddress &groupAddress, const NetworkInterface &iface) override;
    NetworkInterface multicastInterface() const override;
    bool setMulticastInterface(const NetworkInterface &iface) override;
    qint32 rawSend(const char *data, qint32 size) override;
    int rawSendMany(const SocketPiece *datagrams, int count) override;
    qint32 udpSend(const char *data, qint32 size, const HostAddress &addr, quint16 port) override;

    QString peerKey;
    QPointer<MasterKcpSocketPrivate> parent;
};

} // namespace ovix
