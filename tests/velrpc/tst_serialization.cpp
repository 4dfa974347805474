/*
 * Exercises the serialization layer: registering classes, round-tripping plain value trees and
 * registered objects through the MessagePack, JSON and QDataStream serializers, and rejecting
 * unsupported values, malformed bytes and over-deep nesting; it also covers the exception and
 * UseStream helpers. The types in namespace test expose velrpcKey, saveState and restoreState,
 * which the serializers call to turn objects into state maps and back. Point and Refusing count
 * their live instances, so a test can check that no object outlives a failed unpack. initTestCase
 * registers the shared classes before any other slot runs, and tests that compare registry sizes
 * rely on registration being idempotent.
 */
#include <QtCore/QThread>
#include <QtCore/QUuid>
#include <QtTest/QtTest>
#include "ovix/msgpack.h"
#include "velrpc/serialization.h"

using namespace velrpc;

namespace test {

// Smallest registered type: two ints saved as a map, plus a static count of live instances that
// refusedRestoreLeavesNothing compares before and after unpacking.
class Point
{
public:
    // Constructor and destructor keep alive equal to the number of Point objects in existence, so
    // a leak after a failed unpack shows up as a changed count.
    Point() { ++alive; }
    ~Point() { --alive; }
    // Key under which registerClass files the type; registerClassIsIdempotent looks up
    // Serialization::classes by this string.
    static QString velrpcKey() { return QStringLiteral("test.Point"); }
    QVariantMap saveState() { return QVariantMap { { "x", x }, { "y", y } }; }
    // Fails when either field is missing or not convertible to int; both conversions run before
    // the check, so x and y are both assigned even when it fails.
    bool restoreState(const QVariantMap &state)
    {
        bool ok1, ok2;
        x = state.value("x").toInt(&ok1);
        y = state.value("y").toInt(&ok2);
        return ok1 && ok2;
    }
    int x = 0;
    int y = 0;
    static int alive;
};
int Point::alive = 0;

// An object whose state holds another object.
class Box
{
public:
    static QString velrpcKey() { return QStringLiteral("test.Box"); }
    // The corner goes into the map as a shared pointer inside a QVariant, so saving a box nests a
    // registered object inside a state map.
    QVariantMap saveState() { return QVariantMap { { "label", label }, { "corner", QVariant::fromValue(corner) } }; }
    bool restoreState(const QVariantMap &state)
    {
        label = state.value("label").toString();
        // The serializer has already rebuilt the nested Point before this runs, which is why
        // objectsRoundTrip gets a non-null corner here.
        corner = state.value("corner").value<QSharedPointer<Point>>();
        // Records the registry key the serializer leaves in the state map; objectsRoundTrip
        // expects it to equal test.Box.
        seenSid = state.value(Serialization::SpecialSidKey).toString();
        return true;
    }
    QString label;
    QSharedPointer<Point> corner;
    QString seenSid;
};

// Its state map carries a key of the registry's name.
class Sneaky
{
public:
    static QString velrpcKey() { return QStringLiteral("test.Sneaky"); }
    // Writes its own value under the special key, so registryKeyOverridesStateKey can check that
    // saveState replaces it with the registered key.
    QVariantMap saveState() { return QVariantMap { { Serialization::SpecialSidKey, "mine" }, { "v", 1 } }; }
    bool restoreState(const QVariantMap &) { return true; }
};

// restoreState always returns false, so unpacking any Refusing makes the serializer throw; alive
// proves the half-built object is destroyed.
class Refusing
{
public:
    Refusing() { ++alive; }
    ~Refusing() { --alive; }
    static QString velrpcKey() { return QStringLiteral("test.Refusing"); }
    QVariantMap saveState() { return QVariantMap(); }
    bool restoreState(const QVariantMap &) { return false; }
    static int alive;
};
int Refusing::alive = 0;

// Subclass of RpcRemoteException that checks two things: registerClass adds an exception raiser
// for it, and the exception raised after a trip keeps its subclass.
class CustomError : public RpcRemoteException
{
public:
    using RpcRemoteException::RpcRemoteException;
    static QString velrpcKey() { return QStringLiteral("test.CustomError"); }
    // Throws a copy of its own class, so a catch for CustomError matches even when raise() is
    // called through a base reference.
    void raise() const override { throw CustomError(*this); }
    // Wraps a new CustomError that carries only the message, the form the serializer packs as a
    // registered object.
    QVariant clone() const override { return QVariant::fromValue(QSharedPointer<CustomError>::create(message)); }
};

// Derives from UseStream, so registerClass files a use-stream convertor for it and no exception
// raiser.
class Stream : public UseStream
{
public:
    static QString velrpcKey() { return QStringLiteral("test.Stream"); }
    QVariantMap saveState() { return QVariantMap(); }
    bool restoreState(const QVariantMap &) { return true; }
};

}  // namespace test

