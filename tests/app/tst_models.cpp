/*
 * Tests CopyPaste and CopyPasteModel without a window: the text and icon each row shows, how rows
 * are ordered and duplicates refused, removal and reset, the keys saveState writes and the states
 * restoreState accepts, and a CopyPaste packed and unpacked through both velrpc serializations.
 * makeItem fills every payload field whatever the kind, so each test shows which fields a kind
 * actually uses. The serialization tests register CopyPaste with velrpc before packing.
 * registeredOnce checks that registering again gives the same key and still one entry.
 */
#include <QtGui/QImage>
#include <QtGui/QPixmap>
#include <QtTest/QtTest>
#include "gui_test_main.h"
#include "app/models.h"
#include "velrpc/serialization.h"

namespace {

// Includes milliseconds, so displayed rows can expect "03:04:05" and time comparisons catch any
// lost milliseconds.
const QDateTime When(QDate(2020, 1, 2), QTime(3, 4, 5, 678));

CopyPaste makeItem(const QString &mimeType, CopyPaste::Direction direction = CopyPaste::Incoming,
                   const QDateTime &timestamp = When)
{
    CopyPaste item;
    item.direction = direction;
    item.timestamp = timestamp;
    item.mimeType = mimeType;
    item.text = QStringLiteral("hello");
    // The explicit length 15 covers the whole literal; nothing in this file decodes these bytes.
    item.image = QByteArray("\x89PNG not really", 15);
    item.files = QStringList { QStringLiteral("/tmp/b.txt") };
    return item;
}

}  // namespace

// Lets one shared serializer be put in a QTest data column.
Q_DECLARE_METATYPE(QSharedPointer<velrpc::Serialization>)

class TestModels : public QObject
{
    Q_OBJECT
private slots:
    void displayText_data();
    void displayText();
    void decorationFollowsDirection();
    void duplicateNeedsSameDirectionAndTime();
    void removeAndClear();
    void saveStateKeys_data();
    void saveStateKeys();
    void restoreState_data();
    void restoreState();
    void serializationRoundTrip_data();
    void serializationRoundTrip();
    void unusableStateFailsTheUnpack();
    void registeredOnce();
};

void TestModels::displayText_data()
{
    QTest::addColumn<QString>("mimeType");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QVariant>("shown");

    const QString a200(200, QLatin1Char('a'));
    // Text made only of whitespace shows as "<Spaces>", with the time on a second line.
    QTest::newRow("blanks only") << TextType << " \n  \t\n " << QStringList() << QVariant("<Spaces>\n03:04:05");
    // Text is cut to 32 characters: 200 a's show as their first 32.
    QTest::newRow("200 characters") << TextType << a200 << QStringList() << QVariant(a200.left(32) + "\n03:04:05");
    // Lines are trimmed and joined with nothing between them: "  ab", "cd", "ef  " gives "abcdef".
    QTest::newRow("lines joined") << TextType << "  ab\ncd\nef  " << QStringList() << QVariant("abcdef\n03:04:05");
    // 127 x's, then "yz" on a new line: the 32-character cut leaves only x's.
    QTest::newRow("long lines cut before joining")
            << TextType << QString(127, QLatin1Char('x')) + "\n" + "yz" << QStringList()
            << QVariant(QString(32, QLatin1Char('x')) + "\n03:04:05");
    // "%1" and "%2" must come through unchanged, so the text is never filled like a format string.
    QTest::newRow("placeholders stay as typed") << TextType << "%1 and %2" << QStringList()
                                                << QVariant("%1 and %2\n03:04:05");
    // Files show as their base names joined by a comma, with no time line.
    QTest::newRow("files") << BinaryType << QString() << QStringList { "/home/u/b.txt", "/home/u/dir" }
                           << QVariant("b.txt,dir");
    // A trailing slash is dropped before the name is taken.
    QTest::newRow("folder with a slash") << BinaryType << QString() << QStringList { "/home/u/dir/" }
                                         << QVariant("dir");
    QTest::newRow("image") << ImageType << QString() << QStringList() << QVariant("Image");
    // A kind the model does not know shows no text at all.
    QTest::newRow("other kind") << "text/html" << "<b>x</b>" << QStringList() << QVariant();
}

void TestModels::displayText()
{
    QFETCH(QString, mimeType);
    QFETCH(QString, text);
    QFETCH(QStringList, files);
    QFETCH(QVariant, shown);

    CopyPaste item = makeItem(mimeType);
    item.text = text;
    item.files = files;
    CopyPasteModel model;
    // addCopyPaste returns the new row's index; a tooltip and an invalid index both give an empty
    // QVariant.
    const QModelIndex index = model.addCopyPaste(item);
    QVERIFY(index.isValid());
    QCOMPARE(model.data(index, Qt::DisplayRole), shown);
    QCOMPARE(model.data(index, Qt::ToolTipRole), QVariant());
    QCOMPARE(model.data(QModelIndex(), Qt::DisplayRole), QVariant());
}

