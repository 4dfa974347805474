#pragma once

#include <QtCore/qpointer.h>
#include <functional>
#include "app/velmor_window.h"
#include "ovix/locks.h"

class QMenu;
class QSettings;
class QSystemTrayIcon;
namespace Ui {
class VelmorWindow;
class ConfigureDialog;
}
namespace ovix {
class CoroutineGroup;
}

// The stored settings as the program reads them. A value of the wrong type
// falls back to the key's default.
namespace VelmorSettings {
QStringList knownPeers(const QSettings &settings);
QString cacheDir(const QSettings &settings);
bool flag(const QSettings &settings, const QString &key, bool defaultValue);
// Minutes; not a number gives 30, zero or less gives 1.
int deleteFilesTime(const QSettings &settings);
// Megabytes as the dialog shows them: not a number gives 100.
int sendFilesSizeInteger(const QSettings &settings);
// Megabytes as the sync service applies them: not a number (nor a finite
// one) gives 100; at most the no-limit value of 2^31.
float sendFilesSize(const QSettings &settings);
}  // namespace VelmorSettings

// The desktop's secret store as the password store needs it. Every call
// blocks the calling coroutine until the store answers.
class VelmorKeychain
{
public:
    enum Result { Found, NotFound, Unavailable };
    virtual ~VelmorKeychain();
    virtual Result read(QByteArray *secret) = 0;
    virtual bool write(const QByteArray &secret) = 0;
    virtual bool remove() = 0;
};

// The secret service of the desktop session, through QtKeychain.
class VelmorQtKeychain : public VelmorKeychain
{
public:
    Result read(QByteArray *secret) override;
    bool write(const QByteArray &secret) override;
    bool remove() override;
};

// Keeps the stored password in the desktop's secret store; where none
// answers (a bare X session, a test), in the settings file, which is then
// readable by this user only. A password found in the file while the secret
// store works moves into the store.
class VelmorPasswordStore
{
public:
    // A null keychain means the settings file only. Each call to the
    // keychain may take `timeout` seconds before the file is used instead.
    VelmorPasswordStore(QSharedPointer<VelmorKeychain> keychain, float timeout);
    // Both block the calling coroutine while the keychain is asked.
    QByteArray load();
    bool save(const QByteArray &password);

    static QByteArray loadFromFile();
    static bool saveToFile(const QByteArray &password);
    static void removeFromFile();

private:
    // Runs one keychain call under the time limit; false when it ran out.
    bool ask(const std::function<void()> &call);
    static void noteFallback(const QString &why);

    QSharedPointer<VelmorKeychain> keychain;
    float timeout;
};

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
    // Whether the sync service was asked to start yet: it waits for the
    // stored password, which the secret store hands over a moment later.
    bool startTried = false;
    bool startWhenLoaded = false;
    bool passwordLoading = false;
    bool passwordSet = false;
    // Bumped by every password typed here, so that a slow read of the
    // stored one never undoes a newer one.
    int passwordGeneration = 0;
    ovix::Lock savingPassword;
    ovix::CoroutineGroup *operations = nullptr;
    QSharedPointer<VelmorKeychain> keychain;
    // The cache directory given to the sync service; empty: none.
    QString cacheDir;
    // Whether a tray is there to bring a hidden window back. Asked each time,
    // since a tray may come and go while the program runs.
    std::function<bool()> trayAvailable;
    // The sync port of windows made from now on; the suites use any free port.
    static quint16 peerPort;
    // The secret store of windows made from now on (null: the settings file
    // only) and how long one call to it may take.
    static std::function<QSharedPointer<VelmorKeychain>()> keychainFactory;
    static float keychainTimeout;

    void startPeer();
    void reloadPassword();
    void applyPassword(const QByteArray &password);
    void changePassword(const QByteArray &password);
    void notStored();
    void updateInformation();
    void fitContents();

    Q_DECLARE_PUBLIC(VelmorWindow)
};

class PeerModelPrivate
{
public:
    QStringList peers;
};

class ConfigureDialogPrivate
{
public:
    static ConfigureDialogPrivate *get(ConfigureDialog *q) { return q->d_func(); }

    Ui::ConfigureDialog *ui = nullptr;
    PeerModel *peerModel = nullptr;
    QByteArray storedPassword;
    // The field is emptied once its stored form is made, so the typed text
    // does not stay in memory longer than the dialog needs it.
    bool passwordChanged = false;
};
