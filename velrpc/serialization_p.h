#ifndef VELRPC_SERIALIZATION_P_H
#define VELRPC_SERIALIZATION_P_H

#include <QtCore/qvariant.h>

namespace velrpc {
namespace detail {

// Values of these types are saved and restored as they are.
inline bool holdsNoObject(int type)
{
    switch (type) {
    case QMetaType::UnknownType:
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::QString:
    case QMetaType::QByteArray:
    case QMetaType::QDateTime:
        return true;
    default:
        return false;
    }
}

// Restores the objects in one element of a list being unpacked, in place,
// exactly as restoring the whole list does for that element (one level
// down). Throws RpcSerializationException as Serialization::restoreState
// does.
void restoreListElement(QVariant &element);

// Serialization::saveState() without the copy of a value that holds no
// object: false when `in` is to be written as it is, true with the
// rewritten value in `out` otherwise.
bool saveState(const QVariant &in, QVariant &out);

}  // namespace detail
}  // namespace velrpc

#endif  // VELRPC_SERIALIZATION_P_H
