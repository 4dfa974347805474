/*
 * Tests for sending one file as an RpcFile: saving and restoring its state, reading metadata and a
 * SHA-256 digest from a path, and streaming bytes over a packet channel or a memory socket with
 * progress reports. Link wraps both ends of one stream and turns in-memory byte arrays into
 * FileLike sources and targets for the detail send and receive functions. runPair runs the two
 * ends as concurrent coroutines. Recorder collects each (transferred, done, total) report and can
 * make the callback answer false to stop a transfer. Most data-driven tests get one row per stream
 * kind through addKinds.
 */
#include <QtCore/QCryptographicHash>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>
#include "common/coroutine_check.h"
#include "common/memory_socket.h"
#include "ovix/coroutine.h"
#include "ovix/io_utils.h"
#include "call_link.h"
#include "channel_pair.h"
#include "packet_pair.h"
#include "velrpc/sendfile_p.h"
#include "velrpc/serialization.h"

using namespace velrpc;
using velrpctest::PacketEnd;

namespace {

// Chooses which stream Link builds; rows store it as an int in the "kind" column.
enum Kind { OverChannel, OverSocket };

// One progress report: the bytes moved in this step (-1 on failure), the running total done, and
// the announced size.
struct Step
{
    qint64 transferred;
    quint64 done;
    quint64 total;
};

// Records every report; answers false from the `stopAt`-th report on.
struct Recorder
{
    QList<Step> steps;
    // -1 never stops. With stopAt 2, the second report returns false.
    int stopAt = -1;
    // Runs after the report is appended, so steps.size() already counts the current report.
    std::function<void()> onStep;
    RpcFileCallback callback()
    {
        // The lambda captures this, so the Recorder must outlive every transfer that uses its
        // callback.
        return [this](qint64 transferred, quint64 done, quint64 total) {
            steps.append({transferred, done, total});
            if (onStep)
                onStep();
            return stopAt < 0 || steps.size() < stopAt;
        };
    }
};

// Both ends of one stream of either kind.
struct Link
{
    explicit Link(Kind kind)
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
    bool send(const QByteArray &data, quint64 size, const RpcFileCallback &callback)
    {
        // The source reads from data in memory. The socket variant takes the shared pointer
        // itself, while the channel variant takes a raw pointer.
        const QSharedPointer<ovix::FileLike> source = ovix::FileLike::bytes(data);
        if (kind == OverChannel)
            return detail::sendFileOverChannel(sendEnd.data(), source.data(), size, callback);
        return detail::sendFileOverSocket(sendSocket, source, size, callback);
    }
    bool recv(QByteArray *out, quint64 size, const QByteArray &hash, const RpcFileCallback &callback)
    {
        // Received bytes land in *out, so the caller can compare them with what was sent.
        const QSharedPointer<ovix::FileLike> target = ovix::FileLike::bytes(out);
        if (kind == OverChannel)
            return detail::recvFileOverChannel(recvEnd.data(), target.data(), size, hash, callback);
        return detail::recvFileOverSocket(recvSocket.data(), target.data(), size, hash, callback);
    }
    // Drops one end as a broken connection would.
    void dropSender() { sendEnd->abort(); }
    void dropReceiver() { recvEnd->abort(); }

    Kind kind;
    QSharedPointer<PacketEnd> sendEnd, recvEnd;
    QSharedPointer<ovixtest::MemorySocket> sendSocket, recvSocket;
};

// Each byte depends only on its index: i = 1 gives 131, and i = 2 gives 262 & 0xff = 6.
QByteArray pattern(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    char *p = data.data();
    for (int i = 0; i < size; ++i)
        p[i] = char((i * 131 + i / 251) & 0xff);
    return data;
}

void writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(data), qint64(data.size()));
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    // A missing file reads as empty.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray sha256(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

// Runs both ends to completion, each in its own coroutine.
void runPair(const std::function<void()> &sender, const std::function<void()> &receiver)
{
    QSharedPointer<ovix::Coroutine> s(ovix::Coroutine::spawn(sender));
    QSharedPointer<ovix::Coroutine> r(ovix::Coroutine::spawn(receiver));
    QVERIFY(s->join());
    QVERIFY(r->join());
}

