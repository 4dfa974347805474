/*
 * Tests MsgPackStream, a Qt stream that writes and reads MessagePack values through a QIODevice or
 * a byte array, and cross-checks it against msgpack-c. Each `_data` function fills rows that
 * QtTest feeds, one at a time, to the slot of the same name through QFETCH. Rows are checked
 * against exact hex, against the status a refused read or write must leave, and against sentinel
 * targets that must stay unchanged. ChunkDevice stands in for slow or failing sequential devices.
 * packWithMsgpackC and unpackWithMsgpackC, with fromMsgpackObject and normalized, turn msgpack-c
 * objects into QVariants that can be compared by value with the stream's own.
 */
#include <QtCore/QBuffer>
#include <QtCore/QPointer>
#include <QtCore/QThread>
#include <QtTest/QtTest>
#include <functional>
#include <limits>
#include <ctime>
#include <msgpack.h>
#include "ovix/msgpack.h"

using namespace ovix;

// A Writer lets one data row carry any sequence of stream writes; Q_DECLARE_METATYPE is what lets
// it be stored in a QTest column.
typedef std::function<void(MsgPackStream &)> Writer;
Q_DECLARE_METATYPE(Writer)
Q_DECLARE_METATYPE(MsgPackStream::Status)

namespace {

// A sequential device that hands out at most `chunk` bytes per read, and on
// writing takes everything, fails, or takes nothing at all.
class ChunkDevice : public QIODevice
{
public:
    // Accept appends to `written`; Fail reports an error with -1; AcceptNothing returns 0, a write
    // that makes no progress without failing outright.
    enum WriteMode { Accept, Fail, AcceptNothing };

    ChunkDevice(const QByteArray &input, qint64 chunk, WriteMode writeMode = Accept)
        : input(input), chunk(chunk), writeMode(writeMode)
    {
        // Opened Unbuffered so reads go to readData directly, not through QIODevice's own read
        // buffer, and the per-call `chunk` cap is what the stream sees.
        open(QIODevice::ReadWrite | QIODevice::Unbuffered);
    }
    // Sequential, so the stream cannot seek or learn the total size in advance.
    bool isSequential() const override { return true; }
    // Unread input plus whatever the base class still holds; it reaches 0 once `pos` hits the end.
    qint64 bytesAvailable() const override { return input.size() - pos + QIODevice::bytesAvailable(); }

    QByteArray input;
    QByteArray written;
    qint64 chunk;
    WriteMode writeMode;
    // Read offset into `input`, advanced only by readData.
    qint64 pos = 0;
    // Counts writeData calls so a test can tell that the stream gives up on a device that takes
    // nothing, rather than retrying without end.
    int writeCalls = 0;
protected:
    qint64 readData(char *data, qint64 maxlen) override
    {
        // The smallest of the request, the chunk and what is left. For example, with 5 bytes left,
        // chunk 7 and maxlen 100, it returns 5; at the end it returns 0.
        const qint64 n = qMin(qMin(maxlen, chunk), input.size() - pos);
        memcpy(data, input.constData() + pos, size_t(n));
        pos += n;
        return n;
    }
    qint64 writeData(const char *data, qint64 len) override
    {
        ++writeCalls;
        switch (writeMode) {
        case Fail: return -1;
        case AcceptNothing: return 0;
        case Accept: break;
        }
        // Only reached in Accept mode; the bytes are kept so a test could inspect them.
        written.append(data, int(len));
        return len;
    }
};

// Raises `*alive` when built and lowers it when destroyed, so userDataIsOwned can count how many
// objects the stream still holds.
class CountedUserData : public MsgPackExtUserData
{
public:
    // `alive` must outlive every instance, because the destructor writes through it.
    explicit CountedUserData(int *alive) : alive(alive) { ++*alive; }
    ~CountedUserData() override { --*alive; }
    int *alive;
};

// Writes into a fresh array; on any non-Ok status it returns the text "status N" in place of the
// bytes, so a failed comparison shows the status rather than partial output.
QByteArray written(const Writer &writer)
{
    QByteArray out;
    MsgPackStream s(&out, QIODevice::WriteOnly);
    writer(s);
    if (s.status() != MsgPackStream::Ok)
        return QByteArray("status ") + QByteArray::number(s.status());
    return out;
}

// Bytes are returned whatever the status, so callers that care must pass `status`; after a failure
// they may hold a partial encoding.
QByteArray packVariant(const QVariant &v, MsgPackStream::Status *status = nullptr)
{
    QByteArray out;
    MsgPackStream s(&out, QIODevice::WriteOnly);
    s << v;
    if (status)
        *status = s.status();
    return out;
}

// Reads exactly one value; any bytes after it are left unread.
QVariant unpackVariant(const QByteArray &bytes, MsgPackStream::Status *status = nullptr)
{
    MsgPackStream s(bytes);
    QVariant v;
    s >> v;
    if (status)
        *status = s.status();
    return v;
}

// A list of `n` copies of `v`, used to land exactly on the container-header boundaries (15/16,
// 65536).
QVariantList filled(int n, const QVariant &v)
{
    QVariantList list;
    list.reserve(n);
    for (int i = 0; i < n; ++i)
        list << v;
    return list;
}

QByteArray repeated(int n, char c = 'x')
{
    return QByteArray(n, c);
}

// Builds `depth` levels of lists with 1 at the bottom: depth 1 gives [1], depth 3 gives [[[1]]].
// Each loop pass wraps the whole list once more.
QVariantList nested(int depth)
{
    QVariantList list;
    list << 1;
    for (int i = 1; i < depth; ++i)
        list = QVariantList { QVariant(list) };
    return list;
}

// msgpack-c side of the cross-checks.

QByteArray packWithMsgpackC(const std::function<void(msgpack_packer *)> &pack)
{
    // The sbuffer grows as the packer writes into it through msgpack_sbuffer_write.
    msgpack_sbuffer sbuf;
    msgpack_sbuffer_init(&sbuf);
    msgpack_packer pk;
    msgpack_packer_init(&pk, &sbuf, msgpack_sbuffer_write);
    pack(&pk);
    // The bytes are copied out before msgpack_sbuffer_destroy frees the buffer.
    QByteArray out(sbuf.data, int(sbuf.size));
    msgpack_sbuffer_destroy(&sbuf);
    return out;
}

// Integers become qlonglong or qulonglong by sign so that both sides compare
// by value, whatever width each reader picked.
QVariant normalized(const QVariant &v)
{
    // Int 5 and LongLong 5 both become qulonglong 5, while Int -5 becomes qlonglong -5, so the
    // width either side chose does not affect QVariant equality.
    switch (v.userType()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
        return v.toLongLong() < 0 ? QVariant(v.toLongLong()) : QVariant(v.toULongLong());
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return QVariant(v.toULongLong());
    // msgpack-c hands a string list back as an array of str, so it is turned into a QVariantList
    // of strings to compare equal.
    case QMetaType::QStringList: {
        QVariantList out;
        for (const QString &s : v.toStringList())
            out << s;
        return out;
    }
    case QMetaType::QVariantList: {
        QVariantList out;
        // Lists and maps are normalized recursively, so integers nested at any depth compare by
        // value.
        for (const QVariant &item : v.toList())
            out << normalized(item);
        return out;
    }
    case QMetaType::QVariantMap: {
        QVariantMap out;
        const QVariantMap map = v.toMap();
        for (auto it = map.constBegin(); it != map.constEnd(); ++it)
            out.insert(it.key(), normalized(it.value()));
        return out;
    }
    default:
        return v;
    }
}

// Maps msgpack-c's object tree to the QVariant types the stream itself produces, recursing into
// arrays and maps.
QVariant fromMsgpackObject(const msgpack_object &o)
{
    switch (o.type) {
    case MSGPACK_OBJECT_NIL: return QVariant();
    case MSGPACK_OBJECT_BOOLEAN: return QVariant(o.via.boolean);
    case MSGPACK_OBJECT_POSITIVE_INTEGER: return QVariant(qulonglong(o.via.u64));
    case MSGPACK_OBJECT_NEGATIVE_INTEGER: return QVariant(qlonglong(o.via.i64));
    // msgpack-c keeps float32 in its double field, so it is narrowed back to float to match a
    // float QVariant.
    case MSGPACK_OBJECT_FLOAT32: return QVariant(float(o.via.f64));
    case MSGPACK_OBJECT_FLOAT64: return QVariant(o.via.f64);
    case MSGPACK_OBJECT_STR: return QString::fromUtf8(o.via.str.ptr, int(o.via.str.size));
    case MSGPACK_OBJECT_BIN: return QByteArray(o.via.bin.ptr, int(o.via.bin.size));
    case MSGPACK_OBJECT_ARRAY: {
        QVariantList list;
        for (uint32_t i = 0; i < o.via.array.size; ++i)
            list << fromMsgpackObject(o.via.array.ptr[i]);
        return list;
    }
    case MSGPACK_OBJECT_MAP: {
        QVariantMap map;
        for (uint32_t i = 0; i < o.via.map.size; ++i) {
            const msgpack_object &k = o.via.map.ptr[i].key;
            // Keys are read as strings because QVariantMap keys are QStrings, so every map written
            // from a QVariant has string keys. A later duplicate key overwrites an earlier one.
            map.insert(QString::fromUtf8(k.via.str.ptr, int(k.via.str.size)), fromMsgpackObject(o.via.map.ptr[i].val));
        }
        return map;
    }
    case MSGPACK_OBJECT_EXT: {
        // An ext object is kept as raw type and payload; timestamps arrive here too, since
        // msgpack-c reports them as ext type -1.
        MsgPackExtData ext;
        ext.type = o.via.ext.type;
        ext.payload = QByteArray(o.via.ext.ptr, int(o.via.ext.size));
        return QVariant::fromValue(ext);
    }
    }
    // Any type not handled above becomes an invalid QVariant.
    return QVariant();
}

// Decodes one value with msgpack-c; `repacked` is msgpack-c's own encoding
// of what it read.
bool unpackWithMsgpackC(const QByteArray &bytes, QVariant *value, QByteArray *repacked,
                        msgpack_timestamp *timestamp = nullptr)
{
    msgpack_unpacked result;
    msgpack_unpacked_init(&result);
    size_t off = 0;
    // `off` comes back as the offset just past the decoded value.
    const msgpack_unpack_return ret = msgpack_unpack_next(&result, bytes.constData(), size_t(bytes.size()), &off);
    // Success also needs the whole input used, so a writer that emits stray trailing bytes fails
    // here.
    const bool ok = ret == MSGPACK_UNPACK_SUCCESS && off == size_t(bytes.size());
    if (ok) {
        *value = fromMsgpackObject(result.data);
        *repacked = packWithMsgpackC([&](msgpack_packer *pk) { msgpack_pack_object(pk, result.data); });
        // When the value is not a timestamp, tv_sec is set to the minimum int64 as a marker that
        // no conversion took place.
        if (timestamp && !msgpack_object_to_timestamp(&result.data, timestamp))
            timestamp->tv_sec = std::numeric_limits<int64_t>::min();
    }
    msgpack_unpacked_destroy(&result);
    return ok;
}

// Payload byte i is i*7 truncated to char, so size 4 gives 00 07 0e 15, as the fixext4 row
// expects.
MsgPackExtData ext(qint8 type, int size)
{
    MsgPackExtData e;
    e.type = type;
    for (int i = 0; i < size; ++i)
        e.payload.append(char(i * 7));
    return e;
}

QDateTime utc(qint64 msecs)
{
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC);
}

}  // namespace

