/*
 * Drives a VelmorWindow through the system clipboard and through its peer's incoming signal, then
 * checks what the window captures, sends and lists in its history. init gives each test a fresh
 * window and a SentItems collector built on it, which gathers the items the window hands on for
 * sending. Local clipboard changes are expected to show up there as Outgoing items. Incoming items
 * emitted on window->peer() are put on the clipboard and added to the lstCopyPaste list. After an
 * incoming item, capture resumes only once waitPastReattach has returned; cleanup makes the same
 * wait before tearing down.
 */
#include <QtCore/QMimeData>
#include <QtCore/QTemporaryDir>
#include <QtGui/QClipboard>
#include <QtGui/QImage>
#include <QtTest/QtTest>
#include "gui_test_main.h"
#include <QtWidgets/QListView>
#include "app/velmor_window_p.h"
#include "window_fixture.h"

namespace {

// Solid colour with one differing pixel, so a round trip that drops, shifts or recolours pixels
// fails the comparisons; tests convert decoded images back to ARGB32, the format it is made in,
// before comparing.
QImage sampleImage()
{
    QImage image(8, 6, QImage::Format_ARGB32);
    image.fill(QColor(10, 200, 30));
    image.setPixelColor(2, 3, QColor(250, 0, 0));
    return image;
}

// Fills text, image bytes and two file paths whatever mimeType is, so one helper serves the text,
// image and file rows; the paths are never created here, and only their URLs are compared.
CopyPaste receivedItem(const QString &mimeType, const QDateTime &when)
{
    CopyPaste item;
    item.direction = CopyPaste::Incoming;
    item.timestamp = when;
    item.mimeType = mimeType;
    item.text = QStringLiteral("from far away");
    // Kept as encoded bytes, the form an item carries; tests decode and compare with sampleImage.
    item.image = saveImage(sampleImage());
    item.files = QStringList { QStringLiteral("/tmp/velmor-cache/1/a.txt"), QStringLiteral("/tmp/velmor-cache/1/dir") };
    return item;
}

// capture_data stores these as int; the two switches in capture build the clipboard content from
// them and check the sent fields.
enum ClipboardContent { PlainText, EmptyText, ImageAndText, PngBytesAndText, UrlsAndText, Folder, SecretText, HintNotSecret, Html };

}  // namespace

class TestClipboard : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void capture_data();
    void capture();
    void receivedItemIsNotCapturedAgain_data();
    void receivedItemIsNotCapturedAgain();
    void undecodableImageLeavesClipboardAndWatchBack();
    void deliveredItemIsOnlyRecorded();
    void writesInQuickSuccessionCaptureOnce();
    void setToClipboardSendsNothing();
    void copyToRemoteSendsACopyWithANewTime();
    void removeAndClearLeaveThePeerAlone();

private:
    // Looked up by object name on each call, so it always refers to the window made by the current
    // init.
    QListView *history() { return window->findChild<QListView *>("lstCopyPaste"); }
    bool captureWorks();

    QScopedPointer<VelmorWindow> window;
    QScopedPointer<SentItems> sent;
    QTemporaryDir dir;
};

// keepPeerOnLoopback runs before the window exists, so it is in place before the window is built.
void TestClipboard::init()
{
    keepPeerOnLoopback();
    window.reset(new VelmorWindow());
    // SentItems is built on the raw window pointer, which is why cleanup resets it before the
    // window.
    sent.reset(new SentItems(window.data()));
}

void TestClipboard::cleanup()
{
    // The same wait tests use to get capture working again, made before teardown.
    waitPastReattach();
    sent.reset();
    window.reset();
}