// Adds one row per stream kind, named "<name> / channel" or "<name> / socket". It writes the kind
// as the first column and lets `rest` fill the others, so each _data function must declare "kind"
// first.
void addKinds(const char *name, const std::function<void(QTestData &)> &rest)
{
    for (Kind kind : {OverChannel, OverSocket}) {
        QTestData &row = QTest::newRow(qPrintable(QString::fromLatin1(name)
                                                  + (kind == OverChannel ? QLatin1String(" / channel")
                                                                         : QLatin1String(" / socket"))));
        row << int(kind);
        rest(row);
    }
}

}  // namespace

class tst_SendFile : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { registerClass<RpcFile>(); }
    void cleanup() { OVIX_VERIFY_CLEAN(); }

    void stateTravelsInACall();
    void restoreRefuses_data();
    void restoreRefuses();
    void pathConstructorReadsMetadataAndHash();
    void transfer_data();
    void transfer();
    void hashMismatchAfterAllBytes_data();
    void hashMismatchAfterAllBytes();
    void callbackStops_data();
    void callbackStops();
    void digestWorkerFallsBehind_data();
    void digestWorkerFallsBehind();
    void peerDropsMidTransfer_data();
    void peerDropsMidTransfer();
    void bytesPastTheSizeAreRefused();
    void objectsOverEitherStream_data();
    void objectsOverEitherStream();
    void unopenablePathsFail();
    void callCarriesAFile_data();
    void callCarriesAFile();
};

// Times are saved as unsigned milliseconds since the epoch, so mtime saves as exactly
// 1600000000123. The hash stays raw bytes, and an empty hash is left out of the state.
void tst_SendFile::stateTravelsInACall()
{
    QSharedPointer<RpcFile> file(new RpcFile());
    file->setName(QStringLiteral("photo.png"));
    file->setSize(12345);
    const QDateTime t1 = QDateTime::fromMSecsSinceEpoch(1600000000123);
    const QDateTime t2 = QDateTime::fromMSecsSinceEpoch(1600000000456);
    const QDateTime t3 = QDateTime::fromMSecsSinceEpoch(1600000000789);
    file->setModified(t1);
    file->setCreated(t2);
    file->setLastAccess(t3);
    file->setHash(sha256("x"));

    const QVariantMap state = file->saveState();
    // QVariantMap keeps its keys sorted, so this checks the exact set of keys saved.
    QCOMPARE(state.keys(), (QStringList{"atime", "ctime", "hash", "mtime", "name", "size"}));
    QCOMPARE(state.value("mtime").userType(), int(QMetaType::ULongLong));
    QCOMPARE(state.value("mtime").toULongLong(), 1600000000123ull);
    QCOMPARE(state.value("hash").userType(), int(QMetaType::QByteArray));

    MessagePackSerialization serialization;
    const QVariant back = serialization.unpack(serialization.pack(QVariant::fromValue(file)));
    const QSharedPointer<RpcFile> copy = back.value<QSharedPointer<RpcFile>>();
    QVERIFY(copy);
    QCOMPARE(copy->name(), QStringLiteral("photo.png"));
    QCOMPARE(copy->size(), 12345ull);
    QCOMPARE(copy->modified(), t1);
    QCOMPARE(copy->created(), t2);
    QCOMPARE(copy->lastAccess(), t3);
    QCOMPARE(copy->hash(), sha256("x"));
    QVERIFY(copy->path().isEmpty());

    file->setHash(QByteArray());
    QVERIFY(!file->saveState().contains("hash"));
}

// Each row changes one key of an otherwise valid state. A missing or non-numeric field must fail
// with the named debug message, while a missing hash is accepted.
void tst_SendFile::restoreRefuses_data()
{
    QTest::addColumn<QVariantMap>("change");
    QTest::addColumn<QString>("message");
    QTest::newRow("no name") << QVariantMap{{"name", QString()}} << "can not restore RpcFile.name.";
    QTest::newRow("size not a number") << QVariantMap{{"size", "abc"}} << "can not restore RpcFile.size.";
    QTest::newRow("atime missing") << QVariantMap{{"atime", QVariant()}} << "can not restore RpcFile.atime.";
    QTest::newRow("ctime not a number") << QVariantMap{{"ctime", "x"}} << "can not restore RpcFile.ctime.";
    QTest::newRow("mtime missing") << QVariantMap{{"mtime", QVariant()}} << "can not restore RpcFile.mtime.";
    QTest::newRow("no hash is fine") << QVariantMap{{"hash", QVariant()}} << QString();
}