// Each shared pointer type must be a declared metatype before QVariant::fromValue, value<>() and
// QTest columns can use it.
Q_DECLARE_METATYPE(QSharedPointer<test::Point>)
Q_DECLARE_METATYPE(QSharedPointer<test::Box>)
Q_DECLARE_METATYPE(QSharedPointer<test::Sneaky>)
Q_DECLARE_METATYPE(QSharedPointer<test::Refusing>)
Q_DECLARE_METATYPE(QSharedPointer<test::CustomError>)
Q_DECLARE_METATYPE(QSharedPointer<test::Stream>)

Q_DECLARE_METATYPE(QSharedPointer<velrpc::RpcException>)

typedef QSharedPointer<Serialization> SerializationPtr;
// Lets data-driven tests put a serializer into a QTest column.
Q_DECLARE_METATYPE(SerializationPtr)

namespace {

// Builds the Point through create(), so alive stays one higher until the last shared pointer to it
// goes.
QSharedPointer<test::Point> point(int x, int y)
{
    auto p = QSharedPointer<test::Point>::create();
    p->x = x;
    p->y = y;
    return p;
}

// The column shared by every data function that feeds a serializer to a test.
void addSerializations()
{
    QTest::addColumn<SerializationPtr>("serialization");
}

// Returns a list nested depth levels deep with 1 at the bottom: depth 1 gives [1] and depth 3
// gives [[[1]]]. Depths below 1 give the same as depth 1, because the loop never runs.
QVariantList nestedLists(int depth)
{
    QVariantList list { 1 };
    for (int i = 1; i < depth; ++i)
        list = QVariantList { QVariant(list) };
    return list;
}

// Packs an eight-field list shaped like a request packet. The id and the timestamp change on every
// call, so requestPacketBytes compares only the two ends of the result.
QByteArray packedRequest()
{
    // UUID text without braces always has the same length, so the id's length prefix is the same
    // on every run.
    const QByteArray id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLatin1();
    return MessagePackSerialization().pack(QVariantList { 1, id, QString("velmor.pasteText"),
                                                          QVariantList { QDateTime::currentDateTime(), QString("hi") },
                                                          QVariantMap(), QVariantMap(), 0u, QByteArray() });
}

}  // namespace

// Each private slot is a test case that QtTest runs in declaration order; slots ending in _data
// supply rows for the slot of the same name.
class tst_Serialization : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void registerClassIsIdempotent();
    void registerClassChoosesListsByBase();
    void plainTreesRoundTrip_data();
    void plainTreesRoundTrip();
    void objectsRoundTrip_data();
    void objectsRoundTrip();
    void nullObjectTravelsAsNull();
    void registryKeyOverridesStateKey();
    void unsupportedTypesFailPack_data();
    void unsupportedTypesFailPack();
    void unknownSidFailsUnpack();
    void refusedRestoreLeavesNothing();
    void badBytesFailUnpack_data();
    void badBytesFailUnpack();
    void requestPacketBytes();
    void unpackedTreesPackAgain_data();
    void unpackedTreesPackAgain();
    void jsonTurnsDateTimesIntoText();
    void jsonTopLevelMustBeContainer();
    void jsonNullIsNull();
    void nestingIsBoundedBothWays();
    void stringListsCountAsALevel_data();
    void stringListsCountAsALevel();
    void deepestTreeFitsSmallStack();
    void exceptionTexts_data();
    void exceptionTexts();
    void exceptionsRaiseTheirOwnClass();
    void remoteExceptionTravels();
    void useStreamDefaultsAndConversion();
};

