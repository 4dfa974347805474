// Feeds arbitrary bytes as the stream under a SocketChannel, cut into reads
// of varying size, while coroutines take the sub-channels the bytes make
// (and the channels nested in those) and read every packet. Nothing may
// crash or leak, the answers written back stay proportional to the input,
// and the queues stay within their bounds.
//
// The first input byte picks the read sizes and the channel's pole.
#include <QtCore/QCoreApplication>
#include <cstdint>
#include <cstdlib>
#include "ovix/coroutine_utils.h"
#include "ovix/data_channel_p.h"

using namespace ovix;

namespace {

void require(bool ok)
{
    if (!ok)
        std::abort();
}

void quiet(QtMsgType, const QMessageLogContext &, const QString &) { }

// Hands out the input, a few bytes at a time, and swallows what is written.
// Every third read lets the other coroutines run first.
class FeedStream : public SocketLike
{
public:
    FeedStream(const QByteArray &input, int cut)
        : input(input)
        , cut(cut)
    {
    }

    void close() override { closed = true; }
    void abort() override { closed = true; }
    Socket::SocketError error() const override { return Socket::NoError; }
    QString errorString() const override { return QString(); }
    bool isValid() const override { return !closed; }
    HostAddress localAddress() const override { return HostAddress(); }
    quint16 localPort() const override { return 0; }
    HostAddress peerAddress() const override { return HostAddress(); }
    QString peerName() const override { return QString(); }
    quint16 peerPort() const override { return 0; }
    qintptr fileno() const override { return -1; }
    Socket::SocketType type() const override { return Socket::TcpSocket; }
    Socket::SocketState state() const override { return Socket::ConnectedState; }
    HostAddress::NetworkLayerProtocol protocol() const override { return HostAddress::IPv4Protocol; }
    QString localAddressURI() const override { return QString(); }
    QString peerAddressURI() const override { return QString(); }
    QSharedPointer<SocketLike> accept() override { return QSharedPointer<SocketLike>(); }
    Socket *acceptRaw() override { return nullptr; }
    bool bind(const HostAddress &, quint16, Socket::BindMode) override { return false; }
    bool bind(quint16, Socket::BindMode) override { return false; }
    bool connect(const HostAddress &, quint16) override { return false; }
    bool connect(const QString &, quint16, QSharedPointer<SocketDnsCache>) override { return false; }
    bool listen(int) override { return false; }
    bool setOption(Socket::SocketOption, const QVariant &) override { return false; }
    QVariant option(Socket::SocketOption) const override { return -1; }

    qint32 recv(char *data, qint32 size) override
    {
        if (closed || size <= 0)
            return -1;
        if (++reads % 3 == 0)
            Coroutine::msleep(0);
        if (closed)
            return -1;
        const qint32 n = qMin(qMin(size, cut), input.size() - position);
        if (n <= 0)
            return 0;
        memcpy(data, input.constData() + position, size_t(n));
        position += n;
        return n;
    }
    qint32 recvall(char *data, qint32 size) override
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
    qint32 send(const char *, qint32 size) override
    {
        if (closed || size <= 0)
            return -1;
        written += size;
        return size;
    }
    qint32 sendall(const char *data, qint32 size) override { return send(data, size); }
    QByteArray recv(qint32 size) override
    {
        QByteArray b(qMax(size, 0), Qt::Uninitialized);
        b.resize(qMax(recv(b.data(), size), 0));
        return b;
    }
    QByteArray recvall(qint32 size) override
    {
        QByteArray b(qMax(size, 0), Qt::Uninitialized);
        b.resize(qMax(recvall(b.data(), size), 0));
        return b;
    }
    qint32 send(const QByteArray &data) override { return send(data.constData(), data.size()); }
    qint32 sendall(const QByteArray &data) override { return sendall(data.constData(), data.size()); }

    QByteArray input;
    int cut;
    int position = 0;
    int reads = 0;
    qint64 written = 0;
    bool closed = false;
};

void checkBounds(const QSharedPointer<DataChannel> &channel)
{
    require(channel->receivingQueueSize() <= channel->capacity() + ExtraQueuedPackets);
}

// Reads every packet of a channel and takes (one level of) channels nested
// in it, until it ends.
void drain(CoroutineGroup *group, QSharedPointer<DataChannel> channel, int depth)
{
    if (depth < 2) {
        group->spawn([group, channel, depth] {
            for (;;) {
                QSharedPointer<VirtualChannel> sub = channel->takeChannel();
                if (!sub)
                    return;
                sub->setCapacity(4);
                drain(group, sub, depth + 1);
            }
        });
    }
    group->spawn([channel] {
        for (;;) {
            checkBounds(channel);
            if (channel->recvPacket().isEmpty())
                return;
        }
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int argc = 1;
    static char name[] = "fuzz_data_channel";
    static char *argv[] = { name, nullptr };
    static QCoreApplication *app = (qInstallMessageHandler(quiet), new QCoreApplication(argc, argv));
    (void) app;
    if (size < 1)
        return 0;
    const int cut = 1 + (data[0] & 0x3f);
    const DataChannelPole pole = (data[0] & 0x40) ? PositivePole : NegativePole;
    const QByteArray input(reinterpret_cast<const char *>(data) + 1, int(size) - 1);

    QSharedPointer<Coroutine> main(Coroutine::spawn([&] {
        QSharedPointer<FeedStream> stream(new FeedStream(input, cut));
        QSharedPointer<SocketChannel> channel(new SocketChannel(stream, pole));
        channel->setCapacity(8);
        channel->setMaxPacketSize(256);
        {
            CoroutineGroup group;
            // Channels of our own, so that the input can also aim at them.
            QSharedPointer<VirtualChannel> own = channel->makeChannel();
            QSharedPointer<VirtualChannel> nested = own->makeChannel();
            drain(&group, own, 1);
            drain(&group, nested, 2);
            drain(&group, channel, 0);
            group.joinall();
        }
        require(channel->isBroken());
        // Every answer is caused by a frame of the input (of at least nine
        // bytes), or is one of our own makes.
        require(stream->written <= 2 * qint64(input.size()) + 64);
    }));
    main->join();
    return 0;
}
