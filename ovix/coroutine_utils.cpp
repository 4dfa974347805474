// Coroutine groups and the bridge to worker threads.
//
// A member of a group is referenced by the group and by whoever spawned it.
// When its body ends the group hands its reference to the event loop instead
// of dropping it: the coroutine is still on its own stack at that moment, and
// deleting it there would free the stack under its feet.
#include "ovix/coroutine_utils.h"
#include "ovix/coroutine_p.h"
#include "ovix/eventloop_p.h"

namespace ovix {

CoroutineGroup::CoroutineGroup() { }

CoroutineGroup::~CoroutineGroup()
{
    killall(true);
    // A member that destroys its own group is still running: never drop the
    // last reference to it here.
    // Its reference goes to the event loop once its body has ended.
    BaseCoroutine *self = BaseCoroutine::current();
    for (const QSharedPointer<Coroutine> &c : qAsConst(coroutines)) {
        if (c.data() != self)
            continue;
        QSharedPointer<Coroutine> *holder = new QSharedPointer<Coroutine>(c);
        c->finished.addCallback([holder](BaseCoroutine *) {
            EventLoopCoroutine *loop = EventLoopCoroutine::get();
            EventLoopCoroutinePrivate::get(loop)->releaseLater(new DeleteCoroutineFunctor(*holder));
            delete holder;
        });
    }
}

bool CoroutineGroup::add(QSharedPointer<Coroutine> coroutine, const QString &name)
{
    if (!coroutine)
        return false;
    if (!name.isEmpty()) {
        if (has(name))
            return false;
        coroutine->setObjectName(name);
    }
    QPointer<CoroutineGroup> self(this);
    coroutine->finished.addCallback([self](BaseCoroutine *c) {
        if (self)
            self->deleteCoroutine(c);
    });
    coroutines.append(coroutine);
    return true;
}

QSharedPointer<Coroutine> CoroutineGroup::get(const QString &name)
{
    for (const QSharedPointer<Coroutine> &c : qAsConst(coroutines)) {
        if (c->objectName() == name)
            return c;
    }
    return QSharedPointer<Coroutine>();
}

bool CoroutineGroup::has(const QString &name)
{
    for (const QSharedPointer<Coroutine> &c : qAsConst(coroutines)) {
        if (c->objectName() == name)
            return true;
    }
    return false;
}

void CoroutineGroup::deleteCoroutine(BaseCoroutine *coroutine)
{
    for (int i = 0; i < coroutines.size(); ++i) {
        if (coroutines.at(i).data() == coroutine) {
            EventLoopCoroutine *loop = EventLoopCoroutine::get();
            EventLoopCoroutinePrivate::get(loop)->releaseLater(new DeleteCoroutineFunctor(coroutines.at(i)));
            coroutines.removeAt(i);
            return;
        }
    }
}

static void killMember(const QSharedPointer<Coroutine> &c, bool join)
{
    if (join && c->isRunning()) {
        c->setPrevious(BaseCoroutine::current());
        c->raise(new CoroutineExitException());
    } else {
        c->kill();
    }
}

bool CoroutineGroup::kill(const QString &name, bool join)
{
    QSharedPointer<Coroutine> c = get(name);
    if (!c)
        return false;
    if (c.data() == BaseCoroutine::current()) {
        qCWarning(lcCoroutine) << "killing current coroutine?";
        return false;
    }
    killMember(c, join);
    return true;
}

bool CoroutineGroup::killall(bool join)
{
    const QList<QSharedPointer<Coroutine>> copy = coroutines;
    BaseCoroutine *self = BaseCoroutine::current();
    bool found = false;
    for (const QSharedPointer<Coroutine> &c : copy) {
        if (c.data() == self)
            continue;
        found = true;
        killMember(c, join);
    }
    return found;
}

bool CoroutineGroup::join(const QString &name)
{
    QSharedPointer<Coroutine> c = get(name);
    if (!c)
        return false;
    if (c.data() == BaseCoroutine::current()) {
        qCWarning(lcCoroutine) << "joining current coroutine?";
        return false;
    }
    c->join();
    return true;
}

bool CoroutineGroup::joinall()
{
    const QList<QSharedPointer<Coroutine>> copy = coroutines;
    BaseCoroutine *self = BaseCoroutine::current();
    for (const QSharedPointer<Coroutine> &c : copy) {
        if (c.data() == self)
            continue;
        coroutines.removeOne(c);
        c->join();
    }
    return !copy.isEmpty();
}

QSharedPointer<Coroutine> CoroutineGroup::spawn(const std::function<void()> &func)
{
    QSharedPointer<Coroutine> c(Coroutine::spawn(func));
    add(c);
    return c;
}

QSharedPointer<Coroutine> CoroutineGroup::spawnWithName(const QString &name, const std::function<void()> &func,
                                                        bool replace)
{
    QSharedPointer<Coroutine> old = get(name);
    if (old) {
        if (!replace)
            return old;
        old->kill();
        coroutines.removeOne(old);
        old->join();
    }
    QSharedPointer<Coroutine> c(Coroutine::spawn(func));
    add(c, name);
    return c;
}

DeferCallThread::DeferCallThread(const std::function<void()> &func, QSharedPointer<Event> done,
                                 EventLoopCoroutine *eventloop)
    : func(func)
    , done(std::move(done))
    , eventloop(EventLoopCoroutinePrivate::get(eventloop)->link)
{
    QMutexLocker locker(&this->eventloop->mutex);
    this->eventloop->threads.append(this);
}

DeferCallThread::~DeferCallThread()
{
    wait();
}

void DeferCallThread::run()
{
    func();
    func = nullptr;
    // The loop belongs to the thread that made us; it may only be reached
    // through its thread-safe call, and only while it exists. Once it has
    // our deletion in hand it no longer waits for us; if it is gone
    // already, it waited for us and deletes us itself.
    QMutexLocker locker(&eventloop->mutex);
    EventLoopCoroutine *loop = eventloop->loop;
    if (loop) {
        eventloop->threads.removeOne(this);
        loop->callLaterThreadSafe(0, new MarkDoneFunctor(done));
        loop->callLaterThreadSafe(100, new DeleteLaterFunctor<DeferCallThread>(this));
    }
}

QSharedPointer<Event> spawnInThread(const std::function<void()> &func)
{
    QSharedPointer<Event> done(new Event());
    DeferCallThread *thread = new DeferCallThread(func, done, EventLoopCoroutine::get());
    thread->start(QThread::InheritPriority);
    return done;
}

void callInThread(const std::function<void()> &func)
{
    spawnInThread(func)->wait();
}

} // namespace ovix
