// The main window has two user-visible states: shown, and hidden behind the
// tray icon (started with -m, or minimized). The tray icon, "Show" in its
// menu, and the start without -m show it; "Exit" and closing the window end
// the program. Capturing and applying clipboard items is in clipboard.cpp.
#include "app/velmor_window_p.h"
#include "ui_configure_dialog.h"
#include "ui_velmor_window.h"

#include <QtCore/qdebug.h>
#include <QtCore/qfileinfo.h>
#include <QtCore/qmimedata.h>
#include <QtCore/qsettings.h>
#include <QtCore/qtimer.h>
#include <QtCore/quuid.h>
#include <QtGui/qclipboard.h>
#include <QtGui/qcursor.h>
#include <QtGui/qevent.h>
#include <QtGui/qscreen.h>
#include <QtWidgets/qapplication.h>
#include <QtWidgets/qfiledialog.h>
#include <QtWidgets/qmenu.h>
#include <QtWidgets/qmessagebox.h>
#include <QtWidgets/qsystemtrayicon.h>
#include "app/peer.h"
#include "ovix/coroutine_utils.h"
#include "ovix/eventloop.h"
#include "ovix/hostaddress.h"
#include "ovix/md.h"

namespace {

// A fresh identity for every start: a random UUID without its braces.
QByteArray createIdentity()
{
    // The 36-character form holds only hex digits and hyphens, so Latin-1 loses nothing. A new
    // value is made on every start.
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLatin1();
}

}  // namespace

CtrlEnterListener::CtrlEnterListener(VelmorWindow *window)
    : QObject(window)
    , window(window)
{
}

// Ctrl with Return or keypad Enter sends the content box and consumes the key, so no newline is
// typed. Plain Enter still reaches the text box, and every other event goes on unchanged.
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

// Class-wide settings read when objects are built. The velmor-password tool uses the same keychain
// factory and time limit, so both store the password the same way.
quint16 VelmorWindowPrivate::peerPort = 7951;
std::function<QSharedPointer<VelmorKeychain>()> VelmorWindowPrivate::keychainFactory = [] {
    return QSharedPointer<VelmorKeychain>(new VelmorQtKeychain());
};
float VelmorWindowPrivate::keychainTimeout = 10.0f;

// trayAvailable holds the function, not its result, so each call asks again whether a tray exists.
VelmorWindowPrivate::VelmorWindowPrivate(VelmorWindow *q)
    : q_ptr(q)
    , operations(new ovix::CoroutineGroup())
    , keychain(keychainFactory())
    , trayAvailable(QSystemTrayIcon::isSystemTrayAvailable)
{
}

// While the stored password is still loading, the start is only noted. The load coroutine calls
// startPeer again when it finishes, so the peer never starts before its key is set. startTried and
// started decide what updateInformation shows.
void VelmorWindowPrivate::startPeer()
{
    if (passwordLoading) {
        startWhenLoaded = true;
        return;
    }
    started = peer->start();
    startTried = true;
    updateInformation();
}

void VelmorWindowPrivate::reloadPassword()
{
    if (!keychain) {
        applyPassword(VelmorPasswordStore::loadFromFile());
        return;
    }
    // The secret store answers through the event loop; the sync service
    // waits for the answer, so that no link is made before the key is set.
    passwordLoading = true;
    // Changing the password in the dialog bumps passwordGeneration while this load is waiting. The
    // older stored value read here then does not overwrite the new one, though the deferred start
    // still happens.
    const int generation = passwordGeneration;
    operations->spawnWithName(QStringLiteral("load_password"), [this, generation] {
        const QByteArray password = VelmorPasswordStore(keychain, keychainTimeout).load();
        // Cleared before applyPassword, whose updateInformation call shows the encryption note
        // only once loading is over.
        passwordLoading = false;
        if (generation == passwordGeneration)
            applyPassword(password);
        if (startWhenLoaded) {
            startWhenLoaded = false;
            startPeer();
        }
    });
}

void VelmorWindowPrivate::applyPassword(const QByteArray &password)
{
    if (!password.isEmpty()) {
        peer->setPassword(password);
        passwordSet = true;
    }
    updateInformation();
}

