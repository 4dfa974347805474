#pragma once

#include "ovix/kcp.h"
#include "ovix/locks.h"
#include "ovix/socket_utils.h"

namespace ovix {

class BaseStreamServerPrivate;

// The accept loop of every listening endpoint. serverCreate() makes the
// listening socket; the loop runs in a coroutine named "serve" and each
// connection is served in a coroutine of its own, all owned by the server.
class BaseStreamServer
{
public:
    BaseStreamServer(const HostAddress &serverAddress, quint16 serverPort);
    virtual ~BaseStreamServer();

    bool allowReuseAddress() const;
    void setAllowReuseAddress(bool b);
    int requestQueueSize() const;
    void setRequestQueueSize(int requestQueueSize);
    void setUserData(void *data);
    void *userData() const;

    bool serveForever();
    bool start();
    void stop();
    bool wait();

    HostAddress serverAddress() const;
    quint16 serverPort() const;
    QSharedPointer<SocketLike> serverSocket() const;

    Event started;
    Event stopped;

protected:
    explicit BaseStreamServer(BaseStreamServerPrivate *dd);

    virtual QSharedPointer<SocketLike> serverCreate() = 0;
    virtual void processRequest(QSharedPointer<SocketLike> request) = 0;
    virtual bool isSecure() const;
    virtual bool serverBind();
    virtual bool serverActivate();
    virtual void serverClose();
    virtual bool serviceActions();
    virtual QSharedPointer<SocketLike> getRequest();
    virtual QSharedPointer<SocketLike> prepareRequest(QSharedPointer<SocketLike> request);
    virtual bool verifyRequest(QSharedPointer<SocketLike> request);
    virtual void handleError(QSharedPointer<SocketLike> request);
    virtual void closeRequest(QSharedPointer<SocketLike> request);

    BaseStreamServerPrivate * const d_ptr;

private:
    Q_DECLARE_PRIVATE(BaseStreamServer)
    Q_DISABLE_COPY(BaseStreamServer)
    friend class BaseStreamServerPrivate;
};

class BaseRequestHandler
{
public:
    BaseRequestHandler();
    virtual ~BaseRequestHandler();

    void run();

    template<typename UserDataType>
    UserDataType *userData() const
    {
        return static_cast<UserDataType *>(server->userData());
    }

protected:
    virtual bool setup();
    virtual void handle();
    virtual void finish();

public:
    QSharedPointer<SocketLike> request;
    BaseStreamServer *server;
};

// Serves one connection with a fresh handler on the calling coroutine's stack;
// every server form over a handler type shares it.
template<typename RequestHandler>
void runRequestHandler(QSharedPointer<SocketLike> request, BaseStreamServer *server)
{
    RequestHandler handler;
    handler.request = request;
    handler.server = server;
    handler.run();
}

template<typename RequestHandler>
class TcpServer : public BaseStreamServer
{
public:
    TcpServer(const HostAddress &serverAddress, quint16 serverPort)
        : BaseStreamServer(serverAddress, serverPort)
    {
    }
    explicit TcpServer(quint16 serverPort)
        : BaseStreamServer(HostAddress::Any, serverPort)
    {
    }

protected:
    QSharedPointer<SocketLike> serverCreate() override
    {
        return asSocketLike(Socket::createServer(serverAddress(), serverPort(), 0));
    }
    void processRequest(QSharedPointer<SocketLike> request) override
    {
        runRequestHandler<RequestHandler>(request, this);
    }
};

template<typename RequestHandler>
class KcpServer : public BaseStreamServer
{
public:
    KcpServer(const HostAddress &serverAddress, quint16 serverPort)
        : BaseStreamServer(serverAddress, serverPort)
    {
    }
    explicit KcpServer(quint16 serverPort)
        : BaseStreamServer(HostAddress::Any, serverPort)
    {
    }

protected:
    QSharedPointer<SocketLike> serverCreate() override
    {
        return asSocketLike(KcpSocket::createServer(serverAddress(), serverPort(), 0));
    }
    void processRequest(QSharedPointer<SocketLike> request) override
    {
        runRequestHandler<RequestHandler>(request, this);
    }
};

} // namespace ovix

// ---- TLS forms of the stream servers ----

#include "ovix/ssl.h"

namespace ovix {

// Any stream server with a server-side TLS handshake on each accepted
// connection. A connection that does not finish its handshake within
// handshakeTimeout seconds is dropped without reaching the handler.
template<typename ServerType>
class WithSsl : public ServerType
{
public:
    WithSsl(const HostAddress &serverAddress, quint16 serverPort,
            const SslConfiguration &configuration = SslConfiguration())
        : ServerType(serverAddress, serverPort)
        , configuration(configuration)
    {
    }
    explicit WithSsl(quint16 serverPort, const SslConfiguration &configuration = SslConfiguration())
        : ServerType(HostAddress::Any, serverPort)
        , configuration(configuration)
    {
    }

    SslConfiguration sslConfiguration() const { return configuration; }
    void setSslConfiguration(const SslConfiguration &c) { configuration = c; }

    float handshakeTimeout = 5.0f;

protected:
    bool isSecure() const override { return true; }
    QSharedPointer<SocketLike> prepareRequest(QSharedPointer<SocketLike> request) override
    {
        return sslServerHandshake(request, configuration, handshakeTimeout);
    }

private:
    SslConfiguration configuration;
};

template<typename RequestHandler>
using SslServer = WithSsl<TcpServer<RequestHandler>>;

} // namespace ovix
