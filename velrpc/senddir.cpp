/*
 * Moves a directory tree between two ends. An RpcDir lists a local tree, with the listing done
 * through ovix::callInThread, and turns its entry list and times into a variant map and back with
 * saveState() and restoreState(). One end then calls readFrom() to stream file contents out, and
 * the other calls writeTo() to write them through an RpcDirFileProvider. Both first wait on
 * `ready`. They use the raw socket when one is set, otherwise a packet channel made from
 * `channel`. sendTree() and recvTree() hold the per-entry loop and progress reporting and reach
 * the wire only through a TreeStream, while NativeRpcDirFileProvider maps the entries' relative
 * paths below one root directory and refuses paths that would leave it.
 */
#include "velrpc/senddir_p.h"

#include <QtCore/qdebug.h>
#include <QtCore/qfile.h>
#include <QtCore/qfileinfo.h>
#include <QtCore/qset.h>
#include "ovix/coroutine_utils.h"
#include "ovix/io_utils.h"
#include "ovix/socket_utils.h"
#include "velrpc/stream_channel_p.h"

// Both ends walk the same entry list in the same order; directories and
// empty files carry no content, every other file streams on its own. Over a
// sub-channel the receiver makes one nested channel per file and lets it go
// when the file is written; files and channels are matched only by that
// order. The receiver makes the channels of the next few files ahead and the
// sender keeps as many released-but-unconfirmed files in flight, so a tree
// of small files costs a round trip per window of files, not per file; a
// peer that makes or waits for one channel at a time still matches. Over a raw socket the files'
// bytes simply follow one another, each entry's size telling where the next
// begins. Whichever end fails or is stopped closes the stream, so the other
// end fails too instead of waiting.

namespace velrpc {

namespace {

// The largest single read from a file or a socket, and also a raw-socket stream's chunk size, so
// no socket send is larger than 64 KiB.
const qint32 ReadBufferSize = 64 * 1024;

// One file's content at a time, over either kind of stream.
class TreeStream
{
public:
    virtual ~TreeStream() { }
    // Per file with content, before its first byte and after its last.
    virtual bool beginSending() = 0;
    // `filesLeft` counts this file and the ones with content after it.
    virtual bool beginReceiving(int filesLeft) = 0;
    virtual void endSending() = 0;
    virtual void endReceiving() = 0;
    // After the last entry.
    virtual void finishSending() = 0;
    virtual void finishReceiving() = 0;
    // The largest payload one send() may carry. sendTree() sizes its reads as whole multiples of
    // it.
    virtual qint32 chunkSize() = 0;
    virtual bool send(const char *data, qint32 size) = 0;
    // One packet that is an array of its own already.
    virtual bool sendArray(const QByteArray &block) { return send(block.constData(), block.size()); }
    // Whether sendArray() keeps the array instead of copying it.
    virtual bool keepsArrays() const { return false; }
    // At most `atMost` bytes from a socket; a channel hands out whole
    // packets, which the caller checks against what it expects. Empty when
    // the stream has ended.
    virtual QByteArray recv(quint64 atMost) = 0;
    // Called on every failure path of sendTree() and recvTree(), including a cancel from the
    // progress callback.
    virtual void abort() = 0;
};

// Used by both ends. On the receiver `ahead` holds channels made before their file's turn; on the
// sender `sent` holds files whose frames are all out but whose channel the receiver has not yet
// closed.
class ChannelTreeStream : public TreeStream
{
public:
    // Does not own `channel`; the caller must keep it alive for the whole transfer.
    explicit ChannelTreeStream(detail::PacketChannel *channel)
        : channel(channel)
    {
    }
    bool beginSending() override
    {
        file = channel->takeChannel();
        // A null channel means no further file can be sent, and sendTree() aborts.
        return !file.isNull();
    }
    bool beginReceiving(int filesLeft) override
    {
        // Channels for the next files are made before their turn, so that
        // small files follow each other without a round trip apiece.
        while (ahead.size() < qMin(detail::FilesInFlight, filesLeft)) {
            const QSharedPointer<detail::PacketChannel> next = channel->makeChannel();
            // Channels already made stay in `ahead` and are aborted by abort(), which recvTree()
            // calls after this returns false.
            if (!next)
                return false;
            ahead.append(next);
        }
        if (ahead.isEmpty())
            return false;
        file = ahead.takeFirst();
        return true;
    }
    void endSending() override
    {
        // Every frame of the file has gone out; its channel is kept until
        // the receiver lets it go, but only the oldest of a full window is
        // waited for.
        sent.append(file);
        file.reset();
        // After this at most FilesInFlight - 1 files remain unconfirmed, because a full window
        // drops its oldest entry.
        if (sent.size() >= detail::FilesInFlight)
            waitForRelease();
    }
    void endReceiving() override
    {
        // Aborting the file's channel is how the receiver lets it go; it runs only after the file
        // has been closed and its times set, so the sender's wait covers the whole write.
        file->abort();
        file.reset();
    }
    void finishSending() override
    {
        // Returns only once the receiver has closed every outstanding file channel, so sendTree()
        // returns true no earlier than that.
        while (!sent.isEmpty())
            waitForRelease();
    }
    void finishReceiving() override { }
    // qMax keeps the size at 1 or more when the channel reports a hint of 0, so the send loop
    // always advances.
    qint32 chunkSize() override { return qint32(qMax<quint32>(1, file->payloadSizeHint())); }
    bool send(const char *data, qint32 size) override { return file->sendPacket(QByteArray(data, size)); }
    bool sendArray(const QByteArray &block) override { return file->sendPacket(block); }
    bool keepsArrays() const override { return true; }
    // The limit is ignored. A channel packet can be larger than what is left of the file, which
    // recvTree() rejects.
    QByteArray recv(quint64) override { return file->recvPacket(); }
    // The current file, every channel made ahead and the parent channel are all aborted. Channels
    // in `sent` are not touched here.
    void abort() override
    {
        if (file)
            file->abort();
        for (const QSharedPointer<detail::PacketChannel> &c : qAsConst(ahead))
            c->abort();
        channel->abort();
    }

private:
    void waitForRelease()
    {
        // The receiver sends nothing on it; this returns once it is closed.
        sent.takeFirst()->recvPacket();
    }