// Without these registrations, later unpacks of the test types would fail with an unknown sid.
void tst_Serialization::initTestCase()
{
    registerClass<RpcRemoteException>();
    registerClass<test::Point>();
    registerClass<test::Box>();
    registerClass<test::Sneaky>();
    registerClass<test::Refusing>();
}

// Registering a class again returns the same key and does not grow the registry. The stored entry
// keeps the metatype id of the shared pointer and the class name as C++ spells it.
void tst_Serialization::registerClassIsIdempotent()
{
    // Point was already registered in initTestCase, so this count already includes it.
    const int before = Serialization::classes.size();
    QCOMPARE(registerClass<test::Point>(), QString("test.Point"));
    QCOMPARE(registerClass<test::Point>(), QString("test.Point"));
    QCOMPARE(Serialization::classes.size(), before);
    const detail::SerializableInfo info = Serialization::classes.value("test.Point");
    QCOMPARE(info.metaTypeId, qMetaTypeId<QSharedPointer<test::Point>>());
    QCOMPARE(info.className, QString("test::Point"));
    // Service methods spell the type this way in their signatures.
    QCOMPARE(QMetaType::type("QSharedPointer<velrpc::RpcRemoteException>"),
             qMetaTypeId<QSharedPointer<RpcRemoteException>>());
    QCOMPARE(QMetaType::type("QSharedPointer<test::Point>"), qMetaTypeId<QSharedPointer<test::Point>>());
}

// Exception types go to exceptionRaisers and UseStream types to useStreamConvertors, each only
// once; a repeated registration adds to neither list.
void tst_Serialization::registerClassChoosesListsByBase()
{
    // Sizes are taken first so the checks are relative and do not depend on what other
    // registrations have added.
    const int raisers = detail::exceptionRaisers.size();
    const int convertors = detail::useStreamConvertors.size();
    registerClass<test::CustomError>();
    QCOMPARE(detail::exceptionRaisers.size(), raisers + 1);
    QCOMPARE(detail::useStreamConvertors.size(), convertors);
    registerClass<test::Stream>();
    QCOMPARE(detail::exceptionRaisers.size(), raisers + 1);
    QCOMPARE(detail::useStreamConvertors.size(), convertors + 1);
    registerClass<test::CustomError>();
    registerClass<test::Stream>();
    QCOMPARE(detail::exceptionRaisers.size(), raisers + 1);
    QCOMPARE(detail::useStreamConvertors.size(), convertors + 1);
}

void tst_Serialization::plainTreesRoundTrip_data()
{
    addSerializations();
    QTest::newRow("msgpack") << SerializationPtr(new MessagePackSerialization);
    QTest::newRow("datastream") << SerializationPtr(new DataStreamSerialization);
}

// Round-trips one value of each plain kind the two binary serializers accept. Each item is checked
// through its conversion, because the type read back may differ from the type packed.
void tst_Serialization::plainTreesRoundTrip()
{
    QFETCH(SerializationPtr, serialization);
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(QDateTime::currentMSecsSinceEpoch());
    const QVariant tree = QVariantList {
        QVariant(), true, -5, 4000000000u, -(qlonglong(1) << 40), std::numeric_limits<qulonglong>::max(), 2.5,
        QString::fromUtf8("t\xc3\xa9xt"), QStringList { "a", "b" }, QByteArray("\0\1", 2), now,
        QVariantMap { { "inner", QVariantList { 1, QVariantMap() } } },
    };
    const QByteArray bytes = serialization->pack(tree);
    const QVariant back = serialization->unpack(bytes);
    const QVariantList list = back.toList();
    // Twelve items went in. The null at the front must come back as an invalid value, not vanish.
    QCOMPARE(list.size(), 12);
    QVERIFY(!list.at(0).isValid());
    QCOMPARE(list.at(1), QVariant(true));
    QCOMPARE(list.at(2).toInt(), -5);
    QCOMPARE(list.at(3).toUInt(), 4000000000u);
    QCOMPARE(list.at(4).toLongLong(), -(qlonglong(1) << 40));
    QCOMPARE(list.at(5).toULongLong(), std::numeric_limits<qulonglong>::max());
    QCOMPARE(list.at(6).toDouble(), 2.5);
    QCOMPARE(list.at(7).toString(), QString::fromUtf8("t\xc3\xa9xt"));
    QCOMPARE(list.at(8).toStringList(), QStringList({ "a", "b" }));
    QCOMPARE(list.at(9).toByteArray(), QByteArray("\0\1", 2));
    QCOMPARE(list.at(10).toDateTime(), now);
    QCOMPARE(list.at(11).toMap().value("inner").toList().size(), 2);
}

