/*
 * Tests a packet channel that runs over a byte stream. Each frame carries a big-endian payload
 * length, a big-endian channel number and then the payload. Channel 0 carries commands, channel 1
 * carries data, and other numbers carry virtual channels, which nest the same framing inside their
 * payload. The helpers build connected stream pairs of several kinds: in-memory links with a
 * chosen read size, TCP, encrypted TCP and KCP. They also build raw frames, so a test can act as a
 * peer that writes exact bytes. Most tests either connect two SocketChannels at opposite poles, or
 * drive one channel from the raw end of a MemorySocket pair and check the bytes it writes back.
 */
#include <QtTest/QtTest>
#include "common/coroutine_check.h"
#include "common/memory_socket.h"
#include "ovix/coroutine_utils.h"
#include "ovix/crypto.h"
#include "ovix/data_channel.h"
#include "ovix/kcp.h"

using namespace ovix;
using ovixtest::MemorySocket;
using ovixtest::runInCoroutine;

namespace {

// The two ends of one in-memory link, as MemorySocket::makePair returns them.
typedef QPair<QSharedPointer<MemorySocket>, QSharedPointer<MemorySocket>> MemoryPair;

// Two connected streams of one kind; `first` connected, `second` accepted.
struct StreamPair
{
    // Both stay null when setup fails, and every caller checks both with QVERIFY before use.
    QSharedPointer<SocketLike> first;
    QSharedPointer<SocketLike> second;
    // A KCP connection lives on its server's UDP socket.
    QSharedPointer<KcpSocket> server;
};

// Listens on a loopback port chosen by the system (port 0). It accepts in a spawned coroutine
// while this one connects. The pair stays empty if the server, the connect or the accept fails.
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
    // accepted is set only if the connect and the accept both succeeded, so a failed setup returns
    // an empty pair that the caller rejects.
    if (accepted) {
        pair.first = asSocketLike(client);
        pair.second = asSocketLike(accepted);
    }
    return pair;
}

// Wraps a stream in AES-256-CFB with a fixed 32-byte key and a fixed 16-byte initial vector. Both
// ends of a pair go through this function, so their cipher settings are identical.
QSharedPointer<SocketLike> encryptedStream(QSharedPointer<SocketLike> stream)
{
    QSharedPointer<Cipher> cipher(new Cipher(Cipher::AES256, Cipher::CFB, Cipher::Encrypt));
    cipher->setKey(QByteArray(32, 'k'));
    cipher->setInitialVector(QByteArray(16, 'i'));
    return encrypted(cipher, stream);
}

StreamPair makeKcpStreams()
{
    StreamPair pair;
    // The server is kept in the pair so that it lives as long as the connection it accepts.
    pair.server.reset(KcpSocket::createServer(HostAddress::LocalHost, 0, 10));
    if (!pair.server)
        return pair;
    pair.server->setMode(KcpSocket::SameHostLink);
    QSharedPointer<KcpSocket> client(KcpSocket::createConnection(HostAddress::LocalHost, pair.server->localPort()));
    if (!client)
        return pair;
    client->setMode(KcpSocket::SameHostLink);
    // The server sees the connection with its first datagram: a keep-alive
    // frame, which the channel at that end will read and ignore.
    if (client->sendall(QByteArray::fromHex("000000010000000006")) != 9)
        return pair;
    // accept can return only after the client's first datagram has reached the server. The 9 bytes
    // sent are the same bytes command(Keepalive) builds.
    QSharedPointer<KcpSocket> accepted(pair.server->accept());
    if (accepted) {
        pair.first = asSocketLike(client);
        pair.second = asSocketLike(accepted);
    }
    return pair;
}

// Accepts "kcp", "memory/N" where N is the bytes per read (the "whole reads" row uses 0), and
// "encrypted" for TCP with both ends wrapped. Any other kind gives plain TCP.
StreamPair makeStreams(const QString &kind)
{
    if (kind == QLatin1String("kcp"))
        return makeKcpStreams();
    if (kind.startsWith(QLatin1String("memory"))) {
        MemoryPair memory = MemorySocket::makePair();
        // section(…, 1) takes the text after the slash: "memory/7" gives 7. A missing or
        // non-numeric part gives 0 through toInt.
        const int perRead = kind.section(QLatin1Char('/'), 1).toInt();
        memory.first->setBytesPerRead(perRead);
        memory.second->setBytesPerRead(perRead);
        return StreamPair { memory.first, memory.second, QSharedPointer<KcpSocket>() };
    }
    StreamPair tcp = makeTcpStreams();
    // Wrapping happens only when TCP setup succeeded, so a failed setup still returns an empty
    // pair.
    if (kind == QLatin1String("encrypted") && tcp.first) {
        tcp.first = encryptedStream(tcp.first);
        tcp.second = encryptedStream(tcp.second);
    }
    return tcp;
}

// Four bytes, most significant first: be32(5) gives 00 00 00 05. This matches the length and
// channel fields in the hex rows.
QByteArray be32(quint32 value)
{
    QByteArray bytes(4, Qt::Uninitialized);
    qToBigEndian<quint32>(value, bytes.data());
    return bytes;
}

// Length counts only the payload, not the 8 header bytes. For example, frame(1, "abc") gives
// 00000003 00000001 616263, which is the first framesAreByteExact row.
QByteArray frame(quint32 channel, const QByteArray &payload)
{
    return be32(quint32(payload.size())) + be32(channel) + payload;
}

// A numbered command is a channel-0 frame whose payload is a type byte followed by a 32-bit
// number, 13 bytes in all. Tests read these back with recvall(13).
QByteArray command(int type, quint32 number)
{
    return frame(0, QByteArray(1, char(type)) + be32(number));
}

// A bare command is only the type byte, 9 bytes on the wire. SlowDown, GoThrough and Keepalive are
// sent this way.
QByteArray command(int type)
{
    return frame(0, QByteArray(1, char(type)));
}

// Command type bytes as they appear in the hex rows. Make, Made and Destroy are sent with a
// channel number, and the others bare.
enum { Make = 1, Made = 2, Destroy = 3, SlowDown = 4, GoThrough = 5, Keepalive = 6 };

// Deterministic filler: byte i is (31*i + 7*seed) & 0xff. Packets of equal size but different
// seeds therefore differ, so a reordered or mixed-up packet fails its comparison.
QByteArray packetOf(int size, int seed)
{
    QByteArray packet(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        packet[i] = char((i * 31 + seed * 7) & 0xff);
    return packet;
}

} // namespace

