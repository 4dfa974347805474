// Execution contexts on Boost.Context's fcontext layer, with stacks of our own.
//
// A stack is an anonymous mapping reserved with MAP_NORESERVE whose lowest page
// is made inaccessible, so that running off the end faults instead of writing
// into a neighbour. Pages are committed by the kernel on first touch.
//
// A new mapping plus its first page fault costs tens of microseconds, so stacks
// of finished coroutines go back to a small per-thread pool and the next
// coroutine of the same size takes one from there, already faulted in.
//
// A stack is handed back as soon as its coroutine has switched away for the
// last time: the coroutine that is resumed by that final switch returns it.
// The coroutine object itself may live on much longer (its owner releases it
// from the event loop), and holding 256 KiB of address space plus a guard
// mapping for each finished object would exhaust the mapping limit in bursts.
#include "ovix/coroutine_p.h"

#include <boost/context/detail/fcontext.hpp>

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#ifdef OVIX_COROUTINE_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace bctx = boost::context::detail;

namespace ovix {

namespace {

thread_local BaseCoroutine *currentSlot = nullptr;

// Deletes the main coroutine of a thread when the thread ends.
struct MainCoroutineHolder
{
    BaseCoroutine *main = nullptr;
    ~MainCoroutineHolder()
    {
        BaseCoroutine *m = main;
        main = nullptr;
        if (currentSlot == m)
            currentSlot = nullptr;
        delete m;
    }
};
thread_local MainCoroutineHolder mainHolder;

size_t pageSize()
{
    static const size_t size = size_t(sysconf(_SC_PAGESIZE));
    return size;
}

void unpoison(const CoroutineStack &stack)
{
#ifdef OVIX_COROUTINE_ASAN
    // Frames of a coroutine that never returned leave poisoned red zones in the
    // shadow memory; the next user of these addresses must start clean.
    ASAN_UNPOISON_MEMORY_REGION(stack.bottom, stack.size);
#else
    Q_UNUSED(stack);
#endif
}

void unmapStack(CoroutineStack &stack)
{
    unpoison(stack);
    munmap(stack.mapping, stack.mappingSize);
    stack = CoroutineStack();
}

// Set once the thread's pool is gone: coroutines destroyed later in the
// thread's teardown (with its event loop, say) unmap their stacks directly.
thread_local bool stackPoolGone = false;

struct StackPool
{
    static constexpr size_t MaxStacks = 32;
    std::vector<CoroutineStack> stacks;
    ~StackPool()
    {
        stackPoolGone = true;
        for (CoroutineStack &stack : stacks)
            unmapStack(stack);
    }
};
thread_local StackPool stackPool;

bool allocateStack(size_t size, CoroutineStack *out, int *error)
{
    const size_t page = pageSize();
    size = (size + page - 1) & ~(page - 1);
    if (size < 2 * page)
        size = 2 * page;
    std::vector<CoroutineStack> empty;
    std::vector<CoroutineStack> &pool = stackPoolGone ? empty : stackPool.stacks;
    for (size_t i = pool.size(); i > 0; --i) {
        if (pool[i - 1].size == size) {
            *out = pool[i - 1];
            pool.erase(pool.begin() + long(i - 1));
            return true;
        }
    }
    const size_t total = size + page;
    void *mapping = mmap(nullptr, total, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) {
        *error = errno;
        return false;
    }
    if (mprotect(mapping, page, PROT_NONE) != 0) {
        *error = errno;
        munmap(mapping, total);
        return false;
    }
    out->mapping = mapping;
    out->mappingSize = total;
    out->bottom = static_cast<char *>(mapping) + page;
    out->size = size;
    return true;
}

void releaseStack(CoroutineStack &stack)
{
    if (!stack.mapping)
        return;
    if (stackPoolGone) {
        unmapStack(stack);
        return;
    }
    std::vector<CoroutineStack> &pool = stackPool.stacks;
    if (pool.size() < StackPool::MaxStacks && stack.size <= 1024 * 1024) {
        unpoison(stack);
        pool.push_back(stack);
        stack = CoroutineStack();
    } else {
        unmapStack(stack);
    }
}

// Runs first thing after every switch, on the resumed side. `t.data` is the
// coroutine that switched away, `t.fctx` the point where it stopped.
inline __attribute__((always_inline)) void arrived(const bctx::transfer_t &t, void *fakeStack)
{
    BaseCoroutinePrivate *from = static_cast<BaseCoroutinePrivate *>(t.data);
#ifdef OVIX_COROUTINE_ASAN
    const void *bottom = nullptr;
    size_t size = 0;
    __sanitizer_finish_switch_fiber(fakeStack, &bottom, &size);
    if (from->stackSize == 0) {
        from->asanBottom = bottom;
        from->asanSize = size;
    }
#else
    Q_UNUSED(fakeStack);
#endif
    if (from->state == BaseCoroutine::Stopped || from->state == BaseCoroutine::Joined) {
        // A finished coroutine can never be switched into again.
        from->context = nullptr;
        releaseStack(from->stack);
    } else {
        from->context = t.fctx;
    }
}

inline __attribute__((always_inline)) void switchTo(BaseCoroutinePrivate *from, BaseCoroutinePrivate *to)
{
#ifdef OVIX_COROUTINE_ASAN
    const bool final = from->state == BaseCoroutine::Stopped || from->state == BaseCoroutine::Joined;
    __sanitizer_start_switch_fiber(final ? nullptr : &from->asanFakeStack, to->asanBottom, to->asanSize);
#endif
    void *target = to->context;
    to->context = nullptr;
    bctx::transfer_t t = bctx::jump_fcontext(static_cast<bctx::fcontext_t>(target), from);
    arrived(t, from->asanFakeStack);
}

void runStub(bctx::transfer_t t)
{
    BaseCoroutinePrivate *self = BaseCoroutinePrivate::get(currentSlot);
    arrived(t, nullptr);
    BaseCoroutine *q = self->q;
    self->state = BaseCoroutine::Started;
    q->started.callback(q);
    try {
        q->run();
    } catch (const CoroutineExitException &) {
    } catch (const CoroutineException &) {
    } catch (...) {
        qWarning("coroutine throw a unhandled exception.");
    }
    self->state = BaseCoroutine::Stopped;
    q->finished.callback(q);
    q->cleanup();
    // cleanup() had nowhere to go. The thread's main coroutine is always
    // suspended somewhere while another one runs, so end up there.
    BaseCoroutine *main = mainHolder.main;
    if (main && main != q && main->yield())
        Q_UNREACHABLE();
    qFatal("coroutine %s has nowhere to switch to after it ended.", qPrintable(q->objectName()));
}

BaseCoroutine *createMainCoroutine()
{
    // The thread's own stack needs no conversion on this platform: its
    // context is captured by the first switch away from it.
    BaseCoroutine *main = new BaseCoroutine(nullptr, 0);
    main->setState(BaseCoroutine::Started);
    return main;
}

} // namespace

BaseCoroutine *CurrentCoroutineStorage::get(bool create)
{
    BaseCoroutine *c = currentSlot;
    if (Q_LIKELY(c) || !create)
        return c;
    c = createMainCoroutine();
    if (!c)
        return nullptr;
    c->setObjectName(QStringLiteral("main_coroutine"));
    mainHolder.main = c;
    currentSlot = c;
    return c;
}

void CurrentCoroutineStorage::set(BaseCoroutine *coroutine)
{
    currentSlot = coroutine;
}

CurrentCoroutineStorage &currentCoroutine()
{
    static CurrentCoroutineStorage storage;
    return storage;
}

BaseCoroutine *BaseCoroutine::current()
{
    BaseCoroutine *c = currentSlot;
    if (Q_LIKELY(c))
        return c;
    return currentCoroutine().get(true);
}

bool BaseCoroutinePrivate::initContext()
{
    if (context || stackSize == 0)
        return true;
    if (state != BaseCoroutine::Initialized)
        return false;
    int error = 0;
    if (!allocateStack(size_t(stackSize), &stack, &error)) {
        qWarning("can not create fiber: error is %d", error);
        bad = true;
        return false;
    }
    asanBottom = stack.bottom;
    asanSize = stack.size;
    context = bctx::make_fcontext(static_cast<char *>(stack.bottom) + stack.size, stack.size, runStub);
    return true;
}

void BaseCoroutinePrivate::destroyContext()
{
    context = nullptr;
    releaseStack(stack);
}

static inline __attribute__((always_inline)) BaseCoroutine *checkSwitch(BaseCoroutinePrivate *self)
{
    if (Q_UNLIKELY(self->bad
                   || (self->state != BaseCoroutine::Initialized && self->state != BaseCoroutine::Started))) {
        qWarning("invalid coroutine state.");
        return nullptr;
    }
    BaseCoroutine *old = currentSlot;
    if (Q_UNLIKELY(!old)) {
        old = currentCoroutine().get(true);
        if (!old) {
            qWarning("can not get old coroutine.");
            return nullptr;
        }
    }
    // Before the context: a running coroutine holds none (it is handed over
    // at every switch), and the refusal must be said out loud.
    if (Q_UNLIKELY(old == self->q)) {
        qWarning("yield to myself. did you call blocking functions in eventloop?");
        return nullptr;
    }
    if (Q_UNLIKELY(!self->context && !self->initContext()))
        return nullptr;
    if (Q_UNLIKELY(!self->context)) {
        // Only a main coroutine that never switched away lacks a context, and
        // such a one is the running coroutine, caught above.
        qWarning("invalid coroutine state.");
        return nullptr;
    }
    return old;
}

static inline __attribute__((always_inline)) void afterSwitch(BaseCoroutinePrivate *from)
{
    if (currentSlot != from->q)
        currentSlot = from->q;
    if (Q_UNLIKELY(from->exception)) {
        CoroutineException *e = from->exception;
        from->exception = nullptr;
        e->raise();
    }
}

void *detail::beginSwitch(BaseCoroutinePrivate *to, BaseCoroutinePrivate **from)
{
    BaseCoroutine *old = checkSwitch(to);
    if (!old)
        return nullptr;
    *from = BaseCoroutinePrivate::get(old);
    currentSlot = to->q;
    void *target = to->context;
    to->context = nullptr;
    return target;
}

void detail::endSwitch(BaseCoroutinePrivate *from, const bctx::transfer_t &t)
{
    arrived(t, nullptr);
    afterSwitch(from);
}

// The switch with AddressSanitizer's fiber annotations, kept in one function
// so that the annotations sit right around the jump.
bool detail::yieldAnnotated(BaseCoroutinePrivate *to)
{
    BaseCoroutine *old = checkSwitch(to);
    if (!old)
        return false;
    BaseCoroutinePrivate *from = BaseCoroutinePrivate::get(old);
    currentSlot = to->q;
    switchTo(from, to);
    afterSwitch(from);
    return true;
}

bool BaseCoroutinePrivate::yield()
{
    return q->yield();
}

} // namespace ovix
