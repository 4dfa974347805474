// The received files cache: every files item received lands in a folder of
// its own in the cache directory, marked complete by "velmor.ini" once its
// tree has arrived; folders so marked are deleted once they are older than
// the user's limit. Only marked folders are ever deleted, so whatever else
// the user keeps there is safe. On the sending side, the user's chosen files
// and folders are presented as one tree.
#include "app/peer_p.h"

#include <QtCore/qdiriterator.h>
#include <QtCore/qfile.h>
#include <QtCore/qsettings.h>
#include "ovix/io_utils.h"

namespace {

// The marker a received folder gets once its tree has arrived; _cleanFiles only ever considers
// folders that hold it.
const char *const InformationFile = "velmor.ini";

// Appends every readable entry below dir, hidden ones included, depth first, with paths relative
// to the chosen entry: with prefix "docs", a file b.txt in subfolder a becomes "docs/a/b.txt".
// File sizes are added to result.size, and folders count as 0 bytes.
void walk(const QDir &dir, const QString &prefix, VirtualRpcDirFileProvider::PopulateResult &result)
{
    // DirsFirst lists subfolders ahead of files at each level. Each folder is recursed into right
    // after its own entry is appended, so a folder's entry always comes before the entries of its
    // contents.
    const QFileInfoList infos = dir.entryInfoList(QDir::Dirs | QDir::Files | QDir::Readable | QDir::Hidden
                                                          | QDir::NoDotAndDotDot,
                                                  QDir::DirsFirst);
    for (const QFileInfo &info : infos) {
        const QString name = info.fileName();
        if (name.contains(QLatin1Char('/')))
            continue;
        // A link to a directory is not followed: it could lead back up the
        // tree. A link to a file sends the file it points to.
        if (info.isSymLink() && info.isDir())
            continue;
        velrpc::RpcDirFileEntry entry;
        // Paths use '/' on every platform, which is the separator makePath splits on.
        entry.path = prefix.isEmpty() ? name : prefix + QLatin1Char('/') + name;
        entry.isdir = info.isDir();
        entry.size = entry.isdir ? 0 : static_cast<quint64>(info.size());
        entry.created = info.birthTime();
        entry.lastModified = info.lastModified();
        entry.lastAccess = info.lastRead();
        result.entries.append(entry);
        result.size += entry.size;
        if (entry.isdir)
            walk(QDir(info.absoluteFilePath()), entry.path, result);
    }
}

}  // namespace

VirtualRpcDirFileProvider::~VirtualRpcDirFileProvider() = default;

void VirtualRpcDirFileProvider::addPath(const QString &path)
{
    addFileInfo(QFileInfo(path));
}

void VirtualRpcDirFileProvider::addFileInfo(const QFileInfo &fileInfo)
{
    // Missing or unreadable paths are dropped here without a word, so populate() and makePath()
    // never see them.
    if (fileInfo.exists() && fileInfo.isReadable())
        fileInfoList.append(fileInfo);
}

// Builds the whole tree and its total size. Each chosen folder becomes a top-level folder entry
// followed by what walk() finds below it; each chosen file becomes one entry. For example,
// choosing /home/u/docs (holding a.txt, 10 bytes) and /tmp/x.png (5 bytes) gives "docs",
// "docs/a.txt", "x.png" and a size of 15.
VirtualRpcDirFileProvider::PopulateResult VirtualRpcDirFileProvider::populate()
{
    PopulateResult result;
    for (const QFileInfo &info : qAsConst(fileInfoList)) {
        if (info.isDir()) {
            velrpc::RpcDirFileEntry entry;
            entry.path = info.fileName();
            entry.isdir = true;
            entry.created = info.birthTime();
            entry.lastModified = info.lastModified();
            result.entries.append(entry);
            const QString root = info.absoluteFilePath();
            const QString prefix = info.fileName();
            // The walk runs on another thread so that a large tree does not hold up the event
            // loop's coroutines. root and prefix are captured by value for that thread.
            const PopulateResult below = ovix::callInThread<PopulateResult>([root, prefix] {
                PopulateResult r;
                walk(QDir(root), prefix, r);
                return r;
            });
            result.entries.append(below.entries);
            result.size += below.size;
        } else if (info.isFile() && !info.fileName().contains(QLatin1Char('/'))) {
            velrpc::RpcDirFileEntry entry;
            entry.path = info.fileName();
            entry.size = static_cast<quint64>(info.size());
            entry.created = info.birthTime();
            entry.lastModified = info.lastModified();
            result.entries.append(entry);
            result.size += entry.size;
        } else {
            qCWarning(lcVelmorPeer) << "unknown file type:" << info.absolutePath();
        }
    }
    return result;
}

