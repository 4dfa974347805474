/*
 * Qt Test suite for the ovix coroutine library. It covers the exception classes, `Deferred`
 * callback chains, debug printing, switching by hand between the main coroutine and a hand-driven
 * one, and the spawn, start, kill, raise, cancelStart and join lifecycle, including reuse of
 * stacks and the stack guard page. Every test runs on the process's main coroutine and shares the
 * event loop coroutine, and `cleanup()` checks with `OVIX_VERIFY_CLEAN` after each test. The
 * overflow test starts this same executable again with `--overflow-child`, and `main()` sends that
 * flag to `overflowChild()` before QTest ever runs.
 */
#include "common/coroutine_check.h"

#include "ovix/coroutine.h"
#include "ovix/coroutine_utils.h"
#include "ovix/eventloop.h"

#include <QtCore/qcoreapplication.h>
#include <QtCore/qprocess.h>
#include <QtTest/qtest.h>

#include <csignal>
#include <cstring>
#include <stdexcept>
#include <unistd.h>

using namespace ovix;

namespace {

// A coroutine driven by hand: every step switches back to whoever resumed it.
class PingCoroutine : public BaseCoroutine
{
public:
    explicit PingCoroutine(BaseCoroutine *back)
        : BaseCoroutine(back, 1024 * 64)
        , back(back)
    {
    }
    // Each pass adds one to steps and then yields to back, so every `ping.yield()` from the caller
    // returns after exactly one increment. A fourth resume lets the loop end and `run()` return,
    // which finishes the coroutine.
    void run() override
    {
        for (int i = 0; i < 3; ++i) {
            ++steps;
            back->yield();
        }
    }
    BaseCoroutine *back;
    int steps = 0;
};

// Counts calls to `work()`, so a test can check that a `Coroutine` built from an object and a slot
// name calls that slot exactly once.
class SlotTarget : public QObject
{
    Q_OBJECT
public:
    int calls = 0;
public slots:
    void work() { ++calls; }
};

} // namespace

class tst_Coroutine : public QObject
{
    Q_OBJECT
private slots:
    // Runs after every test function, so state left over by one test is caught before the next one
    // starts.
    void cleanup() { OVIX_VERIFY_CLEAN(); }

    void exceptionTexts_data();
    void exceptionTexts();
    void deferredRunsCallbacksInOrderAndLateOnesAtOnce();
    void deferredErrbackFollowsAThrowingCallback();
    void debugOutput_data();
    void debugOutput();
    void mainCoroutineIsNamedAndStarted();
    void switchesBackAndForthByHand();
    void yieldToMyselfIsRefused_data();
    void yieldToMyselfIsRefused();
    void spawnRunsBodyOnALaterPass();
    void killBeforeStartNeverRunsBody();
    void killDuringMsleepEndsTheSleep();
    void nonExitExceptionIntoUnstartedCoroutineRunsItFirst();
    void raiseIntoFinishedCoroutineFails();
    void raiseNullExceptionFails();
    void unhandledStdExceptionIsLoggedAndCoroutineEnds();
    void finishedCallbackAddedLateRunsAtOnce();
    void joinFromAnotherCoroutineWaits();
    void cancelStartMarksUnstartedCoroutineFinished();
    void cancelStartKillsRunningCoroutine();
    void startTwiceRunsOnce();
    void coroutineRunsObjectSlot();
    void spawnReleasesCapturesWhenBodyEnds();
    void manySequentialCoroutinesReuseStacks();
    void stackOverflowHitsGuardPage();
};

// The kind column picks the subclass in the switch below: 0 to 2 name their own case, and 3 falls
// to default, giving `TimeoutException`.
void tst_Coroutine::exceptionTexts_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("text");
    QTest::newRow("base") << 0 << "coroutine base exception.";
    QTest::newRow("exit") << 1 << "coroutine was asked to quit.";
    QTest::newRow("interrupted") << 2 << "coroutine was interrupted.";
    QTest::newRow("timeout") << 3 << "coroutine had set timeout.";
}

void tst_Coroutine::exceptionTexts()
{
    QFETCH(int, kind);
    QFETCH(QString, text);
    // Held through the base type, so `clone()` and `raise()` are both reached virtually.
    QScopedPointer<CoroutineException> e;
    switch (kind) {
    case 0: e.reset(new CoroutineException); break;
    case 1: e.reset(new CoroutineExitException); break;
    case 2: e.reset(new CoroutineInterruptedException); break;
    default: e.reset(new TimeoutException); break;
    }
    QCOMPARE(e->what(), text);
    QScopedPointer<CoroutineException> copy(e->clone());
    // `typeid` on a reference to a polymorphic type gives the dynamic type, which is why
    // references are bound here instead of comparing the static pointer types.
    const CoroutineException &original = *e;
    const CoroutineException &cloned = *copy;
    QCOMPARE(typeid(cloned), typeid(original));
    // raise() throws the dynamic type, so handlers for a subclass catch it.
    try {
        e->raise();
    } catch (CoroutineException &caught) {
        QCOMPARE(typeid(caught), typeid(original));
        QCOMPARE(caught.what(), text);
    }
}