void tst_Serialization::objectsRoundTrip_data()
{
    addSerializations();
    QTest::newRow("msgpack") << SerializationPtr(new MessagePackSerialization);
    QTest::newRow("json") << SerializationPtr(new JsonSerialization);
    QTest::newRow("datastream") << SerializationPtr(new DataStreamSerialization);
}

// Objects inside a list and inside a map must come back as the same registered types with their
// fields intact, for all three serializers.
void tst_Serialization::objectsRoundTrip()
{
    QFETCH(SerializationPtr, serialization);
    auto box = QSharedPointer<test::Box>::create();
    box->label = "lid";
    box->corner = point(3, -4);
    const QVariant packet = QVariantList { QVariant::fromValue(box), QVariantMap { { "p", QVariant::fromValue(point(1, 2)) } } };
    const QVariantList back = serialization->unpack(serialization->pack(packet)).toList();
    QCOMPARE(back.size(), 2);
    const auto box2 = back.at(0).value<QSharedPointer<test::Box>>();
    QVERIFY(box2);
    QCOMPARE(box2->label, QString("lid"));
    // The inner object was rebuilt first and reached the outer one as an object.
    QVERIFY(box2->corner);
    QCOMPARE(box2->corner->x, 3);
    QCOMPARE(box2->corner->y, -4);
    QCOMPARE(box2->seenSid, QString("test.Box"));
    const auto p = back.at(1).toMap().value("p").value<QSharedPointer<test::Point>>();
    QVERIFY(p);
    QCOMPARE(p->x, 1);
    QCOMPARE(p->y, 2);
}

// A null shared pointer must not be saved as an object: its bytes are fixed, and it reads back as
// an invalid QVariant, not as a null pointer of the registered type.
void tst_Serialization::nullObjectTravelsAsNull()
{
    MessagePackSerialization s;
    const QByteArray bytes = s.pack(QVariantList { QVariant::fromValue(QSharedPointer<test::Point>()) });
    QCOMPARE(bytes.toHex(), QByteArray("91c0"));
    const QVariantList back = s.unpack(bytes).toList();
    QCOMPARE(back.size(), 1);
    QVERIFY(!back.at(0).isValid());
}

// saveState stamps the registered key over whatever the object put under the special key, and the
// object still unpacks as Sneaky.
void tst_Serialization::registryKeyOverridesStateKey()
{
    MessagePackSerialization s;
    const QVariant saved = s.saveState(QVariant::fromValue(QSharedPointer<test::Sneaky>::create()));
    QCOMPARE(saved.toMap(), QVariantMap({ { Serialization::SpecialSidKey, "test.Sneaky" }, { "v", 1 } }));
    // A non-null result shows that the class was found through the stamped key, not through the
    // object's own value.
    QVERIFY(s.unpack(s.pack(QVariant::fromValue(QSharedPointer<test::Sneaky>::create()))).value<QSharedPointer<test::Sneaky>>());
}

void tst_Serialization::unsupportedTypesFailPack_data()
{
    QTest::addColumn<QVariant>("value");
    // The unsupported value sits in a different place in each row: inside a list, inside a map, or
    // at the top.
    QTest::newRow("hash") << QVariant(QVariantList { QVariantHash { { "a", 1 } } });
    QTest::newRow("float") << QVariant(QVariantMap { { "f", 1.5f } });
    QTest::newRow("uuid") << QVariant(QUuid::createUuid());
}