void tst_SendFile::restoreRefuses()
{
    QFETCH(QVariantMap, change);
    QFETCH(QString, message);
    QVariantMap state{{"name", "a"}, {"size", 3}, {"atime", 1}, {"ctime", 2}, {"mtime", 3}, {"hash", "h"}};
    for (auto it = change.cbegin(); it != change.cend(); ++it) {
        // A default QVariant is both null and of unknown type, which marks the key for removal. A
        // null QString keeps its type, so "no name" inserts an empty name rather than removing the
        // key.
        if (it.value().isNull() && it.value().userType() == QMetaType::UnknownType)
            state.remove(it.key());
        else
            state.insert(it.key(), it.value());
    }
    RpcFile file;
    if (!message.isEmpty())
        QTest::ignoreMessage(QtDebugMsg, qPrintable(message));
    // The restore succeeds exactly when no message is expected.
    QCOMPARE(file.restoreState(state), message.isEmpty());
}

void tst_SendFile::pathConstructorReadsMetadataAndHash()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("data.bin");
    const QByteArray data = pattern(200000);
    writeFile(path, data);
    ovixtest::runInCoroutine([&] {
        // With true as the second argument, the path constructor fills in name, path, size,
        // modification time and the SHA-256 of the content. For a missing file the size is 0, the
        // hash is empty and calculateHash() fails, as it also does for an RpcFile with no path.
        RpcFile file(path, true);
        QCOMPARE(file.name(), QStringLiteral("data.bin"));
        QCOMPARE(file.path(), path);
        QCOMPARE(file.size(), quint64(data.size()));
        QCOMPARE(file.modified(), QFileInfo(path).lastModified());
        // Cross-checked against Qt's own digest.
        QCOMPARE(file.hash(), sha256(data));

        RpcFile missing(dir.filePath("nothing"), true);
        QCOMPARE(missing.size(), 0ull);
        QVERIFY(missing.hash().isEmpty());
        QVERIFY(!missing.calculateHash());
        QVERIFY(!RpcFile().calculateHash());
    });
}

void tst_SendFile::transfer_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("withHash");
    QTest::addColumn<bool>("withCallback");
    // Sizes cover empty, one byte, one whole block, and three blocks plus 5. Only odd sizes get a
    // hash for the receiver to check.
    for (int size : {0, 1, BLOCK_SIZE, 3 * BLOCK_SIZE + 5}) {
        for (bool withCallback : {true, false}) {
            const QByteArray name = QByteArray::number(size) + (withCallback ? " bytes, reported" : " bytes");
            addKinds(name.constData(), [&](QTestData &row) { row << size << (size % 2 == 1) << withCallback; });
        }
    }
}

void tst_SendFile::transfer()
{
    QFETCH(int, kind);
    QFETCH(int, size);
    QFETCH(bool, withHash);
    QFETCH(bool, withCallback);
    const QByteArray data = pattern(size);
    Link link{Kind(kind)};
    Recorder sent, received;
    QByteArray out;
    bool sendOk = false, recvOk = false;
    runPair(
            [&] { sendOk = link.send(data, quint64(size), withCallback ? sent.callback() : RpcFileCallback()); },
            [&] {
                recvOk = link.recv(&out, quint64(size), withHash ? sha256(data) : QByteArray(),
                                   withCallback ? received.callback() : RpcFileCallback());
            });
    QVERIFY(sendOk);
    QVERIFY(recvOk);
    QCOMPARE(out, data);
    if (!withCallback)
        return;
    // On both ends each report moves at most one block, done equals the sum of transferred so far,
    // and total stays at the size. Together the reports add up to exactly the size.
    for (const Recorder *r : {&sent, &received}) {
        QVERIFY(!r->steps.isEmpty());
        quint64 done = 0;
        for (const Step &step : r->steps) {
            QVERIFY(step.transferred >= 0 && step.transferred <= BLOCK_SIZE);
            done += quint64(step.transferred);
            QCOMPARE(step.done, done);
            QCOMPARE(step.total, quint64(size));
        }
        QCOMPARE(done, quint64(size));
    }
    // An empty file still gives exactly one report on each end.
    if (size == 0) {
        QCOMPARE(sent.steps.size(), 1);
        QCOMPARE(received.steps.size(), 1);
    }
}

void tst_SendFile::hashMismatchAfterAllBytes_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("message");
    // The channel and socket receivers print different messages for the same mismatch.
    QTest::newRow("channel") << int(OverChannel) << "writeTo() got mismatched hash.";
    QTest::newRow("socket") << int(OverSocket) << "recvfile() got mismatched hash.";
}