    // Not owned.
    detail::PacketChannel *channel;
    QSharedPointer<detail::PacketChannel> file;
    // Oldest first; the front is the channel for the next file to receive.
    QList<QSharedPointer<detail::PacketChannel>> ahead;
    // Oldest first; entries are removed only by waitForRelease().
    QList<QSharedPointer<detail::PacketChannel>> sent;
};

// All files share one socket with no framing between them, so the per-file begin and end calls do
// nothing. File boundaries come only from the entry sizes both ends hold.
class SocketTreeStream : public TreeStream
{
public:
    explicit SocketTreeStream(ovix::SocketLike *socket)
        : socket(socket)
    {
    }
    bool beginSending() override { return true; }
    bool beginReceiving(int) override { return true; }
    void endSending() override { }
    void endReceiving() override { }
    void finishSending() override
    {
        char one;
        // The sender blocks until the receiver closes the socket in finishReceiving(), so a true
        // result from sendTree() means the receiver got to its end. The byte read, if any, is
        // discarded.
        socket->recv(&one, 1);
    }
    void finishReceiving() override { socket->close(); }
    qint32 chunkSize() override { return ReadBufferSize; }
    // A short sendall() counts as a failed send.
    bool send(const char *data, qint32 size) override { return socket->sendall(data, size) == size; }
    QByteArray recv(quint64 atMost) override
    {
        // Never asks for more than is left of the current file, so one recv cannot swallow the
        // start of the next file's bytes. With 10 bytes left the call is recv(10), even though 64
        // KiB would fit.
        return socket->recv(qint32(qMin<quint64>(quint64(ReadBufferSize), atMost)));
    }
    void abort() override { socket->abort(); }

private:
    ovix::SocketLike *socket;
};

// Callers add to totalDone before they report, so the callback's totalDone already includes the
// chunk just moved.
class Progress
{
public:
    Progress(const RpcDirCallback &callback, quint64 totalSize)
        : callback(callback)
        , totalSize(totalSize)
    {
    }
    // transferred is -1 on a failure, 0 for an entry with no content, and otherwise the bytes just
    // moved. Returns true when there is no callback; otherwise it returns what the callback
    // returns.
    bool report(const QString &path, int transferred, quint64 fileDone, quint64 fileSize)
    {
        if (!callback)
            return true;
        CallbackInfo info;
        info.path = path;
        info.transferred = transferred;
        info.fileDone = fileDone;
        info.fileSize = fileSize;
        info.totalDone = totalDone;
        info.totalSize = totalSize;
        return callback(info);
    }

