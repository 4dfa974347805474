// Packs and unpacks a representative request packet (a "velmor.pasteText"
// call carrying a date-time and a 1000-character text, 1076 bytes in
// MessagePack) three ways: our MessagePack serialization, the QDataStream
// serialization on the same tree, and msgpack-c on the same structure.
// Heap allocations are counted by wrapping malloc and reported per packet.

#include <QtCore/QDateTime>
#include <QtCore/QUuid>
#include <msgpack.h>
#include "bench.h"
#include "velrpc/serialization.h"

extern "C" {
// glibc's internal allocator entry points; defining malloc, calloc, realloc and free below
// replaces the library's versions for the whole process, Qt and msgpack-c included, and forwarding
// to these keeps the wrappers from calling themselves.
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *ptr, size_t size);
void __libc_free(void *ptr);
}

// Counts malloc, calloc and realloc calls since start; benchmarks read it before and after their
// loop, so only the difference matters.
static unsigned long long allocations = 0;

extern "C" void *malloc(size_t size) noexcept
{
    ++allocations;
    return __libc_malloc(size);
}

extern "C" void *calloc(size_t n, size_t size) noexcept
{
    ++allocations;
    return __libc_calloc(n, size);
}

// Each realloc counts as one allocation, whether it grows, shrinks or moves the block.
extern "C" void *realloc(void *ptr, size_t size) noexcept
{
    ++allocations;
    return __libc_realloc(ptr, size);
}

// Frees pass through uncounted, so the figure is allocations made, not blocks still live.
extern "C" void free(void *ptr) noexcept
{
    __libc_free(ptr);
}

namespace {

// A 36-character UUID without braces, made once per run; the msgpack-c rows pack it as bin.
const QByteArray callId = QUuid::createUuid().toString(QUuid::WithoutBraces).toLatin1();
const QDateTime stamp = QDateTime::fromMSecsSinceEpoch(1765000000123LL);
const QString text = QString(1000, QLatin1Char('t'));
const QByteArray methodName = "velmor.pasteText";

// Eight entries in the order msgpackCPackRequest and BM_MsgPackC_Pack write them: the integer 1,
// the call id, the method name, a two-item argument list of stamp and text, two empty maps, an
// unsigned zero and an empty byte array; keeping both layouts alike keeps the byte counts
// comparable.
QVariant requestTree()
{
    return QVariantList { 1, callId, QString::fromLatin1(methodName), QVariantList { stamp, text }, QVariantMap(),
                          QVariantMap(), 0u, QByteArray() };
}

// Divides the allocations made since before by the iteration count: 3000 allocations over 1000
// iterations give allocs_per_op 3. Items processed equals iterations, so items per second is
// packets per second.
void reportAllocations(benchmark::State &state, unsigned long long before)
{
    state.counters["allocs_per_op"] = double(allocations - before) / double(state.iterations());
    state.SetItemsProcessed(state.iterations());
}

// The tree is built and the counter read before the loop, so neither the tree's construction nor
// its allocations are charged to the packets.
void packWith(benchmark::State &state, velrpc::Serialization &serialization)
{
    const QVariant tree = requestTree();
    const unsigned long long before = allocations;
    for (auto _ : state) {
        QByteArray bytes = serialization.pack(tree);
        benchmark::DoNotOptimize(bytes.data());
    }
    reportAllocations(state, before);
    // This extra pack runs after reportAllocations, so its allocations are left out; it only
    // records the size of one packed packet.
    state.counters["bytes"] = serialization.pack(tree).size();
}

void unpackWith(benchmark::State &state, velrpc::Serialization &serialization)
{
    // Packs once outside the timed loop; each iteration then unpacks the same bytes into a fresh
    // tree that is freed when the iteration ends.
    const QByteArray bytes = serialization.pack(requestTree());
    const unsigned long long before = allocations;
    for (auto _ : state) {
        QVariant tree = serialization.unpack(bytes);
        benchmark::DoNotOptimize(tree.constData());
    }
    reportAllocations(state, before);
}

// Writes the same packet as the BM_MsgPackC_Pack loop but converts text and stamp on each call;
// the Unpack benchmark calls it once, outside its timing.
void msgpackCPackRequest(msgpack_packer *pk)
{
    msgpack_pack_array(pk, 8);
    msgpack_pack_int(pk, 1);
    msgpack_pack_bin_with_body(pk, callId.constData(), size_t(callId.size()));
    msgpack_pack_str_with_body(pk, methodName.constData(), size_t(methodName.size()));
    msgpack_pack_array(pk, 2);
    const qint64 msecs = stamp.toMSecsSinceEpoch();
    // Splits milliseconds into seconds and nanoseconds: 1765000000123 gives 1765000000 seconds and
    // 123 × 1000000 = 123000000 nanoseconds.
    const msgpack_timestamp ts { msecs / 1000, uint32_t(msecs % 1000) * 1000000u };
    msgpack_pack_timestamp(pk, &ts);
    const QByteArray utf8 = text.toUtf8();
    msgpack_pack_str_with_body(pk, utf8.constData(), size_t(utf8.size()));
    msgpack_pack_map(pk, 0);
    msgpack_pack_map(pk, 0);
    msgpack_pack_unsigned_int(pk, 0);
    msgpack_pack_bin(pk, 0);
}

}  // namespace

