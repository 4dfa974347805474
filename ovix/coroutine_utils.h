#pragma once

#include "ovix/coroutine.h"
#include "ovix/eventloop.h"
#include "ovix/locks.h"

#include <QtCore/qlist.h>
#include <QtCore/qsharedpointer.h>
#include <QtCore/qthread.h>

#include <functional>

namespace ovix {

// Coroutines owned together, usually by name ("serve", "receiving"...). A
// member that finishes leaves the group by itself and is released from the
// event loop; destroying the group kills every member synchronously.
class CoroutineGroup : public QObject
{
public:
    CoroutineGroup();
    ~CoroutineGroup() override;

    bool add(QSharedPointer<Coroutine> coroutine, const QString &name = QString());
    bool add(Coroutine *coroutine, const QString &name = QString())
    {
        return add(QSharedPointer<Coroutine>(coroutine), name);
    }
    bool start(Coroutine *coroutine, const QString &name = QString())
    {
        QSharedPointer<Coroutine> c(coroutine);
        if (!add(c, name))
            return false;
        c->start();
        return true;
    }
    QSharedPointer<Coroutine> get(const QString &name);
    bool has(const QString &name);
    bool isEmpty() const { return coroutines.isEmpty(); }
    int size() const { return coroutines.size(); }

    bool kill(const QString &name, bool join = true);
    bool killall(bool join = true);
    bool join(const QString &name);
    bool joinall();

    QSharedPointer<Coroutine> spawn(const std::function<void()> &func);
    QSharedPointer<Coroutine> spawnWithName(const QString &name, const std::function<void()> &func,
                                            bool replace = false);

    void deleteCoroutine(BaseCoroutine *coroutine);

private:
    QList<QSharedPointer<Coroutine>> coroutines;
    Q_DISABLE_COPY(CoroutineGroup)
};

class LoopLink;
class DeferCallThread : public QThread
{
public:
    DeferCallThread(const std::function<void()> &func, QSharedPointer<Event> done, EventLoopCoroutine *eventloop);
    // Waits for the thread to have returned from run() before it goes.
    ~DeferCallThread() override;

protected:
    void run() override;

private:
    std::function<void()> func;
    QSharedPointer<Event> done;
    // The calling thread's loop, reached only under the link's lock.
    QSharedPointer<LoopLink> eventloop;
};

// Runs `func` in a new thread. The event becomes set, in the calling thread,
// once `func` has returned. `func` must not throw.
QSharedPointer<Event> spawnInThread(const std::function<void()> &func);

// Runs `func` in a new thread while only the calling coroutine waits.
void callInThread(const std::function<void()> &func);

template<typename T>
T callInThread(std::function<T()> func)
{
    QSharedPointer<T> result(new T());
    std::function<void()> wrapper = [result, func]() { *result = func(); };
    spawnInThread(wrapper)->wait();
    return *result;
}

} // namespace ovix
