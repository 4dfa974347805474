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
// Everything read comes from a machine we do not control: nothing is
// allocated from a length or count before the input has backed it with
// bytes, and nesting is bounded so the recursive reader cannot run a
// coroutine's stack dry.

#include <QtCore/qdebug.h>
#include <QtCore/qendian.h>
#include <cstring>
#include <ctime>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <limits>
#include "ovix/msgpack_p.h"

namespace ovix {

namespace {

const qint64 PayloadChunk = 64 * 1024;
// A device that takes nothing this many times in a row, even after being
// given time to drain, is not going to take the rest.
const int MaxIdleWrites = 8;

const qint64 MaxSeconds8 = (Q_INT64_C(1) << 34) - 1;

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

}  // namespace

MsgPackExtUserData::~MsgPackExtUserData() { }

static void registerMsgPackTypes()
{
    qRegisterMetaType<MsgPackExtData>();
    QMetaType::registerEqualsComparator<MsgPackExtData>();
}
Q_CONSTRUCTOR_FUNCTION(registerMsgPackTypes)

MsgPackStreamPrivate::MsgPackStreamPrivate() { }

MsgPackStreamPrivate::~MsgPackStreamPrivate()
{
    if (ownsDevice)
        delete device;
    qDeleteAll(userData);
}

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
    if (mode & QIODevice::Truncate)
        array->resize(0);
    cursor = (mode & QIODevice::Append) ? array->size() : 0;
}

void MsgPackStreamPrivate::materialize()
{
    if (!array)
        return;
    syncArray();
    QBuffer *buffer;
    if (array == &ownArray) {
        buffer = new QBuffer;
        buffer->setData(ownArray);
        ownArray.clear();
    } else {
        buffer = new QBuffer(array);
    }
    if (buffer->open(arrayMode & ~QIODevice::Truncate))
        buffer->seek(cursor);
    device = buffer;
    array = nullptr;
}

bool MsgPackStreamPrivate::startRead()
{
    if (status != MsgPackStream::Ok)
        return false;
    if (!device && !array) {
        status = MsgPackStream::ReadPastEnd;
        return false;
    }
    return true;
}

bool MsgPackStreamPrivate::startWrite()
{
    if (status != MsgPackStream::Ok)
        return false;
    if (!device && !array) {
        status = MsgPackStream::WriteFailed;
        return false;
    }
    return true;
}

bool MsgPackStreamPrivate::readBytes(char *data, qint64 len)
{
    if (!startRead())
        return false;
    // A stream over a byte array limits reads to its size, so a refused
    // read is most often input cut short.
    if (len < 0 || len > qint64(lengthLimit)) {
        status = MsgPackStream::ReadPastEnd;
        return false;
    }
    if (array) {
        if (!arrayReadable || array->size() - cursor < len) {
            cursor = qMax(cursor, qint64(array->size()));
            status = MsgPackStream::ReadPastEnd;
            return false;
        }
        if (len)
            memcpy(data, array->constData() + cursor, size_t(len));
        cursor += len;
        return true;
    }
    qint64 got = 0;
    while (got < len) {
        const qint64 r = device->read(data + got, len - got);
        if (r <= 0) {
            status = MsgPackStream::ReadPastEnd;
            return false;
        }
        got += r;
        if (got < len)
            device->waitForReadyRead(-1);
    }
    return true;
}

bool MsgPackStreamPrivate::readByte(quint8 &b)
{
    if (array && status == MsgPackStream::Ok && arrayReadable && lengthLimit > 0) {
        if (cursor < array->size()) {
            b = quint8(array->constData()[cursor++]);
            return true;
        }
    }
    char c;
    if (!readBytes(&c, 1))
        return false;
    b = quint8(c);
    return true;
}

qint64 MsgPackStreamPrivate::backedBytes() const
{
    if (array)
        return arrayReadable ? qMax(qint64(0), array->size() - cursor) : 0;
    if (!device)
        return 0;
    return qMax(qint64(0), device->bytesAvailable());
}

bool MsgPackStreamPrivate::readPayload(qint64 len, QByteArray &out)
{
    if (!startRead())
        return false;
    if (len > qint64(lengthLimit)) {
        status = MsgPackStream::ReadPastEnd;
        return false;
    }
    if (array) {
        if (!arrayReadable || array->size() - cursor < len) {
            cursor = qMax(cursor, qint64(array->size()));
            status = MsgPackStream::ReadPastEnd;
            return false;
        }
        out = QByteArray(array->constData() + cursor, int(len));
        cursor += len;
        return true;
    }
    QByteArray result;
    qint64 got = 0;
    while (got < len) {
        const qint64 want = qMin(len - got, qMax(PayloadChunk, got));
        result.resize(int(got + want));
        if (!readBytes(result.data() + got, want))
            return false;
        got += want;
    }
    out = result;
    return true;
}

bool MsgPackStreamPrivate::readUtf8(qint64 len, QString &out)
{
    if (array && status == MsgPackStream::Ok && len <= qint64(lengthLimit)) {
        if (arrayReadable && array->size() - cursor >= len) {
            out = QString::fromUtf8(array->constData() + cursor, int(len));
            cursor += len;
            return true;
        }
    }
    QByteArray bytes;
    if (!readPayload(len, bytes))
        return false;
    out = QString::fromUtf8(bytes);
    return true;
}

