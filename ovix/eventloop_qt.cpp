// The event loop over Qt's event dispatcher.
//
// Timed calls with a delay are Qt timers on a helper object, readiness
// watchers are socket notifiers. Calls with no delay, by far the most common
// (every start, wake-up and release), go into a queue of our own that is
// drained once per pass of the Qt loop: under Qt's GLib dispatcher by an
// event source of our own in the GLib context it iterates, under any other
// dispatcher by one zero-interval Qt timer that runs only while there is
// work. Calls made while a pass runs wait for the next pass, so GUI events
// still get their turn between passes, and no call ever runs inside
// callLater() itself. Not a posted event: posting allocates, locks and wakes
// the dispatcher through a system call each time.
//
// Whoever runs Qt's loop runs the functors: the thread's main coroutine under
// startQtLoop() or runUntil(), else the loop's own coroutine on its 8 MiB
// stack. A coroutine that waits switches to that one (yield()).
#include "ovix/eventloop_qt_p.h"

#include <QtCore/qabstracteventdispatcher.h>
#include <QtCore/qcoreapplication.h>
#include <QtCore/qeventloop.h>
#include <QtCore/qthread.h>
#include <QtCore/qvariant.h>

#include <algorithm>
#include <atomic>

#include <glib.h>
#include <sched.h>
#include <time.h>

