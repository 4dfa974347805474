#include "velrpc/stream_channel_p.h"

namespace velrpc {
namespace detail {

// Sub-channels come with the data channel; until then no use-stream object
// has one to stream over.
QSharedPointer<PacketChannel> streamChannel(const QSharedPointer<ovix::VirtualChannel> &)
{
    return QSharedPointer<PacketChannel>();
}

}  // namespace detail
}  // namespace velrpc
