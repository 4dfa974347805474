// The settings: what the dialog shows and writes, how the window applies the
// stored values to the sync service, and where the stored password is kept.
#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>
#include "gui_test_main.h"
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListView>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSpinBox>
#include <QtWidgets/QStackedWidget>
#include <sys/stat.h>
#include "common/coroutine_check.h"
#include "ovix/cipher.h"
#include "window_fixture.h"

namespace {

// No session bus: the desktop's secret store is never there for this suite,
// whatever the machine runs. Set before anything can connect to a bus.
const bool noSessionBus = qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velmor-test-bus");

// A secret store in memory that can be switched off or made to hang.
class FakeKeychain : public VelmorKeychain
{
public:
    // Working answers normally; Unavailable makes read report Unavailable and write or remove
    // report failure; Hanging blocks every call in waitIfAsked before the state is even looked at.
    enum State { Working, Unavailable, Hanging };
    State state = Working;
    // Whether a secret counts as stored: read answers NotFound while this is false, whatever
    // secret holds.
    bool holds = false;
    QByteArray secret;
    // Counted before the call waits, so a read still blocked on answer already shows here; tests
    // poll for reads == 1 to know the start-up read has begun.
    int reads = 0;
    // While not set, reads wait for it (the store asks the user, say).
    QSharedPointer<ovix::Event> answer;

    // The state is checked before holds, so an Unavailable store reports Unavailable even when it
    // holds a secret, and out is only written on Found.
    Result read(QByteArray *out) override
    {
        ++reads;
        waitIfAsked();
        if (state != Working)
            return VelmorKeychain::Unavailable;
        if (!holds)
            return NotFound;
        *out = secret;
        return Found;
    }
    // Only a Working store takes the bytes; otherwise the earlier secret and holds stay as they
    // were and false is returned.
    bool write(const QByteArray &bytes) override
    {
        waitIfAsked();
        if (state != Working)
            return false;
        secret = bytes;
        holds = true;
        return true;
    }
    // The secret is dropped in every state; only the returned result tells Working apart from the
    // others.
    bool remove() override
    {
        waitIfAsked();
        holds = false;
        secret.clear();
        return state == Working;
    }

private:
    // A Hanging call waits on a local event that nothing can set, so it stays there until
    // something outside ends the wait, as the time-limit tests expect; after that, a non-null
    // answer blocks the call until a test sets it.
    void waitIfAsked()
    {
        if (state == Hanging) {
            ovix::Event never;
            never.wait();
        }
        if (answer)
            answer->wait();
    }
};

// Returns the permission bits of the file (mask 07777, so set-id and sticky bits count too), or -1
// when stat fails, for example on a missing file; tests compare the result with 0600.
int fileMode(const QString &fileName)
{
    struct stat st;
    if (::stat(QFile::encodeName(fileName).constData(), &st) != 0)
        return -1;
    return st.st_mode & 07777;
}

// A default-constructed QSettings gives the path of the file every unqualified QSettings in these
// tests reads and writes.
QString settingsFile()
{
    return QSettings().fileName();
}

// Accepts (or rejects) the next settings dialog that opens, after `before`
// has seen it.
class DialogAnswer : public QObject
{
public:
    // configure() runs the dialog modally, so the call that opens it does not return until the
    // dialog closes; this timer fires inside that modal loop every 5 ms and answers the first
    // ConfigureDialog it finds as the active modal widget. It must therefore be built before the
    // call that opens the dialog.
    DialogAnswer(bool accept, std::function<void(ConfigureDialog *)> before = nullptr)
        : accept(accept)
        , before(before)
    {
        timer.setInterval(5);
        QObject::connect(&timer, &QTimer::timeout, this, [this] {
            ConfigureDialog *dialog = qobject_cast<ConfigureDialog *>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            // Stopped first so only one dialog is answered; before runs ahead of accept, so its
            // edits are what accepting saves.
            timer.stop();
            ++seen;
            if (this->before)
                this->before(dialog);
            if (this->accept)
                dialog->accept();
            else
                dialog->reject();
        });
        timer.start();
    }
    // Tests compare this with 1 to prove the dialog really opened and was answered.
    int seen = 0;

private:
    bool accept;
    std::function<void(ConfigureDialog *)> before;
    // Held by value, so polling ends when the answer object goes out of scope even if no dialog
    // ever appeared.
    QTimer timer;
};

// Hex text of the 256-byte stored form the "ascii" row expects for the password "secret"; other
// tests reuse it wherever a ready stored password is needed.
const char secretVector[] =
        "6d4d33aa682c120c846c0d4f635c1cb69c9abd783868dc516e23e8d34c8f6aec735884ecfb8f4f2226925aed18adea81723cdf79"
        "20702321901190e57cec0faabef19d264a55c0808c38c51601c8c3591ebc47c551ca975973e99f51ab84687f91252df46d027c3a"
        "76c41792ced9744532506e93bed97af803a70e476363b06b542e3226a62ae240fd1ea090b570495b7020841b19781b1924d363b5"
        "db473aa915034080f7ef4776f6360cc7985ff5e55bd8905f43d8a56c599a2635d85308827b49b0bfb5c10a00454be104936439af"
        "28738c1ac6793283a448273bfd4be1e3eeac3a0f210ecde9f69fc7e2f78a71d85cd21845fb9c15c58f5211dd05cd4446";

}  // namespace

// Qt Test runs each slot below in turn, with init before and cleanup after every one, so each test
// starts from empty settings and a fresh scratch directory.
class TestSettings : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void storedPasswordForm_data();
    void storedPasswordForm();
    void dialogForm();
    void dialogLoads_data();
    void dialogLoads();
    void dialogSaves();
    void enableRules();
    void peerList();
    void invalidAddressShowsTheBox();
    void peerModel();

    void windowApplies_data();
    void windowApplies();
    void emptyPeerListIsApplied();
    void clearedCacheDirIsApplied();
    void acceptWithoutPasswordKeepsTheKey();
    void typedPasswordRekeysAndIsStored();
    void unstoredPasswordIsShown();

    void passwordStoreLoad_data();
    void passwordStoreLoad();
    void passwordStoreSave_data();
    void passwordStoreSave();
    void passwordStoreKeepsCallersTimeLimit_data();
    void passwordStoreKeepsCallersTimeLimit();
    void fallbackFileIsPrivate();
    void peerWaitsForTheStoredPassword();
    void hangingKeychainDoesNotHoldTheStart();
    void windowGoneWhileTheKeychainWaits();

    void unencryptedNote();

private:
    // Looks a child up by object name and warns with that name when it is missing, so a renamed
    // widget shows in the log before the null pointer fails the test.
    template<typename T>
    T *child(QObject *parent, const char *name)
    {
        T *found = parent->findChild<T *>(QLatin1String(name));
        if (!found)
            qWarning() << "no child" << name;
        return found;
    }
    // Reaches the private state of the window's peer so tests can check what the window handed to
    // the service.
    VelmorPeerPrivate *peerOf(VelmorWindow *window) { return VelmorPeerPrivate::get(window->peer().data()); }
    // The addresses and ports the discovery part was given on top of what it finds; tests compare
    // this with the stored known_peers.
    QSet<QPair<ovix::HostAddress, quint16>> extraPeersOf(VelmorWindow *window)
    {
        return VelmorDiscoveryPrivate::get(peerOf(window)->discovery.data())->extraKnownPeers;
    }

    // Recreated in init and deleted in cleanup, so files made in it never outlive their test.
    QScopedPointer<QTemporaryDir> scratch;
};

