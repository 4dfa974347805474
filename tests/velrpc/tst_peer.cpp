/*
 * Tests velrpc's Peer in two ways. The first is the packet format: the layout written by
 * packRequest and packResponse, and whether MessagePackSerialization's element-by-element packing
 * and unpacking agree with the generic list-of-variants path on bytes, refusals and log lines. The
 * second is calls over a connected pair of endpoints. Those tests build an Endpoints pair, connect
 * it with connectEndpoints inside runInCoroutine, and call PeerService methods registered on b as
 * "svc". PeerService holds calls open on Events so tests can drop links, time out or reorder
 * answers. edgeValues supplies values at the edges of encoding forms, and describe renders
 * variants with their types so two decodes can be compared as text.
 */
#include <QtCore/QRegularExpression>
#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>
#include <QtCore/QUuid>
#include <glib.h>
#include <stdexcept>
#include "common/coroutine_check.h"
#include "rpc_link.h"
#include "velrpc/peer.h"
#include "velrpc/rpc.h"

using namespace velrpc;
using ovixtest::runInCoroutine;

namespace test {

// Carries its text through the stream beside the call.
class Blob : public UseStream
{
public:
    // The key the class is registered under by registerClass.
    static QString velrpcKey() { return QStringLiteral("test.Blob"); }
    // Only size is saved, so a Blob that travels keeps its size and gets its stream from the link.
    QVariantMap saveState() { return QVariantMap { { "size", size } }; }
    bool restoreState(const QVariantMap &state)
    {
        // A state without "size" restores as 0 and is still accepted.
        size = state.value("size").toInt();
        return true;
    }
    int size = 0;
};

// Registered in initTestCase, so a remote throw of it arrives as this class and not as the base
// class.
class CustomError : public RpcRemoteException
{
public:
    using RpcRemoteException::RpcRemoteException;
    static QString velrpcKey() { return QStringLiteral("test.PeerError"); }
    // Throws a copy of its own type, so the caller's catch of CustomError matches.
    void raise() const override { throw CustomError(*this); }
    // The clone keeps only the message, wrapped in a shared pointer of this class.
    QVariant clone() const override { return QVariant::fromValue(QSharedPointer<CustomError>::create(message)); }
};

// Never registered: it cannot travel as its own class.
class StrayError : public RpcRemoteException
{
public:
    using RpcRemoteException::RpcRemoteException;
    // Throws its own type locally. Because it is never registered, callers on the other side see a
    // plain RpcRemoteException.
    void raise() const override { throw StrayError(*this); }
    QVariant clone() const override { return QVariant::fromValue(QSharedPointer<StrayError>::create(message)); }
};

}  // namespace test

// Lets these types travel in QVariant values and in QFETCH test columns.
Q_DECLARE_METATYPE(QSharedPointer<test::Blob>)
Q_DECLARE_METATYPE(QSharedPointer<test::CustomError>)
Q_DECLARE_METATYPE(QSharedPointer<test::StrayError>)
Q_DECLARE_METATYPE(rpctest::LinkKind)

class PeerService : public QObject
{
    Q_OBJECT
public:
    // Counted by fail, hang, upload and uploadTwo. inTurn and download leave it alone.
    int served = 0;
    // hang() waits on this until a test sets it, which is how a test releases a hanging call.
    ovix::Event never;
    // Set as soon as hang() starts, so a test knows the call has reached the service.
    ovix::Event hanging;
    // One Event per inTurn index. A test fills it before any call and presets only the last one.
    QVector<QSharedPointer<ovix::Event>> turns;
    // The writers started by download(). Tests join them before the endpoints go away.
    ovix::CoroutineGroup senders;

public slots:
    // Each kind throws a different exception type. Any other text, such as "none", returns 0.
    int fail(const QString &kind)
    {
        ++served;
        if (kind == "plain")
            throw RpcRemoteException("boom");
        if (kind == "custom")
            throw test::CustomError("custom boom");
        if (kind == "stray")
            throw test::StrayError("stray boom");
        if (kind == "std")
            throw std::runtime_error("std boom");
        if (kind == "internal")
            throw RpcInternalException("internal boom");
        return 0;
    }
    int hang()
    {
        ++served;
        hanging.set();
        never.wait();
        return 1;
    }
    // Answers only after every later call has answered.
    int inTurn(int i)
    {
        // Call i waits for its own turn and then opens the turn before it. With three calls and
        // the last turn preset, call 2 answers first, then call 1, then call 0.
        turns.at(i)->wait();
        if (i > 0)
            turns.at(i - 1)->set();
        return i;
    }
    QString upload(const QSharedPointer<test::Blob> &blob)
    {
        ++served;
        // Returns empty text when there is no blob, its ready wait fails or no channel was set up.
        // Otherwise it reads one packet from the side channel.
        if (!blob || !blob->ready.wait() || !blob->channel)
            return QString();
        return QString::fromUtf8(blob->channel->recvPacket());
    }
    // Takes two stream arguments. The test expects the call to be refused before it ever reaches
    // here.
    int uploadTwo(const QSharedPointer<test::Blob> &, const QSharedPointer<test::Blob> &)
    {
        ++served;
        return 0;
    }
    QSharedPointer<test::Blob> download(const QString &text)
    {
        // The size is the text length, so "and back" gives 8. The text cannot be sent before the
        // blob is returned, so the send waits on ready in a coroutine kept in senders.
        auto blob = QSharedPointer<test::Blob>::create();
        blob->size = text.size();
        senders.spawn([blob, text] {
            if (blob->ready.wait() && blob->channel)
                blob->channel->sendPacket(text.toUtf8());
        });
        return blob;
    }
};