// Writing into our own array appends into reserved capacity through
// `arrayData`, and only one size update per public write (WriteScope) tells
// the array how much it holds. The pointer is fetched again at the start of
// each public write, since the caller may have touched the array between
// two of them.
bool MsgPackStreamPrivate::growArray(qint64 end)
{
    const qint64 maximum = std::numeric_limits<int>::max() - 64;
    if (!arrayWritable || end > maximum) {
        status = MsgPackStream::WriteFailed;
        return false;
    }
    // Grows by half again at least, so a packet is written with two or
    // three allocations rather than one per power of two.
    if (end > array->capacity() || !array->isDetached())
        array->reserve(int(qMin(maximum, qMax<qint64>(end + end / 2, 128))));
    arrayData = array->data();
    arrayCapacity = array->capacity();
    return true;
}

void MsgPackStreamPrivate::syncArray()
{
    if (array && arrayWritable && cursor > array->size())
        array->resize(int(cursor));
    arrayData = nullptr;
    arrayCapacity = 0;
}

bool MsgPackStreamPrivate::writeBytes(const char *data, qint64 len)
{
    if (status != MsgPackStream::Ok)
        return false;
    if (array) {
        if (len <= 0)
            return len == 0;
        const qint64 end = cursor + len;
        if (end > arrayCapacity && !growArray(end))
            return false;
        memcpy(arrayData + cursor, data, size_t(len));
        cursor = end;
        return true;
    }
    if (!device) {
        status = MsgPackStream::WriteFailed;
        return false;
    }
    if (len <= 0)
        return len == 0;
    qint64 done = 0;
    int idle = 0;
    while (done < len) {
        const qint64 w = device->write(data + done, len - done);
        if (w < 0) {
            status = MsgPackStream::WriteFailed;
            return false;
        }
        if (flushWrites)
            device->waitForBytesWritten(-1);
        if (w == 0) {
            if (++idle >= MaxIdleWrites || (!flushWrites && !device->waitForBytesWritten(-1))) {
                status = MsgPackStream::WriteFailed;
                return false;
            }
            continue;
        }
        idle = 0;
        done += w;
    }
    return true;
}

bool MsgPackStreamPrivate::writeUInt(quint64 v)
{
    uchar buf[9];
    int n;
    if (v <= 0x7f) {
        buf[0] = uchar(v);
        n = 1;
    } else if (v <= 0xff) {
        buf[0] = FirstByte::UINT8;
        buf[1] = uchar(v);
        n = 2;
    } else if (v <= 0xffff) {
        buf[0] = FirstByte::UINT16;
        qToBigEndian<quint16>(quint16(v), buf + 1);
        n = 3;
    } else if (v <= 0xffffffffu) {
        buf[0] = FirstByte::UINT32;
        qToBigEndian<quint32>(quint32(v), buf + 1);
        n = 5;
    } else {
        buf[0] = FirstByte::UINT64;
        qToBigEndian<quint64>(v, buf + 1);
        n = 9;
    }
    return writeBytes(reinterpret_cast<const char *>(buf), n);
}

bool MsgPackStreamPrivate::writeInt(qint64 v)
{
    if (v >= 0)
        return writeUInt(quint64(v));
    uchar buf[9];
    int n;
    if (v >= -32) {
        buf[0] = uchar(qint8(v));
        n = 1;
    } else if (v >= -128) {
        buf[0] = FirstByte::INT8;
        buf[1] = uchar(qint8(v));
        n = 2;
    } else if (v >= -32768) {
        buf[0] = FirstByte::INT16;
        qToBigEndian<qint16>(qint16(v), buf + 1);
        n = 3;
    } else if (v >= std::numeric_limits<qint32>::min()) {
        buf[0] = FirstByte::INT32;
        qToBigEndian<qint32>(qint32(v), buf + 1);
        n = 5;
    } else {
        buf[0] = FirstByte::INT64;
        qToBigEndian<qint64>(v, buf + 1);
        n = 9;
    }
    return writeBytes(reinterpret_cast<const char *>(buf), n);
}

namespace {

inline int stringHeader(quint32 n, uchar *buf)
{
    if (n <= 31) {
        buf[0] = uchar(FirstByte::FIXSTR | n);
        return 1;
    }
    if (n <= 0xff) {
        buf[0] = FirstByte::STR8;
        buf[1] = uchar(n);
        return 2;
    }
    if (n <= 0xffff) {
        buf[0] = FirstByte::STR16;
        qToBigEndian<quint16>(quint16(n), buf + 1);
        return 3;
    }
    buf[0] = FirstByte::STR32;
    qToBigEndian<quint32>(n, buf + 1);
    return 5;
}

// Narrows n UTF-16 units to bytes while they are ASCII; returns how many
// were narrowed.
int narrowAscii(const ushort *src, int n, uchar *dst)
{
    int i = 0;
#ifdef __SSE2__
    const __m128i high = _mm_set1_epi16(short(0xff80));
    for (; i + 16 <= n; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i + 8));
        const __m128i any = _mm_and_si128(_mm_or_si128(a, b), high);
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(any, _mm_setzero_si128())) != 0xffff)
            break;
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), _mm_packus_epi16(a, b));
    }
