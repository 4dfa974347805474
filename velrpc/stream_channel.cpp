/*
 * Presents a use-stream's sub-channel through the PacketChannel interface. Each call is forwarded
 * unchanged to the wrapped DataChannel. Sub-channels it makes or takes come back wrapped the same
 * way, and a null channel at any point gives a null result instead of a wrapper.
 */
#include "velrpc/stream_channel_p.h"

#include "ovix/data_channel.h"

namespace velrpc {
namespace detail {

namespace {

// Dropping the last reference to a nested channel destroys it, which closes
// it and tells the peer, as a released stream should.
class DataChannelPackets : public PacketChannel
{
public:
    explicit DataChannelPackets(const QSharedPointer<ovix::DataChannel> &channel)
        : channel(channel)
    {
    }
    static QSharedPointer<PacketChannel> wrap(const QSharedPointer<ovix::VirtualChannel> &channel)
    {
        // Null in, null out, so streamChannel() and a failed makeChannel() or takeChannel() report
        // no channel rather than a wrapper around null.
        if (!channel)
            return QSharedPointer<PacketChannel>();
        return QSharedPointer<DataChannelPackets>::create(channel);
    }
    bool sendPacket(const QByteArray &packet) override { return channel->sendPacket(packet); }
    QByteArray recvPacket() override { return channel->recvPacket(); }
    QSharedPointer<PacketChannel> makeChannel() override { return wrap(channel->makeChannel()); }
    QSharedPointer<PacketChannel> takeChannel() override { return wrap(channel->takeChannel()); }
    void abort() override { channel->abort(); }
    void setCapacity(quint32 capacity) override { channel->setCapacity(capacity); }
    quint32 payloadSizeHint() const override { return channel->payloadSizeHint(); }
    QString errorString() const override { return channel->errorString(); }

private:
    QSharedPointer<ovix::DataChannel> channel;
};

}  // namespace

QSharedPointer<PacketChannel> streamChannel(const QSharedPointer<ovix::VirtualChannel> &channel)
{
    return DataChannelPackets::wrap(channel);
}

}  // namespace detail
}  // namespace velrpc
