// The value layer walks a QVariant tree and rewrites registered objects into
// tagged maps (saveState) and back (restoreState). Subtrees that hold no
// object come back as the very same implicitly shared values rather than
// element-by-element copies: a packet's text and lists are not copied just
// to be written out, and a received tree is not rebuilt just to learn that
// it holds no object.

#include <QtCore/qdatastream.h>
#include <QtCore/qdebug.h>
#include <QtCore/qjsonarray.h>
#include <QtCore/qjsondocument.h>
#include <QtCore/qjsonobject.h>
#include <QtCore/qjsonvalue.h>
#include <cxxabi.h>
#include <cstdlib>
#include "ovix/msgpack.h"
#include "velrpc/serialization.h"

namespace velrpc {

namespace detail {

QList<std::function<void(const QVariant &)>> exceptionRaisers;
QList<std::function<QSharedPointer<UseStream>(const QVariant &)>> useStreamConvertors;

QString demangledTypeName(const std::type_info &info)
{
    int status = 0;
    char *name = abi::__cxa_demangle(info.name(), nullptr, nullptr, &status);
    if (status != 0 || !name)
        return QString::fromLatin1(info.name());
    const QString result = QString::fromLatin1(name);
    std::free(name);
    return result;
}

// Service methods name these types in their signatures as
// "QSharedPointer<ns::Class>", so that spelling must reach the same id.
int registerSharedPointerType(const QString &className, int metaTypeId)
{
    const QByteArray name = QMetaObject::normalizedType(("QSharedPointer<" + className + ">").toLatin1().constData());
    const int existing = QMetaType::type(name.constData());
    if (existing == QMetaType::UnknownType)
        QMetaType::registerNormalizedTypedef(name, metaTypeId);
    return metaTypeId;
}

}  // namespace detail

const QString Serialization::SpecialSidKey = QStringLiteral("__vel_sid__");
QMap<QString, detail::SerializableInfo> Serialization::classes;

namespace {

// QVariant::userType() and constData() are calls into Qt; these read the
// same fields inline, as Qt's own inline templates do.
inline int typeOf(const QVariant &v)
{
    Q_ASSERT(int(v.data_ptr().type) == v.userType());
    return int(v.data_ptr().type);
}

inline const void *dataOf(const QVariant &v)
{
    const QVariant::Private &p = v.data_ptr();
    return p.is_shared ? p.data.shared->ptr : &p.data.ptr;
}

bool isPassThrough(int type)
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
    case QMetaType::QStringList:
    case QMetaType::QByteArray:
    case QMetaType::QDateTime:
        return true;
    default:
        return false;
    }
}

[[noreturn]] void fail()
{
    throw RpcSerializationException();
}

void checkDepth(int depth)
{
    if (depth >= Serialization::MaxDepth) {
        qDebug() << "the tree is nested too deeply.";
        fail();
    }
}

// Each walker returns false when `in` can be used as it is, and true with
// the rewritten value in `out` otherwise.

bool saveTree(const QVariant &in, QVariant &out, int depth);

bool saveObject(const QVariant &in, QVariant &out, int depth)
{
    const int type = typeOf(in);
    for (auto it = Serialization::classes.constBegin(); it != Serialization::classes.constEnd(); ++it) {
        if (it.value().metaTypeId != type)
            continue;
        const QSharedPointer<detail::BaseSerializer> &serializer = it.value().serializer;
        void *obj = serializer->toVoid(in);
        if (!obj) {
            out = QVariant();
            return true;
        }
        QVariantMap state = serializer->saveState(obj);
        for (auto entry = state.begin(); entry != state.end(); ++entry) {
            QVariant saved;
            if (saveTree(entry.value(), saved, depth + 1))
                entry.value() = saved;
        }
        state.insert(Serialization::SpecialSidKey, it.key());
        out = state;
        return true;
    }
    qDebug() << "unknown type:" << type;
    fail();
}

bool saveTree(const QVariant &in, QVariant &out, int depth)
{
    const int type = typeOf(in);
    if (isPassThrough(type))
        return false;
    checkDepth(depth);
    if (type == QMetaType::QVariantList) {
        const QVariantList &list = *static_cast<const QVariantList *>(dataOf(in));
        QVariantList copy;
        bool changed = false;
        for (int i = 0; i < list.size(); ++i) {
            QVariant saved;
            if (!saveTree(list.at(i), saved, depth + 1))
                continue;
            if (!changed) {
                copy = list;
                changed = true;
            }
            copy[i] = saved;
        }
        if (changed)
            out = copy;
        return changed;
    }
    if (type == QMetaType::QVariantMap) {
        const QVariantMap &map = *static_cast<const QVariantMap *>(dataOf(in));
        QVariantMap copy;
        bool changed = false;
        for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
            QVariant saved;
            if (!saveTree(it.value(), saved, depth + 1))
                continue;
            if (!changed) {
                copy = map;
                changed = true;
            }
            copy.insert(it.key(), saved);
        }
        if (changed)
            out = copy;
        return changed;
    }
    return saveObject(in, out, depth);
}

