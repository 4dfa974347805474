#pragma once

#include <QtCore/qbytearray.h>
#include <QtCore/qdatetime.h>
#include <QtCore/qobject.h>
#include <QtCore/qpair.h>
#include <QtCore/qset.h>
#include <QtCore/qsharedpointer.h>
#include <QtCore/qstringlist.h>
#include "app/models.h"
#include "ovix/data_channel.h"
#include "ovix/hostaddress.h"
#include "velrpc/senddir.h"
#include <QtCore/qdir.h>
#include <QtCore/qfileinfo.h>

namespace ovix {
class KcpSocket;
class SocketLike;
}  // namespace ovix
namespace velrpc {
class Peer;
class RpcDir;
class RpcFile;
}  // namespace velrpc

class VelmorPeerPrivate;

// The program's network side, as the main window sees it: items go out
// through outgoing(); items received from other machines, and local items
// once delivered to at least one of them, come back through incoming().
class VelmorPeer : public QObject
{
    Q_OBJECT
public:
    VelmorPeer(const QByteArray &uuid, quint16 port);
    ~VelmorPeer() override;

    bool start();
    void stop();

    void outgoing(const CopyPaste &item);
    bool findItem(const QDateTime &timestamp) const;

    bool hasPeer(const QString &name) const;
    bool hasPeer(const ovix::HostAddress &host, quint16 port) const;
    void tryToConnectPeer(QString name, ovix::HostAddress host, quint16 port);
    void tryToConnectPeer(QSharedPointer<ovix::KcpSocket> socket);
    QSharedPointer<velrpc::Peer> handleKcpRequestSync(QSharedPointer<ovix::KcpSocket> socket,
                                                      ovix::DataChannelPole pole, const QString &name);
    QSharedPointer<velrpc::Peer> handleRequestSync(QSharedPointer<ovix::SocketLike> stream,
                                                   ovix::DataChannelPole pole, const QString &name,
                                                   const QString &address);

    void setPassword(QByteArray password);
    void setExtraKnownPeers(const QSet<QPair<ovix::HostAddress, quint16>> &peers);
    void setDeleteFilesTime(int minutes);
    void setSendFilesSize(float megabytes);
    void setIgnorePassword(bool ignorePassword);
    void setCacheDir(const QString &cacheDir);

    // The received files cache.
    void writeInformation(QDir folder);
    void cleanFiles();
    void _cleanFiles(const QDir &dir, bool force);

    QStringList getAllBoundAddresses() const;
    quint16 getPort() const;
    static quint16 getDefaultPort();

signals:
    void incoming(CopyPaste copyPaste);
    void stateChanged(bool ok);

private:
    VelmorPeerPrivate * const d_ptr;
    Q_DECLARE_PRIVATE(VelmorPeer)
    Q_DISABLE_COPY(VelmorPeer)
    friend class VelmorRemoteStub;
};

// The service other machines call, as "velmor.<slot>".
class VelmorRemoteStub : public QObject
{
    Q_OBJECT
public:
    explicit VelmorRemoteStub(VelmorPeer *parent);

public slots:
    bool pasteText(const QDateTime &timestamp, const QString &text);
    bool pasteFiles(const QDateTime &timestamp, QSharedPointer<velrpc::RpcDir> rpcDir);
    bool pasteImage(const QDateTime &timestamp, QSharedPointer<velrpc::RpcFile> image);
    bool ping();
    QDateTime getCurrentTime();

private:
    VelmorPeer *parent;
};

// The files and folders the user chose, presented as one tree whose top
// level holds each of them by its name.
class VirtualRpcDirFileProvider : public velrpc::RpcDirFileProvider
{
public:
    struct PopulateResult
    {
        QList<velrpc::RpcDirFileEntry> entries;
        quint64 size = 0;
    };

    ~VirtualRpcDirFileProvider() override;
    void addPath(const QString &path);
    void addFileInfo(const QFileInfo &fileInfo);
    PopulateResult populate();
    QString makePath(const QString &path);
    QSharedPointer<ovix::FileLike> getFile(const QString &path, QIODevice::OpenMode mode) override;

private:
    QList<QFileInfo> fileInfoList;
};

// "tcp://10.0.0.5:7951", "kcp://[fe80::1]:7951": how links are told apart.
QString makeAddress(const QString &scheme, const ovix::HostAddress &host, quint16 port);
// TCP links sort before KCP links.
bool lessThan(QSharedPointer<velrpc::Peer> a, QSharedPointer<velrpc::Peer> b);
// Short texts made only of the characters passwords are made of.
bool isPassword(const QString &text);