// All three serializers must reject each value with RpcSerializationException and its default
// text.
void tst_Serialization::unsupportedTypesFailPack()
{
    QFETCH(QVariant, value);
    for (const SerializationPtr &s : { SerializationPtr(new MessagePackSerialization), SerializationPtr(new JsonSerialization),
                                       SerializationPtr(new DataStreamSerialization) }) {
        // Expected once before each pack; a missing or extra debug line fails the test.
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^unknown type: \\d+$"));
        try {
            s->pack(value);
            QFAIL("pack succeeded");
        } catch (const RpcSerializationException &e) {
            QCOMPARE(e.what(), QString("can not serialize object."));
        }
    }
}

// A plain map that carries the special key looks like a saved object, so unpack looks its value up
// in the registry and throws on a name that was never registered.
void tst_Serialization::unknownSidFailsUnpack()
{
    MessagePackSerialization s;
    const QByteArray bytes = s.pack(QVariantList { QVariantMap { { Serialization::SpecialSidKey, "nobody" }, { "a", 1 } } });
    QTest::ignoreMessage(QtDebugMsg, "unknown sid \"nobody\"");
    QVERIFY_EXCEPTION_THROWN(s.unpack(bytes), RpcSerializationException);
}

// Packing must not leave objects behind. When the second object refuses its state, the Point
// already restored must be freed too, so both counters end where they started.
void tst_Serialization::refusedRestoreLeavesNothing()
{
    MessagePackSerialization s;
    const int points = test::Point::alive;
    const QByteArray bytes = s.pack(QVariantList { QVariant::fromValue(point(1, 1)),
                                                   QVariant::fromValue(QSharedPointer<test::Refusing>::create()) });
    // The temporary Point built for packing was destroyed at the end of the pack statement, so the
    // count is back to its starting value.
    QCOMPARE(test::Point::alive, points);
    // Refusing objects exist only inside this slot, so the count must be exactly zero.
    QCOMPARE(test::Refusing::alive, 0);
    QTest::ignoreMessage(QtDebugMsg, "restoreState() returns false");
    QVERIFY_EXCEPTION_THROWN(s.unpack(bytes), RpcSerializationException);
    QCOMPARE(test::Point::alive, points);
    QCOMPARE(test::Refusing::alive, 0);
}

// Each row name states the flaw in its bytes; every row must end in RpcSerializationException.
void tst_Serialization::badBytesFailUnpack_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("truncated") << QByteArray::fromHex("92a3616263");
    QTest::newRow("corrupt key") << QByteArray::fromHex("810101");
    QTest::newRow("huge count") << QByteArray::fromHex("ddffffffff");
    QTest::newRow("huge string") << QByteArray::fromHex("db7fffffff");
    QTest::newRow("float is not a value of ours") << QByteArray::fromHex("91ca3fc00000");
    QTest::newRow("extension is not a value of ours") << QByteArray::fromHex("91d40100");
    QTest::newRow("sid that is not a string") << QByteArray::fromHex("81ab5f5f76656c5f7369645f5f01");
}

// Only RpcSerializationException is caught, so any other exception escapes and fails the row.
void tst_Serialization::badBytesFailUnpack()
{
    QFETCH(QByteArray, bytes);
    MessagePackSerialization s;
    try {
        s.unpack(bytes);
        QFAIL("unpack succeeded");
    } catch (const RpcSerializationException &) {
    }
}

// Only the ends are compared, because the id and the timestamp in the middle change from run to
// run.
void tst_Serialization::requestPacketBytes()
{
    const QByteArray bytes = packedRequest();
    QCOMPARE(bytes.left(4).toHex(), QByteArray("9801c424"));
    QCOMPARE(bytes.right(3).toHex(), QByteArray("00c400"));
    // Bytes after one complete value are ignored: unpack still returns all eight fields.
    const QVariantList back = MessagePackSerialization().unpack(bytes + "trailing").toList();
    QCOMPARE(back.size(), 8);
    QCOMPARE(back.at(2).toString(), QString("velmor.pasteText"));
}

