#ifndef VELRPC_PEER_H
#define VELRPC_PEER_H

#include <QtCore/qbytearray.h>
#include <QtCore/qobject.h>
#include <QtCore/qpointer.h>
#include <QtCore/qsharedpointer.h>
#include <QtCore/qstring.h>
#include <QtCore/qvariant.h>
#include "velrpc/base.h"

namespace ovix {
class DataChannel;
class VirtualChannel;
}  // namespace ovix

namespace velrpc {

class Rpc;
class Serialization;
class Peer;

struct Request
{
    QByteArray id;
    QString methodName;
    QVariantList args;
    QVariantMap kwargs;
    QVariantMap header;
    quint32 channel = 0;
    QByteArray rawSocket;

    bool isOk() const { return !id.isEmpty() && !methodName.isEmpty(); }
};

struct Response
{
    QByteArray id;
    QVariant result;
    QVariant exception;
    quint32 channel = 0;
    QByteArray rawSocket;

    bool isOk() const { return !id.isEmpty(); }
};

// A fresh random call id: a UUID's 36 characters without braces.
QByteArray makeCallId();

enum PacketKind {
    RequestPacket = 1,
    ResponsePacket = 2,
    InvalidPacket = 3,
};

// Both throw RpcSerializationException when the values cannot be packed.
QByteArray packRequest(const QSharedPointer<Serialization> &serialization, const Request &request);
QByteArray packResponse(const QSharedPointer<Serialization> &serialization, const Response &response);
// 1 for a request, 2 for a response, 3 for anything else. Never throws.
int unpackRequestOrResponse(const QSharedPointer<Serialization> &serialization, const QByteArray &packet,
                            Request *request, Response *response);

// The first registered use-stream type the value holds, or null.
QSharedPointer<UseStream> convertUseStream(const QVariant &value);
// Throws the error the value holds, as its registered class; returns when
// the value holds none.
void raiseRpcRemoteException(const QVariant &value);

class HeaderCallback
{
public:
    virtual ~HeaderCallback();
    virtual QVariantMap make(Peer *peer, const QString &methodName) = 0;
    virtual bool auth(Peer *peer, const QString &methodName, const QVariantMap &header) = 0;
};

class LoggingCallback
{
public:
    virtual ~LoggingCallback();
    virtual void calling(Peer *peer, const QString &methodName, const QVariantList &args,
                         const QVariantMap &kwargs) = 0;
    virtual void success(Peer *peer, const QString &methodName, const QVariantList &args,
                         const QVariantMap &kwargs, const QVariant &result) = 0;
    virtual void failed(Peer *peer, const QString &methodName, const QVariantList &args,
                        const QVariantMap &kwargs) = 0;
};

class PeerPrivate;
// One connected remote endpoint, talking over one data channel. Either side
// may call; every request received is served in its own coroutine.
class Peer : public RegisterServiceMixin<QObject>
{
    Q_OBJECT
public:
    Peer(const QString &name, const QSharedPointer<ovix::DataChannel> &channel, const QPointer<Rpc> &rpc);
    ~Peer() override;

    QString name() const;
    void setName(const QString &name);
    QString address() const;
    void setAddress(const QString &address);

    // Blocks the calling coroutine until the answer arrives. Throws the
    // RpcException family.
    QVariant call(const QString &methodName, const QVariantList &args, const QVariantMap &kwargs);
    QVariant call(const QString &methodName);
    QVariant call(const QString &methodName, const QVariant &a1);
    QVariant call(const QString &methodName, const QVariant &a1, const QVariant &a2);
    QVariant call(const QString &methodName, const QVariant &a1, const QVariant &a2, const QVariant &a3);
    QVariant call(const QString &methodName, const QVariant &a1, const QVariant &a2, const QVariant &a3,
                  const QVariant &a4);
    QVariant call(const QString &methodName, const QVariant &a1, const QVariant &a2, const QVariant &a3,
                  const QVariant &a4, const QVariant &a5);
    QVariant call(const QString &methodName, const QVariant &a1, const QVariant &a2, const QVariant &a3,
                  const QVariant &a4, const QVariant &a5, const QVariant &a6);
    QVariant call(const QString &methodName, const QVariant &a1, const QVariant &a2, const QVariant &a3,
                  const QVariant &a4, const QVariant &a5, const QVariant &a6, const QVariant &a7);
    QVariant call(const QString &methodName, const QVariant &a1, const QVariant &a2, const QVariant &a3,
                  const QVariant &a4, const QVariant &a5, const QVariant &a6, const QVariant &a7,
                  const QVariant &a8);
    QVariant call(const QString &methodName, const QVariant &a1, const QVariant &a2, const QVariant &a3,
                  const QVariant &a4, const QVariant &a5, const QVariant &a6, const QVariant &a7,
                  const QVariant &a8, const QVariant &a9);

    QSharedPointer<ovix::VirtualChannel> makeChannel();
    QSharedPointer<ovix::VirtualChannel> takeChannel(quint32 channelNumber);

    bool isOk() const;
    bool isActive() const;
    void shutdown();
    void close() { shutdown(); }

signals:
    void disconnected(velrpc::Peer *self);

protected:
    void servicesChanged() override;

private:
    PeerPrivate * const d_ptr;
    Q_DECLARE_PRIVATE(Peer)
    Q_DISABLE_COPY(Peer)
    friend class Rpc;
};

}  // namespace velrpc

#endif  // VELRPC_PEER_H