// QtTest runs the private slots in declaration order, calling each `_data` function first to fill
// the rows for the slot of the same name.
class tst_MsgPack : public QObject
{
    Q_OBJECT
private slots:
    void writesShortestBytes_data();
    void writesShortestBytes();
    void signedWidthsWriteTheSameBytes_data();
    void signedWidthsWriteTheSameBytes();
    void readsVariantTypes_data();
    void readsVariantTypes();
    void typedReadersRefuseWhatDoesNotFit_data();
    void typedReadersRefuseWhatDoesNotFit();
    void typedReadersRoundTrip();
    void unsupportedVariantFailsWrite_data();
    void unsupportedVariantFailsWrite();
    void statusIsSticky();
    void refusedReadLeavesNonOkStatus();
    void hostileLengthsEndWithoutAllocating_data();
    void hostileLengthsEndWithoutAllocating();
    void nestingIsBounded();
    void deepestNestingFitsSmallStack();
    void failedContainerLeavesTargetUntouched();
    void readsAcrossShortReads_data();
    void readsAcrossShortReads();
    void writeFailuresAreReported_data();
    void writeFailuresAreReported();
    void timestampForms_data();
    void timestampForms();
    void localTimesWriteTheirInstant_data();
    void localTimesWriteTheirInstant();
    void constructorsSetLimitAndOwnership();
    void deviceHandsBackPosition();
    void userDataIsOwned();
    void withoutDeviceNothingSucceeds();

    void msgpackCReadsOurOutput_data();
    void msgpackCReadsOurOutput();
    void weReadMsgpackCOutput_data();
    void weReadMsgpackCOutput();
    void timestampFractionDiffersFromStandard();
};

void tst_MsgPack::writesShortestBytes_data()
{
    QTest::addColumn<Writer>("writer");
    QTest::addColumn<QByteArray>("expected");

    // Hex is turned into bytes once here; QByteArray::fromHex skips the non-hex characters, such
    // as the spaces in some rows.
    auto row = [](const char *name, Writer w, const char *hex) {
        QTest::newRow(name) << w << QByteArray::fromHex(hex);
    };
    // 5 fits positive fixint (0..127), so a single byte holds it even when the C++ type is 64-bit.
    row("qint64 5", [](MsgPackStream &s) { s << qint64(5); }, "05");
    // 200 exceeds positive fixint, so it takes uint8: marker cc, then c8 (200).
    row("quint64 200", [](MsgPackStream &s) { s << quint64(200); }, "ccc8");
    // -33 is one below the negative fixint range (-32..-1), so it takes int8: d0, then df.
    row("qint32 -33", [](MsgPackStream &s) { s << qint32(-33); }, "d0df");
    // Non-negative signed values take the unsigned forms: 40000 is uint16, marker cd followed by
    // 9c40, whether it comes from qint32 or qint64.
    row("qint32 40000", [](MsgPackStream &s) { s << qint32(40000); }, "cd9c40");
    row("qint64 40000", [](MsgPackStream &s) { s << qint64(40000); }, "cd9c40");
    row("qint8 -32", [](MsgPackStream &s) { s << qint8(-32); }, "e0");
    row("qint8 127", [](MsgPackStream &s) { s << qint8(127); }, "7f");
    // -129 falls just outside int8, so it becomes int16 d1 with the two's-complement bytes ff7f.
    row("qint16 -129", [](MsgPackStream &s) { s << qint16(-129); }, "d1ff7f");
    row("qint32 min", [](MsgPackStream &s) { s << std::numeric_limits<qint32>::min(); }, "d280000000");
    // One below the int32 minimum needs the full int64 form d3.
    row("qint64 below int32", [](MsgPackStream &s) { s << qint64(-2147483649LL); }, "d3ffffffff7fffffff");
    // 2^32 overflows uint32, so uint64 cf is used, holding 0000000100000000.
    row("qint64 4294967296", [](MsgPackStream &s) { s << qint64(4294967296LL); }, "cf0000000100000000");
    row("quint8 128", [](MsgPackStream &s) { s << quint8(128); }, "cc80");
    row("quint16 256", [](MsgPackStream &s) { s << quint16(256); }, "cd0100");
    row("quint32 65536", [](MsgPackStream &s) { s << quint32(65536); }, "ce00010000");
    row("quint64 max", [](MsgPackStream &s) { s << std::numeric_limits<quint64>::max(); }, "cfffffffffffffffff");
    row("true", [](MsgPackStream &s) { s << true; }, "c3");
    row("false", [](MsgPackStream &s) { s << false; }, "c2");
    // A float stays float32 (ca) and a double stays float64 (cb); neither is narrowed nor widened.
    row("float", [](MsgPackStream &s) { s << 1.5f; }, "ca3fc00000");
    row("double", [](MsgPackStream &s) { s << 1.5; }, "cb3ff8000000000000");
    // A null QString writes an empty fixstr, a single a0 byte.
    row("empty string", [](MsgPackStream &s) { s << QString(); }, "a0");
    row("utf-8 string", [](MsgPackStream &s) { s << QString::fromUtf8("\xc3\xa9"); }, "a2c3a9");
    // 32 characters exceed fixstr's maximum of 31, so str8 is used: d9 with length 20 hex.
    row("string 32", [](MsgPackStream &s) { s << QString(32, 'a'); },
        "d920" "6161616161616161616161616161616161616161616161616161616161616161");
    // There is no short bin form, so even empty bytes take bin8 with length 00.
    row("empty bytes", [](MsgPackStream &s) { s << QByteArray(); }, "c400");
    row("bytes", [](MsgPackStream &s) { s << QByteArray("ab"); }, "c4026162");
    row("invalid variant", [](MsgPackStream &s) { s << QVariant(); }, "c0");
    // A QStringList is written as an array of strings: fixarray 92 holding two fixstrs.
    row("string list", [](MsgPackStream &s) { s << QStringList { "a", "b" }; }, "92a161a162");
    // 16 entries exceed fixarray's limit of 15, so array16 is used: dc 0010, then sixteen 00
    // fixints.
    row("variant list 16", [](MsgPackStream &s) { s << filled(16, QVariant(0)); },
        "dc001000000000000000000000000000000000");
    // QVariantMap iterates in key order, so "a" is written before "b" whatever order the
    // initializer used.
    row("map in key order", [](MsgPackStream &s) { s << QVariantMap { { "b", 2 }, { "a", true } }; },
        "82a161c3a16202");
    row("variant map of list", [](MsgPackStream &s) { s << QVariant(QVariantMap { { "k", QVariantList { 1, "x" } } }); },
        "81a16b9201a178");
    // Payloads of 1, 2, 4 and 8 bytes use fixext d4 to d7: marker, type byte, payload. ext(-2, 8)
    // puts fe as its type.
    row("fixext1", [](MsgPackStream &s) { s << ext(5, 1); }, "d40500");
    row("fixext2", [](MsgPackStream &s) { s << ext(5, 2); }, "d5050007");
    row("fixext4", [](MsgPackStream &s) { s << ext(5, 4); }, "d6050007 0e15");
    row("fixext8", [](MsgPackStream &s) { s << ext(-2, 8); }, "d7fe00070e151c232a31");
    // Sizes without a fixext form use ext8: c7, length, type, then payload. Size 0 is written the
    // same way.
    row("ext 3", [](MsgPackStream &s) { s << ext(5, 3); }, "c70305 00070e");
    row("ext 0", [](MsgPackStream &s) { s << ext(5, 0); }, "c70005");
    // writeExtHeader(length, type) picks ext16 (c8) for a length of 256 and ext32 (c9) for 65536,
    // each followed by the length and the type.
    row("ext header 256", [](MsgPackStream &s) { s.writeExtHeader(256, 9); }, "c8010009");
    row("ext header 65536", [](MsgPackStream &s) { s.writeExtHeader(65536, 9); }, "c90001000009");
    row("ext in variant", [](MsgPackStream &s) { s << QVariant::fromValue(ext(3, 1)); }, "d40300");
    row("array header 65536", [](MsgPackStream &s) { s.writeArrayHeader(65536); }, "dd00010000");
    row("map header 16", [](MsgPackStream &s) { s.writeMapHeader(16); }, "de0010");
    // A 1500 ms time uses the 8-byte timestamp d7 ff. The word 001e848000000001 holds 1 second in
    // its low 34 bits and 500000 in its upper 30 bits, read as microseconds.
    row("datetime 1500 ms", [](MsgPackStream &s) { s << utc(1500); }, "d7ff001e848000000001");
    row("datetime in variant", [](MsgPackStream &s) { s << QVariant(utc(1500)); }, "d7ff001e848000000001");
}

