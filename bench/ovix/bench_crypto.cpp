// Cipher throughput, the cost of the group password's key derivation, and
// the encrypted stream over TCP loopback between two processes against the
// plain socket. The receiving process is this binary started again with
// --peer=ROLE PORT.
#include "bench.h"
#include "bench_process.h"
#include "bench_support.h"

#include "ovix/coroutine_utils.h"
#include "ovix/crypto.h"

#include <QtCore/QCoreApplication>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

using namespace ovix;

namespace {

using bench::runInCoroutine;

constexpr int ChunkSize = 16 * 1024;
const qint64 BulkBytes = qint64(1) << 30;
const int BulkChunk = 256 * 1024;

// Rates of the final run of each benchmark, for the comparison at the end.
double rawAesRate = 0;
double evpDecryptRate = 0;
double plainSocketRate = 0;
double encryptedSocketRate = 0;
// The same per CPU-second of this process: what the rates would be with a
// core to themselves, which a shared machine does not give.
double rawAesCpuRate = 0;
double encryptedSenderCpuRate = 0;

double processSysSeconds()
{
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) / 1e6;
}

double processCpuSeconds()
{
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The calling thread's time spent runnable but waiting for a CPU, in
// nanoseconds, and its voluntary context switches (waits for the socket or
// the peer).
struct SchedSample
{
    double waitNs = 0;
    long voluntary = 0;
};

SchedSample schedSample()
{
    SchedSample s;
    if (FILE *f = std::fopen("/proc/thread-self/schedstat", "r")) {
        unsigned long long run = 0, wait = 0;
        if (std::fscanf(f, "%llu %llu", &run, &wait) == 2)
            s.waitNs = double(wait);
        std::fclose(f);
    }
    rusage usage;
    getrusage(RUSAGE_THREAD, &usage);
    s.voluntary = usage.ru_nvcsw;
    return s;
}

long childrenVoluntarySwitches()
{
    rusage usage;
    getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_nvcsw;
}

double childrenCpuSeconds()
{
    rusage usage;
    getrusage(RUSAGE_CHILDREN, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// libcrypto driven directly, one 16 KiB block after the other: what
// `openssl speed -evp aes-256-cfb` measures, and the floor our wrapper is
// compared with. Returns the rate in bytes per second.
double runEvpAes256Cfb(benchmark::State &state, bool encrypt)
{
    const unsigned char key[32] = {1, 2, 3};
    const unsigned char iv[16] = {4, 5, 6};
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_aes_256_cfb128(), nullptr, key, iv, encrypt ? 1 : 0);
    QByteArray in(ChunkSize, 'x');
    QByteArray out(ChunkSize + EVP_MAX_BLOCK_LENGTH, Qt::Uninitialized);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        int n = 0;
        EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &n,
                         reinterpret_cast<const unsigned char *>(in.constData()), in.size());
        benchmark::DoNotOptimize(out.data());
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * ChunkSize);
    return double(state.iterations()) * ChunkSize / elapsed.count();
}

void BM_EvpAes256Cfb(benchmark::State &state)
{
    runEvpAes256Cfb(state, true);
}
BENCHMARK(BM_EvpAes256Cfb)->UseRealTime();

