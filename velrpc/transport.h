#ifndef VELRPC_TRANSPORT_H
#define VELRPC_TRANSPORT_H

#include <QtCore/qbytearray.h>
#include <QtCore/qpointer.h>
#include <QtCore/qsharedpointer.h>
#include <QtCore/qstring.h>

namespace ovix {
class DataChannel;
class SocketLike;
}  // namespace ovix

namespace velrpc {

class Rpc;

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
    virtual QSharedPointer<ovix::SocketLike> takeRawSocket(const QByteArray &connectionId);
    virtual bool canHandle(const QString &address) = 0;
    // Takes over a stream accepted by a server the application runs itself;
    // `preamble` receives the bytes read to tell what the stream carries.
    virtual bool handleRequest(QSharedPointer<ovix::SocketLike> stream, QByteArray &preamble);

    QPointer<Rpc> rpc;

private:
    Q_DISABLE_COPY(Transport)
};

}  // namespace velrpc

#endif  // VELRPC_TRANSPORT_H