void TestSettings::initTestCase()
{
    // Fails the run at once if the variable could not be set, since later tests would then reach a
    // real secret store.
    QVERIFY(noSessionBus);
}

void TestSettings::init()
{
    keepPeerOnLoopback();
    // Set back to 10 seconds before every test because this value is static and
    // hangingKeychainDoesNotHoldTheStart lowers it to 0.05.
    VelmorWindowPrivate::keychainTimeout = 10.0f;
    QSettings settings;
    // Clearing and syncing empties the keys; removing the file as well makes sure no permissions
    // from an earlier test carry over to the file-mode checks.
    settings.clear();
    settings.sync();
    QFile::remove(settingsFile());
    scratch.reset(new QTemporaryDir());
    QVERIFY(scratch->isValid());
}

void TestSettings::cleanup()
{
    scratch.reset();
    OVIX_VERIFY_CLEAN();
}

void TestSettings::storedPasswordForm_data()
{
    // Each row pairs a password with the stored form computed outside the program, so the
    // derivation is checked byte for byte.
    QTest::addColumn<QString>("password");
    QTest::addColumn<QByteArray>("expected");
    // Worked out apart from the program (PBKDF2-HMAC-SHA256, the settings'
    // salt, 10000 iterations, 256 bytes).
    QTest::newRow("ascii") << "secret" << QByteArray::fromHex(secretVector);
    // Non-ASCII letters check that the password is turned into bytes the same way the outside
    // computation did.
    QTest::newRow("utf-8") << QString::fromUtf8("pässwörd 密码")
                           << QByteArray::fromHex(
                                      "b82574832ae59c8f513ed12eabcb04d96ce514197243b789e96fa0ad29a8c4f4a6ed9c00ac638"
                                      "76d72473ba330c0a0e69d585597b2da55d3cde8526a3fc8d6829d65ed07147137b39dd79cc30b"
                                      "01dd946621884a0be46b40452168c17118ebdcc44de8e63b546ca9ecb8c71c7eec9596c9f0c14"
                                      "6b5f43397b84c7061bc065348b4c3ffff1b774730e58280c7b5b81d6c2fafcfa1f365baaf9bfe"
                                      "63d7761061dd836b414e2aa3f2578f4f775f9490fe2660f0a57bc8f4629e3278efb9cd7ae0ea5"
                                      "554e6204da735373595962b41a3100c24638a8dd78cb10d115841745a370413b1150178d265cb"
                                      "3d715e8e9ae5c07a27ae61f7bcb27a4632060f3994c561b19a");
}

void TestSettings::storedPasswordForm()
{
    QFETCH(QString, password);
    QFETCH(QByteArray, expected);
    // Guards the row itself: a hex string cut short would give fewer than 256 bytes and fail here
    // rather than in the comparison below.
    QCOMPARE(expected.size(), 256);
    // Compared as hex so a mismatch prints readable text instead of raw bytes.
    QCOMPARE(makeStoredPassword(password).toHex(), expected.toHex());
}

void TestSettings::dialogForm()
{
    // Checks the dialog as built from its form: object name, title and starting size.
    ConfigureDialog dialog;
    QCOMPARE(dialog.objectName(), QStringLiteral("ConfigureDialog"));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Configure"));
    QCOMPARE(dialog.size(), QSize(674, 482));

    QListWidget *functions = child<QListWidget>(&dialog, "lstFunctions");
    QVERIFY(functions);
    QCOMPARE(functions->maximumWidth(), 130);
    QCOMPARE(functions->iconSize(), QSize(40, 40));
    QCOMPARE(functions->movement(), QListView::Static);
    QCOMPARE(functions->flow(), QListView::TopToBottom);
    // The order matters: row i of the list selects page i of the stack, as the loop below proves.
    const QStringList texts { "Paste Files", "Paste Text", "Password", "Peers", "About" };
    QCOMPARE(functions->count(), texts.size());
    for (int i = 0; i < texts.size(); ++i) {
        QCOMPARE(functions->item(i)->text(), texts.at(i));
        QVERIFY(!functions->item(i)->icon().isNull());
    }
    // No row is current at first, yet the first page already shows.
    QCOMPARE(functions->currentRow(), -1);
    QStackedWidget *pages = child<QStackedWidget>(&dialog, "stackedWidget");
    QCOMPARE(pages->currentWidget()->objectName(), QStringLiteral("pagePasteFiles"));
    const QStringList pageNames { "pagePasteFiles", "pagePasteText", "pagePassword", "pagePeers", "pageAbout" };
    for (int i = 0; i < pageNames.size(); ++i) {
        // Setting each row in turn must switch the stack to the page of the same index.
        functions->setCurrentRow(i);
        QCOMPARE(pages->currentWidget()->objectName(), pageNames.at(i));
    }

    QLineEdit *password = child<QLineEdit>(&dialog, "txtPassword");
    // PasswordEchoOnEdit shows typed text only while the field is being edited and masks it
    // afterwards.
    QCOMPARE(password->echoMode(), QLineEdit::PasswordEchoOnEdit);
    QCOMPARE(password->placeholderText(), QStringLiteral("Input a password to encrypt your sending data."));
    QVERIFY(password->text().isEmpty());
    QCOMPARE(child<QLineEdit>(&dialog, "txtIP")->placeholderText(), QStringLiteral("192.168.1.105"));
    // As the default button, btnAdd is pressed by Enter in the address field.
    QVERIFY(child<QPushButton>(&dialog, "btnAdd")->isDefault());
    QCOMPARE(child<QPushButton>(&dialog, "btnAdd")->text(), QStringLiteral("&Add"));
    QCOMPARE(child<QPushButton>(&dialog, "btnRemove")->text(), QStringLiteral("&Remove Selected IP"));
    QCOMPARE(child<QPushButton>(&dialog, "btnSelectCacheDirectory")->text(), QStringLiteral("Browse..."));
    QCOMPARE(child<QSpinBox>(&dialog, "spinDeleteFilesTime")->suffix(), QStringLiteral(" Minutes"));
    // 43200 minutes is 30 days; 1048576 MB below is 1024 × 1024 MB.
    QCOMPARE(child<QSpinBox>(&dialog, "spinDeleteFilesTime")->maximum(), 43200);
    QCOMPARE(child<QSpinBox>(&dialog, "spinSendFileSize")->suffix(), QStringLiteral(" MB"));
    QCOMPARE(child<QSpinBox>(&dialog, "spinSendFileSize")->maximum(), 1048576);
    QVERIFY(child<QLabel>(&dialog, "lblAbout")->text().contains(QStringLiteral("Velmor")));
}