#endif
    for (; i < n && src[i] < 0x80; ++i)
        dst[i] = uchar(src[i]);
    return i;
}

}  // namespace

bool MsgPackStreamPrivate::writeString(const QString &str)
{
    const int n = str.size();
    // ASCII text goes straight into our own array; anything else takes
    // Qt's encoder, so that both agree on every odd surrogate.
    if (array && status == MsgPackStream::Ok && n < (1 << 24)) {
        const qint64 start = cursor;
        const int h = n <= 31 ? 1 : n <= 0xff ? 2 : n <= 0xffff ? 3 : 5;
        if (start + h + n > arrayCapacity && !growArray(start + h + n))
            return false;
        uchar *out = reinterpret_cast<uchar *>(arrayData);
        if (narrowAscii(reinterpret_cast<const ushort *>(str.constData()), n, out + start + h) == n) {
            stringHeader(quint32(n), out + start);
            cursor = start + h + n;
            return true;
        }
    }
    const QByteArray utf8 = str.toUtf8();
    uchar buf[5];
    const int h = stringHeader(quint32(utf8.size()), buf);
    return writeBytes(reinterpret_cast<const char *>(buf), h) && writeBytes(utf8.constData(), utf8.size());
}

bool MsgPackStreamPrivate::writeBinary(const QByteArray &data)
{
    const quint32 n = quint32(data.size());
    uchar buf[5];
    int h;
    if (n <= 0xff) {
        buf[0] = FirstByte::BIN8;
        buf[1] = uchar(n);
        h = 2;
    } else if (n <= 0xffff) {
        buf[0] = FirstByte::BIN16;
        qToBigEndian<quint16>(quint16(n), buf + 1);
        h = 3;
    } else {
        buf[0] = FirstByte::BIN32;
        qToBigEndian<quint32>(n, buf + 1);
        h = 5;
    }
    return writeBytes(reinterpret_cast<const char *>(buf), h) && writeBytes(data.constData(), n);
}

bool MsgPackStreamPrivate::writeArrayHeader(quint32 len)
{
    uchar buf[5];
    int h;
    if (len <= 15) {
        buf[0] = uchar(FirstByte::FIXARRAY | len);
        h = 1;
    } else if (len <= 0xffff) {
        buf[0] = FirstByte::ARRAY16;
        qToBigEndian<quint16>(quint16(len), buf + 1);
        h = 3;
    } else {
        buf[0] = FirstByte::ARRAY32;
        qToBigEndian<quint32>(len, buf + 1);
        h = 5;
    }
    return writeBytes(reinterpret_cast<const char *>(buf), h);
}

bool MsgPackStreamPrivate::writeMapHeader(quint32 len)
{
    uchar buf[5];
    int h;
    if (len <= 15) {
        buf[0] = uchar(FirstByte::FIXMAP | len);
        h = 1;
    } else if (len <= 0xffff) {
        buf[0] = FirstByte::MAP16;
        qToBigEndian<quint16>(quint16(len), buf + 1);
        h = 3;
    } else {
        buf[0] = FirstByte::MAP32;
        qToBigEndian<quint32>(len, buf + 1);
        h = 5;
    }
    return writeBytes(reinterpret_cast<const char *>(buf), h);
}

bool MsgPackStreamPrivate::writeExtHeader(quint32 len, quint8 type)
{
    uchar buf[6];
    int h;
    switch (len) {
    case 1: buf[0] = FirstByte::FIXEXT1; h = 1; break;
    case 2: buf[0] = FirstByte::FIXEXT2; h = 1; break;
    case 4: buf[0] = FirstByte::FIXEXT4; h = 1; break;
    case 8: buf[0] = FirstByte::FIXEXT8; h = 1; break;
    case 16: buf[0] = FirstByte::FIXEX16; h = 1; break;
    default:
        if (len <= 0xff) {
            buf[0] = FirstByte::EXT8;
            buf[1] = uchar(len);
            h = 2;
        } else if (len <= 0xffff) {
            buf[0] = FirstByte::EXT16;
            qToBigEndian<quint16>(quint16(len), buf + 1);
            h = 3;
        } else {
            buf[0] = FirstByte::EXT32;
            qToBigEndian<quint32>(len, buf + 1);
            h = 5;
        }
    }
    buf[h++] = type;
    return writeBytes(reinterpret_cast<const char *>(buf), h);
}

