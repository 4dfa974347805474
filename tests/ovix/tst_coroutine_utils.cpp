/*
 * Exercises the ovix coroutine group and thread helpers under Qt Test. Each slot builds a
 * CoroutineGroup or a bare Coroutine and drives the event loop through join or
 * ovixtest::runLoopUntil. It then checks when bodies run, how names are kept, what kill and join
 * return, and how members and worker threads end. Minute-long sleeps are never meant to run out:
 * each such coroutine is ended by a kill, a group teardown or a delete. Data-driven slots pair a
 * _data function with columns read by QFETCH.
 */
#include "common/coroutine_check.h"

#include "ovix/coroutine_utils.h"

#include <QtCore/qcryptographichash.h>
#include <QtCore/qsemaphore.h>
#include <QtCore/qthread.h>
#include <QtCore/qtimer.h>
#include <QtTest/qtest.h>

using namespace ovix;

class tst_CoroutineUtils : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test calls cleanup after every test function, so each slot below is followed by the
    // OVIX_VERIFY_CLEAN check.
    void cleanup() { OVIX_VERIFY_CLEAN(); }

    void spawnRunsOnALaterPass();
    void finishedMemberLeavesTheGroup();
    void addRefusesADuplicateName();
    void spawnWithName_data();
    void spawnWithName();
    void killByNameWithAndWithoutJoin_data();
    void killByNameWithAndWithoutJoin();
    void killOrJoinOfOneselfIsRefused();
    void killWithJoinWhileAnotherJoinsResumesTheKiller();
    void killallFromDestructorEndsMembersSynchronously();
    void killallSkipsTheCaller();
    void joinallOnEmptyGroupReturnsFalse();
    void joinByName();
    void memberDestroyingItsGroupSurvives();
    void callInThreadReturnsWhileLoopKeepsRunning();
    void callInThreadPlainAndSpawnInThread();
    void killedWhileWaitingForThread();
    void callerThreadEndingBeforeItsWorker_data();
    void callerThreadEndingBeforeItsWorker();
    void workerThreadWithCoroutinesTearsDownCleanly();
};

void tst_CoroutineUtils::spawnRunsOnALaterPass()
{
    CoroutineGroup group;
    bool ran = false;
    // spawn only schedules the body: ran is still false right after it, and it becomes true only
    // once join lets the loop run.
    QSharedPointer<Coroutine> c = group.spawn([&] { ran = true; });
    QVERIFY(!ran);
    QCOMPARE(group.size(), 1);
    QVERIFY(c->join());
    QVERIFY(ran);
}

void tst_CoroutineUtils::finishedMemberLeavesTheGroup()
{
    CoroutineGroup group;
    QWeakPointer<Coroutine> weak;
    {
        // c leaves scope at the end of the block, so afterwards only the group holds the member
        // and weak only watches it.
        QSharedPointer<Coroutine> c = group.spawnWithName("w", [] {});
        weak = c;
    }
    // The name is still present right after spawning because the empty body has not run yet.
    QVERIFY(group.has("w"));
    QVERIFY(ovixtest::runLoopUntil([&] { return !group.has("w"); }));
    // Released from the loop on a later pass, never on its own stack.
    QVERIFY(ovixtest::runLoopUntil([&] { return weak.isNull(); }));
    QVERIFY(group.isEmpty());
}

void tst_CoroutineUtils::addRefusesADuplicateName()
{
    CoroutineGroup group;
    // The long sleep keeps the first member alive under "x" while the duplicate name is tried.
    QSharedPointer<Coroutine> first = group.spawnWithName("x", [] { Coroutine::msleep(60 * 1000); });
    QSharedPointer<Coroutine> second(Coroutine::spawn([] {}));
    // A taken name makes add fail and leaves the first member in place; the same coroutine is then
    // accepted under a free name, which also becomes its objectName.
    QVERIFY(!group.add(second, "x"));
    QCOMPARE(group.get("x"), first);
    QVERIFY(group.add(second, "y"));
    QCOMPARE(second->objectName(), QStringLiteral("y"));
    QVERIFY(!group.get("nothing"));
    QVERIFY(second->join());
}

void tst_CoroutineUtils::spawnWithName_data()
{
    QTest::addColumn<bool>("replace");
    QTest::newRow("keep") << false;
    QTest::newRow("replace") << true;
}