void TestSettings::dialogLoads_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("stored");  // invalid: the key is absent
    QTest::addColumn<QString>("widget");
    QTest::addColumn<QByteArray>("property");
    QTest::addColumn<QVariant>("expected");

    // An invalid QVariant marks the key as absent: dialogLoads then writes nothing, and init has
    // already cleared the settings.
    const QVariant absent;
    QTest::newRow("cache_dir absent") << "cache_dir" << absent << "txtCacheDirectory" << QByteArray("text") << QVariant(QString());
    QTest::newRow("cache_dir") << "cache_dir" << QVariant("/no/such/dir") << "txtCacheDirectory" << QByteArray("text") << QVariant("/no/such/dir");
    // Absent keys give the defaults: deleting on, 30 minutes, sending files on, only small files
    // on, 100 MB, password not ignored.
    QTest::newRow("delete_files absent") << "delete_files" << absent << "chkDeleteFiles" << QByteArray("checked") << QVariant(true);
    QTest::newRow("delete_files false") << "delete_files" << QVariant(false) << "chkDeleteFiles" << QByteArray("checked") << QVariant(false);
    // A value that is not a bool falls back to the default, here true.
    QTest::newRow("delete_files not a bool") << "delete_files" << QVariant("maybe") << "chkDeleteFiles" << QByteArray("checked") << QVariant(true);
    QTest::newRow("delete_files_time absent") << "delete_files_time" << absent << "spinDeleteFilesTime" << QByteArray("value") << QVariant(30);
    QTest::newRow("delete_files_time 45") << "delete_files_time" << QVariant(45) << "spinDeleteFilesTime" << QByteArray("value") << QVariant(45);
    // Numeric text such as "45" is accepted as the number; text that is not a number falls back to
    // the default of 30.
    QTest::newRow("delete_files_time text") << "delete_files_time" << QVariant("45") << "spinDeleteFilesTime" << QByteArray("value") << QVariant(45);
    QTest::newRow("delete_files_time not a number") << "delete_files_time" << QVariant("soon") << "spinDeleteFilesTime" << QByteArray("value") << QVariant(30);
    // Values below the spin box minimum of 1 show as 1 and values above 43200 as 43200, e.g. 99999
    // becomes 43200.
    QTest::newRow("delete_files_time 0") << "delete_files_time" << QVariant(0) << "spinDeleteFilesTime" << QByteArray("value") << QVariant(1);
    QTest::newRow("delete_files_time negative") << "delete_files_time" << QVariant(-7) << "spinDeleteFilesTime" << QByteArray("value") << QVariant(1);
    QTest::newRow("delete_files_time above range") << "delete_files_time" << QVariant(99999) << "spinDeleteFilesTime" << QByteArray("value") << QVariant(43200);
    QTest::newRow("send_files absent") << "send_files" << absent << "chkSendFiles" << QByteArray("checked") << QVariant(true);
    QTest::newRow("send_files false") << "send_files" << QVariant(false) << "chkSendFiles" << QByteArray("checked") << QVariant(false);
    // With sending switched off, the two options that depend on it load disabled.
    QTest::newRow("send_files false disables") << "send_files" << QVariant(false) << "chkOnlySendSmallFile" << QByteArray("enabled") << QVariant(false);
    QTest::newRow("send_files false disables size") << "send_files" << QVariant(false) << "spinSendFileSize" << QByteArray("enabled") << QVariant(false);
    QTest::newRow("only_send_small_files absent") << "only_send_small_files" << absent << "chkOnlySendSmallFile" << QByteArray("checked") << QVariant(true);
    // Stored as the string "false", which is how a bool comes back from the INI file.
    QTest::newRow("only_send_small_files false") << "only_send_small_files" << QVariant("false") << "chkOnlySendSmallFile" << QByteArray("checked") << QVariant(false);
    QTest::newRow("send_files_size absent") << "send_files_size" << absent << "spinSendFileSize" << QByteArray("value") << QVariant(100);
    QTest::newRow("send_files_size 250") << "send_files_size" << QVariant(250) << "spinSendFileSize" << QByteArray("value") << QVariant(250);
    QTest::newRow("send_files_size not a number") << "send_files_size" << QVariant("big") << "spinSendFileSize" << QByteArray("value") << QVariant(100);
    QTest::newRow("send_files_size 0") << "send_files_size" << QVariant(0) << "spinSendFileSize" << QByteArray("value") << QVariant(1);
    QTest::newRow("send_files_size negative") << "send_files_size" << QVariant(-3) << "spinSendFileSize" << QByteArray("value") << QVariant(1);
    QTest::newRow("ignore_password absent") << "ignore_password" << absent << "chkIgnorePassword" << QByteArray("checked") << QVariant(false);
    QTest::newRow("ignore_password true") << "ignore_password" << QVariant(true) << "chkIgnorePassword" << QByteArray("checked") << QVariant(true);
    // Even a stored 256-byte value leaves the field empty: the stored form is never shown.
    QTest::newRow("password never shown") << "password" << QVariant(QByteArray(256, 'x')) << "txtPassword" << QByteArray("text") << QVariant(QString());
}

void TestSettings::dialogLoads()
{
    QFETCH(QString, key);
    QFETCH(QVariant, stored);
    QFETCH(QString, widget);
    QFETCH(QByteArray, property);
    QFETCH(QVariant, expected);

    if (stored.isValid()) {
        QSettings settings;
        settings.setValue(key, stored);
        settings.sync();
    }
    ConfigureDialog dialog;
    // Looked up as a plain QObject so one table can check check boxes, spin boxes and line edits
    // alike through property().
    QObject *object = dialog.findChild<QObject *>(widget);
    QVERIFY(object);
    // QVariant comparison also compares types, so the expected value must use the property's type,
    // e.g. an int for a spin box value.
    QCOMPARE(object->property(property), expected);
}

