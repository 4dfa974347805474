/*
 * Qt Test suite for ovix's event loop coroutine, covering the order of `callLater` calls,
 * cancellation, repeating calls, sleeps and `Timeout`, descriptor watchers, queuing from other
 * threads, spinning under GLib, `startQtLoop`, and loops that end with their thread. Most tests
 * queue work on the loop, then drive it through `ovixtest::runLoopUntil` or by joining spawned
 * coroutines, and assert the order or count of what ran. `cleanup` checks `OVIX_VERIFY_CLEAN`
 * after every test function. `main` either runs the suite under a `QCoreApplication` or, given
 * `--no-application`, calls `startQtLoop` with no application, so that
 * `startQtLoopWithoutApplicationIsFatal` can watch that child process fail.
 */
#include "common/coroutine_check.h"

#include "ovix/coroutine.h"
#include "ovix/coroutine_utils.h"
#include "ovix/eventloop.h"
#include "ovix/locks.h"

#include <QtCore/qabstracteventdispatcher.h>
#include <QtCore/qcoreapplication.h>
#include <QtCore/qelapsedtimer.h>
#include <QtCore/qprocess.h>
#include <QtCore/qscopeguard.h>
#include <QtCore/qthread.h>
#include <QtCore/qtimer.h>
#include <QtTest/qtest.h>

#include <thread>

#include <glib.h>

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

using namespace ovix;

namespace {

// Counts the custom events delivered to it, so a test can tell whether an event posted while
// coroutines sleep was dispatched.
class EventCounter : public QObject
{
public:
    int events = 0;

protected:
    // Every custom event counts, whatever its type.
    void customEvent(QEvent *) override { ++events; }
};

// A connected pair of Unix stream sockets, closed at the end of the test.
struct SocketPair
{
    int fds[2] = {-1, -1};
    // The sockets are non-blocking, so `recv` on an empty socket returns at once instead of
    // stalling the thread that runs the loop. If `socketpair` fails, both descriptors stay -1.
    SocketPair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds); }
    ~SocketPair()
    {
        ::close(fds[0]);
        ::close(fds[1]);
    }
};

} // namespace

class tst_EventLoop : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test calls this slot after each test function, so every test must leave the loop in the
    // state `OVIX_VERIFY_CLEAN` expects.
    void cleanup() { OVIX_VERIFY_CLEAN(); }

    void callsRunByDueTimeThenByOrder_data();
    void callsRunByDueTimeThenByOrder();
    void zeroDelayCallNeverRunsInsideCallLater();
    void zeroDelayCallsRunInNestedLoops_data();
    void zeroDelayCallsRunInNestedLoops();
    void cancelCallIgnoresIdsThatNameNothing_data();
    void cancelCallIgnoresIdsThatNameNothing();
    void cancelCallPreventsTheCall_data();
    void cancelCallPreventsTheCall();
    void callCancellingItselfHasNoEffect();
    void repeatedCallFiresUntilCancelled();
    void repeatedCallMayCancelItself();
    void msleepZeroResumesOnNextPass();
    void msleepWaitsAtLeastTheTime();
    void timeoutInterruptsSleep();
    void timeoutThatNeverFires_data();
    void timeoutThatNeverFires();
    void destroyedTimeoutDoesNotFire();
    void timeoutRestartPostponesIt();
    void ioWatcherWakesOnReadable();
    void quietCallsLeaveReadableDescriptorsTheirTurn();
    void checkBeforeNextPassRunsWhoeverRunsTheLoop();
    void triggerIoWatchersWakesEveryWaiter();
    void readyDescriptorDoesNotInterruptAnotherWait();
    void spinningGivesWayToSleepAndTimers();
    void callLaterThreadSafeFromAnotherThread();
    void callInEventLoopAsyncRunsOnTheLoop();
    void debugOutputOfLoop();
    void startQtLoopRunsTimersAndPostedEventsWhileCoroutinesSleep();
    void chainOfZeroDelayCallsLeavesTimersTheirTurn_data();
    void chainOfZeroDelayCallsLeavesTimersTheirTurn();
    void threadEndingWithCallsQueued_data();
    void threadEndingWithCallsQueued();
    void blockingCallOnTheLoopCoroutineIsRefused_data();
    void blockingCallOnTheLoopCoroutineIsRefused();
    void startQtLoopWithoutApplicationIsFatal();
};

// Each non-negative delay queues one call named by the next letter, and `expected` is the order
// the names must appear in. Example, "mixed": a=10, b=0, c=10, d=0; the zero-delay calls b and d
// run first in the order they were made, then a and c share a due time and keep their order,
// giving "bdac".
void tst_EventLoop::callsRunByDueTimeThenByOrder_data()
{
    QTest::addColumn<QList<int>>("delays");
    QTest::addColumn<QString>("expected");
    QTest::newRow("zero delays in order made") << QList<int>{0, 0, 0} << "abc";
    QTest::newRow("equal delays in order made") << QList<int>{5, 5, 5} << "abc";
    QTest::newRow("shorter first") << QList<int>{30, 5, 0} << "cba";
    QTest::newRow("mixed") << QList<int>{10, 0, 10, 0} << "bdac";
    // A negative entry is that many milliseconds of work between two calls.
    QTest::newRow("zero delay made after a timed call fell due") << QList<int>{0, 1, -5, 0} << "abc";
    // a=1, b=0, then 5 ms of busy work, then c=0 and d=0: b was queued first with no delay and
    // runs first, a fell due before c and d were made so it runs next, giving "bacd".
    QTest::newRow("zero delays on both sides of a due one") << QList<int>{1, 0, -5, 0, 0} << "bacd";
}