void tst_CoroutineUtils::spawnWithName()
{
    QFETCH(bool, replace);
    CoroutineGroup group;
    QStringList order;
    // The old job records only its own kill, then rethrows so the exit still completes.
    QSharedPointer<Coroutine> old = group.spawnWithName("job", [&] {
        try {
            Coroutine::msleep(60 * 1000);
        } catch (const CoroutineExitException &) {
            order << "old-killed";
            throw;
        }
    });
    // Waiting until it runs makes a later kill land inside msleep, so the catch block is reached.
    QVERIFY(ovixtest::runLoopUntil([&] { return old->isRunning(); }));
    QSharedPointer<Coroutine> caller = group.spawn([&] {
        // With replace, "old-killed" precedes "returned", so spawnWithName ends the old job before
        // returning; "new" comes last because the new body runs on a later pass. Without replace
        // the existing coroutine is returned and the new body never runs.
        QSharedPointer<Coroutine> now = group.spawnWithName("job", [&] { order << "new"; }, replace);
        order << "returned";
        QCOMPARE(now == old, !replace);
        QCOMPARE(old->isFinished(), replace);
    });
    QVERIFY(caller->join());
    if (replace) {
        QVERIFY(group.join("job"));
        QCOMPARE(order, (QStringList{"old-killed", "returned", "new"}));
    } else {
        QCOMPARE(order, (QStringList{"returned"}));
        // kill with join true waits for the victim, so its catch has already appended when kill
        // returns.
        QVERIFY(group.kill("job", true));
        QCOMPARE(order, (QStringList{"returned", "old-killed"}));
    }
}

void tst_CoroutineUtils::killByNameWithAndWithoutJoin_data()
{
    QTest::addColumn<bool>("join");
    QTest::newRow("join") << true;
    QTest::newRow("no join") << false;
}

void tst_CoroutineUtils::killByNameWithAndWithoutJoin()
{
    QFETCH(bool, join);
    CoroutineGroup group;
    bool killed = false;
    group.spawnWithName("victim", [&] {
        try {
            Coroutine::msleep(60 * 1000);
        } catch (const CoroutineExitException &) {
            killed = true;
            throw;
        }
    });
    QSharedPointer<Coroutine> victim = group.get("victim");
    bool finishedAtReturn = false;
    // finishedAtReturn shows whether kill waited: with join true the victim is finished on return;
    // without it the victim ends later, as the victim->join below confirms.
    QSharedPointer<Coroutine> killer(Coroutine::spawn([&] {
        QVERIFY(group.kill("victim", join));
        finishedAtReturn = victim->isFinished();
    }));
    QVERIFY(killer->join());
    QCOMPARE(finishedAtReturn, join);
    QVERIFY(victim->join());
    QVERIFY(killed);
    // An unknown name makes kill return false in both rows.
    QVERIFY(!group.kill("nobody", join));
}

void tst_CoroutineUtils::killOrJoinOfOneselfIsRefused()
{
    CoroutineGroup group;
    bool killResult = true, joinResult = true, stillRunning = false;
    // Killing or joining oneself by name returns false and logs the warnings that ignoreMessage
    // expects; the msleep(0) then shows the coroutine still yields and resumes normally.
    QSharedPointer<Coroutine> self = group.spawnWithName("self", [&] {
        QTest::ignoreMessage(QtWarningMsg, "killing current coroutine?");
        killResult = group.kill("self", true);
        QTest::ignoreMessage(QtWarningMsg, "joining current coroutine?");
        joinResult = group.join("self");
        Coroutine::msleep(0);
        stillRunning = true;
    });
    QVERIFY(self->join());
    QVERIFY(!killResult);
    QVERIFY(!joinResult);
    QVERIFY(stillRunning);
}

void tst_CoroutineUtils::killWithJoinWhileAnotherJoinsResumesTheKiller()
{
    // The victim is joined by the test's main coroutine, which is no
    // Coroutine and so drives the loop itself while it waits.
    ovixtest::HangGuard guard;
    CoroutineGroup group;
    QSharedPointer<Coroutine> victim = group.spawnWithName("victim", [] { Coroutine::msleep(60 * 1000); });
    QStringList steps;
    QSharedPointer<Coroutine> killer(Coroutine::spawn([&] {
        // The 1 ms sleep lets the test's main coroutine enter victim->join first, so two waiters
        // are on the victim when the kill runs.
        Coroutine::msleep(1);
        QVERIFY(group.kill("victim", true));
        // arg(bool) formats true as "1", matching the expected step.
        steps << QStringLiteral("killed, victim finished: %1").arg(victim->isFinished());
    }));
    QVERIFY(victim->join());
    QVERIFY(killer->join());
    QVERIFY(!guard.fired());
    QCOMPARE(steps, (QStringList{"killed, victim finished: 1"}));
}