void TestSettings::dialogSaves()
{
    {
        QSettings settings;
        // The block ends the QSettings object so the value is written before the dialog reads its
        // settings.
        settings.setValue(QStringLiteral("password"), QByteArray::fromHex(secretVector));
    }
    ConfigureDialog dialog;
    child<QLineEdit>(&dialog, "txtCacheDirectory")->setText(scratch->path());
    child<QCheckBox>(&dialog, "chkDeleteFiles")->setChecked(false);
    child<QSpinBox>(&dialog, "spinDeleteFilesTime")->setValue(77);
    child<QCheckBox>(&dialog, "chkSendFiles")->setChecked(false);
    child<QCheckBox>(&dialog, "chkOnlySendSmallFile")->setChecked(false);
    child<QSpinBox>(&dialog, "spinSendFileSize")->setValue(4096);
    child<QCheckBox>(&dialog, "chkIgnorePassword")->setChecked(true);
    child<QLineEdit>(&dialog, "txtIP")->setText("10.9.8.7");
    // Added through the button so the address passes the same checks as one typed by a user.
    QTest::mouseClick(child<QPushButton>(&dialog, "btnAdd"), Qt::LeftButton);
    dialog.accept();
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    // With the field left empty, the dialog reports no password change and an empty stored form.
    QVERIFY(!dialog.isPasswordChanged());
    QVERIFY(dialog.storedPassword().isEmpty());

    // Read back as a fresh start reads them: from the file.
    QSettings settings(settingsFile(), QSettings::IniFormat);
    // Read as strings because the INI file keeps bools and numbers as text, e.g. "false" and "77".
    QCOMPARE(settings.value("known_peers").toStringList(), QStringList { "10.9.8.7" });
    QCOMPARE(settings.value("cache_dir").toString(), scratch->path());
    QCOMPARE(settings.value("delete_files").toString(), QStringLiteral("false"));
    QCOMPARE(settings.value("delete_files_time").toString(), QStringLiteral("77"));
    QCOMPARE(settings.value("send_files").toString(), QStringLiteral("false"));
    QCOMPARE(settings.value("only_send_small_files").toString(), QStringLiteral("false"));
    QCOMPARE(settings.value("send_files_size").toString(), QStringLiteral("4096"));
    QCOMPARE(settings.value("ignore_password").toString(), QStringLiteral("true"));
    // An empty password field keeps the stored password.
    QCOMPARE(settings.value("password").toByteArray().toHex(), QByteArray(secretVector));

    // What was saved is what the next dialog shows.
    ConfigureDialog again;
    QCOMPARE(child<QSpinBox>(&again, "spinDeleteFilesTime")->value(), 77);
    QCOMPARE(child<QSpinBox>(&again, "spinSendFileSize")->value(), 4096);
    QVERIFY(!child<QCheckBox>(&again, "chkDeleteFiles")->isChecked());
    QVERIFY(child<QCheckBox>(&again, "chkIgnorePassword")->isChecked());
    // One row: the peer added above came back from the settings.
    QCOMPARE(child<QListView>(&again, "lstIPs")->model()->rowCount(), 1);

    // A removed list is stored as empty, not left as it was.
    QListView *list = child<QListView>(&again, "lstIPs");
    // The Remove button acts on the current index only, so row 0 is made current first.
    list->setCurrentIndex(list->model()->index(0, 0));
    QTest::mouseClick(child<QPushButton>(&again, "btnRemove"), Qt::LeftButton);
    again.accept();
    QSettings after(settingsFile(), QSettings::IniFormat);
    // The key must read as an empty list; a key left over from before would still return the old
    // peer.
    QVERIFY(after.value("known_peers").toStringList().isEmpty());
}

void TestSettings::enableRules()
{
    {
        QSettings settings;
        // Loaded with sending off, so both dependent widgets start disabled.
        settings.setValue("send_files", false);
    }
    ConfigureDialog dialog;
    QCheckBox *send = child<QCheckBox>(&dialog, "chkSendFiles");
    QCheckBox *small = child<QCheckBox>(&dialog, "chkOnlySendSmallFile");
    QSpinBox *size = child<QSpinBox>(&dialog, "spinSendFileSize");
    QCheckBox *deleteFiles = child<QCheckBox>(&dialog, "chkDeleteFiles");
    QSpinBox *deleteTime = child<QSpinBox>(&dialog, "spinDeleteFilesTime");
    QLineEdit *directory = child<QLineEdit>(&dialog, "txtCacheDirectory");

    QVERIFY(!small->isEnabled());
    QVERIFY(!size->isEnabled());
    send->setChecked(true);
    QVERIFY(small->isEnabled());
    QVERIFY(size->isEnabled());
    // The size needs both boxes checked: clearing the small-files box disables it while sending
    // stays on.
    small->setChecked(false);
    QVERIFY(!size->isEnabled());
    send->setChecked(false);
    QVERIFY(!small->isEnabled());
    QVERIFY(!size->isEnabled());
    send->setChecked(true);
    QVERIFY(small->isEnabled());
    QVERIFY(!size->isEnabled());  // the small-files box is still clear

    // Deleting received files needs a directory to receive them in.
    QVERIFY(!deleteFiles->isEnabled());
    QVERIFY(!deleteTime->isEnabled());
    // An existing directory enables both, because deleting defaults to on.
    directory->setText(scratch->path());
    QVERIFY(deleteFiles->isEnabled());
    QVERIFY(deleteTime->isEnabled());
    deleteFiles->setChecked(false);
    // The time depends on the delete box as well as on the directory.
    QVERIFY(!deleteTime->isEnabled());
    deleteFiles->setChecked(true);
    QVERIFY(deleteTime->isEnabled());
    // A path that does not exist disables both again.
    directory->setText(scratch->filePath("missing"));
    QVERIFY(!deleteFiles->isEnabled());
    QVERIFY(!deleteTime->isEnabled());
    // An existing plain file is not enough either: the path must be a directory.
    QFile plain(scratch->filePath("plain"));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    directory->setText(plain.fileName());
    QVERIFY(!deleteFiles->isEnabled());

    // Loaded with a usable directory and deleting switched off: the box is
    // usable, the time not.
    {
        QSettings settings;
        settings.setValue("cache_dir", scratch->path());
        settings.setValue("delete_files", false);
    }
    // A new dialog reads the settings afresh when it is built, so the block above must have
    // finished first.
    ConfigureDialog loaded;
    QVERIFY(child<QCheckBox>(&loaded, "chkDeleteFiles")->isEnabled());
    QVERIFY(!child<QSpinBox>(&loaded, "spinDeleteFilesTime")->isEnabled());
    // A directory that is gone keeps both off.
    {
        QSettings settings;
        settings.setValue("cache_dir", scratch->filePath("missing"));
        settings.setValue("delete_files", true);
    }
    // Deleting is stored as on, yet the missing directory still keeps both widgets off.
    ConfigureDialog gone;
    QVERIFY(!child<QCheckBox>(&gone, "chkDeleteFiles")->isEnabled());
    QVERIFY(!child<QSpinBox>(&gone, "spinDeleteFilesTime")->isEnabled());
}

void TestSettings::peerList()
{
    ConfigureDialog dialog;
    QLineEdit *ip = child<QLineEdit>(&dialog, "txtIP");
    QPushButton *add = child<QPushButton>(&dialog, "btnAdd");
    QPushButton *remove = child<QPushButton>(&dialog, "btnRemove");
    QListView *list = child<QListView>(&dialog, "lstIPs");
    QAbstractItemModel *model = list->model();

    // Nothing current: nothing removed.
    QTest::mouseClick(remove, Qt::LeftButton);

    ip->setText("192.168.1.7");
    QTest::mouseClick(add, Qt::LeftButton);
    ip->setText("2001:DB8:0:0::1");
    QTest::mouseClick(add, Qt::LeftButton);
    // The newly added row becomes current, while the field keeps its text.
    QCOMPARE(list->currentIndex().row(), 1);
    QCOMPARE(ip->text(), QStringLiteral("2001:DB8:0:0::1"));  // the field keeps its text
    // Surrounding spaces are trimmed, so this matches the first entry: no row is added and that
    // row becomes current.
    ip->setText(" 192.168.1.7 ");
    QTest::mouseClick(add, Qt::LeftButton);
    QCOMPARE(model->rowCount(), 2);
    QCOMPARE(list->currentIndex().row(), 0);
    QCOMPARE(model->index(0, 0).data().toString(), QStringLiteral("192.168.1.7"));
    // Addresses are kept in normal form: "2001:DB8:0:0::1" is stored as "2001:db8::1", lower-case
    // with the zero groups collapsed.
    QCOMPARE(model->index(1, 0).data().toString(), QStringLiteral("2001:db8::1"));
    // The normalised form counts as the same address.
    ip->setText("2001:db8::1");
    QTest::mouseClick(add, Qt::LeftButton);
    QCOMPARE(model->rowCount(), 2);
    QCOMPARE(list->currentIndex().row(), 1);

    // Removing row 0 leaves only the IPv6 address.
    list->setCurrentIndex(model->index(0, 0));
    QTest::mouseClick(remove, Qt::LeftButton);
    QCOMPARE(model->rowCount(), 1);
    QCOMPARE(model->index(0, 0).data().toString(), QStringLiteral("2001:db8::1"));
}

