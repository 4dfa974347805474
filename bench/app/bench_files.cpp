// Files items between two sync services in two processes on loopback, from
// VelmorPeer::outgoing until the sender records the item (the receiver has
// then written the whole tree into its cache folder and marked it):
//   - a 1 GiB file over an encrypted KCP link, against the raw AES-256-CFB
//     encryption rate of the same run (the sender's cipher bounds it);
//   - the same over a plain TCP link, against the plain Socket bulk rate
//     between two processes of the same run;
//   - 10,000 files of 4 KiB in 100 folders over a plain TCP link, in files
//     per second.
// Sources and the receiver's cache live on a tmpfs when there is one, so the
// disk is not measured; everything is removed at the end.
#include "bench.h"
#include "service_link.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <sys/resource.h>
#include "ovix/cipher.h"
#include "ovix/socket.h"

using namespace benchapp;

namespace {

const qint64 BigFileBytes = qint64(1) << 30;
const int TreeFiles = 10000;
const int TreeFileBytes = 4096;
const int BulkChunk = 64 * 1024;
const int CipherChunk = 16 * 1024;
// A files item may take this long before the run gives up on it.
const float TransferSeconds = 900.0f;

QByteArray pattern(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 131 + i / 4093) & 0xff);
    return data;
}

// The sources, the receiver's cache, and their removal.
class Scratch
{
public:
    Scratch()
        : dir(QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm/velmor-bench-XXXXXX")
                                                        : QDir::tempPath() + QStringLiteral("/velmor-bench-XXXXXX"))
    {
        QDir(dir.path()).mkdir(QStringLiteral("cache"));
    }

    QString cache() const { return dir.filePath(QStringLiteral("cache")); }

    QString bigFile()
    {
        const QString path = dir.filePath(QStringLiteral("big.bin"));
        if (!QFileInfo::exists(path)) {
            QFile f(path);
            if (!f.open(QIODevice::WriteOnly))
                return QString();
            const QByteArray block = pattern(1 << 20);
            for (qint64 done = 0; done < BigFileBytes; done += block.size())
                f.write(block);
        }
        return path;
    }

    QString tree()
    {
        const QString path = dir.filePath(QStringLiteral("tree"));
        if (!QFileInfo::exists(path)) {
            const QByteArray content = pattern(TreeFileBytes);
            for (int i = 0; i < TreeFiles; ++i) {
                const QString folder = QStringLiteral("%1/d%2").arg(path).arg(i / 100);
                QDir().mkpath(folder);
                QFile f(QStringLiteral("%1/f%2").arg(folder).arg(i));
                if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size())
                    return QString();
            }
        }
        return path;
    }

    // Everything the receiver wrote.
    void emptyCache()
    {
        QDir cacheDir(cache());
        for (const QFileInfo &info : cacheDir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot))
            QDir(info.absoluteFilePath()).removeRecursively();
    }

private:
    QTemporaryDir dir;
};

Scratch *scratch = nullptr;