// The digest is checked only after every byte is written, so out holds the full data even though
// the receive fails.
void tst_SendFile::hashMismatchAfterAllBytes()
{
    QFETCH(int, kind);
    QFETCH(QString, message);
    const QByteArray data = pattern(2 * BLOCK_SIZE + 7);
    Link link{Kind(kind)};
    Recorder received;
    QByteArray out;
    bool sendOk = false, recvOk = true;
    QTest::ignoreMessage(QtDebugMsg, qPrintable(message));
    runPair([&] { sendOk = link.send(data, quint64(data.size()), RpcFileCallback()); },
            [&] { recvOk = link.recv(&out, quint64(data.size()), sha256("other"), received.callback()); });
    QVERIFY(sendOk);
    QVERIFY(!recvOk);
    QCOMPARE(out, data);
    // The mismatch is the result, not a progress report.
    QVERIFY(received.steps.last().transferred > 0);
}

void tst_SendFile::callbackStops_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("senderStops");
    addKinds("sender stops", [](QTestData &row) { row << true; });
    addKinds("receiver stops", [](QTestData &row) { row << false; });
}

// The data is 100 blocks long, and one end's callback returns false at its second report. The
// receive must fail before all bytes arrive.
void tst_SendFile::callbackStops()
{
    QFETCH(int, kind);
    QFETCH(bool, senderStops);
    const QByteArray data = pattern(100 * BLOCK_SIZE);
    Link link{Kind(kind)};
    Recorder sent, received;
    (senderStops ? sent : received).stopAt = 2;
    QByteArray out;
    bool sendOk = true, recvOk = true;
    runPair([&] { sendOk = link.send(data, quint64(data.size()), sent.callback()); },
            [&] { recvOk = link.recv(&out, quint64(data.size()), QByteArray(), received.callback()); });
    QVERIFY(!recvOk);
    QVERIFY(out.size() < data.size());
    // The end that returned false gets no further reports.
    QCOMPARE((senderStops ? sent : received).steps.size(), 2);
    // Over a socket the sender may have written everything before the
    // receiver stopped; a channel's bounded queue holds it back first.
    if (senderStops || kind == OverChannel)
        QVERIFY(!sendOk);
}

void tst_SendFile::digestWorkerFallsBehind_data()
{
    QTest::addColumn<bool>("asArrays");
    QTest::addColumn<bool>("killed");
    QTest::newRow("arrays") << true << false;
    QTest::newRow("bytes") << false << false;
    QTest::newRow("arrays, killed while waiting") << true << true;
    QTest::newRow("bytes, killed while waiting") << false << true;
}

// A backlog far below what is fed makes the feeding coroutine wait for the
// worker again and again. Feeding never yields but there, so a coroutine
// that is not running is waiting for room, and killing it then destroys the
// digest while its worker is busy and a wake-up may be on its way.
void tst_SendFile::digestWorkerFallsBehind()
{
    QFETCH(bool, asArrays);
    QFETCH(bool, killed);
    // A digest that nobody wakes would stall here.
    ovixtest::HangGuard guard;
    // 4 MiB + 5 bytes (4194309) fed in pieces of 20000 makes 210 pieces; the last is 4194309 -
    // 209*20000 = 14309 bytes.
    const QByteArray data = pattern(4 * 1024 * 1024 + 5);
    const int piece = 20000;
    qint64 fed = 0;
    QByteArray result;
    QSharedPointer<ovix::Coroutine> feeder(ovix::Coroutine::spawn([&] {
        detail::ArrivalDigest digest(64 * 1024);
        // When killed, feeding repeats forever, so the coroutine is still feeding when the kill
        // comes. Otherwise it makes one pass and takes the result.
        do {
            for (int at = 0; at < data.size(); at += piece) {
                const int n = qMin(piece, data.size() - at);
                if (asArrays)
                    digest.addData(data.mid(at, n));
                else
                    digest.addData(data.constData() + at, n);
                fed += n;
            }
        } while (killed);
        result = digest.result();
    }));
    if (killed) {
        // Waits until at least two full passes have been fed, then kills the feeder, which at that
        // point can only be waiting for room.
        QVERIFY(ovixtest::runLoopUntil([&] { return fed >= 2 * data.size(); }, 20000));
        feeder->kill();
    }
    QVERIFY(feeder->join());
    // Only a run that was not killed produces a result, and it must equal Qt's SHA-256 of the same
    // bytes.
    if (!killed)
        QCOMPARE(result.toHex(), sha256(data).toHex());
}