void tst_Serialization::unpackedTreesPackAgain_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // Found by fuzzing: a positive int32 form reads as int and is written in
    // the unsigned form, so the second trip reads a uint. Bytes, not types,
    // must be stable from the first repacking on.
    QTest::newRow("positive int32 form") << QByteArray::fromHex("d23affffff");
    QTest::newRow("fuzz 5f6b8d48") << QByteArray::fromHex(
            "d23affffffffffff929292929292929292923fffcececea2cececececececececece77696e64cecececececececea5929292"
            "9292f7ffffffffffffff0514ffffffffff4100003fffcece24cececececececececacececececececececececececececece"
            "cececececececececececececececececececececececececeffffffffffffffffffffffb5ffffffff0100013fff");
    // Packs a cloned remote exception, so the registered-object path is covered as well.
    QTest::newRow("remote exception") << MessagePackSerialization().pack(RpcRemoteException("x").clone());
}

// The first repacking may change types and bytes. From then on the bytes must repeat exactly, so
// the second trip is compared with the first.
void tst_Serialization::unpackedTreesPackAgain()
{
    QFETCH(QByteArray, bytes);
    MessagePackSerialization s;
    const QByteArray once = s.pack(s.unpack(bytes));
    QCOMPARE(s.pack(s.unpack(once)).toHex(), once.toHex());
}

// JSON has no date type, so date-times come back as ISO text without a zone, both at the top level
// and inside maps; convertDateTime gives the same text on its own.
void tst_Serialization::jsonTurnsDateTimesIntoText()
{
    JsonSerialization s;
    const QDateTime dt(QDate(2020, 1, 2), QTime(3, 4, 5));
    const QVariantList back = s.unpack(s.pack(QVariantList { dt, QVariantMap { { "t", dt } } })).toList();
    QCOMPARE(back.at(0), QVariant("2020-01-02T03:04:05"));
    QCOMPARE(back.at(1).toMap().value("t"), QVariant("2020-01-02T03:04:05"));
    QCOMPARE(convertDateTime(QVariant(dt)), QVariant("2020-01-02T03:04:05"));
}

// pack accepts only a list or a map at the top. A bare string or number is logged with its value
// and refused, and unpack throws on text that is not complete JSON.
void tst_Serialization::jsonTopLevelMustBeContainer()
{
    JsonSerialization s;
    QTest::ignoreMessage(QtDebugMsg, "primitive type is not supported by json serialization. \"text\"");
    QVERIFY_EXCEPTION_THROWN(s.pack(QString("text")), RpcSerializationException);
    QTest::ignoreMessage(QtDebugMsg, "primitive type is not supported by json serialization. \"5\"");
    QVERIFY_EXCEPTION_THROWN(s.pack(5), RpcSerializationException);
    QVERIFY_EXCEPTION_THROWN(s.unpack("[1, "), RpcSerializationException);
}

void tst_Serialization::jsonNullIsNull()
{
    // A response carries a null exception; it must survive the trip.
    JsonSerialization s;
    // The null appears both as a list item and as a map value; each must read back invalid, and
    // the list must keep all three items.
    const QVariantList back = s.unpack(s.pack(QVariantList { 2, QVariant(), QVariantMap { { "n", QVariant() } } })).toList();
    QCOMPARE(back.size(), 3);
    QVERIFY(!back.at(1).isValid());
    QVERIFY(!back.at(2).toMap().value("n").isValid());
}

// Exactly MaxDepth levels pack and unpack unchanged, one level more fails when packing, and 100000
// repeated bytes nesting far past the limit fail when reading.
void tst_Serialization::nestingIsBoundedBothWays()
{
    MessagePackSerialization s;
    const QVariant deepest = nestedLists(Serialization::MaxDepth);
    QCOMPARE(s.unpack(s.pack(deepest)), deepest);
    QTest::ignoreMessage(QtDebugMsg, "the tree is nested too deeply.");
    QVERIFY_EXCEPTION_THROWN(s.pack(nestedLists(Serialization::MaxDepth + 1)), RpcSerializationException);
    QVERIFY_EXCEPTION_THROWN(s.unpack(QByteArray(100000, '\x91')), RpcSerializationException);
    // The two limits must match so the serializer and the stream reader stop at the same depth.
    QCOMPARE(Serialization::MaxDepth, ovix::MsgPackStream::MaxNestingDepth);
}

