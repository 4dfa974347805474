#pragma once

#include "ovix/eventloop_p.h"
#include "ovix/eventloop_qt.h"

#include <QtCore/qatomic.h>
#include <QtCore/qcoreevent.h>
#include <QtCore/qhash.h>
#include <QtCore/qmutex.h>
#include <QtCore/qset.h>
#include <QtCore/qobject.h>
#include <QtCore/qsharedpointer.h>
#include <QtCore/qsocketnotifier.h>

#include <deque>
#include <vector>
#include <set>
#include <utility>

namespace ovix {

Q_DECLARE_LOGGING_CATEGORY(lcEventLoopQt)

class QtWatcher
{
public:
    virtual ~QtWatcher();
};

class IoWatcher : public QtWatcher
{
public:
    IoWatcher(EventLoopCoroutine::EventType event, qintptr fd, Functor *callback);
    ~IoWatcher() override;

    QSharedPointer<QSocketNotifier> read;
    QSharedPointer<QSocketNotifier> write;
    Functor *callback;
    qintptr fd;
    EventLoopCoroutine::EventType event;
    // Whether this watcher wants the notifier's activations. A notifier is
    // shared by all watchers of one descriptor and direction (Qt's Unix
    // dispatcher allows only one), and is enabled while any of them is on.
    bool readOn = false;
    bool writeOn = false;
    // A watcher that resumes a waiting coroutine turns itself off when it
    // fires: the coroutine is not waiting for it any more until it calls
    // start() again, and a level-triggered notifier would otherwise resume it
    // in the middle of some other wait.
    bool oneShot = false;
};

class TimerWatcher : public QtWatcher
{
public:
    TimerWatcher(quint32 interval, bool singleShot, Functor *callback);
    ~TimerWatcher() override;

    Functor *callback;
    int timerId;
    quint32 interval;
    bool singleShot;
    // A repeating call cancelled by its own functor is deleted once the
    // functor has returned.
    bool firing = false;
    bool cancelled = false;
    // When a one-shot call falls due (monotonic nanoseconds), 0 for repeats.
    qint64 due = 0;
};

class QtEventLoopCoroutinePrivate;
struct ZeroCallSource;

// Hands its activations straight to the loop: no signal emission (Qt emits
// two per activation) and no event filter pass on the hot path of every
// wake-up.
class LoopSocketNotifier : public QSocketNotifier
{
public:
    LoopSocketNotifier(QtEventLoopCoroutinePrivate *loop, qintptr fd, Type type);

protected:
    bool event(QEvent *e) override;

private:
    QtEventLoopCoroutinePrivate * const loop;
};

class EventLoopCoroutinePrivateQtHelper : public QObject
{
    Q_OBJECT
public:
    explicit EventLoopCoroutinePrivateQtHelper(QtEventLoopCoroutinePrivate *parent);

public slots:
    void callLaterThreadSafeStub(quint32 msecs, void *callback);
    void handleIoEvent(int socket);

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    QtEventLoopCoroutinePrivate * const parent;
};

class QtEventLoopCoroutinePrivate : public EventLoopCoroutinePrivate
{
public:
    explicit QtEventLoopCoroutinePrivate(QtEventLoopCoroutine *q);
    ~QtEventLoopCoroutinePrivate() override;

    void run() override;
    int createWatcher(EventLoopCoroutine::EventType event, qintptr fd, Functor *callback) override;
    void startWatcher(int watcherId) override;
    void stopWatcher(int watcherId) override;
    void removeWatcher(int watcherId) override;
    void triggerIoWatchers(qintptr fd) override;
    int callLater(quint32 msecs, Functor *callback) override;
    int callLaterQuietly(Functor *callback) override;
    void callBeforeNextPass(Functor *callback) override;
    void callLaterThreadSafe(quint32 msecs, Functor *callback) override;
    int callRepeat(quint32 msecs, Functor *callback) override;
    void cancelCall(int callbackId) override;
    int exitCode() override;
    bool runUntil(BaseCoroutine *coroutine) override;
    bool yield() override;
    int pendingCount() override;
    void releaseLater(Functor *callback) override;

