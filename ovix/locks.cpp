// Coroutine synchronization primitives.
//
// Waiters park themselves by switching to the event loop; wake-ups are calls
// scheduled on the loop, never direct switches from the releasing coroutine,
// so that a release never suspends the releaser. Every primitive keeps what
// its waiters touch after waking in a shared private part: a waiter resumed
// after the primitive was destroyed finds it there and fails cleanly.
//
// The stacks of waiting coroutines hold no references to those parts. A
// destroyed primitive with waiters hands its part to the loop instead, to be
// dropped one call after the wake-ups it scheduled, by which time every
// waiter has left. So a coroutine deleted while it waits (its stack is never
// unwound) leaks nothing of the primitive.
#include "ovix/locks_p.h"
#include "ovix/eventloop_p.h"

#include <algorithm>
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
    while ((d->notified != 0 || doDelete) && (d->counter > 0 || doDelete) && !d->waiters.empty()) {
        // No guard kept across the switch: this frame may never resume.
        BaseCoroutine *waiter = d->waiters.front().data();
        d->waiters.erase(d->waiters.begin());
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
    if (!d->waiters.empty() && loop) {
        d->counter += int(d->waiters.size());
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
    // No reference to the state is kept here: whatever resumes us holds one,
    // the wake-up call below or the one a destroyed semaphore schedules.
    BaseCoroutine *self = BaseCoroutine::current();
    d->waiters.emplace_back(self);
    auto forget = [d, self] {
        auto it = std::find_if(d->waiters.begin(), d->waiters.end(),
                               [self](const QPointer<BaseCoroutine> &waiter) { return waiter.data() == self; });
        if (it != d->waiters.end())
            d->waiters.erase(it);
    };
    bool switched;
    try {
        switched = EventLoopCoroutine::get()->yield();
    } catch (...) {
        forget();
        throw;
    }
    if (!switched) {
        forget();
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
    if (d->notified == 0 && !d->waiters.empty()) {
        // No loop only while the thread is being torn down.
        if (EventLoopCoroutine *loop = EventLoopCoroutine::get())
            d->notified = loop->callLater(0, new SemaphoreNotifyWaitersFunctor(d_ptr, false));
    }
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

void detail::releaseLater(std::function<void()> holder)
{
    QSharedPointer<EventLoopCoroutine> loop = currentLoop().get();
    if (loop)
        loop->callLater(0, new LambdaFunctor(std::move(holder)));
}

// Condition

void ConditionPrivate::forget(ConditionWaiter *waiter)
{
    auto drop = [waiter](std::vector<QSharedPointer<ConditionWaiter>> &list) {
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (it->data() == waiter) {
                list.erase(it);
                return true;
            }
        }
        return false;
    };
    if (!drop(woken))
        drop(waiters);
}

void ConditionPrivate::wake(const QSharedPointer<ConditionWaiter> &waiter)
{
    waiter->notified = true;
    woken.push_back(waiter);
    // No loop only while the thread is being torn down.
    if (EventLoopCoroutine *loop = EventLoopCoroutine::get())
        loop->callLater(0, new ConditionWakeFunctor(waiter));
}

void ConditionWakeFunctor::operator()()
{
    // No guard kept across the switch: this frame may never resume.
    BaseCoroutine *coroutine = waiter->coroutine.data();
    if (waiter->waiting && coroutine)
        coroutine->yield();
}

Condition::Condition()
    : d_ptr(new ConditionPrivate)
{
}

Condition::~Condition()
{
    ConditionPrivate *d = d_ptr.data();
    if (d->waiters.empty() && d->woken.empty())
        return;
    // Waiters wake on a later pass and see they were cancelled.
    std::vector<QSharedPointer<ConditionWaiter>> waiters;
    waiters.swap(d->waiters);
    for (const QSharedPointer<ConditionWaiter> &waiter : waiters) {
        waiter->cancelled = true;
        d->wake(waiter);
    }
    QSharedPointer<ConditionPrivate> keep = d_ptr;
    detail::releaseLater([keep] {});
}

bool Condition::wait()
{
    ConditionPrivate *d = d_ptr.data();
    EventLoopCoroutine *loop = EventLoopCoroutine::get();
    if (!loop)
        return false;
    ConditionWaiter *waiter;
    {
        QSharedPointer<ConditionWaiter> owned = QSharedPointer<ConditionWaiter>::create();
        waiter = owned.data();
        waiter->coroutine = BaseCoroutine::current();
        d->waiters.push_back(std::move(owned));
    }
    bool switched;
    try {
        switched = loop->yield();
    } catch (...) {
        waiter->waiting = false;
        d->forget(waiter);
        throw;
    }
    waiter->waiting = false;
    // Resumed by anything but the wake-up (or not suspended at all): not
    // notified, and the entry goes.
    const bool ok = switched && waiter->notified && !waiter->cancelled;
    d->forget(waiter);
    return ok;
}

void Condition::notify(int value)
{
    ConditionPrivate *d = d_ptr.data();
    int notified = 0;
    while (notified < value && !d->waiters.empty()) {
        QSharedPointer<ConditionWaiter> waiter = std::move(d->waiters.front());
        d->waiters.erase(d->waiters.begin());
        // A coroutine deleted while it waited would never take its turn.
        if (!waiter->coroutine)
            continue;
        d->wake(waiter);
        ++notified;
    }
}

void Condition::notifyAll()
{
    notify(int(d_ptr->waiters.size()));
}

quint32 Condition::getting() const
{
    quint32 count = 0;
    for (const QSharedPointer<ConditionWaiter> &waiter : qAsConst(d_ptr->waiters))
        count += waiter->coroutine ? 1 : 0;
    return count;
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
    // Destroying the condition wakes whoever still waits; their wait() fails
    // unless the event was set before.
    EventPrivate *d = d_ptr.data();
    d->condition.reset();
    if (d->inside > 0) {
        QSharedPointer<EventPrivate> keep = d_ptr;
        detail::releaseLater([keep] {});
    }
}

bool Event::wait(bool blocking)
{
    EventPrivate *d = d_ptr.data();
    if (!blocking || d->flag)
        return d->flag;
    struct Inside
    {
        int &count;
        explicit Inside(int &count)
            : count(count)
        {
            ++count;
        }
        ~Inside() { --count; }
    } inside(d->inside);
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
