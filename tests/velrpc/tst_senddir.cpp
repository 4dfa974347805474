/*
 * Tests for sending a directory tree as an RpcDir: saving and restoring its state, listing a tree
 * on disk, mapping relative paths below a root, and moving a tree's files from a sender to a
 * receiver over a packet channel or a memory socket. Listing and transfers run inside coroutines.
 * runPair spawns the sending and receiving ends as two coroutines and joins both, so each end can
 * block while the other works. TreeLink builds both ends of one stream of the chosen kind and
 * calls the detail send and receive functions with two separate entry lists, so a test can tell
 * the receiver about a list other than the one the sender streams.
 */
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>
#include "common/coroutine_check.h"
#include "common/memory_socket.h"
#include "ovix/coroutine.h"
#include "ovix/io_utils.h"
#include "call_link.h"
#include "channel_pair.h"
#include "packet_pair.h"
#include "velrpc/senddir_p.h"
#include "velrpc/serialization.h"

using namespace velrpc;
using velrpctest::PacketEnd;

namespace {

// Chooses which stream TreeLink builds: a pair of PacketEnd channel ends or a pair of in-memory
// sockets. Test rows store it as an int.
enum Kind { OverChannel, OverSocket };

// Missing parent directories are created first, so nested paths like "sub/small/3" can be written
// directly. A failed QVERIFY or QCOMPARE here returns from this helper only: the test is marked
// failed, but the caller keeps running.
void writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(data), qint64(data.size()));
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    // A missing file reads as a marker rather than as empty bytes, so a file that never arrived
    // does not compare equal to an existing empty one.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

QByteArray pattern(int size, int seed)
{
    // Each byte depends only on its index and the seed, so files made with different seeds differ.
    // For example, seed 1 gives 13 at index 0 and 20 at index 1.
    QByteArray data(size, Qt::Uninitialized);
    char *p = data.data();
    for (int i = 0; i < size; ++i)
        p[i] = char((i * 7 + seed * 13 + i / 509) & 0xff);
    return data;
}

// Directories get a trailing slash, so one string list checks both the order of the entries and
// whether each is a directory.
QStringList pathsOf(const QList<RpcDirFileEntry> &entries)
{
    QStringList paths;
    for (const RpcDirFileEntry &e : entries)
        paths.append(e.path + (e.isdir ? QLatin1String("/") : QLatin1String("")));
    return paths;
}

// Both coroutines exist before either is joined, so the two ends run side by side. A join that
// reports false fails the test.
void runPair(const std::function<void()> &sender, const std::function<void()> &receiver)
{
    QSharedPointer<ovix::Coroutine> s(ovix::Coroutine::spawn(sender));
    QSharedPointer<ovix::Coroutine> r(ovix::Coroutine::spawn(receiver));
    QVERIFY(s->join());
    QVERIFY(r->join());
}

// Constructing an RpcDir from a path lists the tree, and here that happens inside a coroutine. The
// entries and the total size are then copied into a PopulateResult for use outside the coroutine.
PopulateResult listInCoroutine(const QString &path)
{
    QSharedPointer<RpcDir> dir;
    ovixtest::runInCoroutine([&] { dir.reset(new RpcDir(path)); });
    PopulateResult result;
    result.entries = dir->entries();
    result.size = dir->size();
    return result;
}

// Both ends of a tree transfer over one stream of either kind, with the
// entry list the receiver was told about (normally the sender's own).
struct TreeLink
{
    // Only the pair that matches kind is created; the two pointers of the other kind stay null.
    explicit TreeLink(Kind kind)
        : kind(kind)
    {
        if (kind == OverChannel) {
            const auto pair = PacketEnd::makePair();
            sendEnd = pair.first;
            recvEnd = pair.second;
        } else {
            const auto pair = ovixtest::MemorySocket::makePair();
            sendSocket = pair.first;
            recvSocket = pair.second;
        }
    }
    // `sent` is what the sender streams and `announced` is what the receiver expects; both ends
    // share `size` as the total. Passing lists that differ lets a test make the receiver trust
    // entries that do not match what is streamed. The results land in sendOk and recvOk.
    void run(const QString &from, const QList<RpcDirFileEntry> &sent, quint64 size, const QString &to,
             const QList<RpcDirFileEntry> &announced, const RpcDirCallback &senderCallback = RpcDirCallback(),
             const RpcDirCallback &receiverCallback = RpcDirCallback())
    {
        // source reads files below `from` and target writes files below `to`, for the whole run.
        NativeRpcDirFileProvider source(from), target(to);
        runPair(
                [&] {
                    sendOk = kind == OverChannel
                            ? detail::sendDirOverChannel(sendEnd.data(), &source, sent, size, senderCallback)
                            : detail::sendDirOverSocket(sendSocket.data(), &source, sent, size, senderCallback);
                },
                [&] {
                    recvOk = kind == OverChannel
                            ? detail::recvDirOverChannel(recvEnd.data(), &target, announced, size,
                                                         receiverCallback)
                            : detail::recvDirOverSocket(recvSocket.data(), &target, announced, size,
                                                        receiverCallback);
                });
    }

