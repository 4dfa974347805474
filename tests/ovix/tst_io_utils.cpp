/*
 * Tests the stream helpers from the io utils header (BytesIO, FileLike::bytes, FileLike::rawFile,
 * readall and the read helper) and the sendfile copy routine. ScriptedFile is a FileLike whose
 * reads hand out at most `chunk` bytes, whose writes can be capped or made to fail, and whose
 * reported size is set apart from its real data. That lets readall and sendfile meet short reads,
 * short writes, lying sizes and errors. Each test builds its streams, makes one call, and compares
 * the returned counts, the ok flag and the bytes that reached the destination.
 */
#include <QtTest/QtTest>
#include <QtCore/QTemporaryFile>
#include "ovix/io_utils.h"

using namespace ovix;

// A stream that hands out at most `chunk` bytes per read and can be made to
// fail, to drive sendfile through short reads and errors.
class ScriptedFile : public FileLike
{
public:
    // `data` is what read serves, while `reportedSize` is all that size() returns; the two can
    // disagree, and -1 stands for an unknown size.
    ScriptedFile(const QByteArray &data, qint64 reportedSize, int chunk)
        : data(data), reportedSize(reportedSize), chunk(chunk)
    {
    }
    qint32 read(char *out, qint32 size) override
    {
        // Once the position reaches failReadAt, every later read returns -1, and -1 turns this
        // off. With failReadAt 8192 and chunk 8192, exactly one read succeeds.
        if (failReadAt >= 0 && pos >= failReadAt)
            return -1;
        // n is the smallest of the request, the chunk and what is left. For example, 8 bytes of
        // data, chunk 3 and a request of 10 give 3; at the end it is 0, so the read reports end of
        // data.
        const qint32 n = qMin(qMin(size, chunk), qint32(data.size() - pos));
        memcpy(out, data.constData() + pos, size_t(qMax(n, 0)));
        pos += qMax(n, 0);
        return qMax(n, 0);
    }
    qint32 write(const char *in, qint32 size) override
    {
        if (failWrite)
            return -1;
        // writeChunk 0 takes every write whole, while a positive value caps each write and forces
        // the caller to loop: 40000 bytes with a cap of 1000 take 40 writes.
        const qint32 n = writeChunk > 0 ? qMin(size, writeChunk) : size;
        // `written` keeps growing across calls, so a test compares it with the whole expected
        // prefix.
        written.append(in, n);
        ++writes;
        return n;
    }
    void close() override { }
    qint64 size() override { return reportedSize; }
    using FileLike::read;
    using FileLike::write;

    QByteArray data;
    QByteArray written;
    qint64 reportedSize;
    int chunk;
    int pos = 0;
    int failReadAt = -1;
    bool failWrite = false;
    int writeChunk = 0;
    int writes = 0;
};

class tst_IoUtils : public QObject
{
    Q_OBJECT
private slots:
    void bytesReadAdvances();
    void bytesWriteOverwritesInPlace_data();
    void bytesWriteOverwritesInPlace();
    void bytesWritesIntoCallersArray();
    void bytesReadallFromPosition();
    void readallOfEmptyFile();
    void readallDetectsShortFile();
    void readallUnknownSizeReadsToEnd();
    void readHelperShrinks();
    void rawFileRoundTrip();
    void sendfile_data();
    void sendfile();
    void sendfileFailsOnReadError();
    void sendfileFailsOnWriteError();
    void sendfileNullAndZero();
};

// A read moves the position forward, a read at the end returns 0 rather than failing, and size()
// does not depend on the position.
void tst_IoUtils::bytesReadAdvances()
{
    BytesIO io(QByteArray("hello world"));
    char buf[6];
    QCOMPARE(io.read(buf, 5), 5);
    QCOMPARE(QByteArray(buf, 5), QByteArray("hello"));
    QCOMPARE(io.read(6), QByteArray(" world"));
    QCOMPARE(io.read(buf, 5), 0);
    QCOMPARE(io.size(), qint64(11));
}

void tst_IoUtils::bytesWriteOverwritesInPlace_data()
{
    QTest::addColumn<QByteArray>("initial");
    QTest::addColumn<int>("pos");
    QTest::addColumn<QByteArray>("written");
    QTest::addColumn<QByteArray>("result");
    // A write at `pos` replaces bytes in place and grows the array only by what sticks out past
    // its end.
    QTest::newRow("inside") << QByteArray("abcdefgh") << 2 << QByteArray("XY") << QByteArray("abXYefgh");
    QTest::newRow("across end") << QByteArray("abcdefgh") << 6 << QByteArray("XYZ") << QByteArray("abcdefXYZ");
    QTest::newRow("at end") << QByteArray("abc") << 3 << QByteArray("de") << QByteArray("abcde");
    QTest::newRow("from start") << QByteArray("abc") << 0 << QByteArray("X") << QByteArray("Xbc");
    // Writing past the end fills the gap with zero bytes: "ab" plus "Z" at position 4 gives a, b,
    // 0, 0, Z, five bytes in all.
    QTest::newRow("past end") << QByteArray("ab") << 4 << QByteArray("Z") << QByteArray("ab\0\0Z", 5);
}

