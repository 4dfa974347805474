/*
 * Tests the velrpc Rpc layer from both ends: name helpers, argument and result conversion over
 * memory and TCP links, error replies, the kinds of services, handshakes, merged connects, the
 * peer registry and the header and logging callbacks. Endpoints builds two unconnected Rpc
 * objects, with b serving a Service under "svc". Most tests connect a to b inside runInCoroutine
 * with rpctest::connectEndpoints. They then call through link.toB, the peer on a's side, while
 * link.toA is b's peer that answers. QTest runs cleanup after every test function.
 */
#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>
#include "common/coroutine_check.h"
#include "rpc_link.h"
#include "velrpc/rpc.h"

using namespace velrpc;
using ovixtest::runInCoroutine;

namespace test {

// Can be registered with registerClass; it carries a key, a state map of x and y, and a way to
// rebuild itself from that map. It travels as QSharedPointer<test::Spot> in call arguments and
// results.
class Spot
{
public:
    static QString velrpcKey() { return QStringLiteral("test.Spot"); }
    QVariantMap saveState() { return QVariantMap { { "x", x }, { "y", y } }; }
    // A missing key reads as 0, because toInt on an invalid QVariant gives 0. The method accepts
    // any map and always returns true.
    bool restoreState(const QVariantMap &state)
    {
        x = state.value("x").toInt();
        y = state.value("y").toInt();
        return true;
    }
    int x = 0;
    int y = 0;
};

}  // namespace test

// Lets QVariant hold the shared Spot pointer and lets QTest use LinkKind as a data column.
Q_DECLARE_METATYPE(QSharedPointer<test::Spot>)
Q_DECLARE_METATYPE(rpctest::LinkKind)

// No meta-type: a method returning it cannot be answered.
struct Opaque
{
    int v = 0;
};

// Its public slots are what "svc.<name>" calls reach on endpoint b. touched records the value
// passed to touch, and rpc must be set before whoCalls runs.
class Service : public QObject
{
    Q_OBJECT
public:
    int touched = 0;
    QPointer<Rpc> rpc;

public slots:
    int add(int a, int b) { return a + b; }
    QString echo(const QString &text) { return text; }
    QDateTime later(const QDateTime &t, int secs) { return t.addSecs(secs); }
    // Prepending each element reverses the order, e.g. [1, "two", 3.5] becomes [3.5, "two", 1].
    QVariantList reversed(const QVariantList &list)
    {
        QVariantList result;
        for (const QVariant &v : list)
            result.prepend(v);
        return result;
    }
    // Keys from b overwrite those from a. With m1 {a:1, b:"x"} and m2 {b:"y", c:[1]}, the result
    // is {a:1, b:"y", c:[1]}.
    QVariantMap merged(const QVariantMap &a, const QVariantMap &b)
    {
        QVariantMap result = a;
        for (auto it = b.begin(); it != b.end(); ++it)
            result.insert(it.key(), it.value());
        return result;
    }
    // Always builds a new object rather than changing the argument. spot(1,2) with dx 10 gives
    // (11,2); a null pointer with dx 1 gives (1,-1).
    QSharedPointer<test::Spot> moved(const QSharedPointer<test::Spot> &spot, int dx)
    {
        auto result = QSharedPointer<test::Spot>::create();
        result->x = (spot ? spot->x : 0) + dx;
        result->y = spot ? spot->y : -1;
        return result;
    }
    void touch(int v) { touched = v; }
    // Opaque has no meta-type, so dispatch answers with "unknown return type: Opaque" instead of a
    // value.
    Opaque opaque() { return Opaque(); }
    // Reads the calling peer and the "token" header, which exist only while a call is being
    // served. It joins them with "/", and the name part is empty if there is no current peer.
    QString whoCalls()
    {
        const QPointer<Peer> peer = rpc->getCurrentPeer();
        return (peer ? peer->name() : QString()) + "/" + rpc->getRpcHeader().value("token").toString();
    }
    // The Headers callback refuses any method ending in "secret", so in headersAndCurrentPeer this
    // slot is never reached.
    int secret() { return 1; }
};

