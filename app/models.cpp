#include "app/models.h"

#include <QtCore/qdir.h>
#include <QtCore/qfileinfo.h>
#include <QtGui/qicon.h>
#include <QtGui/qpixmap.h>

static void initResourcesOnce()
{
    Q_INIT_RESOURCE(velmor);
}

void initVelmorResources()
{
    static const bool done = (initResourcesOnce(), true);
    Q_UNUSED(done);
}

namespace {

const QString TimestampKey = QStringLiteral("timestamp");
const QString MimeTypeKey = QStringLiteral("mime_type");
const QString TextKey = QStringLiteral("text");
const QString ImageKey = QStringLiteral("image");
const QString FilesKey = QStringLiteral("files");

QString shortText(const QString &text)
{
    QString s = text.trimmed().left(128);
    s.remove(QLatin1Char('\n'));
    return s.left(32);
}

}  // namespace

CopyPaste::CopyPaste()
    : direction(Incoming)
    , forced(false)
{
}

QVariantMap CopyPaste::saveState() const
{
    QVariantMap state;
    state.insert(TimestampKey, timestamp);
    state.insert(MimeTypeKey, mimeType);
    if (mimeType == TextType)
        state.insert(TextKey, text);
    else if (mimeType == ImageType)
        state.insert(ImageKey, image);
    else if (mimeType == BinaryType)
        state.insert(FilesKey, files);
    return state;
}

bool CopyPaste::restoreState(const QVariantMap &state)
{
    timestamp = state.value(TimestampKey).toDateTime();
    mimeType = state.value(MimeTypeKey).toString();
    text = state.value(TextKey).toString();
    image = state.value(ImageKey).toByteArray();
    files = state.value(FilesKey).toStringList();
    if (!timestamp.isValid() || mimeType.isEmpty())
        return false;
    if (mimeType == TextType)
        return !text.isEmpty();
    if (mimeType == ImageType)
        return !image.isEmpty();
    if (mimeType == BinaryType)
        return !files.isEmpty();
    return false;
}

QString CopyPaste::velrpcKey()
{
    return QStringLiteral("velmor.CopyPaste");
}

CopyPasteModel::CopyPasteModel()
    : QAbstractListModel(nullptr)
{
    initVelmorResources();
}

int CopyPasteModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : items.size();
}

QVariant CopyPasteModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= items.size())
        return QVariant();
    const CopyPaste &item = items.at(index.row());
    if (role == Qt::DisplayRole) {
        if (item.isText()) {
            QString shown = shortText(item.text);
            if (shown.isEmpty())
                shown = tr("<Spaces>");
            const QString time = item.timestamp.time().toString(Qt::ISODate);
            // One pass over the pattern: a "%1" inside the text stays as typed.
            return QStringLiteral("%2\n%1").arg(time, shown);
        }
        if (item.isFile()) {
            QStringList names;
            names.reserve(item.files.size());
            for (const QString &path : item.files)
                names.append(QFileInfo(QDir::cleanPath(path)).fileName());
            return names.join(QLatin1Char(','));
        }
        if (item.isImage())
            return tr("Image");
        return QVariant();
    }
    if (role == Qt::DecorationRole) {
        // Made once: the view asks for every row's icon whenever it lays the
        // list out, as it does when a received item becomes the current row.
        static const QPixmap sent = QIcon(QStringLiteral(":/images/ic_file_upload_black_48dp.png")).pixmap(32, 32);
        static const QPixmap received = QIcon(QStringLiteral(":/images/ic_file_download_black_48dp.png")).pixmap(32, 32);
        return item.direction == CopyPaste::Outgoing ? sent : received;
    }
    return QVariant();
}

QModelIndex CopyPasteModel::addCopyPaste(const CopyPaste &item)
{
    for (const CopyPaste &listed : qAsConst(items)) {
        if (listed.direction == item.direction && listed.timestamp == item.timestamp)
            return QModelIndex();
    }
    beginInsertRows(QModelIndex(), 0, 0);
    items.prepend(item);
    endInsertRows();
    return index(0);
}

CopyPaste CopyPasteModel::copyPasteAt(const QModelIndex &index) const
{
    if (!index.isValid() || index.model() != this || index.row() >= items.size())
        return CopyPaste();
    return items.at(index.row());
}

bool CopyPasteModel::removeCopyPaste(const QModelIndex &index)
{
    if (!index.isValid() || index.model() != this || index.row() >= items.size())
        return false;
    beginRemoveRows(QModelIndex(), index.row(), index.row());
    items.removeAt(index.row());
    endRemoveRows();
    return true;
}

void CopyPasteModel::clearAll()
{
    if (items.isEmpty())
        return;
    beginResetModel();
    items.clear();
    endResetModel();
}