// Runs the whole sequence without yielding, so the loop sees every call only after all of them
// exist and the busy gaps have passed.
void tst_EventLoop::callsRunByDueTimeThenByOrder()
{
    QFETCH(QList<int>, delays);
    QFETCH(QString, expected);
    EventLoopCoroutine *loop = EventLoopCoroutine::get();
    QString seen;
    char next = 'a';
    for (int delay : delays) {
        if (delay < 0) {
            QElapsedTimer busy;
            busy.start();
            // A busy wait rather than a sleep, because a sleep would give the loop a chance to run
            // the calls queued so far.
            while (!busy.hasExpired(-delay)) { }
            continue;
        }
        // Letters go only to real calls: negative entries take none, so a,b,c,… stay contiguous.
        const QChar name(next++);
        loop->callLater(quint32(delay), new LambdaFunctor([&seen, name] { seen += name; }));
    }
    // Stops once as many calls have run as `expected` has letters; the comparison after it then
    // checks their order.
    QVERIFY(ovixtest::runLoopUntil([&] { return seen.size() == expected.size(); }));
    QCOMPARE(seen, expected);
}

// `callLater` must return a positive id and queue the call without running it before it returns.
void tst_EventLoop::zeroDelayCallNeverRunsInsideCallLater()
{
    EventLoopCoroutine *loop = EventLoopCoroutine::get();
    int ran = 0;
    const int id = loop->callLater(0, new LambdaFunctor([&] { ++ran; }));
    QVERIFY(id > 0);
    QCOMPARE(ran, 0);
    QVERIFY(ovixtest::runLoopUntil([&] { return ran == 1; }));
    // Calls made while a pass runs wait for the next pass.
    QStringList order;
    loop->callLater(0, new LambdaFunctor([&] {
        order << "first";
        // Queued while the first call runs, so it lands in the next pass; that is why "first-end"
        // comes before "chained".
        loop->callLater(0, new LambdaFunctor([&] { order << "chained"; }));
        order << "first-end";
    }));
    QVERIFY(ovixtest::runLoopUntil([&] { return order.size() == 3; }));
    QCOMPARE(order, (QStringList{"first", "first-end", "chained"}));
}

// `nested` chooses which blocking wait `body` performs; `queued` tells whether `body` is queued
// with `callInEventLoopAsync` or run directly on the main coroutine.
void tst_EventLoop::zeroDelayCallsRunInNestedLoops_data()
{
    QTest::addColumn<QString>("nested");
    QTest::addColumn<bool>("queued");
    // Entered from a function queued on the loop, which runs as one of the
    // loop's own zero-delay calls.
    QTest::newRow("event loop") << "event loop" << true;
    QTest::newRow("event loop waiting for a later call of the same pass") << "same pass" << true;
    QTest::newRow("join") << "join" << true;
    QTest::newRow("replace by name") << "replace" << true;
    // The main coroutine resumed from a pass run on the loop's own stack.
    QTest::newRow("join after waiting on an event") << "event then join" << false;
    // Queued by a coroutine that a readable socket woke: the calls run right
    // after that notifier, with its dispatch still on the stack.
    QTest::newRow("event loop entered after a socket event") << "after socket" << false;
}

