#include "common/coroutine_check.h"

#include "ovix/coroutine.h"
#include <QtCore/qdir.h>
#include "ovix/eventloop.h"

#include <QtCore/qcoreapplication.h>
#include <QtCore/qelapsedtimer.h>

namespace ovixtest {

bool runLoopUntil(const std::function<bool()> &condition, int msecs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > msecs)
            return false;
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
    const bool clean = runLoopUntil([&]() { return ovix::Coroutine::liveCount() == 0 && pending() == 0; }, msecs);
    if (!clean && why) {
        *why = QStringLiteral("left behind: %1 live coroutine(s), %2 pending call(s) or watcher(s)")
                   .arg(ovix::Coroutine::liveCount())
                   .arg(pending());
    }
    return clean;
}

void runInCoroutine(const std::function<void()> &f)
{
    QSharedPointer<ovix::Coroutine> c(ovix::Coroutine::spawn(f));
    QVERIFY(c->join());
}

HangGuard::HangGuard(int msecs)
{
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [this] {
        hit = true;
        QCoreApplication::exit(1);
    });
    timer.start(msecs);
}

int openDescriptors()
{
    return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size();
}

} // namespace ovixtest
