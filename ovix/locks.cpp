// Coroutine synchronization primitives.
//
// Waiters park themselves by switching to the event loop; wake-ups are calls
// scheduled on the loop, never direct switches from the releasing coroutine,
// so that a release never suspends the releaser. Every primitive keeps what
// its waiters touch after waking in a shared private part: a waiter resumed
// after the primitive was destroyed finds it there and fails cleanly.
#include "ovix/locks_p.h"
#include "ovix/eventloop_p.h"

#include <climits>

namespace ovix {

Q_LOGGING_CATEGORY(lcLocks, "ovix.locks")

SemaphorePrivate::SemaphorePrivate(int value)
    : init(value)
    , counter(value)
    , notified(0)
{
}

SemaphorePrivate::~SemaphorePrivate() { }

SemaphoreNotifyWaitersFunctor::SemaphoreNotifyWaitersFunctor(QSharedPointer<SemaphorePrivate> sp, bool doDelete)
    : sp(std::move(sp))
    , doDelete(doDelete)
{
}

void SemaphoreNotifyWaitersFunctor::operator()()
{
    SemaphorePrivate *d = sp.data();
    while ((d->notified != 0 || doDelete) && (d->counter > 0 || doDelete) && !d->waiters.isEmpty()) {
        QPointer<BaseCoroutine> waiter = d->waiters.takeFirst();
        if (!waiter) {
            qCDebug(lcLocks) << "waiter was deleted.";
            continue;
        }
        if (!doDelete)
            --d->counter;
        waiter->yield();
    }
    d->notified = 0;
}

Semaphore::Semaphore(int value)
    : d_ptr(QSharedPointer<SemaphorePrivate>::create(value))
{
}

Semaphore::~Semaphore()
{
    SemaphorePrivate *d = d_ptr.data();
    QSharedPointer<EventLoopCoroutine> loop = currentLoop().get();
    if (d->notified) {
        if (loop)
            loop->cancelCall(d->notified);
        d->notified = 0;
    }
    if (!d->waiters.isEmpty() && loop) {
        d->counter += d->waiters.size();
        loop->callLater(0, new SemaphoreNotifyWaitersFunctor(d_ptr, true));
    }
}

bool Semaphore::acquire(bool blocking)
{
    SemaphorePrivate *d = d_ptr.data();
    if (d->counter > 0) {
        --d->counter;
        return true;
    }
    if (!blocking)
        return false;
    // The semaphore may be destroyed while we wait; its state may not.
    QSharedPointer<SemaphorePrivate> keep = d_ptr;
    BaseCoroutine *self = BaseCoroutine::current();
    d->waiters.append(self);
    bool switched;
    try {
        switched = EventLoopCoroutine::get()->yield();
    } catch (...) {
        d->waiters.removeOne(self);
        throw;
    }
    if (!switched) {
        d->waiters.removeOne(self);
        return false;
    }
    return d->notified != 0;
}

void Semaphore::release(int value)
{
    if (value <= 0)
        return;
    SemaphorePrivate *d = d_ptr.data();
    if (d->counter > INT_MAX - value)
        d->counter = INT_MAX;
    else
        d->counter += value;
    if (d->counter > d->init)
        d->counter = d->init;
    if (d->notified == 0 && !d->waiters.isEmpty())
        d->notified = EventLoopCoroutine::get()->callLater(0, new SemaphoreNotifyWaitersFunctor(d_ptr, false));
}

bool Semaphore::isLocked() const
{
    return d_ptr->counter <= 0;
}

bool Semaphore::isUsed() const
{
    return d_ptr->counter < d_ptr->init;
}

quint32 Semaphore::getting() const
{
    return quint32(d_ptr->waiters.size());
}

// RLock

RLockPrivate::RLockPrivate(RLock *q)
    : q(q)
    , holder(0)
    , counter(0)
{
}

RLock::RLock()
    : d_ptr(new RLockPrivate(this))
{
}

RLock::~RLock() { }

bool RLock::acquire(bool blocking)
{
    Q_D(RLock);
    const quintptr self = BaseCoroutine::current()->id();
    if (d->holder == self) {
        ++d->counter;
        return true;
    }
    if (!d->lock.acquire(blocking))
        return false;
    d->counter = 1;
    d->holder = self;
    return true;
}

void RLock::release()
{
    Q_D(RLock);
    if (d->holder != BaseCoroutine::current()->id()) {
        qCWarning(lcLocks) << "do not release other coroutine's rlock.";
        return;
    }
    if (--d->counter == 0) {
        d->holder = 0;
        d->lock.release();
    }
}

bool RLock::isLocked() const
{
    Q_D(const RLock);
    return d->lock.isLocked();
}

bool RLock::isOwned() const
{
    Q_D(const RLock);
    return d->holder != 0 && d->holder == BaseCoroutine::current()->id();
}

// Condition

Condition::Condition()
    : d_ptr(new ConditionPrivate)
{
}

Condition::~Condition()
{
    // Waiters wake on a later pass and see they were cancelled.
    const QList<QSharedPointer<ConditionWaiter>> waiters = d_ptr->waiters;
    d_ptr->waiters.clear();
    for (const QSharedPointer<ConditionWaiter> &waiter : waiters) {
        waiter->cancelled = true;
        waiter->lock.release();
    }
}

bool Condition::wait()
{
    QSharedPointer<ConditionPrivate> d = d_ptr;
    QSharedPointer<ConditionWaiter> waiter = QSharedPointer<ConditionWaiter>::create();
    if (!waiter->lock.acquire())
        return false;
    d->waiters.append(waiter);
    bool ok;
    try {
        ok = waiter->lock.acquire();
    } catch (...) {
        waiter->lock.release();
        d->waiters.removeOne(waiter);
        throw;
    }
    waiter->lock.release();
    d->waiters.removeOne(waiter);
    return ok && !waiter->cancelled;
}

void Condition::notify(int value)
{
    for (int i = 0; i < value && !d_ptr->waiters.isEmpty(); ++i) {
        QSharedPointer<ConditionWaiter> waiter = d_ptr->waiters.takeFirst();
        waiter->lock.release();
    }
}

void Condition::notifyAll()
{
    notify(d_ptr->waiters.size());
}

quint32 Condition::getting() const
{
    return quint32(d_ptr->waiters.size());
}

// Event

EventPrivate::EventPrivate()
    : condition(new Condition)
    , flag(false)
{
}

EventPrivate::~EventPrivate() { }

Event::Event()
    : d_ptr(QSharedPointer<EventPrivate>::create())
{
}

Event::~Event()
{
    // Destroying the condition wakes whoever still waits; their wait() fails.
    d_ptr->condition.reset();
}

bool Event::wait(bool blocking)
{
    if (!blocking || d_ptr->flag)
        return d_ptr->flag;
    QSharedPointer<EventPrivate> d = d_ptr;
    while (!d->flag) {
        if (!d->condition || !d->condition->wait()) {
            if (d->flag)
                break;
            qCDebug(lcLocks) << "event is deleted.";
            return false;
        }
    }
    return true;
}

void Event::set()
{
    if (d_ptr->flag)
        return;
    d_ptr->flag = true;
    if (d_ptr->condition)
        d_ptr->condition->notifyAll();
}

void Event::clear()
{
    d_ptr->flag = false;
}

bool Event::isSet() const
{
    return d_ptr->flag;
}

quint32 Event::getting() const
{
    return d_ptr->condition ? d_ptr->condition->getting() : 0;
}

// Gate

Gate::Gate()
    : d_ptr(new GatePrivate)
{
}

Gate::~Gate() { }

bool Gate::goThrough(bool blocking)
{
    Q_D(Gate);
    if (!d->lock.isLocked())
        return true;
    if (!d->lock.acquire(blocking))
        return false;
    d->lock.release();
    return true;
}

void Gate::open()
{
    Q_D(Gate);
    if (d->lock.isLocked())
        d->lock.release();
}

void Gate::close()
{
    Q_D(Gate);
    if (!d->lock.isLocked())
        d->lock.acquire(false);
}

bool Gate::isOpen() const
{
    Q_D(const Gate);
    return !d->lock.isLocked();
}

} // namespace ovix