namespace {

inline qint64 floorDiv(qint64 a, qint64 b)
{
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

// Qt converts a local QDateTime to and from an instant with mktime() and
// tzset(), which reload the zone every time (with TZ unset, glibc stats
// /etc/localtime on each call): several times what the rest of a packet
// costs. So the stream remembers, per thread, a span of instants around the
// last conversion over which the zone's offset and daylight-saving flag were
// seen not to change (the same at both ends and in the middle; no zone moves
// its clocks twice within six hours), and converts inside it by arithmetic.
// Outside it, Qt converts and the span is measured again.
struct ZoneSpan
{
    qint64 fromMSecs = 0;
    qint64 toMSecs = -1;
    qint64 offsetMSecs = 0;
    bool daylight = false;
    // What tzset() last loaded, so that a change of zone (a new TZ, or a
    // new /etc/localtime once Qt or anyone has called tzset() again) drops
    // the span at once.
    long zoneTimezone = 0;
    int zoneDaylight = 0;
    const char *zoneNames[2] = { nullptr, nullptr };
    char zoneNameText[2][8] = { {}, {} };
};

thread_local ZoneSpan zoneSpan;

const qint64 SpanHalfWidth = 3 * 3600 * 1000;
// 1900-01-01 to 9999-12-31: plenty for clocks, and far from overflow.
const qint64 EarliestMSecs = -2208988800000LL;
const qint64 LatestMSecs = 253402300799999LL;

bool zoneAt(qint64 msecs, qint64 *offsetMSecs, bool *daylight)
{
    const time_t t = time_t(floorDiv(msecs, 1000));
    struct tm tm;
    if (!localtime_r(&t, &tm) || tm.tm_isdst < 0)
        return false;
    *offsetMSecs = qint64(tm.tm_gmtoff) * 1000;
    *daylight = tm.tm_isdst > 0;
    return true;
}

bool sameZone()
{
    if (zoneSpan.zoneTimezone != ::timezone || zoneSpan.zoneDaylight != ::daylight)
        return false;
    for (int i = 0; i < 2; ++i) {
        if (zoneSpan.zoneNames[i] != ::tzname[i] || !::tzname[i]
            || strncmp(zoneSpan.zoneNameText[i], ::tzname[i], sizeof(zoneSpan.zoneNameText[i]) - 1) != 0)
            return false;
    }
    return true;
}

void measureSpan(qint64 msecs)
{
    zoneSpan.toMSecs = zoneSpan.fromMSecs - 1;
    if (msecs < EarliestMSecs + SpanHalfWidth || msecs > LatestMSecs - SpanHalfWidth)
        return;
    qint64 offset, before, after;
    bool daylight, daylightBefore, daylightAfter;
    if (!zoneAt(msecs, &offset, &daylight) || !zoneAt(msecs - SpanHalfWidth, &before, &daylightBefore)
        || !zoneAt(msecs + SpanHalfWidth, &after, &daylightAfter))
        return;
    if (before != offset || after != offset || daylightBefore != daylight || daylightAfter != daylight)
        return;
    zoneSpan.zoneTimezone = ::timezone;
    zoneSpan.zoneDaylight = ::daylight;
    for (int i = 0; i < 2; ++i) {
        if (!::tzname[i])
            return;
        zoneSpan.zoneNames[i] = ::tzname[i];
        qstrncpy(zoneSpan.zoneNameText[i], ::tzname[i], sizeof(zoneSpan.zoneNameText[i]));
    }
    zoneSpan.fromMSecs = msecs - SpanHalfWidth;
    zoneSpan.toMSecs = msecs + SpanHalfWidth;
    zoneSpan.offsetMSecs = offset;
    zoneSpan.daylight = daylight;
}

inline bool inSpan(qint64 msecs)
{
    return msecs >= zoneSpan.fromMSecs && msecs <= zoneSpan.toMSecs && sameZone();
}

}  // namespace

qint64 MsgPackStreamPrivate::epochMSecs(const QDateTime &dt)
{
    if (dt.timeSpec() != Qt::LocalTime)
        return dt.toMSecsSinceEpoch();
    const qint64 julianDay = dt.date().toJulianDay();
    if (julianDay < 2415021 || julianDay > 5373484)
        return dt.toMSecsSinceEpoch();
    const qint64 wall = (julianDay - 2440588) * 86400000 + dt.time().msecsSinceStartOfDay();
    const qint64 candidate = wall - zoneSpan.offsetMSecs;
    // The daylight-saving flag settles the hour that a clock change repeats,
    // as it does for Qt's own conversion.
    if (inSpan(candidate) && dt.isDaylightTime() == zoneSpan.daylight)
        return candidate;
    const qint64 msecs = dt.toMSecsSinceEpoch();
    measureSpan(msecs);
    return msecs;
}

QDateTime MsgPackStreamPrivate::localDateTime(qint64 msecs)
{
    if (!inSpan(msecs))
        measureSpan(msecs);
    if (inSpan(msecs)) {
        const qint64 wall = msecs + zoneSpan.offsetMSecs;
        const qint64 day = floorDiv(wall, 86400000);
        const QDateTime dt(QDate::fromJulianDay(day + 2440588), QTime::fromMSecsSinceStartOfDay(int(wall - day * 86400000)),
                           Qt::LocalTime);
        if (dt.isValid() && dt.isDaylightTime() == zoneSpan.daylight)
            return dt;
    }
    return QDateTime::fromMSecsSinceEpoch(msecs);
}

// Our peers put microseconds in the 30-bit fraction of the 8-byte form, and
// read it back the same way, so that form stays as it is on the wire. Times
// it cannot hold (before the epoch, or past 2^34 seconds) take the 12-byte
// form, whose fraction is nanoseconds as everywhere else.
bool MsgPackStreamPrivate::writeDateTime(const QDateTime &dt)
{
    if (!startWrite())
        return false;
    if (!dt.isValid()) {
        status = MsgPackStream::WriteFailed;
        return false;
    }
    const qint64 msecs = epochMSecs(dt);
    if (msecs >= 0 && msecs / 1000 <= MaxSeconds8) {
        const quint64 seconds = quint64(msecs / 1000);
        const quint64 fraction = quint64(msecs % 1000) * 1000;
        uchar buf[10];
        buf[0] = FirstByte::FIXEXT8;
        buf[1] = 0xff;
        qToBigEndian<quint64>((fraction << 34) | seconds, buf + 2);
        return writeBytes(reinterpret_cast<const char *>(buf), sizeof(buf));
    }
    qint64 seconds = msecs / 1000;
    qint64 millis = msecs % 1000;
    if (millis < 0) {
        seconds -= 1;
        millis += 1000;
    }
    uchar buf[15];
    buf[0] = FirstByte::EXT8;
    buf[1] = 12;
    buf[2] = 0xff;
    qToBigEndian<quint32>(quint32(millis) * 1000000u, buf + 3);
    qToBigEndian<qint64>(seconds, buf + 7);
    return writeBytes(reinterpret_cast<const char *>(buf), sizeof(buf));
}

bool MsgPackStreamPrivate::writeVariant(const QVariant &v)
{
    const int type = typeOf(v);
    switch (type) {
    case QMetaType::UnknownType: {
        const char nil = char(FirstByte::NIL);
        return writeBytes(&nil, 1);
    }
    case QMetaType::Bool: {
        const char b = char(*static_cast<const bool *>(dataOf(v)) ? FirstByte::MTRUE : FirstByte::MFALSE);
        return writeBytes(&b, 1);
    }
    case QMetaType::Int:
        return writeInt(*static_cast<const int *>(dataOf(v)));
    case QMetaType::UInt:
        return writeUInt(*static_cast<const uint *>(dataOf(v)));
    case QMetaType::LongLong:
        return writeInt(*static_cast<const qlonglong *>(dataOf(v)));
    case QMetaType::ULongLong:
        return writeUInt(*static_cast<const qulonglong *>(dataOf(v)));
    case QMetaType::Double: {
        uchar buf[9];
        buf[0] = FirstByte::FLOAT64;
        quint64 bits;
        memcpy(&bits, dataOf(v), sizeof(bits));
        qToBigEndian<quint64>(bits, buf + 1);
        return writeBytes(reinterpret_cast<const char *>(buf), sizeof(buf));
    }
    case QMetaType::QString:
        return writeString(*static_cast<const QString *>(dataOf(v)));
    case QMetaType::QByteArray:
        return writeBinary(*static_cast<const QByteArray *>(dataOf(v)));
    case QMetaType::QVariantList: {
        const QVariantList &list = *static_cast<const QVariantList *>(dataOf(v));
        if (!writeArrayHeader(quint32(list.size())))
            return false;
        for (const QVariant &item : list) {
            if (!writeVariant(item))
                return false;
        }
        return true;
    }
    case QMetaType::QStringList: {
        const QStringList &list = *static_cast<const QStringList *>(dataOf(v));
        if (!writeArrayHeader(quint32(list.size())))
            return false;
        for (const QString &item : list) {
            if (!writeString(item))
                return false;
        }
        return true;
    }
    case QMetaType::QVariantMap: {
        const QVariantMap &map = *static_cast<const QVariantMap *>(dataOf(v));
        if (!writeMapHeader(quint32(map.size())))
            return false;
        for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
            if (!writeString(it.key()) || !writeVariant(it.value()))
                return false;
        }
        return true;
    }
    case QMetaType::QDateTime:
        return writeDateTime(*static_cast<const QDateTime *>(dataOf(v)));
    default:
        break;
    }
    if (type == qMetaTypeId<MsgPackExtData>() || v.canConvert<MsgPackExtData>()) {
        const MsgPackExtData ext = v.value<MsgPackExtData>();
        return writeExtHeader(quint32(ext.payload.size()), quint8(ext.type))
                && writeBytes(ext.payload.constData(), ext.payload.size());
    }
    if (status == MsgPackStream::Ok)
        status = MsgPackStream::WriteFailed;
    return false;
}