static void BM_MsgPackC_Pack(benchmark::State &state)
{
    // The UTF-8 text and the timestamp are prepared before the loop, so the timed work is only the
    // packing and the buffer handling.
    const QByteArray utf8 = text.toUtf8();
    const qint64 msecs = stamp.toMSecsSinceEpoch();
    const msgpack_timestamp ts { msecs / 1000, uint32_t(msecs % 1000) * 1000000u };
    const unsigned long long before = allocations;
    for (auto _ : state) {
        // A new buffer each iteration, destroyed at its end, so its allocation and growth are
        // counted every time, as the Qt paths' fresh QByteArray is.
        msgpack_sbuffer sbuf;
        msgpack_sbuffer_init(&sbuf);
        msgpack_packer pk;
        msgpack_packer_init(&pk, &sbuf, msgpack_sbuffer_write);
        msgpack_pack_array(&pk, 8);
        msgpack_pack_int(&pk, 1);
        msgpack_pack_bin_with_body(&pk, callId.constData(), size_t(callId.size()));
        msgpack_pack_str_with_body(&pk, methodName.constData(), size_t(methodName.size()));
        msgpack_pack_array(&pk, 2);
        msgpack_pack_timestamp(&pk, &ts);
        msgpack_pack_str_with_body(&pk, utf8.constData(), size_t(utf8.size()));
        msgpack_pack_map(&pk, 0);
        msgpack_pack_map(&pk, 0);
        msgpack_pack_unsigned_int(&pk, 0);
        msgpack_pack_bin(&pk, 0);
        benchmark::DoNotOptimize(sbuf.data);
        msgpack_sbuffer_destroy(&sbuf);
    }
    reportAllocations(state, before);
}
BENCHMARK(BM_MsgPackC_Pack);

static void BM_MsgPackC_Unpack(benchmark::State &state)
{
    msgpack_sbuffer sbuf;
    msgpack_sbuffer_init(&sbuf);
    msgpack_packer pk;
    msgpack_packer_init(&pk, &sbuf, msgpack_sbuffer_write);
    msgpackCPackRequest(&pk);
    const unsigned long long before = allocations;
    for (auto _ : state) {
        msgpack_unpacked result;
        msgpack_unpacked_init(&result);
        size_t off = 0;
        // Parses one object from offset 0 of the packed buffer; result owns the zone holding the
        // decoded tree until msgpack_unpacked_destroy releases it.
        msgpack_unpack_next(&result, sbuf.data, sbuf.size, &off);
        benchmark::DoNotOptimize(result.data.via.array.ptr);
        msgpack_unpacked_destroy(&result);
    }
    reportAllocations(state, before);
    state.counters["bytes"] = double(sbuf.size);
    msgpack_sbuffer_destroy(&sbuf);
}
BENCHMARK(BM_MsgPackC_Unpack);