void BM_RawAes256Cfb(benchmark::State &state)
{
    Cipher cipher(Cipher::AES256, Cipher::CFB, Cipher::Encrypt);
    cipher.setKey(QByteArray(32, 'k'));
    cipher.setInitialVector(QByteArray(16, 'i'));
    const QByteArray in(ChunkSize, 'x');
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = processCpuSeconds();
    for (auto _ : state) {
        QByteArray out = cipher.addData(in);
        benchmark::DoNotOptimize(out.data());
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    state.SetBytesProcessed(int64_t(state.iterations()) * ChunkSize);
    bench::ratioTarget(state, "BM_EvpAes256Cfb/real_time", 0.9);
    rawAesRate = double(state.iterations()) * ChunkSize / elapsed.count();
    rawAesCpuRate = double(state.iterations()) * ChunkSize / (processCpuSeconds() - cpuStart);
}
BENCHMARK(BM_RawAes256Cfb)->UseRealTime();

// libcrypto's own CFB decryption, one block after the other like its
// encryption.
void BM_EvpAes256CfbDecrypt(benchmark::State &state)
{
    evpDecryptRate = runEvpAes256Cfb(state, false);
}
BENCHMARK(BM_EvpAes256CfbDecrypt)->UseRealTime();

// The receiving side of the encrypted stream: AES-CFB decryption goes
// through AES many blocks at a time, so it should be well ahead of
// encryption, which cannot, and of libcrypto's own CFB decryption.
void BM_RawAes256CfbDecrypt(benchmark::State &state)
{
    Cipher cipher(Cipher::AES256, Cipher::CFB, Cipher::Decrypt);
    cipher.setKey(QByteArray(32, 'k'));
    cipher.setInitialVector(QByteArray(16, 'i'));
    const QByteArray in(ChunkSize, 'x');
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        QByteArray out = cipher.addData(in);
        benchmark::DoNotOptimize(out.data());
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    state.SetBytesProcessed(int64_t(state.iterations()) * ChunkSize);
    const double rate = double(state.iterations()) * ChunkSize / elapsed.count();
    state.counters["ratio_vs_evp_decrypt"] = evpDecryptRate > 0 ? rate / evpDecryptRate : 0;
    bench::ratioTarget(state, "BM_RawAes256Cfb/real_time", 1.5, "check=ratio_vs_evp_decrypt>=3");
}
BENCHMARK(BM_RawAes256CfbDecrypt)->UseRealTime();

// The group password: the stored 256-byte form, then key and IV with 100000
// iterations each. It runs on the GUI thread, so its time is what the user
// waits when the password changes.
void BM_AppKeyDerivation(benchmark::State &state)
{
    const QByteArray stored = ovix::PBKDF2_HMAC(256, "correct horse", "2.7070707070707070707070707",
                                                MessageDigest::Sha256, 10000);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        Cipher cipher(Cipher::AES256, Cipher::CFB, Cipher::Encrypt);
        benchmark::DoNotOptimize(cipher.setPassword(stored, "8.80808080808080808080", MessageDigest::Sha256, 100000));
    }
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    state.counters["ms_per_derivation"] = elapsed.count() / double(state.iterations());
}
BENCHMARK(BM_AppKeyDerivation)->Unit(benchmark::kMillisecond)->Iterations(5);

QSharedPointer<Cipher> linkCipher()
{
    QSharedPointer<Cipher> cipher(new Cipher(Cipher::AES256, Cipher::CFB, Cipher::Encrypt));
    cipher->setPassword("bench password", "8.80808080808080808080", MessageDigest::Sha256, 1000);
    return cipher;
}

// The receiving process: reads BulkBytes (decrypting them when asked) and
// answers with one byte.
int runPeer(const std::string &role, quint16 port)
{
    int rc = 4;
    runInCoroutine([&] {
        QSharedPointer<SocketLike> s =
            asSocketLike(Socket::createConnection(HostAddress(HostAddress::LocalHost), port));
        if (!s) {
            rc = 2;
            return;
        }
        if (role == "encrypted")
            s = encrypted(linkCipher(), s);
        QByteArray buf(BulkChunk, Qt::Uninitialized);
        qint64 got = 0;
        while (got < BulkBytes) {
            const qint32 n = s->recv(buf.data(), buf.size());
            if (n <= 0) {
                rc = 3;
                return;
            }
            got += n;
        }
        rc = s->sendall("k", 1) == 1 ? 0 : 5;
        s->close();
    });
    return rc;
}

