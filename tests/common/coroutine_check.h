#pragma once

// Checks that a test left the coroutine runtime clean: no Coroutine object
// alive and nothing scheduled on the thread's event loop (no pending call, no
// timer, no readiness watcher).
//
// Use it in every test class that touches the runtime:
//
//     void cleanup() { OVIX_VERIFY_CLEAN(); }
//
// Finished coroutines are released from the event loop one pass after they
// end, and worker threads 100 ms after their work, so the check runs the loop
// for a while before it gives up. The bound is generous: on a loaded machine
// a test that ends many sockets at once (65 KCP connections, say) takes
// seconds to drain, and a clean runtime returns at once anyway.

#include <QtCore/qstring.h>
#include <QtCore/qtimer.h>
#include <QtTest/qtest.h>

#include <functional>

namespace ovixtest {

// Runs the event loop until the runtime is clean or `msecs` have passed.
// Returns whether it is clean; `why` says what was left otherwise.
bool runtimeIsClean(int msecs = 20000, QString *why = nullptr);

// Runs the event loop (on the calling coroutine, normally the test's main
// coroutine) until `condition` holds or `msecs` have passed.
bool runLoopUntil(const std::function<bool()> &condition, int msecs = 5000);

// Runs `f` in a spawned coroutine and drives the loop until it has finished;
// a join that fails fails the test, and so does an exception that ends any
// coroutine meanwhile (the runtime would only log it). From the first call
// on, runtimeIsClean() also reports such exceptions seen since its last call.
void runInCoroutine(const std::function<void()> &f);

// Descriptors the process has open, to show that a test closed its own.
int openDescriptors();

// For tests whose failure is a hang: if the scope is still alive after
// `msecs`, every Qt event loop of the thread is told to exit, so the test
// fails on its checks instead of stalling the suite. Passing tests never get
// near the limit; it is not a speed requirement.
class HangGuard
{
public:
    explicit HangGuard(int msecs = 20000);
    bool fired() const { return hit; }

private:
    QTimer timer;
    bool hit = false;
};

} // namespace ovixtest

#define OVIX_VERIFY_CLEAN()                                                    \
    do {                                                                       \
        QString ovixWhy_;                                                      \
        QVERIFY2(::ovixtest::runtimeIsClean(20000, &ovixWhy_), qPrintable(ovixWhy_)); \
    } while (0)