void TestModels::decorationFollowsDirection()
{
    CopyPasteModel model;
    model.addCopyPaste(makeItem(TextType, CopyPaste::Incoming));
    model.addCopyPaste(makeItem(TextType, CopyPaste::Outgoing));
    // Each add goes to row 0, so the Outgoing item, added second, is row 0.
    const QPixmap outgoing = model.data(model.index(0), Qt::DecorationRole).value<QPixmap>();
    const QPixmap incoming = model.data(model.index(1), Qt::DecorationRole).value<QPixmap>();
    QVERIFY(!outgoing.isNull());
    QVERIFY(!incoming.isNull());
    QCOMPARE(outgoing.size(), QSize(32, 32));
    QCOMPARE(incoming.size(), QSize(32, 32));
    QVERIFY(outgoing.toImage() != incoming.toImage());
}

void TestModels::duplicateNeedsSameDirectionAndTime()
{
    CopyPasteModel model;
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    // Duplicates are refused whatever their kind: a second Incoming item with the same time is
    // rejected with an invalid index.
    QCOMPARE(model.addCopyPaste(makeItem(TextType)).row(), 0);
    QVERIFY(!model.addCopyPaste(makeItem(ImageType)).isValid());
    QCOMPARE(model.rowCount(), 1);

    // Same time but the other direction: accepted, and placed on top.
    QCOMPARE(model.addCopyPaste(makeItem(TextType, CopyPaste::Outgoing)).row(), 0);
    // One millisecond later with the same direction is new too, and goes to row 0; the first item
    // is now row 2.
    const QModelIndex newest = model.addCopyPaste(makeItem(ImageType, CopyPaste::Incoming, When.addMSecs(1)));
    QCOMPARE(newest.row(), 0);
    QCOMPARE(model.rowCount(), 3);
    QCOMPARE(model.copyPasteAt(newest).mimeType, ImageType);
    QCOMPARE(model.copyPasteAt(model.index(2)).direction, CopyPaste::Incoming);
    // The list is flat: no row has children.
    QCOMPARE(model.rowCount(model.index(0)), 0);

    // Three accepted adds, each inserting one row at 0; rowsInserted's arguments are parent, first
    // and last.
    QCOMPARE(inserted.count(), 3);
    for (const QList<QVariant> &args : qAsConst(inserted)) {
        QCOMPARE(args.at(1).toInt(), 0);
        QCOMPARE(args.at(2).toInt(), 0);
    }
}

void TestModels::removeAndClear()
{
    CopyPasteModel model;
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    // Clearing an empty model emits no reset.
    model.clearAll();
    QCOMPARE(reset.count(), 0);
    // An invalid index removes nothing, and copyPasteAt gives a default item with a null time.
    QVERIFY(!model.removeCopyPaste(QModelIndex()));
    QCOMPARE(model.copyPasteAt(QModelIndex()).timestamp, QDateTime());

    model.addCopyPaste(makeItem(TextType, CopyPaste::Incoming, When));
    model.addCopyPaste(makeItem(TextType, CopyPaste::Incoming, When.addSecs(1)));
    // Row 0 holds the later item, When plus one second, so the row left has When.
    QVERIFY(model.removeCopyPaste(model.index(0)));
    QCOMPARE(model.rowCount(), 1);
    QCOMPARE(model.copyPasteAt(model.index(0)).timestamp, When);

    model.clearAll();
    QCOMPARE(reset.count(), 1);
    QCOMPARE(model.rowCount(), 0);
}

void TestModels::saveStateKeys_data()
{
    QTest::addColumn<QString>("mimeType");
    QTest::addColumn<QStringList>("keys");
    // QVariantMap keys come out sorted, hence the alphabetical lists; each kind adds only its own
    // payload key, and an unknown kind saves none; direction and forced are never saved.
    QTest::newRow("text") << TextType << QStringList { "mime_type", "text", "timestamp" };
    QTest::newRow("image") << ImageType << QStringList { "image", "mime_type", "timestamp" };
    QTest::newRow("files") << BinaryType << QStringList { "files", "mime_type", "timestamp" };
    QTest::newRow("other") << "text/html" << QStringList { "mime_type", "timestamp" };
}

void TestModels::saveStateKeys()
{
    QFETCH(QString, mimeType);
    QFETCH(QStringList, keys);
    const QVariantMap state = makeItem(mimeType).saveState();
    QCOMPARE(state.keys(), keys);
    QCOMPARE(state.value("timestamp").toDateTime(), When);
    QCOMPARE(state.value("mime_type").toString(), mimeType);
}