    Kind kind;
    QSharedPointer<PacketEnd> sendEnd, recvEnd;
    QSharedPointer<ovixtest::MemorySocket> sendSocket, recvSocket;
    // These stay false unless the matching end returns true, so an end whose call never completes
    // counts as a failure.
    bool sendOk = false;
    bool recvOk = false;
};

void addKindColumn()
{
    QTest::addColumn<int>("kind");
}

}  // namespace

class tst_SendDir : public QObject
{
    Q_OBJECT
private slots:
    // Registers RpcDir so that a QSharedPointer<RpcDir> can pass through serialization and through
    // a call.
    void initTestCase() { registerClass<RpcDir>(); }
    void cleanup() { OVIX_VERIFY_CLEAN(); }

    void stateTravelsInACall();
    void restoreRefuses_data();
    void restoreRefuses();
    void listingOrderAndContent();
    void listingSurvivesLinkLoops();
    void makePath_data();
    void makePath();
    void writesDoNotLeaveTheRootThroughLinks();
    void treeArrivesWhole_data();
    void treeArrivesWhole();
    void onlyAFilesLastPacketIsShort_data();
    void onlyAFilesLastPacketIsShort();
    void hostileEntriesWriteNothingOutside_data();
    void hostileEntriesWriteNothingOutside();
    void bytesPastAnEntrysSizeAreRefused();
    void stopsAndDrops_data();
    void stopsAndDrops();
    void missingRootFailsTheFirstEntry();
    void objectsOverEitherStream_data();
    void objectsOverEitherStream();
    void callCarriesATree_data();
    void callCarriesATree();
};

// Checks the keys and types that saveState produces, then a full MessagePack round trip. An unset
// creation time is left out of the state and stays invalid after restore. An entry's size travels
// as an unsigned 64-bit number. The local path does not travel at all.
void tst_SendDir::stateTravelsInACall()
{
    QSharedPointer<RpcDir> dir(new RpcDir());
    dir->setName(QStringLiteral("photos"));
    dir->setSize(30);
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(1600000000000, Qt::UTC);
    dir->setLastModified(t);
    RpcDirFileEntry a;
    a.path = QStringLiteral("a");
    a.isdir = true;
    a.lastModified = t;
    RpcDirFileEntry x;
    x.path = QStringLiteral("a/x");
    x.size = 30;
    dir->setEntries({a, x});

    const QVariantMap state = dir->saveState();
    QVERIFY(state.contains("mtime"));
    QVERIFY(!state.contains("ctime"));
    const QVariantMap second = state.value("entries").toList().value(1).toMap();
    // The second entry is a file with no lastModified set, so its map holds only isdir, path and
    // size, with no time key.
    QCOMPARE(second.keys(), (QStringList{"isdir", "path", "size"}));
    QCOMPARE(second.value("size").userType(), int(QMetaType::ULongLong));

    MessagePackSerialization serialization;
    const QSharedPointer<RpcDir> copy =
            serialization.unpack(serialization.pack(QVariant::fromValue(dir))).value<QSharedPointer<RpcDir>>();
    QVERIFY(copy);
    QCOMPARE(copy->name(), QStringLiteral("photos"));
    QCOMPARE(copy->size(), 30ull);
    QCOMPARE(copy->lastModified(), t);
    QVERIFY(!copy->created().isValid());
    QCOMPARE(pathsOf(copy->entries()), (QStringList{"a/", "a/x"}));
    QCOMPARE(copy->entries().at(0).lastModified, t);
    QCOMPARE(copy->entries().at(1).size, 30ull);
    QVERIFY(copy->path().isEmpty());
}

