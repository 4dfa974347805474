// Coroutine objects.
//
// A coroutine is Initialized until the first switch into it, Started while
// its body runs or waits, Stopped once the body has ended (or it was killed
// before it ever ran) and Joined after a successful join(). Switching (the
// context layer) lives in coroutine_boost.cpp; this file holds the object
// model and the scheduling of start and kill through the event loop.
#include "ovix/coroutine_p.h"
#include "ovix/eventloop_p.h"

#include <QtCore/qatomic.h>
#include <QtCore/qmetaobject.h>

namespace ovix {

Q_LOGGING_CATEGORY(lcCoroutine, "ovix.coroutine")

static QAtomicInt liveCoroutines;

CoroutineException::CoroutineException() noexcept { }

CoroutineException::~CoroutineException() { }

// Each subclass overrides raise() so that `throw *this` throws the object's own type; the base
// version would throw a plain CoroutineException, and a `catch (CoroutineExitException &)` would
// then miss it.
void CoroutineException::raise()
{
    throw *this;
}

QString CoroutineException::what() const
{
    return QStringLiteral("coroutine base exception.");
}

// clone() returns a fresh default object of the same class, owned by the caller; these exceptions
// carry no state, so nothing else needs copying.
CoroutineException *CoroutineException::clone() const
{
    return new CoroutineException();
}

void CoroutineExitException::raise()
{
    throw *this;
}

QString CoroutineExitException::what() const
{
    return QStringLiteral("coroutine was asked to quit.");
}

CoroutineException *CoroutineExitException::clone() const
{
    return new CoroutineExitException();
}

void CoroutineInterruptedException::raise()
{
    throw *this;
}

QString CoroutineInterruptedException::what() const
{
    return QStringLiteral("coroutine was interrupted.");
}

CoroutineException *CoroutineInterruptedException::clone() const
{
    return new CoroutineInterruptedException();
}

void TimeoutException::raise()
{
    throw *this;
}

QString TimeoutException::what() const
{
    return QStringLiteral("coroutine had set timeout.");
}

CoroutineException *TimeoutException::clone() const
{
    return new TimeoutException();
}

BaseCoroutinePrivate::BaseCoroutinePrivate(BaseCoroutine *q, BaseCoroutine *previous, size_t stackSize)
    : q(q)
    , previous(previous)
    , stackSize(stackSize)
    , state(BaseCoroutine::Initialized)
    , exception(nullptr)
    , context(nullptr)
    , bad(false)
{
}

BaseCoroutinePrivate::~BaseCoroutinePrivate()
{
    // get(false) looks up the current coroutine without creating the thread's main coroutine just
    // for this check.
    if (currentCoroutine().get(false) == q)
        qWarning("do not delete one self.");
    destroyContext();
    if (exception)
        qWarning("BaseCoroutine::exception should always be kept null.");
}

// Takes ownership of `e` in every case: it is deleted whether or not it is delivered. Returns
// false without switching unless the target is Started, is not the caller and has no exception
// already pending.
bool BaseCoroutinePrivate::raise(CoroutineException *e)
{
    if (!e) {
        qWarning("can not kill coroutine with null exception.");
        return false;
    }
    if (BaseCoroutine::current() == q) {
        qWarning("can not kill oneself.");
        delete e;
        return false;
    }
    if (exception) {
        qWarning("coroutine had been killed.");
        delete e;
        return false;
    }
    if (state == BaseCoroutine::Stopped || state == BaseCoroutine::Joined) {
        qWarning("coroutine is stopped.");
        delete e;
        return false;
    }
    if (state == BaseCoroutine::Initialized) {
        // The body would start without ever looking at the exception, which
        // would then stay pending forever. kill() starts such a coroutine first.
        qWarning("can not raise an exception into a coroutine that has not started.");
        delete e;
        return false;
    }
    // The exception is stored before the switch so that the target finds it when it resumes; it is
    // delivered only through that switch.
    exception = e;
    bool ok;
    // If the yield throws back into the caller, the pending slot is cleared and `e` is freed
    // before the exception propagates, so nothing dangles in `exception`.
    try {
        ok = yield();
    } catch (...) {
        if (exception == e)
            exception = nullptr;
        delete e;
        throw;
    }
    // When the target took the exception, it has already cleared the slot. If the slot still holds
    // `e`, nothing was delivered, and clearing it keeps the destructor's "always null" check true.
    if (exception == e)
        exception = nullptr;  // the switch failed, nothing was delivered
    delete e;
    return ok;
}

BaseCoroutine::BaseCoroutine(BaseCoroutine *previous, size_t stackSize)
    : dd_ptr(new BaseCoroutinePrivate(this, previous, stackSize))
{
}

BaseCoroutine::BaseCoroutine(BaseCoroutinePrivate *d)
    : dd_ptr(d)
{
}

BaseCoroutine::~BaseCoroutine()
{
    delete dd_ptr;
}

void BaseCoroutine::run() { }

// Runs once the body has ended and hands control back to the coroutine that `previous` names. With
// no previous coroutine it does nothing.
void BaseCoroutine::cleanup()
{
    Q_D(BaseCoroutine);
    if (d->previous)
        d->previous->yield();
}

bool BaseCoroutine::raise(CoroutineException *exception)
{
    Q_D(BaseCoroutine);
    return d->raise(exception);
}

BaseCoroutine::State BaseCoroutine::state() const
{
    Q_D(const BaseCoroutine);
    return d->state;
}

void BaseCoroutine::setState(State state)
{
    Q_D(BaseCoroutine);
    d->state = state;
}

bool BaseCoroutine::isRunning() const
{
    Q_D(const BaseCoroutine);
    return d->state == Started;
}

bool BaseCoroutine::isFinished() const
{
    Q_D(const BaseCoroutine);
    return d->state == Stopped || d->state == Joined;
}

BaseCoroutine *BaseCoroutine::previous() const
{
    Q_D(const BaseCoroutine);
    return d->previous;
}

void BaseCoroutine::setPrevious(BaseCoroutine *previous)
{
    Q_D(BaseCoroutine);
    d->previous = previous;
}

quintptr BaseCoroutine::id() const
{
    // The object's address: unique only while the object lives, and it may be reused afterwards.
    return reinterpret_cast<quintptr>(this);
}

QDebug operator<<(QDebug out, const BaseCoroutine &coroutine)
{
    QDebugStateSaver saver(out);
    out.noquote().nospace();
    if (coroutine.objectName().isEmpty())
        out << QStringLiteral("BaseCourtine(id=%1)").arg(coroutine.id());
    else
        out << QStringLiteral("%1(id=%2)").arg(coroutine.objectName()).arg(coroutine.id());
    return out;
}

QDebug operator<<(QDebug out, const BaseCoroutine *coroutine)
{
    if (!coroutine)
        return out << "BaseCoroutine(0x0)";
    return out << *coroutine;
}

// Coroutine

CoroutinePrivate::CoroutinePrivate(Coroutine *q, QObject *obj, const char *slot)
    : q(q)
    , obj(obj)
    , slot(slot)
    , startId(0)
{
}

CoroutinePrivate::~CoroutinePrivate() { }

Coroutine::Coroutine(size_t stackSize)
    : BaseCoroutine(nullptr, stackSize)
    , cd_ptr(new CoroutinePrivate(this))
{
    // The flag lets Coroutine::current() tell a Coroutine apart from other BaseCoroutines, such as
    // a thread's main coroutine, before it casts.
    BaseCoroutinePrivate::get(this)->isCoroutine = true;
    // Counted here and in ~Coroutine, so liveCount() counts Coroutine objects only, not other
    // BaseCoroutines.
    liveCoroutines.ref();
    CoroutinePrivate *cd = cd_ptr;
    // Once the body ends, `done` is set and wakes every coroutine blocked in join(). The lambda
    // captures the private pointer, not `this`.
    finished.addCallback([cd](BaseCoroutine *) { cd->done.set(); });
}

Coroutine::Coroutine(QObject *obj, const char *slot, size_t stackSize)
    : BaseCoroutine(nullptr, stackSize)
    , cd_ptr(new CoroutinePrivate(this, obj, slot))
{
    BaseCoroutinePrivate::get(this)->isCoroutine = true;
    liveCoroutines.ref();
    CoroutinePrivate *cd = cd_ptr;
    finished.addCallback([cd](BaseCoroutine *) { cd->done.set(); });
}

Coroutine::~Coroutine()
{
    // Drops a start that is still queued, so the loop does not keep the call for a deleted
    // coroutine; this happens only when the thread has a loop.
    if (cd_ptr->startId > 0) {
        QSharedPointer<EventLoopCoroutine> loop = currentLoop().get();
        if (loop)
            loop->cancelCall(cd_ptr->startId);
        cd_ptr->startId = 0;
    }
    delete cd_ptr;
    liveCoroutines.deref();
}

int Coroutine::liveCount()
{
    return liveCoroutines.loadRelaxed();
}

bool Coroutine::isRunning() const
{
    return BaseCoroutine::isRunning();
}

bool Coroutine::isFinished() const
{
    return BaseCoroutine::isFinished();
}

void Coroutine::run()
{
    // Also clears startId when the body was entered by some route other than the start functor.
    // The slot is invoked by name, with no arguments.
    cd_ptr->startId = 0;
    if (cd_ptr->obj && cd_ptr->slot)
        QMetaObject::invokeMethod(cd_ptr->obj, cd_ptr->slot);
}

void Coroutine::cleanup()
{
    // With no previous coroutine, control returns to the thread's event-loop coroutine, so a
    // finished coroutine always has somewhere to switch to.
    if (previous())
        previous()->yield();
    else
        EventLoopCoroutine::get()->yield();
}

Coroutine *Coroutine::current()
{
    BaseCoroutine *c = BaseCoroutine::current();
    if (c && BaseCoroutinePrivate::get(c)->isCoroutine)
        return static_cast<Coroutine *>(c);
    return nullptr;
}

Coroutine *Coroutine::start(quint32 msecs)
{
    // Idempotent: a start already queued, or a coroutine past Initialized, leaves everything
    // unchanged. start(0) runs the body on the loop's next pass, not inside this call.
    if (cd_ptr->startId > 0 || state() != Initialized)
        return this;
    cd_ptr->startId = EventLoopCoroutine::get()->callLater(msecs, new StartCoroutineFunctor(cd_ptr));
    return this;
}

void Coroutine::kill(CoroutineException *e, quint32 msecs)
{
    // Owns `e`: it is deleted here, or handed to a functor that deletes it.
    if (!e)
        e = new CoroutineExitException();
    switch (state()) {
    case Initialized:
        // An exit request for a coroutine that never ran just marks it Stopped and wakes joiners;
        // its body never executes.
        if (dynamic_cast<CoroutineExitException *>(e)) {
            if (cd_ptr->startId > 0)
                EventLoopCoroutine::get()->cancelCall(cd_ptr->startId);
            cd_ptr->startId = 0;
            setState(Stopped);
            delete e;
            cd_ptr->done.set();
        } else {
            EventLoopCoroutine *loop = EventLoopCoroutine::get();
            // raise() refuses an Initialized target, so a start is queued ahead of the kill. By
            // the time the kill functor runs, the body has been entered and can receive the
            // exception.
            if (cd_ptr->startId == 0)
                cd_ptr->startId = loop->callLater(msecs, new StartCoroutineFunctor(cd_ptr));
            loop->callLater(msecs, new KillCoroutineFunctor(cd_ptr, e));
        }
        break;
    case Started:
        EventLoopCoroutine::get()->callLater(msecs, new KillCoroutineFunctor(cd_ptr, e));
        break;
    case Stopped:
    case Joined:
        delete e;
        break;
    }
}

void Coroutine::cancelStart()
{
    if (cd_ptr->startId > 0)
        EventLoopCoroutine::get()->cancelCall(cd_ptr->startId);
    if (state() == Initialized) {
        setState(Stopped);
        cd_ptr->done.set();
    } else if (state() == Started) {
        // A running coroutine cannot be stopped in place, so an exit exception is queued with no
        // delay.
        EventLoopCoroutine::get()->callLater(0, new KillCoroutineFunctor(cd_ptr, new CoroutineExitException()));
    }
    cd_ptr->startId = 0;
}

// True only when the coroutine ended, and marks it Joined. Called outside any Coroutine, it drives
// the event loop until this coroutine ends. Inside a coroutine, it blocks on `done` instead.
bool Coroutine::join()
{
    if (isFinished())
        return true;
    Coroutine *caller = Coroutine::current();
    if (caller == this) {
        qCWarning(lcCoroutine) << "a coroutine can not join itself.";
        return false;
    }
    if (!caller) {
        EventLoopCoroutine::get()->runUntil(this);
    } else {
        // Keep the event alive: this coroutine may be deleted while we wait.
        QPointer<CoroutinePrivate> guard(cd_ptr);
        if (!cd_ptr->done.wait())
            return false;
        // After the wait, `this` may already be deleted; the guard detects that, and the method
        // returns without touching members.
        if (!guard)
            return false;
    }
    // runUntil can return before the coroutine finishes, so the state is checked again.
    if (!isFinished())
        return false;
    setState(Joined);
    return true;
}

Coroutine *Coroutine::spawn(std::function<void()> f)
{
    // Uses a 256 KiB stack; the body starts on the loop's next pass.
    Coroutine *c = new CoroutineSpawnHelper(std::move(f));
    c->start(0);
    return c;
}

CoroutineSpawnHelper::CoroutineSpawnHelper(std::function<void()> f)
    : Coroutine(1024 * 256)
    , f(std::move(f))
{
}

void CoroutineSpawnHelper::run()
{
    // Runs first only to clear startId; no object or slot is set here.
    Coroutine::run();
    if (f) {
        // Release what the function captured as soon as the body is done,
        // even when it leaves by an exception.
        struct Reset
        {
            std::function<void()> &f;
            // Drops the function and whatever it captured even when f() throws, instead of keeping
            // them until the coroutine is deleted.
            ~Reset() { f = nullptr; }
        } reset {f};
        f();
    }
}

// Functors that start and kill coroutines from the loop.

StartCoroutineFunctor::StartCoroutineFunctor(CoroutinePrivate *coroutine)
    : coroutine(coroutine)
{
}

void StartCoroutineFunctor::operator()()
{
    // The pointer goes null when the coroutine was deleted after the call was queued.
    CoroutinePrivate *d = coroutine.data();
    if (!d) {
        qCWarning(lcEventLoop) << "startCouroutine is called without coroutine.";
        return;
    }
    d->startId = 0;
    // The state check ignores a start that arrives after the coroutine was stopped or killed.
    // yield() switches from the loop into the body.
    if (d->q->state() == BaseCoroutine::Initialized)
        d->q->yield();
}

KillCoroutineFunctor::KillCoroutineFunctor(CoroutinePrivate *coroutine, CoroutineException *e)
    : coroutine(coroutine)
    , e(e)
{
}

KillCoroutineFunctor::~KillCoroutineFunctor()
{
    // Frees the exception when the call is dropped before it runs.
    delete e;
}

void KillCoroutineFunctor::operator()()
{
    CoroutineException *exception = e;
    // Ownership moves to the local first, so the destructor cannot free an exception that raise()
    // has already deleted.
    e = nullptr;
    CoroutinePrivate *d = coroutine.data();
    if (!d) {
        qCWarning(lcEventLoop) << "killCoroutine is called without coroutine";
        delete exception;
        return;
    }
    // Only a Started coroutine can take the exception; in any other state it is simply freed.
    if (d->q->state() == BaseCoroutine::Started)
        d->q->raise(exception);
    else
        delete exception;
}

} // namespace ovix
