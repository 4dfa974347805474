#ifndef VELRPC_SENDDIR_H
#define VELRPC_SENDDIR_H

#include <QtCore/qdatetime.h>
#include <QtCore/qdir.h>
#include <QtCore/qiodevice.h>
#include <QtCore/qlist.h>
#include <QtCore/qsharedpointer.h>
#include <QtCore/qstring.h>
#include <QtCore/qvariant.h>
#include <functional>
#include "velrpc/base.h"

namespace ovix {
class FileLike;
}  // namespace ovix

namespace velrpc {

// One file or directory of a tree, by its path below the tree's root with
// "/" between the components.
struct RpcDirFileEntry
{
    QString path;
    quint64 size = 0;
    QDateTime created;
    QDateTime lastModified;
    QDateTime lastAccess;
    bool isdir = false;
};

// Progress of a tree transfer. `transferred` is the bytes of this step, 0
// for a step without content and -1 for the failure that ends the transfer.
struct CallbackInfo
{
    QString path;
    int transferred = 0;
    quint64 fileDone = 0;
    quint64 fileSize = 0;
    quint64 totalDone = 0;
    quint64 totalSize = 0;
};

typedef std::function<bool(CallbackInfo)> RpcDirCallback;

struct PopulateResult
{
    QList<RpcDirFileEntry> entries;
    quint64 size = 0;
};

// The file system a tree is read from or written to, addressed by the
// entries' relative paths.
class RpcDirFileProvider
{
public:
    virtual ~RpcDirFileProvider();
    // Null when the file cannot be had.
    virtual QSharedPointer<ovix::FileLike> getFile(const QString &path, QIODevice::OpenMode mode) = 0;
    virtual bool createDirectory(const QString &path);
    virtual bool updateTimes(const QString &path, const QDateTime &created, const QDateTime &lastModified,
                             const QDateTime &lastAccess);
};

// A directory of the local file system. Every path is checked on every use:
// nothing outside the root is read or written.
class NativeRpcDirFileProvider : public RpcDirFileProvider
{
public:
    explicit NativeRpcDirFileProvider(const QString &rootPath);
    ~NativeRpcDirFileProvider() override;

    QSharedPointer<ovix::FileLike> getFile(const QString &path, QIODevice::OpenMode mode) override;
    bool createDirectory(const QString &path) override;
    bool updateTimes(const QString &path, const QDateTime &created, const QDateTime &lastModified,
                     const QDateTime &lastAccess) override;

    // The full path of `relativePath`, or empty when it is refused.
    QString makePath(const QString &relativePath);

private:
    QDir rootDir;
};

class RpcDirPrivate;
// A tree of files and directories whose content streams beside a call: its
// entry list travels in the call, each non-empty file on a channel of its
// own nested in the object's sub-channel.
class RpcDir : public UseStream
{
public:
    RpcDir();
    explicit RpcDir(const QString &path);
    ~RpcDir() override;

    static QString velrpcKey();
    QVariantMap saveState();
    bool restoreState(const QVariantMap &state);

    bool isValid() const;
    QString path() const;
    QString name() const;
    void setName(const QString &name);
    quint64 size() const;
    void setSize(quint64 size);
    QDateTime created() const;
    void setCreated(const QDateTime &created);
    QDateTime lastModified() const;
    void setLastModified(const QDateTime &lastModified);
    QDateTime lastAccess() const;
    void setLastAccess(const QDateTime &lastAccess);
    QList<RpcDirFileEntry> entries() const;
    void setEntries(const QList<RpcDirFileEntry> &entries);

    // Lists the tree under path() in a worker thread; the calling coroutine
    // waits, the others go on.
    bool populate();

    bool readFrom(QSharedPointer<RpcDirFileProvider> provider, RpcDirCallback callback = RpcDirCallback());
    bool readFromPath(RpcDirCallback callback = RpcDirCallback());
    bool readFromPath(const QString &root, RpcDirCallback callback = RpcDirCallback());
    bool writeTo(QSharedPointer<RpcDirFileProvider> provider, RpcDirCallback callback = RpcDirCallback());
    bool writeToPath(const QString &root, RpcDirCallback callback = RpcDirCallback());

private:
    RpcDirPrivate * const d_ptr;
    Q_DECLARE_PRIVATE(RpcDir)
    Q_DISABLE_COPY(RpcDir)
};

}  // namespace velrpc

Q_DECLARE_METATYPE(QSharedPointer<velrpc::RpcDir>)

#endif  // VELRPC_SENDDIR_H
