#include "ovix/socket_server_p.h"

// A server is idle (`stopped` set) until start(); then the "serve" coroutine
// accepts connections (`started` set) until stop() closes the listening
// socket or an accept fails, and the server is idle again. It can be started
// once more. Connections being served are never touched by stop().

namespace ovix {

BaseStreamServerPrivate::BaseStreamServerPrivate(BaseStreamServer *q, const HostAddress &serverAddress,
                                                 quint16 serverPort)
    : operations(new CoroutineGroup)
    , serverAddress(serverAddress)
    , serverPort(serverPort)
    , q_ptr(q)
{
}

BaseStreamServerPrivate::~BaseStreamServerPrivate()
{
    // Kills the accept loop and every connection synchronously.
    delete operations;
}

void BaseStreamServerPrivate::serve()
{
    Q_Q(BaseStreamServer);
    q->started.set();
    q->stopped.clear();
    for (;;) {
        QSharedPointer<SocketLike> request = q->getRequest();
        if (request.isNull())
            break;
        if (q->verifyRequest(request))
            operations->spawn([this, request] { handleRequest(request); });
        else
            q->closeRequest(request);
        if (!q->serviceActions())
            break;
    }
    q->serverClose();
    q->started.clear();
    q->stopped.set();
}

void BaseStreamServerPrivate::handleRequest(QSharedPointer<SocketLike> request)
{
    Q_Q(BaseStreamServer);
    QSharedPointer<SocketLike> prepared = q->prepareRequest(request);
    if (prepared.isNull())
        return;
    try {
        q->processRequest(prepared);
    } catch (CoroutineExitException &) {
        q->closeRequest(prepared);
    } catch (...) {
        q->handleError(prepared);
        q->closeRequest(prepared);
    }
}

BaseStreamServer::BaseStreamServer(const HostAddress &serverAddress, quint16 serverPort)
    : d_ptr(new BaseStreamServerPrivate(this, serverAddress, serverPort))
{
    stopped.set();
}

BaseStreamServer::BaseStreamServer(BaseStreamServerPrivate *dd)
    : d_ptr(dd)
{
    stopped.set();
}

BaseStreamServer::~BaseStreamServer()
{
    stop();
    delete d_ptr;
}

bool BaseStreamServer::allowReuseAddress() const
{
    Q_D(const BaseStreamServer);
    return d->allowReuseAddress;
}

void BaseStreamServer::setAllowReuseAddress(bool b)
{
    Q_D(BaseStreamServer);
    d->allowReuseAddress = b;
}

int BaseStreamServer::requestQueueSize() const
{
    Q_D(const BaseStreamServer);
    return d->requestQueueSize;
}

void BaseStreamServer::setRequestQueueSize(int requestQueueSize)
{
    Q_D(BaseStreamServer);
    d->requestQueueSize = requestQueueSize;
}

void BaseStreamServer::setUserData(void *data)
{
    Q_D(BaseStreamServer);
    d->userData = data;
}

void *BaseStreamServer::userData() const
{
    Q_D(const BaseStreamServer);
    return d->userData;
}

bool BaseStreamServer::serveForever()
{
    Q_D(BaseStreamServer);
    d->serverSocket = serverCreate();
    if (d->serverSocket.isNull())
        return false;
    if (!serverBind() || !serverActivate()) {
        serverClose();
        return false;
    }
    d->serve();
    return true;
}

bool BaseStreamServer::start()
{
    Q_D(BaseStreamServer);
    if (started.isSet() || d->operations->has(QStringLiteral("serve")))
        return true;
    d->serverSocket = serverCreate();
    if (d->serverSocket.isNull())
        return false;
    if (!serverBind() || !serverActivate()) {
        serverClose();
        return false;
    }
    d->operations->spawnWithName(QStringLiteral("serve"), [d] { d->serve(); }, false);
    return true;
}

void BaseStreamServer::stop()
{
    Q_D(BaseStreamServer);
    if (!d->serverSocket.isNull())
        serverClose();
}

bool BaseStreamServer::wait()
{
    Q_D(BaseStreamServer);
    QSharedPointer<Coroutine> serve = d->operations->get(QStringLiteral("serve"));
    if (serve.isNull() || serve->isFinished() || stopped.isSet())
        return true;
    return serve->join();
}

HostAddress BaseStreamServer::serverAddress() const
{
    Q_D(const BaseStreamServer);
    return d->serverAddress;
}

quint16 BaseStreamServer::serverPort() const
{
    Q_D(const BaseStreamServer);
    if (d->serverPort != 0)
        return d->serverPort;
    if (!d->serverSocket.isNull() && d->serverSocket->isValid())
        return d->serverSocket->localPort();
    return 0;
}

QSharedPointer<SocketLike> BaseStreamServer::serverSocket() const
{
    Q_D(const BaseStreamServer);
    return d->serverSocket;
}

bool BaseStreamServer::isSecure() const
{
    return false;
}

bool BaseStreamServer::serverBind()
{
    Q_D(BaseStreamServer);
    Socket::BindMode mode;
    if (d->allowReuseAddress) {
        mode = Socket::ReuseAddressHint;
        // A restarted TCP server must not wait for the old connections'
        // TIME_WAIT to expire. Linux never lets two TCP listeners share a
        // port with this option, so it is safe here.
        if (d->serverSocket->type() == Socket::TcpSocket)
            d->serverSocket->setOption(Socket::AddressReusable, 1);
    }
    return d->serverSocket->bind(d->serverAddress, d->serverPort, mode);
}

bool BaseStreamServer::serverActivate()
{
    Q_D(BaseStreamServer);
    return d->serverSocket->listen(d->requestQueueSize);
}

void BaseStreamServer::serverClose()
{
    Q_D(BaseStreamServer);
    if (!d->serverSocket.isNull())
        d->serverSocket->close();
}

bool BaseStreamServer::serviceActions()
{
    return true;
}

QSharedPointer<SocketLike> BaseStreamServer::getRequest()
{
    Q_D(BaseStreamServer);
    return d->serverSocket->accept();
}

QSharedPointer<SocketLike> BaseStreamServer::prepareRequest(QSharedPointer<SocketLike> request)
{
    return request;
}

bool BaseStreamServer::verifyRequest(QSharedPointer<SocketLike>)
{
    return true;
}

void BaseStreamServer::handleError(QSharedPointer<SocketLike>)
{
}

void BaseStreamServer::closeRequest(QSharedPointer<SocketLike> request)
{
    if (!request.isNull())
        request->close();
}

BaseRequestHandler::BaseRequestHandler()
    : server(nullptr)
{
}

BaseRequestHandler::~BaseRequestHandler() = default;

void BaseRequestHandler::run()
{
    if (!setup())
        return;
    try {
        handle();
    } catch (CoroutineExitException &) {
        // Whoever runs the handler is being ended: it ends too.
        finish();
        throw;
    } catch (TimeoutException &) {
        // A limit set around the handler by whoever runs it (a server runs it
        // on a coroutine of its own, where it ends the connection alone).
        finish();
        throw;
    } catch (...) {
        // The handler's own failure ends only its connection.
        finish();
        return;
    }
    finish();
}

bool BaseRequestHandler::setup()
{
    return true;
}

void BaseRequestHandler::handle()
{
}

void BaseRequestHandler::finish()
{
    if (!request.isNull())
        request->close();
}

} // namespace ovix
