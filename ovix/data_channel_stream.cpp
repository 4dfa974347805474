// A data channel seen as a byte stream. Packet boundaries are not kept: a
// receive takes packets as it needs them and keeps what is left over for the
// next one. Everything about addresses and options belongs to the stream at
// the bottom of the channel tree.
#include "ovix/data_channel_p.h"

#include <cstring>

namespace ovix {

namespace {

class DataChannelSocketLike : public SocketLike
{
public:
    explicit DataChannelSocketLike(QSharedPointer<DataChannel> channel)
        : channel(std::move(channel))
    {
    }

    // Both close() and abort() end the channel by aborting it, so closing and aborting are not
    // told apart here.
    void close() override { channel->abort(); }
    void abort() override { channel->abort(); }
    bool isValid() const override { return !channel->isBroken(); }

    Socket::SocketError error() const override
    {
        // Each query below goes to the stream at the bottom of the channel tree. When there is
        // none, it returns a neutral value instead: UnknownSocketError, an empty string or
        // address, port 0, descriptor -1, or UnconnectedState.
        const QSharedPointer<SocketLike> s = backend();
        return s ? s->error() : Socket::UnknownSocketError;
    }
    QString errorString() const override
    {
        const QSharedPointer<SocketLike> s = backend();
        return s ? s->errorString() : QString();
    }
    HostAddress localAddress() const override
    {
        const QSharedPointer<SocketLike> s = backend();
        return s ? s->localAddress() : HostAddress();
    }
    quint16 localPort() const override
    {
        const QSharedPointer<SocketLike> s = backend();
        return s ? s->localPort() : 0;
    }
    HostAddress peerAddress() const override
    {
        const QSharedPointer<SocketLike> s = backend();
        return s ? s->peerAddress() : HostAddress();
    }
    QString peerName() const override
    {
        const QSharedPointer<SocketLike> s = backend();
        return s ? s->peerName() : QString();
    }
    quint16 peerPort() const override
    {
        const QSharedPointer<SocketLike> s = backend();
        return s ? s->peerPort() : 0;
    }
    qintptr fileno() const override
    {
        const QSharedPointer<SocketLike> s = backend();
        return s ? s->fileno() : -1;
    }
    Socket::SocketType type() const override
    {
        const QSharedPointer<SocketLike> s = backend();
        return s ? s->type() : Socket::UnknownSocketType;
    }
    Socket::SocketState state() const override
    {
        const QSharedPointer<SocketLike> s = backend();
        return s ? s->state() : Socket::UnconnectedState;
    }
    HostAddress::NetworkLayerProtocol protocol() const override
    {
        const QSharedPointer<SocketLike> s = backend();
        return s ? s->protocol() : HostAddress::UnknownNetworkLayerProtocol;
    }
    QString localAddressURI() const override
    {
        const QSharedPointer<SocketLike> s = backend();
        // Without a backend the URI is only the "datachannel+" prefix.
        return QStringLiteral("datachannel+") + (s ? s->localAddressURI() : QString());
    }
    QString peerAddressURI() const override
    {
        const QSharedPointer<SocketLike> s = backend();
        return QStringLiteral("datachannel+") + (s ? s->peerAddressURI() : QString());
    }

    // A data channel is already connected, so accepting, binding, connecting and listening always
    // fail.
    QSharedPointer<SocketLike> accept() override { return QSharedPointer<SocketLike>(); }
    Socket *acceptRaw() override { return nullptr; }
    bool bind(const HostAddress &, quint16, Socket::BindMode) override { return false; }
    bool bind(quint16, Socket::BindMode) override { return false; }
    bool connect(const HostAddress &, quint16) override { return false; }
    bool connect(const QString &, quint16, QSharedPointer<SocketDnsCache>) override { return false; }
    bool listen(int) override { return false; }
    bool setOption(Socket::SocketOption option, const QVariant &value) override
    {
        const QSharedPointer<SocketLike> s = backend();
        return s ? s->setOption(option, value) : false;
    }
    QVariant option(Socket::SocketOption option) const override
    {
        const QSharedPointer<SocketLike> s = backend();
        // Without a backend the option reads as QVariant(-1) and setOption() returns false.
        return s ? s->option(option) : QVariant(-1);
    }