// Maps a path of the presented tree back to a local path. The first part must be the name of a
// chosen entry and the rest plain names below it. "docs/a.txt" becomes "/home/u/docs/a.txt", while
// "docs/../etc", "docs//a" and an unknown first part all give an empty string.
QString VirtualRpcDirFileProvider::makePath(const QString &path)
{
    if (path.isEmpty())
        return QString();
    QStringList parts = path.split(QLatin1Char('/'), Qt::KeepEmptyParts);
    const QString first = parts.takeFirst();
    // Only what lies below the chosen entries is ever read.
    for (const QString &part : qAsConst(parts)) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..")) {
            qCDebug(lcVelmorPeer) << "invalid path:" << path;
            return QString();
        }
    }
    for (const QFileInfo &info : qAsConst(fileInfoList)) {
        if (info.fileName() != first)
            continue;
        // A bare top-level name maps to the chosen entry itself, whether file or folder.
        if (parts.isEmpty())
            return info.absoluteFilePath();
        // Only folders have anything below them; a path under a chosen file gets the empty result.
        if (info.isDir())
            return info.absoluteFilePath() + QLatin1Char('/') + parts.join(QLatin1Char('/'));
        qCDebug(lcVelmorPeer) << "invalid path:" << path;
    }
    return QString();
}

// An empty pointer means the path was refused or the file would not open in the requested mode.
QSharedPointer<ovix::FileLike> VirtualRpcDirFileProvider::getFile(const QString &path, QIODevice::OpenMode mode)
{
    const QString local = makePath(path);
    if (local.isEmpty())
        return QSharedPointer<ovix::FileLike>();
    QSharedPointer<QFile> file(new QFile(local));
    if (!file->open(mode))
        return QSharedPointer<ovix::FileLike>();
    return ovix::FileLike::rawFile(file);
}

// Marks folder complete with the current time; _cleanFiles measures a folder's age from this
// "clean_files/created" value, not from the times of its files.
void VelmorPeer::writeInformation(QDir folder)
{
    QSettings information(folder.filePath(QLatin1String(InformationFile)), QSettings::IniFormat);
    information.beginGroup(QStringLiteral("clean_files"));
    information.setValue(QStringLiteral("created"), QDateTime::currentDateTime());
    information.endGroup();
    information.sync();
}

void VelmorPeer::cleanFiles()
{
    Q_D(VelmorPeer);
    // Loops for as long as its coroutine lives, sweeping once every cleanInterval seconds (30 by
    // default). cacheDir is read again on each round, so a changed or cleared directory takes
    // effect at the next sweep.
    while (true) {
        const QString dir = d->cacheDir;
        if (!dir.isEmpty()) {
            const QFileInfo info(dir);
            if (info.isDir() && info.isReadable())
                _cleanFiles(QDir(dir), false);
        }
        ovix::Coroutine::msleep(static_cast<quint32>(d->cleanInterval * 1000));
    }
}

// With force, every marked folder is removed whatever its age, even when deleting is turned off.
void VelmorPeer::_cleanFiles(const QDir &dir, bool force)
{
    Q_D(VelmorPeer);
    // cleaning stops a second sweep from starting while one waits on a removal thread. The Done
    // guard below resets it on every way out, exceptions included.
    if ((!force && d->deleteFilesTime == 0) || d->cleaning)
        return;
    d->cleaning = true;
    struct Done
    {
        bool &cleaning;
        ~Done() { cleaning = false; }
    } done{d->cleaning};
    const QDateTime now = QDateTime::currentDateTime();
    const QFileInfoList folders = dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QFileInfo &folder : folders) {
        const QString path = folder.absoluteFilePath();
        const QString information = QDir(path).filePath(QLatin1String(InformationFile));
        // Folders without the marker, or that cannot be written, are never touched.
        if (!folder.isWritable() || !QFileInfo::exists(information))
            continue;
        if (!force) {
            QSettings settings(information, QSettings::IniFormat);
            // A missing created value reads as now, so the folder counts as brand new and stays; a
            // value that does not parse as a time is skipped outright.
            const QDateTime created =
                    settings.value(QStringLiteral("clean_files/created"), now).toDateTime();
            if (!created.isValid())
                continue;
            const qint64 elapsed = created.msecsTo(now);
            // Minutes to milliseconds. With the default 5 minutes the limit is 300000, so a folder
            // marked 4 minutes ago (240000) stays and one marked 6 minutes ago is removed.
            const qint64 limit = static_cast<qint64>(d->deleteFilesTime) * 60000;
            qCDebug(lcVelmorPeer) << now << created << elapsed << limit;
            if (elapsed < limit) {
                qCDebug(lcVelmorPeer) << "skip directory" << path;
                continue;
            }
        }
        // The recursive removal also runs on another thread, keeping large folders from blocking
        // the event loop.
        const bool removed = ovix::callInThread<bool>([path] { return QDir(path).removeRecursively(); });
        if (!removed)
            qCDebug(lcVelmorPeer) << "can not remove directory:" << path;
    }
}
