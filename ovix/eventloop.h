#pragma once

#include "ovix/coroutine.h"

#include <QtCore/qpointer.h>
#include <QtCore/qsharedpointer.h>

#include <functional>

namespace ovix {

class Event;

// Work handed to the event loop. The loop owns every functor it is given and
// deletes it when the call has run (one-shot calls), is cancelled, or its
// watcher is removed.
class Functor
{
public:
    virtual ~Functor();
    virtual void operator()() = 0;
};

// Switches back into the coroutine that was running when it was made.
class YieldCurrentFunctor : public Functor
{
public:
    YieldCurrentFunctor();
    void operator()() override;
    QPointer<BaseCoroutine> coroutine;
};

class LambdaFunctor : public Functor
{
public:
    explicit LambdaFunctor(const std::function<void()> &callback)
        : callback(callback)
    {
    }
    explicit LambdaFunctor(std::function<void()> &&callback)
        : callback(std::move(callback))
    {
    }
    void operator()() override;
    std::function<void()> callback;
};

class MarkDoneFunctor : public Functor
{
public:
    explicit MarkDoneFunctor(QSharedPointer<Event> done);
    ~MarkDoneFunctor() override;
    void operator()() override;
    QSharedPointer<Event> done;
};

class DeleteCoroutineFunctor : public Functor
{
public:
    explicit DeleteCoroutineFunctor(QSharedPointer<Coroutine> coroutine);
    ~DeleteCoroutineFunctor() override;
    void operator()() override;
    QSharedPointer<Coroutine> coroutine;
};

// Deletes the object when called, or at the latest when the loop drops the
// call unrun (cancelled, or the loop itself going).
template<typename T>
class DeleteLaterFunctor : public Functor
{
public:
    explicit DeleteLaterFunctor(T *p)
        : p(p)
    {
    }
    ~DeleteLaterFunctor() override { delete p; }
    void operator()() override
    {
        T *doomed = p;
        p = nullptr;
        delete doomed;
    }
    T *p;
};

class EventLoopCoroutinePrivate;
class EventLoopCoroutine : public BaseCoroutine
{
public:
    enum EventType {
        Read = 1,
        Write = 2,
        ReadWrite = 3,
    };

    ~EventLoopCoroutine() override;
    void run() override;

    int createWatcher(EventType event, qintptr fd, Functor *callback);
    void startWatcher(int watcherId);
    void stopWatcher(int watcherId);
    void removeWatcher(int watcherId);
    void triggerIoWatchers(qintptr fd);

    int callLater(quint32 msecs, Functor *callback);
    // As callLater(0, callback), for a call that only hands work on or tidies
    // up: the pass that runs it need not first ask the system whether
    // descriptors became ready (they are looked at on the pass after).
    int callLaterQuietly(Functor *callback);
    // Runs `callback` once as the loop starts its next pass, before it looks
    // at descriptors or runs anything else: a check whether work handed
    // back and forth during this pass is still left over. Unlike a
    // zero-delay call it never makes a pass of its own. It must not switch
    // coroutines or wait.
    void callBeforeNextPass(Functor *callback);
    void callLaterThreadSafe(quint32 msecs, Functor *callback);
    int callRepeat(quint32 msecs, Functor *callback);
    void cancelCall(int callbackId);

    int exitCode();
    bool runUntil(BaseCoroutine *coroutine);
    bool yield();

    // Pending calls plus registered watchers. Meant for tests that check a
    // component left nothing scheduled behind.
    int pendingCount();

    static EventLoopCoroutine *get();

    // How long a thread whose waits have been short keeps asking for ready
    // descriptors before it sleeps, for every loop of the process (under
    // Qt's GLib dispatcher), in microseconds from 0 (no spinning) to one
    // second; the default is 100.
    static void setSpinTime(int microseconds);
    static int spinTime();

protected:
    EventLoopCoroutine(EventLoopCoroutinePrivate *d, size_t stackSize);
    EventLoopCoroutinePrivate * const dd_ptr;

private:
    Q_DECLARE_PRIVATE_D(dd_ptr, EventLoopCoroutine)
    Q_DISABLE_COPY(EventLoopCoroutine)
};

QDebug operator<<(QDebug out, const EventLoopCoroutine &loop);
QDebug operator<<(QDebug out, const EventLoopCoroutine *loop);

// The event loop of each thread.
class CurrentLoopStorage
{
public:
    QSharedPointer<EventLoopCoroutine> getOrCreate();
    QSharedPointer<EventLoopCoroutine> get();
    void set(QSharedPointer<EventLoopCoroutine> loop);
};
CurrentLoopStorage &currentLoop();

// Waits for readiness of a descriptor from a coroutine. Typical use:
//
//     ScopedIoWatcher watcher(EventLoopCoroutine::Read, fd);
//     while ((n = ::recv(fd, ...)) < 0 && errno == EAGAIN)
//         if (!watcher.start()) return -1;
class ScopedIoWatcher
{
public:
    ScopedIoWatcher(EventLoopCoroutine::EventType event, qintptr fd);
    ~ScopedIoWatcher();
    // Suspends the calling coroutine until the descriptor is ready (or
    // triggerIoWatchers() wakes it). False when it could not wait, which is the
    // case on the coroutine that runs the event loop itself.
    bool start();

    EventLoopCoroutine::EventType event;
    qintptr fd;
    int watcherId;

private:
    Q_DISABLE_COPY(ScopedIoWatcher)
};

class QScopedCallLater
{
public:
    explicit QScopedCallLater(int callId)
        : callId(callId)
    {
    }
    ~QScopedCallLater();
    int callId;

private:
    Q_DISABLE_COPY(QScopedCallLater)
};

// Throws TimeoutException into the coroutine that made it, wherever that
// coroutine waits, once the time has passed and while the object lives.
class Timeout : public QObject
{
public:
    explicit Timeout(float secs);
    Timeout(quint32 msecs, int dummy);
    ~Timeout() override;
    void restart();

    int msecs;
    int timeoutId;
};

int callInEventLoopAsync(std::function<void()> func, quint32 msecs = 0);

// Runs the application's event loop with coroutines on it. Use it instead of
// QCoreApplication::exec().
int startQtLoop();

} // namespace ovix
