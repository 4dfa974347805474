/*
 * Private state of BaseStreamServer: the listening socket, the group owning the "serve" loop and
 * every connection coroutine, and the settings read by serverBind() and serverActivate().
 */
#pragma once

#include "ovix/coroutine_utils.h"
#include "ovix/socket_server.h"

namespace ovix {

class BaseStreamServerPrivate
{
public:
    BaseStreamServerPrivate(BaseStreamServer *q, const HostAddress &serverAddress, quint16 serverPort);
    virtual ~BaseStreamServerPrivate();

    void serve();
    void handleRequest(QSharedPointer<SocketLike> request);

    QSharedPointer<SocketLike> serverSocket;
    CoroutineGroup *operations;
    HostAddress serverAddress;
    void *userData = nullptr;
    int requestQueueSize = 100;
    quint16 serverPort;
    bool allowReuseAddress = true;
    BaseStreamServer * const q_ptr;
    Q_DECLARE_PUBLIC(BaseStreamServer)
};

} // namespace ovix
