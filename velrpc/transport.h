#ifndef VELRPC_TRANSPORT_H
#define VELRPC_TRANSPORT_H

#include <QtCore/qbytearray.h>
#include <QtCore/qdatetime.h>
#include <QtCore/qdir.h>
#include <QtCore/qmap.h>
#include <QtCore/qpointer.h>
#include <QtCore/qsharedpointer.h>
#include <QtCore/qstring.h>
#include "ovix/kcp.h"
#include "ovix/httpd.h"
#include "ovix/socket_server.h"
#include "ovix/ssl.h"

namespace ovix {
class DataChannel;
class HttpSession;
class SocketChannel;
class SocketDnsCache;
}  // namespace ovix

namespace velrpc {

class Rpc;

// A stream accepted as a raw socket, waiting for the use-stream that asks
// for it by connection id.
struct RawSocket
{
    QSharedPointer<ovix::SocketLike> socket;
    QDateTime acceptedAt;
};

// Turns an address such as tcp://host:port into a data channel (client
// side) or a server (server side), and makes and accepts the raw sockets a
// use-stream may ask for. The endpoint asks its transports in order and
// takes the first whose canHandle() accepts the address.
class Transport
{
public:
    explicit Transport(const QPointer<Rpc> &rpc);
    virtual ~Transport();

    virtual QString name() const = 0;
    // A data channel set up over a fresh stream to `address`, or null.
    virtual QSharedPointer<ovix::DataChannel> connect(const QString &address);
    // Serves `address` until the calling coroutine is killed; false when it
    // cannot start.
    virtual bool startServer(const QString &address);
    virtual QSharedPointer<ovix::SocketLike> makeRawSocket(const QString &address, QByteArray &connectionId);
    // The raw socket accepted under `connectionId`, handed over once: the
    // caller owns it from then on.
    virtual QSharedPointer<ovix::SocketLike> takeRawSocket(const QByteArray &connectionId);
    virtual bool canHandle(const QString &address) = 0;
    virtual QSharedPointer<ovix::SocketLike> createConnection(const QString &address, const QString &host,
                                                              quint16 port,
                                                              QSharedPointer<ovix::SocketDnsCache> dnsCache) = 0;
    virtual QSharedPointer<ovix::BaseStreamServer> createServer(const QString &address, const ovix::HostAddress &host,
                                                                quint16 port) = 0;
    virtual QString getAddressTemplate() = 0;
    virtual bool parseAddress(const QString &address, QString &host, quint16 &port);

    // Endpoint settings into a new channel; both sides call it.
    void setupChannel(QSharedPointer<ovix::SocketLike> stream, QSharedPointer<ovix::SocketChannel> channel);
    // Takes over an accepted stream: an RPC link or a raw socket, told apart
    // by the two bytes the connecting side sends first. They are left in
    // `preamble` so that a server sharing its port with another protocol can
    // go on with them when this declines.
    bool handleRequest(QSharedPointer<ovix::SocketLike> stream, QByteArray &preamble);

    // The address a peer that connected to us is known by.
    QString formatAddress(const ovix::HostAddress &host, quint16 port);

    QMap<QByteArray, RawSocket> rawSockets;
    QPointer<Rpc> rpc;
    // Anyone who can reach a server may open raw sockets: those nobody takes
    // are dropped after rawSocketTimeout seconds, and at most maxRawSockets
    // wait at a time (the oldest goes first).
    float rawSocketTimeout = 60.0f;
    int maxRawSockets = 64;
    // Seconds an accepted stream may take to send its first two bytes.
    float preambleTimeout = 10.0f;
    // Seconds makeRawSocket() waits for the server to acknowledge a raw
    // socket.
    float acknowledgementTimeout = 10.0f;

