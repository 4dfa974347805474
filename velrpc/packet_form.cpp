// The byte forms here are MessagePack's, chosen as MsgPackStream chooses
// them: the shortest integer form, text with the shortest length header,
// binary up to 255 bytes as bin 8, double as float 64, lists and maps of up
// to 15 entries with their fixed headers. tst_peer compares every packet
// both ways with the stream's.

#include <QtCore/qendian.h>
#include <QtCore/qlist.h>
#include <QtCore/qmap.h>
#include <cstring>
#include "ovix/msgpack.h"
#include "velrpc/packet_form_p.h"

namespace velrpc {
namespace detail {

using namespace ovix::FirstByte;

namespace {

// The most entries a fixed array or map header can count in its four low bits; longer containers
// go to the stream.
const int MaxShortEntries = 15;
// The longest text or binary value written here, so a one-byte length always holds it.
const int MaxShortSize = 0xff;

}  // namespace

// Writes the lowest `size` bytes of v, most significant first: for v = 0x012c and size 2, shift
// runs 8 then 0 and puts 0x01, 0x2c.
void ShortFormWriter::putBigEndian(quint64 v, int size)
{
    for (int shift = (size - 1) * 8; shift >= 0; shift -= 8)
        put(uchar(v >> shift));
}

// Picks the narrowest form that holds v: 5 is one byte, 200 is UINT8 plus one byte, 300 is UINT16
// plus 0x01 0x2c.
void ShortFormWriter::unsignedInteger(quint64 v)
{
    if (v <= 0x7f) {
        put(uchar(v));
    } else if (v <= 0xff) {
        put(UINT8);
        putBigEndian(v, 1);
    } else if (v <= 0xffff) {
        put(UINT16);
        putBigEndian(v, 2);
    } else if (v <= 0xffffffffu) {
        put(UINT32);
        putBigEndian(v, 4);
    } else {
        put(UINT64);
        putBigEndian(v, 8);
    }
}

// A non-negative value takes the unsigned forms, so 5 gives the same byte as int and as uint. Down
// to -32 a negative is one two's-complement byte (-1 gives 0xff); -100 gives INT8, then its low
// byte 0x9c.
void ShortFormWriter::integer(qint64 v)
{
    if (v >= 0) {
        unsignedInteger(quint64(v));
    } else if (v >= -32) {
        put(uchar(qint8(v)));
    } else if (v >= -128) {
        put(INT8);
        putBigEndian(quint64(v), 1);
    } else if (v >= -32768) {
        put(INT16);
        putBigEndian(quint64(v), 2);
    } else if (v >= std::numeric_limits<qint32>::min()) {
        put(INT32);
        putBigEndian(quint64(v), 4);
    } else {
        put(INT64);
        putBigEndian(quint64(v), 8);
    }
}

// Plain ASCII only: its UTF-8 bytes are its characters.
bool ShortFormWriter::text(const QString &s)
{
    const int n = s.size();
    // Over-long text is declined before anything is written.
    if (n > MaxShortSize)
        return false;
    // Counts UTF-16 units, which equal UTF-8 bytes only for ASCII; the loop below checks that.
    const int headerSize = n <= 31 ? 1 : 2;
    const int at = data.size();
    data.resize(at + headerSize + n);
    uchar *out = reinterpret_cast<uchar *>(data.data() + at);
    if (n <= 31) {
        *out++ = uchar(FIXSTR | n);
    } else {
        *out++ = STR8;
        *out++ = uchar(n);
    }
    const ushort *chars = reinterpret_cast<const ushort *>(s.constData());
    ushort seen = 0;
    // Each unit is copied as its low byte while `seen` collects its bits; any unit at or above
    // 0x80, surrogates included, fails the check after the loop.
    for (int i = 0; i < n; ++i) {
        seen |= chars[i];
        out[i] = uchar(chars[i]);
    }
    if (seen < 0x80)
        return true;
    // Drops the partly written text, so the buffer is as it was before the call.
    data.resize(at);
    return false;
}

bool ShortFormWriter::bytes(const QByteArray &b)
{
    const int n = b.size();
    if (n > MaxShortSize)
        return false;
    const int at = data.size();
    // Always bin 8, even when empty: tag, length byte, then the bytes.
    data.resize(at + 2 + n);
    char *out = data.data() + at;
    out[0] = char(BIN8);
    out[1] = char(uchar(n));
    memcpy(out + 2, b.constData(), size_t(n));
    return true;
}

bool ShortFormWriter::list(const QVariantList &l, int depth)
{
    // A list at depth 7 is still written, but items inside it at depth 8 are declined. On false
    // the buffer keeps what was written before the refusal, so a caller starts over rather than
    // continuing with this writer.
    if (l.size() > MaxShortEntries || depth >= MaxDepth)
        return false;
    header(FIXARRAY, l.size());
    for (const QVariant &item : l) {
        if (!value(item, depth + 1))
            return false;
    }
    return true;
}

bool ShortFormWriter::map(const QVariantMap &m, int depth)
{
    if (m.size() > MaxShortEntries || depth >= MaxDepth)
        return false;
    // Keys come out in QMap's sorted order as short ASCII text; one non-ASCII or over-long key
    // declines the whole map.
    header(FIXMAP, m.size());
    for (auto it = m.constBegin(); it != m.constEnd(); ++it) {
        if (!text(it.key()) || !value(it.value(), depth + 1))
            return false;
    }
    return true;
}

bool ShortFormWriter::value(const QVariant &v, int depth)
{
    // Reads the payload by metatype id, without QVariant's conversions; any type not listed, such
    // as float or QStringList, is declined rather than converted.
    switch (v.userType()) {
    case QMetaType::UnknownType:
        // An invalid QVariant becomes nil, which the reader turns back into an invalid one.
        put(NIL);
        return true;
    case QMetaType::Bool:
        put(*static_cast<const bool *>(v.constData()) ? MTRUE : MFALSE);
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
        // The double's bits are copied out, not converted, then written high byte first.
        memcpy(&bits, v.constData(), sizeof(bits));
        put(FLOAT64);
        putBigEndian(bits, 8);
        return true;
    }
    case QMetaType::QString:
        return text(*static_cast<const QString *>(v.constData()));
    case QMetaType::QByteArray:
        return bytes(*static_cast<const QByteArray *>(v.constData()));
    case QMetaType::QVariantList:
        return list(*static_cast<const QVariantList *>(v.constData()), depth);
    case QMetaType::QVariantMap:
        return map(*static_cast<const QVariantMap *>(v.constData()), depth);
    default:
        return false;
    }
}

bool ShortFormReader::text(QString &s)
{
    // Only the fixstr form is read, so text of 32 to 255 bytes, which the writer puts as str 8, is
    // declined here. The position moves only on success.
    if (p == end || *p < FIXSTR || *p > FIXSTR + 31)
        return false;
    const int n = *p & 0x1f;
    // Keeps the copy inside the packet.
    if (end - p - 1 < n)
        return false;
    const uchar *chars = p + 1;
    // Names and keys are nearly always plain ASCII, which widens as it is;
    // anything else goes through the UTF-8 decoder.
    QString ascii(n, Qt::Uninitialized);
    // With n == 0 nothing is written through `out`, since the loop does not run.
    ushort *out = n ? reinterpret_cast<ushort *>(ascii.data()) : nullptr;
    uchar seen = 0;
    for (int i = 0; i < n; ++i) {
        seen |= chars[i];
        out[i] = chars[i];
    }
    if (seen < 0x80)
        s.swap(ascii);
    else
        s = QString::fromUtf8(reinterpret_cast<const char *>(chars), n);
    p += 1 + n;
    return true;
}

// The requests of a peer mostly name the same few methods: the last ASCII
// name read on this thread is shared again when the bytes match, instead of
// making a new string per request.
bool ShortFormReader::name(QString &s)
{
    // Kept per thread, so only reads on this thread compare against or replace it.
    thread_local QString last;
    if (p != end && *p >= FIXSTR && *p <= FIXSTR + 31) {
        const int n = *p & 0x1f;
        // Only a non-empty fixstr of the same length that fits in the packet is compared; a
        // differing byte falls through to an ordinary read.
        if (n > 0 && n == last.size() && end - p - 1 >= n) {
            const uchar *chars = p + 1;
            const ushort *known = reinterpret_cast<const ushort *>(last.constData());
            int i = 0;
            while (i < n && known[i] == chars[i])
                ++i;
            if (i == n) {
                // Assigning shares last's data, so a repeated name allocates nothing.
                s = last;
                p += 1 + n;
                return true;
            }
        }
    }
    const uchar *start = p;
    if (!text(s))
        return false;
    // Only ASCII compares byte for character.
    const int n = int(p - start) - 1;
    // n is the encoded byte count: a decoded size equal to it, with every unit below 0x80, is the
    // only case the byte comparison above can match later.
    if (n > 0 && s.size() == n) {
        const ushort *chars = reinterpret_cast<const ushort *>(s.constData());
        int i = 0;
        while (i < n && chars[i] < 0x80)
            ++i;
        if (i == n)
            last = s;
    }
    return true;
}

bool ShortFormReader::bytes(QByteArray &b)
{
    // Needs the tag, the length byte and that many bytes after them; p[1] is unsigned, so lengths
    // run up to 255.
    if (end - p < 2 || *p != BIN8 || end - p - 2 < p[1])
        return false;
    b = QByteArray(reinterpret_cast<const char *>(p + 2), p[1]);
    p += 2 + p[1];
    return true;
}

bool ShortFormReader::bytes(QByteArray &b, const QByteArray &known)
{
    // Equal bytes hand out `known`'s shared data instead of a fresh copy; anything else takes the
    // ordinary read.
    if (end - p >= 2 && *p == BIN8 && p[1] == known.size() && end - p - 2 >= p[1]
        && memcmp(p + 2, known.constData(), size_t(p[1])) == 0) {
        b = known;
        p += 2 + p[1];
        return true;
    }
    return bytes(b);
}

bool ShortFormReader::list(QVariantList &l, int depth)
{
    if (p == end || *p < FIXARRAY || *p > FIXARRAY + 15 || depth >= ShortFormWriter::MaxDepth)
        return false;
    const int n = *p++ & 0x0f;
    l.clear();
    l.reserve(n);
    for (int i = 0; i < n; ++i) {
        // Each item is read into its place in the list, not copied in afterwards; on failure the
        // list keeps the items read so far.
        l.append(QVariant());
        if (!value(l.last(), depth + 1))
            return false;
    }
    return true;
}

bool ShortFormReader::map(QVariantMap &m, int depth)
{
    if (p == end || *p < FIXMAP || *p > FIXMAP + 15 || depth >= ShortFormWriter::MaxDepth)
        return false;
    const int n = *p++ & 0x0f;
    m.clear();
    for (int i = 0; i < n; ++i) {
        QString key;
        QVariant item;
        // A repeated key keeps the later value, as QMap::insert replaces it.
        if (!text(key) || !value(item, depth + 1))
            return false;
        m.insert(key, item);
    }
    return true;
}

bool ShortFormReader::smallNumber(quint32 &n)
{
    // Only a positive fixint, one byte not above POSITIVE_FIXINT; wider integer forms are
    // declined.
    if (p == end || *p > POSITIVE_FIXINT)
        return false;
    n = *p++;
    return true;
}

bool ShortFormReader::value(QVariant &v, int depth)
{
    if (p == end)
        return false;
    const uchar *start = p;
    const uchar b = *p;
    // Positive and negative fixints are tested first: 0x05 gives 5, and 0xf0 gives -16 as qint8.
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
    if (b >= FIXSTR && b <= FIXSTR + 31) {
        QString s;
        if (!text(s))
            return false;
        v = s;
        return true;
    }
    if (b >= FIXARRAY && b <= FIXARRAY + 15) {
        QVariantList items;
        if (!list(items, depth)) {
            // Rewinds to the container's tag, so a refused list or map leaves the position where
            // the value starts, as value() promises.
            p = start;
            return false;
        }
        v = items;
        return true;
    }
    if (b >= FIXMAP && b <= FIXMAP + 15) {
        QVariantMap entries;
        if (!map(entries, depth)) {
            p = start;
            return false;
        }
        v = entries;
        return true;
    }
    switch (b) {
    case NIL:
        v.clear();
        ++p;
        return true;
    case MFALSE:
    case MTRUE:
        // The tag itself holds the boolean.
        v = b == MTRUE;
        ++p;
        return true;
    case BIN8: {
        // A cut-off bin 8 is refused before p moves.
        if (end - p < 2 || end - p - 2 < p[1])
            return false;
        v = QByteArray(reinterpret_cast<const char *>(p + 2), p[1]);
        p += 2 + p[1];
        return true;
    }
    case FLOAT64: {
        // The tag plus eight bytes of big-endian bits must all be present.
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
        // Wider integer, string and container forms and every other tag are declined and left for
        // the stream to read.
        return false;
    }
}

}  // namespace detail
}  // namespace velrpc