// Each test body runs through runInCoroutine. Slots ending in _data supply rows that the matching
// slot reads with QFETCH.
class tst_DataChannel : public QObject
{
    Q_OBJECT
private slots:
    // Runs after every test function.
    void cleanup() { OVIX_VERIFY_CLEAN(); }

    void framesAreByteExact_data();
    void framesAreByteExact();
    void packetsArriveWholeAndInOrder_data();
    void packetsArriveWholeAndInOrder();
    void receivedPacketsStayTheReaders_data();
    void receivedPacketsStayTheReaders();
    void virtualChannelsCarryPacketsBothWays();
    void hostileInput_data();
    void hostileInput();
    void floodThatIgnoresSlowDownIsCut_data();
    void floodThatIgnoresSlowDownIsCut();
    void slowDownHoldsBlockingSendsOnly();
    void slowReaderThrottlesWriter_data();
    void slowReaderThrottlesWriter();
    void interruptedWriterLeavesWholeFrames_data();
    void interruptedWriterLeavesWholeFrames();
    void keepaliveExchangeAndTimeout();
    void abortCascadesAndWakesWaiters();
    void destroyingVirtualChannelTellsPeer();
    void packetCompletedAfterAbortIsDropped();
    void takeChannelByNumberKeepsOthersInOrder();
    void pendingChannelsAreCapped();
    void unknownExceptionAbortsChannel_data();
    void unknownExceptionAbortsChannel();
    void settersKeepTheirLimits();
    void streamViewOfChannel();
};

// What each row does on a fresh SocketChannel; the raw end must then read
// exactly the expected bytes.
enum FrameAction { SendAbc, MakeChannel, SendOnVirtual, SendTwoLevelsDeep };
// Registers FrameAction so that a QTest column and QFETCH can carry it.
Q_DECLARE_METATYPE(FrameAction)

void tst_DataChannel::framesAreByteExact_data()
{
    QTest::addColumn<int>("pole");
    QTest::addColumn<FrameAction>("action");
    QTest::addColumn<QByteArray>("expected");

    // A Make command for channel 2, the first number a positive pole hands out. Every row that
    // makes a channel on the positive pole starts with these bytes.
    const QByteArray makeTwo = QByteArray::fromHex("00000005" "00000000" "01" "00000002");
    QTest::newRow("data packet") << int(PositivePole) << SendAbc << QByteArray::fromHex("00000003" "00000001" "616263");
    QTest::newRow("first channel, positive pole") << int(PositivePole) << MakeChannel << makeTwo;
    // A negative pole counts down from the top of the 32-bit space, so its first channel is
    // 0xffffffff.
    QTest::newRow("first channel, negative pole")
            << int(NegativePole) << MakeChannel << QByteArray::fromHex("00000005" "00000000" "01" "ffffffff");
    // The outer payload is the 4-byte inner channel number 1 followed by "P", so the outer length
    // is 5 = 4 + 1.
    QTest::newRow("packet on virtual channel 2")
            << int(PositivePole) << SendOnVirtual
            << makeTwo + QByteArray::fromHex("00000005" "00000002" "00000001" "50");
    // Each nesting level adds one 4-byte number. The packet of channel 2 inside channel 2 has
    // outer length 9 = 4 + 4 + 1, and the nested Make has 9 = 4 + 5.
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
        // Only one end is a channel. pair.second is read as raw bytes, so the framing is checked
        // exactly.
        QSharedPointer<SocketChannel> channel(new SocketChannel(pair.first, DataChannelPole(pole)));
        switch (action) {
        case SendAbc:
            QVERIFY(channel->sendPacket("abc"));
            break;
        case MakeChannel: {
            QSharedPointer<VirtualChannel> v = channel->makeChannel();
            QVERIFY(v);
            // Either pole's number is accepted here. The creating end always sees itself as
            // PositivePole on the new virtual channel.
            QCOMPARE(v->channelNumber(), pole == PositivePole ? 2u : 0xffffffffu);
            QCOMPARE(v->pole(), PositivePole);
            QCOMPARE(pair.second->recvall(expected.size()).toHex(), expected.toHex());
            // Destroying it tells the peer; read that out of the way.
            v.clear();
            // Dropping v sends a 13-byte Destroy command (type 3) for the same number. That number
            // is the last four bytes of the Make command just read.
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
            // The two-level case checks its bytes and ends the channel here, instead of falling
            // through to the shared check below.
            channel->abort();
            return;
        }
        }
        QCOMPARE(pair.second->recvall(expected.size()).toHex(), expected.toHex());
        // Zero pending bytes shows that nothing beyond the expected frames was written.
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
    QTest::newRow("kcp") << QStringLiteral("kcp");
}

void tst_DataChannel::packetsArriveWholeAndInOrder()
{
    QFETCH(QString, kind);
    runInCoroutine([&] {
        StreamPair streams = makeStreams(kind);
        QVERIFY(streams.first && streams.second);
        // The two ends use opposite poles, so channels made from either side draw from opposite
        // ends of the number space.
        QSharedPointer<SocketChannel> a(new SocketChannel(streams.first, PositivePole));
        QSharedPointer<SocketChannel> b(new SocketChannel(streams.second, NegativePole));
        // For KCP, the accepted end must report its peer's address through the channel's
        // connection.
        if (kind == QLatin1String("kcp"))
            QVERIFY(!b->connection()->peerAddressURI().isEmpty());
        // With one byte per read, the four 65528-byte packets below are left out.
        const bool slowReads = kind == QLatin1String("memory/1");
        // Sizes cross 8, 16384 and the maximum payload, and small packets follow the large ones.
        QList<int> sizes = { 1, 2, 7, 8, 9, 1400, 16383, 16384, 16385, 40000, int(a->maxPayloadSize()), 3, 1 };
        if (!slowReads)
            sizes << 65528 << 65528 << 100 << 65528;
        QList<QByteArray> sent;
        for (int i = 0; i < sizes.size(); ++i)
            sent << packetOf(sizes.at(i), i);
        CoroutineGroup group;
        // Blocking and queued sends mixed, from both ends at once.
        group.spawn([&] {
            // Odd indices block until the packet is written and even ones only queue it. Arrival
            // order must still match sending order.
            for (int i = 0; i < sent.size(); ++i)
                QVERIFY(i % 2 ? a->sendPacket(sent.at(i)) : a->sendPacketAsync(sent.at(i)));
        });
        group.spawn([&] {
            for (const QByteArray &p : qAsConst(sent))
                QVERIFY(b->sendPacket(p));
        });
        // b is drained first while b's own packets pile up in a's receive queue.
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
        // An empty packet and a packet one byte over the maximum payload are both refused with
        // false.
        QCOMPARE(a->sendPacket(QByteArray()), false);
        QCOMPARE(a->sendPacket(QByteArray(int(a->maxPayloadSize()) + 1, 'x')), false);
    });
}