void tst_CoroutineUtils::killallFromDestructorEndsMembersSynchronously()
{
    QScopedPointer<CoroutineGroup> group(new CoroutineGroup);
    int unwound = 0;
    QList<QSharedPointer<Coroutine>> members;
    for (int i = 0; i < 3; ++i) {
        // Each of the three long sleepers holds a Guard whose destructor counts it, so unwound
        // counts members whose stacks were actually unwound.
        members << group->spawn([&] {
            struct Guard
            {
                int &n;
                ~Guard() { ++n; }
            } guard {unwound};
            Coroutine::msleep(60 * 1000);
        });
    }
    // One more that never got to start.
    members << group->spawn([] {});
    // Waiting until members run ensures their Guards exist; members[3] is then killed before it
    // ever starts.
    QVERIFY(ovixtest::runLoopUntil([&] { return members[0]->isRunning() && members[2]->isRunning(); }));
    members[3]->kill();
    // Deleting the group ends its members inside the destructor: all three Guards have run before
    // any further loop pass.
    group.reset();
    QCOMPARE(unwound, 3);
    for (const QSharedPointer<Coroutine> &c : members)
        QVERIFY(c->isFinished());
}

void tst_CoroutineUtils::killallSkipsTheCaller()
{
    CoroutineGroup group;
    bool found = false, otherKilled = false;
    group.spawn([&] {
        try {
            Coroutine::msleep(60 * 1000);
        } catch (const CoroutineExitException &) {
            otherKilled = true;
            throw;
        }
    });
    QSharedPointer<Coroutine> killer = group.spawn([&] {
        // The sleep lets the other member reach its msleep before killall runs.
        Coroutine::msleep(1);
        // killall returns true because it found another member to kill; the killer itself is
        // skipped and finishes normally.
        found = group.killall(true);
    });
    QVERIFY(killer->join());
    QVERIFY(found);
    QVERIFY(otherKilled);
    // Once both members have ended, nothing is left to kill and killall returns false.
    QVERIFY(!group.killall(true));
}

void tst_CoroutineUtils::joinallOnEmptyGroupReturnsFalse()
{
    CoroutineGroup group;
    // With no members, joinall and join by an unknown name both return false.
    QVERIFY(!group.joinall());
    QVERIFY(!group.join("none"));
}

void tst_CoroutineUtils::joinByName()
{
    CoroutineGroup group;
    bool done = false;
    group.spawnWithName("n", [&] {
        Coroutine::msleep(5);
        done = true;
    });
    // Joining by name waits through the member's 5 ms sleep, so done is already set.
    QVERIFY(group.join("n"));
    QVERIFY(done);
}

void tst_CoroutineUtils::memberDestroyingItsGroupSurvives()
{
    CoroutineGroup *group = new CoroutineGroup;
    bool after = false;
    group->spawn([&] {
        // The member deletes its own group and still resumes after the sleep, so the group's
        // destructor does not end the member running the delete.
        delete group;
        Coroutine::msleep(1);
        after = true;
    });
    QVERIFY(ovixtest::runLoopUntil([&] { return after; }));
}

void tst_CoroutineUtils::callInThreadReturnsWhileLoopKeepsRunning()
{
    // The worker finishes only once the waiting thread has handled five timer
    // events: they can only come while the coroutine waits.
    int ticks = 0;
    QSemaphore ticked;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (++ticks == 5)
            ticked.release();
    });
    timer.start(1);
    QByteArray digest;
    Qt::HANDLE worker = nullptr;
    bool sawTicks = false;
    QSharedPointer<Coroutine> c(Coroutine::spawn([&] {
        // callInThread<QByteArray> hands the worker's return value back to the coroutine.
        digest = callInThread<QByteArray>([&]() {
            worker = QThread::currentThreadId();
            // The worker blocks up to a minute for the fifth tick, so it returns only if the
            // thread running the coroutine keeps handling timer events while callInThread waits.
            sawTicks = ticked.tryAcquire(1, 60 * 1000);
            return QCryptographicHash::hash("abc", QCryptographicHash::Sha256).toHex();
        });
    }));
    QVERIFY(c->join());
    timer.stop();
    QVERIFY(sawTicks);
    QCOMPARE(digest, QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    // The worker's id differs from the test thread's, so the function really ran on another
    // thread.
    QVERIFY(worker != QThread::currentThreadId());
}

