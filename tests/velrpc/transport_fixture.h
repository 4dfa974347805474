#pragma once
// Transport tests: a transport that remembers the last server it made.
#include <QtCore/QPointer>
#include "ovix/socket_server.h"
#include "velrpc/rpc.h"
#include "velrpc/transport.h"

namespace velrpctest {

// Keeps the last server it made, so that a test can wait until it listens.
template<typename Base>
class Recording : public Base
{
public:
    explicit Recording(velrpc::Rpc *rpc)
        : Base(QPointer<velrpc::Rpc>(rpc))
    {
    }
    QSharedPointer<ovix::BaseStreamServer> createServer(const QString &address, const ovix::HostAddress &host,
                                                        quint16 port) override
    {
        const QSharedPointer<ovix::BaseStreamServer> server = Base::createServer(address, host, port);
        last = server;
        return server;
    }
    bool listening() const
    {
        const QSharedPointer<ovix::BaseStreamServer> server = last.toStrongRef();
        return server && server->started.isSet();
    }
    QWeakPointer<ovix::BaseStreamServer> last;
};

} // namespace velrpctest
