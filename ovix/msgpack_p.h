#ifndef OVIX_MSGPACK_P_H
#define OVIX_MSGPACK_P_H

#include <QtCore/qbuffer.h>
#include <QtCore/qmap.h>
#include "ovix/msgpack.h"

namespace ovix {

namespace MsgPackInternal {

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

inline bool isStringByte(quint8 b)
{
    return (b >= 0xa0 && b <= 0xbf) || b == FirstByte::STR8 || b == FirstByte::STR16 || b == FirstByte::STR32;
}

inline bool isBinaryByte(quint8 b)
{
    return b == FirstByte::BIN8 || b == FirstByte::BIN16 || b == FirstByte::BIN32;
}

inline bool isExtByte(quint8 b)
{
    return (b >= FirstByte::FIXEXT1 && b <= FirstByte::FIXEX16) || b == FirstByte::EXT8 || b == FirstByte::EXT16
            || b == FirstByte::EXT32;
}

// Division rounding towards minus infinity, for b > 0.
inline qint64 floorDiv(qint64 a, qint64 b)
{
    return a / b - ((a % b) < 0 ? 1 : 0);
}

}  // namespace MsgPackInternal

class MsgPackStreamPrivate;

// Lets the array written into know its size once a public write is over.
struct MsgPackWriteScope
{
    explicit MsgPackWriteScope(MsgPackStreamPrivate *d) : d(d) { }
    inline ~MsgPackWriteScope();
    MsgPackStreamPrivate *d;
};

class MsgPackStreamPrivate
{
public:
    MsgPackStreamPrivate();
    ~MsgPackStreamPrivate();

    // A stream over a byte array works on `array` directly until the
    // caller asks for the device; then it makes the QBuffer it owns, at
    // the same position, and leaves everything to QIODevice from then on.
    void openArray(QByteArray *target, QIODevice::OpenMode mode);
    void materialize();

    bool readBytes(char *data, qint64 len);
    bool readByte(quint8 &b);
    // Reads len bytes without ever allocating more than twice what the
    // input has actually delivered.
    bool readPayload(qint64 len, QByteArray &out);
    bool readUtf8(qint64 len, QString &out);
    // How many bytes are certainly there to read; a lower bound.
    qint64 backedBytes() const;

    bool growArray(qint64 end);
    void syncArray();
    bool writeBytes(const char *data, qint64 len);
    bool writeUInt(quint64 v);
    bool writeInt(qint64 v);
    bool writeString(const QString &str);
    bool writeBinary(const QByteArray &data);
    bool writeDateTime(const QDateTime &dt);
    static qint64 epochMSecs(const QDateTime &dt);
    static QDateTime localDateTime(qint64 msecs);
    bool writeArrayHeader(quint32 len);
    bool writeMapHeader(quint32 len);
    bool writeExtHeader(quint32 len, quint8 type);
    bool writeVariant(const QVariant &v);

    // The integer that follows first byte b: negative tells whether bits
    // holds a negative qint64 rather than a quint64.
    bool readInteger(quint8 b, bool &negative, quint64 &bits);
    bool readUnsigned(quint64 max, quint64 &value);
    bool readSigned(qint64 min, qint64 max, qint64 &value);
    bool readLength(quint8 size, quint32 &len, bool isCount = false);
    bool checkLength(quint32 len, const char *message);
    bool readStringBody(quint8 b, QString &out, const char *message);
    bool readBinaryBody(quint8 b, QByteArray &out, const char *message);
    bool readExtHeader(quint8 b, quint32 &len, qint8 &type, const char *message);
    bool readDateTimeBody(quint32 len, QDateTime &dt);
    bool readVariant(QVariant &v);
    bool readScalar(quint8 b, QVariant &v);
    bool readListBody(quint32 count, QVariant &v);
    bool readMapBody(quint32 count, QVariant &v);

    bool startRead();
    bool startWrite();

    QMap<qint64, MsgPackExtUserData *> userData;
    QIODevice *device = nullptr;
    MsgPackStream::Status status = MsgPackStream::Ok;
    quint32 lengthLimit = 0xffffffff;
    int version = 0;
    bool ownsDevice = false;
    bool flushWrites = false;

    QByteArray *array = nullptr;  // set while the stream works on a byte array directly
    QByteArray ownArray;
    QIODevice::OpenMode arrayMode;
    char *arrayData = nullptr;
    qint64 arrayCapacity = 0;
    qint64 cursor = 0;
    bool arrayReadable = false;
    bool arrayWritable = false;
    int depth = 0;
    int writeDepth = 0;
};

MsgPackWriteScope::~MsgPackWriteScope()
{
    if (d->array)
        d->syncArray();
}

}  // namespace ovix

#endif  // OVIX_MSGPACK_P_H