// Each row gives a state, the debug message restoreState must print (empty when none is checked),
// and whether the restore succeeds. A name and a numeric size are required, and each entry must be
// a non-empty map with a numeric size.
void tst_SendDir::restoreRefuses_data()
{
    QTest::addColumn<QVariantMap>("state");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("ok");
    const QVariantMap entry{{"path", "f"}, {"size", 1}, {"isdir", false}};
    QTest::newRow("good") << QVariantMap{{"name", "d"}, {"size", 1}, {"entries", QVariantList{entry}}} << QString()
                          << true;
    QTest::newRow("no name") << QVariantMap{{"size", 1}} << QString() << false;
    QTest::newRow("size not a number") << QVariantMap{{"name", "d"}, {"size", "many"}} << QString() << false;
    QTest::newRow("empty entry") << QVariantMap{{"name", "d"}, {"size", 1}, {"entries", QVariantList{QVariantMap()}}}
                                 << "entry obj should not be empty." << false;
    QTest::newRow("entry not a map") << QVariantMap{{"name", "d"}, {"size", 1}, {"entries", QVariantList{3}}}
                                     << "entry obj should not be empty." << false;
    QVariantMap badSize = entry;
    badSize.insert("size", "x");
    // The first entry is valid, so a failure on the second shows that every entry is checked, not
    // only the first.
    QTest::newRow("entry size not a number")
            << QVariantMap{{"name", "d"}, {"size", 1}, {"entries", QVariantList{entry, badSize}}}
            << "invalid rpc dir entry size." << false;
}

void tst_SendDir::restoreRefuses()
{
    QFETCH(QVariantMap, state);
    QFETCH(QString, message);
    QFETCH(bool, ok);
    RpcDir dir;
    // Once a message is ignored, it must actually be printed or the test fails. Rows with no
    // message check only the return value.
    if (!message.isEmpty())
        QTest::ignoreMessage(QtDebugMsg, qPrintable(message));
    QCOMPARE(dir.restoreState(state), ok);
}

// Entries inside a directory follow right after it, and at each level directories come before
// files, each group sorted by name: a/, a/x, a/zero, empty/, then .hidden and b. Hidden files and
// owner-only files are listed. Every size and modification time matches the disk, and the total is
// the sum of all entry sizes, directories included.
void tst_SendDir::listingOrderAndContent()
{
    QTemporaryDir root;
    writeFile(root.filePath("b"), "bb");
    writeFile(root.filePath("a/x"), "xxx");
    writeFile(root.filePath(".hidden"), "h");
    QVERIFY(QDir(root.path()).mkdir("empty"));
    writeFile(root.filePath("a/zero"), QByteArray());
    // Plain files without the execute bit belong in the tree like any other.
    QFile(root.filePath("b")).setPermissions(QFile::ReadOwner | QFile::WriteOwner);

    const PopulateResult listed = listInCoroutine(root.path());
    QCOMPARE(pathsOf(listed.entries), (QStringList{"a/", "a/x", "a/zero", "empty/", ".hidden", "b"}));
    quint64 total = 0;
    for (const RpcDirFileEntry &e : listed.entries) {
        QCOMPARE(e.size, quint64(QFileInfo(root.filePath(e.path)).size()));
        QCOMPARE(e.lastModified, QFileInfo(root.filePath(e.path)).lastModified());
        total += e.size;
    }
    QCOMPARE(listed.size, total);

    ovixtest::runInCoroutine([&] {
        // A trailing slash on the root does not change the name taken from it. A missing path and
        // an RpcDir with no path both make populate() return false.
        RpcDir dir(root.path() + QLatin1Char('/'));
        QCOMPARE(dir.name(), QFileInfo(root.path()).fileName());
        QVERIFY(!RpcDir(root.filePath("nothing")).populate());
        QVERIFY(!RpcDir().populate());
    });
}