    // Aborts every raw socket still waiting to be taken, and those of
    // makeRawSocket() still waiting for their acknowledgement.
    void dropRawSockets();

private:
    // Takes out those waiting too long, and the oldest beyond the cap less
    // one; the caller aborts them.
    QList<QSharedPointer<ovix::SocketLike>> takeStaleRawSockets();
    // Connection ids of rawSockets, oldest first.
    QList<QByteArray> rawSocketOrder;
    QList<QWeakPointer<ovix::SocketLike>> unacknowledged;
    Q_DISABLE_COPY(Transport)
};

// Hands every accepted stream to the transport set as the server's user
// data. The stream outlives the handler: it belongs to a peer or waits as a
// raw socket, so finish() leaves it open.
class TcpTransportRequestHandler : public ovix::BaseRequestHandler
{
protected:
    void handle() override;
    void finish() override;
};

class TcpTransport : public Transport
{
public:
    explicit TcpTransport(const QPointer<Rpc> &rpc);
    QString name() const override;
    bool canHandle(const QString &address) override;
    QSharedPointer<ovix::SocketLike> createConnection(const QString &address, const QString &host, quint16 port,
                                                      QSharedPointer<ovix::SocketDnsCache> dnsCache) override;
    QSharedPointer<ovix::BaseStreamServer> createServer(const QString &address, const ovix::HostAddress &host,
                                                        quint16 port) override;
    QString getAddressTemplate() override;
};

class KcpSocketWithFilter;

// Lets the application take foreign datagrams off a KCP port before KCP
// sees them: true means the datagram was consumed.
class KcpFilter
{
public:
    virtual ~KcpFilter();
    virtual bool filter(KcpSocketWithFilter *socket, char *data, qint32 *size, ovix::HostAddress *address,
                        quint16 *port) = 0;
};

// A KCP socket that offers each datagram to the endpoint's KCP filter.
class KcpSocketWithFilter : public ovix::KcpSocket
{
public:
    KcpSocketWithFilter(ovix::HostAddress::NetworkLayerProtocol protocol, const QPointer<Rpc> &rpc);
    bool filter(char *data, qint32 *size, ovix::HostAddress *addr, quint16 *port) override;

    QPointer<Rpc> rpc;
};

class KcpServerWithFilter : public ovix::KcpServer<TcpTransportRequestHandler>
{
public:
    KcpServerWithFilter(const ovix::HostAddress &serverAddress, quint16 serverPort, const QPointer<Rpc> &rpc);

    QPointer<Rpc> rpc;

protected:
    QSharedPointer<ovix::SocketLike> serverCreate() override;
};

class KcpTransport : public TcpTransport
{
public:
    explicit KcpTransport(const QPointer<Rpc> &rpc);
    QString name() const override;
    bool canHandle(const QString &address) override;
    QSharedPointer<ovix::SocketLike> createConnection(const QString &address, const QString &host, quint16 port,
                                                      QSharedPointer<ovix::SocketDnsCache> dnsCache) override;
    QSharedPointer<ovix::BaseStreamServer> createServer(const QString &address, const ovix::HostAddress &host,
                                                        quint16 port) override;
    QString getAddressTemplate() override;
};

// ---- TLS and HTTP transports ----

// What every transport speaking TLS carries: the configuration both of its
// sides start their sessions from, and how long a handshake may take.
class TlsTransportSettings
{
public:
    virtual ~TlsTransportSettings();
    ovix::SslConfiguration configuration;
    // Seconds a handshake may take, on either side; a peer that stalls it
    // is dropped.
    float handshakeTimeout = 5.0f;

protected:
    // A client session over `stream`, or null (with the reason logged) when
    // the handshake fails or takes longer than handshakeTimeout.
    QSharedPointer<ovix::SocketLike> clientHandshake(QSharedPointer<ovix::SocketLike> stream, const QString &address,
                                                     const QString &host);
    // Warns once when a server would refuse every handshake.
    void checkServerConfiguration(const QString &address);
};

class SslTransport : public TcpTransport, public TlsTransportSettings
{
public:
    explicit SslTransport(const QPointer<Rpc> &rpc);
    QString name() const override;
    bool canHandle(const QString &address) override;
    QSharedPointer<ovix::SocketLike> createConnection(const QString &address, const QString &host, quint16 port,
                                                      QSharedPointer<ovix::SocketDnsCache> dnsCache) override;
    QSharedPointer<ovix::BaseStreamServer> createServer(const QString &address, const ovix::HostAddress &host,
                                                        quint16 port) override;
    QString getAddressTemplate() override;
};

// TLS on every connection a KcpServerWithFilter accepts.
class KcpSslServerWithFilter : public KcpServerWithFilter
{
public:
    KcpSslServerWithFilter(const ovix::HostAddress &serverAddress, quint16 serverPort, const QPointer<Rpc> &rpc,
                           const ovix::SslConfiguration &configuration, float handshakeTimeout);

protected:
    bool isSecure() const override { return true; }
    QSharedPointer<ovix::SocketLike> prepareRequest(QSharedPointer<ovix::SocketLike> request) override;

private:
    ovix::SslConfiguration configuration;
    float handshakeTimeout;
};

class KcpSslTransport : public TcpTransport, public TlsTransportSettings
{
public:
    explicit KcpSslTransport(const QPointer<Rpc> &rpc);
    QString name() const override;
    bool canHandle(const QString &address) override;
    QSharedPointer<ovix::SocketLike> createConnection(const QString &address, const QString &host, quint16 port,
                                                      QSharedPointer<ovix::SocketDnsCache> dnsCache) override;
    QSharedPointer<ovix::BaseStreamServer> createServer(const QString &address, const ovix::HostAddress &host,
                                                        quint16 port) override;
    QString getAddressTemplate() override;
};

class HttpTransport;

// What an RPC HTTP server's handlers need to know; the server's user data.
struct VelrpcHttpServerSettings
{
    HttpTransport *transport = nullptr;
    // Only a POST to this path may switch to RPC.
    QString path;
    // http+ssl: TLS starts once the upgrade is answered.
    bool tlsAfterUpgrade = false;
    ovix::SslConfiguration configuration;
    float handshakeTimeout = 5.0f;
};

// An HTTP connection of an RPC server: a POST to the server's path with the
// velrpc upgrade headers switches the connection to an RPC or raw-socket
// stream; other requests are served from the transport's root directory.
// A stream that starts with an RPC preamble right away skips HTTP.
class VelrpcHttpRequestHandler : public ovix::SimpleHttpRequestHandler
{
protected:
    void handle() override;
    void finish() override;
    bool parseRequest() override;
    void doPOST() override;
    void logRequest(ovix::HttpStatus code, qint64 size) override;
    void logError(ovix::HttpStatus code, const QString &shortMessage, const QString &longMessage) override;

private:
    VelrpcHttpServerSettings *settings() const { return userData<VelrpcHttpServerSettings>(); }
    QString printablePath() const;
    // The connection now belongs to a peer or waits as a raw socket.
    bool handedOver = false;
};

class VelrpcHttpServer : public ovix::TcpServer<VelrpcHttpRequestHandler>
{
public:
    VelrpcHttpServer(const ovix::HostAddress &serverAddress, quint16 serverPort, HttpTransport *transport,
                     const QString &path);
    VelrpcHttpServerSettings settings;
};

// The HTTP server inside TLS.
class VelrpcHttpsServer : public VelrpcHttpServer
{
public:
    VelrpcHttpsServer(const ovix::HostAddress &serverAddress, quint16 serverPort, HttpTransport *transport,
                      const QString &path, const ovix::SslConfiguration &configuration, float handshakeTimeout);

protected:
    bool isSecure() const override { return true; }
    QSharedPointer<ovix::SocketLike> prepareRequest(QSharedPointer<ovix::SocketLike> request) override;
};

class HttpTransport : public Transport
{
public:
    explicit HttpTransport(const QPointer<Rpc> &rpc);
    ~HttpTransport() override;
    QString name() const override;
    bool canHandle(const QString &address) override;
    QSharedPointer<ovix::SocketLike> createConnection(const QString &address, const QString &host, quint16 port,
                                                      QSharedPointer<ovix::SocketDnsCache> dnsCache) override;
    QSharedPointer<ovix::BaseStreamServer> createServer(const QString &address, const ovix::HostAddress &host,
                                                        quint16 port) override;
    QString getAddressTemplate() override;
    bool parseAddress(const QString &address, QString &host, quint16 &port) override;

