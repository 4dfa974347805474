/*
 * Declares a stream that encodes Qt values as MessagePack and decodes them back. Its public
 * operators sit over a private class that holds the device or byte array, the cursor and the
 * sticky status. The type-byte constants are shared by reader and writer. MsgPackExtData carries
 * an extension value that has no Qt counterpart, and MsgPackExtUserData is the base for per-stream
 * objects that the stream owns. Containers are written as a header followed by their elements, so
 * a caller pairing writeArrayHeader or writeMapHeader with values must write exactly the count
 * announced; the QList and QMap templates do this and stop at the first failure.
 */
#ifndef OVIX_MSGPACK_H
#define OVIX_MSGPACK_H

#include <QtCore/qbytearray.h>
#include <QtCore/qdatetime.h>
#include <QtCore/qiodevice.h>
#include <QtCore/qlist.h>
#include <QtCore/qmap.h>
#include <QtCore/qmetatype.h>
#include <QtCore/qstring.h>
#include <QtCore/qvariant.h>

namespace ovix {

// The MessagePack type bytes.
namespace FirstByte {
// Upper bound of the positive fixint range 0x00 to 0x7f, where the byte is its own value; the
// readers test b <= 0x7f.
const quint8 POSITIVE_FIXINT = 0x7f;
// 0x80 to 0x8f: a map whose pair count is the low nibble.
const quint8 FIXMAP = 0x80;
// 0x90 to 0x9f: an array whose element count is the low nibble.
const quint8 FIXARRAY = 0x90;
// 0xa0 to 0xbf: a string whose byte length is the low five bits.
const quint8 FIXSTR = 0xa0;
const quint8 NIL = 0xc0;
// The variant reader reads this as nil rather than refusing it.
const quint8 NEVER_USED = 0xc1;
const quint8 MFALSE = 0xc2;
const quint8 MTRUE = 0xc3;
const quint8 BIN8 = 0xc4;
const quint8 BIN16 = 0xc5;
const quint8 BIN32 = 0xc6;
const quint8 EXT8 = 0xc7;
const quint8 EXT16 = 0xc8;
const quint8 EXT32 = 0xc9;
const quint8 FLOAT32 = 0xca;
const quint8 FLOAT64 = 0xcb;
const quint8 UINT8 = 0xcc;
const quint8 UINT16 = 0xcd;
const quint8 UINT32 = 0xce;
const quint8 UINT64 = 0xcf;
const quint8 INT8 = 0xd0;
const quint8 INT16 = 0xd1;
const quint8 INT32 = 0xd2;
const quint8 INT64 = 0xd3;
const quint8 FIXEXT1 = 0xd4;
const quint8 FIXEXT2 = 0xd5;
const quint8 FIXEXT4 = 0xd6;
const quint8 FIXEXT8 = 0xd7;
// Extension with a fixed 16-byte payload.
const quint8 FIXEX16 = 0xd8;
const quint8 STR8 = 0xd9;
const quint8 STR16 = 0xda;
const quint8 STR32 = 0xdb;
const quint8 ARRAY16 = 0xdc;
const quint8 ARRAY32 = 0xdd;
const quint8 MAP16 = 0xde;
const quint8 MAP32 = 0xdf;
// Start of the negative fixint range 0xe0 to 0xff, read as the byte sign-extended, so -32 to -1.
const quint8 NEGATIVE_FIXINT = 0xe0;
}  // namespace FirstByte

// An extension value as its signed type and raw payload. The variant reader turns type -1 into a
// QDateTime instead, so only other types arrive in a QVariant as this struct. Equality needs both
// parts equal.
struct MsgPackExtData
{
    qint8 type = 0;
    QByteArray payload;

    bool operator==(const MsgPackExtData &other) const { return type == other.type && payload == other.payload; }
    bool operator!=(const MsgPackExtData &other) const { return !(*this == other); }
};

// Base for objects kept per stream under an id; the stream deletes them when they are replaced or
// when it is destroyed.
class MsgPackExtUserData
{
public:
    virtual ~MsgPackExtUserData();
};

class MsgPackStreamPrivate;
class MsgPackStream
{
public:
    // Sticky: the first failure stays until resetStatus or setStatus. ReadPastEnd marks input that
    // ended, or a raw read over lengthLimit; ReadCorruptData marks a byte, length or value that
    // does not fit what was asked for.
    enum Status : qint32 {
        Ok = 0,
        ReadPastEnd = 1,
        ReadCorruptData = 2,
        WriteFailed = 3,
    };

    // Nested arrays and maps deeper than this are refused on reading: the
    // reader recurses, and it must stay well inside a coroutine's stack.
    static constexpr int MaxNestingDepth = 64;

