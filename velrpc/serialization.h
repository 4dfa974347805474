#ifndef VELRPC_SERIALIZATION_H
#define VELRPC_SERIALIZATION_H

#include <QtCore/qbytearray.h>
#include <QtCore/qlist.h>
#include <QtCore/qmap.h>
#include <QtCore/qsharedpointer.h>
#include <QtCore/qstring.h>
#include <QtCore/qvariant.h>
#include <functional>
#include <type_traits>
#include <typeinfo>
#include "velrpc/base.h"

namespace velrpc {

namespace detail {

QString demangledTypeName(const std::type_info &info);

// Type-erased access to one registered type. Instances are owned by
// QSharedPointers made from the concrete Serializer<T>, which delete them
// as what they are.
class BaseSerializer
{
public:
    virtual void *create() = 0;
    virtual QVariantMap saveState(void *obj) = 0;
    virtual bool restoreState(void *obj, const QVariantMap &state) = 0;
    virtual void *toVoid(const QVariant &v) = 0;
    virtual QVariant fromVoid(void *obj) = 0;
protected:
    ~BaseSerializer() = default;
};

template<typename T>
class Serializer final : public BaseSerializer
{
public:
    void *create() override { return new T(); }
    QVariantMap saveState(void *obj) override { return static_cast<T *>(obj)->saveState(); }
    bool restoreState(void *obj, const QVariantMap &state) override
    {
        return static_cast<T *>(obj)->restoreState(state);
    }
    void *toVoid(const QVariant &v) override
    {
        if (v.userType() != qMetaTypeId<QSharedPointer<T>>())
            return nullptr;
        return static_cast<const QSharedPointer<T> *>(v.constData())->data();
    }
    QVariant fromVoid(void *obj) override { return QVariant::fromValue(QSharedPointer<T>(static_cast<T *>(obj))); }
    static QString className() { return demangledTypeName(typeid(T)); }
    static QString velrpcKey() { return T::velrpcKey(); }
};

struct SerializableInfo
{
    QString className;
    int metaTypeId = 0;
    QSharedPointer<BaseSerializer> serializer;
};

extern QList<std::function<void(const QVariant &)>> exceptionRaisers;
extern QList<std::function<QSharedPointer<UseStream>(const QVariant &)>> useStreamConvertors;

template<typename T>
void tryRaiseException(const QVariant &v)
{
    if (v.userType() != qMetaTypeId<QSharedPointer<T>>())
        return;
    const QSharedPointer<T> obj = v.value<QSharedPointer<T>>();
    if (obj)
        obj->raise();
}

template<typename T>
QSharedPointer<UseStream> tryConvertUseStream(const QVariant &v)
{
    if (!v.canConvert<QSharedPointer<T>>())
        return QSharedPointer<UseStream>();
    const QSharedPointer<T> obj = v.value<QSharedPointer<T>>();
    if (!obj)
        return QSharedPointer<UseStream>();
    return obj;
}

int registerSharedPointerType(const QString &className, int metaTypeId);

}  // namespace detail

// Turns QVariant trees into bytes and back. The value layer (saveState,
// restoreState) rewrites objects of registered types into maps tagged with
// their wire id and back; each subclass encodes the plain tree.
class Serialization
{
public:
    virtual ~Serialization();
    virtual QByteArray pack(const QVariant &value) = 0;
    virtual QVariant unpack(const QByteArray &data) = 0;

    QVariant saveState(const QVariant &value);
    QVariant restoreState(const QVariant &value);

    // Trees nested deeper than this are refused both ways.
    static const int MaxDepth = 64;

    static const QString SpecialSidKey;
    static QMap<QString, detail::SerializableInfo> classes;
};

class MessagePackSerialization : public Serialization
{
public:
    QByteArray pack(const QVariant &value) override;
    QVariant unpack(const QByteArray &data) override;
};

class JsonSerialization : public Serialization
{
public:
    QByteArray pack(const QVariant &value) override;
    QVariant unpack(const QByteArray &data) override;
};

class DataStreamSerialization : public Serialization
{
public:
    QByteArray pack(const QVariant &value) override;
    QVariant unpack(const QByteArray &data) override;
};

enum SerializationType {
    MessagePack = 0,
    Json = 1,
    DataStream = 2,
};

QVariant convertDateTime(const QVariant &value);

// Registers T (held in QVariants as QSharedPointer<T>) under T::velrpcKey()
// and returns that key; a second call for the same type changes nothing.
// T needs a default constructor, velrpcKey(), saveState(), restoreState()
// and Q_DECLARE_METATYPE(QSharedPointer<T>).
template<typename T>
QString registerClass()
{
    const QString key = detail::Serializer<T>::velrpcKey();
    if (Serialization::classes.contains(key))
        return key;
    const QString className = detail::Serializer<T>::className();
    detail::SerializableInfo info;
    info.className = className;
    info.metaTypeId = detail::registerSharedPointerType(className, qMetaTypeId<QSharedPointer<T>>());
    info.serializer = QSharedPointer<detail::Serializer<T>>::create();
    Serialization::classes.insert(key, info);
    if constexpr (std::is_base_of<RpcRemoteException, T>::value)
        detail::exceptionRaisers.append(detail::tryRaiseException<T>);
    if constexpr (std::is_base_of<UseStream, T>::value)
        detail::useStreamConvertors.append(detail::tryConvertUseStream<T>);
    return key;
}

}  // namespace velrpc

#endif  // VELRPC_SERIALIZATION_H
