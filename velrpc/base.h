#ifndef VELRPC_BASE_H
#define VELRPC_BASE_H

#include <QtCore/qflags.h>
#include <QtCore/qmap.h>
#include <QtCore/qmetatype.h>
#include <QtCore/qobject.h>
#include <QtCore/qsharedpointer.h>
#include <QtCore/qstring.h>
#include <QtCore/qvariant.h>
#include <functional>
#include "ovix/locks.h"

namespace ovix {
class SocketLike;
class VirtualChannel;
}  // namespace ovix

namespace velrpc {

// The errors of the RPC layer, thrown into the calling coroutine. They are
// not std::exceptions, so that a catch of those never swallows them.
class RpcException
{
public:
    RpcException();
    explicit RpcException(const QString &message);
    virtual ~RpcException();
    virtual QString what() const;
    // Throws a copy of this object as its own class.
    virtual void raise() const;

    QString message;
};

class RpcInternalException : public RpcException
{
public:
    using RpcException::RpcException;
    QString what() const override;
    void raise() const override;
};

class RpcDisconnectedException : public RpcException
{
public:
    using RpcException::RpcException;
    QString what() const override;
    void raise() const override;
};

class RpcSerializationException : public RpcException
{
public:
    using RpcException::RpcException;
    QString what() const override;
    void raise() const override;
};

// An error raised by a remote method. It travels back to the caller as a
// registered type; a subclass travels with its own class when it is
// registered and its clone() returns an object of its own type.
class RpcRemoteException : public RpcException
{
public:
    using RpcException::RpcException;
    QString what() const override;
    void raise() const override;
    virtual QVariant clone() const;
    virtual QVariantMap saveState();
    virtual bool restoreState(const QVariantMap &state);
    static QString velrpcKey();
};

// An argument or result that needs a byte stream beside the call. The call
// negotiates a sub-channel (and, when asked, a raw socket) for it, sets
// `place` and the two streams, then sets `ready`.
class UseStream
{
public:
    enum Place {
        ServerSide = 1,
        ClientSide = 2,
        ParamInRequest = 4,
        ValueOfResponse = 8,
    };
    Q_DECLARE_FLAGS(Places, Place)

    UseStream();
    virtual ~UseStream();

    QSharedPointer<ovix::VirtualChannel> channel;
    QFlags<Place> place;
    bool preferRawSocket;
    QSharedPointer<ovix::SocketLike> rawSocket;
    ovix::Event ready;
private:
    Q_DISABLE_COPY(UseStream)
};

Q_DECLARE_OPERATORS_FOR_FLAGS(UseStream::Places)

// A named target of remote calls: a function (kind 1) or the slots and
// invokable methods of an object (kind 2).
struct RpcService
{
    enum Kind {
        FunctionService = 1,
        InstanceService = 2,
    };
    typedef std::function<QVariant(const QVariantList &args, const QVariantMap &kwargs)> Function;

    QString name;
    int kind = 0;
    Function function;
    QSharedPointer<QObject> instance;
};

// The service table shared by the endpoint and, as a copy taken when each
// peer is made, by its peers.
template<typename Base>
class RegisterServiceMixin : public Base
{
public:
    explicit RegisterServiceMixin(QObject *parent = nullptr)
        : Base(parent)
    {
    }

    template<typename T>
    void registerInstance(const QSharedPointer<T> &instance, const QString &name)
    {
        RpcService service;
        service.name = name;
        service.kind = RpcService::InstanceService;
        service.instance = instance.template staticCast<QObject>();
        services.insert(name, service);
        servicesChanged();
    }
    void registerFunctionService(const QString &name, const RpcService::Function &function)
    {
        RpcService service;
        service.name = name;
        service.kind = RpcService::FunctionService;
        service.function = function;
        services.insert(name, service);
        servicesChanged();
    }
    QMap<QString, RpcService> getServices() const { return services; }
    void setServices(const QMap<QString, RpcService> &services)
    {
        this->services = services;
        servicesChanged();
    }
    void clearServices()
    {
        services.clear();
        servicesChanged();
    }

protected:
    // After every change of the table (for whatever was derived from it).
    virtual void servicesChanged() { }

    QMap<QString, RpcService> services;
};

// A service object that takes its calls itself rather than through its
// meta-object.
class Callable : public QObject
{
    Q_OBJECT
public:
    explicit Callable(QObject *parent = nullptr);
    virtual QVariant call(const QString &methodName, const QVariantList &args, const QVariantMap &kwargs) = 0;
};

}  // namespace velrpc

Q_DECLARE_METATYPE(QSharedPointer<velrpc::RpcRemoteException>)

#endif  // VELRPC_BASE_H