void tst_SendDir::listingSurvivesLinkLoops()
{
    QTemporaryDir root, outside;
    writeFile(root.filePath("d/f"), "f");
    writeFile(outside.filePath("o/g"), "gg");
    writeFile(outside.filePath("target.txt"), "12345");
    // "up" points at the root and "self" at its own directory, so both loop back into the walked
    // tree. "linkdir" and "linkfile" point outside the tree, and "dangling" points at nothing.
    QVERIFY(QFile::link(root.path(), root.filePath("d/up")));
    QVERIFY(QFile::link(root.filePath("d"), root.filePath("d/self")));
    QVERIFY(QFile::link(outside.filePath("o"), root.filePath("linkdir")));
    QVERIFY(QFile::link(outside.filePath("target.txt"), root.filePath("linkfile")));
    QVERIFY(QFile::link(outside.filePath("gone"), root.filePath("dangling")));

    const PopulateResult listed = listInCoroutine(root.path());
    // Links back into the tree being walked are left out; a link to another
    // directory brings its content and a link to a file stands for the file.
    QCOMPARE(pathsOf(listed.entries), (QStringList{"d/", "d/f", "linkdir/", "linkdir/g", "linkfile"}));
    // The file link's entry carries the 5-byte size of its target, and the dangling link does not
    // appear at all.
    QCOMPARE(listed.entries.last().size, 5ull);
}

// Each row maps a relative path to the path made below the root. A null expected value means the
// path is refused and the given message is logged. Empty and "." components collapse, and ".." may
// step back only as far as the root.
void tst_SendDir::makePath_data()
{
    QTest::addColumn<QString>("relative");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("message");
    QTest::newRow("absolute") << "/etc/passwd" << QString() << "file path should not start with /.";
    QTest::newRow("parent") << "../outside" << QString() << "file path is not so secure.";
    QTest::newRow("parent after a name") << "a/../../outside" << QString() << "file path is not so secure.";
    QTest::newRow("back down") << "a/../b" << "b" << QString();
    QTest::newRow("empty components") << "a//./b" << "a/b" << QString();
    QTest::newRow("the root itself") << "a/.." << "" << QString();
    QTest::newRow("empty") << "" << QString() << QString();
    // Climbs out of "root" into a sibling whose name begins with the root's name; this must still
    // be refused.
    QTest::newRow("prefix of the root's name") << "../root2/x" << QString() << "file path is not so secure.";
}

void tst_SendDir::makePath()
{
    QFETCH(QString, relative);
    QFETCH(QString, expected);
    QFETCH(QString, message);
    QTemporaryDir base;
    QVERIFY(QDir(base.path()).mkdir("root"));
    const QString root = base.filePath("root");
    NativeRpcDirFileProvider provider(root);
    // An absolute path logs a warning and the other refusals log a debug line. The pattern is
    // anchored only at the start, so text after the message is allowed.
    if (!message.isEmpty())
        QTest::ignoreMessage(message.startsWith("file path should") ? QtWarningMsg : QtDebugMsg,
                             QRegularExpression(QLatin1Char('^') + QRegularExpression::escape(message)));
    const QString made = provider.makePath(relative);
    // A null expected value means the result must be empty. An empty but non-null expected value
    // means the result is the root itself.
    if (expected.isNull())
        QVERIFY(made.isEmpty());
    else
        QCOMPARE(made, expected.isEmpty() ? root : root + QLatin1Char('/') + expected);
}

