#ifndef VELRPC_SENDFILE_H
#define VELRPC_SENDFILE_H

#include <QtCore/qbytearray.h>
#include <QtCore/qdatetime.h>
#include <QtCore/qsharedpointer.h>
#include <QtCore/qstring.h>
#include <QtCore/qvariant.h>
#include <functional>
#include "velrpc/base.h"

namespace ovix {
class FileLike;
}  // namespace ovix

namespace velrpc {

// The largest packet a file's content travels in over a sub-channel.
const qint32 BLOCK_SIZE = 32768;

// Progress of a file transfer: the bytes of this step (-1 for the failure
// that ends it), the bytes so far and the bytes in all. Returning false
// stops the transfer.
typedef std::function<bool(qint64 transferred, quint64 done, quint64 total)> RpcFileCallback;

class RpcFilePrivate;
// One file (or an in-memory byte array) whose content streams beside a call.
// Its metadata travels in the call; the side that sends uses readFrom*() or
// sendall(), the side that receives writeTo*() or recvall(). Both wait for
// `ready` before they touch the stream, and report failure by returning
// false (never by throwing).
class RpcFile : public UseStream
{
public:
    RpcFile();
    RpcFile(const QString &path, bool withHash);
    ~RpcFile() override;

    static QString velrpcKey();
    QVariantMap saveState();
    bool restoreState(const QVariantMap &state);

    bool isValid() const;
    QString path() const;
    QString name() const;
    void setName(const QString &name);
    quint64 size() const;
    void setSize(quint64 size);
    QDateTime modified() const;
    void setModified(const QDateTime &modified);
    QDateTime created() const;
    void setCreated(const QDateTime &created);
    QDateTime lastAccess() const;
    void setLastAccess(const QDateTime &lastAccess);
    QByteArray hash() const;
    void setHash(const QByteArray &hash);

    // Digests the file at path() in a worker thread; the calling coroutine
    // waits, the others go on.
    bool calculateHash();

    bool readFrom(QSharedPointer<ovix::FileLike> source, RpcFileCallback callback = RpcFileCallback());
    bool writeTo(QSharedPointer<ovix::FileLike> target, RpcFileCallback callback = RpcFileCallback());
    bool readFromPath(RpcFileCallback callback = RpcFileCallback());
    bool readFromPath(const QString &path, RpcFileCallback callback = RpcFileCallback());
    bool writeToPath(const QString &path, RpcFileCallback callback = RpcFileCallback());
    // The sending side sets size() to data.size() first.
    bool sendall(const QByteArray &data, RpcFileCallback callback = RpcFileCallback());
    bool recvall(QByteArray &data, RpcFileCallback callback = RpcFileCallback());

private:
    RpcFilePrivate * const d_ptr;
    Q_DECLARE_PRIVATE(RpcFile)
    Q_DISABLE_COPY(RpcFile)
};

}  // namespace velrpc

Q_DECLARE_METATYPE(QSharedPointer<velrpc::RpcFile>)

#endif  // VELRPC_SENDFILE_H
