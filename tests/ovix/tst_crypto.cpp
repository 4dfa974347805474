/*
 * Tests randomBytes and the encrypted() SocketLike wrapper over an in-memory socket pair and over
 * loopback TCP. Helpers in the anonymous namespace build connected pairs, a password-keyed AES-256
 * CFB cipher and deterministic byte patterns. Each test wraps one or both ends with encrypted()
 * and moves data inside runInCoroutine or a CoroutineGroup. It then compares what arrives with the
 * plaintext, or with ciphertext made from the same Cipher. Together the checks show the wrapper
 * adds no framing, keeps one key stream across sends, passes errors and socket properties through,
 * and accepts only the stream-style cipher rows below.
 */
#include "common/coroutine_check.h"
#include "common/memory_socket.h"
#include "ovix/coroutine_utils.h"
#include "ovix/crypto.h"

#include <QtTest/QtTest>

using namespace ovix;
using ovixtest::MemorySocket;
using ovixtest::runInCoroutine;

// These declarations let the enum and vector types be used as QTest data columns.
Q_DECLARE_METATYPE(Cipher::Algorithm)
Q_DECLARE_METATYPE(Cipher::Mode)
Q_DECLARE_METATYPE(QVector<int>)

namespace {

// Both ends of a connected stream: the in-memory pair, or TCP over loopback.
struct StreamPair
{
    QSharedPointer<SocketLike> a;
    QSharedPointer<SocketLike> b;
    // memoryA and memoryB are set only for the memory transport, so tests can reach MemorySocket
    // controls such as read limits and forced failures.
    QSharedPointer<MemorySocket> memoryA;
    QSharedPointer<MemorySocket> memoryB;
};

StreamPair makePair(const QString &transport)
{
    StreamPair pair;
    if (transport == QLatin1String("memory")) {
        auto ends = MemorySocket::makePair();
        pair.memoryA = ends.first;
        pair.memoryB = ends.second;
        pair.a = ends.first;
        pair.b = ends.second;
        return pair;
    }
    // The server listens on localhost port 0, so the system picks a free port, read back below.
    QScopedPointer<Socket> server(Socket::createServer(HostAddress(HostAddress::LocalHost), 0, 50));
    if (!server)
        return pair;
    QSharedPointer<Socket> client(new Socket(HostAddress::IPv4Protocol));
    QSharedPointer<Socket> accepted;
    const quint16 port = server->localPort();
    // One coroutine accepts while this one connects; if connect fails the accepter is killed so
    // the group still ends. Any failure leaves a and b null, which each test catches with its
    // QVERIFY.
    runInCoroutine([&] {
        CoroutineGroup group;
        group.spawn([&] { accepted.reset(server->accept()); });
        if (client->connect(HostAddress(HostAddress::LocalHost), port))
            group.joinall();
        else
            group.killall();
    });
    if (!accepted)
        return pair;
    pair.a = asSocketLike(client);
    pair.b = asSocketLike(accepted);
    return pair;
}

QSharedPointer<Cipher> linkCipher()
{
    // Tests hand the same cipher to both ends, and both derive matching key streams from it; the
    // tests below show encrypted() does not advance the given cipher.
    QSharedPointer<Cipher> cipher(new Cipher(Cipher::AES256, Cipher::CFB, Cipher::Encrypt));
    cipher->setPassword("group password", "8.80808080808080808080", MessageDigest::Sha256, 10);
    return cipher;
}

QByteArray patternBytes(int size, int seed = 0)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 131 + seed * 7 + (i >> 8)) & 0xff);
    return data;
}

} // namespace

class tst_Crypto : public QObject
{
    Q_OBJECT
private slots:
    void cleanup();

    void randomBytesHaveTheAskedSize_data();
    void randomBytesHaveTheAskedSize();
    void randomBytesDiffer();

    void encryptedNeedsValidStreamCipher_data();
    void encryptedNeedsValidStreamCipher();
    void wireCarriesExactlyTheCiphertext_data();
    void wireCarriesExactlyTheCiphertext();
    void receiverMayReadInAnySplit_data();
    void receiverMayReadInAnySplit();
    void bothDirectionsAtOnce_data();
    void bothDirectionsAtOnce();
    void writersAtOnceKeepTheirBytesWhole();
    void otherOperationsReachTheWrappedStream();
    void wrappedStreamResultsPassThrough();
    void gatheredPiecesAreOneStream_data();
    void gatheredPiecesAreOneStream();
};