void tst_SendFile::peerDropsMidTransfer_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("senderDrops");
    addKinds("sender drops", [](QTestData &row) { row << true; });
    addKinds("receiver drops", [](QTestData &row) { row << false; });
}

void tst_SendFile::peerDropsMidTransfer()
{
    QFETCH(int, kind);
    QFETCH(bool, senderDrops);
    const QByteArray data = pattern(100 * BLOCK_SIZE);
    Link link{Kind(kind)};
    Recorder sent, received;
    // Over a channel, an end is aborted at the receiver's second report. Over a socket, the
    // sender's writes or the receiver's reads fail after 3 blocks.
    if (kind == OverChannel) {
        received.onStep = [&] {
            if (received.steps.size() == 2) {
                if (senderDrops)
                    link.dropSender();
                else
                    link.dropReceiver();
            }
        };
    } else if (senderDrops) {
        // A memory socket buffers every write, so the break comes from the
        // stream itself.
        link.sendSocket->failWritesAfter(3 * BLOCK_SIZE);
    } else {
        link.recvSocket->failReadsAfter(3 * BLOCK_SIZE);
    }
    QByteArray out;
    bool sendOk = true, recvOk = true;
    runPair([&] { sendOk = link.send(data, quint64(data.size()), sent.callback()); },
            [&] { recvOk = link.recv(&out, quint64(data.size()), QByteArray(), received.callback()); });
    QVERIFY(!recvOk);
    QVERIFY(out.size() < data.size());
    // When the sender's side breaks, the receiver's last report is -1, with done equal to the
    // bytes it had written into out.
    if (senderDrops) {
        QCOMPARE(received.steps.last().transferred, qint64(-1));
        QCOMPARE(received.steps.last().done, quint64(out.size()));
    }
    // Only over a channel is the sender sure to see the break and report -1.
    if (kind == OverChannel) {
        QVERIFY(!sendOk);
        QCOMPARE(sent.steps.last().transferred, qint64(-1));
    }
}

void tst_SendFile::bytesPastTheSizeAreRefused()
{
    // One raw 10-byte packet is sent while the receiver expects 6 bytes. The packet is refused
    // whole, so nothing is written.
    const auto ends = PacketEnd::makePair();
    QByteArray out;
    bool recvOk = true;
    runPair([&] { QVERIFY(ends.first->sendPacket(pattern(10))); },
            [&] {
                recvOk = detail::recvFileOverChannel(ends.second.data(), ovix::FileLike::bytes(&out).data(), 6,
                                                     QByteArray(), RpcFileCallback());
            });
    QVERIFY(!recvOk);
    QVERIFY(out.isEmpty());
}

void tst_SendFile::objectsOverEitherStream_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("fromPath");
    QTest::addColumn<bool>("drop");
    // "path to bytes" reads a file from disk and receives it with recvall. "bytes to path" sends
    // with sendall and writes the result to a file. The drop rows use the path-to-bytes setup.
    addKinds("path to bytes", [](QTestData &row) { row << true << false; });
    addKinds("bytes to path", [](QTestData &row) { row << false << false; });
    addKinds("connection drops", [](QTestData &row) { row << true << true; });
}

