// Writing: shortest forms, straight into the stream's own array when it
// has one.

#include <QtCore/qdebug.h>
#include <QtCore/qendian.h>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <limits>
#include "ovix/msgpack_p.h"

namespace ovix {

using namespace MsgPackInternal;

namespace {

// A device that takes nothing this many times in a row, even after being
// given time to drain, is not going to take the rest.
const int MaxIdleWrites = 8;

// The largest count of seconds that the 34-bit seconds field of the 8-byte timestamp form can
// hold: 2^34 − 1 = 17179869183. writeDateTime uses that form only up to this value.
const qint64 MaxSeconds8 = (Q_INT64_C(1) << 34) - 1;

}  // namespace

// This leaves an earlier error as it is and only reports it. A stream with neither a device nor an
// array fails here, so that writeDateTime does not convert a time it can never write.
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

// Writing into our own array appends into reserved capacity through
// `arrayData`, and only one size update per public write (MsgPackWriteScope) tells
// the array how much it holds. The pointer is fetched again at the start of
// each public write, since the caller may have touched the array between
// two of them.
bool MsgPackStreamPrivate::growArray(qint64 end)
{
    // QByteArray sizes are int, so the array may grow to at most int's maximum less 64 bytes of
    // headroom.
    const qint64 maximum = std::numeric_limits<int>::max() - 64;
    // A read-only array, or an end past the limit, fails the stream. Otherwise an end of 1000
    // reserves 1500 bytes, and an end of 10 reserves the floor of 128.
    if (!arrayWritable || end > maximum) {
        status = MsgPackStream::WriteFailed;
        return false;
    }
    // Grows by half again at least, so a packet is written with two or
    // three allocations rather than one per power of two.
    if (end > array->capacity() || !array->isDetached())
        array->reserve(int(qMin(maximum, qMax<qint64>(end + end / 2, 128))));
    // The pointer is fetched after reserve() because reserving may move the buffer. data() also
    // detaches a shared array, so writes through arrayData never reach another copy's bytes.
    arrayData = array->data();
    arrayCapacity = array->capacity();
    return true;
}

// This tells the array how much it holds by resizing it up to the cursor; it never shrinks the
// array. Clearing the cached pointer and capacity makes the next array write see a capacity of 0,
// so growArray runs and fetches the pointer again.
void MsgPackStreamPrivate::syncArray()
{
    if (array && arrayWritable && cursor > array->size())
        array->resize(int(cursor));
    arrayData = nullptr;
    arrayCapacity = 0;
}

// For an array, this copies at the cursor and advances it, leaving the array's size to syncArray.
// For a device, it loops until every byte is taken or the device is judged stuck.
bool MsgPackStreamPrivate::writeBytes(const char *data, qint64 len)
{
    if (status != MsgPackStream::Ok)
        return false;
    if (len < 0) {
        status = MsgPackStream::WriteFailed;
        return false;
    }
    if (array) {
        // A negative length was already rejected, so this accepts an empty write without growing
        // the array.
        if (len <= 0)
            return len == 0;
        const qint64 end = cursor + len;
        // The array grows only when the write would pass the cached capacity.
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
        // With flushWrites set, every chunk waits without limit until it has left the device
        // before the next one is written.
        if (flushWrites)
            device->waitForBytesWritten(-1);
        // A write that takes nothing counts as idle. The stream fails after MaxIdleWrites of these
        // in a row, or at once if a wait for draining fails while flushWrites is off.
        if (w == 0) {
            if (++idle >= MaxIdleWrites || (!flushWrites && !device->waitForBytesWritten(-1))) {
                status = MsgPackStream::WriteFailed;
                return false;
            }
            continue;
        }
        // Any progress resets the idle count, so only consecutive empty writes count toward the
        // limit.
        idle = 0;
        done += w;
    }
    return true;
}

// This picks the shortest form. Values up to 127 are a single positive fixint byte. 200 takes two
// bytes (UINT8, then 200), and 70000 takes five (UINT32, then 70000 in big-endian).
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
    // Non-negative values share the unsigned forms, so 5 written as an int gives the same single
    // byte as unsigned 5.
    if (v >= 0)
        return writeUInt(quint64(v));
    uchar buf[9];
    int n;
    // For −32 to −1, the value's own two's-complement byte is the negative fixint, so −1 becomes
    // 0xff. Lower values take a prefix: −100 becomes INT8 followed by 0x9c.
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

// This writes the str header for n bytes into buf, which must hold 5 bytes, and returns its
// length. For example, 31 gives 1 byte (fixstr), 32 gives 2 (STR8), and 300 gives 3 (STR16).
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
    // Any UTF-16 unit with a bit set in 0xff80 is 0x80 or more, which means it is not ASCII.
    const __m128i high = _mm_set1_epi16(short(0xff80));
    for (; i + 16 <= n; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i + 8));
        const __m128i any = _mm_and_si128(_mm_or_si128(a, b), high);
        // The mask is 0xffff only when all 16 lanes of the two vectors are free of high bits. Then
        // packus narrows all 16 units without any saturation clipping. A block with non-ASCII
        // stops the vector loop, and the scalar loop finds the exact stopping point.
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(any, _mm_setzero_si128())) != 0xffff)
            break;
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), _mm_packus_epi16(a, b));
    }