void tst_Serialization::stringListsCountAsALevel_data()
{
    addSerializations();
    QTest::newRow("msgpack") << SerializationPtr(new MessagePackSerialization);
    QTest::newRow("json") << SerializationPtr(new JsonSerialization);
    QTest::newRow("datastream") << SerializationPtr(new DataStreamSerialization);
}

// A string list travels as one more array, so it takes one level of the
// budget like any list: what packs must unpack on every side.
void tst_Serialization::stringListsCountAsALevel()
{
    QFETCH(SerializationPtr, serialization);
    // around(n) wraps the string list in n lists, so the tree is n+1 levels deep; around(MaxDepth
    // - 1) is exactly MaxDepth levels.
    auto around = [](int levels) {
        QVariant tree = QStringList { "deep" };
        for (int i = 0; i < levels; ++i)
            tree = QVariantList { tree };
        return tree;
    };
    QVariant back = serialization->unpack(serialization->pack(around(Serialization::MaxDepth - 1)));
    // Unwraps the same MaxDepth - 1 lists to reach the string list.
    for (int i = 0; i < Serialization::MaxDepth - 1; ++i)
        back = back.toList().value(0);
    QCOMPARE(back.toStringList(), QStringList { "deep" });

    QTest::ignoreMessage(QtDebugMsg, "the tree is nested too deeply.");
    // around(MaxDepth) is one level past the budget, so pack must refuse it.
    QVERIFY_EXCEPTION_THROWN(serialization->pack(around(Serialization::MaxDepth)), RpcSerializationException);
}

void tst_Serialization::deepestTreeFitsSmallStack()
{
    // Deepest accepted tree, objects at the bottom, unpacked, restored and
    // destroyed on a quarter of a coroutine's stack.
    QVariant tree = QVariant::fromValue(point(7, 8));
    // Odd steps wrap the tree in a list and even steps in a map under key k; after MaxDepth - 2
    // steps the Point sits at the bottom.
    for (int i = 1; i < Serialization::MaxDepth - 1; ++i)
        tree = (i % 2) ? QVariant(QVariantList { tree }) : QVariant(QVariantMap { { "k", tree } });
    const QByteArray bytes = MessagePackSerialization().pack(tree);
    bool ok = false;
    // ok stays false if unpack throws or returns an invalid value; a stack overflow on the small
    // stack would crash the test run.
    QThread *thread = QThread::create([&] {
        try {
            ok = MessagePackSerialization().unpack(bytes).isValid();
        } catch (const RpcException &) {
        }
    });
    // Must be called before start(), because a thread's stack size is fixed when it starts.
    thread->setStackSize(64 * 1024);
    thread->start();
    // The ten-second limit guards against a hang, and the thread is deleted only after it has
    // finished.
    QVERIFY(thread->wait(10000));
    delete thread;
    QVERIFY(ok);
}

// Each exception class has a default text, and a message passed to the constructor replaces it.
void tst_Serialization::exceptionTexts_data()
{
    QTest::addColumn<QSharedPointer<RpcException>>("exception");
    QTest::addColumn<QString>("text");
    QTest::newRow("base") << QSharedPointer<RpcException>::create() << "rpc exception.";
    QTest::newRow("internal") << QSharedPointer<RpcException>(new RpcInternalException) << "rpc got internal exception.";
    QTest::newRow("disconnected") << QSharedPointer<RpcException>(new RpcDisconnectedException) << "rpc is disconnected.";
    QTest::newRow("remote") << QSharedPointer<RpcException>(new RpcRemoteException) << "remote peer throw an exception.";
    QTest::newRow("serialization") << QSharedPointer<RpcException>(new RpcSerializationException)
                                   << "can not serialize object.";
    QTest::newRow("message wins") << QSharedPointer<RpcException>(new RpcDisconnectedException("rpc is gone."))
                                  << "rpc is gone.";
}

void tst_Serialization::exceptionTexts()
{
    QFETCH(QSharedPointer<RpcException>, exception);
    QFETCH(QString, text);
    QCOMPARE(exception->what(), text);
}