// Gets only the part after the service name, e.g. "product" for "calc.product". Any name other
// than "sum" throws, and the caller receives the thrown text as the error message.
class Calculator : public Callable
{
    Q_OBJECT
public:
    QVariant call(const QString &methodName, const QVariantList &args, const QVariantMap &) override
    {
        if (methodName == "sum")
            return args.value(0).toInt() + args.value(1).toInt();
        throw RpcRemoteException("no " + methodName);
    }
};

// Drops every service of the peer serving it, itself included, while it
// answers.
class Leaver : public QObject
{
    Q_OBJECT
public:
    // The flag is set here and cleared in the destructor, so the test can see when the last
    // reference to the service is gone.
    explicit Leaver(bool *alive)
        : alive(alive)
    {
        *alive = true;
    }
    ~Leaver() override { *alive = false; }
    QPointer<Peer> peer;

public slots:
    // The test expects "left". That shows the instance outlives clearServices until this slot has
    // returned, and is destroyed only afterwards.
    QString leave()
    {
        peer->clearServices();
        return *alive ? name : QString("gone");
    }

private:
    bool *alive;
    QString name = "left";
};

// Replaces "svc" in callsFollowServiceChanges; the "other" prefix shows which service answered.
class OtherService : public QObject
{
    Q_OBJECT
public slots:
    QString echo(const QString &text) { return "other " + text; }
};

// make attaches the token t0k to each outgoing call, and auth accepts a call only with that token.
class Headers : public HeaderCallback
{
public:
    QVariantMap make(Peer *, const QString &) override { return QVariantMap { { "token", "t0k" } }; }
    bool auth(Peer *, const QString &methodName, const QVariantMap &header) override
    {
        // "svc.whoCalls" carrying t0k passes; "svc.secret" fails on its name even with the right
        // token.
        return header.value("token") == "t0k" && !methodName.endsWith("secret");
    }
};

// Keeps one line per callback, so headersAndCurrentPeer can check both their order and their text.
class Log : public LoggingCallback
{
public:
    void calling(Peer *, const QString &methodName, const QVariantList &, const QVariantMap &) override
    {
        lines.append("calling " + methodName);
    }
    void success(Peer *, const QString &methodName, const QVariantList &, const QVariantMap &,
                 const QVariant &result) override
    {
        lines.append("success " + methodName + " " + result.toString());
    }
    void failed(Peer *, const QString &methodName, const QVariantList &, const QVariantMap &) override
    {
        lines.append("failed " + methodName);
    }
    QStringList lines;
};

namespace {

// Both Rpc objects start unconnected. Only b registers the Service, so calls from a to b reach it.
struct Endpoints
{
    Endpoints()
        : a(new Rpc())
        , b(new Rpc())
        , service(new Service())
    {
        // whoCalls dereferences rpc, so it must point at b, the side that serves the call.
        service->rpc = b.data();
        b->registerInstance(service, "svc");
    }
    QSharedPointer<Rpc> a;
    QSharedPointer<Rpc> b;
    QSharedPointer<Service> service;
};

QSharedPointer<test::Spot> spot(int x, int y)
{
    auto s = QSharedPointer<test::Spot>::create();
    s->x = x;
    s->y = y;
    return s;
}

// Packing the value inside a one-element list lets results be compared by their encoded bytes. Two
// Spot pointers with equal fields then compare equal even though the pointers differ.
QByteArray packed(const QVariant &v)
{
    return MessagePackSerialization().pack(QVariantList { v });
}

}  // namespace

class tst_Rpc : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup() { OVIX_VERIFY_CLEAN(); }
    void removeNamespace_data();
    void removeNamespace();
    void metaTypeOfFindsRegisteredNames();
    void methodsOfEverySignature_data();
    void methodsOfEverySignature();
    void argumentsAreReleasedAfterTheCall();
    void dispatchErrors_data();
    void dispatchErrors();
    void callableAndFunctionServices();
    void callsFollowServiceChanges();
    void handshake_data();
    void handshake();
    void connectMergesConcurrentAttempts();
    void dialingItselfEndsWithNoPeer();
    void registryAndShutdown();
    void headersAndCurrentPeer();
};

