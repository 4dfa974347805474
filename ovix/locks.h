#pragma once

#include <QtCore/qglobal.h>
#include <QtCore/qqueue.h>
#include <QtCore/qscopedpointer.h>
#include <QtCore/qsharedpointer.h>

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

template<typename T, typename EventType, typename LockType>
class QueueType
{
public:
    QueueType()
        : QueueType(0xffffffffu)
    {
    }
    explicit QueueType(quint32 capacity)
        : mCapacity(capacity)
    {
        notFull.set();
        notEmpty.clear();
    }

    bool put(const T &e)
    {
        if (!notFull.wait())
            return false;
        return putForcedly(e);
    }
    bool putForcedly(const T &e)
    {
        lock.lockForWrite();
        queue.enqueue(e);
        afterPut();
        lock.unlock();
        return true;
    }
    bool returnsForcely(const T &e)
    {
        lock.lockForWrite();
        queue.prepend(e);
        afterPut();
        lock.unlock();
        return true;
    }
    T get()
    {
        if (!notEmpty.wait())
            return T();
        lock.lockForWrite();
        if (queue.isEmpty()) {
            // Another getter woken in the same pass took the last item.
            lock.unlock();
            return get();
        }
        const T e = queue.dequeue();
        if (queue.isEmpty())
            notEmpty.clear();
        if (quint32(queue.size()) < mCapacity)
            notFull.set();
        lock.unlock();
        return e;
    }
    void setCapacity(quint32 capacity)
    {
        lock.lockForWrite();
        mCapacity = capacity;
        if (quint32(queue.size()) < mCapacity)
            notFull.set();
        else
            notFull.clear();
        lock.unlock();
    }
    bool isEmpty()
    {
        lock.lockForRead();
        const bool empty = queue.isEmpty();
        lock.unlock();
        return empty;
    }
    quint32 size()
    {
        lock.lockForRead();
        const quint32 s = quint32(queue.size());
        lock.unlock();
        return s;
    }
    quint32 capacity()
    {
        lock.lockForRead();
        const quint32 c = mCapacity;
        lock.unlock();
        return c;
    }
    quint32 getting()
    {
        lock.lockForRead();
        const quint32 g = notEmpty.getting();
        lock.unlock();
        return g;
    }

private:
    void afterPut()
    {
        notEmpty.set();
        if (quint32(queue.size()) >= mCapacity)
            notFull.clear();
    }

    QQueue<T> queue;
    EventType notEmpty;
    EventType notFull;
    LockType lock;
    quint32 mCapacity;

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