// Callbacks wait until `callback()` fires. Removing the id of the second one drops only that one,
// and the unknown id 12345 is ignored. Firing with 2 gives 2 and 2*100=200. A callback added after
// firing runs at once with the stored value, adding -2.
void tst_Coroutine::deferredRunsCallbacksInOrderAndLateOnesAtOnce()
{
    Deferred<int> d;
    QList<int> seen;
    d.addCallback([&](const int &v) { seen << v; });
    const int second = d.addCallback([&](const int &v) { seen << v * 10; });
    d.addCallback([&](const int &v) { seen << v * 100; });
    d.remove(second);
    d.remove(12345);
    QVERIFY(seen.isEmpty());
    d.callback(2);
    QCOMPARE(seen, (QList<int>{2, 200}));
    d.addCallback([&](const int &v) { seen << -v; });
    QCOMPARE(seen, (QList<int>{2, 200, -2}));
}

// Trace: cb1 throws, so the chain passes to the errback of the next pair, eb2, and not to eb1 in
// the same pair. eb2 returns normally, so the third pair runs its callback, cb3.
void tst_Coroutine::deferredErrbackFollowsAThrowingCallback()
{
    Deferred<int> d;
    QStringList seen;
    d.addCallbacks([&](const int &) { seen << "cb1"; throw std::runtime_error("x"); },
                   [&](const int &) { seen << "eb1"; });
    d.addCallbacks([&](const int &) { seen << "cb2"; }, [&](const int &) { seen << "eb2"; });
    d.addCallbacks([&](const int &) { seen << "cb3"; }, [&](const int &) { seen << "eb3"; });
    d.callback(1);
    QCOMPARE(seen, (QStringList{"cb1", "eb2", "cb3"}));
}

void tst_Coroutine::debugOutput_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("unnamed") << QString();
    QTest::newRow("named") << QStringLiteral("worker");
}

// An unnamed coroutine prints the fixed label with its id, and a named one prints its name
// instead. In both cases the id is the object's address.
void tst_Coroutine::debugOutput()
{
    QFETCH(QString, name);
    Coroutine c;
    c.setObjectName(name);
    QString text;
    QDebug(&text) << &c;
    const QString expected = name.isEmpty() ? QStringLiteral("BaseCourtine(id=%1)").arg(c.id())
                                            : QStringLiteral("%1(id=%2)").arg(name).arg(c.id());
    QCOMPARE(text.trimmed(), expected);
    QCOMPARE(c.id(), reinterpret_cast<quintptr>(&c));
}

// The main coroutine exists before any spawn and is already Started. `Coroutine::current()` is
// expected to be null while running on it.
void tst_Coroutine::mainCoroutineIsNamedAndStarted()
{
    BaseCoroutine *main = BaseCoroutine::current();
    QVERIFY(main);
    QCOMPARE(main->objectName(), QStringLiteral("main_coroutine"));
    QCOMPARE(main->state(), BaseCoroutine::Started);
    QCOMPARE(currentCoroutine().get(false), main);
    QVERIFY(!Coroutine::current());
}

// Each `ping.yield()` from main runs one step of the body, which yields straight back to main.
// `started` fires once, on the first switch. `finished` fires only on the fourth resume, when
// `run()` returns.
void tst_Coroutine::switchesBackAndForthByHand()
{
    BaseCoroutine *main = BaseCoroutine::current();
    PingCoroutine ping(main);
    int started = 0, finished = 0;
    ping.started.addCallback([&](BaseCoroutine *c) {
        QCOMPARE(c, &ping);
        QCOMPARE(BaseCoroutine::current(), &ping);
        ++started;
    });
    ping.finished.addCallback([&](BaseCoroutine *) { ++finished; });
    QCOMPARE(ping.state(), BaseCoroutine::Initialized);
    for (int i = 1; i <= 3; ++i) {
        QVERIFY(ping.yield());
        QCOMPARE(ping.steps, i);
        QCOMPARE(ping.state(), BaseCoroutine::Started);
        QCOMPARE(BaseCoroutine::current(), main);
    }
    QCOMPARE(started, 1);
    QCOMPARE(finished, 0);
    QVERIFY(ping.yield());  // the body returns; cleanup() switches to previous
    QCOMPARE(finished, 1);
    QVERIFY(ping.isFinished());
    // Once finished, a further yield is refused with a warning and returns false.
    QTest::ignoreMessage(QtWarningMsg, "invalid coroutine state.");
    QVERIFY(!ping.yield());
}