void tst_Crypto::cleanup()
{
    OVIX_VERIFY_CLEAN();
}

void tst_Crypto::randomBytesHaveTheAskedSize_data()
{
    QTest::addColumn<int>("n");
    QTest::addColumn<int>("expected");
    QTest::newRow("negative") << -3 << 0;
    QTest::newRow("zero") << 0 << 0;
    QTest::newRow("one") << 1 << 1;
    QTest::newRow("salt") << 32 << 32;
    QTest::newRow("large") << (1 << 20) << (1 << 20);
}

void tst_Crypto::randomBytesHaveTheAskedSize()
{
    QFETCH(int, n);
    QFETCH(int, expected);
    // A negative request yields an empty array rather than failing.
    QCOMPARE(randomBytes(n).size(), expected);
}

void tst_Crypto::randomBytesDiffer()
{
    const QByteArray a = randomBytes(32);
    const QByteArray b = randomBytes(32);
    QVERIFY(a != b);
    QVERIFY(a != QByteArray(32, '\0'));
}

void tst_Crypto::encryptedNeedsValidStreamCipher_data()
{
    QTest::addColumn<bool>("hasCipher");
    QTest::addColumn<Cipher::Algorithm>("algorithm");
    QTest::addColumn<Cipher::Mode>("mode");
    QTest::addColumn<bool>("keyed");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("no-cipher") << false << Cipher::AES256 << Cipher::CFB << false << false;
    QTest::newRow("unkeyed") << true << Cipher::AES256 << Cipher::CFB << false << false;
    QTest::newRow("aes256-cbc") << true << Cipher::AES256 << Cipher::CBC << true << false;
    QTest::newRow("aes128-ecb") << true << Cipher::AES128 << Cipher::ECB << true << false;
    QTest::newRow("cast5-ecb") << true << Cipher::CAST5 << Cipher::ECB << true << false;
    QTest::newRow("cast5-cbc") << true << Cipher::CAST5 << Cipher::CBC << true << false;
    QTest::newRow("aes256-cfb") << true << Cipher::AES256 << Cipher::CFB << true << true;
    QTest::newRow("aes128-ctr") << true << Cipher::AES128 << Cipher::CTR << true << true;
    QTest::newRow("cast5-ofb") << true << Cipher::CAST5 << Cipher::OFB << true << true;
    QTest::newRow("chacha20") << true << Cipher::ChaCha20 << Cipher::CFB << true << true;
}

void tst_Crypto::encryptedNeedsValidStreamCipher()
{
    QFETCH(bool, hasCipher);
    QFETCH(Cipher::Algorithm, algorithm);
    QFETCH(Cipher::Mode, mode);
    QFETCH(bool, keyed);
    QFETCH(bool, accepted);

    QSharedPointer<Cipher> cipher;
    if (hasCipher) {
        cipher.reset(new Cipher(algorithm, mode, Cipher::Encrypt));
        if (keyed) {
            cipher->setKey(randomBytes(cipher->keySize()));
            cipher->setInitialVector(randomBytes(cipher->ivSize()));
        }
    }
    auto ends = MemorySocket::makePair();
    // Rows without a cipher, without a key, or in CBC or ECB mode make encrypted() return null;
    // the keyed CFB, CTR, OFB and ChaCha20 rows are accepted.
    QCOMPARE(!encrypted(cipher, ends.first).isNull(), accepted);
}

void tst_Crypto::wireCarriesExactlyTheCiphertext_data()
{
    QTest::addColumn<QString>("transport");
    QTest::newRow("memory") << "memory";
    QTest::newRow("tcp") << "tcp";
}