void tst_Serialization::exceptionsRaiseTheirOwnClass()
{
    // Binding the temporary to a const reference keeps it alive until the end of the slot.
    const RpcException &e = RpcDisconnectedException("gone");
    try {
        // raise() is virtual, so calling it through an RpcException reference throws the derived
        // class with its message.
        e.raise();
        QFAIL("nothing thrown");
    } catch (const RpcDisconnectedException &caught) {
        QCOMPARE(caught.message, QString("gone"));
    }
    QVERIFY_EXCEPTION_THROWN(RpcInternalException().raise(), RpcInternalException);
    QVERIFY_EXCEPTION_THROWN(RpcSerializationException().raise(), RpcSerializationException);
    QVERIFY_EXCEPTION_THROWN(RpcException().raise(), RpcException);
}

// saveState keeps only the message, and restoreState accepts any value convertible to text,
// turning 5 into "5".
void tst_Serialization::remoteExceptionTravels()
{
    RpcRemoteException e("boom");
    QCOMPARE(e.saveState(), QVariantMap({ { "message", "boom" } }));
    RpcRemoteException r;
    QVERIFY(r.restoreState(QVariantMap { { "message", 5 } }));
    QCOMPARE(r.message, QString("5"));

    // The exception value of a response, raised again on the caller's side
    // with its own class.
    registerClass<test::CustomError>();
    MessagePackSerialization s;
    // Sends a plain remote exception and a CustomError through the serializer, then acts as the
    // caller would: each registered raiser is tried on the value, and if none throws, the value is
    // raised as a base remote exception.
    for (const QVariant &value : { e.clone(), test::CustomError("custom").clone() }) {
        const QVariant back = s.unpack(s.pack(QVariantList { value })).toList().value(0);
        bool thrown = false;
        try {
            for (const auto &raiser : detail::exceptionRaisers)
                raiser(back);
            back.value<QSharedPointer<RpcRemoteException>>()->raise();
        } catch (const test::CustomError &caught) {
            QCOMPARE(caught.message, QString("custom"));
            QCOMPARE(value.userType(), qMetaTypeId<QSharedPointer<test::CustomError>>());
            thrown = true;
        } catch (const RpcRemoteException &caught) {
            QCOMPARE(caught.what(), QString("boom"));
            QCOMPARE(value.userType(), qMetaTypeId<QSharedPointer<RpcRemoteException>>());
            thrown = true;
        }
        QVERIFY(thrown);
    }
    // Raisers must ignore a value that holds no exception; a throw here would fail the test.
    for (const auto &raiser : detail::exceptionRaisers)
        raiser(QVariant(5));
}

// A fresh UseStream has place equal to ServerSide | ValueOfResponse, which is 9 as an int, no
// raw-socket preference, no channel or socket, and an unset ready flag.
void tst_Serialization::useStreamDefaultsAndConversion()
{
    test::Stream stream;
    QCOMPARE(int(stream.place), 9);
    QCOMPARE(stream.place, UseStream::ServerSide | UseStream::ValueOfResponse);
    QVERIFY(!stream.preferRawSocket);
    QVERIFY(!stream.channel);
    QVERIFY(!stream.rawSocket);
    QVERIFY(!stream.ready.isSet());

    registerClass<test::Stream>();
    auto obj = QSharedPointer<test::Stream>::create();
    QSharedPointer<UseStream> found;
    // Each convertor returns null for types it does not handle, so the first non-null result is
    // the match; it must point at the UseStream base of the same object.
    for (const auto &convert : detail::useStreamConvertors) {
        found = convert(QVariant::fromValue(obj));
        if (found)
            break;
    }
    QCOMPARE(found.data(), static_cast<UseStream *>(obj.data()));
    for (const auto &convert : detail::useStreamConvertors) {
        // Every convertor must return null both for a null pointer of the right type and for a
        // value of another type.
        QVERIFY(!convert(QVariant::fromValue(QSharedPointer<test::Stream>())));
        QVERIFY(!convert(QVariant(5)));
    }
}

// Expands to a main with no GUI application; the moc include supplies the Q_OBJECT code for a
// class defined in this .cpp file.
QTEST_GUILESS_MAIN(tst_Serialization)
#include "tst_serialization.moc"