void tst_Coroutine::yieldToMyselfIsRefused_data()
{
    QTest::addColumn<bool>("spawned");
    QTest::newRow("main coroutine") << false;
    QTest::newRow("spawned coroutine") << true;
}

// `result` starts as true, so the test fails unless the yield to the current coroutine really
// happens and returns false. This is tried both from main and from inside a spawned coroutine.
void tst_Coroutine::yieldToMyselfIsRefused()
{
    QFETCH(bool, spawned);
    bool result = true;
    auto yieldToSelf = [&] {
        QTest::ignoreMessage(QtWarningMsg, "yield to myself. did you call blocking functions in eventloop?");
        result = BaseCoroutine::current()->yield();
    };
    if (spawned) {
        // `join()` from main keeps running the event loop until the coroutine has finished.
        QSharedPointer<Coroutine> c(Coroutine::spawn(yieldToSelf));
        QVERIFY(c->join());
    } else {
        yieldToSelf();
    }
    QVERIFY(!result);
}

// `spawn` only schedules the body: it has not run yet and the state is Initialized. `join()`
// drives it to Joined, and a second `join()` on a joined coroutine still returns true.
void tst_Coroutine::spawnRunsBodyOnALaterPass()
{
    int ran = 0;
    QSharedPointer<Coroutine> c(Coroutine::spawn([&] {
        ++ran;
        QVERIFY(Coroutine::current());
        QCOMPARE(Coroutine::current()->state(), BaseCoroutine::Started);
    }));
    QCOMPARE(ran, 0);
    QCOMPARE(c->state(), BaseCoroutine::Initialized);
    QVERIFY(c->join());
    QCOMPARE(ran, 1);
    QCOMPARE(c->state(), BaseCoroutine::Joined);
    QVERIFY(c->join());
}

// A kill before the first switch marks it Stopped. Letting the loop drain its pending work shows
// that the scheduled start never runs the body and never fires finished.
void tst_Coroutine::killBeforeStartNeverRunsBody()
{
    bool ran = false;
    int finished = 0;
    QSharedPointer<Coroutine> c(Coroutine::spawn([&] { ran = true; }));
    c->finished.addCallback([&](BaseCoroutine *) { ++finished; });
    c->kill();
    QCOMPARE(c->state(), BaseCoroutine::Stopped);
    QVERIFY(c->join());
    QVERIFY(ovixtest::runLoopUntil([] { return EventLoopCoroutine::get()->pendingCount() == 0; }));
    QVERIFY(!ran);
    QCOMPARE(finished, 0);
}

// The kill arrives as `CoroutineExitException` thrown out of `msleep`. Rethrowing lets the
// coroutine end as an exit, not as an unhandled error.
void tst_Coroutine::killDuringMsleepEndsTheSleep()
{
    bool woke = false, killed = false;
    QSharedPointer<Coroutine> c(Coroutine::spawn([&] {
        try {
            Coroutine::msleep(60 * 1000);
            woke = true;
        } catch (const CoroutineExitException &) {
            killed = true;
            throw;
        }
    }));
    QVERIFY(ovixtest::runLoopUntil([&] { return c->isRunning(); }));
    c->kill();
    QVERIFY(c->join());
    QVERIFY(killed);
    QVERIFY(!woke);
    // The sleep call is cancelled, not left to fire in a minute.
    QCOMPARE(EventLoopCoroutine::get()->pendingCount(), 0);
}

// A non-exit exception leaves the coroutine Initialized. The body still starts and meets the
// exception at its first switch point, the sleep, as the step list shows.
void tst_Coroutine::nonExitExceptionIntoUnstartedCoroutineRunsItFirst()
{
    QStringList steps;
    QSharedPointer<Coroutine> c(Coroutine::spawn([&] {
        steps << "body";
        try {
            Coroutine::msleep(60 * 1000);
            steps << "slept";
        } catch (const TimeoutException &) {
            steps << "timeout";
        }
    }));
    c->kill(new TimeoutException());
    QCOMPARE(c->state(), BaseCoroutine::Initialized);
    QVERIFY(c->join());
    QCOMPARE(steps, (QStringList{"body", "timeout"}));
}

