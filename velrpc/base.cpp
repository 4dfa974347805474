/*
 * Defines the RPC error classes, each with a fallback text for an empty message and a raise() that
 * throws a copy as its own class, plus the default state of UseStream and Callable's constructor.
 * RpcRemoteException can also turn into a state map and back, and clone() wraps a copy in a shared
 * pointer inside a QVariant so it can travel in a response.
 */
#include "velrpc/base.h"

namespace velrpc {

RpcException::RpcException() { }

RpcException::RpcException(const QString &message)
    : message(message)
{
}

RpcException::~RpcException() { }

QString RpcException::what() const
{
    // The constructor's message, when not empty, replaces the class's default text.
    return message.isEmpty() ? QStringLiteral("rpc exception.") : message;
}

void RpcException::raise() const
{
    // Throws the static class named here, so each subclass overrides raise() to keep its own type.
    throw RpcException(*this);
}

QString RpcInternalException::what() const
{
    return message.isEmpty() ? QStringLiteral("rpc got internal exception.") : message;
}

void RpcInternalException::raise() const
{
    throw RpcInternalException(*this);
}

QString RpcDisconnectedException::what() const
{
    return message.isEmpty() ? QStringLiteral("rpc is disconnected.") : message;
}

void RpcDisconnectedException::raise() const
{
    throw RpcDisconnectedException(*this);
}

QString RpcSerializationException::what() const
{
    return message.isEmpty() ? QStringLiteral("can not serialize object.") : message;
}

void RpcSerializationException::raise() const
{
    throw RpcSerializationException(*this);
}

QString RpcRemoteException::what() const
{
    return message.isEmpty() ? QStringLiteral("remote peer throw an exception.") : message;
}

void RpcRemoteException::raise() const
{
    throw RpcRemoteException(*this);
}

QVariant RpcRemoteException::clone() const
{
    // Only the message is carried; a subclass without its own clone() arrives as a plain
    // RpcRemoteException.
    return QVariant::fromValue(QSharedPointer<RpcRemoteException>::create(message));
}

QVariantMap RpcRemoteException::saveState()
{
    QVariantMap state;
    state.insert(QStringLiteral("message"), message);
    return state;
}

bool RpcRemoteException::restoreState(const QVariantMap &state)
{
    message = state.value(QStringLiteral("message")).toString();
    // Never refuses a state: a missing key gives an empty message, and what() then falls back to
    // the default text.
    return true;
}

QString RpcRemoteException::velrpcKey()
{
    return QStringLiteral("RpcRemoteException");
}

UseStream::UseStream()
    : place(ServerSide | ValueOfResponse)
    , preferRawSocket(false)
{
}

UseStream::~UseStream() { }

Callable::Callable(QObject *parent)
    : QObject(parent)
{
}

}  // namespace velrpc
