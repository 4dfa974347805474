#pragma once

#include <QtCore/qabstractitemmodel.h>
#include <QtCore/qlist.h>
#include <QtCore/qsharedpointer.h>
#include <QtCore/qstringlist.h>
#include <QtCore/qurl.h>
#include <QtWidgets/qdialog.h>
#include <QtWidgets/qwidget.h>
#include "app/models.h"

class QClipboard;
class QImage;
class VelmorPeer;
class VelmorWindowPrivate;
class PeerModelPrivate;
class ConfigureDialogPrivate;

// The one main window: the history of items, a box for typing text, the
// buttons to send files and open the settings, and this machine's addresses.
// A tray icon stands for the program while the window is hidden.
class VelmorWindow : public QWidget
{
    Q_OBJECT
public:
    VelmorWindow();
    ~VelmorWindow() override;

    QSharedPointer<VelmorPeer> peer() const;

    // Local items handed to the peer service.
    bool outgoing(const QString &text, bool forced);
    bool outgoing(QList<QUrl> urls, bool showErrors, bool forced);
    bool outgoing(const QImage &image);

    // Hides the window behind the tray icon; where the desktop has no tray
    // to bring it back from, it is minimized instead.
    void hideToTray();

public slots:
    void sendContent();
    void showAndGetFocus();

private slots:
    void updateClipboard(CopyPaste copyPaste);
    void onPeerStateChanged(bool ok);
    void configure();
    void onClipboardChanged();
    void showContextMenu(QPoint pos);
    void copyToRemote();
    void setToClipboard();
    void removeCopyPaste();
    void clearAll();
    void sendFiles();

protected:
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    void updateMyIP();
    void loadConfiguration(bool reloadPassword);
    // Runs the settings dialog, opened on the given page (-1: none chosen).
    void configureAt(int page);

    VelmorWindowPrivate * const d_ptr;
    Q_DECLARE_PRIVATE(VelmorWindow)
    Q_DISABLE_COPY(VelmorWindow)
    friend class DisableVelmor;
};

// The extra peer addresses of the settings dialog, in the order they were
// added.
class PeerModel : public QAbstractListModel
{
    Q_OBJECT
public:
    explicit PeerModel(QObject *parent = nullptr);
    ~PeerModel() override;

    void setPeers(const QStringList &peers);
    QModelIndex addPeer(const QString &peer);
    bool removePeer(const QModelIndex &index);
    QStringList getPeers() const;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

private:
    PeerModelPrivate * const d_ptr;
    Q_DECLARE_PRIVATE(PeerModel)
    Q_DISABLE_COPY(PeerModel)
};

// Edits the stored settings. The password field starts empty and the stored
// password is never shown: leaving it empty keeps the stored one.
class ConfigureDialog : public QDialog
{
    Q_OBJECT
public:
    enum Page { PasteFilesPage, PasteTextPage, PasswordPage, PeersPage, AboutPage };

    explicit ConfigureDialog(QWidget *parent = nullptr);
    ~ConfigureDialog() override;

    bool isPasswordChanged() const;
    // The stored form of the typed password, made by accept(); empty when
    // no password was typed.
    QByteArray storedPassword() const;
    void showPage(Page page);

public slots:
    void accept() override;

private slots:
    void addPeer();
    void removeSelectedPeer();
    void onCacheDirectoryChanged(const QString &text);
    void selectCacheDirectory();
    void onDeleteFilesChanged(bool checked);
    void onSendFilesChanged(bool checked);
    void onOnlySendSmallFileChanged(bool checked);

private:
    void loadSettings();
    void saveSettings();

    ConfigureDialogPrivate * const d_ptr;
    Q_DECLARE_PRIVATE(ConfigureDialog)
    Q_DISABLE_COPY(ConfigureDialog)
};

// Keeps the window from capturing the program's own clipboard writes: the
// capture slot is detached while the guard lives and attached again 100 ms
// after it is gone.
class DisableVelmor
{
public:
    DisableVelmor(QClipboard *clipboard, VelmorWindow *window);
    ~DisableVelmor();

private:
    QClipboard * const clipboard;
    VelmorWindow * const window;
    Q_DISABLE_COPY(DisableVelmor)
};

// Writes an item to the system clipboard without capturing the write.
bool updateClipboard(const CopyPaste &item, VelmorWindow *window);
QByteArray saveImage(const QImage &image);
QImage loadImage(QByteArray bytes);
void moveToCenter(QWidget *w);
// What the settings keep of a group password: PBKDF2-HMAC-SHA256 of its
// UTF-8 bytes, 256 bytes. Every machine of a group derives its link key from
// these bytes, so they must come out the same everywhere.
QByteArray makeStoredPassword(const QString &password);