bool MsgPackStreamPrivate::readInteger(quint8 b, bool &negative, quint64 &bits)
{
    uchar buf[8];
    negative = false;
    if (b <= 0x7f) {
        bits = b;
        return true;
    }
    if (b >= 0xe0) {
        negative = true;
        bits = quint64(qint64(qint8(b)));
        return true;
    }
    qint64 s;
    switch (b) {
    case FirstByte::UINT8:
        if (!readBytes(reinterpret_cast<char *>(buf), 1))
            return false;
        bits = buf[0];
        return true;
    case FirstByte::UINT16:
        if (!readBytes(reinterpret_cast<char *>(buf), 2))
            return false;
        bits = qFromBigEndian<quint16>(buf);
        return true;
    case FirstByte::UINT32:
        if (!readBytes(reinterpret_cast<char *>(buf), 4))
            return false;
        bits = qFromBigEndian<quint32>(buf);
        return true;
    case FirstByte::UINT64:
        if (!readBytes(reinterpret_cast<char *>(buf), 8))
            return false;
        bits = qFromBigEndian<quint64>(buf);
        return true;
    case FirstByte::INT8:
        if (!readBytes(reinterpret_cast<char *>(buf), 1))
            return false;
        s = qint8(buf[0]);
        break;
    case FirstByte::INT16:
        if (!readBytes(reinterpret_cast<char *>(buf), 2))
            return false;
        s = qFromBigEndian<qint16>(buf);
        break;
    case FirstByte::INT32:
        if (!readBytes(reinterpret_cast<char *>(buf), 4))
            return false;
        s = qFromBigEndian<qint32>(buf);
        break;
    case FirstByte::INT64:
        if (!readBytes(reinterpret_cast<char *>(buf), 8))
            return false;
        s = qFromBigEndian<qint64>(buf);
        break;
    default:
        status = MsgPackStream::ReadCorruptData;
        return false;
    }
    negative = s < 0;
    bits = quint64(s);
    return true;
}