void tst_IoUtils::bytesWriteOverwritesInPlace()
{
    QFETCH(QByteArray, initial);
    QFETCH(int, pos);
    QFETCH(QByteArray, written);
    QFETCH(QByteArray, result);
    // The second constructor argument is the starting position that the write begins at.
    BytesIO io(initial, pos);
    QCOMPARE(io.write(written), written.size());
    QCOMPARE(io.data(), result);
    QCOMPARE(io.size(), qint64(result.size()));
}

void tst_IoUtils::bytesWritesIntoCallersArray()
{
    QByteArray target("0123");
    {
        // Given a pointer, bytes() writes through to the caller's array, and the change is still
        // there after the stream is gone.
        QSharedPointer<FileLike> f = FileLike::bytes(&target);
        QCOMPARE(f->write(QByteArray("ab")), 2);
    }
    QCOMPARE(target, QByteArray("ab23"));
    // Given a value, bytes() works on its own copy, so writing "zz" leaves `target` as it was.
    QSharedPointer<FileLike> copy = FileLike::bytes(target);
    copy->write(QByteArray("zz"));
    QCOMPARE(target, QByteArray("ab23"));
}

void tst_IoUtils::bytesReadallFromPosition()
{
    BytesIO io(QByteArray("abcdef"), 2);
    bool ok = false;
    // Starting at position 2, readall returns the rest; a second readall at the end gives an empty
    // result with ok still true.
    QCOMPARE(io.readall(&ok), QByteArray("cdef"));
    QVERIFY(ok);
    QCOMPARE(io.readall(&ok), QByteArray());
    QVERIFY(ok);
    BytesIO whole(QByteArray("xyz"));
    QCOMPARE(whole.readall(&ok), QByteArray("xyz"));
}

void tst_IoUtils::readallOfEmptyFile()
{
    // An empty stream that reports size 0 yields nothing and counts as success.
    ScriptedFile f(QByteArray(), 0, 10);
    bool ok = false;
    QCOMPARE(f.readall(&ok), QByteArray());
    QVERIFY(ok);
}

void tst_IoUtils::readallDetectsShortFile()
{
    // The stream claims 150 bytes but holds 100, so readall returns the 100 it got and sets ok to
    // false.
    ScriptedFile f(QByteArray(100, 'x'), 150, 7);
    bool ok = true;
    QCOMPARE(f.readall(&ok).size(), 100);
    QVERIFY(!ok);
    // A claimed size at the qint32 maximum with nothing behind it must also come back empty and
    // failed.
    ScriptedFile huge(QByteArray(), 2147483647, 7);
    QVERIFY(huge.readall(&ok).isEmpty());
    QVERIFY(!ok);
}

void tst_IoUtils::readallUnknownSizeReadsToEnd()
{
    const QByteArray data(20000, 'q');
    // With size -1, readall keeps reading until a read returns 0. Here that is 20000 bytes in
    // chunks of 3000: six full reads and a last read of 2000.
    ScriptedFile f(data, -1, 3000);
    bool ok = false;
    QCOMPARE(f.readall(&ok), data);
    QVERIFY(ok);
}

void tst_IoUtils::readHelperShrinks()
{
    // The read helper returns only what one underlying read gave (3 bytes here, not 10), and an
    // empty array when that read fails.
    ScriptedFile f(QByteArray("abcdefgh"), 8, 3);
    QCOMPARE(f.read(10), QByteArray("abc"));
    ScriptedFile failing(QByteArray("abc"), 3, 3);
    failing.failReadAt = 0;
    QCOMPARE(failing.read(10), QByteArray());
}

void tst_IoUtils::rawFileRoundTrip()
{
    QTemporaryFile tmp;
    QVERIFY(tmp.open());
    // The temporary file is closed and reopened through its own QFile, so that rawFile wraps an
    // open QFile that the test controls.
    tmp.close();
    auto file = QSharedPointer<QFile>::create(tmp.fileName());
    QVERIFY(file->open(QIODevice::ReadWrite));
    QSharedPointer<FileLike> raw = FileLike::rawFile(file);
    QCOMPARE(raw->write(QByteArray("payload")), 7);
    QCOMPARE(raw->size(), qint64(7));
    // The write moved the QFile's position to the end, so it is rewound before readall.
    file->seek(0);
    bool ok = false;
    QCOMPARE(raw->readall(&ok), QByteArray("payload"));
    QVERIFY(ok);
    raw->close();
    // Closing the raw wrapper must close the QFile it wraps.
    QVERIFY(!file->isOpen());
}

