// The coroutine runtime against its floors: a raw Boost.Context switch, Qt's
// own queued invocation, and the memory a sleeping coroutine holds.
#include "bench.h"

#include "ovix/coroutine.h"
#include "ovix/coroutine_utils.h"
#include "ovix/eventloop.h"
#include "ovix/locks.h"

#include <QtCore/qabstracteventdispatcher.h>
#include <QtCore/qcoreapplication.h>
#include <QtCore/qeventloop.h>
#include <QtCore/qfile.h>

#include <boost/context/detail/fcontext.hpp>

#include <unistd.h>

#include <functional>
#include <vector>

using namespace ovix;
namespace bctx = boost::context::detail;

namespace {

// Measures the coroutine runtime against its floors: the resident memory that 10,000 sleeping
// coroutines add, a BaseCoroutine round trip against a bare Boost.Context jump, spawning 100,000
// empty coroutines, a chain of zero-delay callLater calls against Qt's queued invokeMethod, and a
// Lock ping-pong between two coroutines. The benchmarks that spawn coroutines turn Qt's event loop
// on the calling thread with pumpUntil until a condition holds. Most of them then wait for
// Coroutine::liveCount to reach zero, so nothing carries over into the next benchmark. Targets for
// the report go into each benchmark's label through ratioTarget and counterTarget.
void pumpUntil(const std::function<bool()> &done)
{
    while (!done())
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// Reads the second field of /proc/self/statm, the resident size in pages, and converts it to KiB;
// with 4096-byte pages, 2,000 pages give 8,000 KiB. Returns 0 when the file can't be read or has
// fewer than two fields.
long residentKiB()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLong() * (sysconf(_SC_PAGESIZE) / 1024) : 0;
}

// Runs first, on a fresh heap, so that freed memory of other benchmarks does
// not hide what the coroutines take.
void BM_SleepingCoroutineMemory(benchmark::State &state)
{
    constexpr int Count = 10000;
    double perCoroutine = 0;
    for (auto _ : state) {
        CoroutineGroup group;
        int sleeping = 0;
        // Warm up the loop and the allocator's arenas outside the measurement.
        group.spawn([] { Coroutine::msleep(1); });
        pumpUntil([&] { return group.isEmpty(); });
        // Taken after the warm-up coroutine has ended, so only the 10,000 sleepers fall between
        // the two samples.
        const long before = residentKiB();
        for (int i = 0; i < Count; ++i) {
            group.spawn([&] {
                ++sleeping;
                Coroutine::msleep(60 * 1000);
            });
        }
        // Every coroutine must have started and be inside its sleep before sampling, so that each
        // one's stack is actually in use.
        pumpUntil([&] { return sleeping == Count; });
        const long after = residentKiB();
        // For example, 80,000 KiB of growth over 10,000 coroutines gives 8 KiB each, within the 16
        // KiB target.
        perCoroutine = double(after - before) / Count;
        group.killall(true);
        // The sleepers would otherwise stay alive for a minute and run into the benchmarks that
        // follow.
        pumpUntil([] { return Coroutine::liveCount() == 0; });
    }
    state.counters["kib_per_coroutine"] = perCoroutine;
    bench::counterTarget(state, "kib_per_coroutine", "<=", 16);
}
BENCHMARK(BM_SleepingCoroutineMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// The context never returns: each jump hands control back to the caller, and the next resume
// arrives here with the caller's new handle in t.
void rawEntry(bctx::transfer_t t)
{
    for (;;)
        t = bctx::jump_fcontext(t.fctx, nullptr);
}

// Into a context and back, nothing else: the floor of any switch.
void BM_RawContextRoundTrip(benchmark::State &state)
{
    // make_fcontext takes the top of the stack, which is why the end of the buffer is passed.
    std::vector<char> stack(64 * 1024);
    bctx::fcontext_t ctx = bctx::make_fcontext(stack.data() + stack.size(), stack.size(), rawEntry);
    for (auto _ : state) {
        bctx::transfer_t t = bctx::jump_fcontext(ctx, nullptr);
        // jump_fcontext returns the context's handle as of its latest suspension; the earlier
        // handle must not be resumed again.
        ctx = t.fctx;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawContextRoundTrip);

class Bouncer : public BaseCoroutine
{
public:
    explicit Bouncer(BaseCoroutine *back)
        : BaseCoroutine(back, 64 * 1024)
        , back(back)
    {
    }
    void run() override
    {
        for (;;)
            back->yield();
    }
    BaseCoroutine *back;
};

void BM_CoroutineRoundTrip(benchmark::State &state)
{
    // The bouncer yields back to this coroutine, so each yield below is one full switch there and
    // back.
    Bouncer bouncer(BaseCoroutine::current());
    for (auto _ : state)
        bouncer.yield();
    state.SetItemsProcessed(state.iterations());
    // At most 2.5 times the raw cost.
    bench::ratioTarget(state, "BM_RawContextRoundTrip", 0.4);
}
BENCHMARK(BM_CoroutineRoundTrip);

void BM_SpawnGroupOfEmptyCoroutines(benchmark::State &state)
{
    constexpr int Count = 100000;
    for (auto _ : state) {
        CoroutineGroup group;
        for (int i = 0; i < Count; ++i)
            group.spawn([] {});
        // The spawned coroutines only run while events are processed, so the timing covers both
        // creating them and running them to their end.
        pumpUntil([] { return Coroutine::liveCount() == 0; });
    }
    state.counters["coroutines_per_second"] =
            benchmark::Counter(double(state.iterations()) * Count, benchmark::Counter::kIsRate);
    state.SetItemsProcessed(state.iterations() * Count);
    bench::counterTarget(state, "coroutines_per_second", ">=", 300000);
}
BENCHMARK(BM_SpawnGroupOfEmptyCoroutines)->Unit(benchmark::kMillisecond)->MinTime(2.0);

constexpr int ChainLength = 10000;

void BM_QueuedInvokeChain(benchmark::State &state)
{
    QObject context;
    for (auto _ : state) {
        int remaining = ChainLength;
        QEventLoop loop;
        std::function<void()> step;
        // Each call queues the next one until remaining reaches zero, so the loop runs exactly
        // ChainLength calls, the first one included.
        step = [&] {
            if (--remaining == 0)
                loop.quit();
            else
                QMetaObject::invokeMethod(&context, step, Qt::QueuedConnection);
        };
        QMetaObject::invokeMethod(&context, step, Qt::QueuedConnection);
        loop.exec();
    }
    state.SetItemsProcessed(state.iterations() * ChainLength);
}
BENCHMARK(BM_QueuedInvokeChain)->Unit(benchmark::kMillisecond);

void BM_CallLaterChain(benchmark::State &state)
{
    EventLoopCoroutine *eventLoop = EventLoopCoroutine::get();
    for (auto _ : state) {
        int remaining = ChainLength;
        QEventLoop loop;
        std::function<void()> step;
        // The same chain of 10,000 calls, run through callLater with zero delay and a newly
        // allocated LambdaFunctor per call.
        step = [&] {
            if (--remaining == 0)
                loop.quit();
            else
                eventLoop->callLater(0, new LambdaFunctor(step));
        };
        eventLoop->callLater(0, new LambdaFunctor(step));
        loop.exec();
    }
    state.SetItemsProcessed(state.iterations() * ChainLength);
    bench::ratioTarget(state, "BM_QueuedInvokeChain", 1.0);
}
BENCHMARK(BM_CallLaterChain)->Unit(benchmark::kMillisecond);

void BM_SemaphorePingPong(benchmark::State &state)
{
    constexpr int Rounds = 10000;
    for (auto _ : state) {
        // Both locks start out held, so each acquire blocks until the other coroutine releases;
        // one round is therefore two hand-overs.
        Lock ping, pong;
        ping.acquire();
        pong.acquire();
        CoroutineGroup group;
        group.spawn([&] {
            for (int i = 0; i < Rounds; ++i) {
                ping.release();
                pong.acquire();
            }
        });
        group.spawn([&] {
            for (int i = 0; i < Rounds; ++i) {
                ping.acquire();
                pong.release();
            }
        });
        pumpUntil([] { return Coroutine::liveCount() == 0; });
    }
    state.SetItemsProcessed(state.iterations() * Rounds);
}
BENCHMARK(BM_SemaphorePingPong)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // The report names the dispatcher because the event-loop benchmarks run on it.
    QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
    benchmark::AddCustomContext("event_dispatcher", dispatcher ? dispatcher->metaObject()->className() : "none");
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
