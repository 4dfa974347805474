#include <QtTest/QtTest>
#include "common/coroutine_check.h"
#include "common/memory_socket.h"
#include "ovix/coroutine_utils.h"
#include "ovix/crypto.h"
#include "ovix/data_channel.h"

using namespace ovix;
using ovixtest::MemorySocket;
using ovixtest::runInCoroutine;

namespace {

typedef QPair<QSharedPointer<MemorySocket>, QSharedPointer<MemorySocket>> MemoryPair;

// Two connected streams of one kind; `first` connected, `second` accepted.
struct StreamPair
{
    QSharedPointer<SocketLike> first;
    QSharedPointer<SocketLike> second;
};

StreamPair makeTcpStreams()
{
    StreamPair pair;
    QScopedPointer<Socket> server(Socket::createServer(HostAddress::LocalHost, 0, 50));
    if (!server)
        return pair;
    QSharedPointer<Socket> client(new Socket(server->protocol()));
    QSharedPointer<Socket> accepted;
    CoroutineGroup group;
    group.spawn([&] { accepted.reset(server->accept()); });
    if (client->connect(HostAddress(HostAddress::LocalHost), server->localPort()))
        group.joinall();
    if (accepted) {
        pair.first = asSocketLike(client);
        pair.second = asSocketLike(accepted);
    }
    return pair;
}

QSharedPointer<SocketLike> encryptedStream(QSharedPointer<SocketLike> stream)
{
    QSharedPointer<Cipher> cipher(new Cipher(Cipher::AES256, Cipher::CFB, Cipher::Encrypt));
    cipher->setKey(QByteArray(32, 'k'));
    cipher->setInitialVector(QByteArray(16, 'i'));
    return encrypted(cipher, stream);
}

StreamPair makeStreams(const QString &kind)
{
    if (kind.startsWith(QLatin1String("memory"))) {
        MemoryPair memory = MemorySocket::makePair();
        const int perRead = kind.section(QLatin1Char('/'), 1).toInt();
        memory.first->setBytesPerRead(perRead);
        memory.second->setBytesPerRead(perRead);
        return StreamPair { memory.first, memory.second };
    }
    StreamPair tcp = makeTcpStreams();
    if (kind == QLatin1String("encrypted") && tcp.first) {
        tcp.first = encryptedStream(tcp.first);
        tcp.second = encryptedStream(tcp.second);
    }
    return tcp;
}

QByteArray packetOf(int size, int seed)
{
    QByteArray packet(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        packet[i] = char((i * 31 + seed * 7) & 0xff);
    return packet;
}

} // namespace

class tst_DataChannel : public QObject
{
    Q_OBJECT
private slots:
    void cleanup() { OVIX_VERIFY_CLEAN(); }

    void framesAreByteExact_data();
    void framesAreByteExact();
    void packetsArriveWholeAndInOrder_data();
    void packetsArriveWholeAndInOrder();
    void virtualChannelsCarryPacketsBothWays();
};

// What each row does on a fresh SocketChannel; the raw end must then read
// exactly the expected bytes.
enum FrameAction { SendAbc, MakeChannel, SendOnVirtual, SendTwoLevelsDeep };
Q_DECLARE_METATYPE(FrameAction)

void tst_DataChannel::framesAreByteExact_data()
{
    QTest::addColumn<int>("pole");
    QTest::addColumn<FrameAction>("action");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray makeTwo = QByteArray::fromHex("00000005" "00000000" "01" "00000002");
    QTest::newRow("data packet") << int(PositivePole) << SendAbc << QByteArray::fromHex("00000003" "00000001" "616263");
    QTest::newRow("first channel, positive pole") << int(PositivePole) << MakeChannel << makeTwo;
    QTest::newRow("first channel, negative pole")
            << int(NegativePole) << MakeChannel << QByteArray::fromHex("00000005" "00000000" "01" "ffffffff");
    QTest::newRow("packet on virtual channel 2")
            << int(PositivePole) << SendOnVirtual
            << makeTwo + QByteArray::fromHex("00000005" "00000002" "00000001" "50");
    QTest::newRow("two levels deep")
            << int(PositivePole) << SendTwoLevelsDeep
            << makeTwo
                       // the nested channel's make command, on channel 0 of channel 2
                       + QByteArray::fromHex("00000009" "00000002" "00000000" "01" "00000002")
                       + QByteArray::fromHex("00000009" "00000002" "00000002" "00000001" "50");
}

void tst_DataChannel::framesAreByteExact()
{
    QFETCH(int, pole);
    QFETCH(FrameAction, action);
    QFETCH(QByteArray, expected);
    runInCoroutine([&] {
        MemoryPair pair = MemorySocket::makePair();
        QSharedPointer<SocketChannel> channel(new SocketChannel(pair.first, DataChannelPole(pole)));
        switch (action) {
        case SendAbc:
            QVERIFY(channel->sendPacket("abc"));
            break;
        case MakeChannel: {
            QSharedPointer<VirtualChannel> v = channel->makeChannel();
            QVERIFY(v);
            QCOMPARE(v->channelNumber(), pole == PositivePole ? 2u : 0xffffffffu);
            QCOMPARE(v->pole(), PositivePole);
            QCOMPARE(pair.second->recvall(expected.size()).toHex(), expected.toHex());
            // Destroying it tells the peer; read that out of the way.
            v.clear();
            QCOMPARE(pair.second->recvall(13).toHex(),
                     (QByteArray::fromHex("00000005" "00000000" "03") + expected.right(4)).toHex());
            return;
        }
        case SendOnVirtual: {
            QSharedPointer<VirtualChannel> v = channel->makeChannel();
            QVERIFY(v->sendPacket("P"));
            break;
        }
        case SendTwoLevelsDeep: {
            QSharedPointer<VirtualChannel> v = channel->makeChannel();
            QSharedPointer<VirtualChannel> w = v->makeChannel();
            QCOMPARE(w->channelNumber(), 2u);
            QVERIFY(w->sendPacket("P"));
            QCOMPARE(pair.second->recvall(expected.size()).toHex(), expected.toHex());
            channel->abort();
            return;
        }
        }
        QCOMPARE(pair.second->recvall(expected.size()).toHex(), expected.toHex());
        QCOMPARE(pair.second->pendingBytes(), 0);
    });
}

void tst_DataChannel::packetsArriveWholeAndInOrder_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("memory, 1 byte per read") << QStringLiteral("memory/1");
    QTest::newRow("memory, 7 bytes per read") << QStringLiteral("memory/7");
    QTest::newRow("memory, whole reads") << QStringLiteral("memory/0");
    QTest::newRow("tcp") << QStringLiteral("tcp");
    QTest::newRow("encrypted tcp") << QStringLiteral("encrypted");
}