void tst_DataChannel::receivedPacketsStayTheReaders_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("onVirtual");
    QTest::newRow("memory") << QStringLiteral("memory/0") << false;
    QTest::newRow("tcp") << QStringLiteral("tcp") << false;
    QTest::newRow("tcp, virtual channel") << QStringLiteral("tcp") << true;
}

// Large packets arrive in arrays the channel may use again once their reader
// lets go: packets a reader keeps, or writes into, must stay as they came
// while many more arrive behind them.
void tst_DataChannel::receivedPacketsStayTheReaders()
{
    QFETCH(QString, kind);
    QFETCH(bool, onVirtual);
    runInCoroutine([&] {
        StreamPair streams = makeStreams(kind);
        QVERIFY(streams.first && streams.second);
        QSharedPointer<SocketChannel> a(new SocketChannel(streams.first, PositivePole));
        QSharedPointer<SocketChannel> b(new SocketChannel(streams.second, NegativePole));
        // The same loop below works on DataChannel, so it tests either the SocketChannel itself or
        // one virtual channel.
        QSharedPointer<DataChannel> from = a;
        QSharedPointer<DataChannel> to = b;
        if (onVirtual) {
            from = a->makeChannel();
            // With no number, takeChannel takes the next channel the peer made.
            to = b->takeChannel();
            QVERIFY(to);
        }
        // Growing and shrinking sizes, so that arrays of one size come back
        // for another.
        const int largest = int(from->maxPayloadSize());
        const QList<int> sizes = { 20000, largest, 17000, 40000, largest - 1, 16384 };
        QList<QByteArray> sent;
        // Enough kept packets that the pool of reused arrays runs out.
        for (int i = 0; i < 240; ++i)
            sent << packetOf(sizes.at(i % sizes.size()), i);
        // Every third packet blocks and the others are queued, so many packets are in flight at
        // once.
        CoroutineGroup group;
        group.spawn([&] {
            for (int i = 0; i < sent.size(); ++i)
                QVERIFY(i % 3 ? from->sendPacketAsync(sent.at(i)) : from->sendPacket(sent.at(i)));
        });
        QMap<int, QByteArray> kept;
        for (int i = 0; i < sent.size(); ++i) {
            QByteArray got = to->recvPacket();
            QVERIFY(got == sent.at(i));
            // Kept by index mod 5: 0 and 2 unchanged, 1 after every byte is overwritten with 'w'.
            // Indices 3 and 4 are released at once, so their arrays can be reused.
            if (i % 5 == 0 || i % 5 == 2) {
                kept.insert(i, got);
            } else if (i % 5 == 1) {
                // fill writes into the received array itself. A later packet that shared this
                // storage would then no longer equal its entry in sent.
                got.fill('w');
                kept.insert(i, got);
            }
            // A pause now and then lets the channel read many packets ahead.
            if (i % 16 == 0)
                Coroutine::msleep(5);
        }
        group.joinall();
        // Checked only after all 240 packets have arrived, so any reuse of a kept array shows up
        // here. A failure names its index.
        for (auto it = kept.cbegin(); it != kept.cend(); ++it) {
            if (it.key() % 5 != 1)
                QVERIFY2(it.value() == sent.at(it.key()), qPrintable(QString::number(it.key())));
            else
                QVERIFY(it.value() == QByteArray(sent.at(it.key()).size(), 'w'));
        }
        QVERIFY(!a->isBroken());
        QVERIFY(!b->isBroken());
    });
}

void tst_DataChannel::virtualChannelsCarryPacketsBothWays()
{
    runInCoroutine([&] {
        MemoryPair pair = MemorySocket::makePair();
        QSharedPointer<SocketChannel> a(new SocketChannel(pair.first, PositivePole));
        QSharedPointer<SocketChannel> b(new SocketChannel(pair.second, NegativePole));
        // A make on one end and a take on the other pair up across the stream: va and vb both have
        // number 2.
        QSharedPointer<VirtualChannel> va = a->makeChannel();
        QSharedPointer<VirtualChannel> vb = b->takeChannel();
        QVERIFY(vb);
        QCOMPARE(vb->channelNumber(), 2u);
        QCOMPARE(vb->pole(), NegativePole);
        // Four bytes less than the parent, for the inner channel number every virtual frame
        // carries.
        QCOMPARE(va->maxPayloadSize(), a->maxPayloadSize() - 4);

        // The peer's own first channel comes from the other end of the space.
        QSharedPointer<VirtualChannel> fromB = b->makeChannel();
        QCOMPARE(fromB->channelNumber(), 0xffffffffu);

        QVERIFY(va->sendPacket("to b"));
        QVERIFY(vb->sendPacket("to a"));
        // Parent data packets and virtual-channel traffic share one stream without mixing.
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
        // Exactly the maximum payload fits. One byte more is refused when sending.
        QVERIFY(!wa->sendPacket(big + "x"));
        QVERIFY(wb->sendPacket("deep"));
        QCOMPARE(wa->recvPacket(), QByteArray("deep"));
    });
}