namespace {

// Only b serves "svc". a has nothing registered unless a test adds it.
struct Endpoints
{
    Endpoints()
        : a(new Rpc())
        , b(new Rpc())
        , service(new PeerService())
    {
        b->registerInstance(service, "svc");
    }
    QSharedPointer<Rpc> a;
    QSharedPointer<Rpc> b;
    QSharedPointer<PeerService> service;
};

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// Packs through the generic list-of-variants path.
class GenericMessagePack : public MessagePackSerialization
{
};

// Wraps 1 in depth one-element lists: depth 0 gives 1 and depth 2 gives [[1]].
QVariant nested(int depth)
{
    QVariant v = 1;
    for (int i = 0; i < depth; ++i)
        v = QVariantList { v };
    return v;
}

// Packs with the element-by-element serializer, for hand-built packet rows.
QByteArray pack(const QVariantList &list)
{
    return MessagePackSerialization().pack(list);
}

// Values at the edges of the short byte forms a packet is written in
// without the stream, and just past them.
QList<QPair<QString, QVariant>> edgeValues()
{
    // Each integer is added as long long, and also as unsigned long long, int and uint where the
    // value fits. 128 gives all four. -129 gives long long and int. 4294967295 gives long long,
    // unsigned long long and uint. 4294967296 gives only the two 64-bit forms.
    QList<QPair<QString, QVariant>> values;
    for (qint64 n : { 0LL, 127LL, 128LL, 255LL, 256LL, 65535LL, 65536LL, 4294967295LL, 4294967296LL, -1LL, -32LL,
                      -33LL, -128LL, -129LL, -32768LL, -32769LL, -2147483648LL, -2147483649LL }) {
        values.append({ QString("long long %1").arg(n), QVariant(qlonglong(n)) });
        if (n >= 0)
            values.append({ QString("unsigned long long %1").arg(n), QVariant(qulonglong(n)) });
        // A value fits in int exactly when the round trip through int gives it back unchanged.
        if (n == qint64(int(n)))
            values.append({ QString("int %1").arg(n), QVariant(int(n)) });
        if (n >= 0 && n == qint64(uint(n)))
            values.append({ QString("uint %1").arg(n), QVariant(uint(n)) });
    }
    values.append({ "double", 2.5 });
    values.append({ "true", true });
    values.append({ "false", false });
    values.append({ "null", QVariant() });
    // Lengths 31/32 and 255/256 sit on either side of MessagePack's short and 8-bit length forms.
    for (int size : { 0, 31, 32, 255, 256 }) {
        values.append({ QString("text %1").arg(size), QString(size, QLatin1Char('t')) });
        values.append({ QString("bytes %1").arg(size), QByteArray(size, 'b') });
    }
    values.append({ "null text", QString() });
    values.append({ "text not ASCII", QString::fromUtf8("caf\xc3\xa9") });
    QVariantList list;
    QVariantMap map;
    for (int i = 0; i < 16; ++i) {
        // The 15-item copies are taken before the 16th item is added, so they hold 0 to 14.
        if (i == 15) {
            values.append({ "list of 15", list });
            values.append({ "map of 15", map });
        }
        list.append(i);
        map.insert(QString::number(i), i);
    }
    values.append({ "list of 16", list });
    values.append({ "map of 16", map });
    values.append({ "map with a key not ASCII", QVariantMap { { QString::fromUtf8("\xc3\xa9"), 1 } } });
    values.append({ "nested 8", nested(8) });
    values.append({ "nested 9", nested(9) });
    // A UTC date, so describe also checks that the time spec survives.
    values.append({ "date", QDateTime(QDate(2026, 12, 15), QTime(13, 0), Qt::UTC) });
    values.append({ "string list", QStringList { "a", "b" } });
    values.append({ "object", QVariant::fromValue(QSharedPointer<test::Blob>::create()) });
    return values;
}

// A value's types and contents, objects by their class.
QString describe(const QVariant &v)
{
    // The text includes type names, so int 1 and long long 1 describe differently and a decode
    // that changes a type is caught.
    QStringList parts;
    switch (v.userType()) {
    case QMetaType::QVariantList:
        for (const QVariant &item : v.toList())
            parts.append(describe(item));
        return "[" + parts.join(", ") + "]";
    case QMetaType::QVariantMap: {
        const QVariantMap map = v.toMap();
        for (auto it = map.constBegin(); it != map.constEnd(); ++it)
            parts.append(it.key() + ": " + describe(it.value()));
        return "{" + parts.join(", ") + "}";
    }
    case QMetaType::QByteArray:
        return "bytes " + QString::fromLatin1(v.toByteArray().toHex());
    case QMetaType::QDateTime:
        // The timeSpec number is added because a UTC and a local time can print the same ISO text.
        return "date " + v.toDateTime().toString(Qt::ISODateWithMs) + " " + QString::number(v.toDateTime().timeSpec());
    default:
        break;
    }
    // Objects are shown by class and content: a Blob by its size and an error by its message.
    if (v.userType() == qMetaTypeId<QSharedPointer<test::Blob>>())
        return "Blob " + QString::number(v.value<QSharedPointer<test::Blob>>()->size);
    if (v.userType() == qMetaTypeId<QSharedPointer<RpcRemoteException>>())
        return "error " + v.value<QSharedPointer<RpcRemoteException>>()->message;
    return QString::fromLatin1(v.typeName()) + " " + v.toString();
}

QString describe(const Request &r)
{
    // Every field goes in, in a fixed order, so two requests match only when all their fields and
    // types match.
    return describe(QVariantList { r.id, r.methodName, r.args, r.kwargs, r.header, r.channel, r.rawSocket });
}

QString describe(const Response &r)
{
    return describe(QVariantList { r.id, r.result, r.exception, r.channel, r.rawSocket });
}

// The lines logged while it lives, taken out by recordedLines().
QStringList recorded;

struct LineRecorder
{
    // Keeps the handler it replaces so the destructor can put it back. Lines logged before it was
    // built are cleared.
    LineRecorder()
        : previous(qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &line) {
            recorded.append(line);
        }))
    {
        recorded.clear();
    }
    ~LineRecorder() { qInstallMessageHandler(previous); }
    QtMessageHandler previous;
};

