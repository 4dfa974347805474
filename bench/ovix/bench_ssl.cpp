// TLS bulk transfer over loopback between two processes: SslSocket (libssl
// over memory buffers, pumped by coroutines) against libssl driving blocking
// sockets itself, with the same protocol version and cipher suite. The peer
// process is this binary started again with --peer=ROLE.
#include "bench.h"
#include "bench_process.h"
#include "bench_support.h"

#include <QtCore/QCoreApplication>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstring>
#include <vector>
#include "ovix/coroutine.h"
#include "ovix/ssl.h"

using namespace ovix;

namespace {

using bench::runInCoroutine;
using bench::rawListen;
using bench::rawConnect;

// 256 MiB per iteration (256 × 2^20 = 268,435,456 bytes); at 64 KiB per write that is exactly 4096
// full chunks.
const qint64 BulkBytes = qint64(256) << 20;
const int BulkChunk = 64 * 1024;
// The suite SslSocket prefers on this processor.
#if defined(__x86_64__) || defined(__i386__)
const char *const Suite = __builtin_cpu_supports("aes") ? "TLS_AES_128_GCM_SHA256" : "TLS_CHACHA20_POLY1305_SHA256";
#else
const char *const Suite = "TLS_AES_128_GCM_SHA256";
#endif

// The function-local static builds the configuration on the first call, so both server sides
// present the same key and certificate.
const SslConfiguration &serverConfiguration()
{
    static const SslConfiguration config = SslConfiguration::testPurpose(QStringLiteral("bench"));
    return config;
}

// ------------------------------------------------------ libssl on blocking sockets

SSL_CTX *rawContext(bool server)
{
    // Both ends accept nothing older than TLS 1.3 and offer only Suite as their TLS 1.3 suite;
    // BM_TlsBulkLibssl checks the negotiated name against Suite.
    SSL_CTX *ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(ctx, Suite);
    if (server) {
        // Only the server context loads the key and certificate, taken as handles from the shared
        // configuration.
        SSL_CTX_use_PrivateKey(ctx, static_cast<EVP_PKEY *>(serverConfiguration().privateKey().handle()));
        SSL_CTX_use_certificate(ctx, static_cast<X509 *>(serverConfiguration().localCertificate().handle()));
    }
    return ctx;
}

// Runs as the peer process; its result becomes the exit code: 0 success, 2 no connection, 3
// handshake failed, 4 stream ended early, 5 acknowledgement not sent.
int peerRawReceiver(quint16 port)
{
    const int s = rawConnect(port);
    if (s < 0)
        return 2;
    SSL_CTX *ctx = rawContext(false);
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, s);
    int rc = 0;
    if (SSL_connect(ssl) != 1) {
        rc = 3;
    } else {
        std::vector<char> buf(BulkChunk);
        qint64 got = 0;
        // SSL_read may return fewer bytes than the buffer holds, so progress is counted from each
        // return; zero or a negative value ends the loop as a failure.
        while (got < BulkBytes) {
            const int n = SSL_read(ssl, buf.data(), int(buf.size()));
            if (n <= 0) {
                rc = 4;
                break;
            }
            got += n;
        }
        // The one-byte "k" tells the sender that every byte was read, so its timing covers the
        // whole stream and not just what its send buffers took.
        if (rc == 0 && SSL_write(ssl, "k", 1) != 1)
            rc = 5;
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(s);
    return rc;
}

// ------------------------------------------------------ SslSocket

int peerOvixReceiver(quint16 port)
{
    // Starts at 4 so that it reports a failure if the body never reaches one of its own exit
    // codes.
    int rc = 4;
    runInCoroutine([&] {
        SslConfiguration config;
        // With VerifyNone the client finishes the handshake without checking the server's
        // certificate.
        config.setPeerVerifyMode(Ssl::VerifyNone);
        QScopedPointer<SslSocket> s(SslSocket::createConnection(HostAddress(HostAddress::LocalHost), port, config));
        if (!s) {
            rc = 2;
            return;
        }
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
        // Same acknowledgement as the libssl receiver, so both benchmarks stop their clocks at the
        // same point.
        rc = s->sendall("k", 1) == 1 ? 0 : 5;
    });
    return rc;
}

// Codes 2 to 5 come from the receivers; 9 marks an unknown role.
int runPeer(const std::string &role, quint16 port)
{
    if (role == "raw-tls")
        return peerRawReceiver(port);
    if (role == "ovix-tls")
        return peerOvixReceiver(port);
    return 9;
}

// ------------------------------------------------------------ benchmarks

void BM_TlsBulkLibssl(benchmark::State &state)
{
    std::vector<char> buf(BulkChunk, 'b');
    // The context is made once; each iteration still pays for a new listener, peer process and
    // full handshake.
    SSL_CTX *ctx = rawContext(true);
    for (auto _ : state) {
        quint16 port = 0;
        const int listener = rawListen(&port);
        const pid_t peer = bench::spawnPeer("raw-tls", port);
        const int s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, s);
        // Short-circuiting skips SSL_accept when accept failed; a cipher other than Suite turns
        // the run into an error instead of a measurement.
        bool ok = s >= 0 && SSL_accept(ssl) == 1 && QLatin1String(SSL_CIPHER_get_name(SSL_get_current_cipher(ssl))) == QLatin1String(Suite);
        qint64 left = BulkBytes;
        while (ok && left > 0) {
            // The last chunk would be clipped to what is left; with these sizes every chunk is a
            // full 64 KiB.
            const int n = int(qMin<qint64>(left, BulkChunk));
            ok = SSL_write(ssl, buf.data(), n) == n;
            left -= n;
        }
        char ack;
        ok = ok && SSL_read(ssl, &ack, 1) == 1;
        SSL_free(ssl);
        ::close(s);
        ::close(listener);
        // reapPeer is called before ok is tested, so the child is collected even when the transfer
        // failed.
        if (!bench::reapPeer(peer) || !ok) {
            state.SkipWithError("libssl bulk transfer failed");
            break;
        }
    }
    SSL_CTX_free(ctx);
    state.SetBytesProcessed(state.iterations() * BulkBytes);
}