void tst_SendFile::objectsOverEitherStream()
{
    // The objects' own operations, wired as a call wires its argument: a
    // file read from a path arrives as bytes with its digest checked, bytes
    // arrive as a file, and a broken connection fails both ends.
    QFETCH(int, kind);
    QFETCH(bool, fromPath);
    QFETCH(bool, drop);
    QTemporaryDir dir;
    const QString source = dir.filePath("source.bin");
    const QString arrived = dir.filePath("arrived.bin");
    const QByteArray data = pattern(40 * BLOCK_SIZE + 3);
    writeFile(source, data);

    velrpctest::ChannelPair channels;
    const auto sockets = ovixtest::MemorySocket::makePair();
    QSharedPointer<RpcFile> sender, receiver(new RpcFile());
    ovixtest::runInCoroutine([&] {
        if (fromPath) {
            sender.reset(new RpcFile(source, true));
        } else {
            sender.reset(new RpcFile());
            sender->setName(QStringLiteral("bytes"));
            sender->setSize(quint64(data.size()));
            sender->setHash(sha256(data));
        }
        // The restored receiver carries the sender's digest, which the receive then checks against
        // the incoming bytes.
        QVERIFY(receiver->restoreState(sender->saveState()));
        QCOMPARE(receiver->hash(), sha256(data));
        if (kind == OverChannel) {
            QVERIFY(channels.wire(sender.data(), receiver.data()));
        } else {
            sender->rawSocket = sockets.first;
            receiver->rawSocket = sockets.second;
            sender->ready.set();
            receiver->ready.set();
        }
    });
    Recorder received;
    // A channel drop aborts the caller end at the receiver's second report. A socket drop fails
    // the sender's writes after 3 blocks.
    if (drop && kind == OverChannel) {
        received.onStep = [&] {
            if (received.steps.size() == 2)
                channels.caller->abort();
        };
    } else if (drop) {
        // A memory socket buffers every write: the break has to come from
        // the stream itself.
        sockets.first->failWritesAfter(3 * BLOCK_SIZE);
    }
    QByteArray out;
    bool sendOk = false, recvOk = false;
    runPair([&] { sendOk = fromPath ? sender->readFromPath() : sender->sendall(data); },
            [&] {
                recvOk = fromPath ? receiver->recvall(out, received.callback())
                                  : receiver->writeToPath(arrived, received.callback());
            });
    // For the bytes-to-path rows, the arrived file is read back from disk so the same comparison
    // applies.
    if (!fromPath)
        out = readFile(arrived);
    if (drop) {
        QVERIFY(!recvOk);
        QCOMPARE(received.steps.last().transferred, qint64(-1));
        if (kind == OverChannel)
            QVERIFY(!sendOk);
        return;
    }
    QVERIFY(sendOk);
    QVERIFY(recvOk);
    QCOMPARE(out, data);
}

// The RpcFile's size is set to 42 but it has no path. Each failed open reports exactly once, with
// -1, nothing done and 42 as the total. The argument-less readFromPath uses the object's own path,
// which was never set here.
void tst_SendFile::unopenablePathsFail()
{
    QTemporaryDir dir;
    RpcFile file;
    file.setSize(42);
    Recorder r;
    QVERIFY(!file.readFromPath(dir.filePath("missing"), r.callback()));
    QVERIFY(!file.writeToPath(dir.filePath("no/such/dir/file"), r.callback()));
    QVERIFY(!file.readFromPath(r.callback()));
    QCOMPARE(r.steps.size(), 3);
    for (const Step &step : r.steps) {
        QCOMPARE(step.transferred, qint64(-1));
        QCOMPARE(step.done, 0ull);
        QCOMPARE(step.total, 42ull);
    }
}

void tst_SendFile::callCarriesAFile_data()
{
    QTest::addColumn<velrpctest::CallTransport>("transport");
    QTest::newRow("tcp") << velrpctest::OverTcp;
    QTest::newRow("kcp") << velrpctest::OverKcp;
}

void tst_SendFile::callCarriesAFile()
{
    QFETCH(velrpctest::CallTransport, transport);
    QTemporaryDir from, to;
    // Not a whole number of blocks, and no block repeats at the same offset.
    const QByteArray data = pattern(1024 * 1024 + 7).repeated(63) + pattern(1000);
    writeFile(from.filePath("big.bin"), data);
    bool sent = false;
    bool taken = false;
    {
        velrpctest::CallLink link(to.path());
        ovixtest::runInCoroutine([&] {
            QVERIFY(link.connect(transport, 0));
            QSharedPointer<RpcFile> file(new RpcFile(from.filePath("big.bin"), true));
            // A SHA-256 digest is 32 bytes, so the path constructor filled in the hash.
            QCOMPARE(file->hash().size(), 32);
            // The caller streams from a second coroutine while the call waits.
            QSharedPointer<ovix::Coroutine> sender(ovix::Coroutine::spawn([&] { sent = file->readFromPath(); }));
            try {
                taken = link.toB->call(QStringLiteral("takeFile"), QVariant::fromValue(file)).toBool();
            } catch (const RpcException &e) {
                QFAIL(qPrintable(e.what()));
            }
            QVERIFY(sender->join());
        });
    }
    QVERIFY(sent);
    QVERIFY(taken);
    // The file arrives under `to` with its own name, byte for byte.
    QVERIFY(readFile(to.filePath("big.bin")) == data);
}

QTEST_MAIN(tst_SendFile)
#include "tst_sendfile.moc"
