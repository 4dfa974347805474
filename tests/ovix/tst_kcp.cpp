#include <QtTest/QtTest>
#include "common/coroutine_check.h"
#include "ovix/coroutine_utils.h"
#include "ovix/kcp.h"
#include "ovix/socket_server.h"

using namespace ovix;
using ovixtest::openDescriptors;
using ovixtest::runInCoroutine;

Q_DECLARE_METATYPE(ovix::KcpSocket::Mode)

namespace {

QByteArray pattern(int size, int seed)
{
    QByteArray data(size, Qt::Uninitialized);
    quint32 x = quint32(seed) * 2654435761u + 1;
    for (int i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        data[i] = char(x >> 24);
    }
    return data;
}

class EchoHandler : public BaseRequestHandler
{
protected:
    void handle() override
    {
        for (;;) {
            const QByteArray data = request->recv(4096);
            if (data.isEmpty() || request->sendall(data) != data.size())
                return;
        }
    }
};

} // namespace

class tst_Kcp : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void exchangesData_data();
    void exchangesData();
    void serverEchoes();

private:
    int fdsBefore = 0;
};

void tst_Kcp::init()
{
    fdsBefore = openDescriptors();
}

void tst_Kcp::cleanup()
{
    OVIX_VERIFY_CLEAN();
    QTRY_COMPARE(openDescriptors(), fdsBefore);
}

void tst_Kcp::exchangesData_data()
{
    QTest::addColumn<KcpSocket::Mode>("mode");
    QTest::addColumn<int>("size");
    QTest::newRow("internet, one byte") << KcpSocket::InternetLink << 1;
    QTest::newRow("internet, 1 MiB") << KcpSocket::InternetLink << 1024 * 1024;
    QTest::newRow("local network, 1 MiB") << KcpSocket::LocalNetworkLink << 1024 * 1024;
    QTest::newRow("same host, 1 MiB") << KcpSocket::SameHostLink << 1024 * 1024;
    QTest::newRow("high latency, 100 KiB") << KcpSocket::HighLatencyLink << 100 * 1024;
    QTest::newRow("fast, 100 KiB") << KcpSocket::FastLink << 100 * 1024;
}

void tst_Kcp::exchangesData()
{
    QFETCH(KcpSocket::Mode, mode);
    QFETCH(int, size);
    runInCoroutine([&] {
        QScopedPointer<KcpSocket> server(KcpSocket::createServer(HostAddress::LocalHost, 0, 10));
        QVERIFY(server);
        server->setMode(mode);
        QCOMPARE(server->state(), Socket::ListeningState);
        const quint16 port = server->localPort();
        QVERIFY(port != 0);
        QScopedPointer<KcpSocket> client(KcpSocket::createConnection(HostAddress::LocalHost, port));
        QVERIFY(client);
        client->setMode(mode);
        QCOMPARE(client->state(), Socket::ConnectedState);
        const QByteArray up = pattern(size, 1);
        const QByteArray down = pattern(size, 2);
        CoroutineGroup group;
        group.spawn([&] { QCOMPARE(client->sendall(up), size); });
        QScopedPointer<KcpSocket> peer(server->accept());
        QVERIFY(peer);
        QCOMPARE(peer->state(), Socket::ConnectedState);
        QCOMPARE(peer->mode(), mode);
        group.spawn([&] { QCOMPARE(peer->sendall(down), size); });
        QCOMPARE(peer->recvall(size), up);
        QCOMPARE(client->recvall(size), down);
        group.joinall();
        QVERIFY(client->close());
        QVERIFY(peer->recv(1).isEmpty());
        QCOMPARE(peer->errorString(), QStringLiteral("KcpSocket is not connected."));
    });
}

void tst_Kcp::serverEchoes()
{
    KcpServer<EchoHandler> server(HostAddress::LocalHost, 0);
    QVERIFY(server.start());
    const quint16 port = server.serverPort();
    QVERIFY(port != 0);
    QCOMPARE(server.serverSocket()->type(), Socket::KcpSocketType);
    QVERIFY(convertSocketLikeToKcpSocket(server.serverSocket()));
    runInCoroutine([&] {
        CoroutineGroup clients;
        int done = 0;
        for (int i = 0; i < 5; ++i) {
            clients.spawn([&, i] {
                QSharedPointer<SocketLike> c = asSocketLike(KcpSocket::createConnection(HostAddress::LocalHost, port));
                QVERIFY(c);
                QCOMPARE(c->fileno(), qintptr(-1));
                const QByteArray message = pattern(3000 + i, i);
                for (int round = 0; round < 3; ++round) {
                    QCOMPARE(c->sendall(message), message.size());
                    QCOMPARE(c->recvall(message.size()), message);
                }
                c->close();
                ++done;
            });
        }
        clients.joinall();
        QCOMPARE(done, 5);
        server.stop();
        QVERIFY(server.wait());
    });
}

QTEST_MAIN(tst_Kcp)
#include "tst_kcp.moc"