// Every variant must see zero-delay calls still run while the blocking wait inside `body` holds
// the stack. `done` marks that `body` got past its wait, and `seen` shows which coroutine steps
// ran.
void tst_EventLoop::zeroDelayCallsRunInNestedLoops()
{
    QFETCH(QString, nested);
    QFETCH(bool, queued);
    ovixtest::HangGuard guard;
    CoroutineGroup group;
    QStringList seen;
    QEventLoop *running = nullptr;
    bool done = false;
    // The replace variant needs a long-sleeping "job" to be running already, so that `body` has
    // something to replace under that name.
    if (nested == "replace") {
        group.spawnWithName("job", [] { Coroutine::msleep(60 * 1000); });
        QVERIFY(ovixtest::runLoopUntil([&] { return group.get("job")->isRunning(); }));
    }
    auto body = [&] {
        if (nested == "event loop") {
            QEventLoop loop;
            group.spawn([&] {
                seen << "started";
                Coroutine::msleep(0);
                seen << "woken";
                loop.quit();
            });
            // The spawned coroutine's `msleep(0)` resumes only if the loop keeps passing while
            // this nested `QEventLoop` runs; its `quit` ends the wait.
            loop.exec();
        } else if (nested == "same pass") {
            QEventLoop loop;
            running = &loop;
            // Left only by the second queued call, which quits `running`; that call sits in the
            // same pass as the one running `body`.
            loop.exec();
            running = nullptr;
        } else if (nested == "join") {
            QSharedPointer<Coroutine> c(Coroutine::spawn([&] {
                seen << "started";
                Coroutine::msleep(0);
                seen << "woken";
            }));
            // The join waits on a coroutine that yields once with `msleep(0)`, so it returns only
            // if zero-delay wakeups are still served during the join.
            QVERIFY(c->join());
        } else if (nested == "replace") {
            // Spawns a second "job" under the same name with the last argument set, and the join
            // then waits for that replacement.
            group.spawnWithName("job", [&] { seen << "replaced"; }, true);
            QVERIFY(group.join("job"));
        } else {
            Event event;
            group.spawn([&] { event.set(); });
            // Waiting on an event set by another coroutine lets the loop's own stack resume the
            // main coroutine; the join that follows then runs from there.
            QVERIFY(event.wait());
            QSharedPointer<Coroutine> c(Coroutine::spawn([&] {
                Coroutine::msleep(0);
                seen << "woken";
            }));
            QVERIFY(c->join());
        }
        done = true;
    };
    // The socket variant queues `body` from a coroutine woken by a readable descriptor, so the
    // nested loop starts with that wakeup's dispatch still on the stack.
    if (nested == "after socket") {
        int fds[2];
        QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
        group.spawn([&] {
            ScopedIoWatcher watcher(EventLoopCoroutine::Read, fds[0]);
            QVERIFY(watcher.start());
            // `nested` is captured by reference, so switching it here makes `body` take its
            // event-loop branch when it later runs.
            nested = QStringLiteral("event loop");
            callInEventLoopAsync(body);
        });
        // The byte makes `fds[0]` readable, which ends `watcher.start()` in the spawned coroutine.
        QCOMPARE(::write(fds[1], "x", 1), ssize_t(1));
        // The bound is 60 s, and the wait also stops once `guard.fired()` is true; the checks
        // below turn that into a failure rather than a hang.
        QVERIFY(ovixtest::runLoopUntil([&] { return done || guard.fired(); }, 60 * 1000));
        ::close(fds[0]);
        ::close(fds[1]);
    } else if (queued) {
        callInEventLoopAsync(body);
        // Queued right behind `body`, in the same pass, so it can quit the nested loop only if
        // calls from that pass keep running inside it.
        if (nested == "same pass") {
            callInEventLoopAsync([&] {
                seen << "later call";
                if (running)
                    running->quit();
            });
        }
        QVERIFY(ovixtest::runLoopUntil([&] { return done || guard.fired(); }, 60 * 1000));
    } else {
        // Not queued: the main coroutine itself enters the blocking wait.
        body();
    }
    QVERIFY(!guard.fired());
    QVERIFY(done);
    QVERIFY(!seen.isEmpty());
    group.joinall();
}

// Ids that were never handed out: zero, a negative one, and a large positive one.
void tst_EventLoop::cancelCallIgnoresIdsThatNameNothing_data()
{
    QTest::addColumn<int>("id");
    QTest::newRow("zero") << 0;
    QTest::newRow("negative") << -1;
    QTest::newRow("never issued") << 0x7ffffff0;
}

// Cancelling an id that names nothing, or one whose call already ran, must not touch the call
// still pending: `other` must still run, and `ran` must stay at 1.
void tst_EventLoop::cancelCallIgnoresIdsThatNameNothing()
{
    QFETCH(int, id);
    EventLoopCoroutine *loop = EventLoopCoroutine::get();
    int ran = 0;
    const int fired = loop->callLater(0, new LambdaFunctor([&] { ++ran; }));
    QVERIFY(ovixtest::runLoopUntil([&] { return ran == 1; }));
    int other = 0;
    loop->callLater(1, new LambdaFunctor([&] { ++other; }));
    loop->cancelCall(id);
    loop->cancelCall(fired);
    QVERIFY(ovixtest::runLoopUntil([&] { return other == 1; }));
    QCOMPARE(ran, 1);
}

void tst_EventLoop::cancelCallPreventsTheCall_data()
{
    QTest::addColumn<int>("delay");
    QTest::newRow("zero delay") << 0;
    QTest::newRow("timed") << 5;
}

// The second call is due 5 ms after the cancelled one, so by the time it runs the loop has passed
// the cancelled call's due time.
void tst_EventLoop::cancelCallPreventsTheCall()
{
    QFETCH(int, delay);
    EventLoopCoroutine *loop = EventLoopCoroutine::get();
    bool cancelledRan = false, otherRan = false;
    const int id = loop->callLater(quint32(delay), new LambdaFunctor([&] { cancelledRan = true; }));
    loop->callLater(quint32(delay) + 5, new LambdaFunctor([&] { otherRan = true; }));
    loop->cancelCall(id);
    QVERIFY(ovixtest::runLoopUntil([&] { return otherRan; }));
    QVERIFY(!cancelledRan);
}

