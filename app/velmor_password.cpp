// velmor-password: stores a group password for the velmor program of this
// user, as the settings dialog would, for machines set up without a desktop
// (and for the multi-host checks). The password comes from standard input,
// so it never shows in a process list. Where the desktop's secret store does
// not answer it goes to the settings file, readable by this user only.
#include <QtCore/qcoreapplication.h>
#include <QtCore/qtextstream.h>
#include "app/velmor_window_p.h"
#include "ovix/coroutine.h"
#include "ovix/eventloop.h"

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Dastrin"));
    QCoreApplication::setApplicationName(QStringLiteral("Velmor"));
    if (argc != 1) {
        QTextStream(stderr) << "usage: velmor-password < file-holding-the-password\n";
        return 2;
    }
    QTextStream input(stdin);
    input.setCodec("UTF-8");
    const QString password = input.readLine();
    if (password.isEmpty()) {
        QTextStream(stderr) << "velmor-password: no password on standard input\n";
        return 2;
    }
    const QByteArray stored = makeStoredPassword(password);
    bool saved = false;
    QSharedPointer<ovix::Coroutine> storing(ovix::Coroutine::spawn([&] {
        saved = VelmorPasswordStore(VelmorWindowPrivate::keychainFactory(), VelmorWindowPrivate::keychainTimeout)
                        .save(stored);
        QCoreApplication::quit();
    }));
    ovix::startQtLoop();
    if (!saved) {
        QTextStream(stderr) << "velmor-password: the password could not be stored\n";
        return 1;
    }
    return 0;
}