// Raw bytes from a hostile or broken peer. Rows expecting NoError are
// followed by a data packet that must still arrive.
void tst_DataChannel::hostileInput_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<bool>("closeAfter");
    QTest::addColumn<int>("expected");

    // 65529 is one byte over the default maximum payload of 65528. The header alone must fail,
    // without waiting for a payload that never comes.
    const QByteArray sizeOnly = be32(65529) + be32(1);
    QTest::newRow("oversize length, payload never sent") << sizeOnly << false << int(DataChannel::PacketTooLarge);
    QTest::newRow("length 0xffffffff") << be32(0xffffffffu) + be32(1) << false << int(DataChannel::PacketTooLarge);
    // Five bytes and then close: the 8-byte header never completes.
    QTest::newRow("short header") << QByteArray::fromHex("0000000300") << true << int(DataChannel::ReceivingError);
    // Length 10, but only 4 payload bytes arrive before the close.
    QTest::newRow("short payload") << be32(10) + be32(1) + "abcd" << true << int(DataChannel::InvalidPacket);
    // A close before any byte also ends as ReceivingError.
    QTest::newRow("clean close") << QByteArray() << true << int(DataChannel::ReceivingError);

    // Each entry becomes the payload of a channel-0 frame, and every such row expects
    // InvalidCommand. The cases are: lengths other than 1 or 5, type 0, unknown types, a numbered
    // type sent bare or a bare type sent with a number, and Make naming channel 0 or 1.
    const QList<QPair<const char *, QByteArray>> badCommands = {
        { "empty command", QByteArray() },
        { "type 0", QByteArray::fromHex("00") },
        { "unknown 1-byte type", QByteArray::fromHex("07") },
        { "make as 1 byte", QByteArray::fromHex("01") },
        { "2 bytes", QByteArray::fromHex("0400") },
        { "3 bytes", QByteArray::fromHex("010000") },
        { "make with 3-byte number", QByteArray::fromHex("01000002") },
        { "slow down as 5 bytes", QByteArray::fromHex("0400000002") },
        { "unknown 5-byte type", QByteArray::fromHex("0900000002") },
        { "make with 6 bytes", QByteArray::fromHex("010000000200") },
        { "make channel 0", QByteArray::fromHex("0100000000") },
        { "make channel 1", QByteArray::fromHex("0100000001") },
    };
    for (const auto &bad : badCommands)
        QTest::newRow(bad.first) << frame(0, bad.second) << false << int(DataChannel::InvalidCommand);
    // A second Make for a number that is already pending breaks the whole channel.
    QTest::newRow("duplicate make") << command(Make, 5) + command(Make, 5) << false << int(DataChannel::InvalidCommand);

    // Data for channels nobody made is discarded without error, including a number from the
    // negative range that was never made.
    QTest::newRow("unknown channel dropped") << frame(77, "lost") + frame(0xfffffff0u, "x") << false
                                             << int(DataChannel::NoError);
    // A zero-length data frame is skipped. The next packet read is the trailing "still here".
    QTest::newRow("empty data packet dropped") << frame(1, QByteArray()) << false << int(DataChannel::NoError);
    // Channel 5 exists, but its 2-byte payload is shorter than the 4-byte inner number, and this
    // breaks the parent.
    QTest::newRow("short sub-channel payload") << command(Make, 5) + frame(5, "ab") << false
                                               << int(DataChannel::InvalidPacket);
    // Inner channel 9 does not exist inside sub-channel 5, so its data is dropped.
    QTest::newRow("unknown channel in a sub-channel dropped")
            << command(Make, 5) + frame(5, be32(9) + "x") << false << int(DataChannel::NoError);
    // An invalid command 0x07 on channel 5's own channel 0 breaks the sub-channel, while the
    // parent keeps reading.
    QTest::newRow("bad command in a sub-channel ends only the sub-channel")
            << command(Make, 5) + frame(5, be32(0) + "\x07") << false << int(DataChannel::NoError);
    // Well-formed commands naming channels that don't exist, plus flow-control and keep-alive
    // commands, are all accepted silently.
    QTest::newRow("destroy, made, slow down, go through, keepalive")
            << command(Destroy, 42) + command(Made, 43) + command(SlowDown) + command(GoThrough) + command(Keepalive)
            << false << int(DataChannel::NoError);
}

void tst_DataChannel::hostileInput()
{
    QFETCH(QByteArray, input);
    QFETCH(bool, closeAfter);
    QFETCH(int, expected);
    runInCoroutine([&] {
        MemoryPair pair = MemorySocket::makePair();
        // Three bytes per read splits every header and payload across several reads.
        pair.first->setBytesPerRead(3);
        QSharedPointer<SocketChannel> channel(new SocketChannel(pair.first, NegativePole));
        QByteArray bytes = input;
        // Rows that must not fail get a trailing data frame. Receiving it shows that everything
        // before it was consumed.
        if (expected == DataChannel::NoError)
            bytes += frame(1, "still here");
        pair.second->sendall(bytes);
        if (closeAfter)
            pair.second->close();
        if (expected == DataChannel::NoError) {
            QCOMPARE(channel->recvPacket(), QByteArray("still here"));
            QCOMPARE(channel->error(), DataChannel::NoError);
            QVERIFY(!channel->isBroken());
            // A sub-channel the input made: ended or not, the parent goes on.
            QSharedPointer<VirtualChannel> sub = channel->takeChannel(5);
            if (sub && sub->isBroken())
                QCOMPARE(sub->recvPacket(), QByteArray());
            return;
        }
        // A broken channel returns an empty packet, keeps a non-empty error string, and refuses
        // sends, making channels and taking channels.
        QCOMPARE(channel->recvPacket(), QByteArray());
        QCOMPARE(int(channel->error()), expected);
        QVERIFY(channel->isBroken());
        QVERIFY(!channel->errorString().isEmpty());
        QVERIFY(!channel->sendPacket("x"));
        QVERIFY(!channel->makeChannel());
        QVERIFY(!channel->takeChannel());
    });
}

void tst_DataChannel::floodThatIgnoresSlowDownIsCut_data()
{
    // Counts are chosen against capacity 16: 16 + 64 Ki one-byte packets, or 16 + 1024 packets of
    // 1016 bytes, each plus one.
    QTest::addColumn<int>("packetSize");
    QTest::addColumn<int>("packets");
    // Capacity 16 and a 1 KiB packet limit on the receiver.
    QTest::newRow("many small packets") << 1 << 16 + 64 * 1024 + 1;
    QTest::newRow("many large packets") << 1016 << (16 + 1024) + 1;
}

void tst_DataChannel::floodThatIgnoresSlowDownIsCut()
{
    QFETCH(int, packetSize);
    QFETCH(int, packets);
    runInCoroutine([&] {
        MemoryPair pair = MemorySocket::makePair();
        QSharedPointer<SocketChannel> channel(new SocketChannel(pair.first, NegativePole));
        channel->setCapacity(16);
        channel->setMaxPacketSize(1024);
        // One data frame of 8 + packetSize bytes on channel 1.
        const QByteArray one = frame(1, QByteArray(packetSize, 'f'));
        // Well inside the bound nothing happens but the request to slow down.
        pair.second->sendall(one.repeated(packets - 2));
        // One read leaves packets - 3 frames queued, and the channel must already have asked the
        // peer to slow down.
        QCOMPARE(channel->recvPacket().size(), packetSize);
        QCOMPARE(pair.second->recvall(9).toHex(), command(SlowDown).toHex());
        QVERIFY(!channel->isBroken());
        // Three more frames bring the queue to packets. For example, 16 + 65536 + 1 one-byte
        // packets. The raw peer ignored SlowDown, so the channel must break.
        pair.second->sendall(one.repeated(3));
        // Reading would make room; wait for the receiving loop instead.
        while (!channel->isBroken())
            Coroutine::msleep(0);
        // The overflow is reported as ReceivingError.
        QCOMPARE(channel->error(), DataChannel::ReceivingError);
    });
}