void tst_MsgPack::writesShortestBytes()
{
    QFETCH(Writer, writer);
    QFETCH(QByteArray, expected);
    // Both sides are compared as hex, so a mismatch prints readably.
    QCOMPARE(written(writer).toHex(), expected.toHex());
}

void tst_MsgPack::signedWidthsWriteTheSameBytes_data()
{
    QTest::addColumn<qint64>("value");
    // Values on each side of every signed form boundary: fixint, int8, int16, uint8 and uint16.
    for (qint64 v : { 0LL, 1LL, 127LL, 128LL, 255LL, 256LL, 32767LL, -1LL, -32LL, -33LL, -128LL, -129LL, -32768LL })
        QTest::newRow(QByteArray::number(v)) << v;
}

void tst_MsgPack::signedWidthsWriteTheSameBytes()
{
    QFETCH(qint64, value);
    // The qint64 encoding is the reference. Every narrower signed type, and quint64 for
    // non-negative values, must produce the same bytes, because the form depends on the value, not
    // on the C++ type.
    const QByteArray wide = written([&](MsgPackStream &s) { s << value; });
    QCOMPARE(written([&](MsgPackStream &s) { s << qint32(value); }), wide);
    QCOMPARE(written([&](MsgPackStream &s) { s << qint16(value); }), wide);
    // qint8 is only tried where the value fits, so the cast never wraps.
    if (value >= -128 && value <= 127)
        QCOMPARE(written([&](MsgPackStream &s) { s << qint8(value); }), wide);
    if (value >= 0)
        QCOMPARE(written([&](MsgPackStream &s) { s << quint64(value); }), wide);
}

void tst_MsgPack::readsVariantTypes_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QVariant>("expected");
    QTest::addColumn<int>("type");

    auto row = [](const char *name, const char *hex, const QVariant &v, int type) {
        QTest::newRow(name) << QByteArray::fromHex(hex) << v << type;
    };
    // The QVariant type follows the wire form. Fixints, uint8/16 and int8/16/32 give Int, uint32
    // gives UInt, uint64 gives ULongLong, and int64 gives LongLong.
    row("fixint", "7f", 127, QMetaType::Int);
    row("negative fixint", "e0", -32, QMetaType::Int);
    row("nil", "c0", QVariant(), QMetaType::UnknownType);
    // The never-used marker c1 reads as an invalid variant and still leaves the status Ok.
    row("never used", "c1", QVariant(), QMetaType::UnknownType);
    row("false", "c2", false, QMetaType::Bool);
    row("uint8", "ccff", 255, QMetaType::Int);
    row("uint16", "cdffff", 65535, QMetaType::Int);
    row("uint32", "ceffffffff", 4294967295u, QMetaType::UInt);
    row("uint64", "cfffffffffffffffff", std::numeric_limits<qulonglong>::max(), QMetaType::ULongLong);
    row("int8", "d080", -128, QMetaType::Int);
    row("int16", "d18000", -32768, QMetaType::Int);
    row("int32", "d280000000", std::numeric_limits<int>::min(), QMetaType::Int);
    row("int64", "d38000000000000000", std::numeric_limits<qlonglong>::min(), QMetaType::LongLong);
    row("float", "ca3fc00000", 1.5f, QMetaType::Float);
    row("double", "cb3ff8000000000000", 1.5, QMetaType::Double);
    row("fixstr", "a3616263", "abc", QMetaType::QString);
    row("str8", "d903616263", "abc", QMetaType::QString);
    row("str16", "da0003616263", "abc", QMetaType::QString);
    row("str32", "db00000003616263", "abc", QMetaType::QString);
    row("bin8", "c4026162", QByteArray("ab"), QMetaType::QByteArray);
    row("bin16", "c500026162", QByteArray("ab"), QMetaType::QByteArray);
    row("bin32", "c6000000026162", QByteArray("ab"), QMetaType::QByteArray);
    row("fixarray", "920102", QVariantList({ 1, 2 }), QMetaType::QVariantList);
    row("array16", "dc0001c3", QVariantList({ true }), QMetaType::QVariantList);
    row("array32", "dd00000000", QVariantList(), QMetaType::QVariantList);
    row("fixmap", "81a16101", QVariantMap({ { "a", 1 } }), QMetaType::QVariantMap);
    row("map16", "de0001a161c0", QVariantMap({ { "a", QVariant() } }), QMetaType::QVariantMap);
    row("map32", "df00000000", QVariantMap(), QMetaType::QVariantMap);
    row("fixext", "d40542", QVariant::fromValue(MsgPackExtData { 5, "B" }), qMetaTypeId<MsgPackExtData>());
    row("ext16", "c800010542", QVariant::fromValue(MsgPackExtData { 5, "B" }), qMetaTypeId<MsgPackExtData>());
    // The 4-byte form holds whole seconds, so 00000002 is 2000 ms.
    row("timestamp 4", "d6ff00000002", utc(2000), QMetaType::QDateTime);
    row("timestamp 8", "d7ff001e848000000001", utc(1500), QMetaType::QDateTime);
    // The 12-byte form holds nanoseconds then signed seconds: 1dcd6500 is 500000000 ns and the
    // seconds are -1, so the instant is -1000 + 500 = -500 ms.
    row("timestamp 12", "c70cff1dcd6500ffffffffffffffff", utc(-500), QMetaType::QDateTime);
    // Only the first value, 01, is read; the ff after it is left on the stream.
    row("trailing bytes ignored", "01ff", 1, QMetaType::Int);
}

void tst_MsgPack::readsVariantTypes()
{
    QFETCH(QByteArray, input);
    QFETCH(QVariant, expected);
    QFETCH(int, type);
    MsgPackStream::Status status;
    const QVariant v = unpackVariant(input, &status);
    QCOMPARE(status, MsgPackStream::Ok);
    QCOMPARE(v.userType(), type);
    QCOMPARE(v, expected);
}

