// The real velmor program on its own X server: text set on the X clipboard by
// another client (xclip) reaches the peer service, whether the program starts
// with its window or in the tray. Skipped where Xvfb or xclip is missing.
#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

// A child that dies with the test, however the test ends, and is killed when
// the object goes.
class ChildProcess : public QProcess
{
public:
    ~ChildProcess() override
    {
        if (state() != QProcess::NotRunning) {
            kill();
            waitForFinished(10000);
        }
    }

    // Reads merged output until it holds `needle` or the deadline passes.
    bool waitForOutput(const QByteArray &needle, QDeadlineTimer deadline)
    {
        while (!output.contains(needle)) {
            if (state() == QProcess::NotRunning || deadline.hasExpired())
                return false;
            if (waitForReadyRead(int(qMin<qint64>(deadline.remainingTime(), 1000))))
                output += readAll();
        }
        return true;
    }

    QByteArray output;

protected:
    void setupChildProcess() override { ::prctl(PR_SET_PDEATHSIG, SIGKILL); }
};

}  // namespace

class TestProgram : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void copiedTextReachesThePeer_data();
    void copiedTextReachesThePeer();

private:
    QString display;
    ChildProcess xserver;
};

void TestProgram::initTestCase()
{
    const QString xvfb = QStandardPaths::findExecutable("Xvfb");
    if (xvfb.isEmpty() || QStandardPaths::findExecutable("xclip").isEmpty())
        QSKIP("Xvfb or xclip is not installed");
    // The program announces itself on every network it sees; it runs in a
    // network namespace of its own, which holds only loopback.
    if (geteuid() != 0 || QStandardPaths::findExecutable("unshare").isEmpty()
        || QStandardPaths::findExecutable("ip").isEmpty())
        QSKIP("running the program in a private network namespace needs root, unshare and ip");
    // -displayfd picks a free display and writes its number once it serves.
    xserver.setProcessChannelMode(QProcess::SeparateChannels);
    xserver.setStandardErrorFile(QProcess::nullDevice());
    xserver.start(xvfb, { "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", "1280x800x24" });
    QVERIFY(xserver.waitForStarted());
    QVERIFY(xserver.waitForOutput("\n", QDeadlineTimer(30000)));
    display = QStringLiteral(":") + QString::fromLatin1(xserver.output.trimmed());
}

void TestProgram::copiedTextReachesThePeer_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("window shown") << QStringList();
    QTest::newRow("in the tray") << QStringList { "-m" };
}

void TestProgram::copiedTextReachesThePeer()
{
    QFETCH(QStringList, arguments);

    QTemporaryDir home;
    QVERIFY(home.isValid());
    for (const char *sub : { "config", "data", "cache", "runtime" })
        QVERIFY(QDir(home.path()).mkdir(sub));
    QVERIFY(QFile::setPermissions(home.filePath("runtime"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display);
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("HOME", home.path());
    env.insert("XDG_CONFIG_HOME", home.filePath("config"));
    env.insert("XDG_DATA_HOME", home.filePath("data"));
    env.insert("XDG_CACHE_HOME", home.filePath("cache"));
    env.insert("XDG_RUNTIME_DIR", home.filePath("runtime"));
    // No secret store of the user's session: the program falls back to its
    // settings file.
    env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home.filePath("runtime/no-bus"));
    env.insert("QT_LOGGING_RULES", "default.debug=true;velmor.*.debug=true");

    ChildProcess velmor;
    velmor.setProcessEnvironment(env);
    velmor.setProcessChannelMode(QProcess::MergedChannels);
    velmor.start(QStringLiteral("unshare"),
                 QStringList { "--net", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"", VELMOR_PROGRAM }
                         + arguments);
    QVERIFY(velmor.waitForStarted());
    QVERIFY2(velmor.waitForOutput("velmor is watching the clipboard.", QDeadlineTimer(60000)), velmor.output.constData());

    const QByteArray text = QByteArray("copied on an X display, ") + QTest::currentDataTag();
    ChildProcess xclip;
    xclip.setProcessEnvironment(env);
    // xclip leaves a child behind that holds the selection: never read its output.
    xclip.setStandardOutputFile(QProcess::nullDevice());
    xclip.setStandardErrorFile(QProcess::nullDevice());
    xclip.start("xclip", { "-selection", "clipboard", "-i" });
    QVERIFY(xclip.waitForStarted());
    xclip.write(text);
    xclip.closeWriteChannel();
    QVERIFY(xclip.waitForFinished(30000));
    QCOMPARE(xclip.exitCode(), 0);

    const QByteArray line = "outgoing item: text/plain, characters: " + QByteArray::number(text.size()) + "\n";
    QVERIFY2(velmor.waitForOutput(line, QDeadlineTimer(60000)), velmor.output.constData());
    QCOMPARE(velmor.state(), QProcess::Running);
}

QTEST_MAIN(TestProgram)
#include "tst_program.moc"
