#pragma once

#include "ovix/coroutine_p.h"
#include "ovix/eventloop.h"

#include <QtCore/qloggingcategory.h>
#include <QtCore/qmutex.h>

QT_BEGIN_NAMESPACE
class QThread;
QT_END_NAMESPACE

namespace ovix {

Q_DECLARE_LOGGING_CATEGORY(lcEventLoop)

// A thread's loop as other threads see it. The loop clears it under the lock
// before it goes, so a thread that reports back through it never reaches a
// loop that is being destroyed.
class LoopLink
{
public:
    QMutex mutex;
    EventLoopCoroutine *loop = nullptr;
    // Worker threads that will report back here. Those still listed when
    // the loop goes are waited for and deleted by it.
    QList<QThread *> threads;
};

class EventLoopCoroutinePrivate
{
public:
    explicit EventLoopCoroutinePrivate(EventLoopCoroutine *q);
    virtual ~EventLoopCoroutinePrivate();

    virtual void run() = 0;
    virtual int createWatcher(EventLoopCoroutine::EventType event, qintptr fd, Functor *callback) = 0;
    virtual void startWatcher(int watcherId) = 0;
    virtual void stopWatcher(int watcherId) = 0;
    virtual void removeWatcher(int watcherId) = 0;
    virtual void triggerIoWatchers(qintptr fd) = 0;
    virtual int callLater(quint32 msecs, Functor *callback) = 0;
    virtual int callLaterQuietly(Functor *callback) { return callLater(0, callback); }
    virtual void callBeforeNextPass(Functor *callback) { callLaterQuietly(callback); }
    virtual void callLaterThreadSafe(quint32 msecs, Functor *callback) = 0;
    virtual int callRepeat(quint32 msecs, Functor *callback) = 0;
    virtual void cancelCall(int callbackId) = 0;
    virtual int exitCode() = 0;
    virtual bool runUntil(BaseCoroutine *coroutine) = 0;
    virtual bool yield() = 0;
    virtual int pendingCount() = 0;
    // Runs (and deletes) a functor that only lets go of something, such as
    // the last reference to a finished coroutine, once the stack that made
    // it has switched away: at the end of the pass running now, or on the
    // next pass.
    virtual void releaseLater(Functor *callback) { callLater(0, callback); }

    static EventLoopCoroutinePrivate *get(EventLoopCoroutine *loop) { return loop->dd_ptr; }

    EventLoopCoroutine *q;
    QSharedPointer<LoopLink> link;
};

class StartCoroutineFunctor : public Functor
{
public:
    explicit StartCoroutineFunctor(CoroutinePrivate *coroutine);
    void operator()() override;
    QPointer<CoroutinePrivate> coroutine;
};

class KillCoroutineFunctor : public Functor
{
public:
    KillCoroutineFunctor(CoroutinePrivate *coroutine, CoroutineException *e);
    ~KillCoroutineFunctor() override;
    void operator()() override;
    QPointer<CoroutinePrivate> coroutine;
    CoroutineException *e;
};

class TimeoutFunctor : public Functor
{
public:
    TimeoutFunctor(Timeout *timeout, BaseCoroutine *coroutine);
    void operator()() override;
    QPointer<Timeout> timeout;
    QPointer<BaseCoroutine> coroutine;
};

class TriggerIoWatchersArgumentsFunctor : public Functor
{
public:
    TriggerIoWatchersArgumentsFunctor(EventLoopCoroutine *loop, int watcherId);
    void operator()() override;
    QPointer<EventLoopCoroutine> loop;
    int watcherId;
};

} // namespace ovix