void BM_TlsBulkSslSocket(benchmark::State &state)
{
    QByteArray buf(BulkChunk, 'b');
    for (auto _ : state) {
        bool ok = false;
        runInCoroutine([&] {
            QScopedPointer<SslSocket> server(
                SslSocket::createServer(HostAddress::LocalHost, 0, 10, serverConfiguration()));
            const pid_t peer = bench::spawnPeer("ovix-tls", server->localPort());
            QScopedPointer<SslSocket> s(server->accept());
            // Same cipher check as the libssl benchmark, so both runs measure one cipher.
            ok = !s.isNull() && s->cipher().name == QLatin1String(Suite);
            qint64 left = BulkBytes;
            while (ok && left > 0) {
                const int n = int(qMin<qint64>(left, BulkChunk));
                ok = s->sendall(buf.constData(), n) == n;
                left -= n;
            }
            char ack;
            ok = ok && s->recv(&ack, 1) == 1;
            s.reset();
            // reapPeer is evaluated first, so the child is collected on every path that reaches
            // here.
            ok = bench::reapPeer(peer) && ok;
        });
        if (!ok) {
            state.SkipWithError("bulk transfer through SslSocket failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * BulkBytes);
    // The named run is the libssl benchmark as registered below, with MinTime(1.5) and real time;
    // 0.8 is the ratio given for it.
    bench::ratioTarget(state, "BM_TlsBulkLibssl/min_time:1.500/real_time", 0.8);
}

} // namespace

// Real time, because half of the work runs in the peer process, which this process's CPU time
// would not count.
BENCHMARK(BM_TlsBulkLibssl)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.5);
BENCHMARK(BM_TlsBulkSslSocket)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.5);

int main(int argc, char **argv)
{
    std::string peerRole;
    unsigned short peerPort = 0;
    // Peer arguments are parsed before QCoreApplication and the benchmark library see argv; a peer
    // process returns its role's code and never runs benchmarks.
    const bool isPeer = bench::parsePeerArguments(argc, argv, peerRole, peerPort);
    QCoreApplication app(argc, argv);
    if (isPeer)
        return runPeer(peerRole, peerPort);

    // Records, beside the results, which Qt event dispatcher QT_NO_GLIB selects.
    benchmark::AddCustomContext("event_dispatcher", qEnvironmentVariableIsSet("QT_NO_GLIB") ? "unix" : "glib");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
