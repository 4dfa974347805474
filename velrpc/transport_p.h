#ifndef VELRPC_TRANSPORT_P_H
#define VELRPC_TRANSPORT_P_H

#include <QtCore/qloggingcategory.h>
#include "velrpc/transport.h"

namespace velrpc {

Q_DECLARE_LOGGING_CATEGORY(lcTransport)

}  // namespace velrpc

#endif  // VELRPC_TRANSPORT_P_H