// Sets a new text and tells whether the window captured it.
bool TestClipboard::captureWorks()
{
    // The counter survives across calls, so each probe ("probe 1", "probe 2", ...) differs from
    // the last: setting it is always a real clipboard change, and the last sent item can be
    // matched to this probe alone.
    static int serial = 0;
    const QString text = QStringLiteral("probe %1").arg(++serial);
    const int before = sent->items.size();
    QApplication::clipboard()->setText(text);
    // True only if exactly one item was added and it carries this probe's text; with 3 items
    // before, 4 are needed after.
    return sent->items.size() == before + 1 && sent->items.last().text == text;
}

void TestClipboard::capture_data()
{
    // sentType is the mimeType the single sent item must carry; an empty string means nothing may
    // be sent, which capture checks before reading any item.
    QTest::addColumn<int>("content");
    QTest::addColumn<QString>("sentType");
    QTest::newRow("text") << int(PlainText) << TextType;
    QTest::newRow("empty text") << int(EmptyText) << TextType;
    // With both an image and text offered, the image is what goes out.
    QTest::newRow("image before text") << int(ImageAndText) << ImageType;
    QTest::newRow("png bytes before text") << int(PngBytesAndText) << ImageType;
    // URLs win over the text offered with them and go out as files.
    QTest::newRow("urls before text") << int(UrlsAndText) << BinaryType;
    QTest::newRow("folder") << int(Folder) << BinaryType;
    // A password-manager hint of "secret" keeps the text from being sent; the next row's other
    // hint value is sent as plain text.
    QTest::newRow("password manager secret") << int(SecretText) << QString();
    QTest::newRow("password manager hint, not secret") << int(HintNotSecret) << TextType;
    // HTML alone with text/plain removed offers no text, image or URLs, so nothing is sent.
    QTest::newRow("html only") << int(Html) << QString();
}