// CPU time of this process, worker threads included: on a shared machine
// the wall-clock rates swing with the load, the work per item does not.
double processCpuSeconds()
{
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// ------------------------------------------------------------ baselines

int peerBulk(quint16 port)
{
    int rc = 4;
    bench::runInCoroutine([&] {
        QScopedPointer<ovix::Socket> s(ovix::Socket::createConnection(loopback(), port));
        if (!s) {
            rc = 2;
            return;
        }
        QByteArray buf(BulkChunk, Qt::Uninitialized);
        qint64 got = 0;
        while (got < BigFileBytes) {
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

// A plain Socket moving 1 GiB to another process, until it says it has all.
void BM_SocketBulk1GiB(benchmark::State &state)
{
    const QByteArray buf(BulkChunk, 'b');
    for (auto _ : state) {
        double seconds = -1;
        bench::runInCoroutine([&] {
            QScopedPointer<ovix::Socket> server(ovix::Socket::createServer(ovix::HostAddress::LocalHost, 0, 10));
            QElapsedTimer timer;
            timer.start();
            const pid_t peer = bench::spawnPeer("bulk", server->localPort());
            QScopedPointer<ovix::Socket> s(server->accept());
            bool ok = !s.isNull();
            for (qint64 left = BigFileBytes; ok && left > 0; left -= BulkChunk)
                ok = s->sendall(buf.constData(), BulkChunk) == BulkChunk;
            char ack;
            ok = ok && s->recv(&ack, 1) == 1;
            s.reset();
            ok = bench::reapPeer(peer) && ok;
            if (ok)
                seconds = double(timer.nsecsElapsed()) / 1e9;
        });
        if (seconds < 0) {
            state.SkipWithError("bulk transfer through Socket failed");
            break;
        }
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(state.iterations() * BigFileBytes);
}

// One core encrypting 1 GiB with the group cipher's algorithm.
void BM_Aes256CfbEncrypt1GiB(benchmark::State &state)
{
    ovix::Cipher cipher(ovix::Cipher::AES256, ovix::Cipher::CFB, ovix::Cipher::Encrypt);
    cipher.setKey(QByteArray(32, 'k'));
    cipher.setInitialVector(QByteArray(16, 'i'));
    const QByteArray in = pattern(CipherChunk);
    double cpu = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        const double cpuBefore = processCpuSeconds();
        for (qint64 done = 0; done < BigFileBytes; done += CipherChunk) {
            QByteArray out = cipher.addData(in);
            benchmark::DoNotOptimize(out.data());
        }
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        cpu += processCpuSeconds() - cpuBefore;
    }
    state.SetBytesProcessed(state.iterations() * BigFileBytes);
    state.counters["cpu_ms_per_GiB"] = 1000 * cpu / double(qMax<qint64>(state.iterations(), 1));
}

// ------------------------------------------------------------ files items

Role filesRole(const char *scheme, bool encrypted)
{
    Role role;
    role.what = QStringLiteral("files");
    role.scheme = QLatin1String(scheme);
    role.encrypted = encrypted;
    role.cacheDir = scratch->cache();
    return role;
}

// Sends `path` as a files item once per iteration; the time of each is from
// outgoing until the sender records it as delivered.
void sendFiles(benchmark::State &state, const Role &role, const QString &path)
{
    if (path.isEmpty()) {
        state.SkipWithError("can not write the source files");
        return;
    }
    Link link;
    double cpu = 0;
    rusage peerBefore;
    getrusage(RUSAGE_CHILDREN, &peerBefore);
    bench::runInCoroutine([&] {
        const QString error = link.open(role);
        if (!error.isEmpty()) {
            state.SkipWithError(qPrintable(error));
            return;
        }
        for (auto _ : state) {
            CopyPaste item;
            item.direction = CopyPaste::Outgoing;
            item.timestamp = nextStamp();
            item.mimeType = BinaryType;
            item.files = QStringList { path };
            // As dropped on the window: no size limit.
            item.forced = true;
            QElapsedTimer timer;
            timer.start();
            const double cpuBefore = processCpuSeconds();
            link.here->outgoing(item);
            if (!link.waitRecorded(item.timestamp, TransferSeconds)) {
                state.SkipWithError("the files item was not delivered");
                break;
            }
            state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
            cpu += processCpuSeconds() - cpuBefore;
            scratch->emptyCache();
        }
        if (!link.close())
            state.SkipWithError("the other service did not end well");
    });
    state.counters["sender_cpu_ms_per_item"] = 1000 * cpu / double(qMax<qint64>(state.iterations(), 1));
    // The other service's whole life (start, link, every item, its end):
    // it has ended and been reaped once the link is closed.
    rusage peerAfter;
    getrusage(RUSAGE_CHILDREN, &peerAfter);
    const double peerCpu = double(peerAfter.ru_utime.tv_sec + peerAfter.ru_stime.tv_sec
                                  - peerBefore.ru_utime.tv_sec - peerBefore.ru_stime.tv_sec)
            + double(peerAfter.ru_utime.tv_usec + peerAfter.ru_stime.tv_usec - peerBefore.ru_utime.tv_usec
                     - peerBefore.ru_stime.tv_usec) / 1e6;
    state.counters["receiver_cpu_ms_per_item"] = 1000 * peerCpu / double(qMax<qint64>(state.iterations(), 1));
}

void BM_FileKcpEncrypted1GiB(benchmark::State &state)
{
    sendFiles(state, filesRole("kcp", true), scratch->bigFile());
    state.SetBytesProcessed(state.iterations() * BigFileBytes);
    bench::ratioTarget(state, "BM_Aes256CfbEncrypt1GiB/iterations:2/manual_time", 0.5);
}

void BM_FileTcp1GiB(benchmark::State &state)
{
    sendFiles(state, filesRole("tcp", false), scratch->bigFile());
    state.SetBytesProcessed(state.iterations() * BigFileBytes);
    bench::ratioTarget(state, "BM_SocketBulk1GiB/iterations:2/manual_time", 0.5);
}

void BM_SmallFilesTcp10000(benchmark::State &state)
{
    sendFiles(state, filesRole("tcp", false), scratch->tree());
    state.SetItemsProcessed(state.iterations() * TreeFiles);
    state.counters["files_per_second"] =
            benchmark::Counter(double(state.iterations() * TreeFiles), benchmark::Counter::kIsRate);
}

int runPeer(const std::string &role, quint16 port)
{
    if (role == "bulk")
        return peerBulk(port);
    return runThere(Role::parse(role), port, [](VelmorPeer *, const CopyPaste &) {});
}

}  // namespace

BENCHMARK(BM_Aes256CfbEncrypt1GiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_FileKcpEncrypted1GiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_SocketBulk1GiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_FileTcp1GiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_SmallFilesTcp10000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

int main(int argc, char **argv)
{
    std::string role;
    unsigned short port = 0;
    const bool isPeer = bench::parsePeerArguments(argc, argv, role, port);
    QCoreApplication app(argc, argv);
    // The services' debug lines would cost more than what is measured.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\ndefault.debug=false"));
    if (isPeer)
        return runPeer(role, port);
    Scratch files;
    scratch = &files;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    scratch = nullptr;
    return 0;
}