namespace ovix {

Q_LOGGING_CATEGORY(lcEventLoopQt, "ovix.eventloop_qt")

struct ZeroCallSource
{
    GSource source;
    QtEventLoopCoroutinePrivate *loop;  // null once the loop is gone
};

namespace {

// The clock of Qt's own timers, in nanoseconds.
qint64 monotonicNow()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

gboolean zeroSourcePrepare(GSource *source, gint *timeout)
{
    ZeroCallSource *s = reinterpret_cast<ZeroCallSource *>(source);
    int wait = -1;
    const bool ready = s->loop && s->loop->prepareZeroSource(&wait);
    if (timeout)
        *timeout = wait;
    return ready;
}

gboolean zeroSourceDispatch(GSource *source, GSourceFunc, gpointer)
{
    ZeroCallSource *s = reinterpret_cast<ZeroCallSource *>(source);
    if (s->loop)
        s->loop->runZeroDelayCallsFromSource();
    return G_SOURCE_CONTINUE;
}

// No check function: calls are queued only by code that this thread runs,
// never between GLib's prepare and check, so prepare has said it all.
GSourceFuncs zeroSourceFuncs = {zeroSourcePrepare, nullptr, zeroSourceDispatch, nullptr, nullptr, nullptr};

// The context a loop's source is attached to is iterated by the loop's own
// thread only, so the poll function of that context can find the loop here.
thread_local QtEventLoopCoroutinePrivate *pollingLoop = nullptr;
thread_local GPollFunc nextPollFunc = nullptr;

// Spinning before sleeping. Falling asleep in poll() and being woken again
// costs far more than the work of a small exchange (on virtual machines
// several times the whole round trip of a reply), and the sender of a
// stream pays for waking its reader inside every send. So a thread whose
// waits have been short keeps asking the kernel, without waiting, for up to
// a tenth of a millisecond before it sleeps. A spin that runs out, as on any
// idle or slow link, turns spinning off until a wait is short again: a quiet
// program wakes, sleeps and never spins.
std::atomic<int> spinNanoseconds{100000};
const int MaxSpinMicroseconds = 1000000;
const qint64 MinSpinGap = 500;
const qint64 MaxSpinGap = 8000;
thread_local bool spinning = false;

inline void relaxProcessor()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

gint pollDescriptors(GPollFD *fds, guint count, gint timeout)
{
    if (pollingLoop && pollingLoop->mayPassWithoutPolling(timeout)) {
        for (guint i = 0; i < count; ++i)
            fds[i].revents = 0;
        return 0;
    }
    const GPollFunc poll = nextPollFunc ? nextPollFunc : g_poll;
    const qint64 spin = spinNanoseconds.load(std::memory_order_relaxed);
    if (timeout == 0 || spin <= 0)
        return poll(fds, count, timeout);
    qint64 start = monotonicNow();
    if (spinning) {
        const qint64 limit = timeout < 0 ? spin : std::min(spin, qint64(timeout) * 1000000);
        qint64 now = start;
        // Looks at first follow each other closely (a reply is often there
        // within microseconds), then further apart: a reader waiting for the
        // next piece of a stream should not cost a system call per datagram.
        // Between two looks other threads of this processor get their turn.
        qint64 gap = 0;
        do {
            const gint ready = poll(fds, count, 0);
            if (ready != 0)
                return ready;
            sched_yield();
            now = monotonicNow();
            for (const qint64 until = now + gap; now < until && now - start < limit; now = monotonicNow())
                relaxProcessor();
            gap = gap ? std::min<qint64>(gap * 2, MaxSpinGap) : MinSpinGap;
        } while (now - start < limit);
        spinning = false;
        if (timeout > 0) {
            timeout -= int((now - start) / 1000000);
            if (timeout <= 0)
                return 0;
        }
        start = now;
    }
    const gint ready = poll(fds, count, timeout);
    if (ready > 0 && monotonicNow() - start < spin)
        spinning = true;
    return ready;
}

} // namespace

void EventLoopCoroutine::setSpinTime(int microseconds)
{
    spinNanoseconds.store(qBound(0, microseconds, MaxSpinMicroseconds) * 1000, std::memory_order_relaxed);
}

int EventLoopCoroutine::spinTime()
{
    return spinNanoseconds.load(std::memory_order_relaxed) / 1000;
}

void QtEventLoopCoroutinePrivate::invoke(Functor *callback)
{
    BaseCoroutine *saved = dispatcher;
    dispatcher = BaseCoroutine::current();
    try {
        (*callback)();
    } catch (const CoroutineException &e) {
        qCDebug(lcEventLoop) << "do not send exception to event loop, just delete event loop:" << e.what();
    }
    dispatcher = saved;
}

QtWatcher::~QtWatcher() { }

IoWatcher::IoWatcher(EventLoopCoroutine::EventType event, qintptr fd, Functor *callback)
    : callback(callback)
    , fd(fd)
    , event(event)
    , oneShot(dynamic_cast<YieldCurrentFunctor *>(callback) != nullptr)
{
}

IoWatcher::~IoWatcher()
{
    read.reset();
    write.reset();
    delete callback;
}

TimerWatcher::TimerWatcher(quint32 interval, bool singleShot, Functor *callback)
    : callback(callback)
    , timerId(0)
    , interval(interval)
    , singleShot(singleShot)
{
}

TimerWatcher::~TimerWatcher()
{
    delete callback;
}

EventLoopCoroutinePrivateQtHelper::EventLoopCoroutinePrivateQtHelper(QtEventLoopCoroutinePrivate *parent)
    : parent(parent)
{
}

void EventLoopCoroutinePrivateQtHelper::timerEvent(QTimerEvent *event)
{
    parent->timerEvent(event);
}

void EventLoopCoroutinePrivateQtHelper::callLaterThreadSafeStub(quint32 msecs, void *callback)
{
    Functor *functor = static_cast<Functor *>(callback);
    {
        QMutexLocker locker(&parent->inFlightMutex);
        parent->inFlight.remove(functor);
    }
    parent->callLater(msecs, functor);
}

LoopSocketNotifier::LoopSocketNotifier(QtEventLoopCoroutinePrivate *loop, qintptr fd, Type type)
    : QSocketNotifier(fd, type)
    , loop(loop)
{
}

bool LoopSocketNotifier::event(QEvent *e)
{
    if (e->type() == QEvent::SockAct || e->type() == QEvent::SockClose) {
        loop->handleIoEvent(int(socket()), this);
        return true;
    }
    return QSocketNotifier::event(e);
}

void EventLoopCoroutinePrivateQtHelper::handleIoEvent(int socket)
{
    QSocketNotifier *notifier = qobject_cast<QSocketNotifier *>(sender());
    if (!notifier) {
        qCDebug(lcEventLoopQt) << "can not retrieve sender() while handling qt io event.";
        return;
    }
    parent->handleIoEvent(socket, notifier);
}

QtEventLoopCoroutinePrivate::QtEventLoopCoroutinePrivate(QtEventLoopCoroutine *q)
    : EventLoopCoroutinePrivate(q)
    , nextWatcherId(1)
    , exitCode_(0)
    , helper(new EventLoopCoroutinePrivateQtHelper(this))
    , zeroTimerId(0)
{
}

QtEventLoopCoroutinePrivate::~QtEventLoopCoroutinePrivate()
{
    const QHash<int, QtWatcher *> all = watchers;
    watchers.clear();
    timers.clear();
    timedDue.clear();
    notifierUsers.clear();
    notifiers.clear();
    qDeleteAll(all);
    std::deque<ZeroCall> calls;
    calls.swap(due);
    calls.insert(calls.end(), pending.begin(), pending.end());
    pending.clear();
    for (const ZeroCall &call : calls)
        delete call.callback;
    qDeleteAll(running);
    qDeleteAll(releases);
    qDeleteAll(beforePass);
    // Posted calls still queued for the helper die with it, undelivered.
    QSet<Functor *> undelivered;
    {
        QMutexLocker locker(&inFlightMutex);
        undelivered.swap(inFlight);
    }
    delete helper;
    qDeleteAll(undelivered);
    if (zeroSource) {
        // The context is ours too (see decideZeroMode()), so it is still
        // there even if the thread's dispatcher went first.
        GMainContext *context = g_source_get_context(&zeroSource->source);
        zeroSource->loop = nullptr;
        if (pollingLoop == this) {
            pollingLoop = nullptr;
            if (context && g_main_context_get_poll_func(context) == pollDescriptors)
                g_main_context_set_poll_func(context, nextPollFunc);
        }
        g_source_destroy(&zeroSource->source);
        g_source_unref(&zeroSource->source);
        if (context)
            g_main_context_unref(context);
    }
}

void QtEventLoopCoroutinePrivate::run()
{
    // Not exec(): this coroutine stops in the middle of a pass whenever it
    // resumes a main coroutine that waited, and may stay there for good. A
    // QEventLoop counted as running would then make Qt refuse every later
    // QCoreApplication::exec() of the thread, startQtLoop() included.
    armQueuedCalls();
    for (;;)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

int QtEventLoopCoroutinePrivate::createWatcher(EventLoopCoroutine::EventType event, qintptr fd, Functor *callback)
{
    const int id = nextWatcherId++;
    watchers.insert(id, new IoWatcher(event, fd, callback));
    return id;
}

QSharedPointer<QSocketNotifier> QtEventLoopCoroutinePrivate::notifierFor(qintptr fd, QSocketNotifier::Type type,
                                                                       int watcherId)
{
    const QPair<qintptr, int> key(fd, int(type));
    QSharedPointer<QSocketNotifier> notifier = notifiers.value(key).toStrongRef();
    if (!notifier) {
        notifier.reset(new LoopSocketNotifier(this, fd, type));
        notifier->setEnabled(false);
        notifiers.insert(key, notifier.toWeakRef());
    }
    notifierUsers[notifier.data()].append(watcherId);
    return notifier;
}

void QtEventLoopCoroutinePrivate::updateNotifier(QSocketNotifier *notifier)
{
    const bool read = notifier->type() == QSocketNotifier::Read;
    bool wanted = false;
    for (int id : notifierUsers.value(notifier)) {
        IoWatcher *watcher = static_cast<IoWatcher *>(watchers.value(id));
        if (watcher && (read ? watcher->readOn : watcher->writeOn)) {
            wanted = true;
            break;
        }
    }
    if (notifier->isEnabled() != wanted)
        notifier->setEnabled(wanted);
}

void QtEventLoopCoroutinePrivate::releaseNotifier(QSharedPointer<QSocketNotifier> &notifier, int watcherId)
{
    if (!notifier)
        return;
    auto it = notifierUsers.find(notifier.data());
    if (it != notifierUsers.end()) {
        it->removeAll(watcherId);
        if (it->isEmpty()) {
            notifierUsers.erase(it);
            notifiers.remove(QPair<qintptr, int>(notifier->socket(), int(notifier->type())));
            notifier->setEnabled(false);
        } else {
            updateNotifier(notifier.data());
        }
    }
    notifier.reset();
}

void QtEventLoopCoroutinePrivate::startWatcher(int watcherId)
{
    IoWatcher *watcher = dynamic_cast<IoWatcher *>(watchers.value(watcherId));
    if (!watcher)
        return;
    if (watcher->event & EventLoopCoroutine::Read) {
        if (!watcher->read)
            watcher->read = notifierFor(watcher->fd, QSocketNotifier::Read, watcherId);
        watcher->readOn = true;
        updateNotifier(watcher->read.data());
    }
    if (watcher->event & EventLoopCoroutine::Write) {
        if (!watcher->write)
            watcher->write = notifierFor(watcher->fd, QSocketNotifier::Write, watcherId);
        watcher->writeOn = true;
        updateNotifier(watcher->write.data());
    }
}

void QtEventLoopCoroutinePrivate::stopWatcher(int watcherId)
{
    IoWatcher *watcher = dynamic_cast<IoWatcher *>(watchers.value(watcherId));
    if (!watcher)
        return;
    watcher->readOn = watcher->writeOn = false;
    if (watcher->read)
        updateNotifier(watcher->read.data());
    if (watcher->write)
        updateNotifier(watcher->write.data());
}

void QtEventLoopCoroutinePrivate::removeWatcher(int watcherId)
{
    auto it = watchers.find(watcherId);
    if (it == watchers.end())
        return;
    IoWatcher *watcher = dynamic_cast<IoWatcher *>(it.value());
    if (!watcher)
        return;  // timed calls go through cancelCall()
    watchers.erase(it);
    watcher->readOn = watcher->writeOn = false;
    releaseNotifier(watcher->read, watcherId);
    releaseNotifier(watcher->write, watcherId);
    delete watcher;
}

void QtEventLoopCoroutinePrivate::triggerIoWatchers(qintptr fd)
{
    QList<int> ids;
    for (auto it = watchers.constBegin(); it != watchers.constEnd(); ++it) {
        IoWatcher *watcher = dynamic_cast<IoWatcher *>(it.value());
        if (watcher && watcher->fd == fd)
            ids.append(it.key());
    }
    std::sort(ids.begin(), ids.end());
    for (int id : ids) {
        IoWatcher *watcher = static_cast<IoWatcher *>(watchers.value(id));
        watcher->readOn = watcher->writeOn = false;
        if (watcher->read)
            updateNotifier(watcher->read.data());
        if (watcher->write)
            updateNotifier(watcher->write.data());
        callLater(0, new TriggerIoWatchersArgumentsFunctor(q, id));
    }
}

void QtEventLoopCoroutinePrivate::runWatcher(int watcherId)
{
    IoWatcher *watcher = dynamic_cast<IoWatcher *>(watchers.value(watcherId));
    if (watcher)
        invoke(watcher->callback);
}

void TriggerIoWatchersArgumentsFunctor::operator()()
{
    if (!loop) {
        qCWarning(lcEventLoopQt) << "triggerIoWatchers() is called without eventloop.";
        return;
    }
    QtEventLoopCoroutinePrivate::get(loop.data())->runWatcher(watcherId);
}

void QtEventLoopCoroutinePrivate::handleIoEvent(int, QSocketNotifier *notifier)
{
    const bool read = notifier->type() == QSocketNotifier::Read;
    // A functor may resume a coroutine that removes watchers, this notifier
    // included: work from a copy and look every watcher up again.
    const QList<int> ids = notifierUsers.value(notifier);
    bool changed = false;
    for (int id : ids) {
        // Only readiness watchers use notifiers (and ids never repeat).
        IoWatcher *watcher = static_cast<IoWatcher *>(watchers.value(id));
        if (!watcher || !(read ? watcher->readOn : watcher->writeOn))
            continue;
        if (watcher->oneShot) {
            (read ? watcher->readOn : watcher->writeOn) = false;
            changed = true;
        }
        invoke(watcher->callback);
    }
    if (changed && notifierUsers.contains(notifier))
        updateNotifier(notifier);
    runZeroDelayCallsAfterDispatch();
}

void QtEventLoopCoroutinePrivate::armZeroTimerSlow()
{
    if (zeroMode == ZeroMode::Unknown)
        decideZeroMode();
    if (zeroMode == ZeroMode::GlibSource)
        return;
    zeroTimerId = helper->startTimer(0, Qt::PreciseTimer);
}

void QtEventLoopCoroutinePrivate::decideZeroMode()
{
    // On the loop's own thread only. A thread that Qt did not start gets its
    // event dispatcher with its first QEventLoop; without one no Qt timer
    // could start, and the first calls queued there would wait for good.
    if (helper->thread() != QThread::currentThread())
        return;
    QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
    if (!dispatcher && QCoreApplication::instance()) {
        QEventLoop makesTheDispatcher;
        dispatcher = QAbstractEventDispatcher::instance();
    }
    if (!dispatcher)
        return;
    if (!dispatcher->inherits("QEventDispatcherGlib")) {
        zeroMode = ZeroMode::QtTimer;
        return;
    }
    // Qt's dispatcher makes the context it iterates the thread's default when
    // it is created: the global default context on the application's thread,
    // a context of its own on every other thread. The source keeps a
    // reference to it.
    GMainContext *context = g_main_context_ref_thread_default();
    GSource *source = g_source_new(&zeroSourceFuncs, sizeof(ZeroCallSource));
    zeroSource = reinterpret_cast<ZeroCallSource *>(source);
    zeroSource->loop = this;
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    // Zero-delay calls keep running inside event loops entered from one of
    // them (a modal dialog, a join() on the loop's stack).
    g_source_set_can_recurse(source, TRUE);
    g_source_set_name(source, "ovix zero-delay calls");
    g_source_attach(source, context);
    // Every GLib iteration asks the kernel about the descriptors, even when a
    // ready source makes it a poll that cannot wait. An iteration that runs
    // only quiet zero-delay calls (callLaterQuietly()) skips that system
    // call, never twice in a row (see mayPassWithoutPolling()).
    if (!pollingLoop && g_main_context_get_poll_func(context) != pollDescriptors) {
        nextPollFunc = g_main_context_get_poll_func(context);
        pollingLoop = this;
        g_main_context_set_poll_func(context, pollDescriptors);
    }
    zeroMode = ZeroMode::GlibSource;
}

bool QtEventLoopCoroutinePrivate::mayPassWithoutPolling(int timeout)
{
    // Other zero-delay calls keep their order with the I/O that is already
    // there (a reply that came before a flush must be read before it).
    auto quiet = [](const ZeroCall &call) { return call.quiet || !call.callback; };
    if (timeout != 0 || passedWithoutPolling || !zeroCallsWait()
            || !std::all_of(due.begin(), due.end(), quiet) || !std::all_of(pending.begin(), pending.end(), quiet)) {
        passedWithoutPolling = false;
        return false;
    }
    passedWithoutPolling = true;
    return true;
}

void QtEventLoopCoroutinePrivate::armQueuedCalls()
{
    // Calls queued before the thread had an event dispatcher (or an
    // application object) could arm nothing.
    if (zeroMode == ZeroMode::Unknown && zeroCallsWait())
        armZeroTimerSlow();
}

void QtEventLoopCoroutinePrivate::callBeforeNextPass(Functor *callback)
{
    if (zeroMode == ZeroMode::Unknown)
        decideZeroMode();
    // Only GLib tells us when each of its iterations starts, whoever runs it
    // (Qt's loop, a nested one, or a library iterating the context itself).
    if (zeroMode != ZeroMode::GlibSource) {
        callLaterQuietly(callback);
        return;
    }
    beforePass.push_back(callback);
}

// Calls added to `queue` while these run are run too before it returns.
void QtEventLoopCoroutinePrivate::runAll(std::vector<Functor *> &queue)
{
    while (!queue.empty()) {
        std::vector<Functor *> now;
        now.swap(queue);
        for (Functor *callback : now) {
            invoke(callback);
            delete callback;
        }
    }
}

bool QtEventLoopCoroutinePrivate::prepareZeroSource(int *timeout)
{
    if (!beforePass.empty())
        runAll(beforePass);
    if (!zeroCallsWait())
        return false;
    *timeout = 0;
    if (yielding) {
        // One iteration without us, and without waiting in poll().
        yielding = false;
        return false;
    }
    return true;
}

void QtEventLoopCoroutinePrivate::runZeroDelayCallsFromSource()
{
    runZeroDelayCalls(false);
    if (!zeroCallsWait())
        chainedPasses = 0;
    else if (++chainedPasses >= 8) {
        chainedPasses = 0;
        yielding = true;
    }
}

bool QtEventLoopCoroutinePrivate::timedCallDueBefore(qint64 made) const
{
    return made != 0 && !timedDue.empty() && timedDue.begin()->first < made;
}

int QtEventLoopCoroutinePrivate::callLaterQuietly(Functor *callback)
{
    const int id = callLater(0, callback);
    pending.back().quiet = true;
    return id;
}

int QtEventLoopCoroutinePrivate::callLater(quint32 msecs, Functor *callback)
{
    const int id = nextWatcherId++;
    if (msecs == 0) {
        // Only a call made after some timed call fell due must be told
        // apart from the others; the clock is read only while one may be.
        qint64 made = 0;
        if (!timedDue.empty()) {
            const qint64 now = monotonicNow();
            if (timedDue.begin()->first < now)
                made = now;
        }
        pending.push_back(ZeroCall{id, callback, made, false});
        armZeroTimer();
        return id;
    }
    if (zeroMode == ZeroMode::Unknown)
        decideZeroMode();
    TimerWatcher *watcher = new TimerWatcher(msecs, true, callback);
    watcher->timerId = helper->startTimer(int(qMin<quint32>(msecs, INT_MAX)), Qt::PreciseTimer);
    // Read after Qt has set its own timeout, so ours is never the earlier.
    watcher->due = monotonicNow() + qint64(msecs) * 1000000;
    timedDue.insert(std::make_pair(watcher->due, id));
    watchers.insert(id, watcher);
    timers.insert(watcher->timerId, id);
    return id;
}

int QtEventLoopCoroutinePrivate::callRepeat(quint32 msecs, Functor *callback)
{
    const int id = nextWatcherId++;
    if (zeroMode == ZeroMode::Unknown)
        decideZeroMode();
    TimerWatcher *watcher = new TimerWatcher(msecs, false, callback);
    watcher->timerId = helper->startTimer(int(qMin<quint32>(msecs, INT_MAX)), Qt::CoarseTimer);
    watchers.insert(id, watcher);
    timers.insert(watcher->timerId, id);
    return id;
}

void QtEventLoopCoroutinePrivate::callLaterThreadSafe(quint32 msecs, Functor *callback)
{
    {
        QMutexLocker locker(&inFlightMutex);
        inFlight.insert(callback);
    }
    QMetaObject::invokeMethod(helper, "callLaterThreadSafeStub", Qt::QueuedConnection, Q_ARG(quint32, msecs),
                              Q_ARG(void *, callback));
}

void QtEventLoopCoroutinePrivate::runZeroDelayCalls(bool fromZeroTimer, qint64 madeBefore)
{
    // Qt never delivers a timer into its own running timerEvent(). Were one
    // of these calls to enter a nested event loop (a modal dialog, a join()
    // on this stack) with the timer still armed, no zero-delay call would run
    // in there again. So that timer goes now, and whatever is still due or is
    // queued meanwhile arms a fresh one. A pass run after some other event
    // keeps an armed timer as it is: it can still fire in a nested loop.
    if (fromZeroTimer && zeroTimerId) {
        helper->killTimer(zeroTimerId);
        zeroTimerId = 0;
    }
    struct Pass
    {
        QtEventLoopCoroutinePrivate *d;
        BaseCoroutine *runner;
        explicit Pass(QtEventLoopCoroutinePrivate *d)
            : d(d)
            , runner(BaseCoroutine::current())
        {
            d->passRunners.push_back(runner);
        }
        ~Pass()
        {
            auto it = std::find(d->passRunners.rbegin(), d->passRunners.rend(), runner);
            if (it != d->passRunners.rend())
                d->passRunners.erase(std::next(it).base());
            d->runReleases();
        }
    } pass(this);
    // A pass interrupted on another stack may have left calls in `due`; they
    // are older than anything pending and go first.
    if (due.empty())
        due.swap(pending);
    while (!due.empty()) {
        const ZeroCall call = due.front();
        if (!call.callback) {
            due.pop_front();
            continue;
        }
        if (madeBefore && call.made >= madeBefore)
            return;
        if (timedCallDueBefore(call.made)) {
            // A timed call fell due before this one was made: Qt runs it
            // first, then this pass goes on.
            if (zeroMode == ZeroMode::GlibSource)
                yielding = true;
            else
                armZeroTimer();
            return;
        }
        due.pop_front();
        if (!due.empty() || !pending.empty())
            armZeroTimer();
        // Owned by the loop while it runs: a pass suspended for good (see
        // run()) must not take its call down with its stack.
        running.push_back(call.callback);
        invoke(call.callback);
        running.erase(std::find(running.begin(), running.end(), call.callback));
        delete call.callback;
    }
    // Nothing left: a timer armed for the rest of this pass would only cost
    // Qt an empty pass.
    if (zeroTimerId && pending.empty()) {
        helper->killTimer(zeroTimerId);
        zeroTimerId = 0;
    }
}

void QtEventLoopCoroutinePrivate::releaseLater(Functor *callback)
{
    // Only a pass on the stack that resumed us is sure to end soon; a pass
    // may also be left suspended for good on another stack.
    if (dispatcher && std::find(passRunners.begin(), passRunners.end(), dispatcher) != passRunners.end()) {
        releases.push_back(callback);
        return;
    }
    callLaterQuietly(callback);
}

void QtEventLoopCoroutinePrivate::runReleases()
{
    runAll(releases);
}

void QtEventLoopCoroutinePrivate::runZeroDelayCallsAfterDispatch()
{
    // Calls made during this pass still wait for the next one, so GUI events
    // keep their turn. (Without our source the zero timer is armed whenever
    // calls wait.)
    if (zeroMode == ZeroMode::GlibSource ? zeroCallsWait() : zeroTimerId != 0) {
        chainedPasses = 0;
        runZeroDelayCalls(false);
    }
}

void QtEventLoopCoroutinePrivate::timerEvent(QTimerEvent *event)
{
    const int timerId = event->timerId();
    if (timerId == zeroTimerId) {
        runZeroDelayCalls(true);
        return;
    }
    auto it = timers.find(timerId);
    if (it == timers.end())
        return;
    const int watcherId = it.value();
    TimerWatcher *watcher = static_cast<TimerWatcher *>(watchers.value(watcherId));
    if (!watcher)
        return;
    if (watcher->singleShot) {
        watchers.remove(watcherId);
        timers.erase(it);
        timedDue.erase(std::make_pair(watcher->due, watcherId));
        helper->killTimer(timerId);
        // GLib may dispatch Qt's timers before our source in one iteration:
        // the calls made before this one fell due go first.
        if (zeroMode == ZeroMode::GlibSource && zeroCallsWait())
            runZeroDelayCalls(false, watcher->due);
        invoke(watcher->callback);
        delete watcher;
    } else {
        watcher->firing = true;
        invoke(watcher->callback);
        watcher->firing = false;
        if (watcher->cancelled)
            delete watcher;
    }
    runZeroDelayCallsAfterDispatch();
}

void QtEventLoopCoroutinePrivate::cancelCall(int callbackId)
{
    if (callbackId <= 0)
        return;
    auto cancelIn = [callbackId](std::deque<ZeroCall> &calls) {
        auto it = std::lower_bound(calls.begin(), calls.end(), callbackId,
                                   [](const ZeroCall &call, int id) { return call.id < id; });
        if (it == calls.end() || it->id != callbackId)
            return false;
        Functor *callback = it->callback;
        it->callback = nullptr;
        delete callback;
        return true;
    };
    if (cancelIn(due) || cancelIn(pending))
        return;
    auto it = watchers.find(callbackId);
    if (it == watchers.end())
        return;
    TimerWatcher *watcher = dynamic_cast<TimerWatcher *>(it.value());
    if (!watcher)
        return;
    watchers.erase(it);
    timers.remove(watcher->timerId);
    if (watcher->singleShot)
        timedDue.erase(std::make_pair(watcher->due, callbackId));
    helper->killTimer(watcher->timerId);
    if (watcher->firing)
        watcher->cancelled = true;
    else
        delete watcher;
}

int QtEventLoopCoroutinePrivate::exitCode()
{
    return exitCode_;
}

bool QtEventLoopCoroutinePrivate::runUntil(BaseCoroutine *coroutine)
{
    if (!coroutine || coroutine->isFinished())
        return true;
    BaseCoroutine *caller = BaseCoroutine::current();
    QPointer<BaseCoroutine> guardCaller(caller);
    QPointer<BaseCoroutine> guardTarget(coroutine);
    // The finished callbacks below never switch away themselves: the
    // coroutine's own cleanup() must still run, since it may resume whoever
    // killed it and waits for it to end. They only arrange for the caller to
    // be resumed once control is back on the loop.
    struct Registration
    {
        QPointer<BaseCoroutine> &target;
        int id = 0;
        ~Registration()
        {
            if (target && id)
                target->finished.remove(id);
        }
    } registration {guardTarget};
    BaseCoroutine *runner = loopCoroutine.data();
    if (runner && runner != caller) {
        QSharedPointer<int> wakeId(new int(0));
        QtEventLoopCoroutinePrivate *self = this;
        QPointer<EventLoopCoroutine> loop(q);
        registration.id = coroutine->finished.addCallback([self, loop, wakeId, guardCaller](BaseCoroutine *) {
            if (!loop)
                return;
            *wakeId = self->callLater(0, new LambdaFunctor([guardCaller] {
                if (guardCaller)
                    guardCaller->yield();
            }));
        });
        struct CancelWake
        {
            QPointer<EventLoopCoroutine> loop;
            QSharedPointer<int> id;
            ~CancelWake()
            {
                if (loop && *id)
                    loop->cancelCall(*id);
            }
        } cancelWake {loop, wakeId};
        while (guardTarget && !guardTarget->isFinished()) {
            if (!runner->yield())
                return false;
        }
        return true;
    }
    QPointer<BaseCoroutine> old = loopCoroutine;
    loopCoroutine = caller;
    struct Restore
    {
        QPointer<BaseCoroutine> &slot;
        QPointer<BaseCoroutine> old;
        ~Restore() { slot = old; }
    } restore {loopCoroutine, old};
    QSharedPointer<QEventLoop> sub(new QEventLoop);
    armQueuedCalls();
    registration.id = coroutine->finished.addCallback([sub](BaseCoroutine *) { sub->exit(0); });
    sub->exec();
    return true;
}

bool QtEventLoopCoroutinePrivate::yield()
{
    BaseCoroutine *runner = loopCoroutine.data();
    if (runner)
        return runner->yield();
    // Back to whoever called the functor that resumed us. Only when that is
    // the caller itself (or nobody) does the loop's own coroutine take over
    // running Qt's loop.
    if (dispatcher && dispatcher != BaseCoroutine::current())
        return dispatcher->yield();
    return q->BaseCoroutine::yield();
}

int QtEventLoopCoroutinePrivate::pendingCount()
{
    int count = watchers.size();
    {
        QMutexLocker locker(&inFlightMutex);
        count += inFlight.size();
    }
    for (const ZeroCall &call : due)
        count += call.callback ? 1 : 0;
    for (const ZeroCall &call : pending)
        count += call.callback ? 1 : 0;
    return count + int(releases.size()) + int(beforePass.size());
}

QtEventLoopCoroutine::QtEventLoopCoroutine()
    : EventLoopCoroutine(new QtEventLoopCoroutinePrivate(this), 1024 * 1024 * 8)
{
}

QtEventLoopCoroutine::~QtEventLoopCoroutine() { }

int startQtLoop()
{
    if (!QCoreApplication::instance())
        qFatal("Qt eventloop require QCoreApplication.");
    QSharedPointer<EventLoopCoroutine> loop = currentLoop().get();
    if (!loop) {
        loop.reset(new QtEventLoopCoroutine());
        loop->setObjectName(QStringLiteral("qt_eventloop_coroutine"));
        currentLoop().set(loop);
    }
    QtEventLoopCoroutinePrivate *d = QtEventLoopCoroutinePrivate::get(loop.data());
    d->loopCoroutine = BaseCoroutine::current();
    d->armQueuedCalls();
    const int result = QCoreApplication::exec();
    QCoreApplication::processEvents();
    d->loopCoroutine.clear();
    return result;
}

} // namespace ovix