void TestSettings::invalidAddressShowsTheBox()
{
    ConfigureDialog dialog;
    // Shown so the message box has a visible window to belong to.
    dialog.show();
    QLineEdit *ip = child<QLineEdit>(&dialog, "txtIP");
    // 300 is above 255, so this is not a valid IPv4 address.
    ip->setText("300.1.2.3");
    ModalWatcher watcher;
    QTest::mouseClick(child<QPushButton>(&dialog, "btnAdd"), Qt::LeftButton);
    // Exactly one box, carrying the dialog's title and naming the rejected text.
    QCOMPARE(watcher.boxes, 1);
    QCOMPARE(watcher.title, QStringLiteral("Configure"));
    QCOMPARE(watcher.text, QStringLiteral("300.1.2.3 is not a valid IP."));
    QCOMPARE(child<QListView>(&dialog, "lstIPs")->model()->rowCount(), 0);
    // The rejected text stays in the field, all of it selected, so the user can type over it at
    // once.
    QCOMPARE(ip->text(), QStringLiteral("300.1.2.3"));
    QCOMPARE(ip->selectedText(), QStringLiteral("300.1.2.3"));
}

void TestSettings::peerModel()
{
    PeerModel model;
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    // setPeers replaces the whole list with one reset and no row insertions.
    model.setPeers({ "10.0.0.1", "10.0.0.2" });
    QCOMPARE(reset.count(), 1);
    // A new peer is appended, here at row 2, with one insertion signal.
    QCOMPARE(model.addPeer("10.0.0.3").row(), 2);
    QCOMPARE(inserted.count(), 1);
    // A duplicate returns the index of the existing row, 0, and inserts nothing.
    QCOMPARE(model.addPeer("10.0.0.1").row(), 0);
    QCOMPARE(inserted.count(), 1);
    // An invalid index removes nothing and returns false.
    QVERIFY(!model.removePeer(QModelIndex()));
    // The list is flat: no row has rows beneath it.
    QCOMPARE(model.rowCount(model.index(0)), 0);
    // The model answers EditRole with an invalid value.
    QVERIFY(!model.data(model.index(0), Qt::EditRole).isValid());
    QVERIFY(model.removePeer(model.index(1)));
    QCOMPARE(model.getPeers(), (QStringList { "10.0.0.1", "10.0.0.3" }));
}

void TestSettings::windowApplies_data()
{
    QTest::addColumn<QVariantMap>("stored");  // "$dir" stands for a writable folder
    QTest::addColumn<bool>("cacheUsed");
    QTest::addColumn<int>("deleteFilesTime");
    QTest::addColumn<float>("sendFilesSize");
    QTest::addColumn<bool>("ignorePassword");

    // Without a usable directory the delete time keeps the service's own.
    const int serviceDefault = 5;
    QTest::newRow("defaults") << QVariantMap() << false << serviceDefault << 100.0f << false;
    // A usable directory is handed on, with the default delete time of 30.
    QTest::newRow("cache dir") << QVariantMap { { "cache_dir", "$dir" } } << true << 30 << 100.0f << false;
    QTest::newRow("missing cache dir") << QVariantMap { { "cache_dir", "$dir/missing" }, { "delete_files_time", 9 } }
                                       << false << serviceDefault << 100.0f << false;
    // Text that reads as a number counts, like in the dialog; 0 and below become 1, text that is
    // not a number gives 30.
    QTest::newRow("delete time 12") << QVariantMap { { "cache_dir", "$dir" }, { "delete_files_time", "12" } } << true << 12 << 100.0f << false;
    QTest::newRow("delete time 0") << QVariantMap { { "cache_dir", "$dir" }, { "delete_files_time", 0 } } << true << 1 << 100.0f << false;
    QTest::newRow("delete time negative") << QVariantMap { { "cache_dir", "$dir" }, { "delete_files_time", -4 } } << true << 1 << 100.0f << false;
    QTest::newRow("delete time not a number") << QVariantMap { { "cache_dir", "$dir" }, { "delete_files_time", "later" } } << true << 30 << 100.0f << false;
    // Deleting switched off gives a delete time of 0, whatever time is stored.
    QTest::newRow("delete off") << QVariantMap { { "cache_dir", "$dir" }, { "delete_files", false }, { "delete_files_time", 12 } } << true << 0 << 100.0f << false;
    QTest::newRow("size 250") << QVariantMap { { "send_files_size", 250 } } << false << serviceDefault << 250.0f << false;
    // The size keeps fractions: "2.5" gives 2.5.
    QTest::newRow("size fraction") << QVariantMap { { "send_files_size", "2.5" } } << false << serviceDefault << 2.5f << false;
    QTest::newRow("size not a number") << QVariantMap { { "send_files_size", "big" } } << false << serviceDefault << 100.0f << false;
    // nan, inf and text that is not a number all fall back to 100.
    QTest::newRow("size nan") << QVariantMap { { "send_files_size", "nan" } } << false << serviceDefault << 100.0f << false;
    QTest::newRow("size inf") << QVariantMap { { "send_files_size", "inf" } } << false << serviceDefault << 100.0f << false;
    // A huge size is capped at 2147483648, which is 2^31.
    QTest::newRow("size huge") << QVariantMap { { "send_files_size", "1e30" } } << false << serviceDefault << 2147483648.0f << false;
    // Zero and negative sizes become 0.
    QTest::newRow("size 0") << QVariantMap { { "send_files_size", 0 } } << false << serviceDefault << 0.0f << false;
    QTest::newRow("size negative") << QVariantMap { { "send_files_size", -3 } } << false << serviceDefault << 0.0f << false;
    // Without the small-files limit any size is allowed, shown as the same cap of 2147483648,
    // whatever size is stored.
    QTest::newRow("any size") << QVariantMap { { "only_send_small_files", false }, { "send_files_size", 5 } } << false << serviceDefault << 2147483648.0f << false;
    // With sending off the size is 0, so no file is sent.
    QTest::newRow("no files") << QVariantMap { { "send_files", false }, { "send_files_size", 5 } } << false << serviceDefault << 0.0f << false;
    // A send_files value that is not a bool counts as on, so the stored size of 5 is used.
    QTest::newRow("send_files not a bool") << QVariantMap { { "send_files", "often" }, { "send_files_size", 5 } } << false << serviceDefault << 5.0f << false;
    QTest::newRow("ignore password") << QVariantMap { { "ignore_password", true } } << false << serviceDefault << 100.0f << true;
}