// A finished coroutine refuses `raise()` with a warning, and `kill()` leaves its Joined state
// unchanged.
void tst_Coroutine::raiseIntoFinishedCoroutineFails()
{
    QSharedPointer<Coroutine> c(Coroutine::spawn([] {}));
    QVERIFY(c->join());
    QTest::ignoreMessage(QtWarningMsg, "coroutine is stopped.");
    QVERIFY(!c->raise(new CoroutineExitException()));
    c->kill();  // a kill of a finished coroutine just drops the exception
    QCOMPARE(c->state(), BaseCoroutine::Joined);
}

void tst_Coroutine::raiseNullExceptionFails()
{
    QSharedPointer<Coroutine> c(Coroutine::spawn([] { Coroutine::msleep(60 * 1000); }));
    QVERIFY(ovixtest::runLoopUntil([&] { return c->isRunning(); }));
    QTest::ignoreMessage(QtWarningMsg, "can not kill coroutine with null exception.");
    QVERIFY(!c->raise(nullptr));
    // Nobody runs the event loop here: the ending coroutine must know where
    // to go back to.
    c->setPrevious(BaseCoroutine::current());
    // The exit is delivered at once: the coroutine ends and switches back before `raise()`
    // returns.
    QVERIFY(c->raise(new CoroutineExitException()));
    QVERIFY(c->isFinished());
}

// An exception escaping the body is logged as a warning, and the coroutine still ends normally
// enough for finished to fire once and `join()` to return true.
void tst_Coroutine::unhandledStdExceptionIsLoggedAndCoroutineEnds()
{
    int finished = 0;
    QSharedPointer<Coroutine> c(Coroutine::spawn([] { throw std::runtime_error("boom"); }));
    c->finished.addCallback([&](BaseCoroutine *) { ++finished; });
    QTest::ignoreMessage(QtWarningMsg, "coroutine throw a unhandled exception.");
    QVERIFY(c->join());
    QCOMPARE(finished, 1);
}

// finished has already fired, so a callback added now runs immediately with the coroutine pointer.
void tst_Coroutine::finishedCallbackAddedLateRunsAtOnce()
{
    QSharedPointer<Coroutine> c(Coroutine::spawn([] {}));
    QVERIFY(c->join());
    BaseCoroutine *seen = nullptr;
    c->finished.addCallback([&](BaseCoroutine *x) { seen = x; });
    QCOMPARE(seen, c.data());
}

// `joiner` blocks inside `sleeper->join()` and resumes only after `sleeper` has finished, so
// "sleeper" is always recorded first.
void tst_Coroutine::joinFromAnotherCoroutineWaits()
{
    QStringList order;
    QSharedPointer<Coroutine> sleeper(Coroutine::spawn([&] {
        Coroutine::msleep(20);
        order << "sleeper";
    }));
    QSharedPointer<Coroutine> joiner(Coroutine::spawn([&] {
        QVERIFY(sleeper->join());
        order << "joiner";
    }));
    QVERIFY(joiner->join());
    QCOMPARE(order, (QStringList{"sleeper", "joiner"}));
    QCOMPARE(sleeper->state(), BaseCoroutine::Joined);
}

// On a coroutine that has not started, `cancelStart()` acts like a kill: it is Stopped and the
// body never runs.
void tst_Coroutine::cancelStartMarksUnstartedCoroutineFinished()
{
    bool ran = false;
    QSharedPointer<Coroutine> c(Coroutine::spawn([&] { ran = true; }));
    c->cancelStart();
    QCOMPARE(c->state(), BaseCoroutine::Stopped);
    QVERIFY(c->join());
    QVERIFY(ovixtest::runLoopUntil([] { return EventLoopCoroutine::get()->pendingCount() == 0; }));
    QVERIFY(!ran);
}

// On a coroutine that is already running, `cancelStart()` kills it inside `msleep`, so the line
// after the sleep never runs.
void tst_Coroutine::cancelStartKillsRunningCoroutine()
{
    bool woke = false;
    QSharedPointer<Coroutine> c(Coroutine::spawn([&] {
        Coroutine::msleep(60 * 1000);
        woke = true;
    }));
    QVERIFY(ovixtest::runLoopUntil([&] { return c->isRunning(); }));
    c->cancelStart();
    QVERIFY(c->join());
    QVERIFY(!woke);
}

// Starting twice before `join()`, and once more after it, still runs the body only once.
void tst_Coroutine::startTwiceRunsOnce()
{
    int ran = 0;
    QSharedPointer<Coroutine> c(Coroutine::spawn([&] { ++ran; }));
    c->start();
    c->start();
    QVERIFY(c->join());
    c->start();
    QVERIFY(ovixtest::runLoopUntil([] { return EventLoopCoroutine::get()->pendingCount() == 0; }));
    QCOMPARE(ran, 1);
}