    void timerEvent(QTimerEvent *event);
    void handleIoEvent(int socket, QSocketNotifier *notifier);
    // With `madeBefore`, only the calls made before that time (monotonic
    // nanoseconds) run.
    void runZeroDelayCalls(bool fromZeroTimer, qint64 madeBefore = 0);
    // After a notifier or a timed call: the calls it made run now instead
    // of costing Qt another pass of its loop.
    void runZeroDelayCallsAfterDispatch();
    void runReleases();
    void armZeroTimer()
    {
        // Under GLib the loop's own event source sees the queue by itself.
        if (zeroMode != ZeroMode::GlibSource && !zeroTimerId)
            armZeroTimerSlow();
    }
    void armZeroTimerSlow();
    void decideZeroMode();
    void armQueuedCalls();
    bool zeroCallsWait() const { return !pending.empty() || !due.empty(); }
    bool prepareZeroSource(int *timeout);
    bool mayPassWithoutPolling(int timeout);
    void runAll(std::vector<Functor *> &queue);
    void runZeroDelayCallsFromSource();
    bool timedCallDueBefore(qint64 made) const;
    void invoke(Functor *callback);
    void runWatcher(int watcherId);
    QSharedPointer<QSocketNotifier> notifierFor(qintptr fd, QSocketNotifier::Type type, int watcherId);
    void updateNotifier(QSocketNotifier *notifier);
    void releaseNotifier(QSharedPointer<QSocketNotifier> &notifier, int watcherId);

    static QtEventLoopCoroutinePrivate *get(EventLoopCoroutine *loop)
    {
        return static_cast<QtEventLoopCoroutinePrivate *>(EventLoopCoroutinePrivate::get(loop));
    }

    QHash<int, QtWatcher *> watchers;
    QHash<QPair<qintptr, int>, QWeakPointer<QSocketNotifier>> notifiers;
    QHash<QSocketNotifier *, QList<int>> notifierUsers;
    QHash<int, int> timers;
    int nextWatcherId;
    int exitCode_;
    QPointer<BaseCoroutine> loopCoroutine;
    EventLoopCoroutinePrivateQtHelper *helper;
    // The coroutine that runs the functor being called now: whoever drives
    // Qt's loop at the moment, also when nobody registered as loopCoroutine
    // (a plain QCoreApplication::exec(), a processEvents() call).
    BaseCoroutine *dispatcher = nullptr;

    // Zero-delay calls, in the order they were made (so by ascending id).
    // `pending` collects the calls for the next pass, `due` holds those of the
    // pass being run. A cancelled call keeps its slot with a null functor.
    struct ZeroCall
    {
        int id;
        Functor *callback;
        // When the call was made, if a timed call was overdue then; else 0.
        qint64 made;
        // Needs no look at the descriptors before it runs.
        bool quiet;
    };
    std::deque<ZeroCall> pending;
    std::deque<ZeroCall> due;
    std::vector<Functor *> running;
    // Who runs the passes going on now (one may be suspended on a stack
    // that never resumes), and the releases that the end of a pass or of an
    // event's dispatch runs.
    std::vector<BaseCoroutine *> passRunners;
    std::vector<Functor *> releases;
    int zeroTimerId;  // the Qt timer that runs `due` and `pending`, 0 when idle
    // Under Qt's GLib dispatcher the passes are run by an event source of
    // our own in the context it iterates instead of that timer: arming costs
    // nothing and no Qt timer is started and killed per pass. A chain of
    // passes steps aside for one iteration of GLib's loop now and then, so
    // that idle sources get their turn, and at once when a pass stops for a
    // timed call that is due.
    enum class ZeroMode { Unknown, QtTimer, GlibSource };
    ZeroMode zeroMode = ZeroMode::Unknown;
    ZeroCallSource *zeroSource = nullptr;
    bool yielding = false;
    bool passedWithoutPolling = false;
    // Run as the next GLib iteration prepares (see callBeforeNextPass()).
    std::vector<Functor *> beforePass;
    int chainedPasses = 0;
    // One-shot timed calls by due time, so that zero-delay calls made after
    // one fell due wait for it.
    std::set<std::pair<qint64, int>> timedDue;
    // Calls posted from other threads that have not arrived yet; the loop
    // deletes those that never will.
    QMutex inFlightMutex;
    QSet<Functor *> inFlight;
};

} // namespace ovix
