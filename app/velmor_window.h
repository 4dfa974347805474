#pragma once

#include <QtCore/qlist.h>
#include <QtCore/qsharedpointer.h>
#include <QtCore/qurl.h>
#include <QtWidgets/qwidget.h>
#include "app/models.h"

class QClipboard;
class QImage;
class VelmorPeer;
class VelmorWindowPrivate;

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

    VelmorWindowPrivate * const d_ptr;
    Q_DECLARE_PRIVATE(VelmorWindow)
    Q_DISABLE_COPY(VelmorWindow)
    friend class DisableVelmor;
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
