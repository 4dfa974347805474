// Prints one line per change of the X clipboard: CLOCK_MONOTONIC in
// nanoseconds, then the clipboard's text. Hosts of the multi-host checks
// share one kernel, so these times compare across their namespaces; the
// copy-to-paste latency is the difference between the lines of two hosts.
#include <QtCore/QTimer>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <cstdio>
#include <ctime>

namespace {

long long monotonicNanoseconds()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

}  // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    QClipboard *clipboard = QGuiApplication::clipboard();
    QObject::connect(clipboard, &QClipboard::dataChanged, [clipboard] {
        // Stamped as the change is told, before anything is read. The text is
        // read a little later: reading asks the clipboard's owner, and on the
        // copying host the program under test is asking it at this moment;
        // a listener served first would delay it.
        const long long at = monotonicNanoseconds();
        QTimer::singleShot(50, clipboard, [clipboard, at] {
            const QString text = clipboard->text().left(200).replace(QLatin1Char('\n'), QLatin1Char(' '));
            std::printf("%lld %s\n", at, text.toUtf8().constData());
            std::fflush(stdout);
        });
    });
    std::printf("listening\n");
    std::fflush(stdout);
    return app.exec();
}
