#include "velrpc/transport.h"
#include "ovix/socket_utils.h"

namespace velrpc {

Transport::Transport(const QPointer<Rpc> &rpc)
    : rpc(rpc)
{
}

Transport::~Transport() { }

QSharedPointer<ovix::DataChannel> Transport::connect(const QString &)
{
    return QSharedPointer<ovix::DataChannel>();
}

bool Transport::startServer(const QString &)
{
    return false;
}

QSharedPointer<ovix::SocketLike> Transport::makeRawSocket(const QString &, QByteArray &connectionId)
{
    connectionId.clear();
    return QSharedPointer<ovix::SocketLike>();
}

QSharedPointer<ovix::SocketLike> Transport::takeRawSocket(const QByteArray &)
{
    return QSharedPointer<ovix::SocketLike>();
}

bool Transport::handleRequest(QSharedPointer<ovix::SocketLike>, QByteArray &)
{
    return false;
}

}  // namespace velrpc