void tst_DataChannel::slowDownHoldsBlockingSendsOnly()
{
    runInCoroutine([&] {
        MemoryPair pair = MemorySocket::makePair();
        QSharedPointer<SocketChannel> channel(new SocketChannel(pair.first, PositivePole));
        // SlowDown comes before the marker, so once the marker is read the channel has already
        // been slowed.
        pair.second->sendall(command(SlowDown) + frame(1, "marker"));
        QCOMPARE(channel->recvPacket(), QByteArray("marker"));
        bool held = false;
        CoroutineGroup group;
        // The blocking send must stay held while the channel is slowed.
        group.spawn([&] { held = channel->sendPacket("held"); });
        // The queued send, made later, overtakes the held one.
        QVERIFY(channel->sendPacketAsync("queued"));
        // 14 bytes is frame(1, "queued"): an 8-byte header plus 6 payload bytes.
        QCOMPARE(pair.second->recvall(14), frame(1, "queued"));
        // GoThrough lifts the hold, and the held 12-byte frame then goes out.
        pair.second->sendall(command(GoThrough));
        QCOMPARE(pair.second->recvall(12), frame(1, "held"));
        group.joinall();
        QVERIFY(held);
    });
}

void tst_DataChannel::slowReaderThrottlesWriter_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("memory") << QStringLiteral("memory/0");
    QTest::newRow("tcp") << QStringLiteral("tcp");
    QTest::newRow("encrypted tcp") << QStringLiteral("encrypted");
}

void tst_DataChannel::slowReaderThrottlesWriter()
{
    QFETCH(QString, kind);
    runInCoroutine([&] {
        StreamPair streams = makeStreams(kind);
        QVERIFY(streams.first && streams.second);
        QSharedPointer<SocketChannel> writer(new SocketChannel(streams.first, PositivePole));
        QSharedPointer<SocketChannel> reader(new SocketChannel(streams.second, NegativePole));
        QSharedPointer<VirtualChannel> vw = writer->makeChannel();
        QSharedPointer<VirtualChannel> vr = reader->takeChannel();
        QVERIFY(vr);
        const int total = 600;
        // Small capacities on both the parent and the virtual channel at the reading end, so both
        // gates close after a few packets.
        reader->setCapacity(8);
        vr->setCapacity(8);
        int sent = 0;
        int sentVirtual = 0;
        CoroutineGroup group;
        group.spawn([&] {
            for (int i = 0; i < total; ++i) {
                QVERIFY(writer->sendPacket(QByteArray::number(i)));
                ++sent;
            }
        });
        group.spawn([&] {
            for (int i = 0; i < total; ++i) {
                QVERIFY(vw->sendPacket(QByteArray::number(i)));
                ++sentVirtual;
            }
        });
        // Read nothing until both writers stop making progress; only the
        // gates can stop them, since the streams take everything.
        int lastSeen = -1;
        // Progress is sampled on each pass. Twenty passes in a row with no new send, or all 1200
        // sends done, end the wait.
        for (int quietPasses = 0; quietPasses < 20;) {
            Coroutine::msleep(0);
            const int now = sent + sentVirtual;
            quietPasses = now == lastSeen ? quietPasses + 1 : 0;
            lastSeen = now;
            if (now == 2 * total)
                break;
        }
        // Neither writer may have finished, since each is held by its own channel's gate.
        QVERIFY(sent < total);
        QVERIFY(sentVirtual < total);
        // The reading end holds fewer than all 600 parent packets in its queue.
        QVERIFY(reader->receivingQueueSize() < quint32(total));
        // Reading from both channels in turn frees room, so both writers resume. Order within each
        // channel must hold.
        for (int i = 0; i < total; ++i) {
            QCOMPARE(reader->recvPacket(), QByteArray::number(i));
            QCOMPARE(vr->recvPacket(), QByteArray::number(i));
        }
        group.joinall();
        QCOMPARE(sent, total);
        QCOMPARE(sentVirtual, total);
    });
}

void tst_DataChannel::interruptedWriterLeavesWholeFrames_data()
{
    QTest::addColumn<bool>("onVirtual");
    QTest::newRow("channel") << false;
    QTest::newRow("virtual channel") << true;
}

// A caller writing a large frame itself is killed while the stream is full:
// the rest of its frame still goes out before anything else.
void tst_DataChannel::interruptedWriterLeavesWholeFrames()
{
    QFETCH(bool, onVirtual);
    runInCoroutine([&] {
        StreamPair streams = makeStreams(QStringLiteral("tcp"));
        QVERIFY(streams.first && streams.second);
        // A 4096-byte send buffer makes the stream fill early.
        streams.first->setOption(Socket::SendBufferSizeSocketOption, 4096);
        QSharedPointer<SocketChannel> a(new SocketChannel(streams.first, PositivePole));
        // Raised above the 65536 default so that the 3 MiB packet is legal. b raises its limit the
        // same way before reading.
        a->setMaxPacketSize(4 * 1024 * 1024);
        QSharedPointer<DataChannel> from = a;
        if (onVirtual)
            from = a->makeChannel();
        // Far more than the kernel holds while nobody reads (its receive
        // buffer does not grow before something is read).
        const QByteArray big = packetOf(3 * 1024 * 1024 + 1000, 5);
        bool started = false;
        // The coroutine is killed mid-write, and the channel must still finish that frame before
        // "after".
        QSharedPointer<Coroutine> writer(Coroutine::spawn([&] {
            started = true;
            from->sendPacket(big);
        }));
        // The writer runs until the full stream makes it wait.
        while (!started)
            Coroutine::msleep(1);
        // The kill lands while sendPacket waits on the full stream.
        writer->kill();
        writer->join();
        QVERIFY(from->sendPacketAsync("after"));

        // b is created only now, so nothing was read while the writer was killed.
        QSharedPointer<SocketChannel> b(new SocketChannel(streams.second, NegativePole));
        b->setMaxPacketSize(4 * 1024 * 1024);
        QSharedPointer<DataChannel> to = b;
        // On the virtual row, b's pending channel comes from the Make command a sent before the
        // big frame.
        if (onVirtual)
            to = b->takeChannel();
        QVERIFY(to);
        const QByteArray got = to->recvPacket();
        QCOMPARE(got.size(), big.size());
        QVERIFY(got == big);
        QCOMPARE(to->recvPacket(), QByteArray("after"));
        QVERIFY(!a->isBroken());
        QVERIFY(!b->isBroken());
    });
}