void tst_MsgPack::typedReadersRefuseWhatDoesNotFit_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("reader");
    QTest::addColumn<MsgPackStream::Status>("status");

    auto row = [](const char *name, const char *hex, const char *reader, MsgPackStream::Status st) {
        QTest::newRow(name) << QByteArray::fromHex(hex) << QString::fromLatin1(reader) << st;
    };
    // Each row names the typed reader to use and the status it must leave. Out-of-range values,
    // the wrong type and float/double in either direction are corrupt, while running out of bytes
    // is past-end.
    row("uint32 max as qint32", "ceffffffff", "qint32", MsgPackStream::ReadCorruptData);
    row("uint64 above qint64", "cf8000000000000000", "qint64", MsgPackStream::ReadCorruptData);
    row("negative as quint64", "ff", "quint64", MsgPackStream::ReadCorruptData);
    row("int16 -1 as quint32", "d1ffff", "quint32", MsgPackStream::ReadCorruptData);
    row("256 as quint8", "cd0100", "quint8", MsgPackStream::ReadCorruptData);
    row("-129 as qint8", "d1ff7f", "qint8", MsgPackStream::ReadCorruptData);
    row("string as integer", "a0", "qint64", MsgPackStream::ReadCorruptData);
    row("double as float", "cb3ff8000000000000", "float", MsgPackStream::ReadCorruptData);
    row("float as double", "ca3fc00000", "double", MsgPackStream::ReadCorruptData);
    row("integer as bool", "01", "bool", MsgPackStream::ReadCorruptData);
    row("bin as string", "c40161", "QString", MsgPackStream::ReadCorruptData);
    row("string as bytes", "a161", "QByteArray", MsgPackStream::ReadCorruptData);
    row("other ext as datetime", "d40100", "QDateTime", MsgPackStream::ReadCorruptData);
    row("integer as datetime", "01", "QDateTime", MsgPackStream::ReadCorruptData);
    row("timestamp of 2 bytes", "d5ff0000", "QDateTime", MsgPackStream::ReadCorruptData);
    row("timestamp of 2 bytes in variant", "d5ff0000", "QVariant", MsgPackStream::ReadCorruptData);
    // A 12-byte timestamp whose seconds are too large to express in milliseconds is refused, not
    // wrapped.
    row("timestamp 12 beyond msecs", "c70cff000000007fffffffffffffff", "QVariant", MsgPackStream::ReadCorruptData);
    // Map keys must be strings; an integer key is corrupt data.
    row("integer map key", "810101", "QVariant", MsgPackStream::ReadCorruptData);
    // A str32 claiming 11 bytes when the stream holds fewer is corrupt, judged against the length
    // limit before any read.
    row("string longer than the array", "db0000000b61616161", "QString", MsgPackStream::ReadCorruptData);
    // Lengths with the top bit set, above 2^31 - 1, are corrupt for str32, bin32 and ext32 alike.
    row("str32 top bit", "db80000000", "QVariant", MsgPackStream::ReadCorruptData);
    row("bin32 top bit", "c680000000", "QByteArray", MsgPackStream::ReadCorruptData);
    row("ext32 top bit", "c98000000001", "ext", MsgPackStream::ReadCorruptData);
    row("integer as ext", "01", "ext", MsgPackStream::ReadCorruptData);
    row("empty input", "", "QVariant", MsgPackStream::ReadPastEnd);
    row("empty input as bool", "", "bool", MsgPackStream::ReadPastEnd);
    row("truncated uint32", "ce0001", "quint32", MsgPackStream::ReadPastEnd);
    row("truncated array", "93c0c0", "QVariant", MsgPackStream::ReadPastEnd);
    row("truncated map value", "81a161", "QVariant", MsgPackStream::ReadPastEnd);
    // A huge array count is not refused up front; reading the missing elements is what ends it,
    // with past-end.
    row("huge array count", "ddffffffff", "QVariant", MsgPackStream::ReadPastEnd);
}

void tst_MsgPack::typedReadersRefuseWhatDoesNotFit()
{
    QFETCH(QByteArray, input);
    QFETCH(QString, reader);
    QFETCH(MsgPackStream::Status, status);

    // Each branch seeds its target with a sentinel (7 or "kept") and checks that a refused read
    // leaves it unchanged.
    MsgPackStream s(input);
    if (reader == "qint32") {
        qint32 v = 7;
        s >> v;
        QCOMPARE(v, 7);
    } else if (reader == "qint64") {
        qint64 v = 7;
        s >> v;
        QCOMPARE(v, 7);
    } else if (reader == "qint8") {
        qint8 v = 7;
        s >> v;
        QCOMPARE(v, qint8(7));
    } else if (reader == "quint8") {
        quint8 v = 7;
        s >> v;
        QCOMPARE(v, quint8(7));
    } else if (reader == "quint32") {
        quint32 v = 7;
        s >> v;
        QCOMPARE(v, 7u);
    } else if (reader == "quint64") {
        quint64 v = 7;
        s >> v;
        QCOMPARE(v, 7u);
    } else if (reader == "float") {
        float v = 7;
        s >> v;
        QCOMPARE(v, 7.0f);
    } else if (reader == "double") {
        double v = 7;
        s >> v;
        QCOMPARE(v, 7.0);
    } else if (reader == "bool") {
        bool v = true;
        s >> v;
        // bool is the exception: a read past the end sets it to false, so the check is made only
        // for that status.
        if (status == MsgPackStream::ReadPastEnd)
            QCOMPARE(v, false);
    } else if (reader == "QString") {
        QString v = "kept";
        s >> v;
        QCOMPARE(v, QString("kept"));
    } else if (reader == "QByteArray") {
        QByteArray v = "kept";
        s >> v;
        QCOMPARE(v, QByteArray("kept"));
    } else if (reader == "QDateTime") {
        QDateTime v = utc(1);
        s >> v;
        // A refused QDateTime read leaves the target invalid, not the time it held before.
        QVERIFY(!v.isValid());
    } else if (reader == "ext") {
        MsgPackExtData v { 1, "kept" };
        s >> v;
        QCOMPARE(v.payload, QByteArray("kept"));
    } else {
        QVariant v = "kept";
        s >> v;
        QCOMPARE(v, QVariant("kept"));
    }
    QCOMPARE(s.status(), status);
}

void tst_MsgPack::typedReadersRoundTrip()
{
    QByteArray bytes;
    {
        MsgPackStream s(&bytes, QIODevice::WriteOnly);
        // One value per typed writer, read back below in the same order with the matching typed
        // readers.
        s << true << quint8(200) << quint16(60000) << quint32(4000000000u) << quint64(1) << qint8(-100) << qint16(-300)
          << qint32(-70000) << qint64(-5000000000LL) << 0.25f << -2.5 << QString::fromUtf8("h\xc3\xa9") << QByteArray("\0x", 2)
          << utc(1234567) << ext(7, 3);
        QCOMPARE(s.status(), MsgPackStream::Ok);
    }
    MsgPackStream s(bytes);
    bool b = false;
    quint8 u8 = 0;
    quint16 u16 = 0;
    quint32 u32 = 0;
    quint64 u64 = 0;
    qint8 i8 = 0;
    qint16 i16 = 0;
    qint32 i32 = 0;
    qint64 i64 = 0;
    float f = 0;
    double d = 0;
    QString str;
    QByteArray bin;
    QDateTime dt;
    MsgPackExtData e;
    s >> b >> u8 >> u16 >> u32 >> u64 >> i8 >> i16 >> i32 >> i64 >> f >> d >> str >> bin >> dt >> e;
    QCOMPARE(s.status(), MsgPackStream::Ok);
    // atEnd confirms that each reader used exactly the bytes its writer produced.
    QVERIFY(s.atEnd());
    QCOMPARE(b, true);
    QCOMPARE(u8, quint8(200));
    QCOMPARE(u16, quint16(60000));
    QCOMPARE(u32, 4000000000u);
    QCOMPARE(u64, quint64(1));
    QCOMPARE(i8, qint8(-100));
    QCOMPARE(i16, qint16(-300));
    QCOMPARE(i32, -70000);
    QCOMPARE(i64, -5000000000LL);
    QCOMPARE(f, 0.25f);
    QCOMPARE(d, -2.5);
    QCOMPARE(str, QString::fromUtf8("h\xc3\xa9"));
    QCOMPARE(bin, QByteArray("\0x", 2));
    QCOMPARE(dt, utc(1234567));
    QCOMPARE(e, ext(7, 3));
}

void tst_MsgPack::unsupportedVariantFailsWrite_data()
{
    QTest::addColumn<QVariant>("value");
    // A float is refused inside a QVariant even though `s << 1.5f` writes float32 and the reader
    // yields Float. Hashes, QDate, QTime and invalid datetimes are refused too.
    QTest::newRow("float") << QVariant(1.5f);
    QTest::newRow("hash") << QVariant(QVariantHash { { "a", 1 } });
    QTest::newRow("date") << QVariant(QDate(2020, 1, 2));
    QTest::newRow("time") << QVariant(QTime(1, 2));
    QTest::newRow("invalid datetime") << QVariant(QDateTime());
    QTest::newRow("float inside a list") << QVariant(QVariantList { 1, 1.5f });
}

void tst_MsgPack::unsupportedVariantFailsWrite()
{
    QFETCH(QVariant, value);
    MsgPackStream::Status status;
    const QByteArray out = packVariant(value, &status);
    QCOMPARE(status, MsgPackStream::WriteFailed);
    // A list may already have written its header before reaching the bad element, so emptiness is
    // only required of the other rows.
    if (value.userType() != QMetaType::QVariantList)
        QVERIFY(out.isEmpty());
}