void TestSettings::windowApplies()
{
    QFETCH(QVariantMap, stored);
    QFETCH(bool, cacheUsed);
    QFETCH(int, deleteFilesTime);
    QFETCH(float, sendFilesSize);
    QFETCH(bool, ignorePassword);

    {
        QSettings settings;
        // Only string values have "$dir" replaced by the scratch path; other values are written as
        // they are, and the block ends before the window reads them.
        for (auto it = stored.cbegin(); it != stored.cend(); ++it) {
            QVariant value = it.value();
            if (value.type() == QVariant::String)
                value = value.toString().replace(QStringLiteral("$dir"), scratch->path());
            settings.setValue(it.key(), value);
        }
    }
    VelmorWindow window;
    VelmorPeerPrivate *peer = peerOf(&window);
    QCOMPARE(peer->cacheDir, cacheUsed ? scratch->path() : QString());
    QCOMPARE(peer->deleteFilesTime, deleteFilesTime);
    QCOMPARE(peer->sendFilesSize, sendFilesSize);
    QCOMPARE(peer->ignorePassword, ignorePassword);
    // No known_peers were stored, so no extra peers reach discovery.
    QVERIFY(extraPeersOf(&window).isEmpty());
    // No password was stored, so the peer has no cipher.
    QVERIFY(!peer->cipher);
}

void TestSettings::emptyPeerListIsApplied()
{
    {
        QSettings settings;
        // The entry that is not an address is dropped; the other two get port 7951 below.
        settings.setValue("known_peers", QStringList { "10.1.2.3", "not an address", "fe80::1" });
    }
    VelmorWindow window;
    QSet<QPair<ovix::HostAddress, quint16>> expected;
    expected.insert(qMakePair(ovix::HostAddress(QStringLiteral("10.1.2.3")), quint16(7951)));
    expected.insert(qMakePair(ovix::HostAddress(QStringLiteral("fe80::1")), quint16(7951)));
    QCOMPARE(extraPeersOf(&window), expected);

    // The user removes every peer and accepts.
    DialogAnswer answer(true, [](ConfigureDialog *dialog) {
        QListView *list = dialog->findChild<QListView *>("lstIPs");
        QPushButton *remove = dialog->findChild<QPushButton *>("btnRemove");
        // Removes row 0 until none is left, making it current each time because Remove acts on the
        // current row.
        while (list->model()->rowCount() > 0) {
            list->setCurrentIndex(list->model()->index(0, 0));
            remove->click();
        }
    });
    QVERIFY(QMetaObject::invokeMethod(&window, "configure"));
    QCOMPARE(answer.seen, 1);
    // After accepting, discovery's extra peers are empty too, not left as they were at start.
    QVERIFY(extraPeersOf(&window).isEmpty());
}

void TestSettings::clearedCacheDirIsApplied()
{
    {
        QSettings settings;
        settings.setValue("cache_dir", scratch->path());
    }
    VelmorWindow window;
    QCOMPARE(peerOf(&window)->cacheDir, scratch->path());
    // The user empties the directory field: files are refused from now on,
    // not received into the old directory until the next start.
    DialogAnswer answer(true, [](ConfigureDialog *dialog) {
        dialog->findChild<QLineEdit *>("txtCacheDirectory")->clear();
    });
    QVERIFY(QMetaObject::invokeMethod(&window, "configure"));
    QCOMPARE(answer.seen, 1);
    // The peer's directory is emptied at once, without a restart.
    QCOMPARE(peerOf(&window)->cacheDir, QString());
}

void TestSettings::acceptWithoutPasswordKeepsTheKey()
{
    const QByteArray stored = QByteArray::fromHex(secretVector);
    // Puts the stored form into the fallback file, which the window's start-up load reads.
    QVERIFY(VelmorPasswordStore::saveToFile(stored));
    VelmorWindow window;
    VelmorPeerPrivate *peer = peerOf(&window);
    // The cipher is built after the window's constructor returns, so the loop is run until it
    // appears.
    QVERIFY(ovixtest::runLoopUntil([peer] { return !peer->cipher.isNull(); }));
    // A second shared pointer keeps this cipher so its identity can be compared after the dialog
    // closes.
    const QSharedPointer<ovix::Cipher> cipher = peer->cipher;
    QVERIFY(cipher->isValid());

    DialogAnswer answer(true);
    QVERIFY(QMetaObject::invokeMethod(&window, "configure"));
    QCOMPARE(answer.seen, 1);
    // Whatever the service had queued has run by now.
    QVERIFY(ovixtest::runLoopUntil([] { return false; }, 50) == false);
    // The very same cipher object: accepting without typing a password does not rebuild the key.
    QCOMPARE(peer->cipher, cipher);
    QCOMPARE(VelmorPasswordStore::loadFromFile(), stored);
}

void TestSettings::typedPasswordRekeysAndIsStored()
{
    VelmorWindow window;
    VelmorPeerPrivate *peer = peerOf(&window);
    // Nothing is stored, so the window starts without a cipher.
    QVERIFY(!peer->cipher);
    DialogAnswer answer(true, [](ConfigureDialog *dialog) {
        dialog->findChild<QLineEdit *>("txtPassword")->setText("secret");
    });
    QVERIFY(QMetaObject::invokeMethod(&window, "configure"));
    QCOMPARE(answer.seen, 1);
    QVERIFY(ovixtest::runLoopUntil([peer] { return !peer->cipher.isNull(); }));

    // The same key as a machine that stored the same password.
    ovix::Cipher expected(ovix::Cipher::AES256, ovix::Cipher::CFB, ovix::Cipher::Encrypt);
    // Builds the key independently from the stored form of "secret" with the same cipher, mode,
    // salt, digest and iteration count, so the comparison below checks the window's whole
    // derivation.
    QVERIFY(expected.setPassword(QByteArray::fromHex(secretVector), QByteArrayLiteral("8.80808080808080808080"),
                                 ovix::MessageDigest::Sha256, 100000));
    QCOMPARE(peer->cipher->key(), expected.key());
    // The stored form is the one the "ascii" row expects for "secret", and it went to the fallback
    // file because no secret store can be reached.
    QCOMPARE(VelmorPasswordStore::loadFromFile().toHex(), QByteArray(secretVector));
    // The file holding the password is readable and writable by its owner only.
    QCOMPARE(fileMode(settingsFile()), 0600);
}