void TestClipboard::capture()
{
    QFETCH(int, content);
    QFETCH(QString, sentType);

    // An empty a.txt gives the URL rows a real file next to a real folder.
    QVERIFY(dir.isValid());
    QFile file(dir.filePath("a.txt"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();

    // setMimeData takes ownership, so mimeData is not deleted here.
    QMimeData *mimeData = new QMimeData();
    switch (content) {
    case PlainText:
        mimeData->setText(QStringLiteral("copied h\u00e9re \u6771\u4eac"));
        break;
    case EmptyText:
        mimeData->setText(QString());
        break;
    case ImageAndText:
        mimeData->setImageData(sampleImage());
        mimeData->setText("copied here");
        break;
    case PngBytesAndText:
        // As another program offers an image: encoded bytes, no image object.
        mimeData->setData("image/png", saveImage(sampleImage()));
        mimeData->setText("copied here");
        break;
    case UrlsAndText:
        mimeData->setUrls({ QUrl::fromLocalFile(file.fileName()), QUrl::fromLocalFile(dir.path()) });
        mimeData->setText("copied here");
        break;
    case Folder:
        mimeData->setUrls({ QUrl::fromLocalFile(dir.path()) });
        break;
    case SecretText:
    case HintNotSecret:
        mimeData->setText("hunter2");
        mimeData->setData("x-kde-passwordManagerHint", content == SecretText ? "secret" : "other");
        break;
    case Html:
        mimeData->setHtml("<b>bold</b>");
        mimeData->removeFormat("text/plain");
        break;
    }
    // Taken before the clipboard changes, so the sent timestamp must fall between this and the
    // moment after capture.
    const QDateTime before = QDateTime::currentDateTime();
    QApplication::clipboard()->setMimeData(mimeData);

    if (sentType.isEmpty()) {
        QCOMPARE(sent->items.size(), 0);
        return;
    }
    QCOMPARE(sent->items.size(), 1);
    const CopyPaste item = sent->items.first();
    QCOMPARE(item.mimeType, sentType);
    QCOMPARE(item.direction, CopyPaste::Outgoing);
    // Captured items are never marked forced; forced is only expected on explicit sends such as
    // actionCopyToRemote.
    QVERIFY(!item.forced);
    QVERIFY(item.timestamp >= before && item.timestamp <= QDateTime::currentDateTime());
    switch (content) {
    case PlainText:
        QCOMPARE(item.text, QStringLiteral("copied h\u00e9re \u6771\u4eac"));
        break;
    case EmptyText:
        QCOMPARE(item.text, QString());
        break;
    case ImageAndText:
    case PngBytesAndText:
        // Decoded before comparing, because the sent image is encoded bytes; an image object and
        // raw PNG bytes must both come out as the same pixels.
        QCOMPARE(loadImage(item.image).convertToFormat(QImage::Format_ARGB32), sampleImage());
        break;
    case UrlsAndText:
        QCOMPARE(item.files, QStringList({ file.fileName(), dir.path() }));
        break;
    case Folder:
        QCOMPARE(item.files, QStringList { dir.path() });
        break;
    case HintNotSecret:
        QCOMPARE(item.text, QStringLiteral("hunter2"));
        break;
    }
}

void TestClipboard::receivedItemIsNotCapturedAgain_data()
{
    QTest::addColumn<QString>("mimeType");
    QTest::newRow("text") << TextType;
    QTest::newRow("image") << ImageType;
    QTest::newRow("files") << BinaryType;
}

void TestClipboard::receivedItemIsNotCapturedAgain()
{
    QFETCH(QString, mimeType);
    const CopyPaste item = receivedItem(mimeType, QDateTime::currentDateTime().addSecs(-5));
    // Emitting incoming feeds the window as a delivery from the peer would, with no link involved.
    emit window->peer()->incoming(item);

    const QMimeData *onClipboard = QApplication::clipboard()->mimeData();
    // Only the field that matches the item's kind is checked on the clipboard, because
    // receivedItem fills all of them.
    if (item.isText())
        QCOMPARE(onClipboard->text(), item.text);
    if (item.isImage())
        QCOMPARE(qvariant_cast<QImage>(onClipboard->imageData()).convertToFormat(QImage::Format_ARGB32), sampleImage());
    if (item.isFile())
        QCOMPARE(onClipboard->urls(), QList<QUrl>({ QUrl::fromLocalFile(item.files.at(0)), QUrl::fromLocalFile(item.files.at(1)) }));
    // Putting a received item on the clipboard must not be captured and sent back.
    QCOMPARE(sent->items.size(), 0);

    // The history shows it once, received, and current.
    emit window->peer()->incoming(item);
    // The second emit of the same item is a duplicate, so there is still one row.
    QCOMPARE(history()->model()->rowCount(), 1);
    QCOMPARE(history()->currentIndex().row(), 0);
    const QPixmap shown = history()->model()->data(history()->model()->index(0, 0), Qt::DecorationRole).value<QPixmap>();
    // Scaled the same way the model is expected to scale it, so the two images are equal pixel for
    // pixel.
    QCOMPARE(shown.toImage(), QPixmap(":/images/ic_file_download_black_48dp.png").scaled(32, 32, Qt::KeepAspectRatio, Qt::SmoothTransformation).toImage());

    // Changes before the watch is back are missed; after it, captured.
    QVERIFY(!captureWorks());
    waitPastReattach();
    QVERIFY(captureWorks());
}

void TestClipboard::undecodableImageLeavesClipboardAndWatchBack()
{
    QApplication::clipboard()->setText("before");
    sent->items.clear();
    CopyPaste item = receivedItem(ImageType, QDateTime::currentDateTime().addSecs(-5));
    // Bytes that do not decode to an image cannot go on the clipboard, so "before" must survive,
    // yet the item is still listed.
    item.image = "not a png at all";
    emit window->peer()->incoming(item);

    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("before"));
    QCOMPARE(history()->model()->rowCount(), 1);
    // Even after the failed paste, capture comes back after the usual wait.
    waitPastReattach();
    QVERIFY(captureWorks());
}

void TestClipboard::deliveredItemIsOnlyRecorded()
{
    QApplication::clipboard()->setText("before");
    sent->items.clear();
    CopyPaste item = receivedItem(TextType, QDateTime::currentDateTime().addSecs(-5));
    // An Outgoing item arriving through incoming records this side's own delivery: it is listed
    // but not put on the clipboard.
    item.direction = CopyPaste::Outgoing;
    emit window->peer()->incoming(item);

    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("before"));
    QCOMPARE(history()->model()->rowCount(), 1);
    QCOMPARE(history()->currentIndex().row(), 0);
    // Works at once, with no waitPastReattach, because nothing was written to the clipboard.
    QVERIFY(captureWorks());
}