// Swapping empties the shared list, so the next call returns only lines logged after this one.
QStringList recordedLines()
{
    QStringList lines;
    lines.swap(recorded);
    return lines;
}

}  // namespace

class tst_Peer : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup() { OVIX_VERIFY_CLEAN(); }
    void callIdsAreUuidText();
    void packetBytes();
    void directPackingMatchesGeneric_data();
    void directPackingMatchesGeneric();
    void unpackTellsPacketsApart_data();
    void unpackTellsPacketsApart();
    void directUnpackingMatchesGeneric_data();
    void directUnpackingMatchesGeneric();
    void remoteErrorsTravel_data();
    void remoteErrorsTravel();
    void useStreamArgumentAndResult();
    void twoUseStreamArgumentsAreRefused();
    void droppedConnectionEndsCall_data();
    void droppedConnectionEndsCall();
    void timedOutCallLeavesLaterCallsAlone();
    void shutdownRunsOnce();
    void readingGoesOnAfterEachTurn_data();
    void readingGoesOnAfterEachTurn();
    void readingGoesOnWhenGlibRunsTheLoop_data();
    void readingGoesOnWhenGlibRunsTheLoop();
    void concurrentCallsCompleteOutOfOrder();
    void badPacketsNeverEndThePeer_data();
    void badPacketsNeverEndThePeer();
};

// StrayError is left out on purpose. RpcRemoteException is registered so plain remote errors can
// travel as objects.
void tst_Peer::initTestCase()
{
    registerClass<test::Blob>();
    registerClass<test::CustomError>();
    registerClass<RpcRemoteException>();
}

void tst_Peer::callIdsAreUuidText()
{
    // A random (version 4) UUID: its version and variant digits sit where
    // the text form puts them.
    const QRegularExpression form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    // Two ids in a row must differ, or concurrent calls could receive each other's answers.
    const QByteArray first = makeCallId();
    QVERIFY2(form.match(QString::fromLatin1(first)).hasMatch(), first.constData());
    QVERIFY(makeCallId() != first);
}

void tst_Peer::packetBytes()
{
    // A request packs as an eight-element list: tag 1, id, method name, args, kwargs, header,
    // channel and raw socket. A response packs as six: tag 2, id, result, exception, channel and
    // raw socket. The expected bytes spell these out with the generated id spliced in.
    const QSharedPointer<Serialization> s(new MessagePackSerialization());
    const QByteArray id = makeCallId();

    Request request;
    request.id = id;
    request.methodName = "s.m";
    request.args = QVariantList { 1 };
    QCOMPARE(packRequest(s, request).toHex(),
             (hex("9801c424") + id + hex("a3732e6d" "9101" "80" "80" "00" "c400")).toHex());

    Response response;
    response.id = id;
    response.result = QString("ok");
    QCOMPARE(packResponse(s, response).toHex(), (hex("9602c424") + id + hex("a26f6b" "c0" "00" "c400")).toHex());

    // Filling every remaining field and unpacking checks that each of them survives the round
    // trip, not only the defaults.
    request.channel = 7;
    request.rawSocket = "r";
    request.kwargs.insert("k", true);
    request.header.insert("h", 2);
    Request back;
    Response unused;
    // The packet must be recognised as a request, and the unused response is left for the other
    // kind.
    QCOMPARE(unpackRequestOrResponse(s, packRequest(s, request), &back, &unused), int(RequestPacket));
    QCOMPARE(back.id, id);
    QCOMPARE(back.methodName, request.methodName);
    QCOMPARE(back.args, request.args);
    QCOMPARE(back.kwargs, request.kwargs);
    QCOMPARE(back.header, request.header);
    QCOMPARE(back.channel, 7u);
    QCOMPARE(back.rawSocket, QByteArray("r"));
}

void tst_Peer::directPackingMatchesGeneric_data()
{
    QTest::addColumn<QVariantList>("args");
    QTest::addColumn<QVariant>("result");
    const QVariant error = RpcRemoteException("no").clone();
    QTest::newRow("plain") << QVariantList { 1, "two", QByteArray("3"), 4.5 } << QVariant("ok");
    QTest::newRow("objects") << QVariantList { QVariant::fromValue(QSharedPointer<test::Blob>::create()) } << error;
    // A QUuid is expected to make both paths fail alike, which the test checks through the failure
    // flags.
    QTest::newRow("unpackable") << QVariantList { QVariant::fromValue(QUuid()) } << QVariant(QUuid());
    // Depths 61 to 64 check that the two paths agree at whatever depth one of them refuses.
    for (int depth : { 61, 62, 63, 64 })
        QTest::newRow(qPrintable(QString("nested %1").arg(depth))) << QVariantList { nested(depth) } << nested(depth);
    for (const auto &value : edgeValues())
        QTest::newRow(qPrintable(value.first)) << QVariantList { value.second, "x" } << value.second;
}