// Runs once before every other test, so the Spot type is registered for metaTypeOf and for the
// calls.
void tst_Rpc::initTestCase()
{
    registerClass<test::Spot>();
}

// Qualifiers are stripped inside template arguments as well, at any depth. A name with an unclosed
// '<' is returned unchanged.
void tst_Rpc::removeNamespace_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");
    QTest::newRow("plain") << "int" << "int";
    QTest::newRow("namespaced") << "velrpc::RpcFile" << "RpcFile";
    QTest::newRow("nested namespaces") << "a::b::C" << "C";
    QTest::newRow("template") << "QSharedPointer<velrpc::RpcFile>" << "QSharedPointer<RpcFile>";
    QTest::newRow("both sides") << "ns::Box<ns::Inner>" << "Box<Inner>";
    QTest::newRow("nested template") << "A<b::B<c::C>>" << "A<B<C>>";
    QTest::newRow("unclosed") << "QList<ns::X" << "QList<ns::X";
}

void tst_Rpc::removeNamespace()
{
    QFETCH(QString, name);
    QFETCH(QString, expected);
    QCOMPARE(velrpc::removeNamespace(name), expected);
}

// Spaces inside the brackets and a missing namespace still resolve to the registered Spot type; a
// type without a meta-type yields 0.
void tst_Rpc::metaTypeOfFindsRegisteredNames()
{
    QCOMPARE(metaTypeOf("int"), int(QMetaType::Int));
    QCOMPARE(metaTypeOf("QVariantMap"), int(QMetaType::QVariantMap));
    QCOMPARE(metaTypeOf("void"), int(QMetaType::Void));
    const int spotType = qMetaTypeId<QSharedPointer<test::Spot>>();
    QCOMPARE(metaTypeOf("QSharedPointer<test::Spot>"), spotType);
    QCOMPARE(metaTypeOf("QSharedPointer< test::Spot >"), spotType);
    QCOMPARE(metaTypeOf("QSharedPointer<Spot>"), spotType);
    QCOMPARE(metaTypeOf("Opaque"), 0);
}

// Each case is added once per link kind, with row names such as "tcp int" and "memory int".
void tst_Rpc::methodsOfEverySignature_data()
{
    QTest::addColumn<rpctest::LinkKind>("kind");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QVariantList>("args");
    QTest::addColumn<QVariant>("expected");
    // A fixed UTC instant; later should return it moved by 60 seconds.
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(1577934245123, Qt::UTC);
    const QVariantMap m1 { { "a", 1 }, { "b", "x" } };
    const QVariantMap m2 { { "b", "y" }, { "c", QVariantList { 1 } } };
    const QVariantMap merged { { "a", 1 }, { "b", "y" }, { "c", QVariantList { 1 } } };
    for (const rpctest::LinkKind kind : { rpctest::TcpLink, rpctest::MemoryLink }) {
        const char *link = kind == rpctest::TcpLink ? "tcp" : "memory";
        // QTest::newRow returns a reference, so the lambda hands back its address for the rows
        // below to stream into.
        auto row = [&](const char *name) { return &QTest::newRow(qPrintable(QString("%1 %2").arg(link, name))); };
        *row("int") << kind << "svc.add" << QVariantList { 2, 3 } << QVariant(5);
        *row("string") << kind << "svc.echo" << QVariantList { "héllo" } << QVariant("héllo");
        *row("date-time") << kind << "svc.later" << QVariantList { t, 60 } << QVariant(t.addSecs(60));
        *row("list") << kind << "svc.reversed" << QVariantList { QVariant(QVariantList { 1, "two", 3.5 }) }
                     << QVariant(QVariantList { 3.5, "two", 1 });
        *row("map") << kind << "svc.merged" << QVariantList { m1, m2 } << QVariant(merged);
        *row("registered type") << kind << "svc.moved" << QVariantList { QVariant::fromValue(spot(1, 2)), 10 }
                                << QVariant::fromValue(spot(11, 2));
        *row("null registered object") << kind << "svc.moved"
                                       << QVariantList { QVariant::fromValue(QSharedPointer<test::Spot>()), 1 }
                                       << QVariant::fromValue(spot(1, -1));
        *row("void") << kind << "svc.touch" << QVariantList { 7 } << QVariant();
        *row("numeric text to int") << kind << "svc.add" << QVariantList { "12", 1 } << QVariant(13);
        *row("null to int") << kind << "svc.add" << QVariantList { QVariant(), 2 } << QVariant(2);
        *row("extra name part") << kind << "svc.add.more" << QVariantList { 1, 1 } << QVariant(2);
    }
}

