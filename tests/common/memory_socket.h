#pragma once

#include <QtCore/QPair>
#include "ovix/locks.h"
#include "ovix/socket_utils.h"

namespace ovixtest {

struct MemoryPipe;

// One end of an in-memory stream pair, for framing and parser tests: what one
// end writes the other reads. Reads can be cut to a few bytes each, to cover
// short reads, and either direction can be made to fail on demand. Writes
// never block. Reading an empty pipe waits (in a coroutine) until the other
// end writes or closes.
class MemorySocket : public ovix::SocketLike
{
public:
    ~MemorySocket() override;

    // Both ends of a fresh pair.
    static QPair<QSharedPointer<MemorySocket>, QSharedPointer<MemorySocket>> makePair();

    // At most this many bytes per read; 0 (the default) hands out all there is.
    void setBytesPerRead(int n) { bytesPerRead = n; }
    // After this many more bytes, reads (or writes) fail with -1 and a
    // NetworkError; -1 (the default) never fails.
    void failReadsAfter(qint64 bytes) { readBudget = bytes; }
    void failWritesAfter(qint64 bytes) { writeBudget = bytes; }
    // The next read (or write) throws a standard exception, as a stream with
    // a fault of its own might.
    void throwOnRead() { readThrows = true; }
    void throwOnWrite() { writeThrows = true; }
    // Bytes written by the other end and not read yet.
    int pendingBytes() const;

    void close() override;
    ovix::Socket::SocketError error() const override { return errorCode; }
    QString errorString() const override { return errorText; }
    bool isValid() const override { return !closedHere; }
    ovix::HostAddress localAddress() const override { return ovix::HostAddress(ovix::HostAddress::LocalHost); }
    quint16 localPort() const override { return ourPort; }
    ovix::HostAddress peerAddress() const override { return ovix::HostAddress(ovix::HostAddress::LocalHost); }
    QString peerName() const override { return QString(); }
    quint16 peerPort() const override { return theirPort; }
    qintptr fileno() const override { return -1; }
    ovix::Socket::SocketType type() const override { return ovix::Socket::TcpSocket; }
    ovix::Socket::SocketState state() const override;
    ovix::HostAddress::NetworkLayerProtocol protocol() const override { return ovix::HostAddress::IPv4Protocol; }
    QString localAddressURI() const override;
    QString peerAddressURI() const override;

    QSharedPointer<ovix::SocketLike> accept() override { return QSharedPointer<ovix::SocketLike>(); }
    ovix::Socket *acceptRaw() override { return nullptr; }
    bool bind(const ovix::HostAddress &, quint16, ovix::Socket::BindMode) override { return false; }
    bool bind(quint16, ovix::Socket::BindMode) override { return false; }
    bool connect(const ovix::HostAddress &, quint16) override { return false; }
    bool connect(const QString &, quint16, QSharedPointer<ovix::SocketDnsCache>) override { return false; }
    void abort() override { close(); }
    bool listen(int) override { return false; }
    bool setOption(ovix::Socket::SocketOption, const QVariant &) override { return false; }
    QVariant option(ovix::Socket::SocketOption) const override { return -1; }

    qint32 recv(char *data, qint32 size) override;
    qint32 recvall(char *data, qint32 size) override;
    qint32 send(const char *data, qint32 size) override;
    qint32 sendall(const char *data, qint32 size) override;
    QByteArray recv(qint32 size) override;
    QByteArray recvall(qint32 size) override;
    qint32 send(const QByteArray &data) override { return send(data.constData(), data.size()); }
    qint32 sendall(const QByteArray &data) override { return sendall(data.constData(), data.size()); }

private:
    MemorySocket() = default;
    void fail(const QString &why);

    QSharedPointer<MemoryPipe> incoming;
    QSharedPointer<MemoryPipe> outgoing;
    int bytesPerRead = 0;
    qint64 readBudget = -1;
    qint64 writeBudget = -1;
    bool closedHere = false;
    bool readThrows = false;
    bool writeThrows = false;
    quint16 ourPort = 0;
    quint16 theirPort = 0;
    ovix::Socket::SocketError errorCode = ovix::Socket::NoError;
    QString errorText;
};

} // namespace ovixtest