// Packets written element by element come out byte for byte as the list
// of variants would, and fail where it fails.
void tst_Peer::directPackingMatchesGeneric()
{
    QFETCH(QVariantList, args);
    QFETCH(QVariant, result);
    const QSharedPointer<Serialization> direct(new MessagePackSerialization());
    const QSharedPointer<Serialization> generic(new GenericMessagePack());
    Request request;
    request.id = makeCallId();
    request.methodName = "s.m";
    request.args = args;
    // The args also go in as a keyword value, so the same values are packed inside a map as well.
    request.kwargs.insert("k", args);
    request.channel = 3;
    Response response;
    response.id = request.id;
    response.result = result;
    response.channel = 4;
    // Kind 0 packs the request and kind 1 the response.
    for (int kind = 0; kind < 2; ++kind) {
        QByteArray expected;
        QByteArray got;
        bool genericFailed = false;
        bool directFailed = false;
        try {
            expected = kind ? packResponse(generic, response) : packRequest(generic, request);
        } catch (const RpcSerializationException &) {
            genericFailed = true;
        }
        try {
            got = kind ? packResponse(direct, response) : packRequest(direct, request);
        } catch (const RpcSerializationException &) {
            directFailed = true;
        }
        // A failure on one path must be a failure on the other. When both fail, both byte arrays
        // stay empty and still compare equal.
        QCOMPARE(directFailed, genericFailed);
        QCOMPARE(got.toHex(), expected.toHex());
        if (!directFailed) {
            Request r;
            Response a;
            // Whatever direct packing wrote must unpack as the same kind: 1 for a request, 2 for a
            // response.
            QCOMPARE(unpackRequestOrResponse(direct, got, &r, &a), kind ? 2 : 1);
        }
    }
}

void tst_Peer::unpackTellsPacketsApart_data()
{
    QTest::addColumn<QByteArray>("packet");
    // 1 for a request, 2 for a response, 3 for a packet that is neither.
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("message");
    const QByteArray id = "0123";
    const QVariantList request { 1, id, "s.m", QVariantList(), QVariantMap(), QVariantMap(), 0, QByteArray() };
    const QVariantList response { 2, id, 5, QVariant(), 0, QByteArray() };

    QTest::newRow("request") << pack(request) << 1 << QString();
    QTest::newRow("response") << pack(response) << 2 << QString();
    QVariantList textChannel = request;
    // A channel given as numeric text is still accepted as a request.
    textChannel[6] = "12";
    QTest::newRow("channel as numeric text") << pack(textChannel) << 1 << QString();
    QVariantList wrongTag = request;
    // A request's elements under tag 2 are refused, and the refusal is logged.
    wrongTag[0] = 2;
    QTest::newRow("request tagged 2") << pack(wrongTag) << 3 << "the first byte of request is not the number 1.";
    wrongTag = response;
    wrongTag[0] = 1;
    QTest::newRow("response tagged 1") << pack(wrongTag) << 3 << "the first byte of request is not the number 2.";
    // A seven-element list matches neither form.
    QTest::newRow("seven elements") << pack(request.mid(0, 7)) << 3 << QString();
    QVariantList badChannel = request;
    badChannel[6] = "twelve";
    QTest::newRow("request channel not a number") << pack(badChannel) << 3 << "got invalid request:";
    badChannel = response;
    badChannel[4] = QVariantList();
    QTest::newRow("response channel not a number") << pack(badChannel) << 3 << "got invalid response:";
    QTest::newRow("map") << MessagePackSerialization().pack(QVariantMap { { "a", 1 } }) << 3 << QString();
    QTest::newRow("garbage") << hex("c1c1c1") << 3 << QString();
    QTest::newRow("truncated") << pack(request).left(10) << 3 << QString();
    QTest::newRow("huge count") << hex("dd7fffffff01") << 3 << QString();
    QTest::newRow("empty") << QByteArray() << 3 << QString();
}

void tst_Peer::unpackTellsPacketsApart()
{
    QFETCH(QByteArray, packet);
    QFETCH(int, kind);
    QFETCH(QString, message);
    // Only rows with a message expect a line, and the line has to begin with that message.
    if (!message.isEmpty())
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^" + QRegularExpression::escape(message)));
    const QSharedPointer<Serialization> s(new MessagePackSerialization());
    Request request;
    Response response;
    QCOMPARE(unpackRequestOrResponse(s, packet, &request, &response), kind);
}

