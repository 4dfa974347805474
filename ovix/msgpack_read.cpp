// Reading. Every byte read comes from a machine we do not control: nothing
// is allocated from a length or count before the input has backed it with
// bytes, and nesting is bounded so that the recursive reader cannot run a
// coroutine's stack dry.

#include <QtCore/qdebug.h>
#include <QtCore/qendian.h>
#include <cstring>
#include <limits>
#include "ovix/msgpack_p.h"

namespace ovix {

using namespace MsgPackInternal;

namespace {

// First growth step for readPayload from a device. Each step asks for no more than the larger of
// this and the bytes already read. For 200000 bytes the steps are 65536, 65536, then 68928.
const qint64 PayloadChunk = 64 * 1024;

}  // namespace

bool MsgPackStreamPrivate::startRead()
{
    // The status is sticky: after any failure every read stops here. A stream with neither a
    // device nor an array has nothing to read, which counts as the end.
    if (status != MsgPackStream::Ok)
        return false;
    if (!device && !array) {
        status = MsgPackStream::ReadPastEnd;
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
        // If the array is too short or write-only, the cursor jumps to the end. atEnd then turns
        // true, and the partial bytes are not read later as another value.
        if (!arrayReadable || array->size() - cursor < len) {
            cursor = qMax(cursor, qint64(array->size()));
            status = MsgPackStream::ReadPastEnd;
            return false;
        }
        // A zero length copies nothing, so data may then be null.
        if (len)
            memcpy(data, array->constData() + cursor, size_t(len));
        cursor += len;
        return true;
    }
    // A device may deliver in parts. Between parts the loop blocks, with no timeout, until more is
    // ready. A read that returns 0 or -1 fails with ReadPastEnd.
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
    // Fast path for the array, taken only when readBytes would accept a single byte: status Ok,
    // readable, and lengthLimit at least 1. Otherwise readBytes decides and sets the status.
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
    // For a device this is bytesAvailable, clamped to zero; a write-only array has nothing to
    // offer.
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
    // Lengths over lengthLimit fail with ReadPastEnd before anything is allocated. From an array
    // the bytes are first checked to be present, then copied at once.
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
    // From a device the buffer grows in steps as bytes arrive, so a large announced length costs
    // only about as much memory as the bytes actually sent.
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
    // When the array holds all len bytes, the UTF-8 is decoded in place with no intermediate
    // QByteArray. Otherwise readPayload fetches the bytes and sets the status on failure.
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

bool MsgPackStreamPrivate::readInteger(quint8 b, bool &negative, quint64 &bits)
{
    uchar buf[8];
    negative = false;
    // Fixints carry the value in b itself: 0x05 gives 5, and 0xff is sign-extended to -1 with
    // negative set. Unsigned forms never set negative, so UINT64 with all bits set gives the
    // largest quint64. Signed forms set negative from their sign. Any non-integer byte sets
    // ReadCorruptData.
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
    // A non-negative value in a signed form is accepted too: INT8 0x05 reads as 5. Negatives and
    // values over max set ReadCorruptData.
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
    // Checked before the cast: an unsigned value of 2^63 or more would otherwise turn negative and
    // could pass the range test.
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
    // size is 1, 2 or 4, and buf holds at most 4. For byte lengths, a 32-bit value with the top
    // bit set is refused, which keeps lengths below 2^31 and within the int that readPayload
    // passes to QByteArray. Array and map counts, read with isCount, may use all 32 bits.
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
    // Unlike a raw read over the limit, which is ReadPastEnd, an announced length over it is
    // ReadCorruptData, and the message goes to qDebug.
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
    // A fixstr byte holds the length in its low five bits, so 0xa5 means 5. Otherwise b must be
    // STR8, STR16 or STR32, as every caller checks, and a 1-, 2- or 4-byte length follows.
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
    // Callers pass only BIN8, BIN16 or BIN32, whose lengths take 1, 2 or 4 bytes.
    if (!readLength(b == FirstByte::BIN8 ? 1 : b == FirstByte::BIN16 ? 2 : 4, len))
        return false;
    return checkLength(len, message) && readPayload(len, out);
}

bool MsgPackStreamPrivate::readExtHeader(quint8 b, quint32 &len, qint8 &type, const char *message)
{
    // Fixext forms imply the payload length, and the ext forms read it. The type byte follows the
    // length and is signed, so 0xff is -1. The payload is left for the caller.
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
    // The length is checked first, so the 12-byte buf cannot overflow. Four bytes are unsigned
    // seconds, so 1 gives 1000 ms. Eight bytes split into the upper 30 and lower 34 bits, and the
    // lower part is taken as seconds.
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
        // Twelve bytes are 32-bit nanoseconds followed by signed 64-bit seconds. Seconds 1 with
        // 500000000 nanoseconds gives 1500 ms.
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
    // The depth test comes before the increment, and every exit restores depth, so a failed read
    // leaves it as it was found. With 65 nested arrays, the innermost sets ReadCorruptData.
    if (depth >= MsgPackStream::MaxNestingDepth) {
        status = MsgPackStream::ReadCorruptData;
        return false;
    }
    ++depth;
    QVariantList list;
    // Every element takes at least one byte, so this much is backed.
    list.reserve(int(qMin<qint64>(count, qMin<qint64>(backedBytes(), 1 << 20))));
    for (quint32 i = 0; i < count; ++i) {
        // Each element is read in place into the slot just appended, so no QVariant is copied per
        // element.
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
    // Keys must be strings; any other key byte sets ReadCorruptData. A repeated key keeps the
    // value read last, since QMap::insert replaces. Unlike lists, nothing is reserved.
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
    // Fixints become int. Fixmap and fixarray bytes carry their count in the low nibble, so 0x82
    // starts a two-pair map. The 16- and 32-bit counts are read with isCount set.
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
    // Reached only from readVariant, which handles every byte up to 0x9f, so b <= 0xbf here can
    // only be a fixstr byte. NEVER_USED is read as nil rather than refused.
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
    case FirstByte::INT32:
    case FirstByte::UINT32:
    case FirstByte::UINT64:
    case FirstByte::INT64: {
        // For example, 0xce 00 00 00 05 becomes uint 5, while 0xcc 0xff becomes int 255.
        bool negative;
        quint64 bits;
        if (!readInteger(b, negative, bits))
            return false;
        // The variant type follows the width on the wire, not the value.
        if (b == FirstByte::UINT32)
            v = uint(bits);
        else if (b == FirstByte::UINT64)
            v = qulonglong(bits);
        else if (b == FirstByte::INT64)
            v = qlonglong(bits);
        else
            v = int(qint64(bits));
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
    // Any byte not handled above reaches readExtHeader, which refuses non-extension bytes with
    // ReadCorruptData. Type -1 becomes a QDateTime; any other type keeps its raw payload in
    // MsgPackExtData.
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

}  // namespace ovix