    // A non-positive size returns -1. A new packet is fetched only when nothing is buffered, so
    // one call returns at most the rest of one packet. For example, with a 10-byte packet read up
    // to position 6, recv(100) returns 4 bytes and fetches nothing.
    qint32 recv(char *data, qint32 size) override
    {
        if (size <= 0)
            return -1;
        if (buffered() == 0) {
            buffer = channel->recvPacket();
            position = 0;
            // An empty packet from the channel ends the read with 0.
            if (buffer.isEmpty())
                return 0;
        }
        return take(data, size);
    }

    qint32 recvall(char *data, qint32 size) override
    {
        if (size <= 0)
            return -1;
        // Drops the bytes already handed out before appending, so the joined buffer holds only
        // unread data. Example: an 8-byte buffer at position 5 keeps its last 3 bytes, then
        // packets of 4 and 4 bring it to 11, and recvall(10) returns 10 and leaves 1.
        if (buffered() < size && position > 0) {
            buffer.remove(0, position);
            position = 0;
        }
        while (buffered() < size) {
            const QByteArray packet = channel->recvPacket();
            // An empty packet stops the loop, so fewer than size bytes (even 0) may come back.
            if (packet.isEmpty())
                break;
            // Assigning to an empty buffer lets Qt's implicit sharing skip a copy of the packet.
            if (buffer.isEmpty())
                buffer = packet;
            else
                buffer.append(packet);
        }
        return take(data, size);
    }

    qint32 send(const char *data, qint32 size) override
    {
        if (size <= 0)
            return -1;
        // Each send is one packet of at most payloadSizeHint() bytes. The hint is clamped to
        // 0x7fffffff first so the cast to qint32 cannot turn negative. Example: with a hint of
        // 1400, send(data, 5000) sends 1400 bytes and returns 1400.
        const qint32 n = qMin<qint32>(size, qint32(qMin<quint32>(channel->payloadSizeHint(), 0x7fffffff)));
        return channel->sendPacket(QByteArray(data, n)) ? n : -1;
    }

    // Splits the data into packets through send(), stopping at the first failure. Example: with a
    // hint of 1400, 5000 bytes go out as 1400, 1400, 1400 and 800. A failure after some packets
    // still returns the partial count.
    qint32 sendall(const char *data, qint32 size) override
    {
        if (size <= 0)
            return -1;
        qint32 sent = 0;
        while (sent < size) {
            const qint32 n = send(data + sent, size - sent);
            if (n <= 0)
                break;
            sent += n;
        }
        // Nothing sent is a failure, as for every other stream.
        return sent > 0 ? sent : -1;
    }

    QByteArray recv(qint32 size) override
    {
        // Sized for the request; a result of -1 turns into an empty array.
        QByteArray bytes(qMax(size, 0), Qt::Uninitialized);
        const qint32 n = recv(bytes.data(), size);
        bytes.resize(qMax(n, 0));
        return bytes;
    }
    QByteArray recvall(qint32 size) override
    {
        QByteArray bytes(qMax(size, 0), Qt::Uninitialized);
        const qint32 n = recvall(bytes.data(), size);
        bytes.resize(qMax(n, 0));
        return bytes;
    }
    qint32 send(const QByteArray &data) override { return send(data.constData(), data.size()); }
    qint32 sendall(const QByteArray &data) override { return sendall(data.constData(), data.size()); }

private:
    QSharedPointer<SocketLike> backend() const { return DataChannelPrivate::get(channel.data())->getBackend(); }
    // Unread bytes: the buffer from position to its end.
    qint32 buffered() const { return buffer.size() - position; }
    // Copies up to size unread bytes and advances position. Once the buffer is used up it is
    // cleared, so the next recv() fetches a packet and recvall() has nothing to compact.
    qint32 take(char *data, qint32 size)
    {
        const qint32 n = qMin(size, buffered());
        if (n <= 0)
            return 0;
        memcpy(data, buffer.constData() + position, size_t(n));
        position += n;
        if (position == buffer.size()) {
            buffer.clear();
            position = 0;
        }
        return n;
    }

    // Shared with the caller of asSocketLike(); every read, send and abort goes through it.
    QSharedPointer<DataChannel> channel;
    // The current packet, or several joined by recvall(); bytes before position are already handed
    // out.
    QByteArray buffer;
    // Always between 0 and buffer.size(), and back to 0 whenever the buffer is cleared or
    // compacted.
    qint32 position = 0;
};

} // namespace

QSharedPointer<SocketLike> asSocketLike(QSharedPointer<DataChannel> channel)
{
    // A null channel gives a null stream.
    if (channel.isNull())
        return QSharedPointer<SocketLike>();
    return QSharedPointer<SocketLike>(new DataChannelSocketLike(std::move(channel)));
}

} // namespace ovix
