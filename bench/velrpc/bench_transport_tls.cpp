// A call's round trip over ssl:// against the same over tcp://, loopback,
// two processes, measured in the same run: this process serves and calls
// the peer process that connected to it (this binary started again with
// --peer=SCHEME PORT). Both ends use a fresh self-signed certificate; the
// handshake happens before the timing starts, so the figure is the cost of
// the TLS records on each call.
#include "bench.h"
#include "bench_process.h"
#include "bench_support.h"

#include <QtCore/QCoreApplication>
#include <signal.h>
#include "ovix/coroutine.h"
#include "ovix/eventloop.h"
#include "ovix/kcp.h"
#include "ovix/locks.h"
#include "ovix/socket.h"
#include "ovix/ssl.h"
#include "velrpc/rpc.h"

using namespace ovix;
using namespace velrpc;

class EchoService : public QObject
{
    Q_OBJECT
public slots:
    QString echo(const QString &text) { return text; }
};

namespace {

using bench::runInCoroutine;

QString addressOf(const QString &scheme, quint16 port)
{
    return QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(port);
}

quint16 freePort()
{
    QScopedPointer<Socket> tcp(Socket::createServer(HostAddress(HostAddress::LocalHost), 0));
    return tcp ? tcp->localPort() : 0;
}

// An EC key: cheap to make, so that set-up stays small beside the calls.
QSharedPointer<Rpc> makeEndpoint(const QString &name)
{
    SslConfiguration configuration;
    const PrivateKey key = PrivateKey::generate(Ssl::Ec, 256);
    configuration.setPrivateKey(key);
    configuration.setLocalCertificate(Certificate::selfSign(key, name));
    configuration.setPeerVerifyMode(Ssl::VerifyNone);
    return Rpc::builder(MessagePack).sslConfiguration(configuration).create();
}

// Connects to the benchmark's server and answers its calls until killed.
int runPeer(const std::string &scheme, quint16 port)
{
    int rc = 2;
    runInCoroutine([&] {
        QSharedPointer<Rpc> rpc = makeEndpoint(QStringLiteral("bench-peer"));
        rpc->registerInstance(QSharedPointer<EchoService>::create(), QStringLiteral("bench"));
        const QString address = addressOf(QString::fromStdString(scheme), port);
        // The server may still be starting.
        QSharedPointer<Peer> peer;
        for (int attempt = 0; attempt < 100 && !peer; ++attempt) {
            peer = rpc->connect(address);
            if (!peer)
                Coroutine::msleep(50);
        }
        if (!peer)
            return;
        rc = 0;
        Event never;
        never.wait();
    });
    return rc;
}

void callRoundTrip(benchmark::State &state, const QString &scheme)
{
    runInCoroutine([&] {
        QSharedPointer<Rpc> rpc = makeEndpoint(QStringLiteral("bench-server"));
        QSharedPointer<Peer> peer;
        Event linked;
        QObject::connect(rpc.data(), &Rpc::newPeer, [&](QSharedPointer<Peer> p) {
            peer = p;
            linked.set();
        });
        const quint16 port = freePort();
        if (!port || !rpc->startServer(addressOf(scheme, port))) {
            state.SkipWithError("no server");
            return;
        }
        const pid_t process = bench::spawnPeer(scheme.toStdString(), port);
        bool ok = false;
        try {
            Timeout timeout(20.0f);
            ok = linked.wait();
        } catch (TimeoutException &) {
        }
        if (!ok || !peer) {
            state.SkipWithError("the peer did not connect");
        } else {
            const QString text = QStringLiteral("hello");
            try {
                peer->call(QStringLiteral("bench.echo"), text);
                for (auto _ : state) {
                    if (peer->call(QStringLiteral("bench.echo"), text).toString() != text) {
                        state.SkipWithError("wrong answer");
                        break;
                    }
                }
            } catch (const RpcException &e) {
                state.SkipWithError(qPrintable(e.what()));
            }
        }
        if (process > 0) {
            ::kill(process, SIGKILL);
            bench::reapPeer(process);
        }
        peer.reset();
        rpc->shutdown();
    });
    state.SetItemsProcessed(state.iterations());
}

void BM_TlsCallOverTcp(benchmark::State &state)
{
    callRoundTrip(state, QStringLiteral("tcp"));
}

// At most 1.3 times the TCP round trip: at least 1/1.3 of its call rate.
void BM_TlsCallOverSsl(benchmark::State &state)
{
    callRoundTrip(state, QStringLiteral("ssl"));
    bench::ratioTarget(state, "BM_TlsCallOverTcp/real_time", 1.0 / 1.3);
}

} // namespace

BENCHMARK(BM_TlsCallOverTcp)->UseRealTime();
BENCHMARK(BM_TlsCallOverSsl)->UseRealTime();

int main(int argc, char **argv)
{
    std::string peerScheme;
    unsigned short peerPort = 0;
    const bool isPeer = bench::parsePeerArguments(argc, argv, peerScheme, peerPort);
    QCoreApplication app(argc, argv);
    if (isPeer)
        return runPeer(peerScheme, peerPort);

    benchmark::AddCustomContext("event_dispatcher", qEnvironmentVariableIsSet("QT_NO_GLIB") ? "unix" : "glib");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

#include "bench_transport_tls.moc"
