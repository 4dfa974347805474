// The bridge between the system clipboard and the peer service. Local
// changes, typed text and chosen or dropped files become Outgoing items for
// VelmorPeer::outgoing(); items reported by VelmorPeer::incoming() go into the
// history, and those received from other machines onto the clipboard. The
// window's own writes are not captured again: the capture slot is detached
// around each write (DisableVelmor), with no comparison of contents.
#include "app/velmor_window_p.h"
#include "ui_velmor_window.h"

#include <QtCore/qbuffer.h>
#include <QtCore/qdebug.h>
#include <QtCore/qfileinfo.h>
#include <QtCore/qmimedata.h>
#include <QtCore/qtimer.h>
#include <QtGui/qclipboard.h>
#include <QtGui/qimage.h>
#include <QtGui/qimagereader.h>
#include <QtWidgets/qapplication.h>
#include <QtWidgets/qfiledialog.h>
#include <QtWidgets/qmessagebox.h>
#include "app/peer.h"

namespace {

// Password managers mark what they put on the clipboard; such content is
// never sent on its own, only when the user sends it by hand.
const QString PasswordManagerHint = QStringLiteral("x-kde-passwordManagerHint");
const QString QtImageFormat = QStringLiteral("application/x-qt-image");
const QString UriListFormat = QStringLiteral("text/uri-list");
const QString PlainTextFormat = QStringLiteral("text/plain");

// The first image format offered that can be read here, PNG first, in the
// order QMimeData::imageData() tries them.
QString offeredImageFormat(const QStringList &offered)
{
    static const QStringList readable = [] {
        QStringList formats;
        const QList<QByteArray> names = QImageReader::supportedImageFormats();
        for (const QByteArray &name : names)
            formats.append(QLatin1String("image/") + QString::fromLatin1(name.toLower()));
        const int png = formats.indexOf(QStringLiteral("image/png"));
        if (png > 0)
            formats.move(png, 0);
        return formats;
    }();
    for (const QString &format : readable) {
        if (offered.contains(format))
            return format;
    }
    return QString();
}

}  // namespace

// On X every QMimeData::has*() asks the server who owns the clipboard and what
// it offers (hasImage() once per image format this build can read), and
// text() asks for two formats: reading a copied text took over thirty round
// trips through the X server, each a wake-up of the server or the owner. The
// offer is taken once and the content fetched only in the form it is sent in.
void VelmorWindow::onClipboardChanged()
{
    const QMimeData *mimeData = QApplication::clipboard()->mimeData(QClipboard::Clipboard);
    if (!mimeData)
        return;
    const QStringList offered = mimeData->formats();
    if (offered.contains(PasswordManagerHint) && mimeData->data(PasswordManagerHint).trimmed() == "secret") {
        qDebug() << "the clipboard holds a secret of a password manager; it is not sent.";
        return;
    }
    if (offered.contains(QtImageFormat)) {
        outgoing(qvariant_cast<QImage>(mimeData->imageData()));
        return;
    }
    const QString imageFormat = offeredImageFormat(offered);
    if (!imageFormat.isEmpty()) {
        outgoing(QImage::fromData(mimeData->data(imageFormat)));
    } else if (offered.contains(UriListFormat)) {
        outgoing(mimeData->urls(), false, false);
    } else if (offered.contains(PlainTextFormat)) {
        // UTF-8 whatever encoding the owner offered the text in.
        outgoing(QString::fromUtf8(mimeData->data(PlainTextFormat)), false);
    }
}

bool VelmorWindow::outgoing(const QString &text, bool forced)
{
    Q_D(VelmorWindow);
    CopyPaste item;
    item.direction = CopyPaste::Outgoing;
    item.timestamp = QDateTime::currentDateTime();
    item.mimeType = TextType;
    item.text = text;
    item.forced = forced;
    d->peer->outgoing(item);
    return true;
}

bool VelmorWindow::outgoing(QList<QUrl> urls, bool showErrors, bool forced)
{
    Q_D(VelmorWindow);
    if (urls.isEmpty())
        return false;
    bool notLocal = false;
    bool unreadable = false;
    QStringList files;
    for (const QUrl &url : qAsConst(urls)) {
        if (!url.isLocalFile()) {
            notLocal = true;
            break;
        }
        const QString path = url.toLocalFile();
        if (!QFileInfo(path).isReadable()) {
            unreadable = true;
            break;
        }
        files.append(path);
    }
    if (notLocal) {
        if (showErrors)
            QMessageBox::information(this, windowTitle(), tr("can not send urls as files. this is a programming bug."));
        return false;
    }
    if (unreadable) {
        if (showErrors)
            QMessageBox::information(this, windowTitle(), tr("can not send files. some file is moved."));
        return false;
    }
    CopyPaste item;
    item.direction = CopyPaste::Outgoing;
    item.timestamp = QDateTime::currentDateTime();
    item.mimeType = BinaryType;
    item.files = files;
    item.forced = forced;
    d->peer->outgoing(item);
    return true;
}