bool MsgPackStreamPrivate::readUnsigned(quint64 max, quint64 &value)
{
    quint8 b;
    bool negative;
    quint64 bits;
    if (!readByte(b) || !readInteger(b, negative, bits))
        return false;
    if (negative || bits > max) {
        status = MsgPackStream::ReadCorruptData;
        return false;
    }
    value = bits;
    return true;
}

bool MsgPackStreamPrivate::readSigned(qint64 min, qint64 max, qint64 &value)
{
    quint8 b;
    bool negative;
    quint64 bits;
    if (!readByte(b) || !readInteger(b, negative, bits))
        return false;
    if (!negative && bits > quint64(std::numeric_limits<qint64>::max())) {
        status = MsgPackStream::ReadCorruptData;
        return false;
    }
    const qint64 s = qint64(bits);
    if (s < min || s > max) {
        status = MsgPackStream::ReadCorruptData;
        return false;
    }
    value = s;
    return true;
}

bool MsgPackStreamPrivate::readLength(quint8 size, quint32 &len, bool isCount)
{
    uchar buf[4];
    if (!readBytes(reinterpret_cast<char *>(buf), size))
        return false;
    switch (size) {
    case 1: len = buf[0]; break;
    case 2: len = qFromBigEndian<quint16>(buf); break;
    default:
        len = qFromBigEndian<quint32>(buf);
        if (!isCount && (len & 0x80000000u)) {
            status = MsgPackStream::ReadCorruptData;
            return false;
        }
    }
    return true;
}

bool MsgPackStreamPrivate::checkLength(quint32 len, const char *message)
{
    if (len > lengthLimit) {
        qDebug() << message;
        status = MsgPackStream::ReadCorruptData;
        return false;
    }
    return true;
}

bool MsgPackStreamPrivate::readStringBody(quint8 b, QString &out, const char *message)
{
    quint32 len;
    if (b >= 0xa0 && b <= 0xbf) {
        len = b & 0x1f;
    } else if (!readLength(b == FirstByte::STR8 ? 1 : b == FirstByte::STR16 ? 2 : 4, len)) {
        return false;
    }
    return checkLength(len, message) && readUtf8(len, out);
}

bool MsgPackStreamPrivate::readBinaryBody(quint8 b, QByteArray &out, const char *message)
{
    quint32 len;
    if (!readLength(b == FirstByte::BIN8 ? 1 : b == FirstByte::BIN16 ? 2 : 4, len))
        return false;
    return checkLength(len, message) && readPayload(len, out);
}

bool MsgPackStreamPrivate::readExtHeader(quint8 b, quint32 &len, qint8 &type, const char *message)
{
    switch (b) {
    case FirstByte::FIXEXT1: len = 1; break;
    case FirstByte::FIXEXT2: len = 2; break;
    case FirstByte::FIXEXT4: len = 4; break;
    case FirstByte::FIXEXT8: len = 8; break;
    case FirstByte::FIXEX16: len = 16; break;
    case FirstByte::EXT8:
    case FirstByte::EXT16:
    case FirstByte::EXT32:
        if (!readLength(b == FirstByte::EXT8 ? 1 : b == FirstByte::EXT16 ? 2 : 4, len))
            return false;
        break;
    default:
        status = MsgPackStream::ReadCorruptData;
        return false;
    }
    if (!checkLength(len, message))
        return false;
    quint8 t;
    if (!readByte(t))
        return false;
    type = qint8(t);
    return true;
}

bool MsgPackStreamPrivate::readDateTimeBody(quint32 len, QDateTime &dt)
{
    uchar buf[12];
    if (len != 4 && len != 8 && len != 12) {
        qDebug() << "the datetime require 4/8/12 bytes.";
        status = MsgPackStream::ReadCorruptData;
        return false;
    }
    if (!readBytes(reinterpret_cast<char *>(buf), len))
        return false;
    if (len == 4) {
        dt = localDateTime(qint64(qFromBigEndian<quint32>(buf)) * 1000);
    } else if (len == 8) {
        const quint64 word = qFromBigEndian<quint64>(buf);
        const qint64 fraction = qint64(word >> 34);
        const qint64 seconds = qint64(word & Q_UINT64_C(0x3ffffffff));
        dt = localDateTime(seconds * 1000 + fraction / 1000);
    } else {
        const quint32 nanoseconds = qFromBigEndian<quint32>(buf);
        const qint64 seconds = qFromBigEndian<qint64>(buf + 4);
        // Beyond this the milliseconds no longer fit, and QDateTime could
        // not hold the time anyway.
        const qint64 maxSeconds = std::numeric_limits<qint64>::max() / 1000 - 1000000;
        if (seconds > maxSeconds || seconds < -maxSeconds) {
            status = MsgPackStream::ReadCorruptData;
            return false;
        }
        dt = localDateTime(seconds * 1000 + qint64(nanoseconds / 1000000));
    }
    return true;
}