void tst_CoroutineUtils::callInThreadPlainAndSpawnInThread()
{
    QAtomicInt value;
    QSharedPointer<Coroutine> c(Coroutine::spawn([&] {
        // Plain callInThread returns only after the work is done, so the value is already 1;
        // spawnInThread instead returns an Event that the coroutine waits on.
        callInThread([&] { value.storeRelease(1); });
        QCOMPARE(value.loadAcquire(), 1);
        QSharedPointer<Event> done = spawnInThread([&] { value.storeRelease(2); });
        QVERIFY(done->wait());
        QCOMPARE(value.loadAcquire(), 2);
    }));
    QVERIFY(c->join());
}

void tst_CoroutineUtils::killedWhileWaitingForThread()
{
    QAtomicInt finished;
    QSemaphore mayFinish;
    bool killed = false;
    CoroutineGroup group;
    group.spawnWithName("waiter", [&] {
        try {
            callInThread([&] {
                mayFinish.acquire();
                finished.storeRelease(1);
            });
        } catch (const CoroutineExitException &) {
            killed = true;
            throw;
        }
    });
    QVERIFY(ovixtest::runLoopUntil([&] { return group.get("waiter")->isRunning(); }));
    // The kill ends the waiter while the worker is still blocked on the semaphore, so finished is
    // still 0; killing does not stop the worker thread.
    QVERIFY(group.kill("waiter", true));
    QVERIFY(killed);
    QCOMPARE(finished.loadAcquire(), 0);
    // The thread runs on and is released from the loop after it ends.
    mayFinish.release();
    QVERIFY(ovixtest::runLoopUntil([&] { return finished.loadAcquire() == 1; }));
}

void tst_CoroutineUtils::callerThreadEndingBeforeItsWorker_data()
{
    QTest::addColumn<bool>("waiting");
    QTest::newRow("spawnInThread") << false;
    QTest::newRow("callInThread killed with its group") << true;
}

void tst_CoroutineUtils::callerThreadEndingBeforeItsWorker()
{
    // The worker is let go as the calling thread ends, so that it reports
    // back to a loop that is going or gone. Nothing of it may stay behind.
    QFETCH(bool, waiting);
    QSemaphore mayFinish;
    QAtomicInt finished;
    QWeakPointer<Event> workerEvent;
    bool wasRunning = false;
    auto work = [&] {
        mayFinish.acquire();
        finished.storeRelease(1);
    };
    // The "waiting" row ends a coroutine inside callInThread by destroying its group at the end of
    // the block; the other row drops a spawnInThread worker. mayFinish is released only
    // afterwards, so each worker outlives its caller's part.
    QThread *caller = QThread::create([&] {
        if (waiting) {
            CoroutineGroup group;
            QSharedPointer<Coroutine> c = group.spawn([&] { callInThread(work); });
            wasRunning = ovixtest::runLoopUntil([&] { return c->isRunning(); });
        } else {
            workerEvent = spawnInThread(work);
        }
        mayFinish.release();
    });
    caller->start();
    QVERIFY(caller->wait(60 * 1000));
    delete caller;
    // wasRunning shows the coroutine had entered callInThread before its group was destroyed.
    QVERIFY(wasRunning || !waiting);
    QVERIFY(ovixtest::runLoopUntil([&] { return finished.loadAcquire() == 1; }));
    if (!waiting)
        QVERIFY(ovixtest::runLoopUntil([&] { return workerEvent.isNull(); }));
}

void tst_CoroutineUtils::workerThreadWithCoroutinesTearsDownCleanly()
{
    // A thread with its own loop, a finished coroutine, and one deleted while
    // it still waits: all of it goes when the thread ends.
    bool ok = false;
    QThread *thread = QThread::create([&] {
        // done and sleeper run on this thread; join drives its loop until done finishes, and
        // sleeper is deleted while still inside its minute-long sleep.
        QSharedPointer<Coroutine> done(Coroutine::spawn([] { Coroutine::msleep(1); }));
        Coroutine *sleeper = Coroutine::spawn([] { Coroutine::msleep(60 * 1000); });
        ok = done->join();
        delete sleeper;
    });
    thread->start();
    QVERIFY(thread->wait(10000));
    delete thread;
    QVERIFY(ok);
}

QTEST_GUILESS_MAIN(tst_CoroutineUtils)
#include "tst_coroutine_utils.moc"
