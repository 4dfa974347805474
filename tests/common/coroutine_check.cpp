/*
 * Helpers for tests of the ovix coroutine runtime. runInCoroutine() runs a function in a
 * coroutine, joins it and fails if any coroutine ended with an exception that nothing caught.
 * These escapes are counted by a message handler installed once and shared through the escaped and
 * reported counters. runtimeIsClean() spins the event loop until no coroutine or pending call is
 * left, then adds any new escapes to its reasons. HangGuard exits the application after a time
 * limit, and openDescriptors() counts the process's open descriptors.
 */
#include "common/coroutine_check.h"

#include "ovix/coroutine.h"
#include <QtCore/qdir.h>
#include "ovix/eventloop.h"

#include <QtCore/qcoreapplication.h>
#include <QtCore/qelapsedtimer.h>
#include <QtCore/qstringlist.h>

#include <cstdio>

namespace ovixtest {

namespace {

// The runtime only logs an exception that ends a coroutine; a test would
// pass over it (and over every check after the throw). Counted here from the
// first runInCoroutine() on.
QtMessageHandler previousHandler = nullptr;
// Makes sure the handler is installed only once, so it never chains to itself.
bool watching = false;
// Total escapes seen; reported marks how many newEscapes() has already returned.
int escaped = 0;
int reported = 0;

void countEscapes(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // Matches the runtime's exact warning text; any other message is only passed on.
    if (type == QtWarningMsg && message == QLatin1String("coroutine throw a unhandled exception."))
        ++escaped;
    // Chains to the earlier handler so log output still appears.
    if (previousHandler)
        previousHandler(type, context, message);
    else
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}

void watchEscapes()
{
    if (watching)
        return;
    watching = true;
    previousHandler = qInstallMessageHandler(countEscapes);
}

// What escaped since the last report, as a reason; empty if nothing did.
QString newEscapes()
{
    // For example, escaped 3 with reported 1 gives 2 new escapes and moves reported to 3.
    const int fresh = escaped - reported;
    reported = escaped;
    return fresh ? QStringLiteral("%1 coroutine(s) ended by an exception nobody caught").arg(fresh) : QString();
}

}  // namespace

bool runLoopUntil(const std::function<bool()> &condition, int msecs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > msecs)
            return false;
        // Runs events for at most 10 ms at a time, so the condition and the time limit are checked
        // often.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

bool runtimeIsClean(int msecs, QString *why)
{
    auto pending = []() {
        QSharedPointer<ovix::EventLoopCoroutine> loop = ovix::currentLoop().get();
        return loop ? loop->pendingCount() : 0;
    };
    // Clean means no live coroutine and nothing pending on the current loop; if no loop exists,
    // nothing counts as pending.
    const bool idle = runLoopUntil([&]() { return ovix::Coroutine::liveCount() == 0 && pending() == 0; }, msecs);
    QStringList reasons;
    if (!idle) {
        reasons << QStringLiteral("left behind: %1 live coroutine(s), %2 pending call(s) or watcher(s)")
                           .arg(ovix::Coroutine::liveCount())
                           .arg(pending());
    }
    const QString escapes = newEscapes();
    if (!escapes.isEmpty())
        reasons << escapes;
    if (why)
        *why = reasons.join(QStringLiteral("; "));
    return reasons.isEmpty();
}

void runInCoroutine(const std::function<void()> &f)
{
    watchEscapes();
    // Drops escapes from before this call, so only this coroutine's are reported.
    newEscapes();
    QSharedPointer<ovix::Coroutine> c(ovix::Coroutine::spawn(f));
    QVERIFY(c->join());
    const QString escapes = newEscapes();
    QVERIFY2(escapes.isEmpty(), qPrintable(escapes));
}

HangGuard::HangGuard(int msecs)
{
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [this] {
        hit = true;
        // exit(1) ends the running event loop with code 1, and hit records that the time ran out.
        QCoreApplication::exit(1);
    });
    timer.start(msecs);
}

int openDescriptors()
{
    // Counts the entries of /proc/self/fd, which exists only on Linux.
    return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size();
}

} // namespace ovixtest