static void BM_DataStream_Pack(benchmark::State &state)
{
    velrpc::DataStreamSerialization serialization;
    packWith(state, serialization);
}
BENCHMARK(BM_DataStream_Pack);

static void BM_DataStream_Unpack(benchmark::State &state)
{
    velrpc::DataStreamSerialization serialization;
    unpackWith(state, serialization);
}
BENCHMARK(BM_DataStream_Unpack);

static void BM_MessagePack_Pack(benchmark::State &state)
{
    velrpc::MessagePackSerialization serialization;
    packWith(state, serialization);
    bench::ratioTarget(state, "BM_DataStream_Pack", 1.0);
}
BENCHMARK(BM_MessagePack_Pack);

static void BM_MessagePack_Unpack(benchmark::State &state)
{
    velrpc::MessagePackSerialization serialization;
    unpackWith(state, serialization);
    bench::ratioTarget(state, "BM_DataStream_Unpack", 1.0);
}
BENCHMARK(BM_MessagePack_Unpack);

// The same work again, held against msgpack-c.
static void BM_MessagePack_Pack_vsC(benchmark::State &state)
{
    // A separate row running the same packing, so that it can carry its own target against
    // msgpack-c.
    velrpc::MessagePackSerialization serialization;
    packWith(state, serialization);
    bench::ratioTarget(state, "BM_MsgPackC_Pack", 0.1);
}
BENCHMARK(BM_MessagePack_Pack_vsC);

static void BM_MessagePack_Unpack_vsC(benchmark::State &state)
{
    velrpc::MessagePackSerialization serialization;
    unpackWith(state, serialization);
    bench::ratioTarget(state, "BM_MsgPackC_Unpack", 0.1);
}
BENCHMARK(BM_MessagePack_Unpack_vsC);

// The same packet with TZ unset: glibc then re-reads /etc/localtime on
// every local-time conversion, which Qt makes for each QDateTime.
static void BM_MessagePack_Pack_TZUnset(benchmark::State &state)
{
    // Saves TZ, which main has set by now, and restores it afterwards so the rows that follow run
    // with it again.
    const QByteArray tz = qgetenv("TZ");
    qunsetenv("TZ");
    velrpc::MessagePackSerialization serialization;
    packWith(state, serialization);
    qputenv("TZ", tz);
}
BENCHMARK(BM_MessagePack_Pack_TZUnset);

static void BM_MessagePack_Unpack_TZUnset(benchmark::State &state)
{
    const QByteArray tz = qgetenv("TZ");
    qunsetenv("TZ");
    velrpc::MessagePackSerialization serialization;
    unpackWith(state, serialization);
    qputenv("TZ", tz);
}
BENCHMARK(BM_MessagePack_Unpack_TZUnset);

int main(int argc, char **argv)
{
    // The packet's date-time is local time, as the application's are. With
    // TZ unset glibc stats /etc/localtime on every conversion (several per
    // QDateTime in Qt 5), which costs more than the whole packet; a program
    // that converts many times runs with TZ set, ":/etc/localtime" when the
    // user gave none. The _TZUnset rows show the cost without it.
    const bool tzWasSet = qEnvironmentVariableIsSet("TZ");
    // Set before any benchmark runs, so only the _TZUnset rows run without it.
    if (!tzWasSet)
        qputenv("TZ", ":/etc/localtime");
    benchmark::AddCustomContext("TZ", tzWasSet ? qgetenv("TZ").toStdString() : std::string(":/etc/localtime (was unset)"));
    benchmark::Initialize(&argc, argv);
    // Fails with 1 when arguments are left that Google Benchmark did not consume.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
