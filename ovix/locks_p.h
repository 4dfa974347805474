#pragma once

#include "ovix/eventloop.h"
#include "ovix/locks.h"

#include <QtCore/qlist.h>
#include <QtCore/qloggingcategory.h>
#include <QtCore/qpointer.h>
#include <QtCore/qvector.h>

#include <vector>

namespace ovix {

Q_DECLARE_LOGGING_CATEGORY(lcLocks)

class SemaphorePrivate
{
public:
    explicit SemaphorePrivate(int value);
    virtual ~SemaphorePrivate();

    std::vector<QPointer<BaseCoroutine>> waiters;
    int init;
    int counter;
    int notified;
};

// Wakes the waiters of a semaphore from the event loop, in arrival order, as
// long as units are free. When the semaphore is being deleted every waiter is
// woken and its acquire() fails.
class SemaphoreNotifyWaitersFunctor : public Functor
{
public:
    SemaphoreNotifyWaitersFunctor(QSharedPointer<SemaphorePrivate> sp, bool doDelete);
    void operator()() override;

    QSharedPointer<SemaphorePrivate> sp;
    bool doDelete;
};

class RLockPrivate
{
public:
    explicit RLockPrivate(RLock *q);

    RLock *q;
    Lock lock;
    quintptr holder;
    int counter;
};

// One waiter of a condition. A notify schedules a call that switches straight
// back into the coroutine, instead of releasing a lock of its own that then
// schedules that call: the same order and the same later pass, at a fraction
// of the cost, since every wake-up of a reader comes this way.
struct ConditionWaiter
{
    QPointer<BaseCoroutine> coroutine;
    // A notify (or the condition going away) has scheduled the wake-up.
    bool notified = false;
    // Woken because the condition went away.
    bool cancelled = false;
    // Still inside wait(); a wake-up that comes after it left (a kill got
    // there first, say) does nothing.
    bool waiting = true;
};

class ConditionWakeFunctor : public Functor
{
public:
    explicit ConditionWakeFunctor(QSharedPointer<ConditionWaiter> waiter)
        : waiter(std::move(waiter))
    {
    }
    void operator()() override;
    QSharedPointer<ConditionWaiter> waiter;
};

// The condition owns its waiters, not their stacks: a coroutine deleted while
// it waits leaves nothing behind but its entry, which notify() then skips.
class ConditionPrivate
{
public:
    void forget(ConditionWaiter *waiter);
    void wake(const QSharedPointer<ConditionWaiter> &waiter);

    // Waiting to be notified, in arrival order.
    std::vector<QSharedPointer<ConditionWaiter>> waiters;
    // Notified (or cancelled) but not resumed yet.
    std::vector<QSharedPointer<ConditionWaiter>> woken;
};

class EventPrivate
{
public:
    EventPrivate();
    ~EventPrivate();

    // Held by pointer so that destroying the event can destroy the condition
    // (waking its waiters with false) while a waiter still holds this part.
    QScopedPointer<Condition> condition;
    bool flag;
    // Calls of wait() that have not returned yet.
    int inside = 0;
};

class GatePrivate
{
public:
    Lock lock;
};

} // namespace ovix
