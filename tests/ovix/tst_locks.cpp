/*
 * Exercises the coroutine lock primitives (Lock and Semaphore, RLock, Condition, Event,
 * ValueEvent, Gate and Queue). Coroutines are spawned to block on a primitive, and the test drives
 * the event loop with ovixtest::runLoopUntil until an observable state is reached. getting()
 * counts the coroutines queued on a primitive, so most tests first wait for it to reach the
 * expected number before they release, notify or destroy. The data-driven tests repeat one
 * scenario across several primitives: timeouts, destruction with waiters present, and deletion of
 * a waiting coroutine. The last two tests check that a blocking wait from the coroutine running
 * the loop fails at once instead of blocking.
 */
#include "common/coroutine_check.h"

#include "ovix/coroutine_utils.h"
#include "ovix/locks.h"

#include <QtTest/qtest.h>

using namespace ovix;

class tst_Locks : public QObject
{
    Q_OBJECT
private slots:
    // QtTest calls cleanup after each test function, so OVIX_VERIFY_CLEAN checks the state left by
    // every test below.
    void cleanup() { OVIX_VERIFY_CLEAN(); }

    void semaphoreBlocksBeyondItsValue();
    void semaphoreReleaseNeverExceedsInitialValue();
    void nonBlockingAcquireOnLockedSemaphoreQueuesNothing();
    void semaphoreServesWaitersInArrivalOrder();
    void destroyedSemaphoreFailsItsWaiters();
    void killedWaiterLeavesTheQueue();
    void timeoutInterruptsEveryWait_data();
    void timeoutInterruptsEveryWait();
    void destroyedPrimitiveFailsItsWaiters_data();
    void destroyedPrimitiveFailsItsWaiters();
    void queueDestroyedAfterWakingAWaiter_data();
    void queueDestroyedAfterWakingAWaiter();
    void deletedWaiterDoesNotTakeAWakeUp_data();
    void deletedWaiterDoesNotTakeAWakeUp();
    void rlockIsReentrantForItsHolder();
    void rlockReleaseByOtherCoroutineIsRefused();
    void conditionNotifiesInArrivalOrder();
    void eventSetTwiceAndNonBlockingWait();
    void eventWaiterRechecksAfterClear();
    void valueEventDeliversTheValue();
    void gateLetsAllWaitersThroughWhenOpened();
    void queueOfCapacityOneBlocksSecondPut();
    void queueSetCapacityAndForcedPuts();
    void scopedLockReleasesOnlyWhatItAcquired();
    void blockingAcquireOnTheLoopCoroutineFails();
};

void tst_Locks::semaphoreBlocksBeyondItsValue()
{
    CoroutineGroup group;
    Semaphore sem(2);
    QStringList got;
    for (int i = 0; i < 3; ++i) {
        group.spawn([&, i] {
            QVERIFY(sem.acquire());
            got << QString::number(i);
        });
    }
    // With a value of 2, two of the three coroutines get through and the third becomes the only
    // waiter.
    QVERIFY(ovixtest::runLoopUntil([&] { return got.size() == 2 && sem.getting() == 1; }));
    QVERIFY(sem.isLocked());
    QVERIFY(sem.isUsed());
    // The release hands the freed unit to coroutine 2, which records itself only when joinall runs
    // the loop again.
    sem.release();
    QCOMPARE(got.size(), 2);  // woken on the next pass, not inside release()
    QVERIFY(group.joinall());
    QCOMPARE(got, (QStringList{"0", "1", "2"}));
}

void tst_Locks::semaphoreReleaseNeverExceedsInitialValue()
{
    Semaphore sem(2);
    // The semaphore is already at its initial value of 2, so releasing 5 more leaves it at 2 and
    // exactly two non-blocking acquires succeed.
    sem.release(5);
    QVERIFY(sem.acquire(false));
    QVERIFY(sem.acquire(false));
    QVERIFY(!sem.acquire(false));
    // Zero and negative counts release nothing, so the semaphore stays at 0.
    sem.release(0);
    sem.release(-3);
    QVERIFY(sem.isLocked());
    // Even the largest int is capped at the initial value, which again gives exactly two
    // successes.
    sem.release(2147483647);
    QVERIFY(sem.acquire(false));
    QVERIFY(sem.acquire(false));
    QVERIFY(!sem.acquire(false));
}

