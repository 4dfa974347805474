#pragma once

// Two endpoints linked over TCP or KCP on loopback, with services on the
// second that receive the file or tree they are called with. Run connect()
// in a coroutine.

#include "ovix/kcp.h"
#include "rpc_link.h"
#include "velrpc/senddir.h"
#include "velrpc/sendfile.h"

namespace velrpctest {

enum CallTransport {
    OverTcp,
    OverKcp,
};

struct CallLink
{
    // "takeFile" and "takeTree" write what they are given below `root`.
    explicit CallLink(const QString &root)
        : a(new velrpc::Rpc())
        , b(new velrpc::Rpc())
    {
        b->registerFunctionService(QStringLiteral("takeFile"), [root](const QVariantList &args, const QVariantMap &) {
            const QSharedPointer<velrpc::RpcFile> file = args.value(0).value<QSharedPointer<velrpc::RpcFile>>();
            return QVariant(file && file->writeToPath(root + QLatin1Char('/') + file->name()));
        });
        b->registerFunctionService(QStringLiteral("takeTree"), [root](const QVariantList &args, const QVariantMap &) {
            const QSharedPointer<velrpc::RpcDir> dir = args.value(0).value<QSharedPointer<velrpc::RpcDir>>();
            return QVariant(dir && dir->writeToPath(root));
        });
    }
    ~CallLink()
    {
        toB.reset();
        a->shutdown();
        b->shutdown();
    }

    // Entry lists of large trees need packets past the default 64 KiB.
    bool connect(CallTransport transport, quint32 maxPacketSize)
    {
        if (transport == OverTcp) {
            const rpctest::StreamPair streams = rpctest::makeStreams(rpctest::TcpLink);
            if (!streams.first)
                return false;
            return handshake(streams.first, [streams] { return streams.second; }, maxPacketSize);
        }
        kcpServer.reset(ovix::KcpSocket::createServer(ovix::HostAddress::LocalHost, 0, 10));
        if (!kcpServer)
            return false;
        QSharedPointer<ovix::KcpSocket> client(
                ovix::KcpSocket::createConnection(ovix::HostAddress::LocalHost, kcpServer->localPort()));
        if (!client)
            return false;
        // The listening socket hands out the connection once the first
        // datagram of the handshake has arrived.
        QSharedPointer<ovix::KcpSocket> server = kcpServer;
        return handshake(ovix::asSocketLike(client),
                         [server] {
                             ovix::KcpSocket *accepted = server->accept();
                             return accepted ? ovix::asSocketLike(accepted) : QSharedPointer<ovix::SocketLike>();
                         },
                         maxPacketSize);
    }

    QSharedPointer<velrpc::Rpc> a;
    QSharedPointer<velrpc::Rpc> b;
    QSharedPointer<velrpc::Peer> toB;
    QSharedPointer<ovix::KcpSocket> kcpServer;

private:
    bool handshake(QSharedPointer<ovix::SocketLike> dialed,
                   const std::function<QSharedPointer<ovix::SocketLike>()> &accept, quint32 maxPacketSize)
    {
        QSharedPointer<ovix::SocketChannel> channelA(new ovix::SocketChannel(dialed, ovix::PositivePole));
        channelA->setMaxPacketSize(maxPacketSize);
        QSharedPointer<velrpc::Peer> toA;
        QSharedPointer<ovix::Coroutine> other(ovix::Coroutine::spawn([&] {
            const QSharedPointer<ovix::SocketLike> accepted = accept();
            if (!accepted)
                return;
            QSharedPointer<ovix::SocketChannel> channelB(new ovix::SocketChannel(accepted, ovix::NegativePole));
            channelB->setMaxPacketSize(maxPacketSize);
            toA = b->preparePeer(channelB, QString(), QStringLiteral("test://a"));
        }));
        toB = a->preparePeer(channelA, QString(), QStringLiteral("test://b"));
        other->join();
        return toB && toA;
    }
};

}  // namespace velrpctest

Q_DECLARE_METATYPE(velrpctest::CallTransport)