void tst_Peer::directUnpackingMatchesGeneric_data()
{
    QTest::addColumn<QByteArray>("packet");
    // Everything of a request up to its arguments, with id "0123" and name "s.m". requestTail
    // completes it after the arguments.
    const QByteArray requestHead = hex("9801c404") + "0123" + hex("a3") + "s.m";
    const QByteArray requestTail = hex("8080" "00" "c400");
    const QByteArray responseHead = hex("9602c404") + "0123";
    const QByteArray responseTail = hex("c0" "00" "c400");
    // The reader takes 64 levels in all, the packet's own list included.
    for (int depth : { 62, 63, 64, 65 }) {
        // A chain of depth one-element lists around 1, placed as the arguments and as the result.
        const QByteArray tree = QByteArray(depth, char(0x91)) + hex("01");
        QTest::newRow(qPrintable(QString("arguments nested %1").arg(depth))) << requestHead + tree + requestTail;
        QTest::newRow(qPrintable(QString("result nested %1").arg(depth))) << responseHead + tree + responseTail;
        // The same depth built from one-key maps with key "k", placed as the keyword arguments.
        const QByteArray map = QByteArray(depth, char(0x81)).replace(char(0x81), hex("81a16b")) + hex("01");
        QTest::newRow(qPrintable(QString("keyword arguments nested %1").arg(depth)))
                << requestHead + hex("90") + map + hex("80" "00" "c400");
    }
    // A request with every field set, the source of the rows below that cut, extend or relabel it.
    const QVariantList request { 1, QByteArray("0123"), "s.m", QVariantList { 1, "two" }, QVariantMap { { "k", 3 } },
                                 QVariantMap { { "h", true } }, 5u, QByteArray("raw") };
    QTest::newRow("request") << pack(request);
    QTest::newRow("response") << pack(QVariantList { 2, QByteArray("0123"), "ok", QVariant(), 7u, QByteArray() });
    QVariantList objects = request;
    objects[3] = QVariantList { QVariant::fromValue(QSharedPointer<test::Blob>::create()) };
    // A Blob in the id slot as well as in the arguments, where no object is expected.
    objects[1] = QVariant::fromValue(QSharedPointer<test::Blob>::create());
    QTest::newRow("objects") << pack(objects);
    QTest::newRow("error") << pack(QVariantList { 2, QByteArray("0123"), QVariant(),
                                                  RpcRemoteException("no").clone(), 0, QByteArray() });
    // The object's sid names no registered class.
    QTest::newRow("unknown object") << requestHead + hex("9181") + hex("ab") + "__vel_sid__" + hex("a1") + "?"
                    + requestTail;
    QTest::newRow("truncated") << pack(request).left(20);
    QTest::newRow("trailing bytes") << pack(request) + hex("c1c1");
    // The same eight elements under a longer form of the list header. The next row claims six
    // elements where eight follow.
    QTest::newRow("long list header") << hex("dc0008") + pack(request).mid(1);
    QTest::newRow("eight in a short list") << hex("96") + pack(request).mid(1);
    // The leading elements in other forms than the ones written here.
    const QByteArray rest = hex("9101" "80" "80" "00" "c400");
    QTest::newRow("tag as int 8") << hex("98d001c404") + "0123" + hex("a3") + "s.m" + rest;
    QTest::newRow("negative tag") << hex("98ffc404") + "0123" + hex("a3") + "s.m" + rest;
    QTest::newRow("id as text") << hex("9801a4") + "0123" + hex("a3") + "s.m" + rest;
    QTest::newRow("id as bin 16") << hex("9801c50004") + "0123" + hex("a3") + "s.m" + rest;
    // These rows bend one leading element: lengths running past the packet's end, a name that is
    // not UTF-8, or a field cut off mid-way.
    QTest::newRow("id cut short") << hex("9801c424") + "0123";
    QTest::newRow("id longer than the packet") << hex("9801c4ff") + "0123" + hex("a3") + "s.m" + rest;
    QTest::newRow("name as str 8") << hex("9801c404") + "0123" + hex("d903") + "s.m" + rest;
    QTest::newRow("name as bytes") << hex("9801c404") + "0123" + hex("c403") + "s.m" + rest;
    QTest::newRow("name not UTF-8") << hex("9801c404") + "0123" + hex("a3ff2efe") + rest;
    QTest::newRow("name cut short") << hex("9801c404") + "0123" + hex("a3") + "s";
    QTest::newRow("response id as text") << hex("9602a4") + "0123" + hex("c0c000c400");
    QTest::newRow("text longer than the packet") << requestHead + hex("91dbffffff00") + requestTail;
    // Longer than what follows it, not longer than the packet.
    QTest::newRow("text longer than the rest") << requestHead + hex("d910") + requestTail;
    QTest::newRow("map key not text") << requestHead + hex("9181c001") + requestTail;
    QTest::newRow("list cut short") << requestHead + hex("93a161");
    QTest::newRow("float 64 cut short") << responseHead + hex("cb0102");
    QTest::newRow("bytes cut short") << responseHead + hex("c40501");
    // Every edge value is packed generically in the arguments, in the keyword arguments and as a
    // response result.
    for (const auto &value : edgeValues()) {
        QVariantList withValue = request;
        withValue[3] = QVariantList { value.second };
        withValue[4] = QVariantMap { { "k", value.second } };
        QTest::newRow(qPrintable("request with " + value.first)) << GenericMessagePack().pack(withValue);
        QTest::newRow(qPrintable("response with " + value.first))
                << GenericMessagePack().pack(QVariantList { 2, QByteArray("0123"), value.second, QVariant(), 0,
                                                            QByteArray() });
    }
}

// Reading a packet element by element gives what reading it whole gives:
// the same kind, the same fields and objects, the same refusals.
void tst_Peer::directUnpackingMatchesGeneric()
{
    QFETCH(QByteArray, packet);
    const QSharedPointer<Serialization> direct(new MessagePackSerialization());
    const QSharedPointer<Serialization> generic(new GenericMessagePack());
    // Lives for the whole test, so lines from both decodes are captured and the previous handler
    // comes back at the end.
    const LineRecorder recorder;
    Request directRequest;
    Request genericRequest;
    Response directResponse;
    Response genericResponse;
    const int kind = unpackRequestOrResponse(generic, packet, &genericRequest, &genericResponse);
    // Taking the generic lines empties the record, so the direct decode's lines are compared on
    // their own.
    const QStringList genericLines = recordedLines();
    QCOMPARE(unpackRequestOrResponse(direct, packet, &directRequest, &directResponse), kind);
    QCOMPARE(recordedLines(), genericLines);
    // Compared through describe, so fields that decode to different types fail even when their
    // values print alike.
    QCOMPARE(describe(directRequest), describe(genericRequest));
    QCOMPARE(describe(directResponse), describe(genericResponse));
}

