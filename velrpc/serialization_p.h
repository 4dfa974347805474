#ifndef VELRPC_SERIALIZATION_P_H
#define VELRPC_SERIALIZATION_P_H

#include <QtCore/qvariant.h>

namespace velrpc {
namespace detail {

// Restores the objects in one element of a list being unpacked, exactly as
// restoring the whole list does for that element (one level down). Throws
// RpcSerializationException as Serialization::restoreState does.
QVariant restoreListElement(const QVariant &element);

}  // namespace detail
}  // namespace velrpc

#endif  // VELRPC_SERIALIZATION_P_H