// Sends BulkBytes to a fresh peer process per iteration; the time runs until
// the peer has everything.
void bulkTransfer(benchmark::State &state, bool encrypt, double *rate, double *cpuRate = nullptr)
{
    double cpu = 0;
    double peerCpu = 0;
    long peerWaits = 0;
    double sys = 0;
    double waitNs = 0;
    long voluntary = 0;
    QByteArray buf(BulkChunk, 'b');
    std::chrono::duration<double> elapsed(0);
    for (auto _ : state) {
        bool ok = false;
        runInCoroutine([&] {
            QScopedPointer<Socket> server(Socket::createServer(HostAddress(HostAddress::LocalHost), 0, 10));
            const pid_t peer = bench::spawnPeer(encrypt ? "encrypted" : "plain", server->localPort());
            QSharedPointer<SocketLike> s = asSocketLike(server->accept());
            if (s && encrypt)
                s = encrypted(linkCipher(), s);
            const auto start = std::chrono::steady_clock::now();
            const double cpuStart = processCpuSeconds();
            const SchedSample schedStart = schedSample();
            const double sysStart = processSysSeconds();
            qint64 left = BulkBytes;
            ok = !s.isNull();
            while (ok && left > 0) {
                const int n = int(qMin<qint64>(left, BulkChunk));
                ok = s->sendall(buf.constData(), n) == n;
                left -= n;
            }
            char ack;
            ok = ok && s->recv(&ack, 1) == 1;
            elapsed += std::chrono::steady_clock::now() - start;
            cpu += processCpuSeconds() - cpuStart;
            sys += processSysSeconds() - sysStart;
            const SchedSample schedEnd = schedSample();
            waitNs += schedEnd.waitNs - schedStart.waitNs;
            voluntary += schedEnd.voluntary - schedStart.voluntary;
            if (s)
                s->close();
            const double peerCpuStart = childrenCpuSeconds();
            const long peerWaitsStart = childrenVoluntarySwitches();
            ok = bench::reapPeer(peer) && ok;
            peerCpu += childrenCpuSeconds() - peerCpuStart;
            peerWaits += childrenVoluntarySwitches() - peerWaitsStart;
        });
        if (!ok) {
            state.SkipWithError("bulk transfer failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * BulkBytes);
    *rate = elapsed.count() > 0 ? double(state.iterations() * BulkBytes) / elapsed.count() : 0;
    if (cpuRate)
        *cpuRate = cpu > 0 ? double(state.iterations() * BulkBytes) / cpu : 0;
    state.counters["sender_cpu_share"] = elapsed.count() > 0 ? cpu / elapsed.count() : 0;
    // Where the rest of the sender's time went: runnable while other work
    // held both cores, or asleep waiting for the socket or the peer.
    state.counters["sender_runqueue_share"] = elapsed.count() > 0 ? waitNs / 1e9 / elapsed.count() : 0;
    const double mib = double(state.iterations() * BulkBytes) / double(1 << 20);
    state.counters["sender_waits_per_MiB"] = double(voluntary) / mib;
    // Each time the receiver sleeps, the next segment's sender has to wake
    // it, inside its own system call.
    state.counters["peer_waits_per_MiB"] = double(peerWaits) / mib;
    // CPU time per GiB of each side, the receiver's including its start.
    state.counters["sender_cpu_s_per_GiB"] = cpu / (mib / 1024);
    state.counters["sender_sys_s_per_GiB"] = sys / (mib / 1024);
    state.counters["peer_cpu_s_per_GiB"] = peerCpu / (mib / 1024);
}

void BM_TcpBulkSocket(benchmark::State &state)
{
    bulkTransfer(state, false, &plainSocketRate);
}
BENCHMARK(BM_TcpBulkSocket)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_TcpBulkEncrypted(benchmark::State &state)
{
    bulkTransfer(state, true, &encryptedSocketRate, &encryptedSenderCpuRate);
}
BENCHMARK(BM_TcpBulkEncrypted)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

// The encrypted stream against the lower of its two limits: the plain socket
// and the cipher alone.
void BM_EncryptedVsLowerBaseline(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(encryptedSocketRate);
    const double lower = qMin(plainSocketRate, rawAesRate);
    state.counters["ratio_vs_lower"] = lower > 0 ? encryptedSocketRate / lower : 0;
    state.counters["encrypted_MBps"] = encryptedSocketRate / 1e6;
    state.counters["plain_MBps"] = plainSocketRate / 1e6;
    state.counters["raw_aes_MBps"] = rawAesRate / 1e6;
    // Information only: the sender's bytes per CPU-second against the
    // cipher's, i.e. the ratio a sender with a core of its own would reach
    // against raw AES.
    state.counters["sender_cpu_ratio_vs_raw"] =
        rawAesCpuRate > 0 ? encryptedSenderCpuRate / rawAesCpuRate : 0;
    bench::counterTarget(state, "ratio_vs_lower", ">=", 0.8);
}
BENCHMARK(BM_EncryptedVsLowerBaseline)->Iterations(1);

} // namespace

int main(int argc, char **argv)
{
    std::string peerRole;
    unsigned short peerPort = 0;
    const bool isPeer = bench::parsePeerArguments(argc, argv, peerRole, peerPort);

    QCoreApplication app(argc, argv);
    if (isPeer)
        return runPeer(peerRole, peerPort);

    benchmark::AddCustomContext("event_dispatcher", qEnvironmentVariableIsSet("QT_NO_GLIB") ? "unix" : "glib");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