    // The path an RPC upgrade goes to: that of the address, "/" when empty.
    static QString upgradePath(const QString &address);

    QSharedPointer<ovix::HttpSession> session;
    // Static files are served from here, and only once it is set: an unset
    // root publishes nothing.
    QDir rootDir;
    bool servesFiles = false;
    void setRootDir(const QDir &dir);

protected:
    virtual quint16 defaultPort() const;
    // The HTTP exchange that turns a connection to `url` into an RPC stream.
    QSharedPointer<ovix::SocketLike> upgrade(const QString &address, const QUrl &url,
                                             QSharedPointer<ovix::SocketDnsCache> dnsCache);
};

class HttpsTransport : public HttpTransport, public TlsTransportSettings
{
public:
    explicit HttpsTransport(const QPointer<Rpc> &rpc);
    QString name() const override;
    bool canHandle(const QString &address) override;
    QSharedPointer<ovix::SocketLike> createConnection(const QString &address, const QString &host, quint16 port,
                                                      QSharedPointer<ovix::SocketDnsCache> dnsCache) override;
    QSharedPointer<ovix::BaseStreamServer> createServer(const QString &address, const ovix::HostAddress &host,
                                                        quint16 port) override;
    QString getAddressTemplate() override;

protected:
    quint16 defaultPort() const override;
};

class HttpSslTransport : public HttpTransport, public TlsTransportSettings
{
public:
    explicit HttpSslTransport(const QPointer<Rpc> &rpc);
    QString name() const override;
    bool canHandle(const QString &address) override;
    QSharedPointer<ovix::SocketLike> createConnection(const QString &address, const QString &host, quint16 port,
                                                      QSharedPointer<ovix::SocketDnsCache> dnsCache) override;
    QSharedPointer<ovix::BaseStreamServer> createServer(const QString &address, const ovix::HostAddress &host,
                                                        quint16 port) override;
    QString getAddressTemplate() override;
};

}  // namespace velrpc

#endif  // VELRPC_TRANSPORT_H