// Nothing is framed and nothing comes first: 5 + 7 plaintext bytes are 12
// ciphertext bytes, the key stream's first 12.
void tst_Crypto::wireCarriesExactlyTheCiphertext()
{
    QFETCH(QString, transport);
    StreamPair pair = makePair(transport);
    QVERIFY(pair.a && pair.b);
    QSharedPointer<Cipher> cipher = linkCipher();
    QSharedPointer<SocketLike> sender = encrypted(cipher, pair.a);
    QVERIFY(sender);

    const QByteArray plaintext("hello, world");
    QByteArray wire;
    runInCoroutine([&] {
        // send and sendall together write 5 + 7 bytes; the close then lets recvall(100) stop after
        // the 12 bytes that arrived.
        QCOMPARE(sender->send(plaintext.constData(), 5), 5);
        QCOMPARE(sender->sendall(plaintext.mid(5)), 7);
        sender->close();
        wire = pair.b->recvall(100);
    });
    QCOMPARE(wire.size(), 12);
    // The given cipher was not used for data: it still starts the key stream.
    QCOMPARE(cipher->addData(plaintext).toHex(), wire.toHex());
    pair.b->close();
}

void tst_Crypto::receiverMayReadInAnySplit_data()
{
    QTest::addColumn<QString>("transport");
    QTest::addColumn<int>("bytesPerRead");
    QTest::addColumn<int>("readSize");
    QTest::newRow("memory-1-byte-reads") << "memory" << 1 << 64;
    QTest::newRow("memory-7-byte-reads") << "memory" << 7 << 64;
    QTest::newRow("memory-all") << "memory" << 0 << 1000;
    QTest::newRow("memory-odd-reader") << "memory" << 0 << 13;
    QTest::newRow("tcp") << "tcp" << 0 << 4099;
}

void tst_Crypto::receiverMayReadInAnySplit()
{
    QFETCH(QString, transport);
    QFETCH(int, bytesPerRead);
    QFETCH(int, readSize);
    StreamPair pair = makePair(transport);
    QVERIFY(pair.a && pair.b);
    // For memory rows this sets how many bytes each read on the receiving end delivers, so the
    // decrypting side sees the ciphertext split in different ways.
    if (pair.memoryB)
        pair.memoryB->setBytesPerRead(bytesPerRead);
    QSharedPointer<Cipher> cipher = linkCipher();
    QSharedPointer<SocketLike> sender = encrypted(cipher, pair.a);
    QSharedPointer<SocketLike> receiver = encrypted(cipher, pair.b);

    // The 1-byte-read row uses only 3000 bytes to keep the test short.
    const QByteArray plaintext = patternBytes(bytesPerRead == 1 ? 3000 : 200000);
    QByteArray received;
    runInCoroutine([&] {
        CoroutineGroup group;
        group.spawn([&] {
            int offset = 0, step = 1;
            while (offset < plaintext.size()) {
                const int n = qMin(step, plaintext.size() - offset);
                if (sender->sendall(plaintext.constData() + offset, n) != n)
                    return;
                offset += n;
                // Send sizes vary as 1, 4, 13, 40, 121, 364, then 1093 % 1021 + 1 = 73, and so on,
                // so writes never line up with reads.
                step = step * 3 % 1021 + 1;
            }
            sender->close();
        });
        QByteArray buf(readSize, Qt::Uninitialized);
        for (;;) {
            // recv returns 0 once the sender has closed, or a negative value on error; either ends
            // the loop.
            const qint32 n = receiver->recv(buf.data(), buf.size());
            if (n <= 0)
                break;
            received.append(buf.constData(), n);
        }
        group.joinall();
    });
    QCOMPARE(received.size(), plaintext.size());
    QVERIFY(received == plaintext);
    receiver->close();
}

void tst_Crypto::bothDirectionsAtOnce_data()
{
    QTest::addColumn<QString>("transport");
    QTest::newRow("memory") << "memory";
    QTest::newRow("tcp") << "tcp";
}

void tst_Crypto::bothDirectionsAtOnce()
{
    QFETCH(QString, transport);
    StreamPair pair = makePair(transport);
    QVERIFY(pair.a && pair.b);
    QSharedPointer<Cipher> cipher = linkCipher();
    QSharedPointer<SocketLike> a = encrypted(cipher, pair.a);
    QSharedPointer<SocketLike> b = encrypted(cipher, pair.b);
    const QByteArray fromA = patternBytes(1 << 20, 1);
    const QByteArray fromB = patternBytes(1 << 20, 2);
    QByteArray atA, atB;

    runInCoroutine([&] {
        CoroutineGroup group;
        // Each send and receive runs in its own coroutine, so neither 1 MiB sendall has to finish
        // before the other side starts reading.
        group.spawn([&] { a->sendall(fromA); });
        group.spawn([&] { b->sendall(fromB); });
        group.spawn([&] { atB = b->recvall(fromA.size()); });
        group.spawn([&] { atA = a->recvall(fromB.size()); });
        group.joinall();
    });
    QVERIFY(atB == fromA);
    QVERIFY(atA == fromB);
    a->close();
    b->close();
}