void tst_MsgPack::statusIsSticky()
{
    // The input is fixstr "a" (a1 61) followed by fixint 1.
    MsgPackStream s(QByteArray::fromHex("a16101"));
    qint32 i = 9;
    s >> i;
    QCOMPARE(s.status(), MsgPackStream::ReadCorruptData);
    // The failed read consumed the header; nothing more is read until reset.
    QString str = "kept";
    s >> str;
    QCOMPARE(str, QString("kept"));
    QCOMPARE(s.status(), MsgPackStream::ReadCorruptData);
    s.resetStatus();
    // After the reset, reading goes on at the string's body byte 61, which is positive fixint 97
    // (0x61).
    s >> i;
    QCOMPARE(s.status(), MsgPackStream::Ok);
    QCOMPARE(i, 0x61);

    QByteArray out;
    MsgPackStream w(&out, QIODevice::WriteOnly);
    // Forcing the status to WriteFailed blocks every later write, of any type, until the status is
    // set back to Ok.
    w.setStatus(MsgPackStream::WriteFailed);
    w << 1 << QString("x") << QVariant(1);
    QVERIFY(out.isEmpty());
    w.setStatus(MsgPackStream::Ok);
    w << 1;
    QCOMPARE(out, QByteArray("\x01"));
}

void tst_MsgPack::refusedReadLeavesNonOkStatus()
{
    // A uint64 holding 1, plus two extra bytes; even the fixed 8-byte payload exceeds the limit of
    // 4, so the read is refused and `v` keeps 7.
    MsgPackStream s(QByteArray::fromHex("cf00000000000000010000"));
    s.setLengthLimit(4);
    quint64 v = 7;
    s >> v;
    QVERIFY(s.status() != MsgPackStream::Ok);
    QCOMPARE(v, quint64(7));

    MsgPackStream raw(QByteArray(16, 'a'));
    raw.setLengthLimit(4);
    char buf[8];
    // A raw readBytes over the limit fails too, not just typed reads.
    QVERIFY(!raw.readBytes(buf, 8));
    QVERIFY(raw.status() != MsgPackStream::Ok);

    // A fixed string and an 8-bit extension inside a variant are refused too.
    for (const char *hex : { "a56161616161", "c705016161616161" }) {
        // a5 is a fixstr of 5 and c7 05 01 an ext8 of length 5, both over the limit of 3.
        MsgPackStream limited(QByteArray::fromHex(hex));
        limited.setLengthLimit(3);
        QVariant var = "kept";
        limited >> var;
        QVERIFY2(limited.status() != MsgPackStream::Ok, hex);
        QCOMPARE(var, QVariant("kept"));
    }
}

void tst_MsgPack::hostileLengthsEndWithoutAllocating_data()
{
    QTest::addColumn<QByteArray>("input");
    // Each row declares a length or count far beyond the one or few bytes that follow; the last
    // nests three such arrays.
    QTest::newRow("array32 count") << QByteArray::fromHex("ddffffffff");
    QTest::newRow("map32 count") << QByteArray::fromHex("dfffffffff");
    QTest::newRow("str32") << QByteArray::fromHex("db7fffffff61");
    QTest::newRow("bin32") << QByteArray::fromHex("c67fffffff61");
    QTest::newRow("ext32") << QByteArray::fromHex("c97fffffff0161");
    QTest::newRow("nested counts") << QByteArray::fromHex("ddffffffffddffffffffddffffffff");
}

void tst_MsgPack::hostileLengthsEndWithoutAllocating()
{
    QFETCH(QByteArray, input);
    // Lift the limit that a byte array stream would set, and read from a
    // sequential device that cannot tell how much is coming: the only
    // defence left is never trusting a length before its bytes arrive.
    ChunkDevice device(input, 1);
    // A stream built on a device starts with its length limit at 0xffffffff, so the limit does not
    // stop anything here.
    MsgPackStream s(&device);
    QVariant v = "kept";
    s >> v;
    QCOMPARE(s.status(), MsgPackStream::ReadPastEnd);
    QCOMPARE(v, QVariant("kept"));

    MsgPackStream array(input);
    // Lifted to the maximum so that the array stream, too, has nothing but the missing bytes to
    // stop it.
    array.setLengthLimit(0xffffffff);
    array >> v;
    QCOMPARE(array.status(), MsgPackStream::ReadPastEnd);
}

void tst_MsgPack::nestingIsBounded()
{
    // nested(MaxNestingDepth) is the deepest list accepted, and it must round-trip unchanged.
    const int limit = MsgPackStream::MaxNestingDepth;
    MsgPackStream::Status status;
    QCOMPARE(unpackVariant(packVariant(nested(limit)), &status), QVariant(nested(limit)));
    QCOMPARE(status, MsgPackStream::Ok);

    // The writer refuses what the reader would: one level too many, a
    // string list counting as a level of its own.
    packVariant(nested(limit + 1), &status);
    QCOMPARE(status, MsgPackStream::WriteFailed);
    QVariant stringsAtTheBottom = QStringList { "s" };
    // One string list plus limit - 1 wrapping lists gives exactly `limit` levels, so it still
    // round-trips.
    for (int i = 0; i < limit - 1; ++i)
        stringsAtTheBottom = QVariantList { stringsAtTheBottom };
    QCOMPARE(unpackVariant(packVariant(stringsAtTheBottom), &status).toList().size(), 1);
    QCOMPARE(status, MsgPackStream::Ok);
    // One more level, as a list or as a map value, takes it past the limit and the write fails.
    packVariant(QVariantList { stringsAtTheBottom }, &status);
    QCOMPARE(status, MsgPackStream::WriteFailed);
    packVariant(QVariantMap { { "k", stringsAtTheBottom } }, &status);
    QCOMPARE(status, MsgPackStream::WriteFailed);

    // The 91 prefix wraps the deepest allowed value in one more fixarray, so the reader refuses it
    // as corrupt.
    unpackVariant(QByteArray::fromHex("91") + packVariant(nested(limit)), &status);
    QCOMPARE(status, MsgPackStream::ReadCorruptData);

    // A million 91 bytes, each a one-element array, is refused at the depth limit rather than
    // followed a million levels down.
    unpackVariant(QByteArray(1000000, '\x91'), &status);
    QCOMPARE(status, MsgPackStream::ReadCorruptData);
    QByteArray maps;
    for (int i = 0; i < 100000; ++i)
        maps.append("\x81\xa1k", 3);
    unpackVariant(maps, &status);
    QCOMPARE(status, MsgPackStream::ReadCorruptData);
}

void tst_MsgPack::deepestNestingFitsSmallStack()
{
    // The deepest accepted value is read, compared and destroyed on a stack
    // a quarter of the size of a coroutine's.
    QByteArray deepest;
    // Odd steps add a one-element array (91) and even steps a one-entry map keyed "k" (81 a1 6b),
    // giving MaxNestingDepth - 1 containers.
    for (int i = 1; i < MsgPackStream::MaxNestingDepth; ++i)
        deepest.append(i % 2 ? "\x91" : "\x81\xa1k", i % 2 ? 1 : 3);
    // A last one-element array holding 1 brings the total to exactly MaxNestingDepth levels.
    deepest.append("\x91\x01", 2);
    bool ok = false;
    QThread *thread = QThread::create([&] {
        QVariant v;
        MsgPackStream s(deepest);
        s >> v;
        ok = s.status() == MsgPackStream::Ok && v.isValid();
    });
    // A 64 KiB stack, so deep recursion while reading, comparing or destroying the value would
    // overflow it.
    thread->setStackSize(64 * 1024);
    thread->start();
    // Waits up to ten seconds; a thread that crashed or hung fails the test here.
    QVERIFY(thread->wait(10000));
    delete thread;
    QVERIFY(ok);
}

void tst_MsgPack::failedContainerLeavesTargetUntouched()
{
    // An array of 3 with fixint 1, then fixstr "a", then a double marker with no payload, so the
    // third element runs past the end.
    MsgPackStream s(QByteArray::fromHex("9301a161cb"));
    QVariant v = 42;
    s >> v;
    QCOMPARE(s.status(), MsgPackStream::ReadPastEnd);
    // The partial list is not assigned, so the target keeps 42.
    QCOMPARE(v, QVariant(42));
}

void tst_MsgPack::readsAcrossShortReads_data()
{
    QTest::addColumn<qint64>("chunk");
    QTest::newRow("1 byte") << qint64(1);
    QTest::newRow("7 bytes") << qint64(7);
    // 1 << 30 exceeds the whole encoding, so every byte arrives in one read.
    QTest::newRow("all") << qint64(1 << 30);
}

void tst_MsgPack::readsAcrossShortReads()
{
    QFETCH(qint64, chunk);
    // The mix covers str16 (300 chars), bin32 (70000 bytes), a map holding a timestamp, an ext8 of
    // 20 bytes, a negative int32 and a double, so headers and payloads are split at many points.
    const QVariant value = QVariantList { 1, QString(300, 'z'), QByteArray(70000, 'b'), QVariantMap { { "t", utc(99) } },
                                          QVariant::fromValue(ext(4, 20)), -1234567, 2.5 };
    ChunkDevice device(packVariant(value), chunk);
    MsgPackStream s(&device);
    QVariant v;
    s >> v;
    QCOMPARE(s.status(), MsgPackStream::Ok);
    QCOMPARE(v, value);
    QVERIFY(s.atEnd());
}