// Comparing hex strings of the packed values makes a failure print both encodings. It also makes
// Spot results match by content.
void tst_Rpc::methodsOfEverySignature()
{
    QFETCH(rpctest::LinkKind, kind);
    QFETCH(QString, method);
    QFETCH(QVariantList, args);
    QFETCH(QVariant, expected);
    Endpoints e;
    runInCoroutine([&] {
        const rpctest::Link link = rpctest::connectEndpoints(kind, e.a.data(), e.b.data());
        QVERIFY(link.toB);
        const QVariant result = link.toB->call(method, args, QVariantMap());
        QCOMPARE(packed(result).toHex(), packed(expected).toHex());
    });
    // Only the void row has a side effect; it is read after the coroutine has finished.
    if (method == "svc.touch")
        QCOMPARE(e.service->touched, 7);
}

// The caller's side keeps nothing of a call's arguments once it returned.
void tst_Rpc::argumentsAreReleasedAfterTheCall()
{
    Endpoints e;
    runInCoroutine([&] {
        const rpctest::Link link = rpctest::connectEndpoints(rpctest::MemoryLink, e.a.data(), e.b.data());
        QVERIFY(link.toB);
        QWeakPointer<test::Spot> weak;
        {
            const QSharedPointer<test::Spot> s = spot(1, 2);
            weak = s;
            const QVariant result = link.toB->call("svc.moved", QVariant::fromValue(s), 3);
            // moved adds dx to x: 1 + 3 gives 4.
            QCOMPARE(result.value<QSharedPointer<test::Spot>>()->x, 4);
        }
        QVERIFY(weak.isNull());
    });
}

// Unknown services, and a bare service name, get a generic message. Method problems get specific
// ones. Ten arguments report "too many arguments." rather than a count mismatch, so that check
// comes first. deleteLater and destroyed, which come from QObject itself, are not callable.
void tst_Rpc::dispatchErrors_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QVariantList>("args");
    QTest::addColumn<QString>("message");
    QTest::newRow("service name alone") << "svc" << QVariantList() << "remote peer throw an exception.";
    QTest::newRow("unknown service") << "nosuch.add" << QVariantList { 1, 2 } << "remote peer throw an exception.";
    QTest::newRow("unknown method") << "svc.nosuch" << QVariantList() << "method not found.";
    QTest::newRow("empty method") << "svc." << QVariantList() << "method not found.";
    QTest::newRow("QObject's own") << "svc.deleteLater" << QVariantList() << "method not found.";
    QTest::newRow("QObject's signal") << "svc.destroyed" << QVariantList() << "method not found.";
    QTest::newRow("too many") << "svc.add" << QVariantList { 1, 2, 3 }
                              << "the size of past args do not match the parameter count of method.";
    QTest::newRow("too few") << "svc.add" << QVariantList { 1 }
                             << "the size of past args do not match the parameter count of method.";
    QTest::newRow("list to int") << "svc.add" << QVariantList { QVariantList { 1 }, 2 }
                                 << "the parameter a with type int can not accept the past argument.";
    QTest::newRow("text to int") << "svc.add" << QVariantList { 1, "two" }
                                 << "the parameter b with type int can not accept the past argument.";
    QTest::newRow("map to object") << "svc.moved" << QVariantList { QVariantMap { { "x", 1 } }, 1 }
                                   << "the parameter spot with type QSharedPointer<test::Spot> can not accept the "
                                      "past argument.";
    QTest::newRow("ten arguments") << "svc.add" << QVariantList { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 }
                                   << "too many arguments.";
    QTest::newRow("unknown return type") << "svc.opaque" << QVariantList() << "unknown return type: Opaque";
}