// Two coroutines send through one encrypted stream at once; the first one's
// data does not fit the socket buffers, so it waits half way while the
// second comes in. Each send must reach the peer whole and in order.
void tst_Crypto::writersAtOnceKeepTheirBytesWhole()
{
    StreamPair pair = makePair(QStringLiteral("tcp"));
    QVERIFY(pair.a && pair.b);
    QSharedPointer<Cipher> cipher = linkCipher();
    // Small kernel buffers make the first sender wait early.
    QVERIFY(pair.a->setOption(Socket::SendBufferSizeSocketOption, 4096));
    // Both senders share one wrapper and its key stream, so a second send squeezed into the middle
    // of the first would break the expected first + second.
    QSharedPointer<SocketLike> a = encrypted(cipher, pair.a);
    QSharedPointer<SocketLike> b = encrypted(cipher, pair.b);
    const QByteArray first = patternBytes(1 << 20, 1);
    const QByteArray second = patternBytes(100000, 2);
    QByteArray received;
    int sentFirst = 0, sentSecond = 0;

    runInCoroutine([&] {
        CoroutineGroup group;
        group.spawn([&] { sentFirst = a->sendall(first); });
        group.spawn([&] { sentSecond = a->sendall(second); });
        group.spawn([&] { received = b->recvall(first.size() + second.size()); });
        group.joinall();
    });
    QCOMPARE(sentFirst, first.size());
    QCOMPARE(sentSecond, second.size());
    QCOMPARE(received.size(), first.size() + second.size());
    QVERIFY(received == first + second);
    a->close();
    b->close();
}

void tst_Crypto::otherOperationsReachTheWrappedStream()
{
    StreamPair pair = makePair(QStringLiteral("tcp"));
    QVERIFY(pair.a && pair.b);
    QSharedPointer<SocketLike> s = encrypted(linkCipher(), pair.a);
    // Address URIs gain an "encrypted+" prefix, while ports, address, descriptor, type, state and
    // protocol are read straight from the wrapped socket.
    QCOMPARE(s->localAddressURI(), QStringLiteral("encrypted+") + pair.a->localAddressURI());
    QCOMPARE(s->peerAddressURI(), QStringLiteral("encrypted+") + pair.a->peerAddressURI());
    QVERIFY(s->peerAddressURI().startsWith(QStringLiteral("encrypted+tcp://127.0.0.1:")));
    QCOMPARE(s->localPort(), pair.a->localPort());
    QCOMPARE(s->peerPort(), pair.b->localPort());
    QCOMPARE(s->peerAddress(), pair.a->peerAddress());
    QCOMPARE(s->fileno(), pair.a->fileno());
    QCOMPARE(s->type(), Socket::TcpSocket);
    QCOMPARE(s->state(), Socket::ConnectedState);
    QCOMPARE(s->protocol(), HostAddress::IPv4Protocol);
    QVERIFY(s->isValid());
    QVERIFY(s->setOption(Socket::LowDelayOption, 1));
    // An option set through the wrapper is also seen on pair.a, so it reached the wrapped socket.
    QCOMPARE(s->option(Socket::LowDelayOption).toInt(), 1);
    QCOMPARE(pair.a->option(Socket::LowDelayOption).toInt(), 1);
    s->close();
    // Closing the wrapper closes the wrapped socket too, and its descriptor then reads -1.
    QCOMPARE(pair.a->state(), Socket::UnconnectedState);
    QCOMPARE(s->fileno(), qintptr(-1));
    pair.b->close();
}

