/*
 * Drives a VelmorWindow through its widgets and checks form texts, layout, sending, drops, the
 * file chooser, the tray and closing. init() keeps the peer on loopback with the test's own
 * settings before each window is built. SentItems then swaps the peer's delivery for a recorder,
 * so every send lands in sent->items instead of going out. ModalWatcher answers message boxes,
 * file choosers and popup menus by polling, so a click that opens modal UI returns and what it
 * showed can be compared.
 */
#include <QtCore/QMimeData>
#include <QtCore/QTemporaryDir>
#include <QtGui/QDropEvent>
#include <QtGui/QScreen>
#include <QtTest/QtTest>
#include "gui_test_main.h"
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QListView>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSystemTrayIcon>
#include <QtWidgets/QToolButton>
#include "app/velmor_window_p.h"
#include "ovix/socket.h"
#include "window_fixture.h"

class TestVelmorWindow : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void formTexts_data();
    void formTexts();
    void formLayout();
    void bindFailureShownInTheLabel();
    void keys_data();
    void keys();
    void sendButton_data();
    void sendButton();
    void contextMenuOnlyWithCurrentRow();
    void drop_data();
    void drop();
    void sendFiles_data();
    void sendFiles();
    void startInTray_data();
    void startInTray();
    void minimize_data();
    void minimize();
    void closeQuits();

private:
    // Looked up by object name on each call, so it always reads the current window's text box.
    QPlainTextEdit *textBox() { return window->findChild<QPlainTextEdit *>("txtContent"); }

    // Rebuilt for every test function and every data row by init(), so no state carries over
    // between rows.
    QScopedPointer<VelmorWindow> window;
    // Holds the peer's delivery hook; must be reset before the window it was made from.
    QScopedPointer<SentItems> sent;
};

void TestVelmorWindow::init()
{
    // Must run before the window is built, because it sets the static peer port and the broadcast
    // override that new windows read.
    keepPeerOnLoopback();
    window.reset(new VelmorWindow());
    // Needs window->peer(), so it is made only after the window exists.
    sent.reset(new SentItems(window.data()));
}

void TestVelmorWindow::cleanup()
{
    // The recorder goes first so its destructor puts a no-op delivery back while the window still
    // exists.
    sent.reset();
    window.reset();
}

void TestVelmorWindow::formTexts_data()
{
    QTest::addColumn<QString>("objectName");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QByteArray>("property");
    QTest::addColumn<QString>("value");

    QTest::newRow("window") << "VelmorWindow" << "VelmorWindow" << QByteArray("windowTitle") << "Velmor";
    QTest::newRow("set to clipboard") << "actionSetToClipboard" << "QAction" << QByteArray("text") << "Set To &Clipboard";
    QTest::newRow("copy to remote") << "actionCopyToRemote" << "QAction" << QByteArray("text") << "Copy To &Remote";
    QTest::newRow("show") << "actionShow" << "QAction" << QByteArray("text") << "&Show";
    QTest::newRow("exit") << "actionExit" << "QAction" << QByteArray("text") << "E&xit";
    QTest::newRow("clear all") << "actionClearAll" << "QAction" << QByteArray("text") << "Clear All";
    QTest::newRow("clear all tip") << "actionClearAll" << "QAction" << QByteArray("toolTip") << "Clear All Items";
    QTest::newRow("remove") << "actionRemove" << "QAction" << QByteArray("text") << "Remove";
    QTest::newRow("remove tip") << "actionRemove" << "QAction" << QByteArray("toolTip") << "Remove Selected Item";
    QTest::newRow("history") << "lstCopyPaste" << "QListView" << QByteArray("objectName") << "lstCopyPaste";
    QTest::newRow("send box") << "groupBox" << "QGroupBox" << QByteArray("title") << "Send Text And Files";
    // The double space is part of the expected placeholder and is compared as it stands.
    QTest::newRow("text box") << "txtContent" << "QPlainTextEdit" << QByteArray("placeholderText") << "Paste Text  Here!";
    QTest::newRow("send text") << "btnSendText" << "QPushButton" << QByteArray("text") << "Send Text [Ctrl+Enter]";
    QTest::newRow("send files") << "btnSendFiles" << "QPushButton" << QByteArray("text") << "Send Files";
    QTest::newRow("drag hint") << "label" << "QLabel" << QByteArray("text") << "You Can Drag Sending Files to This Window";
    QTest::newRow("configuration") << "groupBox_2" << "QGroupBox" << QByteArray("title") << "Configuration";
    QTest::newRow("information") << "lblInformation" << "QLabel" << QByteArray("objectName") << "lblInformation";
    // "&&" in a Qt text shows one literal ampersand instead of marking a mnemonic.
    QTest::newRow("configure") << "btnConfigure" << "QToolButton" << QByteArray("text")
                               << "Password && Other Configurations...";
}

