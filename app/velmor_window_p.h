#pragma once

#include <QtCore/qpointer.h>
#include <functional>
#include "app/velmor_window.h"

class QMenu;
class QSystemTrayIcon;
namespace Ui {
class VelmorWindow;
}

// Ctrl+Return and Ctrl+Enter in the text box send the text; every other key
// (a plain Return included) goes on to the box.
class CtrlEnterListener : public QObject
{
    Q_OBJECT
public:
    explicit CtrlEnterListener(VelmorWindow *window);
    bool eventFilter(QObject *obj, QEvent *event) override;

private:
    VelmorWindow *window;
};

class VelmorWindowPrivate
{
public:
    explicit VelmorWindowPrivate(VelmorWindow *q);
    static VelmorWindowPrivate *get(VelmorWindow *q) { return q->d_func(); }

    VelmorWindow * const q_ptr;
    QSharedPointer<VelmorPeer> peer;
    CopyPasteModel *copyPasteModel = nullptr;
    QSystemTrayIcon *trayIcon = nullptr;
    QMenu *trayMenu = nullptr;
    Ui::VelmorWindow *ui = nullptr;
    bool started = false;
    // Whether a tray is there to bring a hidden window back. Asked each time,
    // since a tray may come and go while the program runs.
    std::function<bool()> trayAvailable;
    // The sync port of windows made from now on; the suites use any free port.
    static quint16 peerPort;

    Q_DECLARE_PUBLIC(VelmorWindow)
};
