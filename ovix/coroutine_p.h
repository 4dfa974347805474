#pragma once

#include "ovix/coroutine.h"
#include "ovix/locks.h"

#include <QtCore/qloggingcategory.h>
#include <QtCore/qpointer.h>

namespace ovix {

Q_DECLARE_LOGGING_CATEGORY(lcCoroutine)

// One coroutine stack: a private anonymous mapping with a guard page at its
// low end. Only pages that are touched get committed.
struct CoroutineStack
{
    void *mapping = nullptr;  // start of the mapping (the guard page)
    size_t mappingSize = 0;
    void *bottom = nullptr;   // lowest usable address
    size_t size = 0;          // usable bytes above the guard page
};

class BaseCoroutinePrivate
{
public:
    BaseCoroutinePrivate(BaseCoroutine *q, BaseCoroutine *previous, size_t stackSize);
    virtual ~BaseCoroutinePrivate();

    bool initContext();
    bool yield();
    bool raise(CoroutineException *exception);
    void destroyContext();

    static BaseCoroutinePrivate *get(BaseCoroutine *coroutine) { return coroutine->d_func(); }

    BaseCoroutine *q;
    BaseCoroutine *previous;
    quint64 stackSize;
    BaseCoroutine::State state;
    CoroutineException *exception;
    void *context;
    bool bad;

    // Not part of the coroutine's observable state: bookkeeping of the
    // platform layer (coroutine_boost.cpp).
    bool isCoroutine = false;
    CoroutineStack stack;
    const void *asanBottom = nullptr;
    size_t asanSize = 0;
    void *asanFakeStack = nullptr;
};

class StartCoroutineFunctor;
class KillCoroutineFunctor;

class CoroutinePrivate : public QObject
{
public:
    explicit CoroutinePrivate(Coroutine *q, QObject *obj = nullptr, const char *slot = nullptr);
    ~CoroutinePrivate() override;

    Coroutine *q;
    Event done;
    QObject *obj;
    const char *slot;
    int startId;
};

class CoroutineSpawnHelper : public Coroutine
{
public:
    explicit CoroutineSpawnHelper(std::function<void()> f);
    void run() override;

private:
    std::function<void()> f;
};

} // namespace ovix
