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
#include "velrpc/serialization_p.h"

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

inline bool isPassThrough(int type)
{
    return detail::holdsNoObject(type);
}

[[noreturn]] void fail()
{
    throw RpcSerializationException();
}

Q_NEVER_INLINE void tooDeep()
{
    qDebug() << "the tree is nested too deeply.";
    fail();
}

inline void checkDepth(int depth)
{
    if (depth >= Serialization::MaxDepth)
        tooDeep();
}

// A string list holds nothing to rewrite, but it travels as one more array
// and so takes a level like any list: the reader counts it.
inline bool isStringList(int type, int depth)
{
    if (type != QMetaType::QStringList)
        return false;
    checkDepth(depth);
    return true;
}

// Each walker returns false when `in` can be used as it is, and true with
// the rewritten value in `out` otherwise. Only the small walker frames and
// one container frame per level sit on the stack while nesting: the rest
// lives in functions kept out of line.
typedef bool (*Walker)(const QVariant &in, QVariant &out, int depth);

Q_NEVER_INLINE bool rewriteList(const QVariantList &list, QVariant &out, int depth, Walker walk)
{
    QVariantList copy;
    bool changed = false;
    for (int i = 0; i < list.size(); ++i) {
        QVariant rewritten;
        if (!walk(list.at(i), rewritten, depth + 1))
            continue;
        if (!changed) {
            copy = list;
            changed = true;
        }
        copy[i] = rewritten;
    }
    if (changed)
        out = copy;
    return changed;
}

Q_NEVER_INLINE bool rewriteMap(const QVariantMap &map, QVariantMap &copy, int depth, Walker walk)
{
    bool changed = false;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        QVariant rewritten;
        if (!walk(it.value(), rewritten, depth + 1))
            continue;
        if (!changed) {
            copy = map;
            changed = true;
        }
        copy.insert(it.key(), rewritten);
    }
    return changed;
}

[[noreturn]] Q_NEVER_INLINE void failType(const char *message, int type)
{
    qDebug() << message << type;
    fail();
}

bool saveTree(const QVariant &in, QVariant &out, int depth);

Q_NEVER_INLINE bool saveObject(const QVariant &in, QVariant &out, int depth)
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
        QVariantMap saved;
        if (rewriteMap(state, saved, depth, saveTree))
            state = saved;
        // Written after the object's own entries, so it wins over one of
        // the same name.
        state.insert(Serialization::SpecialSidKey, it.key());
        out = state;
        return true;
    }
    failType("unknown type:", type);
}

bool saveTree(const QVariant &in, QVariant &out, int depth)
{
    const int type = typeOf(in);
    if (isPassThrough(type) || isStringList(type, depth))
        return false;
    checkDepth(depth);
    if (type == QMetaType::QVariantList)
        return rewriteList(*static_cast<const QVariantList *>(dataOf(in)), out, depth, saveTree);
    if (type == QMetaType::QVariantMap) {
        QVariantMap copy;
        if (!rewriteMap(*static_cast<const QVariantMap *>(dataOf(in)), copy, depth, saveTree))
            return false;
        out = copy;
        return true;
    }
    return saveObject(in, out, depth);
}

// Objects nested in the map were rebuilt before this, the map's own.
Q_NEVER_INLINE bool restoreObject(const QVariantMap &map, QVariant &out)
{
    auto sid = map.constFind(Serialization::SpecialSidKey);
    if (sid == map.constEnd())
        return false;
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
    if (!serializer->restoreState(obj, map)) {
        qDebug() << "restoreState() returns false";
        fail();
    }
    out = holder;
    return true;
}

bool restoreTree(const QVariant &in, QVariant &out, int depth)
{
    const int type = typeOf(in);
    if (isPassThrough(type) || isStringList(type, depth))
        return false;
    checkDepth(depth);
    if (type == QMetaType::QVariantList)
        return rewriteList(*static_cast<const QVariantList *>(dataOf(in)), out, depth, restoreTree);
    if (type == QMetaType::Nullptr) {
        // Qt's JSON reader gives null as a std::nullptr_t; it means what an
        // invalid QVariant means everywhere else.
        out = QVariant();
        return true;
    }
    if (type != QMetaType::QVariantMap)
        failType("unknwon type:", type);
    const QVariantMap &map = *static_cast<const QVariantMap *>(dataOf(in));
    QVariantMap copy;
    const bool changed = rewriteMap(map, copy, depth, restoreTree);
    if (restoreObject(changed ? copy : map, out))
        return true;
    if (changed)
        out = copy;
    return changed;
}

bool convertTree(const QVariant &in, QVariant &out, int depth)
{
    const int type = typeOf(in);
    if (type == QMetaType::QDateTime) {
        out = static_cast<const QDateTime *>(dataOf(in))->toString(Qt::ISODate);
        return true;
    }
    if (isPassThrough(type) || isStringList(type, depth))
        return false;
    checkDepth(depth);
    if (type == QMetaType::QVariantList)
        return rewriteList(*static_cast<const QVariantList *>(dataOf(in)), out, depth, convertTree);
    if (type == QMetaType::QVariantMap) {
        QVariantMap copy;
        if (!rewriteMap(*static_cast<const QVariantMap *>(dataOf(in)), copy, depth, convertTree))
            return false;
        out = copy;
        return true;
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

void detail::restoreListElement(QVariant &element)
{
    if (holdsNoObject(element.userType()))
        return;
    QVariant out;
    if (restoreTree(element, out, 1))
        element.swap(out);
}

bool detail::saveState(const QVariant &in, QVariant &out)
{
    return saveTree(in, out, 0);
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
