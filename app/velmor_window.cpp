// The main window has two user-visible states: shown, and hidden behind the
// tray icon (started with -m, or minimized). The tray icon, "Show" in its
// menu, and the start without -m show it; "Exit" and closing the window end
// the program. Capturing and applying clipboard items is in clipboard.cpp.
#include "app/velmor_window_p.h"
#include "ui_velmor_window.h"

#include <QtCore/qdebug.h>
#include <QtCore/qmimedata.h>
#include <QtCore/qtimer.h>
#include <QtCore/quuid.h>
#include <QtGui/qclipboard.h>
#include <QtGui/qcursor.h>
#include <QtGui/qevent.h>
#include <QtGui/qscreen.h>
#include <QtWidgets/qapplication.h>
#include <QtWidgets/qmenu.h>
#include <QtWidgets/qsystemtrayicon.h>
#include "app/peer.h"

namespace {

// A fresh identity for every start: a random UUID without its braces.
QByteArray createIdentity()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLatin1();
}

}  // namespace

CtrlEnterListener::CtrlEnterListener(VelmorWindow *window)
    : QObject(window)
    , window(window)
{
}

bool CtrlEnterListener::eventFilter(QObject *obj, QEvent *event)
{
    if (event->type() == QEvent::KeyPress) {
        QKeyEvent *keyEvent = static_cast<QKeyEvent *>(event);
        const bool enter = keyEvent->key() == Qt::Key_Return || keyEvent->key() == Qt::Key_Enter;
        if (enter && keyEvent->modifiers().testFlag(Qt::ControlModifier)) {
            window->sendContent();
            return true;
        }
    }
    return QObject::eventFilter(obj, event);
}

quint16 VelmorWindowPrivate::peerPort = 7951;

VelmorWindowPrivate::VelmorWindowPrivate(VelmorWindow *q)
    : q_ptr(q)
    , trayAvailable(QSystemTrayIcon::isSystemTrayAvailable)
{
}

VelmorWindow::VelmorWindow()
    : QWidget(nullptr)
    , d_ptr(new VelmorWindowPrivate(this))
{
    Q_D(VelmorWindow);
    initVelmorResources();
    d->peer.reset(new VelmorPeer(createIdentity(), VelmorWindowPrivate::peerPort));
    d->copyPasteModel = new CopyPasteModel();
    d->trayIcon = new QSystemTrayIcon(this);
    d->ui = new Ui::VelmorWindow();
    d->ui->setupUi(this);

    d->ui->txtContent->installEventFilter(new CtrlEnterListener(this));

    d->trayMenu = new QMenu();
    d->trayMenu->addAction(d->ui->actionShow);
    d->trayMenu->addAction(d->ui->actionExit);
    d->trayIcon->setIcon(QIcon(QStringLiteral(":/images/velmor.png")));
    d->trayIcon->setToolTip(windowTitle());
    d->trayIcon->setContextMenu(d->trayMenu);
    d->trayIcon->show();

    d->ui->lstCopyPaste->setModel(d->copyPasteModel);
    d->ui->lstCopyPaste->setContextMenuPolicy(Qt::CustomContextMenu);

    connect(d->ui->lstCopyPaste, &QWidget::customContextMenuRequested, this, &VelmorWindow::showContextMenu);
    connect(d->ui->lstCopyPaste, &QAbstractItemView::activated, this, &VelmorWindow::setToClipboard);
    connect(d->ui->btnConfigure, &QAbstractButton::clicked, this, &VelmorWindow::configure);
    connect(d->ui->btnSendText, &QAbstractButton::clicked, this, &VelmorWindow::sendContent);
    connect(d->ui->btnSendFiles, &QAbstractButton::clicked, this, &VelmorWindow::sendFiles);
    connect(d->trayIcon, &QSystemTrayIcon::activated, this, &VelmorWindow::showAndGetFocus);
    connect(d->ui->actionShow, &QAction::triggered, this, &VelmorWindow::showAndGetFocus);
    connect(d->ui->actionExit, &QAction::triggered, qApp, &QCoreApplication::quit);
    connect(d->ui->actionCopyToRemote, &QAction::triggered, this, &VelmorWindow::copyToRemote);
    connect(d->ui->actionSetToClipboard, &QAction::triggered, this, &VelmorWindow::setToClipboard);
    connect(d->ui->actionRemove, &QAction::triggered, this, &VelmorWindow::removeCopyPaste);
    connect(d->ui->actionClearAll, &QAction::triggered, this, &VelmorWindow::clearAll);
    // By name, as DisableVelmor detaches and attaches it.
    connect(QApplication::clipboard(), SIGNAL(dataChanged()), this, SLOT(onClipboardChanged()), Qt::UniqueConnection);
    connect(d->peer.data(), &VelmorPeer::stateChanged, this, &VelmorWindow::onPeerStateChanged);
    connect(d->peer.data(), &VelmorPeer::incoming, this, &VelmorWindow::updateClipboard);

    loadConfiguration(true);
    d->started = d->peer->start();
    setAcceptDrops(true);
    qDebug() << "velmor is watching the clipboard.";
}