#endif
    // This stops at the first non-ASCII unit. Units before it are already narrowed in dst, and the
    // count returned says how many.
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
        // This computes the same header length as stringHeader. For ASCII, the byte count equals
        // n, so the text can be placed after the header's room before the header itself is
        // written.
        const int h = n <= 31 ? 1 : n <= 0xff ? 2 : n <= 0xffff ? 3 : 5;
        if (start + h + n > arrayCapacity && !growArray(start + h + n))
            return false;
        uchar *out = reinterpret_cast<uchar *>(arrayData);
        // If any unit is non-ASCII, the narrowed bytes lie past the cursor and are overwritten by
        // the path below; the cursor has not moved. For example, "héllo" narrows only 1 of its 5
        // units.
        if (narrowAscii(reinterpret_cast<const ushort *>(str.constData()), n, out + start + h) == n) {
            stringHeader(quint32(n), out + start);
            cursor = start + h + n;
            return true;
        }
    }
    const QByteArray utf8 = str.toUtf8();
    uchar buf[5];
    // The header counts UTF-8 bytes, not characters, so "é" gets a length of 2.
    const int h = stringHeader(quint32(utf8.size()), buf);
    return writeBytes(reinterpret_cast<const char *>(buf), h) && writeBytes(utf8.constData(), utf8.size());
}

bool MsgPackStreamPrivate::writeBinary(const QByteArray &data)
{
    const quint32 n = quint32(data.size());
    uchar buf[5];
    int h;
    // A bin form always carries a length byte or more, so even empty data takes BIN8 with length
    // 0.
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
    // Up to 15 elements fit in the one fixarray byte. 16 elements take ARRAY16 and three bytes.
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
    // The length counts key/value pairs, not items, so a map of 3 entries is followed by 6 values.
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
    // Payloads of 1, 2, 4, 8 or 16 bytes take a one-byte fixext header; other lengths carry their
    // size. A payload of 12 gives EXT8, 12, then the type. The buffer holds 6 bytes: 5 for the
    // longest header plus the type.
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
    // Local times go through the thread's cached zone spans in epochMSecs, rather than through
    // Qt's conversion each time.
    const qint64 msecs = epochMSecs(dt);
    if (msecs >= 0 && msecs / 1000 <= MaxSeconds8) {
        const quint64 seconds = quint64(msecs / 1000);
        // For example, 1500 ms gives seconds 1 and fraction 500000 µs, packed as (500000 << 34) |
        // 1. The byte 0xff is the timestamp extension type −1.
        const quint64 fraction = quint64(msecs % 1000) * 1000;
        uchar buf[10];
        buf[0] = FirstByte::FIXEXT8;
        buf[1] = 0xff;
        qToBigEndian<quint64>((fraction << 34) | seconds, buf + 2);
        return writeBytes(reinterpret_cast<const char *>(buf), sizeof(buf));
    }
    // Division truncates toward zero, so −1500 ms gives seconds −1 and millis −500. The adjustment
    // below turns this into −2 s plus 500 ms, because the nanosecond field is unsigned.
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
    // The 12-byte layout is: the EXT8 header with length 12, type −1, a 4-byte unsigned
    // nanoseconds field, then 8-byte signed seconds.
    qToBigEndian<quint32>(quint32(millis) * 1000000u, buf + 3);
    qToBigEndian<qint64>(seconds, buf + 7);
    return writeBytes(reinterpret_cast<const char *>(buf), sizeof(buf));
}