void TestSettings::unstoredPasswordIsShown()
{
    // Built before the path changes, so it starts from the normal settings location.
    VelmorWindow window;
    // The settings cannot be written: their folder would be below a file.
    QFile blocker(scratch->filePath("file"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    // The settings folder would have to be made below a plain file, which fails, so storing the
    // password cannot succeed.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, blocker.fileName());
    ModalWatcher watcher;
    // Qt Test fails the test if this warning is not printed, so it is required, not just silenced.
    QTest::ignoreMessage(QtWarningMsg, "the group password could not be stored; it holds until the program ends.");
    VelmorWindowPrivate::get(&window)->changePassword(makeStoredPassword("secret"));
    isolateSettings();
    // Exactly one box tells the user, with the program's title, that the password could not be
    // stored.
    QCOMPARE(watcher.boxes, 1);
    QCOMPARE(watcher.title, QStringLiteral("Velmor"));
    QVERIFY(watcher.text.contains(QStringLiteral("could not be stored")));
    // It still protects the links.
    QVERIFY(ovixtest::runLoopUntil([&window] { return !VelmorPeerPrivate::get(window.peer().data())->cipher.isNull(); }));
}

void TestSettings::passwordStoreLoad_data()
{
    QTest::addColumn<int>("keychainState");
    QTest::addColumn<QByteArray>("inKeychain");  // empty: none
    QTest::addColumn<QByteArray>("inFile");
    QTest::addColumn<QByteArray>("loaded");
    QTest::addColumn<QByteArray>("keychainAfter");
    QTest::addColumn<QByteArray>("fileAfter");

    // Two different stored forms, so a row shows which copy won; none marks a place that holds
    // nothing.
    const QByteArray a("first-stored-form"), b("second-stored-form"), none;
    QTest::newRow("nothing") << int(FakeKeychain::Working) << none << none << none << none << none;
    // A keychain copy alone is loaded and the file stays empty.
    QTest::newRow("in the keychain") << int(FakeKeychain::Working) << a << none << a << a << none;
    // A file copy alone is moved into a working keychain and removed from the file.
    QTest::newRow("migrated from the file") << int(FakeKeychain::Working) << none << a << a << a << none;
    // When both hold one, the file's copy wins, replaces the keychain's and leaves the file.
    QTest::newRow("file is newer") << int(FakeKeychain::Working) << b << a << a << a << none;
    // Without a keychain the file copy is loaded and stays in the file.
    QTest::newRow("no keychain, file") << int(FakeKeychain::Unavailable) << none << a << a << none << a;
    QTest::newRow("no keychain, nothing") << int(FakeKeychain::Unavailable) << none << none << none << none << none;
    // A hanging keychain behaves like an absent one once the store's limit of 0.05 seconds runs
    // out.
    QTest::newRow("hanging keychain, file") << int(FakeKeychain::Hanging) << none << a << a << none << a;
}

void TestSettings::passwordStoreLoad()
{
    QFETCH(int, keychainState);
    QFETCH(QByteArray, inKeychain);
    QFETCH(QByteArray, inFile);
    QFETCH(QByteArray, loaded);
    QFETCH(QByteArray, keychainAfter);
    QFETCH(QByteArray, fileAfter);

    // The fake is filled by hand so the store finds it holding exactly what the row names.
    QSharedPointer<FakeKeychain> keychain(new FakeKeychain());
    keychain->holds = !inKeychain.isEmpty();
    keychain->secret = inKeychain;
    if (!inFile.isEmpty())
        QVERIFY(VelmorPasswordStore::saveToFile(inFile));
    keychain->state = FakeKeychain::State(keychainState);

    QByteArray result;
    // Run as a coroutine because the store waits on the keychain; the second argument is the
    // store's own time limit in seconds.
    ovixtest::runInCoroutine([&] { result = VelmorPasswordStore(keychain, 0.05f).load(); });
    QCOMPARE(result, loaded);
    // The secret is compared, not holds, so an empty result also covers a keychain that was never
    // written.
    QCOMPARE(keychain->secret, keychainAfter);
    QCOMPARE(VelmorPasswordStore::loadFromFile(), fileAfter);
}

void TestSettings::passwordStoreSave_data()
{
    QTest::addColumn<int>("keychainState");
    QTest::addColumn<bool>("toKeychain");

    QTest::newRow("keychain") << int(FakeKeychain::Working) << true;
    QTest::newRow("no keychain") << int(FakeKeychain::Unavailable) << false;
    QTest::newRow("hanging keychain") << int(FakeKeychain::Hanging) << false;
}

void TestSettings::passwordStoreSave()
{
    QFETCH(int, keychainState);
    QFETCH(bool, toKeychain);

    const QByteArray password("a-stored-form");
    // A password left in the file from before goes once the keychain has
    // the new one.
    QVERIFY(VelmorPasswordStore::saveToFile("older"));
    // A fresh fake that holds nothing, put into the row's state.
    QSharedPointer<FakeKeychain> keychain(new FakeKeychain());
    keychain->state = FakeKeychain::State(keychainState);
    bool saved = false;
    ovixtest::runInCoroutine([&] { saved = VelmorPasswordStore(keychain, 0.05f).save(password); });
    // Saving succeeds in every row, even with a keychain that hangs.
    QVERIFY(saved);
    // A working keychain gets the new form and the file is emptied; otherwise the keychain holds
    // nothing and the file holds the new form.
    QCOMPARE(keychain->secret, toKeychain ? password : QByteArray());
    QCOMPARE(VelmorPasswordStore::loadFromFile(), toKeychain ? QByteArray() : password);
    // A fallback file must be private to its owner.
    if (!toKeychain)
        QCOMPARE(fileMode(settingsFile()), 0600);
}

void TestSettings::passwordStoreKeepsCallersTimeLimit_data()
{
    QTest::addColumn<bool>("saving");
    QTest::newRow("load") << false;
    QTest::newRow("save") << true;
}

void TestSettings::passwordStoreKeepsCallersTimeLimit()
{
    QFETCH(bool, saving);
    // The caller's limit runs out while a hanging store is asked under a
    // far longer one of the store's: the caller must learn of it rather
    // than run on with the fallback.
    QSharedPointer<FakeKeychain> keychain(new FakeKeychain());
    keychain->state = FakeKeychain::Hanging;
    bool timedOut = false;
    ovixtest::runInCoroutine([&] {
        try {
            // The caller's limit of 0.05 seconds is far shorter than the store's 3600, so only the
            // caller's can end the hanging call.
            ovix::Timeout limit(0.05f);
            VelmorPasswordStore store(keychain, 3600.0f);
            if (saving)
                store.save("a-stored-form");
            else
                store.load();
        } catch (const ovix::TimeoutException &) {
            // Reached only when the store let the timeout through instead of falling back to the
            // file.
            timedOut = true;
        }
    });
    QVERIFY(timedOut);
}

void TestSettings::fallbackFileIsPrivate()
{
    // An existing settings file, readable by everyone.
    {
        QSettings settings;
        settings.setValue("send_files", true);
    }
    // Makes the file readable by everyone, mode 0644, before the password is saved into it.
    QVERIFY(QFile::setPermissions(settingsFile(), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                          | QFileDevice::ReadGroup | QFileDevice::ReadOther));
    // The real secret store, with no session bus to reach it.
    QSharedPointer<VelmorKeychain> keychain(new VelmorQtKeychain());
    const QByteArray password = makeStoredPassword("secret");
    bool saved = false;
    ovixtest::runInCoroutine([&] { saved = VelmorPasswordStore(keychain, 10.0f).save(password); });
    QVERIFY(saved);
    // Saving into the fallback file narrows an existing file to owner-only access.
    QCOMPARE(fileMode(settingsFile()), 0600);
    QCOMPARE(VelmorPasswordStore::loadFromFile(), password);

    // The dialog rewrites the file whole; it stays private.
    ConfigureDialog dialog;
    // Accepting writes the dialog's settings back; the mode must still be 0600 afterwards.
    dialog.accept();
    QCOMPARE(fileMode(settingsFile()), 0600);

    QByteArray loaded;
    // Loading falls back to the file as well and returns the same stored form.
    ovixtest::runInCoroutine([&] { loaded = VelmorPasswordStore(keychain, 10.0f).load(); });
    QCOMPARE(loaded, password);
}

void TestSettings::peerWaitsForTheStoredPassword()
{
    QSharedPointer<FakeKeychain> keychain(new FakeKeychain());
    keychain->holds = true;
    keychain->secret = QByteArray::fromHex(secretVector);
    // With an event in place, every keychain call blocks until a test sets it.
    keychain->answer.reset(new ovix::Event());
    // The window builds its keychain through this static factory; returning the same fake lets the
    // test hold and release its answer.
    VelmorWindowPrivate::keychainFactory = [keychain] { return keychain; };

    VelmorWindow window;
    VelmorWindowPrivate *d = VelmorWindowPrivate::get(&window);
    VelmorPeerPrivate *peer = peerOf(&window);
    // Waits until the start-up read has begun and is blocked.
    QVERIFY(ovixtest::runLoopUntil([keychain] { return keychain->reads == 1; }));
    // No link can be made before the key is there: the service has not
    // started.
    QVERIFY(!d->startTried);
    QVERIFY(!peer->cipher);
    // isVisibleTo checks the label would show in the window even though the window itself is never
    // shown: the unencrypted note stays hidden while the answer is pending.
    QVERIFY(!window.findChild<QLabel *>("lblEncryption")->isVisibleTo(&window));

    // Releasing the read lets the start go on, and the key follows.
    keychain->answer->set();
    QVERIFY(ovixtest::runLoopUntil([d] { return d->startTried; }));
    QVERIFY(d->started);
    QVERIFY(ovixtest::runLoopUntil([peer] { return !peer->cipher.isNull(); }));
    QVERIFY(peer->cipher->isValid());
}

void TestSettings::hangingKeychainDoesNotHoldTheStart()
{
    // The fallback file holds a password the window can use once the keychain is given up.
    QVERIFY(VelmorPasswordStore::saveToFile(QByteArray::fromHex(secretVector)));
    QSharedPointer<FakeKeychain> keychain(new FakeKeychain());
    keychain->state = FakeKeychain::Hanging;
    VelmorWindowPrivate::keychainFactory = [keychain] { return keychain; };
    // Only 0.05 seconds for the keychain, so the start goes on from the file instead of waiting on
    // the hanging fake.
    VelmorWindowPrivate::keychainTimeout = 0.05f;

    // The pattern only needs to match the start of the warning, not its full text.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("the secret store did not answer within"));
    VelmorWindow window;
    VelmorWindowPrivate *d = VelmorWindowPrivate::get(&window);
    QVERIFY(ovixtest::runLoopUntil([d] { return d->startTried; }));
    QVERIFY(d->started);
    VelmorPeerPrivate *peer = peerOf(&window);
    QVERIFY(ovixtest::runLoopUntil([peer] { return !peer->cipher.isNull(); }));
}

void TestSettings::windowGoneWhileTheKeychainWaits()
{
    QSharedPointer<FakeKeychain> keychain(new FakeKeychain());
    // With an event in place, reads and writes on the fake block until it is set.
    keychain->answer.reset(new ovix::Event());
    VelmorWindowPrivate::keychainFactory = [keychain] { return keychain; };
    {
        // Gone while its start-up read waits.
        VelmorWindow window;
        // The window is destroyed while its start-up read is still blocked.
        QVERIFY(ovixtest::runLoopUntil([keychain] { return keychain->reads == 1; }));
    }
    {
        // Gone while a typed password is being saved.
        keychain->answer.reset();
        VelmorWindow window;
        VelmorWindowPrivate *d = VelmorWindowPrivate::get(&window);
        QVERIFY(ovixtest::runLoopUntil([d] { return d->startTried; }));
        // A new event from here on makes the write of the typed password block.
        keychain->answer.reset(new ovix::Event());
        d->changePassword(makeStoredPassword("secret"));
        // The window is only destroyed once getting() on the event has turned positive.
        QVERIFY(ovixtest::runLoopUntil([keychain] { return keychain->answer->getting() > 0; }));
    }
    // What the keychain answers later finds nobody to hand it to.
    keychain->answer->set();
    QVERIFY(ovixtest::runLoopUntil([] { return false; }, 50) == false);
    // holds stays false: the write that was waiting did not go on to store the password after its
    // window was gone.
    QVERIFY(!keychain->holds);
}

void TestSettings::unencryptedNote()
{
    // No password is stored, so the window starts unencrypted and shows the note.
    QScopedPointer<VelmorWindow> window(new VelmorWindow());
    window->showAndGetFocus();
    QVERIFY(QTest::qWaitForWindowExposed(window.data()));
    QLabel *note = window->findChild<QLabel *>("lblEncryption");
    QVERIFY(note->isVisible());
    QVERIFY(note->text().contains(QStringLiteral("not encrypted")));
    QVERIFY(note->text().contains(QStringLiteral("any machine on this network can read")));
    // At the window's first size, beside this machine's addresses, the
    // whole note shows: the link to the password page is its last line.
    QLabel *information = window->findChild<QLabel *>("lblInformation");
    QCoreApplication::processEvents();
    // Each label must be at least as tall as its text needs at its current width, or the last
    // line, with the link, would be cut off.
    for (QLabel *label : {note, information})
        QVERIFY2(label->height() >= label->heightForWidth(label->width()),
                 qPrintable(QStringLiteral("%1 is %2 px high, its text needs %3")
                                .arg(label->objectName())
                                .arg(label->height())
                                .arg(label->heightForWidth(label->width()))));

    // Its link opens the settings on the password page.
    int page = -1;
    DialogAnswer answer(true, [&page](ConfigureDialog *dialog) {
        page = dialog->findChild<QStackedWidget *>("stackedWidget")->currentIndex();
        dialog->findChild<QLineEdit *>("txtPassword")->setText("secret");
    });
    // Emits the signal a click on the link would send, with the "#password" target.
    QVERIFY(QMetaObject::invokeMethod(note, "linkActivated", Q_ARG(QString, QStringLiteral("#password"))));
    QCOMPARE(answer.seen, 1);
    // The dialog opened on the password page, before the answer typed "secret" and accepted.
    QCOMPARE(page, int(ConfigureDialog::PasswordPage));
    // With a password accepted, the note hides at once.
    QVERIFY(!note->isVisible());

    // A window that starts with a stored password never shows it.
    window.reset(new VelmorWindow());
    window->showAndGetFocus();
    QVERIFY(QTest::qWaitForWindowExposed(window.data()));
    QVERIFY(!window->findChild<QLabel *>("lblEncryption")->isVisible());
}

VELMOR_GUI_TEST_MAIN(TestSettings)
#include "tst_settings.moc"
