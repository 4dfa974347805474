#pragma once

#include <QtCore/qglobal.h>
#include <QtCore/qqueue.h>
#include <QtCore/qscopedpointer.h>
#include <QtCore/qsharedpointer.h>

#include <functional>

namespace ovix {

// All primitives here belong to the coroutines of one thread. A blocking
// call suspends only the calling coroutine; an exception thrown into it while
// it waits (a kill, a timeout) leaves the primitive consistent and passes on.

class SemaphorePrivate;
class Semaphore
{
public:
    explicit Semaphore(int value = 1);
    virtual ~Semaphore();

    bool acquire(bool blocking = true);
    void release(int value = 1);
    bool isLocked() const;
    bool isUsed() const;
    quint32 getting() const;

protected:
    QSharedPointer<SemaphorePrivate> d_ptr;

private:
    Q_DISABLE_COPY(Semaphore)
};

class Lock : public Semaphore
{
public:
    Lock()
        : Semaphore(1)
    {
    }
};

class RLockPrivate;
class RLock
{
public:
    RLock();
    ~RLock();
    bool acquire(bool blocking = true);
    void release();
    bool isLocked() const;
    bool isOwned() const;

private:
    QScopedPointer<RLockPrivate> d_ptr;
    Q_DECLARE_PRIVATE(RLock)
    Q_DISABLE_COPY(RLock)
};

class ConditionPrivate;
class Condition
{
public:
    Condition();
    ~Condition();
    bool wait();
    void notify(int value = 1);
    void notifyAll();
    quint32 getting() const;

private:
    QSharedPointer<ConditionPrivate> d_ptr;
    Q_DISABLE_COPY(Condition)
};

class EventPrivate;
class Event
{
public:
    Event();
    ~Event();
    bool wait(bool blocking = true);
    void set();
    void clear();
    bool isSet() const;
    quint32 getting() const;

private:
    QSharedPointer<EventPrivate> d_ptr;
    Q_DISABLE_COPY(Event)
};

template<typename Value>
class ValueEvent
{
public:
    ValueEvent()
        : value(new Value())
    {
    }
    void send(const Value &v)
    {
        *value = v;
        event.set();
    }
    Value wait(bool blocking = true)
    {
        // The value outlives this object for a waiter woken just before it died.
        QSharedPointer<Value> keep = value;
        if (event.wait(blocking))
            return *keep;
        return Value();
    }
    void set() { event.set(); }
    void clear() { event.clear(); }
    bool isSet() const { return event.isSet(); }
    quint32 getting() const { return event.getting(); }

    Event event;
    QSharedPointer<Value> value;

private:
    Q_DISABLE_COPY(ValueEvent)
};

class GatePrivate;
class Gate
{
public:
    Gate();
    ~Gate();
    bool goThrough(bool blocking = true);
    bool wait(bool blocking = true) { return goThrough(blocking); }
    void open();
    void close();
    bool isOpen() const;
    bool isClosed() const { return !isOpen(); }

private:
    QScopedPointer<GatePrivate> d_ptr;
    Q_DECLARE_PRIVATE(Gate)
    Q_DISABLE_COPY(Gate)
};

// A lock that does nothing: coroutines of one thread need none around a
// queue, but the queue is written for a real one too.
class DummpyReadWriteLock
{
public:
    void lockForRead() { }
    void lockForWrite() { }
    void unlock() { }
};

namespace detail {
// Drops what `holder` captured from the event loop, after the calls that are
// scheduled already: wake-ups a destroyed primitive issued run first.
void releaseLater(std::function<void()> holder);
} // namespace detail

template<typename T, typename EventType, typename LockType>
class QueueType
{
public:
    QueueType()
        : QueueType(0xffffffffu)
    {
    }
    explicit QueueType(quint32 capacity)
        : d(new State)
    {
        d->capacity = capacity;
        d->notFull->set();
        d->notEmpty->clear();
    }
    ~QueueType()
    {
        // Waiters are woken by their events going; a put or get already woken
        // but not yet resumed finds the state still there, and the state goes
        // once they have all left.
        d->alive = false;
        const bool busy = d->inside > 0;
        d->notEmpty.reset();
        d->notFull.reset();
        if (busy) {
            QSharedPointer<State> keep = d;
            detail::releaseLater([keep] {});
        }
    }