namespace {

// Containers nest no deeper than the reader accepts: what we write must be
// readable, and a deep tree must not run the writer off its stack either.
struct MsgPackNestingScope
{
    explicit MsgPackNestingScope(MsgPackStreamPrivate *d)
        : d(d)
    {
        // At the depth limit, the scope fails the stream, keeping any earlier error, and records
        // ok as false. The destructor then does not decrement a depth it never raised.
        ok = d->writeDepth < MsgPackStream::MaxNestingDepth;
        if (ok)
            ++d->writeDepth;
        else if (d->status == MsgPackStream::Ok)
            d->status = MsgPackStream::WriteFailed;
    }
    ~MsgPackNestingScope()
    {
        if (ok)
            --d->writeDepth;
    }
    MsgPackStreamPrivate *d;
    bool ok;
};

}  // namespace

bool MsgPackStreamPrivate::writeVariant(const QVariant &v)
{
    const int type = typeOf(v);
    switch (type) {
    // An invalid QVariant is written as nil.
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
        // The double's bits are copied with memcpy rather than through a cast pointer, then
        // written as big-endian FLOAT64.
        memcpy(&bits, dataOf(v), sizeof(bits));
        qToBigEndian<quint64>(bits, buf + 1);
        return writeBytes(reinterpret_cast<const char *>(buf), sizeof(buf));
    }
    case QMetaType::QString:
        return writeString(*static_cast<const QString *>(dataOf(v)));
    case QMetaType::QByteArray:
        return writeBinary(*static_cast<const QByteArray *>(dataOf(v)));
    case QMetaType::QVariantList: {
        MsgPackNestingScope nesting(this);
        if (!nesting.ok)
            return false;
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
        MsgPackNestingScope nesting(this);
        if (!nesting.ok)
            return false;
        const QStringList &list = *static_cast<const QStringList *>(dataOf(v));
        if (!writeArrayHeader(quint32(list.size())))
            return false;
        for (const QString &item : list) {
            if (!writeString(item))
                return false;
        }
        return true;
    }
    // QVariantMap keeps its keys in order, so equal maps produce identical bytes. Keys are always
    // written as strings.
    case QMetaType::QVariantMap: {
        MsgPackNestingScope nesting(this);
        if (!nesting.ok)
            return false;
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
    // Any other type that converts to MsgPackExtData is written as an extension: header and type,
    // then the raw payload.
    if (type == qMetaTypeId<MsgPackExtData>() || v.canConvert<MsgPackExtData>()) {
        const MsgPackExtData ext = v.value<MsgPackExtData>();
        return writeExtHeader(quint32(ext.payload.size()), quint8(ext.type))
                && writeBytes(ext.payload.constData(), ext.payload.size());
    }
    // Unsupported types fail the stream, unless it had already failed for another reason.
    if (status == MsgPackStream::Ok)
        status = MsgPackStream::WriteFailed;
    return false;
}

}  // namespace ovix
