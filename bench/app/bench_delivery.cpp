// How long a copied text takes from VelmorPeer::outgoing on one service to
// the incoming signal on the other, over a TCP link and over a KCP link on
// loopback, against a bare call round trip ("velmor.ping") over the same
// link in the same run. The other service echoes every text it receives as
// an item of its own, so one iteration carries an item each way: two item
// latencies.
#include "bench.h"
#include "service_link.h"

#include <QtCore/QCoreApplication>
#include <vector>

using namespace benchapp;

namespace {

// The item latency may be at most this many call round trips.
const double MaxRoundTrips = 1.5;
// More echoes than any run asks for.
const qint64 EchoStamps = 20000;

int runPeer(const Role &role, quint16 port)
{
    // Item times are made where the item is made, before it is handed to
    // the service; making them here beforehand keeps that cost out of the
    // echo's latency. Far from the other side's times, so none is taken.
    std::vector<QDateTime> stamps;
    const qint64 base = QDateTime::currentMSecsSinceEpoch() + 86400000;
    for (qint64 i = 0; i < EchoStamps; ++i)
        stamps.push_back(QDateTime::fromMSecsSinceEpoch(base + i));
    size_t next = 0;
    return runThere(role, port, [&](VelmorPeer *peer, const CopyPaste &item) {
        if (item.direction != CopyPaste::Incoming || !item.isText())
            return;
        const QDateTime stamp = next < stamps.size() ? stamps[next] : item.timestamp.addMSecs(1);
        ++next;
        peer->outgoing(textItem(item.text, stamp));
    });
}

Role echoRole(const char *scheme)
{
    Role role;
    role.what = QStringLiteral("echo");
    role.scheme = QLatin1String(scheme);
    return role;
}

void withLink(benchmark::State &state, const char *scheme, const std::function<void(Link &)> &body)
{
    Link link;
    bench::runInCoroutine([&] {
        const QString error = link.open(echoRole(scheme));
        if (!error.isEmpty()) {
            state.SkipWithError(qPrintable(error));
            return;
        }
        body(link);
        if (!link.close())
            state.SkipWithError("the other service did not end well");
    });
}

void callRoundTrip(benchmark::State &state, const char *scheme)
{
    withLink(state, scheme, [&](Link &link) {
        const QSharedPointer<velrpc::Peer> peer = link.rpcLink();
        try {
            for (auto _ : state) {
                if (!peer->call(QStringLiteral("velmor.ping")).toBool()) {
                    state.SkipWithError("ping refused");
                    break;
                }
            }
        } catch (const velrpc::RpcException &e) {
            state.SkipWithError(qPrintable(e.what()));
        }
    });
    state.SetItemsProcessed(state.iterations());
}

void itemLatency(benchmark::State &state, const char *scheme, const char *baseline)
{
    withLink(state, scheme, [&](Link &link) {
        VelmorPeer *here = link.here.data();
        ovix::Event echoed;
        QObject::connect(here, &VelmorPeer::incoming, [&](const CopyPaste &item) {
            if (item.direction == CopyPaste::Incoming)
                echoed.set();
        });
        std::vector<QDateTime> stamps;
        for (benchmark::IterationCount i = 0; i < state.max_iterations; ++i)
            stamps.push_back(nextStamp());
        const QString text = QStringLiteral("a copied text");
        size_t n = 0;
        for (auto _ : state) {
            echoed.clear();
            here->outgoing(textItem(text, stamps[n++]));
            bool ok = false;
            try {
                ovix::Timeout timeout(SetupSeconds);
                ok = echoed.wait();
            } catch (const ovix::TimeoutException &) {
            }
            if (!ok) {
                state.SkipWithError("the echo never came");
                break;
            }
        }
    });
    // Two items per iteration: the rate is items per second, the inverse of
    // the item latency.
    state.SetItemsProcessed(2 * state.iterations());
    bench::ratioTarget(state, baseline, 1.0 / MaxRoundTrips);
}

void BM_CallRoundTripTcp(benchmark::State &state) { callRoundTrip(state, "tcp"); }
void BM_ItemLatencyTcp(benchmark::State &state) { itemLatency(state, "tcp", "BM_CallRoundTripTcp/real_time"); }
void BM_CallRoundTripKcp(benchmark::State &state) { callRoundTrip(state, "kcp"); }
void BM_ItemLatencyKcp(benchmark::State &state) { itemLatency(state, "kcp", "BM_CallRoundTripKcp/real_time"); }

}  // namespace

BENCHMARK(BM_CallRoundTripTcp)->UseRealTime();
BENCHMARK(BM_ItemLatencyTcp)->UseRealTime();
BENCHMARK(BM_CallRoundTripKcp)->UseRealTime();
BENCHMARK(BM_ItemLatencyKcp)->UseRealTime();

int main(int argc, char **argv)
{
    std::string role;
    unsigned short port = 0;
    const bool isPeer = bench::parsePeerArguments(argc, argv, role, port);
    QCoreApplication app(argc, argv);
    // The services' debug lines would cost more than what is measured.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\ndefault.debug=false"));
    if (isPeer)
        return runPeer(Role::parse(role), port);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