// After each failure, the serving peer must still report isOk and answer a normal call. So an
// error reply leaves the link usable.
void tst_Rpc::dispatchErrors()
{
    QFETCH(QString, method);
    QFETCH(QVariantList, args);
    QFETCH(QString, message);
    Endpoints e;
    runInCoroutine([&] {
        const rpctest::Link link = rpctest::connectEndpoints(rpctest::MemoryLink, e.a.data(), e.b.data());
        QVERIFY(link.toB);
        try {
            link.toB->call(method, args, QVariantMap());
            QFAIL("the call succeeded");
        } catch (const RpcRemoteException &error) {
            QCOMPARE(error.what(), message);
        }
        QVERIFY(link.toA->isOk());
        QCOMPARE(link.toB->call("svc.add", 1, 2).toInt(), 3);
    });
}

// "calc" is a Callable held by a shared pointer; "fn" is a plain function service.
void tst_Rpc::callableAndFunctionServices()
{
    Endpoints e;
    e.b->registerInstance(QSharedPointer<Calculator>::create(), "calc");
    e.b->registerFunctionService("fn", [](const QVariantList &args, const QVariantMap &kwargs) {
        return QVariant(args.value(0).toInt() * kwargs.value("times", 1).toInt());
    });
    runInCoroutine([&] {
        const rpctest::Link link = rpctest::connectEndpoints(rpctest::MemoryLink, e.a.data(), e.b.data());
        QVERIFY(link.toB);
        QCOMPARE(link.toB->call("calc.sum", 4, 5).toInt(), 9);
        try {
            link.toB->call("calc.product", 4, 5);
            QFAIL("the call succeeded");
        } catch (const RpcRemoteException &error) {
            QCOMPARE(error.what(), QString("no product"));
        }
        // The function gets the positional and keyword arguments as passed: 6 times 7 gives 42.
        QCOMPARE(link.toB->call("fn", QVariantList { 6 }, QVariantMap { { "times", 7 } }).toInt(), 42);
        // Any name that begins with "fn." reaches the function too; without "times" the factor
        // defaults to 1, giving 6.
        QCOMPARE(link.toB->call("fn.anything", 6).toInt(), 6);
    });
}

// A name is worked out once per peer; whatever changes its services
// afterwards decides the next call.
void tst_Rpc::callsFollowServiceChanges()
{
    Endpoints e;
    runInCoroutine([&] {
        const rpctest::Link link = rpctest::connectEndpoints(rpctest::MemoryLink, e.a.data(), e.b.data());
        QVERIFY(link.toB);
        // The service changes below are made on this peer, b's side of the link, not on e.b.
        Peer *serving = link.toA.data();
        QCOMPARE(link.toB->call("svc.echo", "a").toString(), QString("a"));
        QCOMPARE(link.toB->call("svc.add", 1, 2).toInt(), 3);
        // Argument checks still run on calls after the name has already been resolved
        // successfully.
        try {
            link.toB->call("svc.add", 1);
            QFAIL("the call succeeded");
        } catch (const RpcRemoteException &error) {
            QCOMPARE(error.what(), QString("the size of past args do not match the parameter count of method."));
        }
        try {
            link.toB->call("svc.add", QVariantList { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 }, QVariantMap());
            QFAIL("the call succeeded");
        } catch (const RpcRemoteException &error) {
            QCOMPARE(error.what(), QString("too many arguments."));
        }

        // Registering under a name that already exists replaces the service, so the next echo
        // reaches OtherService.
        serving->registerInstance(QSharedPointer<OtherService>::create(), "svc");
        QCOMPARE(link.toB->call("svc.echo", "a").toString(), QString("other a"));
        // With no services left, "svc" is unknown and gets the generic message.
        serving->clearServices();
        try {
            link.toB->call("svc.echo", "a");
            QFAIL("the call succeeded");
        } catch (const RpcRemoteException &error) {
            QCOMPARE(error.what(), QString("remote peer throw an exception."));
        }
        // A function service under "svc" takes every "svc.*" call, echo included.
        serving->registerFunctionService("svc", [](const QVariantList &args, const QVariantMap &) {
            return QVariant("function " + args.value(0).toString());
        });
        QCOMPARE(link.toB->call("svc.echo", "a").toString(), QString("function a"));
        // Copying b's own registry back restores the original Service.
        serving->setServices(e.b->getServices());
        QCOMPARE(link.toB->call("svc.echo", "a").toString(), QString("a"));

        bool alive = false;
        // After the local reset, the peer's registration holds the only reference to the Leaver,
        // and watch tracks its deletion.
        QSharedPointer<Leaver> leaver(new Leaver(&alive));
        leaver->peer = serving;
        serving->registerInstance(leaver, "leaver");
        const QPointer<Leaver> watch(leaver.data());
        leaver.reset();
        // leave clears every service, itself included, yet still answers "left". Afterwards both
        // the flag and the QPointer show the object is gone.
        QCOMPARE(link.toB->call("leaver.leave").toString(), QString("left"));
        QVERIFY(!alive);
        QVERIFY(!watch);
        // "svc" was cleared along with "leaver", so this call fails.
        try {
            link.toB->call("svc.echo", "a");
            QFAIL("the call succeeded");
        } catch (const RpcRemoteException &) {
        }
    });
}

