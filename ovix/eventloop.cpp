// The part of the event loop that does not depend on what drives it: the
// functors, the per-thread loop, sleeping, waiting for readiness and timeouts.
#include "ovix/eventloop_p.h"
#include "ovix/eventloop_qt.h"
#include "ovix/locks.h"

#include <QtCore/qthread.h>

namespace ovix {

Q_LOGGING_CATEGORY(lcEventLoop, "ovix.eventloop")

Functor::~Functor() { }

// Remembers the coroutine current at construction, not at call time. Being a QPointer, it reads as
// null once that coroutine is deleted.
YieldCurrentFunctor::YieldCurrentFunctor()
    : coroutine(BaseCoroutine::current())
{
}

void YieldCurrentFunctor::operator()()
{
    BaseCoroutine *c = coroutine.data();
    if (!c) {
        qCDebug(lcEventLoop) << "coroutine is deleted while YieldCurrentFunctor called.";
        return;
    }
    try {
        // A CoroutineException thrown back out of the resumed coroutine is logged here, so it
        // never unwinds into the loop that ran this functor.
        c->yield();
    } catch (const CoroutineException &e) {
        qCDebug(lcEventLoop) << "do not send exception to event loop, just delete event loop:" << e.what();
    }
}

void LambdaFunctor::operator()()
{
    callback();
}

MarkDoneFunctor::MarkDoneFunctor(QSharedPointer<Event> done)
    : done(std::move(done))
{
}

MarkDoneFunctor::~MarkDoneFunctor() { }

// Sets the shared event, waking whoever waits on it.
void MarkDoneFunctor::operator()()
{
    done->set();
}

DeleteCoroutineFunctor::DeleteCoroutineFunctor(QSharedPointer<Coroutine> coroutine)
    : coroutine(std::move(coroutine))
{
}

DeleteCoroutineFunctor::~DeleteCoroutineFunctor() { }

// Does nothing when run. The only effect comes when the loop deletes the functor, which drops this
// reference to the coroutine.
void DeleteCoroutineFunctor::operator()() { }

TimeoutFunctor::TimeoutFunctor(Timeout *timeout, BaseCoroutine *coroutine)
    : timeout(timeout)
    , coroutine(coroutine)
{
}

void TimeoutFunctor::operator()()
{
    // Both pointers are QPointers, so a Timeout or coroutine deleted before the call ran turns it
    // into a no-op.
    if (!timeout || !coroutine) {
        qCDebug(lcEventLoop) << "triggerTimeout is called while timeout or coroutine is deleted.";
        return;
    }
    // Cleared before raising, so the Timeout's destructor and restart() do not cancel a call that
    // has already run.
    timeout->timeoutId = 0;
    coroutine->raise(new TimeoutException());
}

TriggerIoWatchersArgumentsFunctor::TriggerIoWatchersArgumentsFunctor(EventLoopCoroutine *loop, int watcherId)
    : loop(loop)
    , watcherId(watcherId)
{
}

// The loop of each thread, released when the thread ends.
namespace {
// A cache of threadLoop.loop that lets get() skip the shared pointer on every call.
thread_local EventLoopCoroutine *threadLoopRaw = nullptr;
// Set once the thread's holder is destroyed. After that get(), getOrCreate() and set() do nothing,
// so no new loop appears during thread teardown.
thread_local bool threadLoopGone = false;

struct LoopHolder
{
    QSharedPointer<EventLoopCoroutine> loop;
    ~LoopHolder()
    {
        // Whatever the loop's destruction releases must not make a new loop.
        threadLoopGone = true;
        threadLoopRaw = nullptr;
        // Moved out first so that threadLoop.loop is already null while the loop's destructor
        // runs.
        QSharedPointer<EventLoopCoroutine> doomed = std::move(loop);
        doomed.reset();
    }
};
thread_local LoopHolder threadLoop;
} // namespace

// EventLoopCoroutine

EventLoopCoroutinePrivate::EventLoopCoroutinePrivate(EventLoopCoroutine *q)
    : q(q)
    , link(new LoopLink)
{
    // Other threads reach this loop through the shared link, and the destructor clears this
    // pointer under the link's lock.
    link->loop = q;
}

EventLoopCoroutinePrivate::~EventLoopCoroutinePrivate() { }

EventLoopCoroutine::EventLoopCoroutine(EventLoopCoroutinePrivate *d, size_t stackSize)
    : BaseCoroutine(BaseCoroutine::current(), stackSize)
    , dd_ptr(d)
{
}

EventLoopCoroutine::~EventLoopCoroutine()
{
    // No other thread may post to us from here on. Workers that have not
    // reported back yet are waited for: nobody else could delete them.
    QList<QThread *> orphans;
    {
        QMutexLocker locker(&dd_ptr->link->mutex);
        // Cleared before waiting on workers, so a worker that reports back meanwhile finds no loop
        // instead of a half-destroyed one.
        dd_ptr->link->loop = nullptr;
        orphans.swap(dd_ptr->link->threads);
    }
    for (QThread *thread : qAsConst(orphans)) {
        thread->wait();
        delete thread;
    }
    // The private part goes last, after the workers that could still reach the link have ended.
    delete dd_ptr;
}

void EventLoopCoroutine::run()
{
    Q_D(EventLoopCoroutine);
    d->run();
}

int EventLoopCoroutine::createWatcher(EventType event, qintptr fd, Functor *callback)
{
    Q_D(EventLoopCoroutine);
    return d->createWatcher(event, fd, callback);
}

void EventLoopCoroutine::startWatcher(int watcherId)
{
    Q_D(EventLoopCoroutine);
    d->startWatcher(watcherId);
}

void EventLoopCoroutine::stopWatcher(int watcherId)
{
    Q_D(EventLoopCoroutine);
    d->stopWatcher(watcherId);
}

void EventLoopCoroutine::removeWatcher(int watcherId)
{
    Q_D(EventLoopCoroutine);
    d->removeWatcher(watcherId);
}

void EventLoopCoroutine::triggerIoWatchers(qintptr fd)
{
    Q_D(EventLoopCoroutine);
    d->triggerIoWatchers(fd);
}

int EventLoopCoroutine::callLater(quint32 msecs, Functor *callback)
{
    Q_D(EventLoopCoroutine);
    return d->callLater(msecs, callback);
}

int EventLoopCoroutine::callLaterQuietly(Functor *callback)
{
    Q_D(EventLoopCoroutine);
    return d->callLaterQuietly(callback);
}

void EventLoopCoroutine::callBeforeNextPass(Functor *callback)
{
    Q_D(EventLoopCoroutine);
    d->callBeforeNextPass(callback);
}

void EventLoopCoroutine::callLaterThreadSafe(quint32 msecs, Functor *callback)
{
    Q_D(EventLoopCoroutine);
    d->callLaterThreadSafe(msecs, callback);
}

int EventLoopCoroutine::callRepeat(quint32 msecs, Functor *callback)
{
    Q_D(EventLoopCoroutine);
    return d->callRepeat(msecs, callback);
}

void EventLoopCoroutine::cancelCall(int callbackId)
{
    Q_D(EventLoopCoroutine);
    d->cancelCall(callbackId);
}

int EventLoopCoroutine::exitCode()
{
    Q_D(EventLoopCoroutine);
    return d->exitCode();
}

bool EventLoopCoroutine::runUntil(BaseCoroutine *coroutine)
{
    Q_D(EventLoopCoroutine);
    return d->runUntil(coroutine);
}

bool EventLoopCoroutine::yield()
{
    Q_D(EventLoopCoroutine);
    return d->yield();
}

int EventLoopCoroutine::pendingCount()
{
    Q_D(EventLoopCoroutine);
    return d->pendingCount();
}

EventLoopCoroutine *EventLoopCoroutine::get()
{
    if (Q_LIKELY(threadLoopRaw))
        return threadLoopRaw;
    // The slow path creates the thread's loop on first use. It returns null once the thread's loop
    // is gone.
    return currentLoop().getOrCreate().data();
}

QDebug operator<<(QDebug out, const EventLoopCoroutine &loop)
{
    QDebugStateSaver saver(out);
    out.noquote().nospace() << QStringLiteral("EventLoopCoroutine(id=%1)").arg(loop.id());
    return out;
}

QDebug operator<<(QDebug out, const EventLoopCoroutine *loop)
{
    if (!loop)
        return out << "EventLoopCoroutine(0x0)";
    return out << *loop;
}

QSharedPointer<EventLoopCoroutine> CurrentLoopStorage::getOrCreate()
{
    if (threadLoopGone)
        return QSharedPointer<EventLoopCoroutine>();
    // Each thread lazily gets a Qt-driven loop the first time one is asked for.
    if (!threadLoop.loop) {
        QSharedPointer<EventLoopCoroutine> loop(new QtEventLoopCoroutine());
        loop->setObjectName(QStringLiteral("qt_eventloop_coroutine"));
        set(loop);
    }
    return threadLoop.loop;
}

QSharedPointer<EventLoopCoroutine> CurrentLoopStorage::get()
{
    if (threadLoopGone)
        return QSharedPointer<EventLoopCoroutine>();
    return threadLoop.loop;
}

void CurrentLoopStorage::set(QSharedPointer<EventLoopCoroutine> loop)
{
    if (threadLoopGone)
        return;
    // Replacing the loop drops this thread's reference to the previous one.
    threadLoop.loop = std::move(loop);
    threadLoopRaw = threadLoop.loop.data();
}

CurrentLoopStorage &currentLoop()
{
    // The storage object holds no state; everything lives in the thread_local holder above.
    static CurrentLoopStorage storage;
    return storage;
}

// Sleeping and waiting.

void Coroutine::msleep(quint32 msecs)
{
    EventLoopCoroutine *loop = EventLoopCoroutine::get();
    // The call resumes this coroutine after msecs. If the coroutine leaves the yield some other
    // way, such as an exception raised into it, the scoped object cancels the call so it cannot
    // resume the coroutine later.
    QScopedCallLater call(loop->callLater(msecs, new YieldCurrentFunctor()));
    loop->yield();
}

QScopedCallLater::~QScopedCallLater()
{
    if (callId) {
        // Uses get(), not EventLoopCoroutine::get(), so cleanup never creates a loop, and it skips
        // cancelling once the thread's loop is gone.
        QSharedPointer<EventLoopCoroutine> loop = currentLoop().get();
        if (loop)
            loop->cancelCall(callId);
    }
}

ScopedIoWatcher::ScopedIoWatcher(EventLoopCoroutine::EventType event, qintptr fd)
    : event(event)
    , fd(fd)
    , watcherId(0)
{
}

ScopedIoWatcher::~ScopedIoWatcher()
{
    if (watcherId) {
        QSharedPointer<EventLoopCoroutine> loop = currentLoop().get();
        if (loop)
            loop->removeWatcher(watcherId);
    }
}

bool ScopedIoWatcher::start()
{
    EventLoopCoroutine *loop = EventLoopCoroutine::get();
    // The watcher is made on the first start() only and reused by the later ones. Its functor
    // resumes the coroutine that first called start().
    if (!watcherId)
        watcherId = loop->createWatcher(event, fd, new YieldCurrentFunctor());
    loop->startWatcher(watcherId);
    return loop->yield();
}

// Timeout

Timeout::Timeout(float secs)
    : msecs(secs > 0 ? int(secs * 1000.0f) : 0)
    , timeoutId(0)
{
    // The float form converts seconds with truncation: 1.5 gives 1500 ms, while 0.0004 gives 0
    // and, like zero or negative values, arms nothing.
    if (msecs)
        restart();
}

// The unused int only tells this overload apart from the float one.
Timeout::Timeout(quint32 msecs, int)
    : msecs(int(msecs))
    , timeoutId(0)
{
    if (this->msecs)
        restart();
}

Timeout::~Timeout()
{
    if (timeoutId) {
        QSharedPointer<EventLoopCoroutine> loop = currentLoop().get();
        if (loop)
            loop->cancelCall(timeoutId);
        // Zeroed so the object never cancels the same call twice.
        timeoutId = 0;
    }
}

void Timeout::restart()
{
    EventLoopCoroutine *loop = EventLoopCoroutine::get();
    // Cancels any earlier call, so only one timeout is pending per object.
    if (timeoutId)
        loop->cancelCall(timeoutId);
    // Targets the coroutine current at this restart, not the one that constructed the object.
    timeoutId = loop->callLater(quint32(msecs), new TimeoutFunctor(this, BaseCoroutine::current()));
}

int callInEventLoopAsync(std::function<void()> func, quint32 msecs)
{
    // Runs func on this thread's loop after msecs. The returned id can be passed to cancelCall().
    return EventLoopCoroutine::get()->callLater(msecs, new LambdaFunctor(std::move(func)));
}

} // namespace ovix