void TestVelmorWindow::formTexts()
{
    QFETCH(QString, objectName);
    QFETCH(QString, className);
    QFETCH(QByteArray, property);
    QFETCH(QString, value);

    // findChild() searches only children, so the row named after the window itself is matched by
    // objectName (the "window" row, for example).
    QObject *object = objectName == window->objectName() ? window.data() : window->findChild<QObject *>(objectName);
    QVERIFY2(object, qPrintable(objectName));
    QVERIFY(object->inherits(qPrintable(className)));
    // A property the object lacks gives an invalid QVariant and so an empty string, which fails
    // the compare.
    QCOMPARE(object->property(property).toString(), value);
}

void TestVelmorWindow::formLayout()
{
    QCOMPARE(window->size(), QSize(541, 410));

    QListView *history = window->findChild<QListView *>("lstCopyPaste");
    QCOMPARE(history->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QVERIFY(history->alternatingRowColors());
    QCOMPARE(history->contextMenuPolicy(), Qt::CustomContextMenu);

    QPlainTextEdit *box = textBox();
    QCOMPARE(box->frameShape(), QFrame::NoFrame);
    QCOMPARE(box->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(box->maximumHeight(), 100);
    QCOMPARE(box->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(box->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);

    QLabel *hint = window->findChild<QLabel *>("label");
    QCOMPARE(hint->alignment(), Qt::AlignCenter);
    QVERIFY(hint->wordWrap());
    QCOMPARE(window->findChild<QLabel *>("lblInformation")->alignment(), Qt::AlignLeft | Qt::AlignTop);

    QToolButton *configure = window->findChild<QToolButton *>("btnConfigure");
    QCOMPARE(configure->toolButtonStyle(), Qt::ToolButtonTextBesideIcon);
    QVERIFY(!configure->icon().isNull());

    // The top layout is horizontal: the history list comes first, and extra width is shared 90:110
    // between the list and the right column.
    QHBoxLayout *top = qobject_cast<QHBoxLayout *>(window->layout());
    QVERIFY(top);
    QCOMPARE(top->itemAt(0)->widget(), history);
    QCOMPARE(top->stretch(0), 90);
    QCOMPARE(top->stretch(1), 110);
    // The right column stacks the "send" and "configuration" group boxes with equal stretch.
    QBoxLayout *right = qobject_cast<QBoxLayout *>(top->itemAt(1)->layout());
    QVERIFY(right);
    QCOMPARE(right->itemAt(0)->widget()->objectName(), QStringLiteral("groupBox"));
    QCOMPARE(right->itemAt(1)->widget()->objectName(), QStringLiteral("groupBox_2"));
    QCOMPARE(right->stretch(0), 100);
    QCOMPARE(right->stretch(1), 100);
}

void TestVelmorWindow::bindFailureShownInTheLabel()
{
    // Another program holds the sync port.
    ovix::Socket holder(ovix::HostAddress::IPv4Protocol, ovix::Socket::UdpSocket);
    // Port 0 lets the system pick a free port; that port is then held open for the whole test.
    QVERIFY(holder.bind(ovix::HostAddress(ovix::HostAddress::AnyIPv4), 0));
    // The next window tries the held port, so its own bind fails.
    VelmorWindowPrivate::peerPort = holder.localPort();
    // The recorder is dropped before the old window is replaced, and a new one is tied to the new
    // window's peer.
    sent.reset();
    window.reset(new VelmorWindow());
    sent.reset(new SentItems(window.data()));
    window->showAndGetFocus();
    QVERIFY(QTest::qWaitForWindowExposed(window.data()));
    // %1 is the port the holder got, so the label must name exactly the port that was taken.
    QCOMPARE(window->findChild<QLabel *>("lblInformation")->text(),
             QStringLiteral("Can not bind to port %1. Will not synchronize from other phone/pc.").arg(holder.localPort()));
}

void TestVelmorWindow::keys_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<bool>("sends");
    QTest::newRow("ctrl+return") << int(Qt::Key_Return) << int(Qt::ControlModifier) << true;
    // Keypad Enter arrives with KeypadModifier, so this row checks that Ctrl with the keypad key
    // also sends.
    QTest::newRow("ctrl+enter") << int(Qt::Key_Enter) << int(Qt::ControlModifier | Qt::KeypadModifier) << true;
    QTest::newRow("return") << int(Qt::Key_Return) << int(Qt::NoModifier) << false;
    QTest::newRow("shift+return") << int(Qt::Key_Return) << int(Qt::ShiftModifier) << false;
}

void TestVelmorWindow::keys()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(bool, sends);

    // Types "two" first so there is content; the key under test follows it.
    QTest::keyClicks(textBox(), "two");
    QTest::keyClick(textBox(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    if (!sends) {
        QCOMPARE(sent->items.size(), 0);
        // A key that doesn't send is an ordinary newline in the box, giving "two\n".
        QCOMPARE(textBox()->toPlainText(), QStringLiteral("two\n"));
        return;
    }
    QCOMPARE(sent->items.size(), 1);
    QCOMPARE(sent->items.first().text, QStringLiteral("two"));
    QCOMPARE(sent->items.first().mimeType, TextType);
    // Sends from the keyboard carry the forced flag.
    QVERIFY(sent->items.first().forced);
    QCOMPARE(textBox()->toPlainText(), QString());
}

void TestVelmorWindow::sendButton_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("message");
    QTest::newRow("empty") << QString() << "Can not send empty content.";
    // Text made only of blanks is not empty: it is sent unchanged and no box appears.
    QTest::newRow("blanks go as typed") << "  \n " << QString();
    QTest::newRow("text") << "some text" << QString();
}

void TestVelmorWindow::sendButton()
{
    QFETCH(QString, typed);
    QFETCH(QString, message);

    textBox()->setPlainText(typed);
    // Made before the click, because the click can run a modal box that blocks until the watcher's
    // timer accepts it.
    ModalWatcher watcher;
    window->findChild<QPushButton *>("btnSendText")->click();
    // An empty message column means a send is expected and no box should appear.
    if (!message.isEmpty()) {
        QCOMPARE(watcher.boxes, 1);
        QCOMPARE(watcher.title, QStringLiteral("Velmor"));
        QCOMPARE(watcher.text, message);
        QCOMPARE(sent->items.size(), 0);
        return;
    }
    QCOMPARE(watcher.boxes, 0);
    QCOMPARE(sent->items.size(), 1);
    QCOMPARE(sent->items.first().text, typed);
    QCOMPARE(textBox()->toPlainText(), QString());
}

void TestVelmorWindow::contextMenuOnlyWithCurrentRow()
{
    QListView *history = window->findChild<QListView *>("lstCopyPaste");
    ModalWatcher watcher;
    // With no current row the request opens no menu.
    emit history->customContextMenuRequested(QPoint(5, 5));
    QCOMPARE(watcher.menus, 0);

    CopyPaste item;
    item.timestamp = QDateTime::currentDateTime();
    item.mimeType = TextType;
    item.text = "row";
    // An incoming item adds a row to the history and makes it current, which enables the menu.
    emit window->peer()->incoming(item);
    QVERIFY(history->currentIndex().isValid());
    emit history->customContextMenuRequested(QPoint(5, 5));
    QCOMPARE(watcher.menus, 1);
    // Separators are recorded as "-", so the list also fixes where the separator sits.
    QCOMPARE(watcher.menuActions,
             QStringList({ "Set To &Clipboard", "Copy To &Remote", "-", "Remove", "Clear All" }));
}

void TestVelmorWindow::drop_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<bool>("nonLocal");
    QTest::addColumn<QString>("message");
    QTest::newRow("files") << QStringList { "a.txt", "b.txt" } << false << QString();
    QTest::newRow("folder") << QStringList { "dir" } << false << QString();
    QTest::newRow("web address") << QStringList { "a.txt" } << true
                                 << "can not send urls as files. this is a programming bug.";
    QTest::newRow("moved file") << QStringList { "a.txt", "gone.txt" } << false
                                << "can not send files. some file is moved.";
}

void TestVelmorWindow::drop()
{
    QFETCH(QStringList, names);
    QFETCH(bool, nonLocal);
    QFETCH(QString, message);

    // Holds a folder "dir" and two empty files; "gone.txt" is never created and stands for a file
    // that has moved.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkdir("dir"));
    for (const char *name : { "a.txt", "b.txt" }) {
        QFile file(dir.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    QList<QUrl> urls;
    QStringList paths;
    for (const QString &name : names) {
        paths.append(dir.filePath(name));
        urls.append(QUrl::fromLocalFile(paths.last()));
    }
    // The web address is appended after the local ones, so a drop that mixes them is refused as a
    // whole.
    if (nonLocal)
        urls.append(QUrl("https://example.invalid/a.txt"));

    QMimeData mimeData;
    mimeData.setUrls(urls);
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mimeData, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window.data(), &enter);
    // The enter event is accepted because the data carries urls.
    QVERIFY(enter.isAccepted());

    ModalWatcher watcher;
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mimeData, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window.data(), &drop);
    // For example, "moved file" sends a.txt and gone.txt; gone.txt does not exist, so one box
    // shows the "moved" text and nothing is sent.
    if (!message.isEmpty()) {
        QCOMPARE(watcher.boxes, 1);
        QCOMPARE(watcher.text, message);
        QCOMPARE(sent->items.size(), 0);
        return;
    }
    QCOMPARE(watcher.boxes, 0);
    QCOMPARE(sent->items.size(), 1);
    QCOMPARE(sent->items.first().mimeType, BinaryType);
    // The files arrive in the order they were dropped, and a folder is sent as its path.
    QCOMPARE(sent->items.first().files, paths);
    QVERIFY(sent->items.first().forced);

    // Data with only text and no urls is refused when it enters.
    QMimeData text;
    text.setText("no files");
    QDragEnterEvent textEnter(QPoint(10, 10), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window.data(), &textEnter);
    QVERIFY(!textEnter.isAccepted());
}

void TestVelmorWindow::sendFiles_data()
{
    QTest::addColumn<QStringList>("chosen");
    QTest::newRow("two files") << QStringList { "a.txt", "b.txt" };
    QTest::newRow("cancelled") << QStringList();
}

void TestVelmorWindow::sendFiles()
{
    QFETCH(QStringList, chosen);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    for (const char *name : { "a.txt", "b.txt" }) {
        QFile file(dir.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }

    ModalWatcher watcher;
    // The chooser gets these names inside the temporary folder; an empty list makes the watcher
    // cancel it.
    watcher.chooserFolder = dir.path();
    watcher.chooserNames = chosen;
    window->findChild<QPushButton *>("btnSendFiles")->click();
    // The chooser opens exactly once, whether it is answered or cancelled.
    QCOMPARE(watcher.choosers, 1);
    QCOMPARE(watcher.chooserTitle, QStringLiteral("select files to send."));
    if (chosen.isEmpty()) {
        QCOMPARE(sent->items.size(), 0);
        return;
    }
    QCOMPARE(sent->items.size(), 1);
    QStringList files = sent->items.first().files;
    // Sorted before comparing, so the check doesn't depend on the order the chooser reports the
    // files in.
    files.sort();
    QCOMPARE(files, QStringList({ dir.filePath("a.txt"), dir.filePath("b.txt") }));
    QVERIFY(sent->items.first().forced);
    QCOMPARE(sent->items.first().mimeType, BinaryType);
}

void TestVelmorWindow::startInTray_data()
{
    QTest::addColumn<bool>("tray");
    QTest::newRow("with a tray") << true;
    QTest::newRow("without a tray") << false;
}

void TestVelmorWindow::startInTray()
{
    QFETCH(bool, tray);
    // Replacing the tray check lets both branches run whatever the desktop offers.
    VelmorWindowPrivate::get(window.data())->trayAvailable = [tray] { return tray; };
    // Starting at the corner makes the later centring a real move that the final compare can see.
    window->move(0, 0);
    window->hideToTray();
    QCoreApplication::processEvents();
    // With a tray the window is hidden; without one it stays visible but minimized.
    QCOMPARE(window->isVisible(), !tray);
    QCOMPARE(window->isMinimized(), !tray);

    // A click on the tray icon shows the window in the middle of its screen.
    QSystemTrayIcon *icon = window->findChild<QSystemTrayIcon *>();
    QVERIFY(icon);
    QVERIFY(!icon->icon().isNull());
    emit icon->activated(QSystemTrayIcon::Trigger);
    QVERIFY(window->isVisible());
    QVERIFY(!window->isMinimized());
    // The shown window is centred on its screen.
    QCOMPARE(window->geometry().center(), window->screen()->geometry().center());
}

void TestVelmorWindow::minimize_data()
{
    QTest::addColumn<bool>("tray");
    QTest::newRow("with a tray") << true;
    QTest::newRow("without a tray") << false;
}

void TestVelmorWindow::minimize()
{
    QFETCH(bool, tray);
    // As in startInTray(), the tray check is forced for each row.
    VelmorWindowPrivate::get(window.data())->trayAvailable = [tray] { return tray; };
    window->showAndGetFocus();
    QVERIFY(QTest::qWaitForWindowExposed(window.data()));

    window->setWindowState(Qt::WindowMinimized);
    if (tray) {
        // QTRY_VERIFY polls, because the hiding happens after the state change is handled, not at
        // once.
        QTRY_VERIFY(!window->isVisible());
    } else {
        // Without a tray there would be no way back: it stays minimized.
        QCoreApplication::processEvents();
        // The window stays visible so it can still be restored from the taskbar.
        QVERIFY(window->isVisible());
        QVERIFY(window->isMinimized());
    }

    // Restores the window from either state, hidden or minimized.
    window->showAndGetFocus();
    QVERIFY(window->isVisible());
    QVERIFY(!window->isMinimized());
}

void TestVelmorWindow::closeQuits()
{
    window->showAndGetFocus();
    QVERIFY(QTest::qWaitForWindowExposed(window.data()));
    QEventLoop loop;
    // A 20 s timer ends the loop with 99 if closing never quits the application.
    QTimer::singleShot(20000, &loop, [&loop] { loop.exit(99); });
    window->close();
    // Closing must quit the application, which ends this nested loop with 0.
    QCOMPARE(loop.exec(), 0);
}

VELMOR_GUI_TEST_MAIN(TestVelmorWindow)
#include "tst_velmor_window.moc"