    bool put(const T &e)
    {
        State *s = d.data();
        Inside inside(s);
        if (!s->notFull->wait())
            return false;
        // Room was granted, but the queue may have gone since.
        if (!s->alive)
            return false;
        return s->put(e, false);
    }
    bool putForcedly(const T &e) { return d->put(e, false); }
    bool returnsForcely(const T &e) { return d->put(e, true); }
    T get()
    {
        State *s = d.data();
        Inside inside(s);
        for (;;) {
            if (!s->notEmpty || !s->notEmpty->wait())
                return T();
            s->lock.lockForWrite();
            if (s->queue.isEmpty()) {
                // Another getter woken in the same pass took the last item.
                s->lock.unlock();
                continue;
            }
            const T e = s->queue.dequeue();
            if (s->queue.isEmpty() && s->notEmpty)
                s->notEmpty->clear();
            if (quint32(s->queue.size()) < s->capacity && s->notFull)
                s->notFull->set();
            s->lock.unlock();
            return e;
        }
    }
    void setCapacity(quint32 capacity)
    {
        d->lock.lockForWrite();
        d->capacity = capacity;
        if (quint32(d->queue.size()) < d->capacity)
            d->notFull->set();
        else
            d->notFull->clear();
        d->lock.unlock();
    }
    bool isEmpty()
    {
        d->lock.lockForRead();
        const bool empty = d->queue.isEmpty();
        d->lock.unlock();
        return empty;
    }
    quint32 size()
    {
        d->lock.lockForRead();
        const quint32 s = quint32(d->queue.size());
        d->lock.unlock();
        return s;
    }
    quint32 capacity()
    {
        d->lock.lockForRead();
        const quint32 c = d->capacity;
        d->lock.unlock();
        return c;
    }
    quint32 getting()
    {
        d->lock.lockForRead();
        const quint32 g = d->notEmpty->getting();
        d->lock.unlock();
        return g;
    }

private:
    // What a waiting put() or get() touches after it wakes. The events go
    // with the queue (waking their waiters); the rest lives on until the
    // last of those has left.
    struct State
    {
        State()
            : notEmpty(new EventType)
            , notFull(new EventType)
        {
        }
        bool put(const T &e, bool front)
        {
            lock.lockForWrite();
            if (front)
                queue.prepend(e);
            else
                queue.enqueue(e);
            if (notEmpty)
                notEmpty->set();
            if (quint32(queue.size()) >= capacity && notFull)
                notFull->clear();
            lock.unlock();
            return true;
        }

        QQueue<T> queue;
        QScopedPointer<EventType> notEmpty;
        QScopedPointer<EventType> notFull;
        LockType lock;
        quint32 capacity = 0;
        bool alive = true;
        int inside = 0;  // put() and get() calls that have not returned
    };
    struct Inside
    {
        State *s;
        explicit Inside(State *s)
            : s(s)
        {
            ++s->inside;
        }
        ~Inside() { --s->inside; }
    };

    QSharedPointer<State> d;

    Q_DISABLE_COPY(QueueType)
};

template<typename T>
class Queue : public QueueType<T, Event, DummpyReadWriteLock>
{
public:
    Queue()
        : QueueType<T, Event, DummpyReadWriteLock>()
    {
    }
    explicit Queue(quint32 capacity)
        : QueueType<T, Event, DummpyReadWriteLock>(capacity)
    {
    }
};

template<typename L>
class ScopedLock
{
public:
    explicit ScopedLock(L &lock)
        : lock(&lock)
        , success(lock.acquire())
    {
    }
    ~ScopedLock()
    {
        if (success)
            lock->release();
    }
    bool isSuccess() const { return success; }

private:
    L *lock;
    bool success;
    Q_DISABLE_COPY(ScopedLock)
};

} // namespace ovix