bool VelmorWindow::outgoing(const QImage &image)
{
    Q_D(VelmorWindow);
    if (image.isNull())
        return false;
    CopyPaste item;
    item.direction = CopyPaste::Outgoing;
    item.timestamp = QDateTime::currentDateTime();
    item.mimeType = ImageType;
    item.image = saveImage(image);
    item.forced = false;
    d->peer->outgoing(item);
    return true;
}

void VelmorWindow::sendContent()
{
    Q_D(VelmorWindow);
    const QString text = d->ui->txtContent->toPlainText();
    if (text.isEmpty()) {
        QMessageBox::information(this, windowTitle(), tr("Can not send empty content."));
        return;
    }
    if (outgoing(text, true)) {
        d->ui->txtContent->clear();
        d->ui->txtContent->setFocus();
    }
}

void VelmorWindow::sendFiles()
{
    const QList<QUrl> urls = QFileDialog::getOpenFileUrls(this, tr("select files to send."));
    if (!urls.isEmpty())
        outgoing(urls, true, true);
}

void VelmorWindow::copyToRemote()
{
    Q_D(VelmorWindow);
    const QModelIndex current = d->ui->lstCopyPaste->currentIndex();
    if (!current.isValid())
        return;
    CopyPaste item = d->copyPasteModel->copyPasteAt(current);
    item.timestamp = QDateTime::currentDateTime();
    item.direction = CopyPaste::Outgoing;
    d->peer->outgoing(item);
}

void VelmorWindow::setToClipboard()
{
    Q_D(VelmorWindow);
    const QModelIndex current = d->ui->lstCopyPaste->currentIndex();
    if (!current.isValid())
        return;
    ::updateClipboard(d->copyPasteModel->copyPasteAt(current), this);
}

void VelmorWindow::removeCopyPaste()
{
    Q_D(VelmorWindow);
    const QModelIndex current = d->ui->lstCopyPaste->currentIndex();
    if (current.isValid())
        d->copyPasteModel->removeCopyPaste(current);
}

void VelmorWindow::clearAll()
{
    d_func()->copyPasteModel->clearAll();
}

void VelmorWindow::updateClipboard(CopyPaste copyPaste)
{
    Q_D(VelmorWindow);
    const QModelIndex index = d->copyPasteModel->addCopyPaste(copyPaste);
    if (!index.isValid())
        return;
    // The time names the item on every machine, so one copy can be followed
    // from the sender's history into each receiver's.
    qDebug().noquote() << "history:" << (copyPaste.direction == CopyPaste::Incoming ? "received" : "sent")
                       << copyPaste.mimeType << copyPaste.timestamp.toString(Qt::ISODateWithMs);
    // The clipboard before the view: making the row current lays the whole
    // list out when the window shows (minimized without a tray, too).
    if (copyPaste.direction == CopyPaste::Incoming)
        ::updateClipboard(copyPaste, this);
    d->ui->lstCopyPaste->setCurrentIndex(index);
}

DisableVelmor::DisableVelmor(QClipboard *clipboard, VelmorWindow *window)
    : clipboard(clipboard)
    , window(window)
{
    // A null receiver would mean every receiver of the clipboard.
    if (window)
        QObject::disconnect(clipboard, SIGNAL(dataChanged()), window, nullptr);
}

DisableVelmor::~DisableVelmor()
{
    QPointer<VelmorWindow> guarded(window);
    QPointer<QClipboard> guardedClipboard(clipboard);
    QTimer::singleShot(100, [guarded, guardedClipboard] {
        // Writes in quick succession each arm a timer; attaching once keeps
        // one change from being captured (and sent) twice.
        if (guarded && guardedClipboard) {
            QObject::connect(guardedClipboard.data(), SIGNAL(dataChanged()), guarded.data(),
                             SLOT(onClipboardChanged()), Qt::UniqueConnection);
            qDebug() << "watching the clipboard again.";
        }
    });
}

bool updateClipboard(const CopyPaste &item, VelmorWindow *window)
{
    QClipboard *clipboard = QApplication::clipboard();
    DisableVelmor guard(clipboard, window);
    if (item.isFile()) {
        QList<QUrl> urls;
        urls.reserve(item.files.size());
        for (const QString &path : item.files)
            urls.append(QUrl::fromLocalFile(path));
        QMimeData *mimeData = new QMimeData();
        mimeData->setUrls(urls);
        clipboard->setMimeData(mimeData);
        return true;
    }
    if (item.isImage()) {
        const QImage image = loadImage(item.image);
        if (image.isNull())
            return false;
        clipboard->setImage(image);
        return true;
    }
    if (item.isText()) {
        clipboard->setText(item.text);
        return true;
    }
    return false;
}

QByteArray saveImage(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "png"))
        return QByteArray();
    return bytes;
}

QImage loadImage(QByteArray bytes)
{
    QBuffer buffer(&bytes);
    QImage image;
    if (!buffer.open(QIODevice::ReadOnly) || !image.load(&buffer, "png"))
        return QImage();
    return image;
}