// `id` and `victim` are read through references when the call runs, after both `callLater` calls
// have returned, so they hold real ids by then.
void tst_EventLoop::callCancellingItselfHasNoEffect()
{
    EventLoopCoroutine *loop = EventLoopCoroutine::get();
    int id = 0, ran = 0, later = 0;
    // The second call of the pass is cancelled by the first one.
    int victim = 0;
    // Cancelling itself while it runs changes nothing, but cancelling `victim`, the next call of
    // the same pass, stops that call.
    id = loop->callLater(0, new LambdaFunctor([&] {
        ++ran;
        loop->cancelCall(id);
        loop->cancelCall(victim);
    }));
    victim = loop->callLater(0, new LambdaFunctor([&] { ++later; }));
    // A pending count of zero shows that nothing was left queued, including the victim.
    QVERIFY(ovixtest::runLoopUntil([&] { return ran == 1 && loop->pendingCount() == 0; }));
    QCOMPARE(later, 0);
}

void tst_EventLoop::repeatedCallFiresUntilCancelled()
{
    EventLoopCoroutine *loop = EventLoopCoroutine::get();
    int fired = 0;
    // Repeats every 2 ms; three firings prove it fires more than once.
    const int id = loop->callRepeat(2, new LambdaFunctor([&] { ++fired; }));
    QVERIFY(ovixtest::runLoopUntil([&] { return fired >= 3; }));
    loop->cancelCall(id);
    const int atCancel = fired;
    // 20 ms is about ten periods with no firing after the cancel.
    QTest::qWait(20);
    QCOMPARE(fired, atCancel);
}

void tst_EventLoop::repeatedCallMayCancelItself()
{
    EventLoopCoroutine *loop = EventLoopCoroutine::get();
    int fired = 0;
    int id = 0;
    // The third firing cancels the repeat from inside its own call. The pending count falling to
    // zero shows that the repeat is not queued again, and the count must stop at exactly 3.
    id = loop->callRepeat(1, new LambdaFunctor([&] {
        if (++fired == 3)
            loop->cancelCall(id);
    }));
    QVERIFY(ovixtest::runLoopUntil([&] { return loop->pendingCount() == 0; }));
    QCOMPARE(fired, 3);
}

// `msleep(0)` gives way to `b`, which is ready, and resumes `a` on a later pass, giving "a1", "b",
// "a2".
void tst_EventLoop::msleepZeroResumesOnNextPass()
{
    QStringList order;
    QSharedPointer<Coroutine> a(Coroutine::spawn([&] {
        order << "a1";
        Coroutine::msleep(0);
        order << "a2";
    }));
    QSharedPointer<Coroutine> b(Coroutine::spawn([&] { order << "b"; }));
    QVERIFY(a->join());
    QVERIFY(b->join());
    QCOMPARE(order, (QStringList{"a1", "b", "a2"}));
}

void tst_EventLoop::msleepWaitsAtLeastTheTime()
{
    QElapsedTimer timer;
    QSharedPointer<Coroutine> c(Coroutine::spawn([&] {
        timer.start();
        // `sleep` takes seconds: 0.03 is 30 ms.
        Coroutine::sleep(0.03f);
    }));
    QVERIFY(c->join());
    // 29 rather than 30 leaves room for `QElapsedTimer` rounding down to whole milliseconds.
    QVERIFY2(timer.elapsed() >= 29, qPrintable(QString::number(timer.elapsed())));
}

void tst_EventLoop::timeoutInterruptsSleep()
{
    bool timedOut = false, woke = false;
    QSharedPointer<Coroutine> c(Coroutine::spawn([&] {
        try {
            // A 20 ms timeout must break the 60 s sleep by throwing `TimeoutException` out of
            // `msleep`, so `woke` is never set.
            Timeout timeout(0.02f);
            Coroutine::msleep(60 * 1000);
            woke = true;
        } catch (const TimeoutException &) {
            timedOut = true;
        }
    }));
    QVERIFY(c->join());
    QVERIFY(timedOut);
    QVERIFY(!woke);
}

void tst_EventLoop::timeoutThatNeverFires_data()
{
    QTest::addColumn<float>("seconds");
    QTest::newRow("zero") << 0.0f;
    QTest::newRow("negative") << -1.0f;
}

// A zero or negative length leaves `msecs` and `timeoutId` at 0, meaning no timer is set, so the
// 20 ms sleep completes without an exception.
void tst_EventLoop::timeoutThatNeverFires()
{
    QFETCH(float, seconds);
    bool timedOut = false;
    QSharedPointer<Coroutine> c(Coroutine::spawn([&] {
        try {
            Timeout timeout(seconds);
            QCOMPARE(timeout.msecs, 0);
            QCOMPARE(timeout.timeoutId, 0);
            Coroutine::msleep(20);
        } catch (const TimeoutException &) {
            timedOut = true;
        }
    }));
    QVERIFY(c->join());
    QVERIFY(!timedOut);
}

void tst_EventLoop::destroyedTimeoutDoesNotFire()
{
    bool timedOut = false;
    QSharedPointer<Coroutine> c(Coroutine::spawn([&] {
        try {
            {
                // Destroyed at the end of this block, before its 10 ms are up; the 30 ms sleep
                // after it passes that due time without a throw.
                Timeout timeout(10u, 0);
                QCOMPARE(timeout.msecs, 10);
            }
            Coroutine::msleep(30);
        } catch (const TimeoutException &) {
            timedOut = true;
        }
    }));
    QVERIFY(c->join());
    QVERIFY(!timedOut);
}