void TestClipboard::writesInQuickSuccessionCaptureOnce()
{
    const QDateTime now = QDateTime::currentDateTime();
    // Two incoming items write the clipboard twice in a row; after a single wait, one local change
    // must yield exactly one sent item.
    emit window->peer()->incoming(receivedItem(TextType, now.addSecs(-2)));
    emit window->peer()->incoming(receivedItem(ImageType, now.addSecs(-1)));
    QCOMPARE(history()->model()->rowCount(), 2);
    waitPastReattach();

    QApplication::clipboard()->setText("one change");
    QCOMPARE(sent->items.size(), 1);
}

void TestClipboard::setToClipboardSendsNothing()
{
    CopyPaste item = receivedItem(TextType, QDateTime::currentDateTime().addSecs(-5));
    item.direction = CopyPaste::Outgoing;
    item.text = "sent earlier";
    emit window->peer()->incoming(item);
    // Clearing and waiting first means the text checked below can only have come from activating
    // the row.
    QApplication::clipboard()->clear();
    waitPastReattach();
    // Drops anything the clear itself was captured as.
    sent->items.clear();

    // Activating the row does what the menu entry does.
    emit history()->activated(history()->currentIndex());
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("sent earlier"));
    QCOMPARE(sent->items.size(), 0);
}

void TestClipboard::copyToRemoteSendsACopyWithANewTime()
{
    const QDateTime earlier = QDateTime::currentDateTime().addSecs(-60);
    CopyPaste item = receivedItem(BinaryType, earlier);
    // The source item is forced, and so must be its copy.
    item.forced = true;
    emit window->peer()->incoming(item);

    QAction *copyToRemote = window->findChild<QAction *>("actionCopyToRemote");
    QVERIFY(copyToRemote);
    copyToRemote->trigger();
    QCOMPARE(sent->items.size(), 1);
    const CopyPaste copy = sent->items.first();
    QCOMPARE(copy.direction, CopyPaste::Outgoing);
    // The copy is stamped anew; with that new time it is not a duplicate, so delivering it adds a
    // second row.
    QVERIFY(copy.timestamp > earlier);
    QCOMPARE(copy.mimeType, BinaryType);
    QCOMPARE(copy.files, item.files);
    QVERIFY(copy.forced);

    // Once delivered, the copy is a second row.
    emit window->peer()->incoming(copy);
    QCOMPARE(history()->model()->rowCount(), 2);
}

void TestClipboard::removeAndClearLeaveThePeerAlone()
{
    const QDateTime now = QDateTime::currentDateTime();
    emit window->peer()->incoming(receivedItem(TextType, now.addSecs(-2)));
    emit window->peer()->incoming(receivedItem(TextType, now.addSecs(-1)));
    // Removing one row and clearing all change only the list; nothing is sent.
    window->findChild<QAction *>("actionRemove")->trigger();
    QCOMPARE(history()->model()->rowCount(), 1);
    window->findChild<QAction *>("actionClearAll")->trigger();
    QCOMPARE(history()->model()->rowCount(), 0);
    QCOMPARE(sent->items.size(), 0);
}

VELMOR_GUI_TEST_MAIN(TestClipboard)
#include "tst_clipboard.moc"