// The new password takes effect in the peer at once; only storing it can wait. Without a secret
// store the save happens right here, and a failure is reported at once.
void VelmorWindowPrivate::changePassword(const QByteArray &password)
{
    ++passwordGeneration;
    applyPassword(password);
    if (!keychain) {
        if (!VelmorPasswordStore(keychain, keychainTimeout).save(password))
            notStored();
        return;
    }
    operations->spawn([this, password] {
        // One save at a time, in the order they were asked for.
        ovix::ScopedLock<ovix::Lock> lock(savingPassword);
        if (!VelmorPasswordStore(keychain, keychainTimeout).save(password)) {
            // Shown from the event loop: the box waits for the user.
            QPointer<VelmorWindow> window(q_ptr);
            // The window may be gone by the time this runs; the QPointer then turns the call into
            // nothing.
            ovix::callInEventLoopAsync([window] {
                if (window)
                    VelmorWindowPrivate::get(window)->notStored();
            });
        }
    });
}

void VelmorWindowPrivate::notStored()
{
    Q_Q(VelmorWindow);
    qWarning() << "the group password could not be stored; it holds until the program ends.";
    // Otherwise the next start would run without it, and unencrypted.
    QMessageBox::information(q, q->windowTitle(),
                             VelmorWindow::tr("The group password could not be stored. It protects the links "
                                              "until Velmor ends; set it again after the next start."));
}

// Refreshes the encryption note and the information line. The note shows when loading is done and
// no password is set. The line is empty before the first start attempt, lists the bound addresses
// after a successful start, and names the port after a failed one.
void VelmorWindowPrivate::updateInformation()
{
    Q_Q(VelmorWindow);
    // Said only once the stored password is known.
    ui->lblEncryption->setVisible(!passwordSet && !passwordLoading);
    // A hidden window keeps its old text; showEvent calls this again when the window appears.
    if (!q->isVisible())
        return;
    if (!startTried)
        ui->lblInformation->clear();
    else if (started)
        q->updateMyIP();
    else
        ui->lblInformation->setText(VelmorWindow::tr("Can not bind to port %1. Will not synchronize from other phone/pc.")
                                            .arg(peer->getPort()));
    fitContents();
}

void VelmorWindowPrivate::fitContents()
{
    Q_Q(VelmorWindow);
    if (!q->isVisible() || !q->layout())
        return;
    // A window's minimum size does not follow the height its wrapped labels
    // need at its width, so a long address list or the encryption note would
    // be cut off at the bottom (with the note's link). Grow by what the two
    // boxes lack; a second round covers a layout that shares the growth
    // out unevenly.
    for (int round = 0; round < 2; ++round) {
        q->layout()->activate();
        // For example, if groupBox needs 120 pixels at its width but has 100 and groupBox_2 fits,
        // lacking is 20 and the window grows by 20 pixels.
        int lacking = 0;
        for (QWidget *box : {static_cast<QWidget *>(ui->groupBox), static_cast<QWidget *>(ui->groupBox_2)})
            lacking += qMax(0, box->heightForWidth(box->width()) - box->height());
        if (lacking == 0)
            return;
        q->resize(q->width(), q->height() + lacking);
    }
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

    // The listener is parented to the window, so it lives exactly as long as the window.
    d->ui->txtContent->installEventFilter(new CtrlEnterListener(this));

    // The menu has no parent, so the destructor deletes it itself.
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
    // Items arriving from the peer service, or local ones it has delivered, go to the clipboard
    // code.
    connect(d->peer.data(), &VelmorPeer::incoming, this, &VelmorWindow::updateClipboard);
    connect(d->ui->lblEncryption, &QLabel::linkActivated, this, [this] { configureAt(ConfigureDialog::PasswordPage); });

    // The settings, and the start of the password load, come before startPeer. The start therefore
    // waits for the key and sees the cache and size limits already set.
    loadConfiguration(true);
    d->startPeer();
    setAcceptDrops(true);
    qDebug() << "velmor is watching the clipboard.";
}