// Each `restart` comes 20 ms into a 40 ms timeout and pushes it back, so 80 ms of sleeping in all
// never trips it.
void tst_EventLoop::timeoutRestartPostponesIt()
{
    int slept = 0;
    bool timedOut = false;
    QSharedPointer<Coroutine> c(Coroutine::spawn([&] {
        try {
            Timeout timeout(40u, 0);
            for (int i = 0; i < 4; ++i) {
                Coroutine::msleep(20);
                ++slept;
                timeout.restart();
            }
        } catch (const TimeoutException &) {
            timedOut = true;
        }
    }));
    QVERIFY(c->join());
    QCOMPARE(slept, 4);
    QVERIFY(!timedOut);
}

// The reader tries `recv` first and waits on the watcher only when the socket is empty, then tries
// again; the first bytes it gets end the coroutine.
void tst_EventLoop::ioWatcherWakesOnReadable()
{
    SocketPair pair;
    QVERIFY(pair.fds[0] >= 0);
    QByteArray received;
    QSharedPointer<Coroutine> reader(Coroutine::spawn([&] {
        ScopedIoWatcher watcher(EventLoopCoroutine::Read, pair.fds[0]);
        char buf[16];
        for (;;) {
            const ssize_t n = ::recv(pair.fds[0], buf, sizeof(buf), 0);
            if (n > 0) {
                received.append(buf, int(n));
                return;
            }
            QVERIFY(watcher.start());
        }
    }));
    QVERIFY(ovixtest::runLoopUntil([&] { return reader->isRunning(); }));
    // A short pause with nothing sent checks that the reader stays blocked instead of returning
    // early.
    QTest::qWait(5);
    QVERIFY(received.isEmpty());
    QCOMPARE(::send(pair.fds[1], "ping", 4, 0), ssize_t(4));
    QVERIFY(reader->join());
    QCOMPARE(received, QByteArray("ping"));
}

// `passes` counts runs of the self-requeuing quiet call, and `wokenAt` records the pass count when
// the reader woke; the reader must wake within two passes of the send.
void tst_EventLoop::quietCallsLeaveReadableDescriptorsTheirTurn()
{
    // A pass of quiet calls may skip looking at the descriptors, but an
    // endless chain of them must not keep a readable one from its reader.
    SocketPair pair;
    int passes = 0;
    int wokenAt = -1;
    QSharedPointer<Coroutine> reader(Coroutine::spawn([&] {
        ScopedIoWatcher watcher(EventLoopCoroutine::Read, pair.fds[0]);
        QVERIFY(watcher.start());
        wokenAt = passes;
    }));
    QVERIFY(ovixtest::runLoopUntil([&] { return reader->isRunning(); }));
    EventLoopCoroutine *loop = EventLoopCoroutine::get();
    bool stop = false;
    // Each run queues a copy of itself with `callLaterQuietly` until `stop` is set, so the chain
    // never leaves a pass empty.
    std::function<void()> again = [&] {
        ++passes;
        if (!stop)
            loop->callLaterQuietly(new LambdaFunctor(again));
    };
    loop->callLaterQuietly(new LambdaFunctor(again));
    QVERIFY(ovixtest::runLoopUntil([&] { return passes > 10; }));
    QCOMPARE(::send(pair.fds[1], "x", 1, 0), ssize_t(1));
    const int sent = passes;
    // The bound of 1000 further passes keeps a failure from running the chain forever; `ended`
    // then tells whether it was the wakeup that ended the wait.
    const bool ended = ovixtest::runLoopUntil([&] { return wokenAt >= 0 || passes > sent + 1000; });
    stop = true;
    // The chain must drain after `stop`, so no call outlives the captured locals.
    QVERIFY(ovixtest::runLoopUntil([&] { return loop->pendingCount() == 0; }));
    QVERIFY(ended);
    QVERIFY(wokenAt - sent <= 2);
}

// A call queued with `callBeforeNextPass` must run exactly once, whether Qt's loop or another user
// of the thread's GLib context drives the next iteration.
void tst_EventLoop::checkBeforeNextPassRunsWhoeverRunsTheLoop()
{
    EventLoopCoroutine *loop = EventLoopCoroutine::get();
    int runs = 0;
    loop->callBeforeNextPass(new LambdaFunctor([&] { ++runs; }));
    if (QAbstractEventDispatcher::instance()->inherits("QEventDispatcherGlib")) {
        // A library iterating the thread's context itself, without Qt's loop.
        g_main_context_iteration(nullptr, FALSE);
        QCOMPARE(runs, 1);
    } else {
        QVERIFY(ovixtest::runLoopUntil([&] { return runs == 1; }));
    }
    // Once only.
    QVERIFY(ovixtest::runLoopUntil([&] { return loop->pendingCount() == 0; }));
    QCOMPARE(runs, 1);
}