    // Held by reference; the callback must outlive this Progress, as it does within one sendTree()
    // or recvTree() call.
    const RpcDirCallback &callback;
    const quint64 totalSize;
    quint64 totalDone = 0;
};

// Any failure reports -1, aborts the stream and returns false. Directories and empty files are
// only reported, since the receiver creates them from its own copy of the entry list.
bool sendTree(TreeStream *stream, RpcDirFileProvider *provider, const QList<RpcDirFileEntry> &entries,
              quint64 totalSize, const RpcDirCallback &callback)
{
    Progress progress(callback, totalSize);
    QByteArray buffer(ReadBufferSize, Qt::Uninitialized);
    for (const RpcDirFileEntry &entry : entries) {
        if (entry.isdir || entry.size == 0) {
            progress.report(entry.path, 0, 0, 0);
            continue;
        }
        const QSharedPointer<ovix::FileLike> file = provider->getFile(entry.path, QIODevice::ReadOnly);
        if (!file) {
            progress.report(entry.path, -1, 0, entry.size);
            stream->abort();
            return false;
        }
        if (!stream->beginSending()) {
            // A failure of the stream rather than of a file is reported with an empty path.
            progress.report(QString(), -1, 0, 0);
            stream->abort();
            return false;
        }
        quint64 done = 0;
        while (done < entry.size) {
            // Reads are whole packets, so that only a file's last packet is
            // short; a read of one packet goes into an array of its own,
            // which is sent as it is, without a copy.
            const qint32 packet = qMax<qint32>(1, stream->chunkSize());
            // For a 1400-byte packet, 65536 / 1400 = 46, so a read is 46 * 1400 = 64400 bytes of
            // whole packets. A packet of 64 KiB or more caps the read at the buffer size.
            const qint32 readSize = packet >= ReadBufferSize ? ReadBufferSize : ReadBufferSize / packet * packet;
            // Never reads past the entry's size. With 100 bytes left, want is 100.
            const qint32 want = qint32(qMin<quint64>(quint64(readSize), entry.size - done));
            QByteArray own;
            // Only a read that fits in one packet gets its own array, such as a 300-byte tail on a
            // 1400-byte channel. Larger reads use the shared buffer, which send() copies per
            // packet.
            if (want <= packet && stream->keepsArrays())
                own = QByteArray(want, Qt::Uninitialized);
            char *const into = own.isNull() ? buffer.data() : own.data();
            const qint32 got = file->read(into, want);
            // A read of 0 before the entry's size is reached, for example when the file has shrunk
            // since listing, is a failure and not an end.
            if (got < 1) {
                qDebug() << "rpc dir can not read file:" << entry.path;
                progress.report(entry.path, -1, done, entry.size);
                stream->abort();
                return false;
            }
            // Shrinks the array to what was read so that sendArray() carries no unread bytes.
            // Since got <= packet here, the inner loop runs once.
            if (!own.isNull() && got < want)
                own.resize(got);
            for (qint32 offset = 0; offset < got;) {
                const qint32 chunk = qMin(packet, got - offset);
                const bool sent = own.isNull() ? stream->send(into + offset, chunk) : stream->sendArray(own);
                if (!sent) {
                    qDebug() << "rpc dir can not send file:" << entry.path;
                    progress.report(entry.path, -1, done, entry.size);
                    stream->abort();
                    return false;
                }
                offset += chunk;
                done += quint64(chunk);
                progress.totalDone += quint64(chunk);
                // A false from the callback cancels the transfer, and the abort ends the far
                // side's wait as well.
                if (!progress.report(entry.path, chunk, done, entry.size)) {
                    stream->abort();
                    return false;
                }
            }
        }
        file->close();
        // The file is closed first because endSending() may block on the receiver.
        stream->endSending();
    }
    stream->finishSending();
    return true;
}

// Walks the same entries as the sender. It creates directories, opens every file for writing,
// closes empty ones at once, and reads files with content from `stream` until it has their entry's
// size.
bool recvTree(TreeStream *stream, RpcDirFileProvider *provider, const QList<RpcDirFileEntry> &entries,
              quint64 totalSize, const RpcDirCallback &callback)
{
    Progress progress(callback, totalSize);
    int filesLeft = 0;
    // Counts the same set of files that sendTree() streams, those with content, so the look-ahead
    // never makes a channel the sender will not fill.
    for (const RpcDirFileEntry &entry : entries)
        filesLeft += !entry.isdir && entry.size > 0;
    for (const RpcDirFileEntry &entry : entries) {
        if (entry.isdir) {
            // A provider that keeps the base createDirectory() fails on every tree that holds a
            // directory.
            if (!provider->createDirectory(entry.path)) {
                qDebug() << "rpc dir can not create directory:" << entry.path;
                progress.report(entry.path, -1, 0, 0);
                stream->abort();
                return false;
            }
            progress.report(entry.path, 0, 0, 0);
            continue;
        }
        // The file is opened before any byte arrives, so an empty file is created too.
        const QSharedPointer<ovix::FileLike> file = provider->getFile(entry.path, QIODevice::WriteOnly);
        if (!file) {
            progress.report(entry.path, -1, 0, entry.size);
            stream->abort();
            return false;
        }
        if (entry.size == 0) {
            file->close();
            progress.report(entry.path, 0, 0, 0);
            continue;
        }
        if (!stream->beginReceiving(filesLeft)) {
            progress.report(entry.path, -1, 0, entry.size);
            stream->abort();
            return false;
        }
        quint64 done = 0;
        while (done < entry.size) {
            const QByteArray packet = stream->recv(entry.size - done);
            if (packet.isEmpty()) {
                qDebug() << "rpc dir stream ended while receiving:" << entry.path;
                progress.report(entry.path, -1, done, entry.size);
                stream->abort();
                return false;
            }
            // The entry's size is the peer's word: nothing past it is written.
            if (quint64(packet.size()) > entry.size - done) {
                qDebug() << "rpc dir got more bytes than the entry's size:" << entry.path;
                progress.report(entry.path, -1, done, entry.size);
                stream->abort();
                return false;
            }
            if (file->write(packet.constData(), packet.size()) != packet.size()) {
                qDebug() << "rpc dir can not write file:" << entry.path;
                progress.report(entry.path, -1, done, entry.size);
                stream->abort();
                return false;
            }
            done += quint64(packet.size());
            progress.totalDone += quint64(packet.size());
            if (!progress.report(entry.path, packet.size(), done, entry.size)) {
                stream->abort();
                return false;
            }
        }
        file->close();
        // The base updateTimes() returns false and so fails the transfer. NativeRpcDirFileProvider
        // only checks the path, so received files keep the times of their writing.
        if (!provider->updateTimes(entry.path, entry.created, entry.lastModified, entry.lastAccess)) {
            progress.report(entry.path, -1, done, entry.size);
            stream->abort();
            return false;
        }
        stream->endReceiving();
        // Lowers the look-ahead limit for the files still to come.
        --filesLeft;
    }
    stream->finishReceiving();
    return true;
}

// Appends entries depth first, each directory followed at once by its contents, so the receiver
// always creates a directory before writing into it. `prefix` is the relative path of `dirPath`,
// and `ancestors` holds the canonical paths of the directories on the current chain.
void listDirectory(const QString &dirPath, const QString &prefix, QStringList *ancestors, PopulateResult *result)
{
    // Every readable file and directory; no sockets, pipes or devices
    // (reading those would block or never end), and links to files stand
    // for the files they point to.
    const QFileInfoList infos =
            QDir(dirPath).entryInfoList(QDir::Dirs | QDir::Files | QDir::Readable | QDir::Hidden | QDir::NoDotAndDotDot,
                                        QDir::Name | QDir::DirsFirst);
    for (const QFileInfo &info : infos) {
        const QString name = info.fileName();
        // Entry paths are joined with '/', so a name that holds one is left out.
        if (name.contains(QLatin1Char('/')))
            continue;
        QString canonical;
        if (info.isDir()) {
            // A link back to a directory being listed would recurse forever.
            canonical = info.canonicalFilePath();
            // An empty canonical path means the link's target cannot be resolved.
            if (canonical.isEmpty() || ancestors->contains(canonical)) {
                qDebug() << "rpc dir does not follow a link into a loop:" << info.filePath();
                continue;
            }
        }
        RpcDirFileEntry entry;
        entry.path = prefix.isEmpty() ? name : prefix + QLatin1Char('/') + name;
        entry.size = quint64(info.size());
        entry.isdir = info.isDir();
        entry.created = info.metadataChangeTime();
        entry.lastModified = info.lastModified();
        entry.lastAccess = info.lastRead();
        result->entries.append(entry);
        result->size += entry.size;
        if (entry.isdir) {
            // Pushed for the recursion and popped after it, so only the current chain counts. A
            // directory reached by two separate links is listed twice but never entered from
            // inside itself.
            ancestors->append(canonical);
            listDirectory(info.filePath(), entry.path, ancestors, result);
            ancestors->removeLast();
        }
    }
}

// Compares strings only, so both paths must already be cleaned or canonical. The added '/' keeps
// /data/rootx from counting as inside /data/root.
bool isInside(const QString &path, const QString &root)
{
    if (path == root)
        return true;
    return path.startsWith(root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/'));
}

}  // namespace

namespace detail {

// A path that cannot be resolved yields an empty result. Seeding `ancestors` with the root makes a
// link back to the root a loop as well.
PopulateResult populate(const QString &path)
{
    PopulateResult result;
    QStringList ancestors;
    const QString canonical = QFileInfo(path).canonicalFilePath();
    if (canonical.isEmpty())
        return result;
    ancestors.append(canonical);
    listDirectory(path, QString(), &ancestors, &result);
    return result;
}

// The stream lives only for this call, and `channel` and `provider` remain the caller's.
bool sendDirOverChannel(PacketChannel *channel, RpcDirFileProvider *provider,
                        const QList<RpcDirFileEntry> &entries, quint64 totalSize, const RpcDirCallback &callback)
{
    ChannelTreeStream stream(channel);
    return sendTree(&stream, provider, entries, totalSize, callback);
}

bool recvDirOverChannel(PacketChannel *channel, RpcDirFileProvider *provider,
                        const QList<RpcDirFileEntry> &entries, quint64 totalSize, const RpcDirCallback &callback)
{
    ChannelTreeStream stream(channel);
    return recvTree(&stream, provider, entries, totalSize, callback);
}

// Uses the same loop as the channel variant; only the stream differs.
bool sendDirOverSocket(ovix::SocketLike *socket, RpcDirFileProvider *provider,
                       const QList<RpcDirFileEntry> &entries, quint64 totalSize, const RpcDirCallback &callback)
{
    SocketTreeStream stream(socket);
    return sendTree(&stream, provider, entries, totalSize, callback);
}

bool recvDirOverSocket(ovix::SocketLike *socket, RpcDirFileProvider *provider,
                       const QList<RpcDirFileEntry> &entries, quint64 totalSize, const RpcDirCallback &callback)
{
    SocketTreeStream stream(socket);
    return recvTree(&stream, provider, entries, totalSize, callback);
}

}  // namespace detail

RpcDirFileProvider::~RpcDirFileProvider() { }

// The base provider cannot create directories, so a provider that receives trees holding
// directories overrides this.
bool RpcDirFileProvider::createDirectory(const QString &)
{
    return false;
}

// Returns false, which recvTree() treats as a failure after every file with content.
bool RpcDirFileProvider::updateTimes(const QString &, const QDateTime &, const QDateTime &, const QDateTime &)
{
    return false;
}

// The root is made absolute once, at construction, against the current directory at that moment.
NativeRpcDirFileProvider::NativeRpcDirFileProvider(const QString &rootPath)
    : rootDir(QFileInfo(rootPath).absoluteFilePath())
{
}

NativeRpcDirFileProvider::~NativeRpcDirFileProvider() { }

// Returns an empty string for an unreadable root, an empty path, an absolute path, or one whose
// '..' parts climb out of the root. With root /srv/in, a/../../etc cleans to /srv/etc and is
// refused, while a/../b cleans to /srv/in/b and is kept.
QString NativeRpcDirFileProvider::makePath(const QString &relativePath)
{
    if (!rootDir.isReadable() || relativePath.isEmpty())
        return QString();
    if (relativePath.startsWith(QLatin1Char('/'))) {
        qWarning("file path should not start with /.");
        return QString();
    }
    const QString root = QDir::cleanPath(rootDir.absolutePath());
    const QString joined = root + QLatin1Char('/') + relativePath;
    const QString cleaned = QDir::cleanPath(joined);
    if (!isInside(cleaned, root)) {
        qDebug() << "file path is not so secure." << root << relativePath << joined;
        return QString();
    }
    return cleaned;
}

// The paths of a received tree are checked by name in makePath(); this also
// keeps writes from leaving the root through a link that already sits
// below it (a received tree cannot make links, but the root may hold some).
static bool writesStayInside(const QString &root, const QString &fullPath)
{
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    if (canonicalRoot.isEmpty())
        return false;
    // fullPath begins with `root`, because makePath() built it from the same cleaned root, so this
    // leaves only the parts below it.
    const QStringList parts = fullPath.mid(root.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString current = root;
    for (const QString &part : parts) {
        current += QLatin1Char('/') + part;
        const QFileInfo info(current);
        if (info.isSymLink()) {
            const QString target = info.canonicalFilePath();
            // A link whose target is outside the canonical root refuses the write. A link that
            // stays inside passes, and the walk goes on by name.
            if (target.isEmpty() || !isInside(target, canonicalRoot)) {
                qDebug() << "file path leaves the root through a link:" << current;
                return false;
            }
        } else if (!info.exists()) {
            // Nothing below a missing part exists yet, so no link can sit there.
            break;
        }
    }
    return true;
}

QSharedPointer<ovix::FileLike> NativeRpcDirFileProvider::getFile(const QString &path, QIODevice::OpenMode mode)
{
    const QString fullPath = makePath(path);
    if (fullPath.isEmpty())
        return QSharedPointer<ovix::FileLike>();
    // Only writes are checked for links; reads rely on the name check in makePath() alone.
    if ((mode & QIODevice::WriteOnly) && !writesStayInside(QDir::cleanPath(rootDir.absolutePath()), fullPath))
        return QSharedPointer<ovix::FileLike>();
    QSharedPointer<QFile> f(new QFile(fullPath));
    if (!f->open(mode)) {
        qDebug() << "can not open file:" << fullPath;
        return QSharedPointer<ovix::FileLike>();
    }
    return ovix::FileLike::rawFile(f);
}

bool NativeRpcDirFileProvider::createDirectory(const QString &path)
{
    const QString fullPath = makePath(path);
    if (fullPath.isEmpty() || !writesStayInside(QDir::cleanPath(rootDir.absolutePath()), fullPath))
        return false;
    // mkpath also creates any missing parents.
    return rootDir.mkpath(fullPath);
}

bool NativeRpcDirFileProvider::updateTimes(const QString &path, const QDateTime &, const QDateTime &,
                                           const QDateTime &)
{
    // The given times are not applied; only the path is checked.
    return !makePath(path).isEmpty();
}

RpcDir::RpcDir()
    : d_ptr(new RpcDirPrivate())
{
}

// Takes the name and times from the path itself and, for a readable directory, lists its tree. For
// a plain file the size stays the file's own and the entry list stays empty. For a missing path
// only `path` and `name` are set.
RpcDir::RpcDir(const QString &path)
    : d_ptr(new RpcDirPrivate())
{
    Q_D(RpcDir);
    d->path = path;
    // Cleaning first makes a trailing slash harmless, so "a/b/" gives the name "b".
    const QFileInfo info(QDir::cleanPath(path));
    d->name = info.fileName();
    if (info.exists()) {
        d->size = quint64(info.size());
        d->created = info.metadataChangeTime();
        d->lastModified = info.lastModified();
        d->lastAccess = info.lastRead();
        populate();
    }
}

RpcDir::~RpcDir()
{
    delete d_ptr;
}

QString RpcDir::velrpcKey()
{
    return QStringLiteral("RpcDir");
}

// Invalid times are left out of the map, and restoreState() reads a missing key back as an invalid
// QDateTime.
static void insertTime(QVariantMap *state, const QString &key, const QDateTime &dt)
{
    if (dt.isValid())
        state->insert(key, dt);
}

// `path` is not saved, so a restored RpcDir has no local path and readFromPath() without a root
// fails on it.
QVariantMap RpcDir::saveState()
{
    Q_D(RpcDir);
    QVariantMap state;
    state.insert(QStringLiteral("name"), d->name);
    state.insert(QStringLiteral("size"), qulonglong(d->size));
    insertTime(&state, QStringLiteral("ctime"), d->created);
    insertTime(&state, QStringLiteral("mtime"), d->lastModified);
    insertTime(&state, QStringLiteral("atime"), d->lastAccess);
    QVariantList entries;
    entries.reserve(d->entries.size());
    for (const RpcDirFileEntry &entry : d->entries) {
        QVariantMap e;
        e.insert(QStringLiteral("path"), entry.path);
        e.insert(QStringLiteral("size"), qulonglong(entry.size));
        insertTime(&e, QStringLiteral("ctime"), entry.created);
        insertTime(&e, QStringLiteral("mtime"), entry.lastModified);
        insertTime(&e, QStringLiteral("atime"), entry.lastAccess);
        e.insert(QStringLiteral("isdir"), entry.isdir);
        entries.append(e);
    }
    state.insert(QStringLiteral("entries"), entries);
    return state;
}

// A non-empty name and a numeric size are required, and each entry must be a non-empty map with a
// numeric size. Fields set before a failing step keep their new values. Entry paths are not
// checked here; makePath() checks them when they are written.
bool RpcDir::restoreState(const QVariantMap &state)
{
    Q_D(RpcDir);
    bool ok = false;
    d->name = state.value(QStringLiteral("name")).toString();
    d->size = state.value(QStringLiteral("size")).toULongLong(&ok);
    if (!ok || d->name.isEmpty())
        return false;
    d->created = state.value(QStringLiteral("ctime")).toDateTime();
    d->lastModified = state.value(QStringLiteral("mtime")).toDateTime();
    d->lastAccess = state.value(QStringLiteral("atime")).toDateTime();
    d->entries.clear();
    const QVariantList entries = state.value(QStringLiteral("entries")).toList();
    for (const QVariant &v : entries) {
        const QVariantMap e = v.toMap();
        if (e.isEmpty()) {
            qDebug("entry obj should not be empty.");
            return false;
        }
        RpcDirFileEntry entry;
        entry.size = e.value(QStringLiteral("size")).toULongLong(&ok);
        if (!ok) {
            qDebug("invalid rpc dir entry size.");
            return false;
        }
        entry.path = e.value(QStringLiteral("path")).toString();
        entry.isdir = e.value(QStringLiteral("isdir")).toBool();
        entry.created = e.value(QStringLiteral("ctime")).toDateTime();
        entry.lastModified = e.value(QStringLiteral("mtime")).toDateTime();
        entry.lastAccess = e.value(QStringLiteral("atime")).toDateTime();
        d->entries.append(entry);
    }
    return true;
}

// Only a name is required, so a default-constructed RpcDir stays invalid until setName() or
// restoreState() gives it one.
bool RpcDir::isValid() const
{
    return !d_func()->name.isEmpty();
}

QString RpcDir::path() const
{
    return d_func()->path;
}

QString RpcDir::name() const
{
    return d_func()->name;
}

void RpcDir::setName(const QString &name)
{
    d_func()->name = name;
}

quint64 RpcDir::size() const
{
    return d_func()->size;
}

void RpcDir::setSize(quint64 size)
{
    d_func()->size = size;
}

QDateTime RpcDir::created() const
{
    return d_func()->created;
}

void RpcDir::setCreated(const QDateTime &created)
{
    d_func()->created = created;
}

QDateTime RpcDir::lastModified() const
{
    return d_func()->lastModified;
}

void RpcDir::setLastModified(const QDateTime &lastModified)
{
    d_func()->lastModified = lastModified;
}

QDateTime RpcDir::lastAccess() const
{
    return d_func()->lastAccess;
}

void RpcDir::setLastAccess(const QDateTime &lastAccess)
{
    d_func()->lastAccess = lastAccess;
}

QList<RpcDirFileEntry> RpcDir::entries() const
{
    return d_func()->entries;
}

void RpcDir::setEntries(const QList<RpcDirFileEntry> &entries)
{
    d_func()->entries = entries;
}

// Refuses an empty path and anything but a readable directory. Otherwise the listing is handed to
// ovix::callInThread, and its result replaces both the entries and the total size.
bool RpcDir::populate()
{
    Q_D(RpcDir);
    if (d->path.isEmpty())
        return false;
    const QFileInfo info(d->path);
    if (!info.isDir() || !info.isReadable())
        return false;
    const QString path = d->path;
    const PopulateResult result = ovix::callInThread<PopulateResult>([path] { return detail::populate(path); });
    d->entries = result.entries;
    d->size = result.size;
    return true;
}

// Waits for `ready` before touching a stream. The entries and size must match the receiver's,
// since only their order ties files to the bytes that follow.
bool RpcDir::readFrom(QSharedPointer<RpcDirFileProvider> provider, RpcDirCallback callback)
{
    Q_D(RpcDir);
    if (!provider || !ready.wait())
        return false;
    if (rawSocket)
        return detail::sendDirOverSocket(rawSocket.data(), provider.data(), d->entries, d->size, callback);
    const QSharedPointer<detail::PacketChannel> packets = detail::streamChannel(channel);
    if (!packets) {
        qDebug() << "rpc dir has no stream to send over.";
        return false;
    }
    return detail::sendDirOverChannel(packets.data(), provider.data(), d->entries, d->size, callback);
}

// Uses the path this RpcDir was built from, so it fails on a restored one.
bool RpcDir::readFromPath(RpcDirCallback callback)
{
    Q_D(RpcDir);
    if (d->path.isEmpty())
        return false;
    return readFromPath(d->path, callback);
}

bool RpcDir::readFromPath(const QString &root, RpcDirCallback callback)
{
    return readFrom(QSharedPointer<NativeRpcDirFileProvider>::create(root), callback);
}

// Receives into `provider` the files listed by the entries, using the same choice of raw socket or
// channel as readFrom().
bool RpcDir::writeTo(QSharedPointer<RpcDirFileProvider> provider, RpcDirCallback callback)
{
    Q_D(RpcDir);
    if (!provider || !ready.wait())
        return false;
    if (rawSocket)
        return detail::recvDirOverSocket(rawSocket.data(), provider.data(), d->entries, d->size, callback);
    const QSharedPointer<detail::PacketChannel> packets = detail::streamChannel(channel);
    if (!packets) {
        qDebug() << "rpc dir has no stream to receive from.";
        return false;
    }
    return detail::recvDirOverChannel(packets.data(), provider.data(), d->entries, d->size, callback);
}

// Every entry path is resolved below `root` by NativeRpcDirFileProvider.
bool RpcDir::writeToPath(const QString &root, RpcDirCallback callback)
{
    return writeTo(QSharedPointer<NativeRpcDirFileProvider>::create(root), callback);
}

}  // namespace velrpc
