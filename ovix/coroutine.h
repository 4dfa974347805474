#pragma once

#include <QtCore/qdebug.h>
#include <QtCore/qobject.h>
#include <QtCore/qstring.h>

#include <boost/context/detail/fcontext.hpp>

#include <functional>
#include <list>

// Builds with AddressSanitizer switch through annotated, out-of-line code.
#if defined(__SANITIZE_ADDRESS__)
#define OVIX_COROUTINE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OVIX_COROUTINE_ASAN 1
#endif
#endif

namespace ovix {

// A list of callbacks fired once with a result; callbacks added after the
// result arrived fire at once. Used for the start and the end of coroutines.
//
// A callback must not remove its own entry while it runs: the entry is called
// in place, so that a callback which switches away for good (see
// EventLoopCoroutine::runUntil) leaves nothing owned on the abandoned stack.
template<typename T>
class Deferred
{
public:
    typedef std::function<void(const T &)> Callback;

    int addCallbacks(const Callback &callback, const Callback &errback)
    {
        int id = nextId++;
        entries.push_back(Entry{id, callback, errback});
        if (called) {
            try {
                if (resultOk) {
                    if (callback)
                        callback(result);
                } else if (errback) {
                    errback(result);
                }
            } catch (...) {
            }
        }
        return id;
    }
    int addCallback(const Callback &callback) { return addCallbacks(callback, Callback()); }
    int addErrback(const Callback &errback) { return addCallbacks(Callback(), errback); }

    void run(const T &value, bool ok)
    {
        result = value;
        resultOk = ok;
        called = true;
        bool flag = ok;
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            try {
                if (flag) {
                    if (it->callback)
                        it->callback(value);
                } else if (it->errback) {
                    it->errback(value);
                }
                flag = true;
            } catch (...) {
                flag = false;
            }
        }
    }
    void callback(const T &value) { run(value, true); }
    void errback(const T &value) { run(value, false); }

    void remove(int id)
    {
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->id == id) {
                entries.erase(it);
                return;
            }
        }
    }
    bool isCalled() const { return called; }
    int size() const { return int(entries.size()); }

private:
    struct Entry
    {
        int id;
        Callback callback;
        Callback errback;
    };
    std::list<Entry> entries;
    T result {};
    bool resultOk = false;
    int nextId = 1;
    bool called = false;
};

// Exceptions thrown into a coroutine to end or interrupt it. They do not
// derive from std::exception on purpose: ordinary `catch (std::exception &)`
// blocks in user code must not swallow a kill.
class CoroutineException
{
public:
    CoroutineException() noexcept;
    CoroutineException(const CoroutineException &) noexcept = default;
    virtual ~CoroutineException();
    [[noreturn]] virtual void raise();
    virtual QString what() const;
    virtual CoroutineException *clone() const;
};

class CoroutineExitException : public CoroutineException
{
public:
    [[noreturn]] void raise() override;
    QString what() const override;
    CoroutineException *clone() const override;
};

class CoroutineInterruptedException : public CoroutineException
{
public:
    [[noreturn]] void raise() override;
    QString what() const override;
    CoroutineException *clone() const override;
};

class TimeoutException : public CoroutineException
{
public:
    [[noreturn]] void raise() override;
    QString what() const override;
    CoroutineException *clone() const override;
};

class BaseCoroutinePrivate;

namespace detail {
// The two halves of a switch around Boost.Context's jump, so that the jump is
// made from the caller's own frame (see BaseCoroutine::yield()).
void *beginSwitch(BaseCoroutinePrivate *to, BaseCoroutinePrivate **from);
void endSwitch(BaseCoroutinePrivate *from, const boost::context::detail::transfer_t &t);
bool yieldAnnotated(BaseCoroutinePrivate *to);
} // namespace detail

class BaseCoroutine : public QObject
{
public:
    enum State {
        Initialized = 0,
        Started = 1,
        Stopped = 2,
        Joined = 3,
    };

    explicit BaseCoroutine(BaseCoroutine *previous, size_t stackSize = 1024 * 1024 * 8);
    ~BaseCoroutine() override;

    virtual void run();
    virtual void cleanup();

    // Switches into this coroutine; returns when something switches back.
    // False (with a warning) when the switch is not possible.
    inline bool yield();
    bool raise(CoroutineException *exception = nullptr);

    State state() const;
    void setState(State state);
    bool isRunning() const;
    bool isFinished() const;
    BaseCoroutine *previous() const;
    void setPrevious(BaseCoroutine *previous);
    quintptr id() const;

    static BaseCoroutine *current();

    Deferred<BaseCoroutine *> started;
    Deferred<BaseCoroutine *> finished;

protected:
    BaseCoroutine(BaseCoroutinePrivate *d);

private:
    BaseCoroutinePrivate * const dd_ptr;
    Q_DECLARE_PRIVATE_D(dd_ptr, BaseCoroutine)
    Q_DISABLE_COPY(BaseCoroutine)
    friend class CurrentCoroutineStorage;
};

// The running coroutine of each thread. A thread's first coroutine, its
// "main_coroutine", runs on the thread's own stack and is made on first use.
class CurrentCoroutineStorage
{
public:
    BaseCoroutine *get(bool create = true);
    void set(BaseCoroutine *coroutine);
};
CurrentCoroutineStorage &currentCoroutine();

// Inline on purpose: the jump then happens in the caller's frame. Every extra
// frame between a coroutine's code and the jump costs a mispredicted return
// on each side of every switch.
inline bool BaseCoroutine::yield()
{
#ifdef OVIX_COROUTINE_ASAN
    return detail::yieldAnnotated(dd_ptr);
#else
    BaseCoroutinePrivate *from;
    void *target = detail::beginSwitch(dd_ptr, &from);
    if (Q_UNLIKELY(!target))
        return false;
    const boost::context::detail::transfer_t t =
            boost::context::detail::jump_fcontext(static_cast<boost::context::detail::fcontext_t>(target), from);
    detail::endSwitch(from, t);
    return true;
#endif
}

class CoroutinePrivate;
class Coroutine : public BaseCoroutine
{
public:
    static constexpr size_t DefaultStackSize = 1024 * 256;

    explicit Coroutine(size_t stackSize = DefaultStackSize);
    Coroutine(QObject *obj, const char *slot, size_t stackSize = DefaultStackSize);
    ~Coroutine() override;

    bool isRunning() const;
    bool isFinished() const;
    Coroutine *start(quint32 msecs = 0);
    void kill(CoroutineException *e = nullptr, quint32 msecs = 0);
    void cancelStart();
    bool join();

    void run() override;
    void cleanup() override;

    static Coroutine *current();
    static void msleep(quint32 msecs);
    static void sleep(float seconds) { msleep(static_cast<quint32>(seconds * 1000)); }
    static Coroutine *spawn(std::function<void()> f);

    // Number of Coroutine objects alive in the process. Meant for tests that
    // check nothing was left running.
    static int liveCount();

private:
    CoroutinePrivate * const cd_ptr;
    Q_DISABLE_COPY(Coroutine)
    friend class CoroutinePrivate;
    friend class StartCoroutineFunctor;
    friend class KillCoroutineFunctor;
};

QDebug operator<<(QDebug out, const BaseCoroutine &coroutine);
QDebug operator<<(QDebug out, const BaseCoroutine *coroutine);

} // namespace ovix
