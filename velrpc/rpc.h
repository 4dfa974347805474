#ifndef VELRPC_RPC_H
#define VELRPC_RPC_H

#include <QtCore/qdir.h>
#include <QtCore/qlist.h>
#include <QtCore/qobject.h>
#include <QtCore/qpointer.h>
#include <QtCore/qsharedpointer.h>
#include <QtCore/qstringlist.h>
#include <QtCore/qvariant.h>
#include "ovix/kcp.h"
#include "velrpc/base.h"
#include "velrpc/peer.h"
#include "velrpc/serialization.h"

namespace ovix {
class DataChannel;
class HttpSession;
class SocketLike;
class SslConfiguration;
}  // namespace ovix

namespace velrpc {

class Transport;
class KcpFilter;
class RpcBuilder;

struct PeerAndHeader
{
    QPointer<Peer> peer;
    QVariantMap header;
};

class RpcPrivate;
// The endpoint: settings shared by every connection, the transports, the
// registry of connected peers, the services remote peers may call and the
// server coroutines.
class Rpc : public RegisterServiceMixin<QObject>
{
    Q_OBJECT
public:
    // A null serialization means MessagePack.
    explicit Rpc(const QSharedPointer<Serialization> &serialization = QSharedPointer<Serialization>());
    ~Rpc() override;

    static RpcBuilder builder(SerializationType type);

    quint32 maxPacketSize() const;
    void setMaxPacketSize(quint32 maxPacketSize);
    quint32 payloadSizeHint() const;
    void setPayloadSizeHint(quint32 payloadSizeHint);
    float keepaliveTimeout() const;
    void setKeepaliveTimeout(float seconds);
    ovix::KcpSocket::Mode kcpMode() const;
    void setKcpMode(ovix::KcpSocket::Mode mode);
    QSharedPointer<KcpFilter> kcpFilter() const;
    void setKcpFilter(const QSharedPointer<KcpFilter> &kcpFilter);
    QString myPeerName() const;
    void setMyPeerName(const QString &myPeerName);
    QSharedPointer<Serialization> serialization() const;
    QSharedPointer<HeaderCallback> headerCallback() const;
    void setHeaderCallback(const QSharedPointer<HeaderCallback> &headerCallback);
    QSharedPointer<LoggingCallback> loggingCallback() const;
    void setLoggingCallback(const QSharedPointer<LoggingCallback> &loggingCallback);

    QList<bool> startServers(const QStringList &addresses, bool blocking = false);
    bool startServer(const QString &address, bool blocking = false);
    // An empty list stops every server.
    QList<bool> stopServers(const QStringList &addresses = QStringList());
    bool stopServer(const QString &address);
    void waitServers();
    void shutdown();

    // Null on any failure.
    QSharedPointer<Peer> connect(const QString &nameOrAddress);
    // The handshake over a channel that is already set up. Null on failure.
    QSharedPointer<Peer> preparePeer(QSharedPointer<ovix::DataChannel> channel, const QString &expectedName,
                                     const QString &address);
    bool handleRequest(QSharedPointer<ovix::SocketLike> socket, const QString &address);

    QSharedPointer<Peer> get(const QString &name) const;
    QList<QSharedPointer<Peer>> getAll(const QString &name) const;
    QStringList getAllPeerNames() const;
    QList<QSharedPointer<Peer>> getAllPeers() const;
    bool isConnected(const QString &name) const;
    bool isConnecting(const QString &address) const;
    QString address(const QString &name) const;
    void setAddress(const QString &name, const QString &address);
    void removePeer(const QString &name, Peer *peer);

    QSharedPointer<ovix::SocketLike> makeRawSocket(const QString &peerName, QByteArray &connectionId);
    QSharedPointer<ovix::SocketLike> takeRawSocket(const QString &peerName, const QByteArray &connectionId);

    // Inside a service method: the peer that sent the request being served
    // and that request's header. Null and empty elsewhere.
    QPointer<Peer> getCurrentPeer() const;
    QVariantMap getRpcHeader() const;

signals:
    void newPeer(QSharedPointer<velrpc::Peer> peer);

private:
    RpcPrivate * const d_ptr;
    Q_DECLARE_PRIVATE(Rpc)
    Q_DISABLE_COPY(Rpc)
    friend class PeerPrivate;
};

class RpcBuilder
{
public:
    explicit RpcBuilder(SerializationType type);
    RpcBuilder &headerCallback(const QSharedPointer<HeaderCallback> &headerCallback);
    RpcBuilder &loggingCallback(const QSharedPointer<LoggingCallback> &loggingCallback);
    RpcBuilder &maxPacketSize(quint32 maxPacketSize);
    RpcBuilder &payloadSizeHint(quint32 payloadSizeHint);
    RpcBuilder &keepaliveTimeout(float seconds);
    RpcBuilder &myPeerName(const QString &myPeerName);
    RpcBuilder &kcpFilter(const QSharedPointer<KcpFilter> &kcpFilter);
    RpcBuilder &kcpMode(ovix::KcpSocket::Mode mode);
    // Copied into every transport that speaks TLS.
    RpcBuilder &sslConfiguration(const ovix::SslConfiguration &configuration);
    // The HTTP transports serve the files under `dir` to requests that are
    // no RPC upgrade; without it they serve none.
    RpcBuilder &httpRootDir(const QDir &dir);
    RpcBuilder &httpSession(QSharedPointer<ovix::HttpSession> session);
    QSharedPointer<Rpc> create() const { return rpc; }

private:
    QSharedPointer<Rpc> rpc;
};

// Calls the method `methodName` of `obj` through its meta-object, converting
// each argument to the parameter's type. Throws RpcRemoteException.
QVariant objectCall(QObject *obj, const QString &methodName, const QVariantList &args, const QVariantMap &kwargs);
// The meta-type id of a type name as a method signature spells it; a
// registered type is found with or without its namespaces. 0 if unknown.
int metaTypeOf(const QByteArray &typeName);
// "ns::Outer<ns::Inner>" -> "Outer<Inner>".
QString removeNamespace(const QString &typeName);

}  // namespace velrpc

#endif  // VELRPC_RPC_H