bool MsgPackStreamPrivate::readListBody(quint32 count, QVariant &v)
{
    if (depth >= MsgPackStream::MaxNestingDepth) {
        status = MsgPackStream::ReadCorruptData;
        return false;
    }
    ++depth;
    QVariantList list;
    // Every element takes at least one byte, so this much is backed.
    list.reserve(int(qMin<qint64>(count, qMin<qint64>(backedBytes(), 1 << 20))));
    for (quint32 i = 0; i < count; ++i) {
        list.append(QVariant());
        if (!readVariant(list.last())) {
            --depth;
            return false;
        }
    }
    --depth;
    v = list;
    return true;
}

bool MsgPackStreamPrivate::readMapBody(quint32 count, QVariant &v)
{
    if (depth >= MsgPackStream::MaxNestingDepth) {
        status = MsgPackStream::ReadCorruptData;
        return false;
    }
    ++depth;
    QVariantMap map;
    for (quint32 i = 0; i < count; ++i) {
        quint8 b;
        QString key;
        if (!readByte(b)) {
            --depth;
            return false;
        }
        if (!isStringByte(b)) {
            status = MsgPackStream::ReadCorruptData;
            --depth;
            return false;
        }
        QVariant value;
        if (!readStringBody(b, key, "read string length is too large.") || !readVariant(value)) {
            --depth;
            return false;
        }
        map.insert(key, value);
    }
    --depth;
    v = map;
    return true;
}

// Only containers recurse; everything else is read one frame further down,
// so each level of nesting costs the stack as little as it can.
bool MsgPackStreamPrivate::readVariant(QVariant &v)
{
    quint8 b;
    if (!readByte(b))
        return false;
    if (b <= 0x7f) {
        v = int(b);
        return true;
    }
    if (b >= 0xe0) {
        v = int(qint8(b));
        return true;
    }
    if (b <= 0x8f)
        return readMapBody(b & 0x0f, v);
    if (b <= 0x9f)
        return readListBody(b & 0x0f, v);
    quint32 count;
    switch (b) {
    case FirstByte::ARRAY16:
    case FirstByte::ARRAY32:
        return readLength(b == FirstByte::ARRAY16 ? 2 : 4, count, true) && readListBody(count, v);
    case FirstByte::MAP16:
    case FirstByte::MAP32:
        return readLength(b == FirstByte::MAP16 ? 2 : 4, count, true) && readMapBody(count, v);
    default:
        return readScalar(b, v);
    }
}

bool MsgPackStreamPrivate::readScalar(quint8 b, QVariant &v)
{
    if (b <= 0xbf) {
        QString str;
        if (!readStringBody(b, str, "read string length is too large."))
            return false;
        v = str;
        return true;
    }
    uchar buf[8];
    switch (b) {
    case FirstByte::NIL:
    case FirstByte::NEVER_USED:
        v.clear();
        return true;
    case FirstByte::MFALSE:
        v = false;
        return true;
    case FirstByte::MTRUE:
        v = true;
        return true;
    case FirstByte::BIN8:
    case FirstByte::BIN16:
    case FirstByte::BIN32: {
        QByteArray bytes;
        if (!readBinaryBody(b, bytes, "read bytearraty length is too large."))
            return false;
        v = bytes;
        return true;
    }
    case FirstByte::FLOAT32: {
        if (!readBytes(reinterpret_cast<char *>(buf), 4))
            return false;
        const quint32 bits = qFromBigEndian<quint32>(buf);
        float f;
        memcpy(&f, &bits, sizeof(f));
        v = f;
        return true;
    }
    case FirstByte::FLOAT64: {
        if (!readBytes(reinterpret_cast<char *>(buf), 8))
            return false;
        const quint64 bits = qFromBigEndian<quint64>(buf);
        double d;
        memcpy(&d, &bits, sizeof(d));
        v = d;
        return true;
    }
    case FirstByte::UINT8:
    case FirstByte::UINT16:
    case FirstByte::INT8:
    case FirstByte::INT16:
    case FirstByte::INT32: {
        bool negative;
        quint64 bits;
        if (!readInteger(b, negative, bits))
            return false;
        v = int(qint64(bits));
        return true;
    }
    case FirstByte::UINT32: {
        bool negative;
        quint64 bits;
        if (!readInteger(b, negative, bits))
            return false;
        v = uint(bits);
        return true;
    }
    case FirstByte::UINT64: {
        bool negative;
        quint64 bits;
        if (!readInteger(b, negative, bits))
            return false;
        v = qulonglong(bits);
        return true;
    }
    case FirstByte::INT64: {
        bool negative;
        quint64 bits;
        if (!readInteger(b, negative, bits))
            return false;
        v = qlonglong(bits);
        return true;
    }
    case FirstByte::STR8:
    case FirstByte::STR16:
    case FirstByte::STR32: {
        QString str;
        if (!readStringBody(b, str, "read string length is too large."))
            return false;
        v = str;
        return true;
    }
    default:
        break;
    }
    // What is left are the extension forms.
    quint32 len;
    qint8 type;
    if (!readExtHeader(b, len, type, "read bytearraty length is too large."))
        return false;
    if (type == -1) {
        QDateTime dt;
        if (!readDateTimeBody(len, dt))
            return false;
        v = dt;
        return true;
    }
    MsgPackExtData ext;
    ext.type = type;
    if (!readPayload(len, ext.payload))
        return false;
    v = QVariant::fromValue(ext);
    return true;
}

