#ifndef VELRPC_TRANSPORT_P_H
#define VELRPC_TRANSPORT_P_H

#include <QtCore/qloggingcategory.h>
#include "ovix/eventloop.h"
#include "velrpc/transport.h"

namespace velrpc {

Q_DECLARE_LOGGING_CATEGORY(lcTransport)

// Whether a time-out caught around a wait is that of `timeout`: a caller's
// own, longer-reaching limit that fires inside must reach the caller.
inline bool firedAlone(const ovix::Timeout &timeout)
{
    return timeout.msecs > 0 && timeout.timeoutId == 0;
}

}  // namespace velrpc

#endif  // VELRPC_TRANSPORT_P_H
