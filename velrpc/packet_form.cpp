// The byte forms here are MessagePack's, chosen as MsgPackStream chooses
// them: the shortest integer form, text with the shortest length header,
// binary up to 255 bytes as bin 8, double as float 64, lists and maps of up
// to 15 entries with their fixed headers. tst_peer compares every packet
// both ways with the stream's.

#include <QtCore/qendian.h>
#include <QtCore/qlist.h>
#include <QtCore/qmap.h>
#include <cstring>
#include "velrpc/packet_form_p.h"

namespace velrpc {
namespace detail {

namespace {

enum : uchar {
    FixMap = 0x80,
    FixArray = 0x90,
    FixStr = 0xa0,
    Nil = 0xc0,
    False = 0xc2,
    True = 0xc3,
    Bin8 = 0xc4,
    Float64 = 0xcb,
    UInt8 = 0xcc,
    UInt16 = 0xcd,
    UInt32 = 0xce,
    UInt64 = 0xcf,
    Int8 = 0xd0,
    Int16 = 0xd1,
    Int32 = 0xd2,
    Int64 = 0xd3,
    Str8 = 0xd9,
};

const int MaxShortEntries = 15;
const int MaxShortSize = 0xff;

}  // namespace

void ShortFormWriter::putBigEndian(quint64 v, int size)
{
    for (int shift = (size - 1) * 8; shift >= 0; shift -= 8)
        put(uchar(v >> shift));
}

void ShortFormWriter::unsignedInteger(quint64 v)
{
    if (v <= 0x7f) {
        put(uchar(v));
    } else if (v <= 0xff) {
        put(UInt8);
        putBigEndian(v, 1);
    } else if (v <= 0xffff) {
        put(UInt16);
        putBigEndian(v, 2);
    } else if (v <= 0xffffffffu) {
        put(UInt32);
        putBigEndian(v, 4);
    } else {
        put(UInt64);
        putBigEndian(v, 8);
    }
}

void ShortFormWriter::integer(qint64 v)
{
    if (v >= 0) {
        unsignedInteger(quint64(v));
    } else if (v >= -32) {
        put(uchar(qint8(v)));
    } else if (v >= -128) {
        put(Int8);
        putBigEndian(quint64(v), 1);
    } else if (v >= -32768) {
        put(Int16);
        putBigEndian(quint64(v), 2);
    } else if (v >= std::numeric_limits<qint32>::min()) {
        put(Int32);
        putBigEndian(quint64(v), 4);
    } else {
        put(Int64);
        putBigEndian(quint64(v), 8);
    }
}

// Plain ASCII only: its UTF-8 bytes are its characters.
bool ShortFormWriter::text(const QString &s)
{
    const int n = s.size();
    if (n > MaxShortSize)
        return false;
    const ushort *chars = reinterpret_cast<const ushort *>(s.constData());
    for (int i = 0; i < n; ++i) {
        if (chars[i] >= 0x80)
            return false;
    }
    if (n <= 31) {
        put(uchar(FixStr | n));
    } else {
        put(Str8);
        put(uchar(n));
    }
    for (int i = 0; i < n; ++i)
        put(uchar(chars[i]));
    return true;
}

bool ShortFormWriter::bytes(const QByteArray &b)
{
    if (b.size() > MaxShortSize)
        return false;
    put(Bin8);
    put(uchar(b.size()));
    data.append(b.constData(), b.size());
    return true;
}

bool ShortFormWriter::value(const QVariant &v, int depth)
{
    switch (v.userType()) {
    case QMetaType::UnknownType:
        put(Nil);
        return true;
    case QMetaType::Bool:
        put(*static_cast<const bool *>(v.constData()) ? True : False);
        return true;
    case QMetaType::Int:
        integer(*static_cast<const int *>(v.constData()));
        return true;
    case QMetaType::LongLong:
        integer(*static_cast<const qlonglong *>(v.constData()));
        return true;
    case QMetaType::UInt:
        unsignedInteger(*static_cast<const uint *>(v.constData()));
        return true;
    case QMetaType::ULongLong:
        unsignedInteger(*static_cast<const qulonglong *>(v.constData()));
        return true;
    case QMetaType::Double: {
        quint64 bits;
        memcpy(&bits, v.constData(), sizeof(bits));
        put(Float64);
        putBigEndian(bits, 8);
        return true;
    }
    case QMetaType::QString:
        return text(*static_cast<const QString *>(v.constData()));
    case QMetaType::QByteArray:
        return bytes(*static_cast<const QByteArray *>(v.constData()));
    case QMetaType::QVariantList: {
        const QVariantList &list = *static_cast<const QVariantList *>(v.constData());
        if (list.size() > MaxShortEntries || depth >= MaxDepth)
            return false;
        header(FixArray, list.size());
        for (const QVariant &item : list) {
            if (!value(item, depth + 1))
                return false;
        }
        return true;
    }
    case QMetaType::QVariantMap: {
        const QVariantMap &map = *static_cast<const QVariantMap *>(v.constData());
        if (map.size() > MaxShortEntries || depth >= MaxDepth)
            return false;
        header(FixMap, map.size());
        for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
            if (!text(it.key()) || !value(it.value(), depth + 1))
                return false;
        }
        return true;
    }
    default:
        return false;
    }
}

bool ShortFormReader::text(QString &s)
{
    if (p == end || *p < FixStr || *p > FixStr + 31)
        return false;
    const int n = *p & 0x1f;
    if (end - p - 1 < n)
        return false;
    s = QString::fromUtf8(reinterpret_cast<const char *>(p + 1), n);
    p += 1 + n;
    return true;
}

bool ShortFormReader::value(QVariant &v, int depth)
{
    if (p == end)
        return false;
    const uchar *start = p;
    const uchar b = *p;
    if (b <= 0x7f) {
        v = int(b);
        ++p;
        return true;
    }
    if (b >= 0xe0) {
        v = int(qint8(b));
        ++p;
        return true;
    }
    if (b >= FixStr && b <= FixStr + 31) {
        QString s;
        if (!text(s))
            return false;
        v = s;
        return true;
    }
    if (b >= FixArray && b <= FixArray + 15) {
        if (depth >= ShortFormWriter::MaxDepth)
            return false;
        ++p;
        QVariantList list;
        list.reserve(b & 0x0f);
        for (int i = 0; i < (b & 0x0f); ++i) {
            list.append(QVariant());
            if (!value(list.last(), depth + 1)) {
                p = start;
                return false;
            }
        }
        v = list;
        return true;
    }
    if (b >= FixMap && b <= FixMap + 15) {
        if (depth >= ShortFormWriter::MaxDepth)
            return false;
        ++p;
        QVariantMap map;
        for (int i = 0; i < (b & 0x0f); ++i) {
            QString key;
            QVariant item;
            if (!text(key) || !value(item, depth + 1)) {
                p = start;
                return false;
            }
            map.insert(key, item);
        }
        v = map;
        return true;
    }
    switch (b) {
    case Nil:
        v.clear();
        ++p;
        return true;
    case False:
    case True:
        v = b == True;
        ++p;
        return true;
    case Bin8: {
        if (end - p < 2 || end - p - 2 < p[1])
            return false;
        v = QByteArray(reinterpret_cast<const char *>(p + 2), p[1]);
        p += 2 + p[1];
        return true;
    }
    case Float64: {
        if (end - p < 9)
            return false;
        const quint64 bits = qFromBigEndian<quint64>(p + 1);
        double d;
        memcpy(&d, &bits, sizeof(d));
        v = d;
        p += 9;
        return true;
    }
    default:
        return false;
    }
}

}  // namespace detail
}  // namespace velrpc