void tst_MsgPack::writeFailuresAreReported_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("flush");
    QTest::newRow("write error") << int(ChunkDevice::Fail) << false;
    QTest::newRow("takes nothing") << int(ChunkDevice::AcceptNothing) << false;
    QTest::newRow("takes nothing, flushing") << int(ChunkDevice::AcceptNothing) << true;
}

void tst_MsgPack::writeFailuresAreReported()
{
    QFETCH(int, mode);
    QFETCH(bool, flush);
    // No input is needed; only the write path is tested.
    ChunkDevice device(QByteArray(), 1, ChunkDevice::WriteMode(mode));
    MsgPackStream s(&device);
    s.setFlushWrites(flush);
    QCOMPARE(s.willFlushWrites(), flush);
    s << QString("hello");
    QCOMPARE(s.status(), MsgPackStream::WriteFailed);
    // The stream stops after the failure instead of looping while the device keeps taking nothing.
    QVERIFY(device.writeCalls < 100);
    // Even a zero-length write fails once the status is WriteFailed.
    QVERIFY(s.writeBytes("", 0) == false);  // sticky

    // A negative length is the caller's mistake, and reported as a failure.
    QByteArray out;
    MsgPackStream w(&out, QIODevice::WriteOnly);
    QVERIFY(!w.writeBytes("abc", -1));
    QCOMPARE(w.status(), MsgPackStream::WriteFailed);
    // The same rule holds on a device stream, whatever the device's write mode.
    ChunkDevice device2(QByteArray(), 1, ChunkDevice::WriteMode(mode));
    MsgPackStream d(&device2);
    QVERIFY(!d.writeBytes("abc", -2));
    QCOMPARE(d.status(), MsgPackStream::WriteFailed);
}

void tst_MsgPack::timestampForms_data()
{
    QTest::addColumn<QDateTime>("time");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("epoch") << utc(0) << QByteArray::fromHex("d7ff0000000000000000");
    QTest::newRow("last 8-byte second")
            << utc(((Q_INT64_C(1) << 34) - 1) * 1000 + 999) << QByteArray::fromHex("d7ff003cf963ffffffff");
    QTest::newRow("first 12-byte second")
            << utc((Q_INT64_C(1) << 34) * 1000) << QByteArray::fromHex("c70cff000000000000000400000000");
    // -1 ms is seconds -1 plus 999000000 ns (3b8b87c0); negative instants always need the 12-byte
    // form.
    QTest::newRow("before epoch") << utc(-1) << QByteArray::fromHex("c70cff3b8b87c0ffffffffffffffff");
    // -2208988800 s is a whole second, so its nanoseconds are 0 and the seconds fill the signed
    // 8-byte field.
    QTest::newRow("year 1900") << utc(-2208988800000LL) << QByteArray::fromHex("c70cff00000000ffffffff7c558180");
}

void tst_MsgPack::timestampForms()
{
    QFETCH(QDateTime, time);
    QFETCH(QByteArray, expected);
    const QByteArray out = packVariant(time);
    QCOMPARE(out.toHex(), expected.toHex());
    MsgPackStream::Status status;
    // The bytes must also read back to the same instant with an Ok status.
    QCOMPARE(unpackVariant(out, &status).toDateTime(), time);
    QCOMPARE(status, MsgPackStream::Ok);
}

void tst_MsgPack::localTimesWriteTheirInstant_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<qint64>("transition");
    // Each row pairs a zone with an instant near a clock change; the zone data must be on disk for
    // the row to run.
    QTest::newRow("Berlin spring") << QByteArray("Europe/Berlin") << qint64(1711846800000LL);
    QTest::newRow("Berlin autumn") << QByteArray("Europe/Berlin") << qint64(1729990800000LL);
    QTest::newRow("New York autumn") << QByteArray("America/New_York") << qint64(1730613600000LL);
    QTest::newRow("Lord Howe half hour") << QByteArray("Australia/Lord_Howe") << qint64(1712415600000LL);
    QTest::newRow("Kolkata") << QByteArray("Asia/Kolkata") << qint64(1712415600000LL);
}

// Local times are converted without Qt's own conversions where that can be
// confirmed; whatever way a local QDateTime was made, the instant written
// must be the one Qt gives for it, and what is read must be the local time
// Qt makes for that instant, on both sides of a clock change.
void tst_MsgPack::localTimesWriteTheirInstant()
{
    QFETCH(QByteArray, zone);
    QFETCH(qint64, transition);
    // Rows whose zone file is absent are skipped, not failed.
    if (!QFile::exists("/usr/share/zoneinfo/" + zone))
        QSKIP("zone data missing");
    // Puts the zone back however the test ends.
    struct ZoneGuard
    {
        // `had` tells an unset TZ apart from one set to an empty value, so the destructor restores
        // the right one.
        ZoneGuard() : old(qgetenv("TZ")), had(qEnvironmentVariableIsSet("TZ")) { }
        ~ZoneGuard()
        {
            if (had)
                qputenv("TZ", old);
            else
                qunsetenv("TZ");
            // tzset makes the C library reread TZ after it changes.
            tzset();
        }
        QByteArray old;
        bool had;
    } guard;
    qputenv("TZ", zone);
    tzset();
    auto written = [](const QDateTime &dt) {
        const QByteArray bytes = packVariant(dt);
        // The instant on the wire, taken from the bytes themselves.
        if (bytes.size() != 10 || !bytes.startsWith("\xd7\xff"))
            return qint64(-2);
        const quint64 word = qFromBigEndian<quint64>(bytes.constData() + 2);
        // Seconds are the low 34 bits times 1000 and the upper 30 bits are microseconds divided by
        // 1000. For the 1500 ms example: 1 * 1000 + 500000 / 1000 = 1500.
        const qint64 wire = qint64(word & 0x3ffffffffULL) * 1000 + qint64(word >> 34) / 1000;
        MsgPackStream s(bytes);
        QDateTime back;
        s >> back;
        if (back.toMSecsSinceEpoch() != wire)
            return qint64(-3);
        // Read back as the local time Qt itself makes for that instant.
        const QDateTime qt = QDateTime::fromMSecsSinceEpoch(back.toMSecsSinceEpoch());
        // Everything the caller can observe must match Qt's own local time for that instant: time
        // spec, wall date and time, and the daylight flag.
        if (back != qt || back.timeSpec() != Qt::LocalTime || back.time() != qt.time() || back.date() != qt.date()
            || back.isDaylightTime() != qt.isDaylightTime())
            return qint64(-1);
        return back.toMSecsSinceEpoch();
    };
    int checked = 0;
    // Steps of 7 minutes plus 13.017 s across three hours either side give about 50 samples, many
    // of them with odd milliseconds, so `checked` ends near 50.
    for (qint64 ms = transition - 3 * 3600000; ms <= transition + 3 * 3600000; ms += 7 * 60000 + 13017) {
        const QDateTime fromInstant = QDateTime::fromMSecsSinceEpoch(ms);
        QCOMPARE(written(fromInstant), ms);
        // Built from wall date and time alone, so a skipped or repeated local hour resolves
        // however Qt decides. The test only asks that the stream agree with Qt.
        const QDateTime fromWallClock(fromInstant.date(), fromInstant.time());
        QCOMPARE(written(fromWallClock), fromWallClock.toMSecsSinceEpoch());
        ++checked;
    }
    QVERIFY(checked > 40);

    // Times far apart, taken in turn (each side's items, file times of any
    // age), each keep their own offset, on either side of the change too.
    const qint64 apart[] = { transition - 2 * 86400000LL, transition + 2 * 86400000LL, transition - 1800000,
                             transition + 1800000, transition - 400 * 86400000LL, transition + 5000 };
    // The far-apart instants are taken in turn three times, so an offset worked out for one call
    // must not carry over into the next.
    for (int round = 0; round < 3; ++round) {
        for (const qint64 ms : apart) {
            const QDateTime fromInstant = QDateTime::fromMSecsSinceEpoch(ms);
            QCOMPARE(written(fromInstant), ms);
            const QDateTime fromWallClock(fromInstant.date(), fromInstant.time());
            QCOMPARE(written(fromWallClock), fromWallClock.toMSecsSinceEpoch());
        }
    }

    // A change of zone counts at once, for times just converted in the old one.
    const qint64 now = transition + 3600000;
    QCOMPARE(written(QDateTime::fromMSecsSinceEpoch(now)), now);
    // Switches to a zone other than the current one: Dhaka, unless the row's zone is already
    // Dhaka.
    qputenv("TZ", zone == "Asia/Dhaka" ? "Asia/Kolkata" : "Asia/Dhaka");
    tzset();
    const QDateTime there = QDateTime::fromMSecsSinceEpoch(now);
    QCOMPARE(written(there), now);
    // Reading back gives the wall time Qt shows in the new zone.
    QCOMPARE(unpackVariant(packVariant(there)).toDateTime().time(), there.time());
}

