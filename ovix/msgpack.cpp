// MsgPackStream reads and writes MessagePack values on a QIODevice, in the
// manner of QDataStream. Its status is sticky: the first failure stops every
// later read and write until the caller resets it, so a caller may chain
// operators and check once after a whole value.
//
// A stream over a byte array owns a QBuffer, but only makes it when someone
// asks for device(): until then it reads and writes the array directly
// through `cursor`, since a QObject per packet and QIODevice::read and write
// per value cost more than the values themselves.
//
// Reading is in msgpack_read.cpp, writing in msgpack_write.cpp, and the
// conversion of local times in msgpack_time.cpp.

#include <QtCore/qdebug.h>
#include <QtCore/qendian.h>
#include <cstring>
#include <limits>
#include "ovix/msgpack_p.h"

namespace ovix {

using namespace MsgPackInternal;

// Virtual and defined out of line, so the stream, which owns its user data, can delete objects of
// any derived type through this base pointer, as setUserData and the private destructor do.
MsgPackExtUserData::~MsgPackExtUserData() { }

// Runs once at load through Q_CONSTRUCTOR_FUNCTION. The equals comparator lets two QVariants
// holding MsgPackExtData compare through its operator==.
static void registerMsgPackTypes()
{
    qRegisterMetaType<MsgPackExtData>();
    QMetaType::registerEqualsComparator<MsgPackExtData>();
}
Q_CONSTRUCTOR_FUNCTION(registerMsgPackTypes)

MsgPackStreamPrivate::MsgPackStreamPrivate() { }

// ownsDevice is true only for a stream over a byte array, where device is either the QBuffer made
// by materialize or still null. A device passed in by the caller is never deleted here. User data
// is owned by the stream and is freed with it.
MsgPackStreamPrivate::~MsgPackStreamPrivate()
{
    if (ownsDevice)
        delete device;
    qDeleteAll(userData);
}

// Sets ownsDevice before any buffer exists, so whatever QBuffer materialize makes later is freed
// by the destructor or by setDevice. WriteOnly, Append and Truncate all count as writable. With a
// null target the stream reads and writes its own ownArray.
void MsgPackStreamPrivate::openArray(QByteArray *target, QIODevice::OpenMode mode)
{
    ownsDevice = true;
    arrayMode = mode;
    arrayReadable = mode & QIODevice::ReadOnly;
    arrayWritable = mode & (QIODevice::WriteOnly | QIODevice::Append | QIODevice::Truncate);
    array = target ? target : &ownArray;
    if (!arrayReadable && !arrayWritable) {
        // Let QBuffer refuse the mode as it would.
        materialize();
        return;
    }
    // Truncation happens here, once, so that materialize can open the QBuffer without it and keep
    // what was written since.
    if (mode & QIODevice::Truncate)
        array->resize(0);
    // With Append the cursor starts past the existing bytes, for example at 10 for a 10-byte
    // array, so the first write extends the array; otherwise reading and writing begin at 0.
    cursor = (mode & QIODevice::Append) ? array->size() : 0;
}

// Hands the array over to a QBuffer at the current cursor. Once array is null this does nothing,
// which also covers streams built on a device.
void MsgPackStreamPrivate::materialize()
{
    if (!array)
        return;
    // Brings the array in line with the writes made so far, before the QBuffer takes it over.
    syncArray();
    QBuffer *buffer;
    // The stream's own array has no outside owner, so its bytes move into a buffer that holds them
    // itself, and ownArray is emptied. A caller's array is wrapped by pointer and keeps receiving
    // the writes.
    if (array == &ownArray) {
        buffer = new QBuffer;
        buffer->setData(ownArray);
        ownArray.clear();
    } else {
        buffer = new QBuffer(array);
    }
    // Truncate is masked out because openArray already emptied the array; opening with it again
    // would discard what the cursor wrote. The seek happens only when the open succeeds, so an
    // unusable mode leaves a closed buffer.
    if (buffer->open(arrayMode & ~QIODevice::Truncate))
        buffer->seek(cursor);
    device = buffer;
    // From here on every read and write goes through device, and the reader's array fast paths are
    // skipped.
    array = nullptr;
}

// With neither a device nor an array, every read ends at once with ReadPastEnd through startRead.
MsgPackStream::MsgPackStream()
    : d_ptr(new MsgPackStreamPrivate)
{
}

// The device stays the caller's: ownsDevice remains false, so neither setDevice nor the destructor
// deletes it.
MsgPackStream::MsgPackStream(QIODevice *device)
    : d_ptr(new MsgPackStreamPrivate)
{
    Q_D(MsgPackStream);
    d->device = device;
}

MsgPackStream::MsgPackStream(QByteArray *array, QIODevice::OpenMode mode)
    : d_ptr(new MsgPackStreamPrivate)
{
    Q_D(MsgPackStream);
    // Only a plain ReadOnly stream caps lengths at the array's size, since nothing longer can be
    // read from it. A null array gives a limit of 0, so every read of one or more bytes fails with
    // ReadPastEnd.
    if (mode == QIODevice::ReadOnly)
        d->lengthLimit = array ? quint32(array->size()) : 0;
    d->openArray(array, mode);
}

MsgPackStream::MsgPackStream(const QByteArray &array)
    : d_ptr(new MsgPackStreamPrivate)
{
    Q_D(MsgPackStream);
    // The bytes are copied into ownArray, so the caller's array may change or go away afterwards.
    // The stream is read-only and capped at the array's size.
    d->ownArray = array;
    d->lengthLimit = quint32(array.size());
    d->openArray(nullptr, QIODevice::ReadOnly);
}

MsgPackStream::~MsgPackStream()
{
    delete d_ptr;
}

// Leaves array mode without making a QBuffer. An owned QBuffer is deleted, and the new device is
// not owned. The status is left as it was.
void MsgPackStream::setDevice(QIODevice *device)
{
    Q_D(MsgPackStream);
    d->array = nullptr;
    if (d->ownsDevice) {
        delete d->device;
        d->ownsDevice = false;
    }
    d->device = device;
}

QIODevice *MsgPackStream::device() const
{
    // Const by signature, but it materializes, hence the const_cast. The first call on an array
    // stream creates the QBuffer, and all later I/O uses it. For a device stream it returns that
    // device unchanged.
    MsgPackStreamPrivate *d = const_cast<MsgPackStreamPrivate *>(d_ptr);
    d->materialize();
    return d->device;
}

bool MsgPackStream::atEnd() const
{
    Q_D(const MsgPackStream);
    // In array mode a write-only stream always reports the end, and a readable one does so once
    // the cursor reaches the array's size.
    if (d->array)
        return !d->arrayReadable || d->cursor >= d->array->size();
    if (!d->device)
        return true;
    return d->device->atEnd();
}

MsgPackStream::Status MsgPackStream::status() const
{
    Q_D(const MsgPackStream);
    return d->status;
}

void MsgPackStream::resetStatus()
{
    Q_D(MsgPackStream);
    // Clears the sticky status; until then every read returns at once without touching the input.
    d->status = Ok;
}

void MsgPackStream::setStatus(Status status)
{
    Q_D(MsgPackStream);
    d->status = status;
}

void MsgPackStream::setFlushWrites(bool flushWrites)
{
    Q_D(MsgPackStream);
    d->flushWrites = flushWrites;
}

bool MsgPackStream::willFlushWrites() const
{
    Q_D(const MsgPackStream);
    return d->flushWrites;
}

void MsgPackStream::setLengthLimit(quint32 lengthLimit)
{
    Q_D(MsgPackStream);
    d->lengthLimit = lengthLimit;
}

quint32 MsgPackStream::lengthLimit() const
{
    Q_D(const MsgPackStream);
    return d->lengthLimit;
}

void MsgPackStream::setVersion(int version)
{
    Q_D(MsgPackStream);
    d->version = version;
}

int MsgPackStream::version() const
{
    Q_D(const MsgPackStream);
    return d->version;
}

// The old value is fetched before the insert and deleted only when it differs, so storing the same
// pointer twice keeps it alive. Storing null frees the previous object and leaves null under the
// id.
void MsgPackStream::setUserData(qint64 id, MsgPackExtUserData *data)
{
    Q_D(MsgPackStream);
    MsgPackExtUserData *old = d->userData.value(id);
    d->userData.insert(id, data);
    if (old != data)
        delete old;
}

MsgPackExtUserData *MsgPackStream::getUserData(qint64 id) const
{
    Q_D(const MsgPackStream);
    return d->userData.value(id);
}

// Cut-short input clears b and sets ReadPastEnd. Any first byte other than true or false is still
// consumed, sets ReadCorruptData and leaves b unchanged.
MsgPackStream &MsgPackStream::operator>>(bool &b)
{
    Q_D(MsgPackStream);
    if (!d->startRead())
        return *this;
    quint8 c;
    if (!d->readByte(c)) {
        d->status = ReadPastEnd;
        b = false;
        return *this;
    }
    if (c == FirstByte::MTRUE)
        b = true;
    else if (c == FirstByte::MFALSE)
        b = false;
    else
        d->status = ReadCorruptData;
    return *this;
}

// Any integer encoding is accepted as long as the value fits. 0xcf followed by eight bytes holding
// 5 reads as 5, while 0xcd 0x01 0x00, which is 256, sets ReadCorruptData and leaves u8 unchanged.
MsgPackStream &MsgPackStream::operator>>(quint8 &u8)
{
    Q_D(MsgPackStream);
    quint64 v;
    if (d->startRead() && d->readUnsigned(0xff, v))
        u8 = quint8(v);
    return *this;
}

MsgPackStream &MsgPackStream::operator>>(quint16 &u16)
{
    Q_D(MsgPackStream);
    quint64 v;
    if (d->startRead() && d->readUnsigned(0xffff, v))
        u16 = quint16(v);
    return *this;
}

MsgPackStream &MsgPackStream::operator>>(quint32 &u32)
{
    Q_D(MsgPackStream);
    quint64 v;
    if (d->startRead() && d->readUnsigned(0xffffffffu, v))
        u32 = quint32(v);
    return *this;
}

MsgPackStream &MsgPackStream::operator>>(quint64 &u64)
{
    Q_D(MsgPackStream);
    quint64 v;
    if (d->startRead() && d->readUnsigned(std::numeric_limits<quint64>::max(), v))
        u64 = v;
    return *this;
}

// The bounds are those of qint8. 0xff, the fixint -1, reads as -1, while 0xcc 0xff, which is 255,
// exceeds 127 and sets ReadCorruptData.
MsgPackStream &MsgPackStream::operator>>(qint8 &i8)
{
    Q_D(MsgPackStream);
    qint64 v;
    if (d->startRead() && d->readSigned(-128, 127, v))
        i8 = qint8(v);
    return *this;
}

MsgPackStream &MsgPackStream::operator>>(qint16 &i16)
{
    Q_D(MsgPackStream);
    qint64 v;
    if (d->startRead() && d->readSigned(-32768, 32767, v))
        i16 = qint16(v);
    return *this;
}

MsgPackStream &MsgPackStream::operator>>(qint32 &i32)
{
    Q_D(MsgPackStream);
    qint64 v;
    if (d->startRead()
        && d->readSigned(std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max(), v))
        i32 = qint32(v);
    return *this;
}

MsgPackStream &MsgPackStream::operator>>(qint64 &i64)
{
    Q_D(MsgPackStream);
    qint64 v;
    if (d->startRead()
        && d->readSigned(std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max(), v))
        i64 = v;
    return *this;
}

// Only the 32-bit float form is accepted; a 64-bit float or an integer sets ReadCorruptData with
// no conversion. The four big-endian bytes are copied as the bit pattern of f, which is written
// only when all four arrive.
MsgPackStream &MsgPackStream::operator>>(float &f)
{
    Q_D(MsgPackStream);
    quint8 b;
    if (!d->startRead() || !d->readByte(b))
        return *this;
    if (b != FirstByte::FLOAT32) {
        d->status = ReadCorruptData;
        return *this;
    }
    uchar buf[4];
    if (d->readBytes(reinterpret_cast<char *>(buf), 4)) {
        const quint32 bits = qFromBigEndian<quint32>(buf);
        memcpy(&f, &bits, sizeof(f));
    }
    return *this;
}

// Only FLOAT64 is accepted, so a FLOAT32 value is refused rather than widened.
MsgPackStream &MsgPackStream::operator>>(double &dbl)
{
    Q_D(MsgPackStream);
    quint8 b;
    if (!d->startRead() || !d->readByte(b))
        return *this;
    if (b != FirstByte::FLOAT64) {
        d->status = ReadCorruptData;
        return *this;
    }
    uchar buf[8];
    if (d->readBytes(reinterpret_cast<char *>(buf), 8)) {
        const quint64 bits = qFromBigEndian<quint64>(buf);
        memcpy(&dbl, &bits, sizeof(dbl));
    }
    return *this;
}

// Decodes into a temporary, so str keeps its old value when the length is refused or the input
// runs short.
MsgPackStream &MsgPackStream::operator>>(QString &str)
{
    Q_D(MsgPackStream);
    quint8 b;
    if (!d->startRead() || !d->readByte(b))
        return *this;
    if (!isStringByte(b)) {
        d->status = ReadCorruptData;
        return *this;
    }
    QString result;
    if (d->readStringBody(b, result, "read string length is too large."))
        str = result;
    return *this;
}

// Only the bin forms are accepted; a string is refused even though it also carries bytes.
MsgPackStream &MsgPackStream::operator>>(QByteArray &array)
{
    Q_D(MsgPackStream);
    quint8 b;
    if (!d->startRead() || !d->readByte(b))
        return *this;
    if (!isBinaryByte(b)) {
        d->status = ReadCorruptData;
        return *this;
    }
    QByteArray result;
    if (d->readBinaryBody(b, result, "read bytearray length is too large."))
        array = result;
    return *this;
}

// A timestamp is the extension of type -1. A wrong first byte or type clears dt and sets
// ReadCorruptData; for a wrong type the payload stays unread. A failing header keeps dt as it was,
// and a failing body clears it only when the status is ReadCorruptData.
MsgPackStream &MsgPackStream::operator>>(QDateTime &dt)
{
    Q_D(MsgPackStream);
    quint8 b;
    if (!d->startRead() || !d->readByte(b))
        return *this;
    quint32 len;
    qint8 type;
    if (!isExtByte(b)) {
        d->status = ReadCorruptData;
        dt = QDateTime();
        return *this;
    }
    if (!d->readExtHeader(b, len, type, "read length is too large."))
        return *this;
    if (type != -1) {
        d->status = ReadCorruptData;
        dt = QDateTime();
        return *this;
    }
    QDateTime result;
    if (d->readDateTimeBody(len, result))
        dt = result;
    else if (d->status == ReadCorruptData)
        dt = QDateTime();
    return *this;
}

// Any type is accepted here, -1 included, so a timestamp can be read raw. ext changes only when
// the whole payload has arrived.
MsgPackStream &MsgPackStream::operator>>(MsgPackExtData &ext)
{
    Q_D(MsgPackStream);
    quint8 b;
    if (!d->startRead() || !d->readByte(b))
        return *this;
    quint32 len;
    qint8 type;
    if (!d->readExtHeader(b, len, type, "read length is too large."))
        return *this;
    QByteArray payload;
    if (d->readPayload(len, payload)) {
        ext.type = type;
        ext.payload = payload;
    }
    return *this;
}

MsgPackStream &MsgPackStream::operator>>(QVariant &v)
{
    Q_D(MsgPackStream);
    if (!d->startRead())
        return *this;
    QVariant result;
    // depth counts nesting for the recursive reader. It is reset here so that MaxNestingDepth
    // applies to each top-level value.
    d->depth = 0;
    if (d->readVariant(result))
        v = result;
    return *this;
}

MsgPackStream &MsgPackStream::operator<<(bool b)
{
    Q_D(MsgPackStream);
    // The scope lets a byte array know its size once this write is over, on every return path. A
    // bool is the single byte MTRUE or MFALSE.
    MsgPackWriteScope scope(d);
    const char c = char(b ? FirstByte::MTRUE : FirstByte::MFALSE);
    d->writeBytes(&c, 1);
    return *this;
}

MsgPackStream &MsgPackStream::operator<<(quint8 u8)
{
    Q_D(MsgPackStream);
    MsgPackWriteScope scope(d);
    // All four unsigned widths widen into the same writeUInt, so they share one encoding routine.
    d->writeUInt(u8);
    return *this;
}

MsgPackStream &MsgPackStream::operator<<(quint16 u16)
{
    Q_D(MsgPackStream);
    MsgPackWriteScope scope(d);
    d->writeUInt(u16);
    return *this;
}

MsgPackStream &MsgPackStream::operator<<(quint32 u32)
{
    Q_D(MsgPackStream);
    MsgPackWriteScope scope(d);
    d->writeUInt(u32);
    return *this;
}

MsgPackStream &MsgPackStream::operator<<(quint64 u64)
{
    Q_D(MsgPackStream);
    MsgPackWriteScope scope(d);
    d->writeUInt(u64);
    return *this;
}

MsgPackStream &MsgPackStream::operator<<(qint8 i8)
{
    Q_D(MsgPackStream);
    MsgPackWriteScope scope(d);
    // All four signed widths likewise share writeInt.
    d->writeInt(i8);
    return *this;
}

MsgPackStream &MsgPackStream::operator<<(qint16 i16)
{
    Q_D(MsgPackStream);
    MsgPackWriteScope scope(d);
    d->writeInt(i16);
    return *this;
}

MsgPackStream &MsgPackStream::operator<<(qint32 i32)
{
    Q_D(MsgPackStream);
    MsgPackWriteScope scope(d);
    d->writeInt(i32);
    return *this;
}

MsgPackStream &MsgPackStream::operator<<(qint64 i64)
{
    Q_D(MsgPackStream);
    MsgPackWriteScope scope(d);
    d->writeInt(i64);
    return *this;
}

MsgPackStream &MsgPackStream::operator<<(float f)
{
    Q_D(MsgPackStream);
    MsgPackWriteScope scope(d);
    // Five bytes: the FLOAT32 type byte, then the float's bits in big-endian order. 1.0f gives ca
    // 3f 80 00 00.
    uchar buf[5];
    buf[0] = FirstByte::FLOAT32;
    quint32 bits;
    memcpy(&bits, &f, sizeof(bits));
    qToBigEndian<quint32>(bits, buf + 1);
    d->writeBytes(reinterpret_cast<const char *>(buf), sizeof(buf));
    return *this;
}

MsgPackStream &MsgPackStream::operator<<(double dbl)
{
    Q_D(MsgPackStream);
    MsgPackWriteScope scope(d);
    // Nine bytes, built the same way. 1.0 gives cb 3f f0 followed by six zero bytes.
    uchar buf[9];
    buf[0] = FirstByte::FLOAT64;
    quint64 bits;
    memcpy(&bits, &dbl, sizeof(bits));
    qToBigEndian<quint64>(bits, buf + 1);
    d->writeBytes(reinterpret_cast<const char *>(buf), sizeof(buf));
    return *this;
}

MsgPackStream &MsgPackStream::operator<<(const QString &str)
{
    Q_D(MsgPackStream);
    MsgPackWriteScope scope(d);
    // Unlike the numeric writers, the string, binary and variant writers check the stream first
    // through startWrite.
    if (d->startWrite())
        d->writeString(str);
    return *this;
}

MsgPackStream &MsgPackStream::operator<<(const QByteArray &array)
{
    Q_D(MsgPackStream);
    MsgPackWriteScope scope(d);
    if (d->startWrite())
        d->writeBinary(array);
    return *this;
}

MsgPackStream &MsgPackStream::operator<<(const QDateTime &dt)
{
    Q_D(MsgPackStream);
    MsgPackWriteScope scope(d);
    d->writeDateTime(dt);
    return *this;
}

MsgPackStream &MsgPackStream::operator<<(const MsgPackExtData &ext)
{
    Q_D(MsgPackStream);
    MsgPackWriteScope scope(d);
    // The signed type is passed as its byte, so type -1 is written as 0xff. The payload follows
    // only if the header was written.
    if (d->writeExtHeader(quint32(ext.payload.size()), quint8(ext.type)))
        d->writeBytes(ext.payload.constData(), ext.payload.size());
    return *this;
}

MsgPackStream &MsgPackStream::operator<<(const QVariant &v)
{
    Q_D(MsgPackStream);
    MsgPackWriteScope scope(d);
    if (d->startWrite())
        d->writeVariant(v);
    return *this;
}

bool MsgPackStream::readBytes(char *data, qint64 len)
{
    Q_D(MsgPackStream);
    // Goes through the same checks as every value read: the sticky status and lengthLimit.
    return d->readBytes(data, len);
}

bool MsgPackStream::readArrayHeader(quint32 &len)
{
    Q_D(MsgPackStream);
    // Reads only the header; the caller then reads len values itself. A fixarray byte holds the
    // count in its low nibble, so 0x93 means 3. ARRAY16 and ARRAY32 take a 2- or 4-byte count, and
    // all 32 bits are allowed. Any other byte is consumed and sets ReadCorruptData.
    quint8 b;
    if (!d->readByte(b))
        return false;
    if (b >= FirstByte::FIXARRAY && b <= 0x9f) {
        len = b & 0x0f;
        return true;
    }
    if (b != FirstByte::ARRAY16 && b != FirstByte::ARRAY32) {
        d->status = ReadCorruptData;
        return false;
    }
    return d->readLength(b == FirstByte::ARRAY16 ? 2 : 4, len, true);
}

bool MsgPackStream::readMapHeader(quint32 &len)
{
    Q_D(MsgPackStream);
    // Works the same way for maps, but the count is of key-value pairs: 0x82 announces two pairs,
    // so four values follow.
    quint8 b;
    if (!d->readByte(b))
        return false;
    if (b >= FirstByte::FIXMAP && b <= 0x8f) {
        len = b & 0x0f;
        return true;
    }
    if (b != FirstByte::MAP16 && b != FirstByte::MAP32) {
        d->status = ReadCorruptData;
        return false;
    }
    return d->readLength(b == FirstByte::MAP16 ? 2 : 4, len, true);
}

bool MsgPackStream::readExtHeader(quint32 &len)
{
    // The extension type is read and discarded.
    qint8 type;
    return readExtHeader(len, type);
}

bool MsgPackStream::readExtHeader(quint32 &len, qint8 &type)
{
    Q_D(MsgPackStream);
    quint8 b;
    if (!d->readByte(b))
        return false;
    return d->readExtHeader(b, len, type, "read length is too large.");
}

bool MsgPackStream::writeBytes(const char *data, qint64 len)
{
    Q_D(MsgPackStream);
    // Public raw writes and headers also run inside a write scope, so an array's size is up to
    // date after each one.
    MsgPackWriteScope scope(d);
    return d->writeBytes(data, len);
}

bool MsgPackStream::writeArrayHeader(quint32 len)
{
    Q_D(MsgPackStream);
    MsgPackWriteScope scope(d);
    return d->writeArrayHeader(len);
}

bool MsgPackStream::writeMapHeader(quint32 len)
{
    Q_D(MsgPackStream);
    MsgPackWriteScope scope(d);
    return d->writeMapHeader(len);
}

bool MsgPackStream::writeExtHeader(quint32 len, quint8 type)
{
    Q_D(MsgPackStream);
    MsgPackWriteScope scope(d);
    return d->writeExtHeader(len, type);
}

}  // namespace ovix