// A reply is accepted only if it names a peer other than our own "alpha", and that name must match
// the expected one when one is given. An empty map is refused, and so is a closed channel.
void tst_Rpc::handshake_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("expectedName");
    QTest::addColumn<bool>("accepted");
    const auto header = [](const QString &name) {
        return MessagePackSerialization().pack(QVariantMap { { "peer_name", name }, { "version", 1 } });
    };
    QTest::newRow("accepted") << header("beta") << QString() << true;
    QTest::newRow("expected name") << header("beta") << "beta" << true;
    QTest::newRow("mismatched name") << header("beta") << "gamma" << false;
    QTest::newRow("own name") << header("alpha") << QString() << false;
    QTest::newRow("empty map") << MessagePackSerialization().pack(QVariantMap()) << QString() << false;
    QTest::newRow("closed") << QByteArray() << QString() << false;
}

void tst_Rpc::handshake()
{
    QFETCH(QByteArray, reply);
    QFETCH(QString, expectedName);
    QFETCH(bool, accepted);
    // kcpMode is not set on the builder, so the default InternetLink is expected.
    QSharedPointer<Rpc> rpc = Rpc::builder(MessagePack).myPeerName("alpha").keepaliveTimeout(0.5f).create();
    QCOMPARE(rpc->keepaliveTimeout(), 0.5f);
    QCOMPARE(int(rpc->kcpMode()), int(ovix::KcpSocket::InternetLink));
    QSignalSpy spy(rpc.data(), &Rpc::newPeer);
    runInCoroutine([&] {
        const rpctest::StreamPair streams = rpctest::makeStreams(rpctest::MemoryLink);
        // The two channel ends use opposite poles on a pair of in-memory streams.
        QSharedPointer<ovix::DataChannel> ours(new ovix::SocketChannel(streams.first, ovix::PositivePole));
        QSharedPointer<ovix::DataChannel> theirs(new ovix::SocketChannel(streams.second, ovix::NegativePole));
        // Plays the remote side: reads our header, checks it, then replies or aborts.
        QSharedPointer<ovix::Coroutine> far(ovix::Coroutine::spawn([&] {
            const QByteArray header = theirs->recvPacket();
            // Our header must match this fixed encoding byte for byte; it holds the peer_name key
            // with "alpha" and the version key.
            QCOMPARE(header.toHex(), (QByteArray::fromHex("82a9") + "peer_name" + QByteArray::fromHex("a5") + "alpha"
                                      + QByteArray::fromHex("a7") + "version" + QByteArray::fromHex("01"))
                                             .toHex());
            if (reply.isEmpty())
                theirs->abort();
            else
                theirs->sendPacket(reply);
        }));
        // preparePeer returns a null pointer when the handshake is refused. On success the new
        // peer is registered under the remote name.
        const QSharedPointer<Peer> peer = rpc->preparePeer(ours, expectedName, "mem://beta");
        // Joining first makes sure the remote side's checks have run before the result is
        // compared.
        far->join();
        QCOMPARE(bool(peer), accepted);
        if (peer) {
            QCOMPARE(peer->name(), QString("beta"));
            QCOMPARE(peer->address(), QString("mem://beta"));
            QCOMPARE(rpc->get("beta"), peer);
        } else {
            QVERIFY(rpc->getAllPeers().isEmpty());
        }
    });
    // newPeer arrives only once the event loop runs, so the test waits for it outside the
    // coroutine before shutting down.
    if (accepted) {
        QVERIFY(ovixtest::runLoopUntil([&] { return spy.count() == 1; }));
        rpc->shutdown();
    }
}