void tst_Locks::nonBlockingAcquireOnLockedSemaphoreQueuesNothing()
{
    Lock lock;
    QVERIFY(lock.acquire(false));
    // A refused acquire(false) returns at once without joining the wait queue, so getting() stays
    // 0.
    QVERIFY(!lock.acquire(false));
    QCOMPARE(lock.getting(), 0u);
    lock.release();
    QVERIFY(!lock.isLocked());
}

void tst_Locks::semaphoreServesWaitersInArrivalOrder()
{
    CoroutineGroup group;
    Lock lock;
    QVERIFY(lock.acquire());
    QStringList order;
    for (int i = 0; i < 4; ++i) {
        group.spawn([&, i] {
            QVERIFY(lock.acquire());
            order << QString::number(i);
            lock.release();
        });
    }
    // After all four have queued, one release starts a chain: each coroutine records itself and
    // releases, which hands the lock to the next waiter in arrival order.
    QVERIFY(ovixtest::runLoopUntil([&] { return lock.getting() == 4; }));
    lock.release();
    QVERIFY(group.joinall());
    QCOMPARE(order, (QStringList{"0", "1", "2", "3"}));
}

void tst_Locks::destroyedSemaphoreFailsItsWaiters()
{
    CoroutineGroup group;
    QScopedPointer<Semaphore> sem(new Semaphore(1));
    QVERIFY(sem->acquire());
    QStringList results;
    for (int i = 0; i < 2; ++i) {
        group.spawn([&, i] {
            // The pointer is read before blocking because the QScopedPointer is reset while the
            // coroutine waits. After waking, the coroutine never touches the semaphore again.
            Semaphore *s = sem.data();
            const bool ok = s->acquire();
            // arg(ok) formats the bool as 0 or 1, so "1:0" means coroutine 1 saw its acquire fail.
            results << QStringLiteral("%1:%2").arg(i).arg(ok);
        });
    }
    QVERIFY(ovixtest::runLoopUntil([&] { return sem->getting() == 2; }));
    // Deleting the semaphore while two coroutines wait must wake both with a failed acquire.
    sem.reset();
    QVERIFY(group.joinall());
    QCOMPARE(results, (QStringList{"0:0", "1:0"}));
}

void tst_Locks::killedWaiterLeavesTheQueue()
{
    CoroutineGroup group;
    Lock lock;
    QVERIFY(lock.acquire());
    group.spawnWithName("a", [&] { lock.acquire(); });
    bool bGot = false;
    group.spawnWithName("b", [&] {
        bGot = lock.acquire();
        lock.release();
    });
    QVERIFY(ovixtest::runLoopUntil([&] { return lock.getting() == 2; }));
    // Killing "a" while it waits must remove it from the queue; the count falls from 2 to 1, and
    // the release below goes to "b".
    QVERIFY(group.kill("a", true));
    QCOMPARE(lock.getting(), 1u);
    lock.release();
    QVERIFY(group.joinall());
    QVERIFY(bGot);
}