void tst_MsgPack::constructorsSetLimitAndOwnership()
{
    QByteArray array(10, 'a');
    {
        // A read-only byte array stream limits lengths to the array's size of 10.
        MsgPackStream s(&array, QIODevice::ReadOnly);
        QCOMPARE(s.lengthLimit(), 10u);
    }
    {
        MsgPackStream s(&array, QIODevice::ReadWrite);
        // Opened for writing too, the array may grow, so the limit is the maximum.
        QCOMPARE(s.lengthLimit(), 0xffffffffu);
    }
    QPointer<QIODevice> owned;
    {
        // Built from an array by value, the stream makes its own device and owns it.
        MsgPackStream s(array);
        QCOMPARE(s.lengthLimit(), 10u);
        QCOMPARE(s.version(), 0);
        s.setVersion(3);
        QCOMPARE(s.version(), 3);
        owned = s.device();
        // QPointer clears itself when the owned device is deleted, which the check after setDevice
        // relies on.
        QVERIFY(owned);
        // Replacing an owned device deletes it; the new one is the caller's.
        QBuffer mine;
        s.setDevice(&mine);
        QVERIFY(!owned);
        QCOMPARE(s.device(), &mine);
    }
    QBuffer outside;
    {
        MsgPackStream s(&outside);
        QCOMPARE(s.lengthLimit(), 0xffffffffu);
    }
    QVERIFY(outside.open(QIODevice::ReadOnly));  // not owned, so still alive

    // Writing into an existing array overwrites from its start.
    QByteArray target("zzzz");
    {
        // Truncate drops the old "zzzz", so only the written byte remains.
        MsgPackStream s(&target, QIODevice::WriteOnly | QIODevice::Truncate);
        s << 1;
    }
    QCOMPARE(target, QByteArray("\x01"));
}

void tst_MsgPack::deviceHandsBackPosition()
{
    // 01 is fixint 1, a2 68 69 is fixstr "hi", and c3 is true.
    MsgPackStream s(QByteArray::fromHex("01a26869c3"));
    int i = 0;
    s >> i;
    QIODevice *device = s.device();
    // One byte used by the fixint; after the three-byte string the position is 4.
    QCOMPARE(device->pos(), qint64(1));
    QString str;
    s >> str;
    QCOMPARE(str, QString("hi"));
    QCOMPARE(device->pos(), qint64(4));
    bool b = false;
    s >> b;
    QVERIFY(b);
    QVERIFY(s.atEnd());

    QByteArray out;
    MsgPackStream w(&out, QIODevice::WriteOnly);
    w << 1;
    // The write position also advances by the encoded size, and the next write appends after it.
    QCOMPARE(w.device()->pos(), qint64(1));
    w << 2;
    QCOMPARE(out, QByteArray("\x01\x02"));
}

void tst_MsgPack::userDataIsOwned()
{
    int alive = 0;
    {
        MsgPackStream s;
        // Slots are keyed by integer id, and the stream takes ownership of what is stored.
        s.setUserData(1, new CountedUserData(&alive));
        s.setUserData(2, new CountedUserData(&alive));
        QCOMPARE(alive, 2);
        QVERIFY(s.getUserData(1));
        QVERIFY(!s.getUserData(3));
        // Replacing id 1 deletes the old object, so the count stays at 2.
        s.setUserData(1, new CountedUserData(&alive));
        QCOMPARE(alive, 2);
        MsgPackExtUserData *same = s.getUserData(2);
        // Storing the pointer already held under that id does not delete it.
        s.setUserData(2, same);
        QCOMPARE(alive, 2);
    }
    // Destroying the stream deletes every object it still holds.
    QCOMPARE(alive, 0);
}

void tst_MsgPack::withoutDeviceNothingSucceeds()
{
    MsgPackStream s;
    // With no device the stream counts as at its end.
    QVERIFY(s.atEnd());
    QVERIFY(!s.device());
    s << 1;
    QCOMPARE(s.status(), MsgPackStream::WriteFailed);
    s.resetStatus();
    QVERIFY(!s.writeBytes("a", 1));
    QCOMPARE(s.status(), MsgPackStream::WriteFailed);
    s.resetStatus();
    QVariant v = 5;
    // A read with no device reports past-end and leaves `v` at 5.
    s >> v;
    QCOMPARE(s.status(), MsgPackStream::ReadPastEnd);
    QCOMPARE(v, QVariant(5));
}

void tst_MsgPack::msgpackCReadsOurOutput_data()
{
    QTest::addColumn<QVariant>("value");
    // Values on both sides of every integer form boundary. Each is also added as int where it
    // fits, so both QVariant widths are checked.
    const qint64 signedBounds[] = { 0,      1,           127,          128,           255,           256,
                                    32767,  32768,       65535,        65536,         2147483647LL,  2147483648LL,
                                    4294967295LL, 4294967296LL, std::numeric_limits<qint64>::max(), -1,
                                    -32,    -33,         -128,         -129,          -32768,        -32769,
                                    -2147483648LL, -2147483649LL, std::numeric_limits<qint64>::min() };
    for (qint64 v : signedBounds) {
        QTest::newRow(("qlonglong " + QByteArray::number(v)).constData()) << QVariant(qlonglong(v));
        if (v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max())
            QTest::newRow(("int " + QByteArray::number(v)).constData()) << QVariant(int(v));
    }
    QTest::newRow("uint max") << QVariant(std::numeric_limits<uint>::max());
    QTest::newRow("qulonglong max") << QVariant(std::numeric_limits<qulonglong>::max());
    // 31/32, 255/256 and 65535/65536 straddle the fixstr/str8/str16/str32 and bin8/bin16/bin32
    // boundaries.
    for (int n : { 0, 31, 32, 255, 256, 65535, 65536 }) {
        QTest::newRow(("string " + QByteArray::number(n)).constData()) << QVariant(QString(n, 's'));
        QTest::newRow(("bytes " + QByteArray::number(n)).constData()) << QVariant(repeated(n));
    }
    QTest::newRow("nil") << QVariant();
    QTest::newRow("bool") << QVariant(true);
    QTest::newRow("double") << QVariant(-0.1);
    QTest::newRow("utf-8") << QVariant(QString::fromUtf8("\xe2\x82\xac \xf0\x9f\x98\x80"));
    // A long ASCII run followed by a multi-byte character and more text checks that the UTF-8
    // length covers the whole string.
    QTest::newRow("ascii run then utf-8")
            << QVariant(QString(40, 'a') + QString::fromUtf8("\xc3\xa9") + QString(300, 'b'));
    // 15, 16 and 65536 elements land on fixarray, array16 and array32; 70000 entries force map32.
    QTest::newRow("list 15") << QVariant(filled(15, 1));
    QTest::newRow("list 16") << QVariant(filled(16, 1));
    QTest::newRow("list 65536") << QVariant(filled(65536, QVariant()));
    QVariantMap big;
    for (int i = 0; i < 70000; ++i)
        big.insert(QString::number(i), i);
    QTest::newRow("map 70000") << QVariant(big);
    QTest::newRow("nested") << QVariant(QVariantList { QVariantMap { { "a", QVariantList { 1, QVariantMap() } } },
                                                       QStringList { "x", "y" }, QVariantList() });
    // 1, 2, 4, 8 and 16 are fixext sizes; 0, 3 and 17 use ext8; 255/256 and 65536 cross into ext16
    // and ext32.
    for (int n : { 0, 1, 2, 3, 4, 8, 16, 17, 255, 256, 65536 })
        QTest::newRow(("ext " + QByteArray::number(n)).constData()) << QVariant::fromValue(ext(42, n));
}

void tst_MsgPack::msgpackCReadsOurOutput()
{
    QFETCH(QVariant, value);
    const QByteArray ours = packVariant(value);
    // An empty result means the write itself failed.
    QVERIFY(!ours.isEmpty());
    QVariant theirs;
    QByteArray repacked;
    QVERIFY(unpackWithMsgpackC(ours, &theirs, &repacked));
    // Both values are normalized, so an int and a qulonglong holding the same number compare
    // equal.
    QCOMPARE(normalized(theirs), normalized(value));
    // msgpack-c also picks the shortest forms: the bytes must agree exactly.
    QCOMPARE(repacked.toHex(), ours.toHex());
}

