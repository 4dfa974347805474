// Cipher throughput and the cost of the group password's key derivation.
#include "bench.h"

#include "ovix/cipher.h"
#include "ovix/md.h"

#include <openssl/evp.h>

#include <chrono>

using ovix::Cipher;
using ovix::MessageDigest;

namespace {

constexpr int ChunkSize = 16 * 1024;

// libcrypto driven directly: what `openssl speed -evp aes-256-cfb` measures
// for 16 KiB blocks, and the floor our wrapper is compared with.
void BM_EvpAes256Cfb(benchmark::State &state)
{
    const unsigned char key[32] = {1, 2, 3};
    const unsigned char iv[16] = {4, 5, 6};
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cfb128(), nullptr, key, iv);
    QByteArray in(ChunkSize, 'x');
    QByteArray out(ChunkSize + EVP_MAX_BLOCK_LENGTH, Qt::Uninitialized);
    for (auto _ : state) {
        int n = 0;
        EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &n,
                          reinterpret_cast<const unsigned char *>(in.constData()), in.size());
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * ChunkSize);
}
BENCHMARK(BM_EvpAes256Cfb);

void BM_RawAes256Cfb(benchmark::State &state)
{
    Cipher cipher(Cipher::AES256, Cipher::CFB, Cipher::Encrypt);
    cipher.setKey(QByteArray(32, 'k'));
    cipher.setInitialVector(QByteArray(16, 'i'));
    const QByteArray in(ChunkSize, 'x');
    for (auto _ : state) {
        QByteArray out = cipher.addData(in);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * ChunkSize);
    bench::ratioTarget(state, "BM_EvpAes256Cfb", 0.9);
}
BENCHMARK(BM_RawAes256Cfb);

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

} // namespace

BENCHMARK_MAIN();