void tst_Peer::remoteErrorsTravel_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("message");
    QTest::newRow("remote error") << "plain" << "remote" << "boom";
    QTest::newRow("registered subclass") << "custom" << "custom" << "custom boom";
    // An unregistered subclass arrives as a plain remote error but keeps its message. Non-remote
    // exceptions, including RpcInternalException, arrive with a generic message.
    QTest::newRow("unregistered subclass") << "stray" << "remote" << "stray boom";
    QTest::newRow("std exception") << "std" << "remote" << "unknown exception caught.";
    QTest::newRow("other rpc error") << "internal" << "remote" << "unknown exception caught.";
}

void tst_Peer::remoteErrorsTravel()
{
    QFETCH(QString, kind);
    QFETCH(QString, type);
    QFETCH(QString, message);
    Endpoints e;
    runInCoroutine([&] {
        const rpctest::Link link = rpctest::connectEndpoints(rpctest::MemoryLink, e.a.data(), e.b.data());
        QVERIFY(link.toB);
        QString caught;
        QString text;
        try {
            // CustomError is caught first because it derives from RpcRemoteException. With the
            // order reversed, every row would be caught as "remote".
            link.toB->call("svc.fail", kind);
        } catch (const test::CustomError &error) {
            caught = "custom";
            text = error.what();
        } catch (const RpcRemoteException &error) {
            caught = "remote";
            text = error.what();
        }
        QCOMPARE(caught, type);
        QCOMPARE(text, message);
        // The error ended neither peer.
        QVERIFY(link.toB->isOk());
        QVERIFY(link.toA->isOk());
        // A later call on the same link must still be served normally.
        QCOMPARE(link.toB->call("svc.fail", "none").toInt(), 0);
    });
}

void tst_Peer::useStreamArgumentAndResult()
{
    Endpoints e;
    runInCoroutine([&] {
        // Streams given as arguments or results are tested over TCP.
        const rpctest::Link link = rpctest::connectEndpoints(rpctest::TcpLink, e.a.data(), e.b.data());
        QVERIFY(link.toB);

        auto blob = QSharedPointer<test::Blob>::create();
        // The writer sends only after ready fires and a channel exists. upload() reads exactly
        // that one packet.
        QSharedPointer<ovix::Coroutine> writer(ovix::Coroutine::spawn([blob] {
            if (blob->ready.wait() && blob->channel)
                blob->channel->sendPacket("through the side");
        }));
        QCOMPARE(link.toB->call("svc.upload", QVariant::fromValue(blob)).toString(), QString("through the side"));
        writer->join();
        // The argument's blob records that it was on the client side and went in the request.
        QCOMPARE(int(blob->place), int(UseStream::ClientSide | UseStream::ParamInRequest));

        const QVariant result = link.toB->call("svc.download", "and back");
        const QSharedPointer<test::Blob> got = result.value<QSharedPointer<test::Blob>>();
        QVERIFY(got);
        // The size came back through saveState and restoreState: "and back" has 8 characters.
        QCOMPARE(got->size, 8);
        QVERIFY(got->ready.isSet());
        QCOMPARE(int(got->place), int(UseStream::ClientSide | UseStream::ValueOfResponse));
        QVERIFY(got->channel);
        QCOMPARE(got->channel->recvPacket(), QByteArray("and back"));
        // download's writer is joined before the endpoints are destroyed.
        e.service->senders.joinall();
    });
}

void tst_Peer::twoUseStreamArgumentsAreRefused()
{
    Endpoints e;
    runInCoroutine([&] {
        const rpctest::Link link = rpctest::connectEndpoints(rpctest::MemoryLink, e.a.data(), e.b.data());
        QVERIFY(link.toB);
        auto first = QSharedPointer<test::Blob>::create();
        auto second = QSharedPointer<test::Blob>::create();
        // The warning is logged as the call is refused, before anything goes out.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("there is two use stream arguments in"));
        try {
            link.toB->call("svc.uploadTwo", QVariant::fromValue(first), QVariant::fromValue(second));
            QFAIL("the call went out");
        } catch (const RpcInternalException &) {
        }
        // Nothing was negotiated nor sent.
        QVERIFY(!first->channel);
        QVERIFY(!second->channel);
        QCOMPARE(link.toB->call("svc.fail", "none").toInt(), 0);
        // Only the "none" call was counted, so uploadTwo never ran on b.
        QCOMPARE(e.service->served, 1);
    });
}

void tst_Peer::droppedConnectionEndsCall_data()
{
    QTest::addColumn<rpctest::LinkKind>("kind");
    QTest::newRow("tcp") << rpctest::TcpLink;
    QTest::newRow("memory") << rpctest::MemoryLink;
}

void tst_Peer::droppedConnectionEndsCall()
{
    QFETCH(rpctest::LinkKind, kind);
    Endpoints e;
    runInCoroutine([&] {
        const rpctest::Link link = rpctest::connectEndpoints(kind, e.a.data(), e.b.data());
        QVERIFY(link.toB);
        // Waiting for hanging ensures the call is in progress on b before b's peer is shut down.
        QSharedPointer<ovix::Coroutine> dropper(ovix::Coroutine::spawn([&] {
            e.service->hanging.wait();
            link.toA->shutdown();
        }));
        try {
            link.toB->call("svc.hang");
            QFAIL("the call returned");
        } catch (const RpcDisconnectedException &error) {
            QCOMPARE(error.what(), QString("got empty response while waiting response of remote method: `svc.hang`"));
        }
        dropper->join();
        // After the drop the peer stays broken, and a new call fails at once with a different
        // message.
        QVERIFY(!link.toB->isOk());
        try {
            link.toB->call("svc.hang");
            QFAIL("a broken peer called");
        } catch (const RpcDisconnectedException &error) {
            QCOMPARE(error.what(), QString("rpc is gone."));
        }
    });
}

void tst_Peer::readingGoesOnAfterEachTurn_data()
{
    droppedConnectionEndsCall_data();
}