void tst_DataChannel::keepaliveExchangeAndTimeout()
{
    runInCoroutine([&] {
        MemoryPair pair = MemorySocket::makePair();
        QSharedPointer<SocketChannel> channel(new SocketChannel(pair.first, PositivePole));
        // 0.2 s between keep-alives and a 1 s timeout: the smallest values the setters accept, per
        // settersKeepTheirLimits.
        channel->setKeepaliveInterval(0.2f);
        channel->setKeepaliveTimeout(1);
        QCOMPARE(channel->keepaliveTimeout(), 1.0f);
        // Answering each keep-alive keeps the link up well past the timeout.
        for (int i = 0; i < 6; ++i) {
            // Six answered rounds at 0.2 s span about 1.2 s, past the 1 s timeout.
            QCOMPARE(pair.second->recvall(9).toHex(), command(Keepalive).toHex());
            pair.second->sendall(command(Keepalive));
        }
        QVERIFY(!channel->isBroken());
        // Silence ends it.
        QCOMPARE(channel->recvPacket(), QByteArray());
        // The read above returned empty once a full timeout passed without an answer.
        QCOMPARE(channel->error(), DataChannel::KeepaliveTimeoutError);
        QCOMPARE(channel->errorString(), QStringLiteral("The remote peer didn't send keepalive packet for a long time."));
    });
}

void tst_DataChannel::abortCascadesAndWakesWaiters()
{
    runInCoroutine([&] {
        MemoryPair pair = MemorySocket::makePair();
        QSharedPointer<SocketChannel> a(new SocketChannel(pair.first, PositivePole));
        QSharedPointer<SocketChannel> b(new SocketChannel(pair.second, NegativePole));
        QSharedPointer<VirtualChannel> va = a->makeChannel();
        QSharedPointer<VirtualChannel> wa = va->makeChannel();
        QSharedPointer<VirtualChannel> vb = b->takeChannel();
        QSharedPointer<VirtualChannel> wb = vb->takeChannel();
        QVERIFY(wb);

        QList<QByteArray> received;
        int nullTakes = 0;
        CoroutineGroup waiters;
        // a and wa each get a blocked recvPacket and a blocked takeChannel. wa is listed twice, so
        // it gets two of each.
        for (const QSharedPointer<DataChannel> &c : { QSharedPointer<DataChannel>(a), QSharedPointer<DataChannel>(wa),
                                                     QSharedPointer<DataChannel>(wa) }) {
            waiters.spawn([&received, c] { received << c->recvPacket(); });
            waiters.spawn([&nullTakes, c] { nullTakes += c->takeChannel().isNull() ? 1 : 0; });
        }
        // Lets every waiter start blocking before the abort.
        Coroutine::msleep(0);
        // Aborting the root must wake waiters on nested channels too.
        a->abort();
        waiters.joinall();
        // Every waiter woke with an empty packet or a null channel.
        QCOMPARE(received, QList<QByteArray>() << QByteArray() << QByteArray() << QByteArray());
        QCOMPARE(nullTakes, 3);
        // The abort reaches va and wa with UserShutdown, and all three then refuse queued sends
        // and new channels.
        for (const QSharedPointer<DataChannel> &c : { QSharedPointer<DataChannel>(a), QSharedPointer<DataChannel>(va),
                                                     QSharedPointer<DataChannel>(wa) }) {
            QVERIFY(c->isBroken());
            QCOMPARE(c->error(), DataChannel::UserShutdown);
            QVERIFY(!c->sendPacketAsync("x"));
            QVERIFY(!c->makeChannel());
        }
        QCOMPARE(va->maxPayloadSize(), 1400u);
        // The peer learns through the stream, and so do its sub-channels.
        QCOMPARE(wb->recvPacket(), QByteArray());
        QCOMPARE(b->error(), DataChannel::ReceivingError);
        QCOMPARE(vb->error(), DataChannel::ReceivingError);
        QCOMPARE(wb->error(), DataChannel::ReceivingError);
        // The first error stays.
        a->abort();
        b->abort();
        QCOMPARE(b->error(), DataChannel::ReceivingError);
        // toString shows the name ("unamed" when unset), the error string, the capacity (1024 by
        // default) and the queue size.
        QCOMPARE(a->toString(), QStringLiteral("<SocketChannel (name = unamed, error = Programmer shutdown channel "
                                               "manually., capacity = 1024, queue_size = 0)>"));
    });
}

// A large packet for a virtual channel is read in several steps; the
// channel may be aborted while the rest is on its way. Its reader has been
// told the channel ended and must not get the packet after all.
void tst_DataChannel::packetCompletedAfterAbortIsDropped()
{
    runInCoroutine([&] {
        MemoryPair pair = MemorySocket::makePair();
        QSharedPointer<SocketChannel> channel(new SocketChannel(pair.first, PositivePole));
        // The raw peer makes channel 0xffffffff, the first number a negative pole hands out.
        const QByteArray made = QByteArray::fromHex("00000005" "00000000" "01" "ffffffff");
        QCOMPARE(pair.second->sendall(made), made.size());
        QSharedPointer<VirtualChannel> sub = channel->takeChannel();
        QVERIFY(sub);
        const QByteArray packet(40000, 'p');
        // Outer header: length 4 + 40000 and channel 0xffffffff. Then comes inner channel 1,
        // carrying the sub-channel's data.
        QByteArray frame(12, Qt::Uninitialized);
        qToBigEndian<quint32>(quint32(4 + packet.size()), frame.data());
        qToBigEndian<quint32>(0xffffffffu, frame.data() + 4);
        qToBigEndian<quint32>(1u, frame.data() + 8);
        frame += packet;
        // Only half the frame is sent now, so the packet is still incomplete when the sub-channel
        // is aborted.
        const int half = frame.size() / 2;
        QCOMPARE(pair.second->sendall(frame.left(half)), half);
        // The receiving loop takes the first half and waits for the rest.
        while (pair.first->pendingBytes() > 0)
            Coroutine::msleep(0);
        // Aborted between the two halves.
        sub->abort();
        QCOMPARE(pair.second->sendall(frame.mid(half)), frame.size() - half);
        while (pair.first->pendingBytes() > 0)
            Coroutine::msleep(0);
        // One more yield lets the receiving loop finish handling the completed frame.
        Coroutine::msleep(0);
        // Nothing was queued for the aborted sub-channel, and the parent stays healthy.
        QCOMPARE(sub->receivingQueueSize(), 0u);
        QCOMPARE(sub->recvPacket(), QByteArray());
        QVERIFY(!channel->isBroken());
    });
}