void tst_DataChannel::packetsArriveWholeAndInOrder()
{
    QFETCH(QString, kind);
    runInCoroutine([&] {
        StreamPair streams = makeStreams(kind);
        QVERIFY(streams.first && streams.second);
        QSharedPointer<SocketChannel> a(new SocketChannel(streams.first, PositivePole));
        QSharedPointer<SocketChannel> b(new SocketChannel(streams.second, NegativePole));
        const bool slowReads = kind == QLatin1String("memory/1");
        QList<int> sizes = { 1, 2, 7, 8, 9, 1400, 16383, 16384, 16385, 40000, int(a->maxPayloadSize()), 3, 1 };
        if (!slowReads)
            sizes << 65528 << 65528 << 100 << 65528;
        QList<QByteArray> sent;
        for (int i = 0; i < sizes.size(); ++i)
            sent << packetOf(sizes.at(i), i);
        CoroutineGroup group;
        // Blocking and queued sends mixed, from both ends at once.
        group.spawn([&] {
            for (int i = 0; i < sent.size(); ++i)
                QVERIFY(i % 2 ? a->sendPacket(sent.at(i)) : a->sendPacketAsync(sent.at(i)));
        });
        group.spawn([&] {
            for (const QByteArray &p : qAsConst(sent))
                QVERIFY(b->sendPacket(p));
        });
        for (int i = 0; i < sent.size(); ++i) {
            const QByteArray got = b->recvPacket();
            QCOMPARE(got.size(), sent.at(i).size());
            QVERIFY(got == sent.at(i));
        }
        for (int i = 0; i < sent.size(); ++i)
            QVERIFY(a->recvPacket() == sent.at(i));
        group.joinall();
        QVERIFY(!a->isBroken());
        QVERIFY(!b->isBroken());
        QCOMPARE(a->sendPacket(QByteArray()), false);
        QCOMPARE(a->sendPacket(QByteArray(int(a->maxPayloadSize()) + 1, 'x')), false);
    });
}

void tst_DataChannel::virtualChannelsCarryPacketsBothWays()
{
    runInCoroutine([&] {
        MemoryPair pair = MemorySocket::makePair();
        QSharedPointer<SocketChannel> a(new SocketChannel(pair.first, PositivePole));
        QSharedPointer<SocketChannel> b(new SocketChannel(pair.second, NegativePole));
        QSharedPointer<VirtualChannel> va = a->makeChannel();
        QSharedPointer<VirtualChannel> vb = b->takeChannel();
        QVERIFY(vb);
        QCOMPARE(vb->channelNumber(), 2u);
        QCOMPARE(vb->pole(), NegativePole);
        QCOMPARE(va->maxPayloadSize(), a->maxPayloadSize() - 4);

        // The peer's own first channel comes from the other end of the space.
        QSharedPointer<VirtualChannel> fromB = b->makeChannel();
        QCOMPARE(fromB->channelNumber(), 0xffffffffu);

        QVERIFY(va->sendPacket("to b"));
        QVERIFY(vb->sendPacket("to a"));
        QVERIFY(a->sendPacket("parent"));
        QCOMPARE(vb->recvPacket(), QByteArray("to b"));
        QCOMPARE(va->recvPacket(), QByteArray("to a"));
        QCOMPARE(b->recvPacket(), QByteArray("parent"));
        // The make command went out before "to a", so it is pending by now.
        QSharedPointer<VirtualChannel> fromBAtA = a->takeChannel(0xffffffffu);
        QVERIFY(fromBAtA);
        QVERIFY(fromB->sendPacket("minus one"));
        QCOMPARE(fromBAtA->recvPacket(), QByteArray("minus one"));

        // A virtual channel is again a full channel.
        QSharedPointer<VirtualChannel> wa = va->makeChannel();
        QSharedPointer<VirtualChannel> wb = vb->takeChannel();
        QVERIFY(wb);
        const QByteArray big = packetOf(int(wa->maxPayloadSize()), 3);
        QVERIFY(wa->sendPacket(big));
        QVERIFY(wb->recvPacket() == big);
        QVERIFY(!wa->sendPacket(big + "x"));
        QVERIFY(wb->sendPacket("deep"));
        QCOMPARE(wa->recvPacket(), QByteArray("deep"));
    });
}

QTEST_GUILESS_MAIN(tst_DataChannel)
#include "tst_data_channel.moc"