// Three coroutines wait on one descriptor that never becomes readable; `triggerIoWatchers` must
// wake all three anyway.
void tst_EventLoop::triggerIoWatchersWakesEveryWaiter()
{
    SocketPair pair;
    int woken = 0;
    QList<QSharedPointer<Coroutine>> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters << QSharedPointer<Coroutine>(Coroutine::spawn([&] {
            ScopedIoWatcher watcher(EventLoopCoroutine::Read, pair.fds[0]);
            QVERIFY(watcher.start());
            ++woken;
        }));
    }
    QVERIFY(ovixtest::runLoopUntil([&] {
        return waiters[0]->isRunning() && waiters[1]->isRunning() && waiters[2]->isRunning();
    }));
    QCOMPARE(woken, 0);
    EventLoopCoroutine::get()->triggerIoWatchers(pair.fds[0]);
    // The trigger only schedules the wakeups; the waiters run on a later pass.
    QCOMPARE(woken, 0);  // not inside the call: on the next pass
    for (const QSharedPointer<Coroutine> &c : waiters)
        QVERIFY(c->join());
    QCOMPARE(woken, 3);
}

// The byte sent up front is never read, so the descriptor stays readable for the whole sleep that
// follows.
void tst_EventLoop::readyDescriptorDoesNotInterruptAnotherWait()
{
    SocketPair pair;
    QCOMPARE(::send(pair.fds[1], "x", 1, 0), ssize_t(1));
    qint64 slept = 0;
    QSharedPointer<Coroutine> c(Coroutine::spawn([&] {
        ScopedIoWatcher watcher(EventLoopCoroutine::Read, pair.fds[0]);
        QVERIFY(watcher.start());  // readable at once
        // The byte is still unread: the watcher must not resume the sleep.
        QElapsedTimer timer;
        timer.start();
        Coroutine::msleep(30);
        slept = timer.elapsed();
    }));
    QVERIFY(c->join());
    // A watcher that is still ready but no longer awaited must not cut the 30 ms sleep short.
    QVERIFY2(slept >= 29, qPrintable(QString::number(slept)));
}

