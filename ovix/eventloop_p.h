#pragma once

#include "ovix/coroutine_p.h"
#include "ovix/eventloop.h"

#include <QtCore/qloggingcategory.h>

namespace ovix {

Q_DECLARE_LOGGING_CATEGORY(lcEventLoop)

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
    virtual void callLaterThreadSafe(quint32 msecs, Functor *callback) = 0;
    virtual int callRepeat(quint32 msecs, Functor *callback) = 0;
    virtual void cancelCall(int callbackId) = 0;
    virtual int exitCode() = 0;
    virtual bool runUntil(BaseCoroutine *coroutine) = 0;
    virtual bool yield() = 0;
    virtual int pendingCount() = 0;

    static EventLoopCoroutinePrivate *get(EventLoopCoroutine *loop) { return loop->dd_ptr; }

    EventLoopCoroutine *q;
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