void TestModels::restoreState_data()
{
    QTest::addColumn<QVariantMap>("state");
    QTest::addColumn<bool>("ok");

    // A valid text state; each following row breaks one thing in a copy of it.
    const QVariantMap text { { "timestamp", When }, { "mime_type", TextType }, { "text", "hi" } };
    QTest::newRow("text") << text << true;
    QVariantMap m = text;
    // An empty text is refused for the text kind.
    m["text"] = QString();
    QTest::newRow("empty text") << m << false;
    m = text;
    m.remove("timestamp");
    QTest::newRow("no time") << m << false;
    m = text;
    m["timestamp"] = "not a time";
    QTest::newRow("time not a date") << m << false;
    m = text;
    m.remove("mime_type");
    QTest::newRow("no kind") << m << false;
    m = text;
    m["mime_type"] = "text/html";
    // An unknown kind fails even when it carries text.
    QTest::newRow("html with a text") << m << false;
    m = text;
    m["mime_type"] = ImageType;
    // m still holds the text key here; what is missing is the image bytes, and adding them makes
    // the row valid.
    QTest::newRow("image without bytes") << m << false;
    m["image"] = QByteArray("png");
    QTest::newRow("image") << m << true;
    m = text;
    m["mime_type"] = BinaryType;
    // The files kind needs a path list, and a single path is enough.
    QTest::newRow("files without paths") << m << false;
    m["files"] = QStringList { "/tmp/a" };
    QTest::newRow("files") << m << true;
}

void TestModels::restoreState()
{
    QFETCH(QVariantMap, state);
    QFETCH(bool, ok);
    CopyPaste item;
    // Starts as Outgoing and forced, so a restore that reset either of them would show.
    item.direction = CopyPaste::Outgoing;
    item.forced = true;
    QCOMPARE(item.restoreState(state), ok);
    QCOMPARE(item.direction, CopyPaste::Outgoing);
    QVERIFY(item.forced);
}

void TestModels::serializationRoundTrip_data()
{
    QTest::addColumn<QSharedPointer<velrpc::Serialization>>("serialization");
    QTest::addColumn<QString>("mimeType");
    // One instance of each serializer is shared by its three rows.
    const QSharedPointer<velrpc::Serialization> msgpack(new velrpc::MessagePackSerialization());
    const QSharedPointer<velrpc::Serialization> dataStream(new velrpc::DataStreamSerialization());
    for (const QString &kind : { TextType, ImageType, BinaryType }) {
        QTest::addRow("msgpack %s", qPrintable(kind)) << msgpack << kind;
        QTest::addRow("datastream %s", qPrintable(kind)) << dataStream << kind;
    }
}

void TestModels::serializationRoundTrip()
{
    QFETCH(QSharedPointer<velrpc::Serialization>, serialization);
    QFETCH(QString, mimeType);
    // Registered before packing, so the CopyPaste pointer inside the call list can be packed and
    // rebuilt.
    velrpc::registerClass<CopyPaste>();

    CopyPaste item = makeItem(mimeType, CopyPaste::Outgoing, QDateTime::currentDateTime());
    // A non-ASCII letter, a newline and a path with blanks must survive both encodings.
    item.text = QStringLiteral("ünï\ncode");
    item.files.append(QStringLiteral("/tmp/dir with blanks"));
    item.forced = true;
    // Shaped like an RPC call: a method name, then the argument.
    const QVariantList call { QStringLiteral("velmor.paste"), QVariant::fromValue(QSharedPointer<CopyPaste>::create(item)) };
    const QVariantList back = serialization->unpack(serialization->pack(call)).toList();
    QCOMPARE(back.size(), 2);
    const QSharedPointer<CopyPaste> copy = back.at(1).value<QSharedPointer<CopyPaste>>();
    QVERIFY(copy);
    QCOMPARE(copy->timestamp, item.timestamp);
    QCOMPARE(copy->mimeType, item.mimeType);
    // Direction and forced are not carried: the copy comes back Incoming and not forced, whatever
    // the sender's values were.
    QCOMPARE(copy->direction, CopyPaste::Incoming);
    QVERIFY(!copy->forced);
    if (item.isText())
        QCOMPARE(copy->text, item.text);
    if (item.isImage())
        QCOMPARE(copy->image, item.image);
    if (item.isFile())
        QCOMPARE(copy->files, item.files);
}

void TestModels::unusableStateFailsTheUnpack()
{
    velrpc::registerClass<CopyPaste>();
    velrpc::MessagePackSerialization serialization;
    CopyPaste item = makeItem(TextType);
    // An empty text makes restoreState fail (see the "empty text" row), and unpacking must then
    // throw RpcSerializationException rather than return a half-filled item.
    item.text.clear();
    const QByteArray bytes = serialization.pack(QVariant::fromValue(QSharedPointer<CopyPaste>::create(item)));
    bool thrown = false;
    try {
        serialization.unpack(bytes);
    } catch (const velrpc::RpcSerializationException &) {
        thrown = true;
    }
    QVERIFY(thrown);
}

void TestModels::registeredOnce()
{
    // Registering twice gives the same key both times.
    QCOMPARE(velrpc::registerClass<CopyPaste>(), QStringLiteral("velmor.CopyPaste"));
    QCOMPARE(velrpc::registerClass<CopyPaste>(), QStringLiteral("velmor.CopyPaste"));
    // There is still one entry, and it maps to the shared-pointer metatype that packing looks for.
    QCOMPARE(velrpc::Serialization::classes.keys().count(QStringLiteral("velmor.CopyPaste")), 1);
    QCOMPARE(velrpc::Serialization::classes.value(CopyPaste::velrpcKey()).metaTypeId,
             qMetaTypeId<QSharedPointer<CopyPaste>>());
}


VELMOR_GUI_TEST_MAIN(TestModels)
#include "tst_models.moc"