void tst_IoUtils::sendfile_data()
{
    QTest::addColumn<int>("dataSize");
    QTest::addColumn<qint64>("reportedSize");
    QTest::addColumn<qint64>("bytesToCopy");
    QTest::addColumn<int>("chunk");
    QTest::addColumn<int>("writeChunk");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("copied");
    // Each row gives the bytes served, the size the source reports, the count to copy (-1 for
    // all), the bytes per read, the write cap, and then the expected result and how many leading
    // bytes the destination must hold.
    QTest::newRow("all, known size") << 100000 << qint64(100000) << qint64(-1) << 1 << 0 << true << 100000;
    QTest::newRow("all, 7 per read") << 30000 << qint64(30000) << qint64(-1) << 7 << 0 << true << 30000;
    QTest::newRow("all, unknown size") << 50000 << qint64(-1) << qint64(-1) << 8192 << 0 << true << 50000;
    QTest::newRow("exact count") << 50000 << qint64(50000) << qint64(1234) << 8192 << 0 << true << 1234;
    // The row asks for 9000 bytes while only 5000 exist: the copy fails after passing on all 5000.
    QTest::newRow("short input") << 5000 << qint64(5000) << qint64(9000) << 8192 << 0 << false << 5000;
    // The source claims 9000 bytes and the row copies all, so running out at 5000 counts as a
    // failure.
    QTest::newRow("size lies short") << 5000 << qint64(9000) << qint64(-1) << 8192 << 0 << false << 5000;
    QTest::newRow("short writes") << 40000 << qint64(40000) << qint64(-1) << 8192 << 1000 << true << 40000;
    QTest::newRow("empty input") << 0 << qint64(0) << qint64(-1) << 8192 << 0 << true << 0;
}

void tst_IoUtils::sendfile()
{
    QFETCH(int, dataSize);
    QFETCH(qint64, reportedSize);
    QFETCH(qint64, bytesToCopy);
    QFETCH(int, chunk);
    QFETCH(int, writeChunk);
    QFETCH(bool, ok);
    QFETCH(int, copied);
    QByteArray data(dataSize, Qt::Uninitialized);
    // The bytes vary with the index, so a repeated, dropped or misplaced chunk changes the output.
    for (int i = 0; i < dataSize; ++i)
        data[i] = char(i * 7 + i / 251);
    auto in = QSharedPointer<ScriptedFile>::create(data, reportedSize, chunk);
    // The destination only records writes; its data, size and chunk are never used.
    auto out = QSharedPointer<ScriptedFile>::create(QByteArray(), -1, 0);
    out->writeChunk = writeChunk;
    QCOMPARE(ovix::sendfile(in, out, bytesToCopy, 8192), ok);
    // On failure as well, the destination must hold exactly the prefix that was copied.
    QCOMPARE(out->written, data.left(copied));
}

void tst_IoUtils::sendfileFailsOnReadError()
{
    auto in = QSharedPointer<ScriptedFile>::create(QByteArray(20000, 'a'), 20000, 8192);
    // One 8192-byte read succeeds and then reads fail, so exactly one buffer reaches the
    // destination before sendfile gives up.
    in->failReadAt = 8192;
    auto out = QSharedPointer<ScriptedFile>::create(QByteArray(), -1, 0);
    QVERIFY(!ovix::sendfile(in, out, -1, 8192));
    QCOMPARE(out->written.size(), 8192);
}

void tst_IoUtils::sendfileFailsOnWriteError()
{
    auto in = QSharedPointer<ScriptedFile>::create(QByteArray(20000, 'a'), 20000, 8192);
    auto out = QSharedPointer<ScriptedFile>::create(QByteArray(), -1, 0);
    out->failWrite = true;
    // Every write fails, so sendfile must report failure.
    QVERIFY(!ovix::sendfile(in, out, -1, 8192));
}

void tst_IoUtils::sendfileNullAndZero()
{
    auto f = QSharedPointer<ScriptedFile>::create(QByteArray("x"), 1, 1);
    // A null source or a null destination fails, while copying zero bytes succeeds even with one
    // stream at both ends.
    QVERIFY(!ovix::sendfile(QSharedPointer<FileLike>(), f, -1, 8192));
    QVERIFY(!ovix::sendfile(f, QSharedPointer<FileLike>(), -1, 8192));
    QVERIFY(ovix::sendfile(f, f, 0, 8192));
}

QTEST_APPLESS_MAIN(tst_IoUtils)
#include "tst_io_utils.moc"