namespace {

// CPU time used by the calling thread, in milliseconds. Example: 2 s and 345 678 901 ns give 2000
// + 345 = 2345.
qint64 threadCpuMsecs()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

// Spinning is switched on by a wait that a ready descriptor ends at once. The test restores the
// process-wide spin time on exit, whatever the outcome.
void tst_EventLoop::spinningGivesWayToSleepAndTimers()
{
    if (QCoreApplication::eventDispatcher()->inherits("QEventDispatcherUNIX"))
        QSKIP("spinning is done under the GLib dispatcher only");
    const int savedSpin = EventLoopCoroutine::spinTime();
    auto restore = qScopeGuard([savedSpin] { EventLoopCoroutine::setSpinTime(savedSpin); });
    SocketPair pair;
    // A wait that a ready descriptor ends at once turns spinning on.
    auto readyWait = [&] {
        QCOMPARE(::send(pair.fds[1], "x", 1, 0), ssize_t(1));
        QSharedPointer<Coroutine> c(Coroutine::spawn([&] {
            ScopedIoWatcher watcher(EventLoopCoroutine::Read, pair.fds[0]);
            QVERIFY(watcher.start());
            char byte;
            QCOMPARE(::recv(pair.fds[0], &byte, 1, 0), ssize_t(1));
        }));
        QVERIFY(c->join());
    };

    // `setSpinTime` clamps: -5 becomes 0 and 5000000 becomes 1000000.
    EventLoopCoroutine::setSpinTime(-5);
    QCOMPARE(EventLoopCoroutine::spinTime(), 0);
    EventLoopCoroutine::setSpinTime(5000000);
    QCOMPARE(EventLoopCoroutine::spinTime(), 1000000);

    // A timer due within the spin fires when due, not when the spin ends.
    EventLoopCoroutine::setSpinTime(1000000);
    readyWait();
    QElapsedTimer timer;
    timer.start();
    QSharedPointer<Coroutine> sleeper(Coroutine::spawn([] { Coroutine::msleep(20); }));
    QVERIFY(sleeper->join());
    // Even with the largest spin time, a 20 ms sleep must finish long before 600 ms.
    QVERIFY2(timer.elapsed() < 600, qPrintable(QString::number(timer.elapsed())));

    // Waits longer than the spin end spinning after the first: a loop woken
    // every 20 ms by a timer sleeps through its waits.
    EventLoopCoroutine::setSpinTime(15000);
    // 15 sleeps of 20 ms are about 300 ms of waiting; under 100 ms of thread CPU means the loop
    // slept through most of those waits instead of spinning.
    readyWait();
    const qint64 cpuBefore = threadCpuMsecs();
    QSharedPointer<Coroutine> ticker(Coroutine::spawn([] {
        for (int i = 0; i < 15; ++i)
            Coroutine::msleep(20);
    }));
    QVERIFY(ticker->join());
    const qint64 cpu = threadCpuMsecs() - cpuBefore;
    QVERIFY2(cpu < 100, qPrintable(QStringLiteral("%1 ms of CPU in 300 ms of waiting").arg(cpu)));
}

// A call queued from a worker thread with `callLaterThreadSafe` must run on the thread that owns
// the loop, here the test thread.
void tst_EventLoop::callLaterThreadSafeFromAnotherThread()
{
    EventLoopCoroutine *loop = EventLoopCoroutine::get();
    Qt::HANDLE ranOn = nullptr;
    QThread *worker = QThread::create([&] {
        loop->callLaterThreadSafe(0, new LambdaFunctor([&] { ranOn = QThread::currentThreadId(); }));
    });
    worker->start();
    QVERIFY(worker->wait(5000));
    // The worker has ended and been deleted before the loop runs, so the queued call must not
    // depend on it.
    delete worker;
    QVERIFY(ovixtest::runLoopUntil([&] { return ranOn != nullptr; }));
    QCOMPARE(ranOn, QThread::currentThreadId());
}

void tst_EventLoop::callInEventLoopAsyncRunsOnTheLoop()
{
    int ran = 0;
    // Like `callLater(0, …)`, this returns a positive id and does not run the function before it
    // returns.
    const int id = callInEventLoopAsync([&] { ++ran; });
    QVERIFY(id > 0);
    QCOMPARE(ran, 0);
    QVERIFY(ovixtest::runLoopUntil([&] { return ran == 1; }));
}

void tst_EventLoop::debugOutputOfLoop()
{
    EventLoopCoroutine *loop = EventLoopCoroutine::get();
    QString text;
    // The debug text is the class name with the loop's coroutine id, and the loop object carries a
    // fixed object name.
    QDebug(&text) << loop;
    QCOMPARE(text.trimmed(), QStringLiteral("EventLoopCoroutine(id=%1)").arg(loop->id()));
    QCOMPARE(loop->objectName(), QStringLiteral("qt_eventloop_coroutine"));
}

// Five coroutines sleep 30 ms while Qt's own timer fires at 5 ms and posts an event; the exit code
// 7 passed to `QCoreApplication::exit` must come back from `startQtLoop`.
void tst_EventLoop::startQtLoopRunsTimersAndPostedEventsWhileCoroutinesSleep()
{
    CoroutineGroup group;
    EventCounter counter;
    int sleepers = 0;
    bool timerFired = false;
    for (int i = 0; i < 5; ++i) {
        group.spawn([&] {
            Coroutine::msleep(30);
            ++sleepers;
        });
    }
    // Firing at 5 ms, well before the 30 ms sleeps end, shows that Qt timers run while coroutines
    // sleep.
    QTimer::singleShot(5, [&] {
        timerFired = true;
        // Both fire while the coroutines still sleep.
        QCOMPARE(sleepers, 0);
        QCoreApplication::postEvent(&counter, new QEvent(QEvent::User));
    });
    group.spawn([&] {
        Coroutine::msleep(60);
        QCoreApplication::exit(7);
    });
    QCOMPARE(startQtLoop(), 7);
    QVERIFY(timerFired);
    QCOMPARE(counter.events, 1);
    QCOMPARE(sleepers, 5);
}

void tst_EventLoop::chainOfZeroDelayCallsLeavesTimersTheirTurn_data()
{
    QTest::addColumn<QString>("waiting");
    QTest::newRow("Qt timer") << QStringLiteral("Qt timer");
    QTest::newRow("timed call") << QStringLiteral("timed call");
    // Below the default priority under Qt's GLib dispatcher, like the idle
    // work of platform themes and GLib-based libraries.
    QTest::newRow("GLib idle source") << QStringLiteral("GLib idle source");
}

// The coroutine polls with `msleep(0)` until `fired` is set. `gaveUp` records that the 20 s bound
// ran out first, and the test then fails instead of hanging.
void tst_EventLoop::chainOfZeroDelayCallsLeavesTimersTheirTurn()
{
    // Under exec() Qt runs its timers at a lower priority once one has fired;
    // a coroutine polling with msleep(0) must not keep them, nor anything
    // else waiting below the default priority, from running.
    QFETCH(QString, waiting);
    // The GLib idle variant needs Qt to be iterating a GLib context.
    if (waiting == QLatin1String("GLib idle source")
        && !QAbstractEventDispatcher::instance()->inherits("QEventDispatcherGlib"))
        QSKIP("Qt runs no GLib context here");
    CoroutineGroup group;
    bool fired = false;
    bool gaveUp = false;
    group.spawn([&] {
        Coroutine::msleep(1);
        if (waiting == QLatin1String("Qt timer")) {
            QTimer::singleShot(1, [&] { fired = true; });
        } else if (waiting == QLatin1String("timed call")) {
            EventLoopCoroutine::get()->callLater(1, new LambdaFunctor([&] { fired = true; }));
        } else {
            // The callback sets the flag and removes its source, so it fires at most once. If no
            // thread-default context was pushed, `g_main_context_get_thread_default` returns null,
            // and `g_source_attach` then uses the global default context.
            GSource *idle = g_idle_source_new();
            g_source_set_callback(
                idle,
                [](gpointer flag) -> gboolean {
                    *static_cast<bool *>(flag) = true;
                    return G_SOURCE_REMOVE;
                },
                &fired, nullptr);
            g_source_attach(idle, g_main_context_get_thread_default());
            // After the attach, the context holds its own reference, so dropping this one leaves
            // the source alive.
            g_source_unref(idle);
        }
        // A bound for a failure, which would otherwise hang here for good.
        QElapsedTimer spinning;
        spinning.start();
        while (!fired && !spinning.hasExpired(20000))
            Coroutine::msleep(0);
        gaveUp = !fired;
        QCoreApplication::exit(0);
    });
    QCOMPARE(startQtLoop(), 0);
    QVERIFY(!gaveUp);
}

void tst_EventLoop::threadEndingWithCallsQueued_data()
{
    QTest::addColumn<bool>("qthread");
    QTest::newRow("QThread") << true;
    // Qt gives it an event dispatcher only with its first event loop, after
    // the first calls were queued.
    QTest::newRow("thread not started by Qt") << false;
}

// Each thread ends with two calls still queued. The deletion count proves the loop freed them once
// the thread was gone, whether or not they ran.
void tst_EventLoop::threadEndingWithCallsQueued()
{
    // The thread's loop goes with calls still queued on it, after the
    // thread's own event dispatcher.
    QFETCH(bool, qthread);
    // Does nothing when called; its destructor bumps the shared counter, so the count reflects
    // freeing, not running.
    struct Flag : Functor
    {
        QAtomicInt *deleted;
        explicit Flag(QAtomicInt *deleted)
            : deleted(deleted)
        {
        }
        ~Flag() override { deleted->ref(); }
        void operator()() override { }
    };
    QAtomicInt deleted;
    QString seen;
    auto body = [&] {
        QSharedPointer<Coroutine> c(Coroutine::spawn([&] {
            Coroutine::msleep(0);
            seen += QLatin1String("woken");
        }));
        if (c->join())
            seen += QLatin1String(",joined");
        // Queued after the join, and nothing afterwards runs the loop on this thread, so both
        // calls are still pending when `body` returns.
        EventLoopCoroutine::get()->callLater(0, new Flag(&deleted));
        EventLoopCoroutine::get()->callLater(0, new Flag(&deleted));
    };
    if (qthread) {
        QScopedPointer<QThread> thread(QThread::create(body));
        thread->start();
        QVERIFY(thread->wait(20000));
        // The loop goes with the thread's storage, just after wait() returns.
        QTRY_COMPARE_WITH_TIMEOUT(deleted.loadAcquire(), 2, 20000);
    } else {
        std::thread thread(body);
        thread.join();
        // With `std::thread`, both deletions have happened by the time `join` returns.
        QCOMPARE(deleted.loadAcquire(), 2);
    }
    QCOMPARE(seen, QStringLiteral("woken,joined"));
}

void tst_EventLoop::blockingCallOnTheLoopCoroutineIsRefused_data()
{
    QTest::addColumn<bool>("qtLoop");
    // The main coroutine runs Qt's loop.
    QTest::newRow("under startQtLoop") << true;
    // The loop's own coroutine runs it, because the main coroutine waits.
    QTest::newRow("on the loop's own coroutine") << false;
}

// A blocking call made from code the loop itself runs must not suspend. `msleep` logs the warning
// and returns, so `returned` is set. `ignoreMessage` also makes the test fail if that warning
// never appears.
void tst_EventLoop::blockingCallOnTheLoopCoroutineIsRefused()
{
    QFETCH(bool, qtLoop);
    bool returned = false;
    Event done;
    auto blocking = [&] {
        // Code run by the loop itself can't wait: the warning says so.
        QTest::ignoreMessage(QtWarningMsg, "yield to myself. did you call blocking functions in eventloop?");
        Coroutine::msleep(10 * 1000);
        returned = true;
        if (qtLoop)
            QCoreApplication::exit(0);
        else
            done.set();
    };
    if (qtLoop) {
        // A zero-delay Qt timer runs `blocking` from inside `startQtLoop`, on the main coroutine
        // that runs Qt's loop.
        QTimer::singleShot(0, blocking);
        QCOMPARE(startQtLoop(), 0);
    } else {
        // While the main coroutine waits on `done`, the loop's own coroutine is the one that runs
        // `blocking`.
        callInEventLoopAsync(blocking);
        QVERIFY(done.wait());
    }
    QVERIFY(returned);
}

// Runs this same executable without a `QCoreApplication`; it must end by crash or non-zero exit
// and print the fatal message on standard error.
void tst_EventLoop::startQtLoopWithoutApplicationIsFatal()
{
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--no-application")});
    QVERIFY(child.waitForFinished(30000));
    QVERIFY(child.exitStatus() == QProcess::CrashExit || child.exitCode() != 0);
    QVERIFY2(child.readAllStandardError().contains("Qt eventloop require QCoreApplication."),
             "the fatal message is missing");
}

int main(int argc, char **argv)
{
    // Child-process mode for `startQtLoopWithoutApplicationIsFatal`: calls `startQtLoop` before
    // any application exists.
    if (argc > 1 && qstrcmp(argv[1], "--no-application") == 0)
        return startQtLoop();
    QCoreApplication app(argc, argv);
    tst_EventLoop tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_eventloop.moc"