// A caller that read its own answer, or a handler whose method waits,
// stops reading at the end of its turn; what comes next must still be
// read though nobody on that side calls again.
void tst_Peer::readingGoesOnAfterEachTurn()
{
    QFETCH(rpctest::LinkKind, kind);
    Endpoints e;
    const auto back = QSharedPointer<PeerService>::create();
    // a also serves "back", so calls can go in both directions.
    e.a->registerInstance(back, "back");
    runInCoroutine([&] {
        const rpctest::Link link = rpctest::connectEndpoints(kind, e.a.data(), e.b.data());
        QVERIFY(link.toB);
        // Each side makes one call and reads its own answer first, ending its turn as reader.
        QCOMPARE(link.toB->call("svc.fail", "none").toInt(), 0);
        QCOMPARE(link.toA->call("back.fail", "none").toInt(), 0);
        QCOMPARE(back->served, 1);
        ovix::CoroutineGroup waiting;
        int hung = 0;
        // The hanging call stays open in its own coroutine while further calls go both ways past
        // it.
        waiting.spawn([&] { hung = link.toB->call("svc.hang").toInt(); });
        QVERIFY(e.service->hanging.wait());
        QCOMPARE(link.toB->call("svc.fail", "none").toInt(), 0);
        QCOMPARE(link.toA->call("back.fail", "none").toInt(), 0);
        e.service->never.set();
        waiting.joinall();
        QCOMPARE(hung, 1);
        // Two "none" calls plus the hang. back's count is checked separately.
        QCOMPARE(e.service->served, 3);
    });
}

void tst_Peer::readingGoesOnWhenGlibRunsTheLoop_data()
{
    droppedConnectionEndsCall_data();
}

// A library (or a native dialog) may run the thread's GLib context itself,
// never entering Qt's loop: a caller that read its own answer stops reading
// there too, and the far side's call must still be read.
void tst_Peer::readingGoesOnWhenGlibRunsTheLoop()
{
    // Skipped unless Qt's event loop runs on a GLib context, since the test drives that context
    // directly.
    if (!QAbstractEventDispatcher::instance()->inherits("QEventDispatcherGlib"))
        QSKIP("Qt runs no GLib context here");
    QFETCH(rpctest::LinkKind, kind);
    Endpoints e;
    e.a->registerInstance(QSharedPointer<PeerService>::create(), "back");
    rpctest::Link link;
    // Only the connection is made inside a coroutine. The calls below are driven by spinning the
    // GLib context itself.
    runInCoroutine([&] { link = rpctest::connectEndpoints(kind, e.a.data(), e.b.data()); });
    QVERIFY(link.toB);
    bool done = false;
    int answer = -1;
    ovix::CoroutineGroup group;
    group.spawn([&] {
        QCOMPARE(link.toB->call("svc.fail", "none").toInt(), 0);
        // The nested call from b's side starts only after a's call has returned, so b's call
        // arrives while a's side is idle.
        group.spawn([&] {
            answer = link.toA->call("back.fail", "none").toInt();
            done = true;
        });
    });
    // A bound for a failure, which would otherwise wait here for good.
    bool gaveUp = false;
    // After 60000 ms the source sets gaveUp and removes itself, ending the loop below.
    const guint bound = g_timeout_add(60000, [](gpointer flag) -> gboolean {
        *static_cast<bool *>(flag) = true;
        return G_SOURCE_REMOVE;
    }, &gaveUp);
    while (!done && !gaveUp)
        g_main_context_iteration(nullptr, TRUE);
    // The timeout source is removed only if it has not already fired and removed itself.
    if (!gaveUp)
        g_source_remove(bound);
    if (!done) {
        // On failure both peers are shut down so the pending call ends and joinall() can return.
        link.toA->shutdown();
        link.toB->shutdown();
    }
    group.joinall();
    QVERIFY(done);
    QCOMPARE(answer, 0);
}

void tst_Peer::shutdownRunsOnce()
{
    Endpoints e;
    rpctest::Link link;
    runInCoroutine([&] { link = rpctest::connectEndpoints(rpctest::MemoryLink, e.a.data(), e.b.data()); });
    QVERIFY(link.toB);
    QSignalSpy spy(link.toB.data(), &Peer::disconnected);
    QCOMPARE(e.a->getAllPeers().size(), 1);
    // shutdown() followed by close() must still emit disconnected only once.
    link.toB->shutdown();
    link.toB->close();
    QVERIFY(!link.toB->isOk());
    // The peer leaves a's list of peers asynchronously, so the event loop is run until it does.
    QVERIFY(ovixtest::runLoopUntil([&] { return e.a->getAllPeers().isEmpty(); }));
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).value<Peer *>(), link.toB.data());
    // The far side learns of it through the stream.
    QVERIFY(ovixtest::runLoopUntil([&] { return !link.toA->isOk(); }));
}

// A call its caller gave up leaves nothing behind: its late answer is
// dropped, and the calls after it (whose waiters may be used again) get
// their own answers.
void tst_Peer::timedOutCallLeavesLaterCallsAlone()
{
    Endpoints e;
    runInCoroutine([&] {
        const rpctest::Link link = rpctest::connectEndpoints(rpctest::MemoryLink, e.a.data(), e.b.data());
        QVERIFY(link.toB);
        QCOMPARE(link.toB->call("svc.fail", "none").toInt(), 0);
        try {
            // The call is limited to 0.05 seconds, and the hang outlasts it.
            ovix::Timeout limit(0.05f);
            link.toB->call("svc.hang");
            QFAIL("a hanging call was answered");
        } catch (ovix::TimeoutException &) {
        }
        // No call is left pending after the timeout.
        QVERIFY(!link.toB->isActive());
        // Releasing the hang lets its late answer arrive, and that answer must be dropped.
        e.service->never.set();
        for (int i = 0; i < 3; ++i)
            QCOMPARE(link.toB->call("svc.fail", "none").toInt(), 0);
        // One call before, the hang, and three after.
        QCOMPARE(e.service->served, 5);
        QVERIFY(link.toB->isOk());
    });
}

