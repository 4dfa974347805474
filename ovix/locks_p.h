#pragma once

#include "ovix/eventloop.h"
#include "ovix/locks.h"

#include <QtCore/qlist.h>
#include <QtCore/qloggingcategory.h>
#include <QtCore/qpointer.h>

namespace ovix {

Q_DECLARE_LOGGING_CATEGORY(lcLocks)

class SemaphorePrivate
{
public:
    explicit SemaphorePrivate(int value);
    virtual ~SemaphorePrivate();

    QList<QPointer<BaseCoroutine>> waiters;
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

// One waiter of a condition: a private lock it blocks on, the coroutine that
// waits, and whether it was woken because the condition went away.
struct ConditionWaiter
{
    Lock lock;
    QPointer<BaseCoroutine> coroutine;
    bool cancelled = false;
};

// The condition owns its waiters, not their stacks: a coroutine deleted while
// it waits leaves nothing behind but its entry, which notify() then skips.
class ConditionPrivate
{
public:
    void forget(ConditionWaiter *waiter);

    // Waiting to be notified, in arrival order.
    QList<QSharedPointer<ConditionWaiter>> waiters;
    // Notified (or cancelled) but not resumed yet.
    QList<QSharedPointer<ConditionWaiter>> woken;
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
