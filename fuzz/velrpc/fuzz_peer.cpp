// Feeds arbitrary bytes to a peer as one packet from its far side, then
// calls a method through the same link. The packet may be anything, a
// request for any method with any arguments included; whatever it is, the
// peer must stay up and answer the call that follows, and the packet must
// unpack to a request, a response or nothing without any fault.

#include <QtCore/QCoreApplication>
#include <QtCore/QVariant>
#include <cstdlib>
#include "ovix/coroutine.h"
#include "ovix/data_channel.h"
#include "velrpc/rpc.h"
#include "ovix/socket.h"

using namespace velrpc;

class Target : public QObject
{
    Q_OBJECT
public slots:
    int add(int a, int b) { return a + b; }
    QString echo(const QString &text) { return text; }
    QVariantMap keys(const QVariantMap &map) { return map; }
    void nothing() { }
};

static void quiet(QtMsgType, const QMessageLogContext &, const QString &) { }

struct Link
{
    QSharedPointer<Rpc> rpc;
    QSharedPointer<Peer> peer;
    QSharedPointer<ovix::DataChannel> theirs;
};

// A fresh link over TCP loopback for each input, so that every coroutine
// and buffer of it is gone again when the input is done.
static Link makeLink()
{
    Link link;
    link.rpc.reset(new Rpc());
    link.rpc->registerInstance(QSharedPointer<Target>::create(), "svc");
    QSharedPointer<ovix::Socket> server(ovix::Socket::createServer(ovix::HostAddress(ovix::HostAddress::LocalHost)));
    QSharedPointer<ovix::Socket> accepted;
    QSharedPointer<ovix::Coroutine> acceptor(ovix::Coroutine::spawn([&] { accepted.reset(server->accept()); }));
    QSharedPointer<ovix::Socket> client(
            ovix::Socket::createConnection(ovix::HostAddress(ovix::HostAddress::LocalHost), server->localPort()));
    acceptor->join();
    if (!client || !accepted)
        abort();
    QSharedPointer<ovix::DataChannel> ours(new ovix::SocketChannel(client, ovix::PositivePole));
    link.theirs.reset(new ovix::SocketChannel(accepted, ovix::NegativePole));
    link.peer.reset(new Peer("far", ours, link.rpc.data()));
    link.peer->setServices(link.rpc->getServices());
    return link;
}

static void exchange(const QByteArray &input)
{
    Link link = makeLink();
    const QSharedPointer<Serialization> s = link.rpc->serialization();

    Request request;
    Response response;
    if (unpackRequestOrResponse(s, input, &request, &response) < 1)
        abort();

    if (!input.isEmpty() && quint32(input.size()) <= link.theirs->maxPayloadSize())
        link.theirs->sendPacket(input);
    Request probe;
    probe.id = makeCallId();
    probe.methodName = "svc.add";
    probe.args = QVariantList { 2, 3 };
    link.theirs->sendPacket(packRequest(s, probe));
    while (true) {
        const QByteArray got = link.theirs->recvPacket();
        if (got.isEmpty())
            abort();
        Request r;
        Response answer;
        if (unpackRequestOrResponse(s, got, &r, &answer) == ResponsePacket && answer.id == probe.id) {
            if (answer.result.toInt() != 5)
                abort();
            break;
        }
    }
    if (!link.peer->isOk())
        abort();
    link.peer->shutdown();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int argc = 1;
    static char name[] = "fuzz_peer";
    static char *argv[] = { name, nullptr };
    static QCoreApplication *app = (qInstallMessageHandler(quiet), new QCoreApplication(argc, argv));
    (void) app;
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    QSharedPointer<ovix::Coroutine> c(ovix::Coroutine::spawn([input] { exchange(input); }));
    c->join();
    return 0;
}

#include "fuzz_peer.moc"
