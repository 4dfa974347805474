#pragma once

// Helpers shared by the window and clipboard suites: a recorder in place of
// the peer service's delivery, a watcher that answers modal boxes and popup
// menus, and a wait for the clipboard watch to come back.

#include <QtCore/QEventLoop>
#include <QtCore/QPointer>
#include <QtCore/QSettings>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMessageBox>
#include "app/discovery_p.h"
#include "app/peer_p.h"
#include "app/velmor_window_p.h"
#include "app/velmor_window.h"

// Settings go to a folder of the test's own, never to the user's, and no
// secret store of the desktop is asked (windows keep the password in the
// settings file).
inline void isolateSettings()
{
    static QTemporaryDir folder;
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication::setOrganizationName(QStringLiteral("Dastrin"));
    QCoreApplication::setApplicationName(QStringLiteral("Velmor"));
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder.path());
    VelmorWindowPrivate::keychainFactory = [] { return QSharedPointer<VelmorKeychain>(); };
}

// Windows made after this keep their peer service on loopback: any free
// port, and no broadcasts. Their settings are the test's own.
inline void keepPeerOnLoopback()
{
    isolateSettings();
    VelmorWindowPrivate::peerPort = 0;
    VelmorDiscoveryPrivate::broadcastTargetsOverride = [] { return QList<ovix::HostAddress>(); };
}

// Records what the window hands to VelmorPeer::outgoing.
class SentItems
{
public:
    explicit SentItems(VelmorWindow *window)
        : peer(window->peer())
    {
        VelmorPeerPrivate::get(peer.data())->deliver = [this](const CopyPaste &item) { items.append(item); };
    }
    ~SentItems() { VelmorPeerPrivate::get(peer.data())->deliver = [](const CopyPaste &) { }; }

    QSharedPointer<VelmorPeer> peer;
    QList<CopyPaste> items;
};

// Closes the next message box or popup menu that opens while it lives and
// keeps what it showed.
class ModalWatcher : public QObject
{
public:
    ModalWatcher()
    {
        timer.setInterval(5);
        QObject::connect(&timer, &QTimer::timeout, this, &ModalWatcher::poll);
        timer.start();
    }

    int boxes = 0;
    QString title;
    QString text;
    int menus = 0;
    QStringList menuActions;
    // A file chooser is answered with these names (in its folder), or
    // cancelled when there are none.
    QString chooserFolder;
    QStringList chooserNames;
    int choosers = 0;
    QString chooserTitle;

private:
    void poll()
    {
        if (QMessageBox *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            ++boxes;
            title = box->windowTitle();
            text = box->text();
            box->accept();
        }
        if (QFileDialog *chooser = qobject_cast<QFileDialog *>(QApplication::activeModalWidget())) {
            ++choosers;
            chooserTitle = chooser->windowTitle();
            if (chooserNames.isEmpty()) {
                chooser->reject();
            } else {
                chooser->setDirectory(chooserFolder);
                QStringList quoted;
                for (const QString &name : qAsConst(chooserNames))
                    quoted.append(QLatin1Char('"') + name + QLatin1Char('"'));
                chooser->selectFile(quoted.join(QLatin1Char(' ')));
                static_cast<QDialog *>(chooser)->accept();
            }
        }
        if (QMenu *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())) {
            ++menus;
            for (QAction *action : menu->actions())
                menuActions.append(action->isSeparator() ? QStringLiteral("-") : action->text());
            menu->close();
        }
    }
    QTimer timer;
};

// The window attaches its clipboard watch again 100 ms after its own write;
// a timer started after that write, of a longer time, fires after it.
inline void waitPastReattach()
{
    QEventLoop loop;
    QTimer::singleShot(101, &loop, &QEventLoop::quit);
    loop.exec();
}