// Starting the same address twice succeeds both times, yet the transport serves only once. A
// scheme with no transport fails and logs a warning.
void tst_Rpc::connectMergesConcurrentAttempts()
{
    Endpoints e;
    rpctest::TestTransport *server = rpctest::addTestTransport(e.b.data());
    rpctest::TestTransport *client = rpctest::addTestTransport(e.a.data());
    QVERIFY(e.b->startServer("test://127.0.0.1:0"));
    QVERIFY(e.b->startServer("test://127.0.0.1:0"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("rpc does not support transport for"));
    QVERIFY(!e.b->startServer("nope://127.0.0.1:1"));
    // Port 0 lets the transport pick a port, which is read once it is bound.
    QVERIFY(ovixtest::runLoopUntil([&] { return server->boundPort != 0; }));
    QCOMPARE(server->serves, 1);
    const QString address = QString("test://127.0.0.1:%1").arg(server->boundPort);

    runInCoroutine([&] {
        QSharedPointer<Peer> first;
        // The first connect runs in its own coroutine; msleep(0) yields so it is under way before
        // the second one starts.
        QSharedPointer<ovix::Coroutine> other(ovix::Coroutine::spawn([&] { first = e.a->connect(address); }));
        ovix::Coroutine::msleep(0);
        QVERIFY(e.a->isConnecting(address));
        // The second attempt waits for the first and gets the same peer, so the client dials only
        // once.
        const QSharedPointer<Peer> second = e.a->connect(address);
        other->join();
        QVERIFY(first);
        QCOMPARE(second, first);
        QCOMPARE(client->connects, 1);
        QVERIFY(!e.a->isConnecting(address));
        QCOMPARE(e.a->address(e.b->myPeerName()), address);
        // Known by name now, and by address.
        QCOMPARE(e.a->connect(e.b->myPeerName()), first);
        QCOMPARE(e.a->connect(address), first);
        QCOMPARE(client->connects, 1);
        QCOMPARE(first->call("svc.add", 20, 22).toInt(), 42);
        QCOMPARE(e.b->getAllPeerNames(), QStringList { e.a->myPeerName() });

        // An address without a scheme and an unsupported scheme both yield a null peer.
        QVERIFY(!e.a->connect("no slashes"));
        QVERIFY(!e.a->connect("nope://127.0.0.1:1"));
    });
    // The duplicate start left one server, so one result comes back, and a second stop of that
    // address fails.
    QCOMPARE(e.b->stopServers(), QList<bool> { true });
    QVERIFY(!e.b->stopServer("test://127.0.0.1:0"));
}

// Both ends of this connection belong to the same Rpc, and the same-name message is expected
// twice.
void tst_Rpc::dialingItselfEndsWithNoPeer()
{
    QSharedPointer<Rpc> rpc(new Rpc());
    rpctest::TestTransport *transport = rpctest::addTestTransport(rpc.data());
    QVERIFY(rpc->startServer("test://127.0.0.1:0"));
    QVERIFY(ovixtest::runLoopUntil([&] { return transport->boundPort != 0; }));
    QTest::ignoreMessage(QtInfoMsg, "Rpc::preparePeer() got a remote peer with the same of my peer name.");
    QTest::ignoreMessage(QtInfoMsg, "Rpc::preparePeer() got a remote peer with the same of my peer name.");
    runInCoroutine([&] {
        QVERIFY(!rpc->connect(QString("test://127.0.0.1:%1").arg(transport->boundPort)));
        // Waits for the accepting handlers to finish before the registry is checked for leftover
        // peers.
        transport->handlers.joinall();
    });
    QVERIFY(rpc->getAllPeers().isEmpty());
    rpc->shutdown();
}

// With two links to the same name, get prefers the newer peer. After that peer shuts down it is
// still listed, but get and isConnected fall back to the older one.
void tst_Rpc::registryAndShutdown()
{
    Endpoints e;
    runInCoroutine([&] {
        const rpctest::Link older = rpctest::connectEndpoints(rpctest::MemoryLink, e.a.data(), e.b.data());
        const rpctest::Link newer = rpctest::connectEndpoints(rpctest::TcpLink, e.a.data(), e.b.data());
        QVERIFY(older.toB && newer.toB);
        const QString name = e.b->myPeerName();
        QCOMPARE(e.a->getAllPeerNames(), QStringList({ name, name }));
        QCOMPARE(e.a->get(name), newer.toB);
        QCOMPARE(e.a->getAll(name).size(), 2);
        // A peer that shut down but is still listed is skipped.
        newer.toB->shutdown();
        QCOMPARE(e.a->getAll(name).size(), 2);
        QCOMPARE(e.a->get(name), older.toB);
        QVERIFY(e.a->isConnected(name));
    });
    // The shut-down peer leaves the list only once the event loop has run.
    QVERIFY(ovixtest::runLoopUntil([&] { return e.a->getAllPeers().size() == 1; }));
    // Shutting a down clears its registry at once; b notices its peer is gone later, through the
    // event loop.
    e.a->shutdown();
    QVERIFY(e.a->getAllPeers().isEmpty());
    QVERIFY(!e.a->isConnected(e.b->myPeerName()));
    QVERIFY(!e.a->get(e.b->myPeerName()));
    QVERIFY(ovixtest::runLoopUntil([&] { return e.b->getAllPeers().isEmpty(); }));
}

// Both sides use Headers, so a's make supplies the token that b's auth checks. Only b, the serving
// side, logs.
void tst_Rpc::headersAndCurrentPeer()
{
    Endpoints e;
    const QSharedPointer<Headers> headers(new Headers());
    const QSharedPointer<Log> log(new Log());
    e.a->setHeaderCallback(headers);
    e.b->setHeaderCallback(headers);
    e.b->setLoggingCallback(log);
    runInCoroutine([&] {
        const rpctest::Link link = rpctest::connectEndpoints(rpctest::MemoryLink, e.a.data(), e.b.data());
        QVERIFY(link.toB);
        QCOMPARE(link.toB->call("svc.whoCalls").toString(), e.a->myPeerName() + "/t0k");
        // The current peer and the header are cleared once the call has been answered.
        QVERIFY(!e.b->getCurrentPeer());
        QVERIFY(e.b->getRpcHeader().isEmpty());
        try {
            link.toB->call("svc.nosuch");
        } catch (const RpcRemoteException &) {
        }
        // A call to an unknown method logs "calling" and then "failed", never "success".
        QCOMPARE(log->lines, QStringList({ "calling svc.whoCalls", "success svc.whoCalls " + e.a->myPeerName() + "/t0k",
                                           "calling svc.nosuch", "failed svc.nosuch" }));

        // A refused request is never answered: the caller waits for the
        // link to end.
        QSharedPointer<ovix::Coroutine> closer(ovix::Coroutine::spawn([&] {
            // Yields until toB reports isActive. It then checks that another call is still
            // answered while the refused call is outstanding, and shuts b's peer down, which ends
            // that call with RpcDisconnectedException.
            while (!link.toB->isActive())
                ovix::Coroutine::msleep(0);
            link.toB->call("svc.add", 1, 1);
            link.toA->shutdown();
        }));
        try {
            link.toB->call("svc.secret");
            QFAIL("a refused call was answered");
        } catch (const RpcDisconnectedException &) {
        }
        // Joined so the closer's own call and shutdown are finished before the coroutine ends.
        closer->join();
    });
}

// Builds main without a GUI application; the moc include supplies the meta-object code for the
// Q_OBJECT classes defined in this file.
QTEST_GUILESS_MAIN(tst_Rpc)
#include "tst_rpc.moc"