VelmorWindow::~VelmorWindow()
{
    Q_D(VelmorWindow);
    delete d->trayMenu;
    delete d->trayIcon;
    delete d->ui;
    // The list view, still alive until the base destructor runs, lets go of
    // a model that is destroyed under it.
    delete d->copyPasteModel;
    d->peer.clear();
    delete d_ptr;
}

QSharedPointer<VelmorPeer> VelmorWindow::peer() const
{
    return d_func()->peer;
}

void VelmorWindow::hideToTray()
{
    Q_D(VelmorWindow);
    if (d->trayAvailable()) {
        hide();
        return;
    }
    if (!isVisible() || !isMinimized())
        showMinimized();
}

void VelmorWindow::showAndGetFocus()
{
    if (isMinimized())
        setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    activateWindow();
    raise();
    moveToCenter(this);
}

void VelmorWindow::onPeerStateChanged(bool ok)
{
    if (!ok)
        qDebug() << "peer is down.";
}

void VelmorWindow::configure()
{
    // No setting can be stored yet, so there is nothing to edit.
}

void VelmorWindow::loadConfiguration(bool)
{
    // Nothing is stored yet: the peer service keeps its defaults.
}

void VelmorWindow::updateMyIP()
{
    Q_D(VelmorWindow);
    QString text = tr("My IP Addresses:") + QLatin1Char('\n');
    const QStringList addresses = d->peer->getAllBoundAddresses();
    for (const QString &address : addresses)
        text += address + QLatin1Char('\n');
    d->ui->lblInformation->setText(text);
}

void VelmorWindow::showContextMenu(QPoint)
{
    Q_D(VelmorWindow);
    if (!d->ui->lstCopyPaste->currentIndex().isValid())
        return;
    QMenu menu;
    menu.addAction(d->ui->actionSetToClipboard);
    menu.addAction(d->ui->actionCopyToRemote);
    menu.addSeparator();
    menu.addAction(d->ui->actionRemove);
    menu.addAction(d->ui->actionClearAll);
    menu.exec(QCursor::pos());
}

void VelmorWindow::showEvent(QShowEvent *event)
{
    Q_D(VelmorWindow);
    QWidget::showEvent(event);
    if (d->started) {
        updateMyIP();
    } else {
        d->ui->lblInformation->setText(tr("Can not bind to port %1. Will not synchronize from other phone/pc.")
                                               .arg(d->peer->getPort()));
    }
    d->ui->txtContent->setFocus();
}

void VelmorWindow::changeEvent(QEvent *event)
{
    Q_D(VelmorWindow);
    QWidget::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange)
        return;
    QWindowStateChangeEvent *stateEvent = static_cast<QWindowStateChangeEvent *>(event);
    if (stateEvent->oldState().testFlag(Qt::WindowMinimized) || !isMinimized())
        return;
    if (!d->trayAvailable())
        return;
    // Hiding inside the state change confuses some window managers.
    QTimer::singleShot(0, this, &VelmorWindow::hideToTray);
    d->trayIcon->showMessage(windowTitle(), tr("Velmor is minimized to tray icon."), QSystemTrayIcon::Information,
                             10000);
}

void VelmorWindow::closeEvent(QCloseEvent *event)
{
    QWidget::closeEvent(event);
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
}

void VelmorWindow::dragEnterEvent(QDragEnterEvent *event)
{
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
    else
        event->ignore();
}

void VelmorWindow::dropEvent(QDropEvent *event)
{
    if (!event->mimeData()->hasUrls())
        return;
    outgoing(event->mimeData()->urls(), true, true);
    event->acceptProposedAction();
}

void moveToCenter(QWidget *w)
{
    QScreen *screen = w->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    QRect geometry = w->geometry();
    geometry.moveCenter(screen->geometry().center());
    w->setGeometry(geometry);
}