void tst_Peer::concurrentCallsCompleteOutOfOrder()
{
    const int count = 1000;
    Endpoints e;
    for (int i = 0; i < count; ++i)
        e.service->turns.append(QSharedPointer<ovix::Event>::create());
    // Only the last turn is open, so call 999 answers first and each answer opens the one before
    // it.
    e.service->turns.last()->set();
    runInCoroutine([&] {
        const rpctest::Link link = rpctest::connectEndpoints(rpctest::MemoryLink, e.a.data(), e.b.data());
        QVERIFY(link.toB);
        QList<int> finished;
        int wrong = 0;
        ovix::CoroutineGroup callers;
        for (int i = 0; i < count; ++i) {
            callers.spawn([&, i] {
                if (link.toB->call("svc.inTurn", i).toInt() != i)
                    ++wrong;
                finished.append(i);
            });
        }
        callers.joinall();
        QCOMPARE(wrong, 0);
        QCOMPARE(finished.size(), count);
        // Completion runs in reverse: 999 finishes first and 0 finishes last.
        QCOMPARE(finished.first(), count - 1);
        QCOMPARE(finished.last(), 0);
        // Every call has been answered, so none is left pending.
        QVERIFY(!link.toB->isActive());
    });
}

// A hand-made far side feeds the peer packets it cannot use; each is
// dropped and the peer keeps answering and being answered.
void tst_Peer::badPacketsNeverEndThePeer_data()
{
    QTest::addColumn<QByteArray>("packet");
    // When true, the row's packet is built at run time as a response to an id nobody is waiting
    // for.
    QTest::addColumn<bool>("answerUnknownId");
    QTest::newRow("garbage") << hex("c1ffee") << false;
    QTest::newRow("huge array") << hex("dd7fffffff") << false;
    QTest::newRow("huge string") << hex("dbffffffff41") << false;
    QTest::newRow("seven elements") << pack(QVariantList { 1, "x", "s.m", QVariantList(), QVariantMap(),
                                                           QVariantMap(), 0 })
                                    << false;
    QTest::newRow("unknown sid") << MessagePackSerialization().pack(QVariantList { QVariantMap {
                                            { "__vel_sid__", "no.such" } } })
                                 << false;
    QTest::newRow("request without method") << pack(QVariantList { 1, "id", "", QVariantList(), QVariantMap(),
                                                                    QVariantMap(), 0, QByteArray() })
                                            << false;
    QTest::newRow("response for nobody") << QByteArray() << true;
}

void tst_Peer::badPacketsNeverEndThePeer()
{
    QFETCH(QByteArray, packet);
    QFETCH(bool, answerUnknownId);
    Endpoints e;
    runInCoroutine([&] {
        // The far side here is a bare channel driven by hand, and the Peer is built directly on
        // a's Rpc.
        const rpctest::StreamPair streams = rpctest::makeStreams(rpctest::MemoryLink);
        QSharedPointer<ovix::DataChannel> ours(new ovix::SocketChannel(streams.first, ovix::PositivePole));
        QSharedPointer<ovix::DataChannel> theirs(new ovix::SocketChannel(streams.second, ovix::NegativePole));
        QSharedPointer<Peer> peer(new Peer("far", ours, QPointer<Rpc>(e.a.data())));
        // The far side uses a's own serialization, so both ends agree on the format.
        const QSharedPointer<Serialization> s = e.a->serialization();

        // The far side answers: first whatever the row gives, then a
        // response whose error is no registered type, then the real value.
        QSharedPointer<ovix::Coroutine> far(ovix::Coroutine::spawn([&] {
            Request request;
            Response response;
            for (int round = 0; round < 2; ++round) {
                const QByteArray got = theirs->recvPacket();
                QCOMPARE(unpackRequestOrResponse(s, got, &request, &response), int(RequestPacket));
                // The first call gets a response whose exception is plain text. The peer must turn
                // that into a local RpcInternalException.
                if (round == 0) {
                    Response bogus;
                    bogus.id = request.id;
                    bogus.exception = "not an error object";
                    QVERIFY(theirs->sendPacket(packResponse(s, bogus)));
                    continue;
                }
                if (answerUnknownId) {
                    Response stray;
                    stray.id = makeCallId();
                    stray.result = -1;
                    // This writes into the row's packet variable, which the lambda reaches by
                    // reference.
                    packet = packResponse(s, stray);
                }
                // The bad packet goes first and the real answer second, so the peer must drop one
                // and keep reading.
                QVERIFY(theirs->sendPacket(packet));
                Response answer;
                answer.id = request.id;
                answer.result = 42;
                QVERIFY(theirs->sendPacket(packResponse(s, answer)));
            }
        }));
        try {
            peer->call("svc.any");
            QFAIL("a bogus error passed");
        } catch (const RpcInternalException &error) {
            QCOMPARE(error.what(), QString("unknown exception."));
        }
        QCOMPARE(peer->call("svc.any").toInt(), 42);
        far->join();
        QVERIFY(peer->isOk());
        // The peer is shut down inside the coroutine, after the far side has finished.
        peer->shutdown();
    });
}

QTEST_GUILESS_MAIN(tst_Peer)
#include "tst_peer.moc"