void tst_DataChannel::destroyingVirtualChannelTellsPeer()
{
    runInCoroutine([&] {
        MemoryPair pair = MemorySocket::makePair();
        QSharedPointer<SocketChannel> a(new SocketChannel(pair.first, PositivePole));
        QSharedPointer<SocketChannel> b(new SocketChannel(pair.second, NegativePole));
        QSharedPointer<VirtualChannel> va = a->makeChannel();
        QSharedPointer<VirtualChannel> wa = va->makeChannel();
        QSharedPointer<VirtualChannel> vb = b->takeChannel();
        QSharedPointer<VirtualChannel> wb = vb->takeChannel();
        QVERIFY(wb);
        // Queued but not sent yet: dropped with the channel, reported false.
        QVERIFY(wa->sendPacketAsync("never seen"));
        // wa's abort reaches the peer: wb ends with RemotePeerClosedError while its parent vb
        // lives on.
        wa->abort();
        QCOMPARE(wb->recvPacket(), QByteArray());
        QCOMPARE(wb->error(), DataChannel::RemotePeerClosedError);
        QVERIFY(!vb->isBroken());

        // Dropping the last reference to va destroys it. That closes vb and, with it, the nested
        // wb.
        va.clear();
        QCOMPARE(vb->recvPacket(), QByteArray());
        QCOMPARE(vb->error(), DataChannel::RemotePeerClosedError);
        QCOMPARE(wb->error(), DataChannel::RemotePeerClosedError);

        // The root link is unaffected by virtual channels ending.
        QVERIFY(a->sendPacket("parent goes on"));
        QCOMPARE(b->recvPacket(), QByteArray("parent goes on"));
        QVERIFY(!a->isBroken() && !b->isBroken());

        // A channel taken from a peer that ends before it was taken.
        QSharedPointer<VirtualChannel> early = a->makeChannel();
        early.clear();
        QVERIFY(a->sendPacket("after"));
        QCOMPARE(b->recvPacket(), QByteArray("after"));
        // After the destroy, b no longer holds that channel as pending.
        QVERIFY(b->takeChannel(3).isNull());
    });
}

void tst_DataChannel::takeChannelByNumberKeepsOthersInOrder()
{
    runInCoroutine([&] {
        MemoryPair pair = MemorySocket::makePair();
        QSharedPointer<SocketChannel> channel(new SocketChannel(pair.first, NegativePole));
        // Number 7 is never made, so taking it by number must fail.
        pair.second->sendall(command(Make, 5) + command(Make, 6) + command(Make, 8) + command(Make, 9)
                             + frame(1, "marker"));
        QCOMPARE(channel->recvPacket(), QByteArray("marker"));
        // Each Make is answered by a 13-byte Made with the same number.
        QCOMPARE(pair.second->recvall(4 * 13),
                 command(Made, 5) + command(Made, 6) + command(Made, 8) + command(Made, 9));
        QVERIFY(channel->takeChannel(7).isNull());
        // Taking 8 by number leaves 5, 6 and 9 pending in the order they arrived.
        QCOMPARE(channel->takeChannel(8)->channelNumber(), 8u);
        QList<quint32> rest;
        for (int i = 0; i < 3; ++i)
            rest << channel->takeChannel()->channelNumber();
        QCOMPARE(rest, QList<quint32>() << 5 << 6 << 9);
        QVERIFY(!channel->isBroken());
    });
}

void tst_DataChannel::pendingChannelsAreCapped()
{
    runInCoroutine([&] {
        MemoryPair pair = MemorySocket::makePair();
        QSharedPointer<SocketChannel> channel(new SocketChannel(pair.first, NegativePole));
        // The pending-channel limit this test expects.
        const int cap = 4096;
        QByteArray flood;
        // Makes numbers 2 through cap + 3, two more than fit.
        for (int i = 0; i < cap + 2; ++i)
            flood += command(Make, quint32(2 + i));
        // A made-answer for a channel nobody made is refused too.
        pair.second->sendall(flood + command(Made, 99999) + frame(1, "marker"));
        QCOMPARE(channel->recvPacket(), QByteArray("marker"));
        QByteArray expected;
        for (int i = 0; i < cap; ++i)
            expected += command(Made, quint32(2 + i));
        // The two overflowing makes (4098 and 4099) and the unmatched Made 99999 are each answered
        // with Destroy, after all 4096 Made answers.
        expected += command(Destroy, quint32(2 + cap)) + command(Destroy, quint32(3 + cap)) + command(Destroy, 99999);
        QVERIFY(pair.second->recvall(expected.size()) == expected);
        QVERIFY(!channel->isBroken());
        // Taking one makes room again.
        QCOMPARE(channel->takeChannel()->channelNumber(), 2u);
        pair.second->sendall(command(Make, 100000) + frame(1, "marker"));
        QCOMPARE(channel->recvPacket(), QByteArray("marker"));
        QVERIFY(channel->takeChannel(100000));
    });
}

void tst_DataChannel::unknownExceptionAbortsChannel_data()
{
    QTest::addColumn<bool>("inRead");
    QTest::newRow("receiving loop") << true;
    QTest::newRow("sending loop") << false;
}

void tst_DataChannel::unknownExceptionAbortsChannel()
{
    QFETCH(bool, inRead);
    runInCoroutine([&] {
        MemoryPair pair = MemorySocket::makePair();
        // The memory socket is set to throw on its read or on its write.
        if (inRead)
            pair.first->throwOnRead();
        else
            pair.first->throwOnWrite();
        QSharedPointer<SocketChannel> channel(new SocketChannel(pair.first, PositivePole));
        // With a throwing write the send fails.
        if (!inRead)
            QVERIFY(!channel->sendPacket("boom"));
        QCOMPARE(channel->recvPacket(), QByteArray());
        // An exception in either loop ends the channel with UnknownError.
        QCOMPARE(channel->error(), DataChannel::UnknownError);
        QCOMPARE(channel->errorString(), QStringLiteral("Caught unknown error."));
    });
}

