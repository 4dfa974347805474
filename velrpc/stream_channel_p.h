#ifndef VELRPC_STREAM_CHANNEL_P_H
#define VELRPC_STREAM_CHANNEL_P_H

#include <QtCore/qsharedpointer.h>
#include "velrpc/sendfile_p.h"

namespace ovix {
class VirtualChannel;
}  // namespace ovix

namespace velrpc {
namespace detail {

// The packet view of the sub-channel a use-stream object was given; null
// when there is none.
QSharedPointer<PacketChannel> streamChannel(const QSharedPointer<ovix::VirtualChannel> &channel);

}  // namespace detail
}  // namespace velrpc

#endif  // VELRPC_STREAM_CHANNEL_P_H