void tst_Locks::timeoutInterruptsEveryWait_data()
{
    QTest::addColumn<QString>("primitive");
    for (const char *name : {"semaphore", "rlock", "condition", "event", "valueevent", "gate", "queue"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

void tst_Locks::timeoutInterruptsEveryWait()
{
    QFETCH(QString, primitive);
    Lock lock;
    RLock rlock;
    Condition condition;
    Event event;
    ValueEvent<int> valueEvent;
    Gate gate;
    Queue<int> queue;
    // Every primitive starts in a state where waiting blocks: the lock is held by the test, the
    // gate is closed, the event and value event are unset, the queue is empty and the condition is
    // never notified.
    QVERIFY(lock.acquire());
    gate.close();
    CoroutineGroup group;
    // The rlock is held by another coroutine for the whole test.
    Event holding;
    // This coroutine holds the rlock, so the timed wait below comes from a non-owner. Its long
    // sleep is ended by killall at the end.
    group.spawn([&] {
        rlock.acquire();
        holding.set();
        Coroutine::msleep(60 * 1000);
    });
    bool timedOut = false, returned = false;
    group.spawn([&] {
        // Waiting on holding makes sure the rlock is already taken before the timed coroutine
        // tries it.
        QVERIFY(holding.wait());
        try {
            // When its time runs out, the Timeout must throw TimeoutException out of whichever
            // wait is pending. Reaching returned would mean the wait ended some other way.
            Timeout timeout(0.02f);
            if (primitive == "semaphore")
                lock.acquire();
            else if (primitive == "rlock")
                rlock.acquire();
            else if (primitive == "condition")
                condition.wait();
            else if (primitive == "event")
                event.wait();
            else if (primitive == "valueevent")
                valueEvent.wait();
            else if (primitive == "gate")
                gate.goThrough();
            else
                queue.get();
            returned = true;
        } catch (const TimeoutException &) {
            timedOut = true;
        }
    });
    QVERIFY(ovixtest::runLoopUntil([&] { return timedOut || returned; }));
    QVERIFY(timedOut);
    // A waiter that timed out must also have left its queue, so the summed counts are back to 0.
    // The rlock and the gate are not part of the sum.
    QCOMPARE(lock.getting() + condition.getting() + event.getting() + valueEvent.getting() + queue.getting(), 0u);
    group.killall(true);
}

void tst_Locks::destroyedPrimitiveFailsItsWaiters_data()
{
    QTest::addColumn<QString>("primitive");
    for (const char *name : {"semaphore", "condition", "event", "valueevent", "gate", "queue"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

void tst_Locks::destroyedPrimitiveFailsItsWaiters()
{
    QFETCH(QString, primitive);
    QScopedPointer<Lock> lock(new Lock);
    QScopedPointer<Condition> condition(new Condition);
    QScopedPointer<Event> event(new Event);
    QScopedPointer<ValueEvent<int>> valueEvent(new ValueEvent<int>);
    QScopedPointer<Gate> gate(new Gate);
    QScopedPointer<Queue<QString>> queue(new Queue<QString>);
    QVERIFY(lock->acquire());
    gate->close();
    CoroutineGroup group;
    QList<int> results;
    int arrived = 0;
    for (int i = 0; i < 2; ++i) {
        // Both coroutines block on the primitive named by the row; the other five objects never
        // get a waiter.
        group.spawn([&] {
            // Each blocks right after counting itself in.
            ++arrived;
            int r;
            // Each branch turns the wait's outcome into 0 for failure. A destroyed ValueEvent<int>
            // yields 0, and a destroyed Queue<QString> yields a null string.
            if (primitive == "semaphore")
                r = lock->acquire();
            else if (primitive == "condition")
                r = condition->wait();
            else if (primitive == "event")
                r = event->wait();
            else if (primitive == "valueevent")
                r = valueEvent->wait() == 0 ? 0 : 1;
            else if (primitive == "gate")
                r = gate->goThrough();
            else
                r = queue->get().isNull() ? 0 : 1;
            results << r;
        });
    }
    // arrived at 2 with results still empty shows that both coroutines are blocked.
    QVERIFY(ovixtest::runLoopUntil([&] { return arrived == 2; }));
    QVERIFY(results.isEmpty());
    // All six objects are deleted, but only the one under test has waiters, and each of those must
    // wake with a failure.
    lock.reset();
    condition.reset();
    event.reset();
    valueEvent.reset();
    gate.reset();
    queue.reset();
    QVERIFY(group.joinall());
    QCOMPARE(results, (QList<int>{0, 0}));
}

void tst_Locks::queueDestroyedAfterWakingAWaiter_data()
{
    QTest::addColumn<bool>("getter");
    QTest::newRow("get woken by a put") << true;
    QTest::newRow("put woken by a get") << false;
}

void tst_Locks::queueDestroyedAfterWakingAWaiter()
{
    // The owner puts (or takes) a last item and deletes the queue before the
    // coroutine it woke gets to run.
    QFETCH(bool, getter);
    // With a capacity of 1, the put row can fill the queue with one item so that the waiter's put
    // blocks.
    QScopedPointer<Queue<QString>> queue(new Queue<QString>(1));
    if (!getter)
        QVERIFY(queue->put(QStringLiteral("first")));
    QString got;
    // put starts true so that the get row, which never assigns it, still compares equal to getter
    // at the end.
    bool put = true;
    bool returned = false;
    QSharedPointer<Coroutine> waiter(Coroutine::spawn([&] {
        Queue<QString> *q = queue.data();
        if (getter)
            got = q->get();
        else
            put = q->put(QStringLiteral("second"));
        returned = true;
    }));
    // isRunning together with returned still false shows the waiter has started and is blocked
    // inside get or put.
    QVERIFY(ovixtest::runLoopUntil([&] { return waiter->isRunning(); }));
    QVERIFY(!returned);
    // In the get row, putting "last" hands the item to the blocked getter. In the put row, taking
    // "first" makes room and wakes the putter. In both rows the queue is deleted before the woken
    // coroutine resumes.
    if (getter)
        QVERIFY(queue->put(QStringLiteral("last")));
    else
        QCOMPARE(queue->get(), QStringLiteral("first"));
    queue.reset();
    QVERIFY(waiter->join());
    QVERIFY(returned);
    // A get had its item before the queue went; a put never got it in.
    QCOMPARE(got, getter ? QStringLiteral("last") : QString());
    QCOMPARE(put, getter);
}

void tst_Locks::deletedWaiterDoesNotTakeAWakeUp_data()
{
    QTest::addColumn<QString>("primitive");
    QTest::newRow("semaphore") << "semaphore";
    QTest::newRow("condition") << "condition";
}

void tst_Locks::deletedWaiterDoesNotTakeAWakeUp()
{
    // The first waiter's coroutine is deleted while it waits; a single
    // wake-up must reach the second one.
    QFETCH(QString, primitive);
    Lock lock;
    Condition condition;
    QVERIFY(lock.acquire());
    auto wait = [&] { return primitive == "semaphore" ? lock.acquire() : condition.wait(); };
    // doomed is a plain pointer rather than a shared one, so it can be deleted while its coroutine
    // waits.
    Coroutine *doomed = Coroutine::spawn([&] { wait(); });
    bool woke = false;
    QSharedPointer<Coroutine> live(Coroutine::spawn([&] { woke = wait(); }));
    // Only one primitive gets waiters in each row, so the sum is that primitive's waiter count.
    QVERIFY(ovixtest::runLoopUntil([&] { return lock.getting() + condition.getting() == 2; }));
    delete doomed;
    if (primitive == "semaphore") {
        // For the semaphore, the deleted waiter is only noticed at release time, which logs this
        // debug message. The unit must still reach the live coroutine.
        QTest::ignoreMessage(QtDebugMsg, "waiter was deleted.");
        lock.release();
    } else {
        // For the condition, deleting the coroutine has already taken it off the waiters, so
        // notify(1) reaches the live one.
        QCOMPARE(condition.getting(), 1u);
        condition.notify(1);
    }
    QVERIFY(ovixtest::runLoopUntil([&] { return woke; }));
    QVERIFY(live->join());
}

void tst_Locks::rlockIsReentrantForItsHolder()
{
    RLock rlock;
    CoroutineGroup group;
    QStringList order;
    group.spawn([&] {
        for (int i = 0; i < 3; ++i)
            QVERIFY(rlock.acquire());
        QVERIFY(rlock.isOwned());
        Coroutine::msleep(5);
        for (int i = 0; i < 3; ++i) {
            order << QStringLiteral("release%1").arg(i);
            rlock.release();
            // msleep(0) yields after each release, so the other coroutine would run if the lock
            // were freed early. "other" must still come after release2.
            Coroutine::msleep(0);
        }
    });
    group.spawn([&] {
        Coroutine::msleep(1);
        QVERIFY(rlock.isLocked());
        // A non-owner's non-blocking acquire fails even though the lock is reentrant for its
        // holder.
        QVERIFY(!rlock.acquire(false));
        QVERIFY(rlock.acquire());
        order << "other";
        rlock.release();
    });
    QVERIFY(group.joinall());
    QCOMPARE(order, (QStringList{"release0", "release1", "release2", "other"}));
    QVERIFY(!rlock.isLocked());
}

void tst_Locks::rlockReleaseByOtherCoroutineIsRefused()
{
    RLock rlock;
    CoroutineGroup group;
    // The coroutine finishes while still holding the rlock, so the release below comes from a
    // different coroutine.
    group.spawn([&] { QVERIFY(rlock.acquire()); });
    QVERIFY(group.joinall());
    QTest::ignoreMessage(QtWarningMsg, "do not release other coroutine's rlock.");
    rlock.release();
    QVERIFY(rlock.isLocked());
}

void tst_Locks::conditionNotifiesInArrivalOrder()
{
    Condition condition;
    CoroutineGroup group;
    QStringList order;
    for (int i = 0; i < 3; ++i) {
        group.spawn([&, i] {
            QVERIFY(condition.wait());
            order << QString::number(i);
        });
    }
    QVERIFY(ovixtest::runLoopUntil([&] { return condition.getting() == 3; }));
    // notify(1) wakes only the earliest waiter, coroutine 0, and leaves two queued.
    condition.notify(1);
    QVERIFY(ovixtest::runLoopUntil([&] { return order.size() == 1; }));
    QCOMPARE(condition.getting(), 2u);
    condition.notifyAll();
    QVERIFY(group.joinall());
    QCOMPARE(order, (QStringList{"0", "1", "2"}));
}

void tst_Locks::eventSetTwiceAndNonBlockingWait()
{
    Event event;
    QVERIFY(!event.isSet());
    QVERIFY(!event.wait(false));
    event.set();
    event.set();
    QVERIFY(event.isSet());
    QVERIFY(event.wait(false));
    // A blocking wait on an event that is already set returns true at once.
    QVERIFY(event.wait());
    event.clear();
    QVERIFY(!event.isSet());
}

void tst_Locks::eventWaiterRechecksAfterClear()
{
    Event event;
    CoroutineGroup group;
    QStringList order;
    group.spawn([&] {
        QVERIFY(event.wait());
        order << "first";
        event.clear();  // before the second waiter gets to run
    });
    group.spawn([&] {
        QVERIFY(event.wait());
        order << "second";
    });
    QVERIFY(ovixtest::runLoopUntil([&] { return event.getting() == 2; }));
    // This set wakes both waiters, but the first clears the event before the second runs. The
    // second finds it unset and waits again, so the count goes back to 1.
    event.set();
    QVERIFY(ovixtest::runLoopUntil([&] { return order.size() == 1 && event.getting() == 1; }));
    event.set();
    QVERIFY(group.joinall());
    QCOMPARE(order, (QStringList{"first", "second"}));
}

void tst_Locks::valueEventDeliversTheValue()
{
    ValueEvent<QString> value;
    QString got;
    QSharedPointer<Coroutine> c(Coroutine::spawn([&] { got = value.wait(); }));
    QVERIFY(ovixtest::runLoopUntil([&] { return value.getting() == 1; }));
    // send wakes the waiter with the value and keeps that value, so the later non-blocking wait
    // returns the same string.
    value.send(QStringLiteral("hello"));
    QVERIFY(c->join());
    QCOMPARE(got, QStringLiteral("hello"));
    QCOMPARE(value.wait(false), QStringLiteral("hello"));
}

void tst_Locks::gateLetsAllWaitersThroughWhenOpened()
{
    Gate gate;
    QVERIFY(gate.isOpen());
    QVERIFY(gate.goThrough(false));
    gate.close();
    gate.close();
    QVERIFY(gate.isClosed());
    QVERIFY(!gate.goThrough(false));
    CoroutineGroup group;
    QStringList order;
    int arrived = 0;
    for (int i = 0; i < 3; ++i) {
        group.spawn([&, i] {
            ++arrived;  // and blocks right after
            // The waiters use wait here where other tests use goThrough; both block while the gate
            // is closed.
            QVERIFY(gate.wait());
            order << QString::number(i);
        });
    }
    QVERIFY(ovixtest::runLoopUntil([&] { return arrived == 3; }));
    QVERIFY(order.isEmpty());
    // A single open releases all three waiters in arrival order, and opening again changes
    // nothing.
    gate.open();
    gate.open();
    QVERIFY(gate.isOpen());
    QVERIFY(group.joinall());
    QCOMPARE(order, (QStringList{"0", "1", "2"}));
}

void tst_Locks::queueOfCapacityOneBlocksSecondPut()
{
    Queue<int> queue(1);
    QCOMPARE(queue.capacity(), 1u);
    CoroutineGroup group;
    QStringList steps;
    group.spawn([&] {
        QVERIFY(queue.put(1));
        steps << "put1";
        QVERIFY(queue.put(2));
        steps << "put2";
    });
    QVERIFY(ovixtest::runLoopUntil([&] { return steps.size() == 1; }));
    // Running the loop 5 ms longer gives the second put time to finish if the capacity were not
    // enforced.
    QTest::qWait(5);
    QCOMPARE(steps.size(), 1);
    QCOMPARE(queue.size(), 1u);
    // Trace: get takes 1 and wakes the putter, but the getter goes on to its second get, finds the
    // queue empty and blocks. The putter then adds 2 and logs put2, and the getter returns 2.
    group.spawn([&] {
        steps << QStringLiteral("get%1").arg(queue.get());
        steps << QStringLiteral("get%1").arg(queue.get());
    });
    QVERIFY(group.joinall());
    QCOMPARE(steps, (QStringList{"put1", "get1", "put2", "get2"}));
    QVERIFY(queue.isEmpty());
}

void tst_Locks::queueSetCapacityAndForcedPuts()
{
    Queue<int> queue(1);
    QVERIFY(queue.putForcedly(1));
    QVERIFY(queue.putForcedly(2));  // never waits, even when full
    // returnsForcely puts 0 at the head, so it comes out before 1 and 2. Three items now exceed
    // the capacity of 1.
    QVERIFY(queue.returnsForcely(0));
    QCOMPARE(queue.size(), 3u);
    queue.setCapacity(10);
    QCOMPARE(queue.capacity(), 10u);
    QVERIFY(queue.put(3));  // room now: no wait
    QCOMPARE(queue.get(), 0);
    QCOMPARE(queue.get(), 1);
    QCOMPARE(queue.get(), 2);
    QCOMPARE(queue.get(), 3);
    QVERIFY(queue.isEmpty());
    Queue<int> unbounded;
    // A default-constructed Queue reports the largest 32-bit unsigned value as its capacity.
    QCOMPARE(unbounded.capacity(), 4294967295u);
}

void tst_Locks::scopedLockReleasesOnlyWhatItAcquired()
{
    Lock lock;
    {
        ScopedLock<Lock> scoped(lock);
        QVERIFY(scoped.isSuccess());
        QVERIFY(lock.isLocked());
    }
    QVERIFY(!lock.isLocked());
    // A failed acquire (here: the loop's own coroutine can't wait) must not
    // release a lock held by somebody else.
    QVERIFY(lock.acquire());
    bool success = true;
    // The lambda runs on the coroutine that runs the loop, so the ScopedLock's acquire fails there
    // with the warning.
    callInEventLoopAsync([&] {
        QTest::ignoreMessage(QtWarningMsg, "yield to myself. did you call blocking functions in eventloop?");
        {
            ScopedLock<Lock> scoped(lock);
            success = scoped.isSuccess();
        }
        // Exiting the application's loop lets startQtLoop return to the test.
        QCoreApplication::exit(0);
    });
    startQtLoop();
    QVERIFY(!success);
    // The failed ScopedLock did not release in its destructor, so the test still holds the lock.
    QVERIFY(lock.isLocked());
    lock.release();
}

void tst_Locks::blockingAcquireOnTheLoopCoroutineFails()
{
    // The test function runs on the thread's main coroutine, which is the one
    // that runs the loop under startQtLoop(): it must not wait.
    Lock lock;
    QVERIFY(lock.acquire());
    bool result = true;
    callInEventLoopAsync([&] {
        QTest::ignoreMessage(QtWarningMsg, "yield to myself. did you call blocking functions in eventloop?");
        result = lock.acquire();
        QCoreApplication::exit(0);
    });
    startQtLoop();
    QVERIFY(!result);
    // The failed acquire also left no waiter behind.
    QCOMPARE(lock.getting(), 0u);
}

QTEST_GUILESS_MAIN(tst_Locks)
#include "tst_locks.moc"