bool restoreTree(const QVariant &in, QVariant &out, int depth)
{
    const int type = typeOf(in);
    if (isPassThrough(type))
        return false;
    checkDepth(depth);
    if (type == QMetaType::QVariantList) {
        const QVariantList &list = *static_cast<const QVariantList *>(dataOf(in));
        QVariantList copy;
        bool changed = false;
        for (int i = 0; i < list.size(); ++i) {
            QVariant restored;
            if (!restoreTree(list.at(i), restored, depth + 1))
                continue;
            if (!changed) {
                copy = list;
                changed = true;
            }
            copy[i] = restored;
        }
        if (changed)
            out = copy;
        return changed;
    }
    if (type == QMetaType::Nullptr) {
        // Qt's JSON reader gives null as a std::nullptr_t; it means what an
        // invalid QVariant means everywhere else.
        out = QVariant();
        return true;
    }
    if (type != QMetaType::QVariantMap) {
        qDebug() << "unknwon type:" << type;
        fail();
    }
    const QVariantMap &map = *static_cast<const QVariantMap *>(dataOf(in));
    // Objects nested in the map are rebuilt before the map's own object.
    QVariantMap copy;
    bool changed = false;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        QVariant restored;
        if (!restoreTree(it.value(), restored, depth + 1))
            continue;
        if (!changed) {
            copy = map;
            changed = true;
        }
        copy.insert(it.key(), restored);
    }
    const QVariantMap &restoredMap = changed ? copy : map;
    auto sid = restoredMap.constFind(Serialization::SpecialSidKey);
    if (sid == restoredMap.constEnd()) {
        if (changed)
            out = copy;
        return changed;
    }
    const QString key = sid.value().toString();
    auto info = Serialization::classes.constFind(key);
    if (info == Serialization::classes.constEnd()) {
        qDebug() << "unknown sid" << key;
        fail();
    }
    const QSharedPointer<detail::BaseSerializer> &serializer = info.value().serializer;
    void *obj = serializer->create();
    // Owned from here on, so that a failing or throwing restoreState leaves
    // nothing behind.
    QVariant holder = serializer->fromVoid(obj);
    if (!serializer->restoreState(obj, restoredMap)) {
        qDebug() << "restoreState() returns false";
        fail();
    }
    out = holder;
    return true;
}

bool convertTree(const QVariant &in, QVariant &out, int depth)
{
    const int type = typeOf(in);
    if (type == QMetaType::QDateTime) {
        out = in.toDateTime().toString(Qt::ISODate);
        return true;
    }
    if (isPassThrough(type))
        return false;
    checkDepth(depth);
    if (type == QMetaType::QVariantList) {
        const QVariantList &list = *static_cast<const QVariantList *>(dataOf(in));
        QVariantList copy;
        bool changed = false;
        for (int i = 0; i < list.size(); ++i) {
            QVariant converted;
            if (!convertTree(list.at(i), converted, depth + 1))
                continue;
            if (!changed) {
                copy = list;
                changed = true;
            }
            copy[i] = converted;
        }
        if (changed)
            out = copy;
        return changed;
    }
    if (type == QMetaType::QVariantMap) {
        const QVariantMap &map = *static_cast<const QVariantMap *>(dataOf(in));
        QVariantMap copy;
        bool changed = false;
        for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
            QVariant converted;
            if (!convertTree(it.value(), converted, depth + 1))
                continue;
            if (!changed) {
                copy = map;
                changed = true;
            }
            copy.insert(it.key(), converted);
        }
        if (changed)
            out = copy;
        return changed;
    }
    qDebug() << "json can not handle this type:" << type << in;
    fail();
}

}  // namespace

Serialization::~Serialization() { }

QVariant Serialization::saveState(const QVariant &value)
{
    QVariant out;
    return saveTree(value, out, 0) ? out : value;
}

QVariant Serialization::restoreState(const QVariant &value)
{
    QVariant out;
    return restoreTree(value, out, 0) ? out : value;
}

QVariant convertDateTime(const QVariant &value)
{
    QVariant out;
    return convertTree(value, out, 0) ? out : value;
}

QByteArray MessagePackSerialization::pack(const QVariant &value)
{
    const QVariant plain = saveState(value);
    QByteArray data;
    ovix::MsgPackStream stream(&data, QIODevice::WriteOnly);
    stream << plain;
    if (stream.status() != ovix::MsgPackStream::Ok)
        fail();
    return data;
}

QVariant MessagePackSerialization::unpack(const QByteArray &data)
{
    QVariant plain;
    {
        ovix::MsgPackStream stream(data);
        stream >> plain;
        if (stream.status() != ovix::MsgPackStream::Ok)
            fail();
    }
    return restoreState(plain);
}

QByteArray JsonSerialization::pack(const QVariant &value)
{
    const QJsonValue json = QJsonValue::fromVariant(convertDateTime(saveState(value)));
    if (json.isArray())
        return QJsonDocument(json.toArray()).toJson();
    if (json.isObject())
        return QJsonDocument(json.toObject()).toJson();
    qDebug() << "primitive type is not supported by json serialization." << value.toString();
    fail();
}

QVariant JsonSerialization::unpack(const QByteArray &data)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError)
        fail();
    if (doc.isArray())
        return restoreState(doc.array().toVariantList());
    if (doc.isObject())
        return restoreState(doc.object().toVariantMap());
    qDebug() << "unknown json document type.";
    fail();
}

QByteArray DataStreamSerialization::pack(const QVariant &value)
{
    const QVariant plain = saveState(value);
    QByteArray data;
    QDataStream stream(&data, QIODevice::WriteOnly);
    stream.setByteOrder(QDataStream::BigEndian);
    stream << plain;
    if (stream.status() != QDataStream::Ok)
        fail();
    return data;
}

QVariant DataStreamSerialization::unpack(const QByteArray &data)
{
    QVariant plain;
    {
        QDataStream stream(data);
        stream.setByteOrder(QDataStream::BigEndian);
        stream >> plain;
        if (stream.status() != QDataStream::Ok)
            fail();
    }
    return restoreState(plain);
}

}  // namespace velrpc