void tst_Crypto::wrappedStreamResultsPassThrough()
{
    auto ends = MemorySocket::makePair();
    QSharedPointer<SocketLike> a = encrypted(linkCipher(), ends.first);
    QSharedPointer<SocketLike> b = encrypted(linkCipher(), ends.second);
    char buf[16];
    // A zero-length send and an empty sendall both return -1 before any data moves.
    QCOMPARE(a->send(buf, 0), -1);
    QCOMPARE(a->sendall(QByteArray()), -1);

    runInCoroutine([&] {
        // Reads on the second end fail after 3 bytes, so b decrypts "abc" and then gets -1 with
        // the same error and text as the wrapped socket.
        ends.second->failReadsAfter(3);
        QCOMPARE(a->sendall("abcdef", 6), 6);
        QCOMPARE(b->recvall(buf, 3), 3);
        QCOMPARE(QByteArray(buf, 3), QByteArray("abc"));
        QCOMPARE(b->recv(buf, sizeof buf), -1);
        QCOMPARE(b->error(), ends.second->error());
        QCOMPARE(b->errorString(), ends.second->errorString());

        // With writes failing at once, both the plain and the gathered sendall report -1.
        ends.first->failWritesAfter(0);
        QCOMPARE(a->sendall("x", 1), -1);
        const SocketPiece pieces[] = { { "ab", 2 }, { "c", 1 } };
        QCOMPARE(a->sendallv(pieces, 2), -1);
    });

    auto fresh = MemorySocket::makePair();
    QSharedPointer<SocketLike> c = encrypted(linkCipher(), fresh.first);
    runInCoroutine([&] {
        // When the peer closes, recv returns 0 and the QByteArray overload returns empty.
        fresh.second->close();
        QCOMPARE(c->recv(buf, sizeof buf), 0);
        QVERIFY(c->recv(16).isEmpty());
    });
    c->close();
}

void tst_Crypto::gatheredPiecesAreOneStream_data()
{
    QTest::addColumn<QString>("transport");
    QTest::addColumn<QVector<int>>("sizes");
    for (const QString &transport : { QStringLiteral("memory"), QStringLiteral("tcp") }) {
        QTest::newRow(qPrintable(transport + QLatin1String(": header and payload")))
            << transport << QVector<int> { 16, 1000 };
        QTest::newRow(qPrintable(transport + QLatin1String(": across the buffer")))
            << transport << QVector<int> { 5, 49150, 0, 3, 100000, 7 };
        QTest::newRow(qPrintable(transport + QLatin1String(": many small"))) << transport << QVector<int>(300, 11);
    }
}

// A gathered write puts on the wire exactly the ciphertext of the pieces
// joined, and the key stream runs on across writes.
void tst_Crypto::gatheredPiecesAreOneStream()
{
    QFETCH(QString, transport);
    QFETCH(QVector<int>, sizes);
    StreamPair pair = makePair(transport);
    QVERIFY(pair.a && pair.b);
    QSharedPointer<Cipher> cipher = linkCipher();
    QSharedPointer<SocketLike> sender = encrypted(cipher, pair.a);
    int total = 0;
    for (int size : sizes)
        total += size;
    const QByteArray plaintext = patternBytes(total, 3);
    QVector<SocketPiece> pieces;
    int offset = 0;
    for (int size : sizes) {
        // Pieces point into one plaintext in order; the zero-size piece in one row checks that
        // empty pieces are carried without breaking the stream.
        pieces.append(SocketPiece { plaintext.constData() + offset, size });
        offset += size;
    }
    QByteArray wire;
    // Here the group is joined from the test's own stack rather than inside runInCoroutine.
    CoroutineGroup group;
    group.spawn([&] {
        QCOMPARE(sender->sendallv(pieces.constData(), pieces.size()), total);
        // The second gathered write continues the key stream, so the wire equals one encryption of
        // plaintext + plaintext instead of the same ciphertext twice.
        QCOMPARE(sender->sendallv(pieces.constData(), pieces.size()), total);
    });
    group.spawn([&] { wire = pair.b->recvall(2 * total); });
    group.joinall();
    QCOMPARE(wire.size(), 2 * total);
    QVERIFY(wire == cipher->addData(plaintext + plaintext));
    // A decrypting copy of the cipher, still at its start, recovers both rounds from the wire.
    QVERIFY(cipher->copy(Cipher::Decrypt)->addData(wire) == plaintext + plaintext);
    pair.a->close();
    pair.b->close();
}

QTEST_GUILESS_MAIN(tst_Crypto)
#include "tst_crypto.moc"