void tst_DataChannel::settersKeepTheirLimits()
{
    runInCoroutine([&] {
        MemoryPair pair = MemorySocket::makePair();
        QSharedPointer<SocketChannel> channel(new SocketChannel(pair.first, PositivePole));
        // Defaults: 65536 for the whole packet and 1400 for the payload hint.
        QCOMPARE(channel->maxPacketSize(), 65536u);
        QCOMPARE(channel->payloadSizeHint(), 1400u);
        QTest::ignoreMessage(QtWarningMsg, "the max packet size of DataChannel should not lesser than 64.");
        // A value below 64 is refused with a warning and leaves the setting as it was.
        channel->setMaxPacketSize(32);
        QCOMPARE(channel->maxPacketSize(), 65536u);
        // 1000 gives a 992-byte payload after the 8-byte header. The hint, 1400 until now, is cut
        // down to 992.
        channel->setMaxPacketSize(1000);
        QCOMPARE(channel->maxPayloadSize(), 992u);
        QCOMPARE(channel->payloadSizeHint(), 992u);
        // Zero restores the 65536 default, while the hint keeps 992.
        channel->setMaxPacketSize(0);
        QCOMPARE(channel->maxPacketSize(), 65536u);
        QTest::ignoreMessage(QtWarningMsg, "the payload size hint of DataChannel should not lesser than 64.");
        // A hint under 64 is refused with a warning, so it stays at 992.
        channel->setPayloadSizeHint(10);
        QCOMPARE(channel->payloadSizeHint(), 992u);
        // Zero restores the 1400 default hint. 100000 is clamped to the 65528 maximum payload.
        channel->setPayloadSizeHint(0);
        QCOMPARE(channel->payloadSizeHint(), 1400u);
        channel->setPayloadSizeHint(100000);
        QCOMPARE(channel->payloadSizeHint(), 65528u);

        // Timeout: 0 restores 10 s, and values under 1 s become 1 s. Interval: values under 0.2 s
        // become 0.2 s.
        channel->setKeepaliveTimeout(0);
        QCOMPARE(channel->keepaliveTimeout(), 10.0f);
        channel->setKeepaliveTimeout(0.3f);
        QCOMPARE(channel->keepaliveTimeout(), 1.0f);
        channel->setKeepaliveTimeout(2.5f);
        QCOMPARE(channel->keepaliveTimeout(), 2.5f);
        channel->setKeepaliveInterval(0.05f);
        QCOMPARE(channel->keepaliveInterval(), 0.2f);
        channel->setKeepaliveInterval(3);
        QCOMPARE(channel->keepaliveInterval(), 3.0f);

        channel->setName(QStringLiteral("link"));
        channel->setCapacity(10);
        QCOMPARE(channel->toString(),
                 QStringLiteral("<SocketChannel (name = link, error = , capacity = 10, queue_size = 0)>"));
        // A new virtual channel takes the parent's capacity, 10. Its packet size is the parent's
        // 65528 maximum payload, of which 4 bytes go to the inner channel number.
        QSharedPointer<VirtualChannel> v = channel->makeChannel();
        QCOMPARE(v->capacity(), 10u);
        QCOMPARE(v->maxPacketSize(), 65524u + 4u);
        QVERIFY(v->toString().startsWith(QLatin1String("<VirtualChannel (name = unamed")));
        // connection() returns the same stream the channel was built on.
        QCOMPARE(channel->connection(), QSharedPointer<SocketLike>(pair.first));
    });
}

void tst_DataChannel::streamViewOfChannel()
{
    runInCoroutine([&] {
        MemoryPair pair = MemorySocket::makePair();
        QSharedPointer<SocketChannel> a(new SocketChannel(pair.first, PositivePole));
        QSharedPointer<SocketChannel> b(new SocketChannel(pair.second, NegativePole));
        QSharedPointer<VirtualChannel> va = a->makeChannel();
        QSharedPointer<VirtualChannel> vb = b->takeChannel();
        // asSocketLike presents a virtual channel as a stream. Both addresses read datachannel+
        // followed by the underlying stream's scheme, host and port.
        QSharedPointer<SocketLike> sa = asSocketLike(va);
        QSharedPointer<SocketLike> sb = asSocketLike(vb);
        QCOMPARE(sa->localAddressURI(), QStringLiteral("datachannel+memory://127.0.0.1:1"));
        QCOMPARE(sb->peerAddressURI(), QStringLiteral("datachannel+memory://127.0.0.1:1"));
        QCOMPARE(sa->localPort(), quint16(1));
        // Server-side calls all fail on this stream view.
        QVERIFY(!sa->listen(1) && !sa->bind(0, Socket::DefaultForPlatform) && !sa->accept());

        // Sends go in packets of at most the payload hint.
        const QByteArray data = packetOf(5000, 1);
        // sendall splits 5000 bytes into packets no larger than the payload hint, 1400 by default,
        // so the first packet the peer reads is 1400 bytes.
        QCOMPARE(sa->sendall(data), 5000);
        QCOMPARE(vb->recvPacket().size(), int(va->payloadSizeHint()));
        // send writes a single packet and reports only the bytes that packet took.
        QCOMPARE(sa->send(data), int(va->payloadSizeHint()));
        // A zero-size read with no buffer returns -1.
        QCOMPARE(sa->recv(nullptr, 0), -1);

        QVERIFY(vb->sendPacket("hello"));
        QVERIFY(vb->sendPacket(" world"));
        char buf[4];
        // Reads cross packet boundaries: 4 bytes from "hello", then 7 bytes covering "o" and "
        // world".
        QCOMPARE(sa->recv(buf, 4), 4);
        QCOMPARE(QByteArray(buf, 4), QByteArray("hell"));
        QCOMPARE(sa->recvall(7), QByteArray("o world"));
        QVERIFY(vb->sendPacket("tail"));
        vb->abort();
        // After the peer aborts, data already sent still drains. recvall returns the 4 bytes that
        // are left, short of the 100 asked for.
        QCOMPARE(sa->recvall(100), QByteArray("tail"));
        // recv then reports end of stream with 0, and the view turns invalid.
        QCOMPARE(sa->recv(buf, 4), 0);
        QVERIFY(!sa->isValid());
        sb->close();
        QVERIFY(vb->isBroken());
    });
}

// Entry point that runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(tst_DataChannel)
#include "tst_data_channel.moc"
