// Files and trees streamed beside a call, between two processes over TCP
// loopback: the sending side is this process, the receiving side this binary
// started again with --peer=ROLE PORT. Each transfer goes as the call would
// carry it: the object's state map in a packet of the data channel, its
// content on a sub-channel of that channel.
//
// The file benchmark is measured against the lower of two rates of the same
// run: the plain Socket bulk rate and one core's SHA-256 rate (the receiver
// digests everything it gets).
#include "bench.h"
#include "bench_process.h"
#include "bench_support.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <sys/resource.h>
#include "ovix/coroutine_utils.h"
#include "ovix/data_channel.h"
#include "ovix/io_utils.h"
#include "ovix/md.h"
#include "ovix/socket.h"
#include "velrpc/senddir_p.h"
#include "velrpc/sendfile.h"
#include "velrpc/serialization.h"

using namespace ovix;
using namespace velrpc;

namespace {

using bench::runInCoroutine;

// CPU seconds of this process (or of the peers it has reaped): where the
// work of a transfer goes, which a shared machine does not disturb the way
// it does the wall-clock rates. Reported beside the rates, for information.
double cpuSeconds(int who)
{
    rusage usage;
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
            + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Minor page faults of this process or of the reaped peers: a heap that
// keeps giving memory back and taking it again shows here.
double minorFaults(int who)
{
    rusage usage;
    getrusage(who, &usage);
    return double(usage.ru_minflt);
}

const qint64 FileBytes = qint64(1) << 30;
const int PatternBytes = 1 << 20;
const int BulkChunk = 64 * 1024;
const int TreeFiles = 10000;
const int TreeFileBytes = 4096;
// The entry list of 10,000 files does not fit the default 64 KiB packet.
const quint32 CallPacketBytes = 16 * 1024 * 1024;

const QByteArray &pattern()
{
    static QByteArray data;
    if (data.isEmpty()) {
        data.resize(PatternBytes);
        for (int i = 0; i < PatternBytes; ++i)
            data[i] = char((i * 131 + i / 4093) & 0xff);
    }
    return data;
}

// FileBytes of a repeating pattern, so that the benchmark measures the
// stream and the digests rather than the disk.
class PatternFile : public FileLike
{
public:
    qint32 read(char *data, qint32 size) override
    {
        const qint32 n = qint32(qMin<qint64>(qMin(size, PatternBytes - offset), FileBytes - pos));
        if (n <= 0)
            return 0;
        memcpy(data, pattern().constData() + offset, size_t(n));
        offset = (offset + n) % PatternBytes;
        pos += n;
        return n;
    }
    qint32 write(const char *, qint32) override { return -1; }
    void close() override { }
    qint64 size() override { return FileBytes; }

private:
    qint64 pos = 0;
    int offset = 0;
};

// Discards what is written, as a file on a fast disk would take it.
class NullFile : public FileLike
{
public:
    qint32 read(char *, qint32) override { return 0; }
    qint32 write(const char *, qint32 size) override { return size; }
    void close() override { }
    qint64 size() override { return 0; }
};

QByteArray patternHash()
{
    static QByteArray hash;
    if (hash.isEmpty()) {
        MessageDigest digest(MessageDigest::Sha256);
        PatternFile f;
        QByteArray block(PatternBytes, Qt::Uninitialized);
        for (qint32 n; (n = f.read(block.data(), block.size())) > 0;)
            digest.addData(block.constData(), n);
        hash = digest.result();
    }
    return hash;
}

MessagePackSerialization &serialization()
{
    static MessagePackSerialization s;
    return s;
}

// The receiving end: takes the "call" (a state map and a sub-channel
// number), receives the content and answers "ok" or "bad".
template<typename T>
int peerReceive(quint16 port, const std::function<bool(T *)> &receive)
{
    int rc = 4;
    runInCoroutine([&] {
        QSharedPointer<Socket> s(Socket::createConnection(HostAddress(HostAddress::LocalHost), port));
        if (!s) {
            rc = 2;
            return;
        }
        QSharedPointer<SocketChannel> channel(new SocketChannel(s, PositivePole));
        channel->setMaxPacketSize(CallPacketBytes);
        QVariantList call;
        try {
            call = serialization().unpack(channel->recvPacket()).toList();
        } catch (const RpcException &) {
            rc = 6;
            return;
        }
        const QSharedPointer<T> object = call.value(0).value<QSharedPointer<T>>();
        if (!object) {
            rc = 3;
            return;
        }
        object->channel = channel->takeChannel(call.value(1).toUInt());
        object->ready.set();
        const bool ok = object->channel && receive(object.data());
        channel->sendPacket(ok ? "ok" : "bad");
        channel->recvPacket();
        rc = ok ? 0 : 5;
    });
    return rc;
}

int peerFile(quint16 port)
{
    return peerReceive<RpcFile>(port, [](RpcFile *file) { return file->writeTo(QSharedPointer<NullFile>::create()); });
}

int peerTree(quint16 port)
{
    QTemporaryDir target;
    return peerReceive<RpcDir>(port, [&](RpcDir *dir) { return dir->writeToPath(target.path()); });
}

int peerBulk(quint16 port)
{
    int rc = 4;
    runInCoroutine([&] {
        QScopedPointer<Socket> s(Socket::createConnection(HostAddress(HostAddress::LocalHost), port));
        if (!s) {
            rc = 2;
            return;
        }
        QByteArray buf(BulkChunk, Qt::Uninitialized);
        qint64 got = 0;
        while (got < FileBytes) {
            const qint32 n = s->recv(buf.data(), buf.size());
            if (n <= 0) {
                rc = 3;
                return;
            }
            got += n;
        }
        rc = s->sendall("k", 1) == 1 ? 0 : 5;
    });
    return rc;
}

int runPeer(const std::string &role, quint16 port)
{
    registerClass<RpcFile>();
    registerClass<RpcDir>();
    if (role == "file")
        return peerFile(port);
    if (role == "tree")
        return peerTree(port);
    if (role == "bulk")
        return peerBulk(port);
    return 9;
}

// The sending end of one "call": the object's state and a new sub-channel
// go out first, then `send` streams the content; true when the receiver
// answered "ok" and its process ended well.
template<typename T>
bool sendCall(const char *role, const QSharedPointer<T> &object, const std::function<bool(T *)> &send)
{
    bool ok = false;
    runInCoroutine([&] {
        QScopedPointer<Socket> server(Socket::createServer(HostAddress::LocalHost, 0, 10));
        const pid_t peer = bench::spawnPeer(role, server->localPort());
        QSharedPointer<Socket> s(server->accept());
        if (!s) {
            bench::reapPeer(peer);
            return;
        }
        QSharedPointer<SocketChannel> channel(new SocketChannel(s, NegativePole));
        channel->setMaxPacketSize(CallPacketBytes);
        object->channel = channel->makeChannel();
        const QVariantList call{QVariant::fromValue(object), object->channel->channelNumber()};
        ok = channel->sendPacket(serialization().pack(call));
        object->ready.set();
        ok = ok && send(object.data());
        ok = ok && channel->recvPacket() == "ok";
        object->channel.reset();
        channel->abort();
        ok = bench::reapPeer(peer) && ok;
    });
    return ok;
}

double sha256Seconds()
{
    const QByteArray &block = pattern();
    QElapsedTimer timer;
    timer.start();
    MessageDigest digest(MessageDigest::Sha256);
    for (qint64 done = 0; done < FileBytes; done += block.size())
        digest.addData(block);
    benchmark::DoNotOptimize(digest.result());
    return double(timer.nsecsElapsed()) / 1e9;
}

double socketBulkSeconds()
{
    QByteArray buf(BulkChunk, 'b');
    double seconds = -1;
    runInCoroutine([&] {
        QScopedPointer<Socket> server(Socket::createServer(HostAddress::LocalHost, 0, 10));
        QElapsedTimer timer;
        timer.start();
        const pid_t peer = bench::spawnPeer("bulk", server->localPort());
        QScopedPointer<Socket> s(server->accept());
        qint64 left = FileBytes;
        bool ok = !s.isNull();
        while (ok && left > 0) {
            const int n = int(qMin<qint64>(left, BulkChunk));
            ok = s->sendall(buf.constData(), n) == n;
            left -= n;
        }
        char ack;
        ok = ok && s->recv(&ack, 1) == 1;
        s.reset();
        ok = bench::reapPeer(peer) && ok;
        if (ok)
            seconds = double(timer.nsecsElapsed()) / 1e9;
    });
    return seconds;
}

// The baseline of the file benchmark: each iteration takes as long as the
// slower of a plain Socket moving FileBytes to another process and one core
// digesting FileBytes, so its rate is the lower of the two.
void BM_SlowerOfSocketAndSha256(benchmark::State &state)
{
    double socketTotal = 0, shaTotal = 0;
    for (auto _ : state) {
        const double socket = socketBulkSeconds();
        const double sha = sha256Seconds();
        if (socket < 0) {
            state.SkipWithError("bulk transfer through Socket failed");
            break;
        }
        socketTotal += socket;
        shaTotal += sha;
        state.SetIterationTime(qMax(socket, sha));
    }
    state.SetBytesProcessed(state.iterations() * FileBytes);
    state.counters["socket_bytes_per_second"] = double(state.iterations() * FileBytes) / qMax(socketTotal, 1e-9);
    state.counters["sha256_bytes_per_second"] = double(state.iterations() * FileBytes) / qMax(shaTotal, 1e-9);
}

void BM_RpcFile1GiBWithHash(benchmark::State &state)
{
    const QByteArray hash = patternHash();
    const double senderStart = cpuSeconds(RUSAGE_SELF);
    const double receiverStart = cpuSeconds(RUSAGE_CHILDREN);
    const double senderFaultsStart = minorFaults(RUSAGE_SELF);
    const double receiverFaultsStart = minorFaults(RUSAGE_CHILDREN);
    for (auto _ : state) {
        QSharedPointer<RpcFile> file(new RpcFile());
        file->setName(QStringLiteral("big.bin"));
        file->setSize(quint64(FileBytes));
        file->setHash(hash);
        if (!sendCall<RpcFile>("file", file,
                               [](RpcFile *f) { return f->readFrom(QSharedPointer<PatternFile>::create()); })) {
            state.SkipWithError("file transfer failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * FileBytes);
    if (state.iterations() > 0) {
        const double perGiB = 1e3 * double(qint64(1) << 30) / double(state.iterations() * FileBytes);
        state.counters["sender_cpu_ms_per_GiB"] = (cpuSeconds(RUSAGE_SELF) - senderStart) * perGiB;
        state.counters["receiver_cpu_ms_per_GiB"] = (cpuSeconds(RUSAGE_CHILDREN) - receiverStart) * perGiB;
        state.counters["sender_faults_per_GiB"] = (minorFaults(RUSAGE_SELF) - senderFaultsStart) * perGiB / 1e3;
        state.counters["receiver_faults_per_GiB"] = (minorFaults(RUSAGE_CHILDREN) - receiverFaultsStart) * perGiB / 1e3;
    }
    bench::ratioTarget(state, "BM_SlowerOfSocketAndSha256/iterations:2/manual_time", 0.6);
}

void BM_RpcDir10000Files(benchmark::State &state)
{
    static QTemporaryDir source;
    static bool made = false;
    if (!made) {
        const QByteArray content = pattern().left(TreeFileBytes);
        for (int i = 0; i < TreeFiles; ++i) {
            const QString dir = source.filePath(QStringLiteral("d%1").arg(i / 100));
            QDir().mkpath(dir);
            QFile f(dir + QStringLiteral("/f%1").arg(i));
            f.open(QIODevice::WriteOnly);
            f.write(content);
        }
        made = true;
    }
    QSharedPointer<RpcDir> listed;
    runInCoroutine([&] { listed.reset(new RpcDir(source.path())); });
    int nonEmptyFiles = 0;
    for (const RpcDirFileEntry &e : listed->entries())
        nonEmptyFiles += !e.isdir && e.size > 0;
    for (auto _ : state) {
        QSharedPointer<RpcDir> dir(new RpcDir());
        dir->restoreState(listed->saveState());
        if (!sendCall<RpcDir>("tree", dir, [&](RpcDir *d) { return d->readFromPath(source.path()); })) {
            state.SkipWithError("tree transfer failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * TreeFiles);
    state.counters["files_per_second"] =
            benchmark::Counter(double(state.iterations() * TreeFiles), benchmark::Counter::kIsRate);
    // One nested channel per non-empty file, made ahead by the receiver; the
    // sender waits for a release only once per window of files in flight.
    state.counters["round_trips_per_file"] = double(nonEmptyFiles) / velrpc::detail::FilesInFlight / TreeFiles;
    bench::counterTarget(state, "files_per_second", ">=", 2000);
}

}  // namespace

BENCHMARK(BM_SlowerOfSocketAndSha256)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_RpcFile1GiBWithHash)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_RpcDir10000Files)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

int main(int argc, char **argv)
{
    std::string peerRole;
    unsigned short peerPort = 0;
    const bool isPeer = bench::parsePeerArguments(argc, argv, peerRole, peerPort);
    QCoreApplication app(argc, argv);
    if (isPeer)
        return runPeer(peerRole, peerPort);
    registerClass<RpcFile>();
    registerClass<RpcDir>();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
