// A call's round trip through the real transports, loopback, two processes:
// this process serves tcp://, kcp:// or ssl:// and calls the peer process
// that connected to it, which is this binary started again with
// --peer=SCHEME PORT. KCP runs in the mode meant for a local network; TLS
// ends use a fresh self-signed certificate and shake hands before the timing
// starts, so its figure is the cost of the records on each call. Both are
// measured against TCP in the same run.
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

const KcpSocket::Mode Mode = KcpSocket::LocalNetworkLink;

QString addressOf(const QString &scheme, quint16 port)
{
    return QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(port);
}

// A loopback port free for TCP and UDP alike at the moment.
quint16 freePort()
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        QScopedPointer<Socket> tcp(Socket::createServer(HostAddress(HostAddress::LocalHost), 0));
        if (!tcp)
            continue;
        const quint16 port = tcp->localPort();
        QScopedPointer<KcpSocket> udp(KcpSocket::createServer(HostAddress(HostAddress::LocalHost), port, 1));
        if (udp)
            return port;
    }
    return 0;
}

// An EC key: cheap to make, so that set-up stays small beside the calls.
QSharedPointer<Rpc> makeEndpoint(const QString &name)
{
    SslConfiguration configuration;
    const PrivateKey key = PrivateKey::generate(Ssl::Ec, 256);
    configuration.setPrivateKey(key);
    configuration.setLocalCertificate(Certificate::selfSign(key, name));
    configuration.setPeerVerifyMode(Ssl::VerifyNone);
    return Rpc::builder(MessagePack).sslConfiguration(configuration).kcpMode(Mode).create();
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

void BM_CallOverTcp(benchmark::State &state)
{
    callRoundTrip(state, QStringLiteral("tcp"));
}

// At most twice the TCP round trip.
void BM_CallOverKcp(benchmark::State &state)
{
    callRoundTrip(state, QStringLiteral("kcp"));
    bench::ratioTarget(state, "BM_CallOverTcp/real_time", 0.5);
}

// At most 1.3 times the TCP round trip: at least 1/1.3 of its call rate.
void BM_CallOverSsl(benchmark::State &state)
{
    callRoundTrip(state, QStringLiteral("ssl"));
    bench::ratioTarget(state, "BM_CallOverTcp/real_time", 1.0 / 1.3);
}

} // namespace

BENCHMARK(BM_CallOverTcp)->UseRealTime();
BENCHMARK(BM_CallOverKcp)->UseRealTime();
BENCHMARK(BM_CallOverSsl)->UseRealTime();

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

#include "bench_transport.moc"