void tst_MsgPack::weReadMsgpackCOutput_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QVariant>("expected");
    QTest::addColumn<int>("type");

    auto row = [](const QByteArray &name, const std::function<void(msgpack_packer *)> &pack, const QVariant &v, int type) {
        QTest::newRow(name.constData()) << packWithMsgpackC(pack) << v << type;
    };
    // msgpack_pack_uint64 picks the shortest form, while the fix_ calls force a width. The
    // expected type follows the form on the wire, not the value.
    for (quint64 v : { 0ULL, 127ULL, 128ULL, 255ULL, 256ULL, 65535ULL, 65536ULL, 4294967295ULL, 4294967296ULL,
                       18446744073709551615ULL }) {
        // The shortest form for values up to 65535 is fixint, uint8 or uint16, all read as Int. Up
        // to 2^32 - 1 it is uint32 (UInt), and above that uint64 (ULongLong).
        const int type = v <= 65535 ? QMetaType::Int : v <= 4294967295ULL ? QMetaType::UInt : QMetaType::ULongLong;
        QVariant expected = type == QMetaType::Int ? QVariant(int(v))
                : type == QMetaType::UInt          ? QVariant(uint(v))
                                                   : QVariant(qulonglong(v));
        row("uint64 " + QByteArray::number(v), [v](msgpack_packer *pk) { msgpack_pack_uint64(pk, v); }, expected, type);
        if (v <= 255)
            row("fix_uint8 " + QByteArray::number(v), [v](msgpack_packer *pk) { msgpack_pack_fix_uint8(pk, uint8_t(v)); },
                int(v), v <= 127 ? QMetaType::Int : QMetaType::Int);
        if (v <= 65535)
            row("fix_uint16 " + QByteArray::number(v), [v](msgpack_packer *pk) { msgpack_pack_fix_uint16(pk, uint16_t(v)); },
                int(v), QMetaType::Int);
        if (v <= 4294967295ULL)
            row("fix_uint32 " + QByteArray::number(v), [v](msgpack_packer *pk) { msgpack_pack_fix_uint32(pk, uint32_t(v)); },
                uint(v), QMetaType::UInt);
        row("fix_uint64 " + QByteArray::number(v), [v](msgpack_packer *pk) { msgpack_pack_fix_uint64(pk, v); },
            qulonglong(v), QMetaType::ULongLong);
    }
    for (qint64 v : { -1LL, -32LL, -33LL, -128LL, -129LL, -32768LL, -32769LL, -2147483648LL, -2147483649LL,
                      std::numeric_limits<qint64>::min() }) {
        // Negatives down to the int32 minimum read as Int from any form up to int32. Only the
        // int64 form gives LongLong.
        const bool fitsInt = v >= std::numeric_limits<int>::min();
        row("int64 " + QByteArray::number(v), [v](msgpack_packer *pk) { msgpack_pack_int64(pk, v); },
            fitsInt ? QVariant(int(v)) : QVariant(qlonglong(v)), fitsInt ? QMetaType::Int : QMetaType::LongLong);
        if (v >= -128)
            row("fix_int8 " + QByteArray::number(v), [v](msgpack_packer *pk) { msgpack_pack_fix_int8(pk, int8_t(v)); },
                int(v), QMetaType::Int);
        if (v >= -32768)
            row("fix_int16 " + QByteArray::number(v), [v](msgpack_packer *pk) { msgpack_pack_fix_int16(pk, int16_t(v)); },
                int(v), QMetaType::Int);
        if (fitsInt)
            row("fix_int32 " + QByteArray::number(v), [v](msgpack_packer *pk) { msgpack_pack_fix_int32(pk, int32_t(v)); },
                int(v), QMetaType::Int);
        row("fix_int64 " + QByteArray::number(v), [v](msgpack_packer *pk) { msgpack_pack_fix_int64(pk, v); },
            qlonglong(v), QMetaType::LongLong);
    }
    for (int n : { 0, 31, 32, 255, 256, 65535, 65536 }) {
        // Only 'q' bytes, so Latin-1 and UTF-8 decode to the same QString.
        const QByteArray bytes = repeated(n, 'q');
        row("str " + QByteArray::number(n),
            [bytes](msgpack_packer *pk) {
                msgpack_pack_str(pk, size_t(bytes.size()));
                msgpack_pack_str_body(pk, bytes.constData(), size_t(bytes.size()));
            },
            QString::fromLatin1(bytes), QMetaType::QString);
        row("bin " + QByteArray::number(n),
            [bytes](msgpack_packer *pk) {
                msgpack_pack_bin(pk, size_t(bytes.size()));
                msgpack_pack_bin_body(pk, bytes.constData(), size_t(bytes.size()));
            },
            bytes, QMetaType::QByteArray);
    }
    for (int n : { 0, 1, 2, 3, 4, 8, 16, 17, 256, 65536 }) {
        // A negative type (-7) checks that the signed type byte survives.
        const MsgPackExtData e = ext(-7, n);
        row("ext " + QByteArray::number(n),
            [e](msgpack_packer *pk) {
                msgpack_pack_ext(pk, size_t(e.payload.size()), e.type);
                msgpack_pack_ext_body(pk, e.payload.constData(), size_t(e.payload.size()));
            },
            QVariant::fromValue(e), qMetaTypeId<MsgPackExtData>());
    }
    row("nested",
        [](msgpack_packer *pk) {
            msgpack_pack_array(pk, 3);
            msgpack_pack_map(pk, 1);
            msgpack_pack_str_with_body(pk, "k", 1);
            msgpack_pack_array(pk, 2);
            msgpack_pack_true(pk);
            msgpack_pack_nil(pk);
            msgpack_pack_double(pk, 0.5);
            // msgpack_pack_float writes float32 and msgpack_pack_double float64; each comes back
            // as its own QVariant type.
            msgpack_pack_float(pk, 0.5f);
        },
        QVariantList { QVariantMap { { "k", QVariantList { true, QVariant() } } }, 0.5, 0.5f }, QMetaType::QVariantList);
    row("array16 of map16",
        [](msgpack_packer *pk) {
            // 20 entries exceed fixarray, so array16 is used, holding twenty empty fixmaps.
            msgpack_pack_array(pk, 20);
            for (int i = 0; i < 20; ++i)
                msgpack_pack_map(pk, 0);
        },
        filled(20, QVariantMap()), QMetaType::QVariantList);
    // The 4- and 12-byte forms mean the same to both sides.
    row("timestamp 4",
        [](msgpack_packer *pk) {
            // Zero nanoseconds and seconds within 32 bits lead msgpack-c to the 4-byte form.
            msgpack_timestamp ts { 1600000000, 0 };
            msgpack_pack_timestamp(pk, &ts);
        },
        utc(1600000000000LL), QMetaType::QDateTime);
    row("timestamp 12 negative",
        [](msgpack_packer *pk) {
            // Negative seconds need the 12-byte form; 250000000 ns is 250 ms.
            msgpack_timestamp ts { -86400, 250000000 };
            msgpack_pack_timestamp(pk, &ts);
        },
        utc(-86400000 + 250), QMetaType::QDateTime);
    row("timestamp 12 far future",
        [](msgpack_packer *pk) {
            // 2^35 s does not fit the 8-byte form's 34 bits; 7000000 ns is 7 ms.
            msgpack_timestamp ts { (int64_t(1) << 35), 7000000 };
            msgpack_pack_timestamp(pk, &ts);
        },
        utc((qint64(1) << 35) * 1000 + 7), QMetaType::QDateTime);
}

void tst_MsgPack::weReadMsgpackCOutput()
{
    QFETCH(QByteArray, input);
    QFETCH(QVariant, expected);
    QFETCH(int, type);
    MsgPackStream::Status status;
    const QVariant v = unpackVariant(input, &status);
    QCOMPARE(status, MsgPackStream::Ok);
    QCOMPARE(v.userType(), type);
    QCOMPARE(v, expected);
}

void tst_MsgPack::timestampFractionDiffersFromStandard()
{
    // Our 8-byte timestamps carry microseconds where the standard has
    // nanoseconds. Peers of ours read them back as written; another
    // implementation sees 1.0005 s for 1.5 s.
    QVariant theirs;
    QByteArray repacked;
    msgpack_timestamp ts;
    // The timestamp produced is the one from the 1500 ms example above; msgpack-c reads its 500000
    // fraction as nanoseconds.
    QVERIFY(unpackWithMsgpackC(packVariant(utc(1500)), &theirs, &repacked, &ts));
    QCOMPARE(qint64(ts.tv_sec), qint64(1));
    QCOMPARE(ts.tv_nsec, 500000u);

    // And the standard's 8-byte form, 1 s + 500000000 ns, reads here as
    // 1 s + 500000 ms.
    const QByteArray standard = packWithMsgpackC([](msgpack_packer *pk) {
        msgpack_timestamp t { 1, 500000000 };
        msgpack_pack_timestamp(pk, &t);
    });
    // The standard form shifts 500000000 ns left by 2 (77359400) above seconds 00000001.
    QCOMPARE(standard.toHex(), QByteArray("d7ff77359400" "00000001"));
    QCOMPARE(unpackVariant(standard).toDateTime(), utc(1000 + 500000));

    // Whole seconds and the 12-byte form agree with the standard.
    QVERIFY(unpackWithMsgpackC(packVariant(utc(-1500)), &theirs, &repacked, &ts));
    QCOMPARE(qint64(ts.tv_sec), qint64(-2));
    QCOMPARE(ts.tv_nsec, 500000000u);
}

// Supplies main with a QCoreApplication; the moc include is needed because the Q_OBJECT class is
// declared in this .cpp.
QTEST_GUILESS_MAIN(tst_MsgPack)
#include "tst_msgpack.moc"