MsgPackStream::MsgPackStream()
    : d_ptr(new MsgPackStreamPrivate)
{
}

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
    if (mode == QIODevice::ReadOnly)
        d->lengthLimit = array ? quint32(array->size()) : 0;
    d->openArray(array, mode);
}

MsgPackStream::MsgPackStream(const QByteArray &array)
    : d_ptr(new MsgPackStreamPrivate)
{
    Q_D(MsgPackStream);
    d->ownArray = array;
    d->lengthLimit = quint32(array.size());
    d->openArray(nullptr, QIODevice::ReadOnly);
}

MsgPackStream::~MsgPackStream()
{
    delete d_ptr;
}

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
    MsgPackStreamPrivate *d = const_cast<MsgPackStreamPrivate *>(d_ptr);
    d->materialize();
    return d->device;
}

bool MsgPackStream::atEnd() const
{
    Q_D(const MsgPackStream);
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
    d->depth = 0;
    if (d->readVariant(result))
        v = result;
    return *this;
}

MsgPackStream &MsgPackStream::operator<<(bool b)
{
    Q_D(MsgPackStream);
    WriteScope scope(d);
    const char c = char(b ? FirstByte::MTRUE : FirstByte::MFALSE);
    d->writeBytes(&c, 1);
    return *this;
}

MsgPackStream &MsgPackStream::operator<<(quint8 u8)
{
    Q_D(MsgPackStream);
    WriteScope scope(d);
    d->writeUInt(u8);
    return *this;
}

MsgPackStream &MsgPackStream::operator<<(quint16 u16)
{
    Q_D(MsgPackStream);
    WriteScope scope(d);
    d->writeUInt(u16);
    return *this;
}

MsgPackStream &MsgPackStream::operator<<(quint32 u32)
{
    Q_D(MsgPackStream);
    WriteScope scope(d);
    d->writeUInt(u32);
    return *this;
}

MsgPackStream &MsgPackStream::operator<<(quint64 u64)
{
    Q_D(MsgPackStream);
    WriteScope scope(d);
    d->writeUInt(u64);
    return *this;
}

MsgPackStream &MsgPackStream::operator<<(qint8 i8)
{
    Q_D(MsgPackStream);
    WriteScope scope(d);
    d->writeInt(i8);
    return *this;
}

MsgPackStream &MsgPackStream::operator<<(qint16 i16)
{
    Q_D(MsgPackStream);
    WriteScope scope(d);
    d->writeInt(i16);
    return *this;
}

MsgPackStream &MsgPackStream::operator<<(qint32 i32)
{
    Q_D(MsgPackStream);
    WriteScope scope(d);
    d->writeInt(i32);
    return *this;
}

MsgPackStream &MsgPackStream::operator<<(qint64 i64)
{
    Q_D(MsgPackStream);
    WriteScope scope(d);
    d->writeInt(i64);
    return *this;
}

MsgPackStream &MsgPackStream::operator<<(float f)
{
    Q_D(MsgPackStream);
    WriteScope scope(d);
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
    WriteScope scope(d);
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
    WriteScope scope(d);
    if (d->startWrite())
        d->writeString(str);
    return *this;
}

MsgPackStream &MsgPackStream::operator<<(const QByteArray &array)
{
    Q_D(MsgPackStream);
    WriteScope scope(d);
    if (d->startWrite())
        d->writeBinary(array);
    return *this;
}

MsgPackStream &MsgPackStream::operator<<(const QDateTime &dt)
{
    Q_D(MsgPackStream);
    WriteScope scope(d);
    d->writeDateTime(dt);
    return *this;
}

MsgPackStream &MsgPackStream::operator<<(const MsgPackExtData &ext)
{
    Q_D(MsgPackStream);
    WriteScope scope(d);
    if (d->writeExtHeader(quint32(ext.payload.size()), quint8(ext.type)))
        d->writeBytes(ext.payload.constData(), ext.payload.size());
    return *this;
}

MsgPackStream &MsgPackStream::operator<<(const QVariant &v)
{
    Q_D(MsgPackStream);
    WriteScope scope(d);
    if (d->startWrite())
        d->writeVariant(v);
    return *this;
}

bool MsgPackStream::readBytes(char *data, qint64 len)
{
    Q_D(MsgPackStream);
    return d->readBytes(data, len);
}

bool MsgPackStream::readArrayHeader(quint32 &len)
{
    Q_D(MsgPackStream);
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
    WriteScope scope(d);
    return d->writeBytes(data, len);
}

bool MsgPackStream::writeArrayHeader(quint32 len)
{
    Q_D(MsgPackStream);
    WriteScope scope(d);
    return d->writeArrayHeader(len);
}

bool MsgPackStream::writeMapHeader(quint32 len)
{
    Q_D(MsgPackStream);
    WriteScope scope(d);
    return d->writeMapHeader(len);
}

bool MsgPackStream::writeExtHeader(quint32 len, quint8 type)
{
    Q_D(MsgPackStream);
    WriteScope scope(d);
    return d->writeExtHeader(len, type);
}

}  // namespace ovix