// The order matters: coroutines go first, while the form and peer they use still exist. d_ptr goes
// last because every step before reads through it.
VelmorWindow::~VelmorWindow()
{
    Q_D(VelmorWindow);
    // Its coroutines use the form and the peer service.
    delete d->operations;
    delete d->trayMenu;
    delete d->trayIcon;
    delete d->ui;
    // The list view, still alive until the base destructor runs, lets go of
    // a model that is destroyed under it.
    delete d->copyPasteModel;
    // The window drops its share of the peer here; anyone who took the pointer from peer() keeps
    // it alive.
    d->peer.clear();
    delete d_ptr;
}

QSharedPointer<VelmorPeer> VelmorWindow::peer() const
{
    return d_func()->peer;
}

// Without a tray, hiding would leave no way back to the window, so it is minimized instead. A
// window that is already visible and minimized is left as it is.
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

// Only the minimized flag is cleared, so a maximized state survives. The window is then shown,
// focused, raised and centred on its screen.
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
    configureAt(-1);
}

// A page of -1 opens the dialog on its default page. Settings the dialog saved are read back only
// on acceptance, and the password is not reloaded, since the dialog hands over its own.
void VelmorWindow::configureAt(int page)
{
    Q_D(VelmorWindow);
    ConfigureDialog dialog(this);
    if (page >= 0)
        dialog.showPage(static_cast<ConfigureDialog::Page>(page));
    if (dialog.exec() != QDialog::Accepted)
        return;
    loadConfiguration(false);
    // The typed password takes effect at once; storing it may wait for the
    // secret store.
    if (dialog.isPasswordChanged())
        d->changePassword(dialog.storedPassword());
}

// reloadPassword is true only from the constructor; later calls keep the password in use.
void VelmorWindow::loadConfiguration(bool reloadPassword)
{
    Q_D(VelmorWindow);
    const QSettings settings;

    // An empty list is applied too: removing every extra peer must stop
    // announcing to them now, not at the next start.
    QSet<QPair<ovix::HostAddress, quint16>> extraPeers;
    const QStringList knownPeers = VelmorSettings::knownPeers(settings);
    for (const QString &text : knownPeers) {
        // Entries that do not parse as an address are skipped. Each valid one is paired with
        // getDefaultPort(), whatever port this peer itself listens on.
        const ovix::HostAddress address(text.trimmed());
        if (!address.isNull())
            extraPeers.insert(qMakePair(address, VelmorPeer::getDefaultPort()));
    }
    d->peer->setExtraKnownPeers(extraPeers);

    if (reloadPassword)
        d->reloadPassword();

    const QString cacheDir = VelmorSettings::cacheDir(settings);
    const QFileInfo cacheInfo(cacheDir);
    // A directory is used only if it exists and is writable, and it is stored as an absolute path.
    // VelmorSettings::deleteFilesTime never returns less than 1, so 0 reaches the peer only when
    // deleting is switched off.
    if (!cacheDir.isEmpty() && cacheInfo.isDir() && cacheInfo.isWritable()) {
        d->cacheDir = cacheInfo.absoluteFilePath();
        d->peer->setCacheDir(d->cacheDir);
        if (VelmorSettings::flag(settings, QStringLiteral("delete_files"), true))
            d->peer->setDeleteFilesTime(VelmorSettings::deleteFilesTime(settings));
        else
            d->peer->setDeleteFilesTime(0);
    } else if (!d->cacheDir.isEmpty()) {
        // Receiving stays refused without a usable directory, also when one
        // was in use before.
        d->cacheDir.clear();
        d->peer->setCacheDir(QString());
    }

    // Sending off gives a limit of 0. "Only small files" off gives 2147483648, the same no-limit
    // value VelmorSettings caps at. With both flags on and send_files_size "25", the limit is 25
    // megabytes.
    if (VelmorSettings::flag(settings, QStringLiteral("send_files"), true)) {
        if (VelmorSettings::flag(settings, QStringLiteral("only_send_small_files"), true))
            d->peer->setSendFilesSize(VelmorSettings::sendFilesSize(settings));
        else
            d->peer->setSendFilesSize(2147483648.0f);
    } else {
        d->peer->setSendFilesSize(0);
    }

    d->peer->setIgnorePassword(VelmorSettings::flag(settings, QStringLiteral("ignore_password"), false));
}