// Links under the root that lead outside it refuse both file writes and directory creation. This
// includes a dangling link whose target would be created outside. The outside directory must stay
// empty, while a link to a directory that stays below the root is followed.
void tst_SendDir::writesDoNotLeaveTheRootThroughLinks()
{
    QTemporaryDir root, outside;
    QVERIFY(QFile::link(outside.path(), root.filePath("out")));
    QVERIFY(QFile::link(outside.filePath("new.txt"), root.filePath("dangling")));
    QVERIFY(QDir(root.path()).mkdir("in"));
    QVERIFY(QFile::link(root.filePath("in"), root.filePath("inside")));
    NativeRpcDirFileProvider provider(root.path());

    QVERIFY(!provider.getFile("out/x", QIODevice::WriteOnly));
    QVERIFY(!provider.createDirectory("out/sub"));
    QVERIFY(!provider.getFile("dangling", QIODevice::WriteOnly));
    QVERIFY(QDir(outside.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
    // A link that stays below the root is followed.
    QVERIFY(provider.getFile("inside/x", QIODevice::WriteOnly));
    QVERIFY(QFile::exists(root.filePath("in/x")));
}

void tst_SendDir::treeArrivesWhole_data()
{
    addKindColumn();
    QTest::newRow("channel") << int(OverChannel);
    QTest::newRow("socket") << int(OverSocket);
}

// The tree holds a nested empty directory, an empty file, a 200000-byte file and 20 small files of
// i*97 bytes.
void tst_SendDir::treeArrivesWhole()
{
    QFETCH(int, kind);
    QTemporaryDir from, to;
    QVERIFY(QDir(from.path()).mkpath("empty/deeper"));
    writeFile(from.filePath("zero"), QByteArray());
    writeFile(from.filePath("sub/big"), pattern(200000, 1));
    for (int i = 0; i < 20; ++i)
        writeFile(from.filePath(QStringLiteral("sub/small/%1").arg(i)), pattern(i * 97, i));
    const PopulateResult listed = listInCoroutine(from.path());

    TreeLink link{Kind(kind)};
    QList<CallbackInfo> reports;
    link.run(from.path(), listed.entries, listed.size, to.path(), listed.entries, RpcDirCallback(),
             [&](CallbackInfo info) {
                 reports.append(info);
                 return true;
             });
    QVERIFY(link.sendOk);
    QVERIFY(link.recvOk);
    for (const RpcDirFileEntry &e : listed.entries) {
        if (e.isdir)
            QVERIFY2(QFileInfo(to.filePath(e.path)).isDir(), qPrintable(e.path));
        else
            QVERIFY2(readFile(to.filePath(e.path)) == readFile(from.filePath(e.path)), qPrintable(e.path));
    }
    // Directories and empty files need no channel of their own: one for
    // "big" and one for each non-empty small file.
    if (kind == OverChannel)
        QCOMPARE(link.recvEnd->link->channelsMade, 20);
    // The last report's totalDone counts file bytes only, while its totalSize equals the listed
    // total, which also includes the sizes of directory entries.
    quint64 fileBytes = 0;
    for (const RpcDirFileEntry &e : listed.entries)
        fileBytes += e.isdir ? 0 : e.size;
    QCOMPARE(reports.last().totalDone, fileBytes);
    QCOMPARE(reports.last().totalSize, listed.size);
}

void tst_SendDir::onlyAFilesLastPacketIsShort_data()
{
    // The nested channels' payload size hint, and the packet size expected.
    QTest::addColumn<quint32>("hint");
    QTest::addColumn<int>("packet");
    QTest::newRow("default hint") << 1400u << 1400;
    // A virtual channel's largest payload: a little under 64 KiB.
    QTest::newRow("largest nested payload") << 65520u << 65520;
    QTest::newRow("hint beyond the read buffer") << 65636u << 65536;
}

void tst_SendDir::onlyAFilesLastPacketIsShort()
{
    QFETCH(quint32, hint);
    QFETCH(int, packet);
    QTemporaryDir from, to;
    const int size = 200000;
    writeFile(from.filePath("big"), pattern(size, 3));
    const PopulateResult listed = listInCoroutine(from.path());

    TreeLink link{OverChannel};
    link.sendEnd->link->payloadSizeHint = hint;
    link.recvEnd->link->payloadSizeHint = hint;
    QList<int> packets;
    link.run(from.path(), listed.entries, listed.size, to.path(), listed.entries, RpcDirCallback(),
             [&](CallbackInfo info) {
                 // Reports with transferred 0 or below are not packets, so they are left out.
                 if (info.transferred > 0)
                     packets.append(info.transferred);
                 return true;
             });
    QVERIFY(link.sendOk);
    QVERIFY(link.recvOk);
    QCOMPARE(readFile(to.filePath("big")), readFile(from.filePath("big")));
    QList<int> expected;
    // With hint 1400 this expects 142 packets of 1400 (198800 bytes) and then one of 1200. With a
    // packet size of 65536 it expects three packets of 65536 and then one of 3392.
    for (int left = size; left > 0; left -= packet)
        expected.append(qMin(left, packet));
    QCOMPARE(packets, expected);
}

// Each hostile path tries to leave the root: upward from a file, upward from a directory, or as an
// absolute path. Each is tried on both kinds of stream.
void tst_SendDir::hostileEntriesWriteNothingOutside_data()
{
    addKindColumn();
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("isdir");
    for (int kind : {int(OverChannel), int(OverSocket)}) {
        const char *suffix = kind == OverChannel ? " / channel" : " / socket";
        QTest::newRow(qPrintable(QStringLiteral("file up%1").arg(suffix))) << kind << "../victim" << false;
        QTest::newRow(qPrintable(QStringLiteral("dir up%1").arg(suffix))) << kind << "a/../../victim" << true;
        QTest::newRow(qPrintable(QStringLiteral("absolute%1").arg(suffix))) << kind << "/tmp/victim" << false;
    }
}

// The sender streams the honest file "f", while the receiver is told the hostile path. The receive
// must fail, and neither base nor root may gain anything.
void tst_SendDir::hostileEntriesWriteNothingOutside()
{
    QFETCH(int, kind);
    QFETCH(QString, path);
    QFETCH(bool, isdir);
    QTemporaryDir base, from;
    QVERIFY(QDir(base.path()).mkdir("root"));
    writeFile(from.filePath("f"), "payload");
    RpcDirFileEntry honest;
    honest.path = QStringLiteral("f");
    honest.size = 7;
    RpcDirFileEntry hostile = honest;
    hostile.path = path;
    hostile.isdir = isdir;
    TreeLink link{Kind(kind)};
    link.run(from.path(), {honest}, 7, base.filePath("root"), {hostile});
    QVERIFY(!link.recvOk);
    QCOMPARE(QDir(base.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"root"});
    QVERIFY(QDir(base.filePath("root")).isEmpty());
}

void tst_SendDir::bytesPastAnEntrysSizeAreRefused()
{
    // The sender lists 9 bytes, the receiver was told 4: what arrives past
    // the fourth byte is never written.
    QTemporaryDir from, to;
    writeFile(from.filePath("f"), "123456789");
    RpcDirFileEntry told;
    told.path = QStringLiteral("f");
    told.size = 4;
    RpcDirFileEntry sent = told;
    sent.size = 9;
    TreeLink link{OverChannel};
    link.run(from.path(), {sent}, 9, to.path(), {told});
    QVERIFY(!link.recvOk);
    // The file may be missing or only partly written, but it is never longer than the 4 bytes the
    // receiver was told.
    QVERIFY(QFileInfo(to.filePath("f")).size() <= 4);
}

void tst_SendDir::stopsAndDrops_data()
{
    addKindColumn();
    QTest::addColumn<bool>("onSender");
    QTest::addColumn<bool>("drop");
    for (int kind : {int(OverChannel), int(OverSocket)}) {
        const char *suffix = kind == OverChannel ? " / channel" : " / socket";
        QTest::newRow(qPrintable(QStringLiteral("sender stops%1").arg(suffix))) << kind << true << false;
        QTest::newRow(qPrintable(QStringLiteral("receiver stops%1").arg(suffix))) << kind << false << false;
        QTest::newRow(qPrintable(QStringLiteral("sender drops%1").arg(suffix))) << kind << true << true;
        QTest::newRow(qPrintable(QStringLiteral("receiver drops%1").arg(suffix))) << kind << false << true;
    }
}

// Five files of 300000 bytes each. The acting end's callback, once and midway through f1, either
// returns false or aborts that end's stream.
void tst_SendDir::stopsAndDrops()
{
    QFETCH(int, kind);
    QFETCH(bool, onSender);
    QFETCH(bool, drop);
    QTemporaryDir from, to;
    for (int i = 0; i < 5; ++i)
        writeFile(from.filePath(QStringLiteral("f%1").arg(i)), pattern(300000, i));
    const PopulateResult listed = listInCoroutine(from.path());
    TreeLink link{Kind(kind)};
    bool acted = false;
    CallbackInfo last;
    // Acts in the middle of the second file.
    const RpcDirCallback act = [&](CallbackInfo info) {
        last = info;
        // Ignores reports for other files, reports before 100000 bytes of f1 are done, and failure
        // reports with a negative transferred value.
        if (info.path != QLatin1String("f1") || info.fileDone < 100000 || info.transferred < 0)
            return true;
        if (acted)
            return true;
        acted = true;
        if (!drop)
            return false;
        if (kind == OverChannel)
            (onSender ? link.sendEnd : link.recvEnd)->abort();
        else
            (onSender ? link.sendSocket : link.recvSocket)->abort();
        return true;
    };
    CallbackInfo otherLast;
    const RpcDirCallback other = [&](CallbackInfo info) {
        otherLast = info;
        return true;
    };
    // The acting callback goes to the side chosen by onSender, and the plain recorder goes to the
    // other side.
    link.run(from.path(), listed.entries, listed.size, to.path(), listed.entries, onSender ? act : other,
             onSender ? other : act);
    QVERIFY(acted);
    QVERIFY(!link.recvOk);
    // A socket buffers what the sender wrote, so only a channel's sender
    // learns for sure that the receiver went away.
    if (onSender || kind == OverChannel)
        QVERIFY(!link.sendOk);
    const CallbackInfo &receiverLast = onSender ? otherLast : last;
    if (onSender) {
        // When the sender acts, the receiver's last report is a failure (-1) and fewer bytes than
        // the total were done.
        QCOMPARE(receiverLast.transferred, -1);
        QVERIFY(receiverLast.totalDone < listed.size);
    }
    // f4 is the last file, so it is either absent or not a complete copy.
    QVERIFY(!QFileInfo::exists(to.filePath("f4")) || readFile(to.filePath("f4")) != readFile(from.filePath("f4")));
}

// The destination root does not exist. The receiver fails on the first entry, directory d, which
// is listed before f, and reports it exactly once with -1. The sender fails too.
void tst_SendDir::missingRootFailsTheFirstEntry()
{
    QTemporaryDir from, base;
    writeFile(from.filePath("f"), "x");
    QVERIFY(QDir(from.path()).mkdir("d"));
    const PopulateResult listed = listInCoroutine(from.path());
    TreeLink link{OverChannel};
    QList<CallbackInfo> reports;
    link.run(from.path(), listed.entries, listed.size, base.filePath("nothing"), listed.entries, RpcDirCallback(),
             [&](CallbackInfo info) {
                 reports.append(info);
                 return true;
             });
    QVERIFY(!link.recvOk);
    QVERIFY(!link.sendOk);
    QCOMPARE(reports.size(), 1);
    QCOMPARE(reports.first().path, QStringLiteral("d"));
    QCOMPARE(reports.first().transferred, -1);
}

void tst_SendDir::objectsOverEitherStream_data()
{
    addKindColumn();
    QTest::addColumn<bool>("drop");
    QTest::newRow("channel") << int(OverChannel) << false;
    QTest::newRow("socket") << int(OverSocket) << false;
    QTest::newRow("connection drops / channel") << int(OverChannel) << true;
    QTest::newRow("connection drops / socket") << int(OverSocket) << true;
}

// Each end uses its own operations: the sender reads from its path and the receiver writes below
// `to`. The receiver reports progress to watch.
void tst_SendDir::objectsOverEitherStream()
{
    // The objects' own operations, wired as a call wires its argument, on a
    // tree with an empty directory, an empty file and files of many packets.
    QFETCH(int, kind);
    QFETCH(bool, drop);
    QTemporaryDir from, to;
    QVERIFY(QDir(from.path()).mkpath("photos/empty"));
    writeFile(from.filePath("photos/zero"), QByteArray());
    for (int i = 0; i < 4; ++i)
        writeFile(from.filePath(QStringLiteral("photos/p%1").arg(i)), pattern(100000 + i, i));

    velrpctest::ChannelPair channels;
    const auto sockets = ovixtest::MemorySocket::makePair();
    QSharedPointer<RpcDir> sender, receiver(new RpcDir());
    // The receiver is restored from the sender's saved state. Both are then either wired through a
    // channel pair or given the two sockets with ready set.
    ovixtest::runInCoroutine([&] {
        sender.reset(new RpcDir(from.filePath("photos")));
        QVERIFY(receiver->restoreState(sender->saveState()));
        if (kind == OverChannel) {
            QVERIFY(channels.wire(sender.data(), receiver.data()));
        } else {
            sender->rawSocket = sockets.first;
            receiver->rawSocket = sockets.second;
            sender->ready.set();
            receiver->ready.set();
        }
    });
    QCOMPARE(receiver->name(), QStringLiteral("photos"));
    // For a socket drop, the sender's socket fails its writes after 150000 bytes. For a channel
    // drop, watch aborts the callee channel once more than 150000 bytes are done.
    if (drop && kind == OverSocket)
        sockets.first->failWritesAfter(150000);
    bool dropped = false;
    CallbackInfo last;
    const RpcDirCallback watch = [&](CallbackInfo info) {
        last = info;
        if (drop && kind == OverChannel && !dropped && info.totalDone > 150000) {
            dropped = true;
            channels.callee->abort();
        }
        return true;
    };
    bool sendOk = false, recvOk = false;
    runPair([&] { sendOk = sender->readFromPath(); }, [&] { recvOk = receiver->writeToPath(to.path(), watch); });
    if (drop) {
        QVERIFY(!recvOk);
        QVERIFY(!sendOk);
        QCOMPARE(last.transferred, -1);
        return;
    }
    QVERIFY(sendOk);
    QVERIFY(recvOk);
    // Entry paths are relative to "photos", so the files land directly under `to`.
    QVERIFY(QFileInfo(to.filePath("empty")).isDir());
    QVERIFY(QFileInfo(to.filePath("zero")).isFile());
    for (int i = 0; i < 4; ++i) {
        const QString name = QStringLiteral("p%1").arg(i);
        QCOMPARE(readFile(to.filePath(name)), readFile(from.filePath("photos/" + name)));
    }
    QCOMPARE(last.totalSize, sender->size());
}

void tst_SendDir::callCarriesATree_data()
{
    QTest::addColumn<velrpctest::CallTransport>("transport");
    QTest::newRow("tcp") << velrpctest::OverTcp;
    QTest::newRow("kcp") << velrpctest::OverKcp;
}

// 2000 files of i%700 bytes go into 20 directories d0..d19 (i/100), so the files for i = 0, 700
// and 1400 are empty. Three large files of 1500000, 3000000 and 4500000 bytes are added.
void tst_SendDir::callCarriesATree()
{
    QFETCH(velrpctest::CallTransport, transport);
    QTemporaryDir from, to;
    const QString tree = from.filePath("tree");
    for (int i = 0; i < 2000; ++i)
        writeFile(QStringLiteral("%1/d%2/f%3").arg(tree).arg(i / 100).arg(i), pattern(i % 700, i));
    for (int i = 0; i < 3; ++i)
        writeFile(QStringLiteral("%1/large%2").arg(tree).arg(i), pattern((i + 1) * 1500000, i));
    bool sent = false;
    bool taken = false;
    PopulateResult listed;
    {
        velrpctest::CallLink link(to.path());
        ovixtest::runInCoroutine([&] {
            // The entry list of this tree is larger than the default packet.
            QVERIFY(link.connect(transport, 4 * 1024 * 1024));
            QSharedPointer<RpcDir> dir(new RpcDir(tree));
            listed.entries = dir->entries();
            // 2000 small files, 20 directories and 3 large files make 2023 entries.
            QCOMPARE(listed.entries.size(), 2000 + 20 + 3);
            // The tree streams from its own coroutine while the "takeTree" call waits for an
            // answer. The sender is joined after the call returns.
            QSharedPointer<ovix::Coroutine> sender(ovix::Coroutine::spawn([&] { sent = dir->readFromPath(); }));
            try {
                taken = link.toB->call(QStringLiteral("takeTree"), QVariant::fromValue(dir)).toBool();
            } catch (const RpcException &e) {
                QFAIL(qPrintable(e.what()));
            }
            QVERIFY(sender->join());
        });
    }
    QVERIFY(sent);
    QVERIFY(taken);
    for (const RpcDirFileEntry &e : listed.entries) {
        if (e.isdir)
            QVERIFY2(QFileInfo(to.filePath(e.path)).isDir(), qPrintable(e.path));
        else
            QVERIFY2(readFile(to.filePath(e.path)) == readFile(tree + QLatin1Char('/') + e.path), qPrintable(e.path));
    }
}

QTEST_MAIN(tst_SendDir)
#include "tst_senddir.moc"