// Not spawned, so it must be started by hand before `join()`.
void tst_Coroutine::coroutineRunsObjectSlot()
{
    SlotTarget target;
    Coroutine c(&target, "work");
    c.start();
    QVERIFY(c.join());
    QCOMPARE(target.calls, 1);
}

// After `reset`, the lambda's copy is the last strong reference to token, so `weak` stays alive
// until the body ends and the function is released.
void tst_Coroutine::spawnReleasesCapturesWhenBodyEnds()
{
    QSharedPointer<int> token(new int(7));
    QWeakPointer<int> weak = token;
    QSharedPointer<Coroutine> c(Coroutine::spawn([token] { Q_UNUSED(token); }));
    token.reset();
    QVERIFY(!weak.isNull());
    QVERIFY(c->join());
    // The coroutine object is still alive, its function's captures are not.
    QVERIFY(weak.isNull());
}

// The 60000 ms limit gives all 40000 coroutines time to run. The group must also end empty, so
// finished coroutines are removed from it.
void tst_Coroutine::manySequentialCoroutinesReuseStacks()
{
    // Far more coroutines than the system allows stack mappings at once, only
    // possible if finished stacks go back for reuse right away.
    CoroutineGroup group;
    int ran = 0;
    for (int i = 0; i < 40000; ++i)
        group.spawn([&] { ++ran; });
    QVERIFY(ovixtest::runLoopUntil([&] { return ran == 40000 && group.isEmpty(); }, 60000));
}

// Each frame holds a 512-byte volatile buffer, reads the caller's buffer and adds a value after
// the call returns. This stops the compiler from turning the recursion into a loop or dropping
// frames. The depth limit is far beyond what the stack can hold, so the stack runs out first.
static int recurse(volatile char *p, int depth)
{
    volatile char buffer[512];
    buffer[0] = char(depth);
    buffer[511] = *p;
    if (depth > 100000000)
        return buffer[0];
    return recurse(buffer, depth + 1) + buffer[511];
}

// Set by the coroutine body to the address of a local near the top of its stack, and read by the
// signal handler.
static volatile char *stackTop = nullptr;

// Measures how far the faulting address lies below `stackTop`. A distance from 256 KiB-4096 to 256
// KiB+8192 counts as the guard page: for example, a fault 256 KiB+100 below the top exits with 42,
// and any other fault exits with 43. `_exit` is used because it is async-signal-safe.
static void overflowHandler(int, siginfo_t *info, void *)
{
    const char *addr = static_cast<const char *>(info->si_addr);
    const char *top = const_cast<const char *>(stackTop);
    const ptrdiff_t below = top - addr;
    // 256 KiB of stack, then the guard page right under it.
    const bool inGuard = below >= 256 * 1024 - 4096 && below <= 256 * 1024 + 2 * 4096;
    _exit(inGuard ? 42 : 43);
}

// The handler needs its own alternate stack, registered with `SA_ONSTACK`, because the overflowed
// coroutine stack has no room left to run it. Both `SIGSEGV` and `SIGBUS` are caught, since either
// can report a hit on a guard page. Returning 1 means the body ended without any fault.
static int overflowChild()
{
    static char altStack[64 * 1024];
    stack_t ss;
    std::memset(&ss, 0, sizeof(ss));
    ss.ss_sp = altStack;
    ss.ss_size = sizeof(altStack);
    sigaltstack(&ss, nullptr);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = overflowHandler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigaction(SIGSEGV, &sa, nullptr);
    sigaction(SIGBUS, &sa, nullptr);
    QSharedPointer<Coroutine> c(Coroutine::spawn([] {
        volatile char here = 0;
        stackTop = &here;
        recurse(&here, 0);
    }));
    c->join();
    return 1;
}

// The overflow runs in a child process, so the crash cannot take down this test run. A normal exit
// with code 42 shows that the handler saw the fault inside the guard window.
void tst_Coroutine::stackOverflowHitsGuardPage()
{
#ifdef OVIX_COROUTINE_ASAN
    QSKIP("AddressSanitizer reports the overflow itself");
#endif
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--overflow-child")});
    QVERIFY(child.waitForFinished(30000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 42);
}

// `QCoreApplication` is created first, so `applicationFilePath()` works for the child, and the
// child flag is checked before QTest can parse the arguments.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc > 1 && qstrcmp(argv[1], "--overflow-child") == 0)
        return overflowChild();
    tst_Coroutine tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_coroutine.moc"