// One bound address per line, under a translated heading.
void VelmorWindow::updateMyIP()
{
    Q_D(VelmorWindow);
    QString text = tr("My IP Addresses:") + QLatin1Char('\n');
    const QStringList addresses = d->peer->getAllBoundAddresses();
    for (const QString &address : addresses)
        text += address + QLatin1Char('\n');
    d->ui->lblInformation->setText(text);
    d->fitContents();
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
    // The information is refreshed on every show, since updateInformation skips it while the
    // window is hidden.
    d->updateInformation();
    d->ui->txtContent->setFocus();
}

void VelmorWindow::changeEvent(QEvent *event)
{
    Q_D(VelmorWindow);
    QWidget::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange)
        return;
    QWindowStateChangeEvent *stateEvent = static_cast<QWindowStateChangeEvent *>(event);
    // Only a change into the minimized state counts, not one that was already minimized before.
    if (stateEvent->oldState().testFlag(Qt::WindowMinimized) || !isMinimized())
        return;
    // Without a tray the window stays minimized on the taskbar.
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
    // Queued so that the close event finishes before the application quits.
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
}

void VelmorWindow::dragEnterEvent(QDragEnterEvent *event)
{
    // Only drags that carry URLs (files) are offered a drop.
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

// Moves w so its centre matches its screen's centre, keeping its size. It falls back to the
// primary screen and does nothing when there is no screen at all.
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

// The typed text is never kept. This derived form, from PBKDF2 with HMAC-SHA-256 over 10000 rounds
// with a fixed salt, is what the peer and the store receive. The same password gives the same
// bytes on every machine.
QByteArray makeStoredPassword(const QString &password)
{
    return ovix::PBKDF2_HMAC(256, password.toUtf8(), QByteArrayLiteral("2.7070707070707070707070707"),
                             ovix::MessageDigest::Sha256, 10000);
}

PeerModel::PeerModel(QObject *parent)
    : QAbstractListModel(parent)
    , d_ptr(new PeerModelPrivate())
{
}

PeerModel::~PeerModel()
{
    delete d_ptr;
}

void PeerModel::setPeers(const QStringList &peers)
{
    Q_D(PeerModel);
    beginResetModel();
    d->peers = peers;
    endResetModel();
}

// An address already in the list is not added twice; its existing row is returned so the dialog
// selects it.
QModelIndex PeerModel::addPeer(const QString &peer)
{
    Q_D(PeerModel);
    const int existing = d->peers.indexOf(peer);
    if (existing >= 0)
        return index(existing);
    const int row = d->peers.size();
    beginInsertRows(QModelIndex(), row, row);
    d->peers.append(peer);
    endInsertRows();
    return index(row);
}

bool PeerModel::removePeer(const QModelIndex &index)
{
    Q_D(PeerModel);
    // Refuses invalid indexes, indexes from another model, and rows past the end.
    if (!index.isValid() || index.model() != this || index.row() >= d->peers.size())
        return false;
    beginRemoveRows(QModelIndex(), index.row(), index.row());
    d->peers.removeAt(index.row());
    endRemoveRows();
    return true;
}

QStringList PeerModel::getPeers() const
{
    return d_func()->peers;
}

int PeerModel::rowCount(const QModelIndex &parent) const
{
    // A flat list: a valid parent has no children.
    return parent.isValid() ? 0 : d_func()->peers.size();
}

QVariant PeerModel::data(const QModelIndex &index, int role) const
{
    Q_D(const PeerModel);
    if (!index.isValid() || index.row() >= d->peers.size() || role != Qt::DisplayRole)
        return QVariant();
    return d->peers.at(index.row());
}

ConfigureDialog::ConfigureDialog(QWidget *parent)
    : QDialog(parent)
    , d_ptr(new ConfigureDialogPrivate())
{
    Q_D(ConfigureDialog);
    d->ui = new Ui::ConfigureDialog();
    d->ui->setupUi(this);
    d->peerModel = new PeerModel(this);
    d->ui->lblAbout->setText(
            tr("<h2>Velmor %1</h2>"
               "<p>Keeps the clipboards of your computers on one local network in step: text, images and files "
               "copied on one of them arrive in the clipboards of the others.</p>"
               "<p>Machines on the same network find each other by themselves; add the addresses of the "
               "others on the Peers page. A group password, the same on every machine, encrypts every link.</p>")
                    .arg(QCoreApplication::applicationVersion()));
    moveToCenter(this);
    // Called before the signals below are connected, so setting the check boxes does not fire
    // their handlers; loadSettings sets the enabled states itself.
    loadSettings();
    connect(d->ui->btnAdd, &QAbstractButton::clicked, this, &ConfigureDialog::addPeer);
    connect(d->ui->btnRemove, &QAbstractButton::clicked, this, &ConfigureDialog::removeSelectedPeer);
    connect(d->ui->txtCacheDirectory, &QLineEdit::textChanged, this, &ConfigureDialog::onCacheDirectoryChanged);
    connect(d->ui->btnSelectCacheDirectory, &QAbstractButton::clicked, this, &ConfigureDialog::selectCacheDirectory);
    connect(d->ui->chkDeleteFiles, &QCheckBox::stateChanged, this,
            [this](int state) { onDeleteFilesChanged(state == Qt::Checked); });
    connect(d->ui->chkSendFiles, &QCheckBox::stateChanged, this,
            [this](int state) { onSendFilesChanged(state == Qt::Checked); });
    connect(d->ui->chkOnlySendSmallFile, &QCheckBox::stateChanged, this,
            [this](int state) { onOnlySendSmallFileChanged(state == Qt::Checked); });
}

ConfigureDialog::~ConfigureDialog()
{
    Q_D(ConfigureDialog);
    delete d->ui;
    delete d_ptr;
}

void ConfigureDialog::showPage(Page page)
{
    d_func()->ui->lstFunctions->setCurrentRow(page);
}

void ConfigureDialog::loadSettings()
{
    Q_D(ConfigureDialog);
    const QSettings settings;
    d->peerModel->setPeers(VelmorSettings::knownPeers(settings));
    d->ui->lstIPs->setModel(d->peerModel);
    d->ui->txtCacheDirectory->setText(VelmorSettings::cacheDir(settings));
    d->ui->chkDeleteFiles->setChecked(VelmorSettings::flag(settings, QStringLiteral("delete_files"), true));
    d->ui->spinDeleteFilesTime->setValue(VelmorSettings::deleteFilesTime(settings));
    const bool sendFiles = VelmorSettings::flag(settings, QStringLiteral("send_files"), true);
    d->ui->chkSendFiles->setChecked(sendFiles);
    d->ui->chkOnlySendSmallFile->setChecked(
            VelmorSettings::flag(settings, QStringLiteral("only_send_small_files"), true));
    d->ui->spinSendFileSize->setValue(VelmorSettings::sendFilesSizeInteger(settings));
    d->ui->chkIgnorePassword->setChecked(VelmorSettings::flag(settings, QStringLiteral("ignore_password"), false));
    // The delete controls follow the same rule as when the directory is
    // typed: usable only with a writable directory, the time only when
    // deleting is on.
    onCacheDirectoryChanged(d->ui->txtCacheDirectory->text());
    if (!sendFiles) {
        d->ui->chkOnlySendSmallFile->setEnabled(false);
        d->ui->spinSendFileSize->setEnabled(false);
    }
}

// VelmorSettings reads these values back; its flag() also accepts booleans written out as text.
void ConfigureDialog::saveSettings()
{
    Q_D(ConfigureDialog);
    QSettings settings;
    settings.setValue(QStringLiteral("known_peers"), d->peerModel->getPeers());
    settings.setValue(QStringLiteral("cache_dir"), d->ui->txtCacheDirectory->text());
    settings.setValue(QStringLiteral("delete_files"), d->ui->chkDeleteFiles->isChecked());
    settings.setValue(QStringLiteral("delete_files_time"), d->ui->spinDeleteFilesTime->value());
    settings.setValue(QStringLiteral("send_files"), d->ui->chkSendFiles->isChecked());
    settings.setValue(QStringLiteral("only_send_small_files"), d->ui->chkOnlySendSmallFile->isChecked());
    settings.setValue(QStringLiteral("send_files_size"), d->ui->spinSendFileSize->value());
    settings.setValue(QStringLiteral("ignore_password"), d->ui->chkIgnorePassword->isChecked());
    settings.sync();
    if (settings.status() != QSettings::NoError)
        qWarning() << "can not write the settings file:" << settings.fileName();
}

void ConfigureDialog::accept()
{
    Q_D(ConfigureDialog);
    saveSettings();
    // Only the stored form is kept; where it is stored is the window's
    // business, since the secret store answers later.
    d->storedPassword = isPasswordChanged() ? makeStoredPassword(d->ui->txtPassword->text()) : QByteArray();
    d->ui->txtPassword->clear();
    // The text box was just cleared, so from now on this flag alone makes isPasswordChanged() true
    // for configureAt.
    d->passwordChanged = !d->storedPassword.isEmpty();
    QDialog::accept();
}

bool ConfigureDialog::isPasswordChanged() const
{
    Q_D(const ConfigureDialog);
    // Before accept() the typed text decides; afterwards the flag does.
    return d->passwordChanged || !d->ui->txtPassword->text().isEmpty();
}

QByteArray ConfigureDialog::storedPassword() const
{
    return d_func()->storedPassword;
}

void ConfigureDialog::addPeer()
{
    Q_D(ConfigureDialog);
    const QString text = d->ui->txtIP->text();
    const ovix::HostAddress address(text.trimmed());
    if (address.isNull()) {
        QMessageBox::information(this, windowTitle(), tr("%1 is not a valid IP.").arg(text));
        d->ui->txtIP->selectAll();
        d->ui->txtIP->setFocus();
        return;
    }
    // The address is stored in its toString() form and the new or existing row is selected.
    const QModelIndex row = d->peerModel->addPeer(address.toString());
    d->ui->lstIPs->setCurrentIndex(row);
}

void ConfigureDialog::removeSelectedPeer()
{
    Q_D(ConfigureDialog);
    d->peerModel->removePeer(d->ui->lstIPs->currentIndex());
}

void ConfigureDialog::onCacheDirectoryChanged(const QString &text)
{
    Q_D(ConfigureDialog);
    const QFileInfo info(text);
    // The same test loadConfiguration applies before it uses the cache directory.
    const bool ok = !text.isEmpty() && info.isDir() && info.isWritable();
    d->ui->chkDeleteFiles->setEnabled(ok);
    d->ui->spinDeleteFilesTime->setEnabled(ok && d->ui->chkDeleteFiles->isChecked());
}

void ConfigureDialog::selectCacheDirectory()
{
    Q_D(ConfigureDialog);
    const QString folder = QFileDialog::getExistingDirectory(this, tr("Select Cache Directory to Receive Files."),
                                                             QString(), QFileDialog::ShowDirsOnly);
    if (!folder.isEmpty())
        d->ui->txtCacheDirectory->setText(folder);
}

void ConfigureDialog::onDeleteFilesChanged(bool checked)
{
    d_func()->ui->spinDeleteFilesTime->setEnabled(checked);
}

void ConfigureDialog::onSendFilesChanged(bool checked)
{
    Q_D(ConfigureDialog);
    d->ui->chkOnlySendSmallFile->setEnabled(checked);
    // The size box is usable only when sending is on and limited to small files.
    d->ui->spinSendFileSize->setEnabled(checked && d->ui->chkOnlySendSmallFile->isChecked());
}

void ConfigureDialog::onOnlySendSmallFileChanged(bool checked)
{
    d_func()->ui->spinSendFileSize->setEnabled(checked);
}