    MsgPackStream();
    explicit MsgPackStream(QIODevice *device);
    // Only a mode of exactly ReadOnly limits reads to the array's size.
    MsgPackStream(QByteArray *array, QIODevice::OpenMode mode);
    // Copies the bytes and only reads them.
    explicit MsgPackStream(const QByteArray &array);
    virtual ~MsgPackStream();

    void setDevice(QIODevice *device);
    // On an array stream the first call replaces direct array access with an owned QBuffer at the
    // same position.
    QIODevice *device() const;
    bool atEnd() const;

    Status status() const;
    void resetStatus();
    void setStatus(Status status);

    void setFlushWrites(bool flushWrites);
    bool willFlushWrites() const;
    // Defaults to 0xffffffff. A string, binary or extension length over it sets ReadCorruptData; a
    // raw read over it sets ReadPastEnd.
    void setLengthLimit(quint32 lengthLimit);
    quint32 lengthLimit() const;
    void setVersion(int version);
    int version() const;

    // The stream owns what it holds; a replaced object is deleted.
    void setUserData(qint64 id, MsgPackExtUserData *data);
    MsgPackExtUserData *getUserData(qint64 id) const;

    MsgPackStream &operator>>(bool &b);
    MsgPackStream &operator>>(quint8 &u8);
    MsgPackStream &operator>>(quint16 &u16);
    MsgPackStream &operator>>(quint32 &u32);
    MsgPackStream &operator>>(quint64 &u64);
    MsgPackStream &operator>>(qint8 &i8);
    MsgPackStream &operator>>(qint16 &i16);
    MsgPackStream &operator>>(qint32 &i32);
    MsgPackStream &operator>>(qint64 &i64);
    MsgPackStream &operator>>(float &f);
    MsgPackStream &operator>>(double &d);
    MsgPackStream &operator>>(QString &str);
    MsgPackStream &operator>>(QByteArray &array);
    MsgPackStream &operator>>(QDateTime &dt);
    MsgPackStream &operator>>(MsgPackExtData &ext);
    MsgPackStream &operator>>(QVariant &v);

    MsgPackStream &operator<<(bool b);
    MsgPackStream &operator<<(quint8 u8);
    MsgPackStream &operator<<(quint16 u16);
    MsgPackStream &operator<<(quint32 u32);
    MsgPackStream &operator<<(quint64 u64);
    MsgPackStream &operator<<(qint8 i8);
    MsgPackStream &operator<<(qint16 i16);
    MsgPackStream &operator<<(qint32 i32);
    MsgPackStream &operator<<(qint64 i64);
    MsgPackStream &operator<<(float f);
    MsgPackStream &operator<<(double d);
    MsgPackStream &operator<<(const QString &str);
    MsgPackStream &operator<<(const QByteArray &array);
    MsgPackStream &operator<<(const QDateTime &dt);
    MsgPackStream &operator<<(const MsgPackExtData &ext);
    MsgPackStream &operator<<(const QVariant &v);

    // Low-level access for custom types: after readArrayHeader or readMapHeader the caller reads
    // the announced number of values itself. Each returns false with the status set on failure.
    bool readBytes(char *data, qint64 len);
    bool readArrayHeader(quint32 &len);
    bool readMapHeader(quint32 &len);
    bool readExtHeader(quint32 &len);
    bool readExtHeader(quint32 &len, qint8 &type);
    bool writeBytes(const char *data, qint64 len);
    bool writeArrayHeader(quint32 len);
    bool writeMapHeader(quint32 len);
    bool writeExtHeader(quint32 len, quint8 type);
private:
    // Owned and deleted in the destructor; copying is disabled, so no two streams share it.
    MsgPackStreamPrivate * const d_ptr;
    Q_DECLARE_PRIVATE(MsgPackStream)
    Q_DISABLE_COPY(MsgPackStream)
};

// Writes the size as a 32-bit count, then each element with its own operator<<. It stops after the
// first element that fails, leaving an array shorter than its header says.
template<typename T>
MsgPackStream &operator<<(MsgPackStream &s, const QList<T> &list)
{
    if (!s.writeArrayHeader(static_cast<quint32>(list.size())))
        return s;
    for (const T &t : list) {
        s << t;
        if (s.status() != MsgPackStream::Ok)
            break;
    }
    return s;
}

// Pairs go out in QMap key order, key before value. The QVariant reader accepts only string keys,
// so maps with other keys can be written but not read back as a variant.
template<typename K, typename V>
MsgPackStream &operator<<(MsgPackStream &s, const QMap<K, V> &map)
{
    if (!s.writeMapHeader(static_cast<quint32>(map.size())))
        return s;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        s << it.key() << it.value();
        if (s.status() != MsgPackStream::Ok)
            break;
    }
    return s;
}

}  // namespace ovix

// Lets QVariant hold MsgPackExtData, as readScalar does through QVariant::fromValue.
Q_DECLARE_METATYPE(ovix::MsgPackExtData)

#endif  // OVIX_MSGPACK_H
