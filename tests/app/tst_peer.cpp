/*
 * Runs pairs of VelmorPeer instances on loopback and checks discovery, linking, delivery of text,
 * images and files, and the time limits and cleanup around them. Machine wraps one peer with short
 * link limits and fast announcements, and records every item its incoming signal reports; tests
 * reach the internals through d() and discovery(). Links form either from announcements
 * (announceTo sets the other machine's port as an extra known peer) or from direct
 * tryToConnectPeer dials, and startBoth over "kcp" kills each tcp_serve so only a KCP dial can
 * succeed. Waits go through ovixtest::runLoopUntil bounded by Patience, and blocking socket work
 * runs inside ovixtest::runInCoroutine. After each test, cleanup runs OVIX_VERIFY_CLEAN.
 */
#include <QtCore/QDataStream>
#include <QtCore/QDirIterator>
#include <QtCore/QScopeGuard>
#include <QtTest/QtTest>
#include "gui_test_main.h"
#include "app/discovery_p.h"
#include "app/peer_p.h"
#include "common/coroutine_check.h"
#include "ovix/io_utils.h"
#include "ovix/tst_kcp_relay.h"
#include "ovix/socket.h"
#include "velrpc/peer.h"
#include "velrpc/rpc.h"
#include "velrpc/senddir.h"
#include "velrpc/sendfile.h"

namespace {

// Every machine binds here and every dial goes here.
const ovix::HostAddress Loopback(QStringLiteral("127.0.0.1"));
// Bounds a wait that would otherwise hang; a loaded machine takes its time.
const int Patience = 60000;

// Builds an announcement with every header field set freely: a 2-byte magic, a 1-byte version and
// a 4-byte length, all big-endian, then the name bytes raw. length may therefore disagree with the
// name actually appended. With a 36-byte name the result is 2 + 1 + 4 + 36 = 43 bytes.
QByteArray datagram(quint16 magic, quint8 version, quint32 length, const QByteArray &name)
{
    QByteArray bytes;
    QDataStream ds(&bytes, QIODevice::WriteOnly);
    ds.setByteOrder(QDataStream::BigEndian);
    ds << magic << version << length;
    ds.writeRawData(name.constData(), name.size());
    return bytes;
}

// One machine of the group on loopback: its own port, announcements only to
// the addresses a test lists, short link time limits.
struct Machine
{
    // The connected lambda captures this and appends every item, Incoming and Outgoing alike, to
    // items, so a Machine must stay in place while its peer lives.
    explicit Machine(const QByteArray &name)
        : name(QString::fromLatin1(name))
        , peer(new VelmorPeer(name, 0))
    {
        // A refused handshake (another password) ends at the link time limit.
        d()->linkTimeout = 2.0f;
        // Of two links made at once, the second closes after this.
        d()->retiringGrace = 0.5f;
        // Frequent announcements keep the wait for a link short.
        discovery()->interval = 0.05f;
        QObject::connect(peer.data(), &VelmorPeer::incoming, [this](const CopyPaste &item) { items.append(item); });
    }
    // Members are destroyed in reverse order, so items would go before peer; dropping the peer
    // first means a late incoming signal cannot write into a destroyed list.
    ~Machine() { peer.clear(); }

    VelmorPeerPrivate *d() { return VelmorPeerPrivate::get(peer.data()); }
    VelmorDiscoveryPrivate *discovery() { return VelmorDiscoveryPrivate::get(d()->discovery.data()); }
    void announceTo(Machine &other)
    {
        // Reads the other machine's port now, so it is called only after that machine has started;
        // with broadcasts off, this address is where announcements go.
        peer->setExtraKnownPeers({ qMakePair(Loopback, other.peer->getPort()) });
    }
    // Items are matched by timestamp and direction, the pair the model treats as identity; the
    // text is not compared.
    bool hasItem(const QDateTime &timestamp, CopyPaste::Direction direction) const
    {
        for (const CopyPaste &item : items) {
            if (item.timestamp == timestamp && item.direction == direction)
                return true;
        }
        return false;
    }

    QString name;
    QSharedPointer<VelmorPeer> peer;
    QList<CopyPaste> items;
};

// Starts both machines. Over "kcp" their TCP servers end, so only a KCP dial
// can link them.
bool startBoth(Machine &a, Machine &b, const QString &scheme)
{
    // Short-circuits: if a fails to start, b is never started.
    if (!a.peer->start() || !b.peer->start())
        return false;
    if (scheme == QLatin1String("kcp")) {
        a.d()->operations->kill(QStringLiteral("tcp_serve"));
        b.d()->operations->kill(QStringLiteral("tcp_serve"));
    }
    return true;
}

// Outgoing, as the clipboard hands items to outgoing; forced marks an explicit send that
// automaticFiltersAndForcedSends shows passing the automatic filter.
CopyPaste textItem(const QString &text, const QDateTime &timestamp, bool forced = false)
{
    CopyPaste item;
    item.direction = CopyPaste::Outgoing;
    item.timestamp = timestamp;
    item.mimeType = TextType;
    item.text = text;
    item.forced = forced;
    return item;
}

// A fixed base time plus n milliseconds, so tests name their items by small distinct numbers and
// find them again with hasItem or findItem.
QDateTime stamp(int n)
{
    return QDateTime(QDate(2026, 12, 15), QTime(8, 0, 0, 0)).addMSecs(n);
}

// A link counts only when each side lists the other by name.
bool linked(Machine &a, Machine &b)
{
    return a.peer->hasPeer(b.name) && b.peer->hasPeer(a.name);
}

}  // namespace

class TestPeer : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    // Runs after each test; deliveriesEndAtTheirTimeLimit relies on it to check that a delivery
    // stopped mid-wait leaves nothing behind.
    void cleanup() { OVIX_VERIFY_CLEAN(); }

    void addressesAndPasswords_data();
    void addressesAndPasswords();
    void announcementBytes();
    void refusedAnnouncements_data();
    void refusedAnnouncements();
    void filterTakesOnlyItsOwnDatagrams();
    void oneEntryPerSender();
    void machinesLinkAndDeliver_data();
    void machinesLinkAndDeliver();
    void kcpDatagramsFitAFrame_data();
    void kcpDatagramsFitAFrame();
    void oneDeliveryPerMachineOverTwoLinks();
    void simultaneousDialsKeepOneLink_data();
    void simultaneousDialsKeepOneLink();
    void deliveriesEndAtTheirTimeLimit();
    void automaticFiltersAndForcedSends();
    void nothingRecordedWithoutLinks();
    void callersTimeLimitIsKept_data();
    void callersTimeLimitIsKept();
    void oversizeImageRefusedUnread();
    void passwordChangeClosesLinksThatComeBack();
    void filesLandInTheCache();
    void retiredLinkServesItsCallToTheEnd();
    void failedTransferLeavesNothing_data();
    void failedTransferLeavesNothing();
    void cleanerTakesOnlyOldMarkedFolders();
    void providerPaths_data();
    void providerPaths();
};

void TestPeer::initTestCase()
{
    // Nothing leaves loopback: broadcasts are not sent at all.
    VelmorDiscoveryPrivate::broadcastTargetsOverride = [] { return QList<ovix::HostAddress>(); };
}

void TestPeer::addressesAndPasswords_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("password");
    QTest::newRow("empty") << QString() << true;
    // isPassword allows up to 18 characters from ASCII letters, digits and marks: this row passes,
    // the next adds "_" and fails on length alone, since "_" itself passes in the marks row.
    QTest::newRow("18 allowed") << QStringLiteral("Abc123!@#$%^&*()-=") << true;
    QTest::newRow("19 allowed") << QStringLiteral("Abc123!@#$%^&*()-=_") << false;
    // Only the first 18 marks are taken, to stay within the limit.
    QTest::newRow("marks") << QStringLiteral("_+,./<>?;:'[]{}~\\|\"`") .left(18) << true;
    // A blank or a non-ASCII letter is enough to fail; the empty string counts as a password.
    QTest::newRow("blank") << QStringLiteral("hunter 2") << false;
    QTest::newRow("non-ascii") << QStringLiteral("pässword") << false;
}

void TestPeer::addressesAndPasswords()
{
    QFETCH(QString, text);
    QFETCH(bool, password);
    QCOMPARE(isPassword(text), password);
    // An IPv6 host is bracketed so its colons do not run into the port.
    QCOMPARE(makeAddress("kcp", ovix::HostAddress(QStringLiteral("fe80::1")), 7951), QStringLiteral("kcp://[fe80::1]:7951"));
    QCOMPARE(makeAddress("tcp", Loopback, 7951), QStringLiteral("tcp://127.0.0.1:7951"));
}

void TestPeer::announcementBytes()
{
    // A UUID without braces gives the 36-character name announcements usually carry.
    const QByteArray name = QUuid::createUuid().toString(QUuid::WithoutBraces).toLatin1();
    Machine machine(name);
    QByteArray received;
    // The UDP listener and its blocking recvfrom run inside a coroutine.
    ovixtest::runInCoroutine([&] {
        ovix::Socket listener(ovix::HostAddress::IPv4Protocol, ovix::Socket::UdpSocket);
        QVERIFY(listener.bind(Loopback, 0));
        // The listener becomes the only extra known peer before start, so the first announcement
        // lands there.
        machine.peer->setExtraKnownPeers({ qMakePair(Loopback, listener.localPort()) });
        QVERIFY(machine.peer->start());
        char buf[128];
        ovix::HostAddress from;
        quint16 fromPort = 0;
        const qint32 n = listener.recvfrom(buf, sizeof(buf), &from, &fromPort);
        QVERIFY(n > 0);
        received = QByteArray(buf, n);
        // Announcements leave from the peer's own port, the one other tests dial.
        QCOMPARE(fromPort, machine.peer->getPort());
        machine.peer->stop();
    });
    // The 7 header bytes plus the 36-byte name make 43.
    QCOMPARE(received.size(), 43);
    QCOMPARE(received.left(7), QByteArray::fromHex("1f0f0100000024"));
    QCOMPARE(received.mid(7), name);
}

void TestPeer::refusedAnnouncements_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("remembered");
    // The rows change one field at a time from the header that the last two rows show being
    // accepted.
    const QByteArray other(36, 'b');
    QTest::newRow("short") << QByteArray::fromHex("1f0f01") << "got invalid discovery packet." << false;
    QTest::newRow("magic") << datagram(7950, 1, 36, other) << "got datagram with bad magic number: 7950" << false;
    QTest::newRow("version 2") << datagram(7951, 2, 36, other) << "version 2 is unknown." << false;
    QTest::newRow("length 65") << datagram(7951, 1, 65, QByteArray(65, 'c')) << "got datagram with bad uuid length: 65"
                               << false;
    QTest::newRow("name cut short") << datagram(7951, 1, 36, QByteArray(20, 'd')) << "got invalid discovery packet."
                                    << false;
    QTest::newRow("empty name") << datagram(7951, 1, 0, QByteArray()) << "got datagram with empty uuid." << false;
    // Matches the receiving machine's own 36 'a' name: dropped without a log line.
    QTest::newRow("own name") << datagram(7951, 1, 36, QByteArray(36, 'a')) << QString() << false;
    // Names of 36 and 64 bytes are kept; 65 is too long.
    QTest::newRow("length 64") << datagram(7951, 1, 64, QByteArray(64, 'e')) << QString() << true;
    QTest::newRow("36 characters") << datagram(7951, 1, 36, other) << QString() << true;
}

void TestPeer::refusedAnnouncements()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, line);
    QFETCH(bool, remembered);
    Machine machine(QByteArray(36, 'a'));
    // ignoreMessage also makes the line required: the test fails if it is never logged.
    if (!line.isEmpty())
        QTest::ignoreMessage(QtInfoMsg, qPrintable(line));
    // Nobody answers at this port: the dial a new name causes fails quickly.
    machine.d()->discovery->handleDiscoveryRequest(bytes, Loopback, 9);
    // An accepted announcement stores the sender and starts one dial; the wait after it lets that
    // dial end, so cleanup finds nothing running.
    QCOMPARE(machine.discovery()->knownPeers.size(), remembered ? 1 : 0);
    QCOMPARE(machine.d()->dialing.size(), remembered ? 1 : 0);
    QVERIFY(ovixtest::runLoopUntil([&] { return machine.d()->dialing.isEmpty(); }, Patience));
}

// filter returns whether discovery takes a datagram arriving on the shared KCP socket; the others
// are left for KCP itself.
void TestPeer::filterTakesOnlyItsOwnDatagrams()
{
    Machine machine(QByteArray(36, 'a'));
    VelmorKcpSocket *socket = machine.discovery()->kcpSocket.data();
    ovix::HostAddress address = Loopback;
    quint16 port = 9;
    struct Case
    {
        QByteArray bytes;
        bool taken;
    } cases[] = {
        { QByteArray::fromHex("cd1f0f00"), true },
        { QByteArray::fromHex("1f0f02"), true },
        { QByteArray::fromHex("0100000000"), false },
        { QByteArray::fromHex("cd1f"), false },
    };
    // Taken datagrams are consumed even when they are not valid announcements, and one of them
    // logs this line.
    QTest::ignoreMessage(QtInfoMsg, "got invalid discovery packet.");
    for (Case &c : cases) {
        // filter takes the size by pointer, so each row gets its own copy.
        qint32 size = c.bytes.size();
        QCOMPARE(socket->filter(c.bytes.data(), &size, &address, &port), c.taken);
    }
    // No row, taken or not, adds a known peer.
    QVERIFY(machine.discovery()->knownPeers.isEmpty());
}

void TestPeer::oneEntryPerSender()
{
    Machine machine(QByteArray(36, 'a'));
    // Fifty different names, all from Loopback port 9, still leave one entry and one dial: entries
    // are kept per sender address, not per name.
    for (int i = 0; i < 50; ++i) {
        const QByteArray name = QUuid::createUuid().toString(QUuid::WithoutBraces).toLatin1();
        machine.d()->discovery->handleDiscoveryRequest(datagram(7951, 1, 36, name), Loopback, 9);
    }
    QCOMPARE(machine.discovery()->knownPeers.size(), 1);
    QCOMPARE(machine.d()->dialing.size(), 1);
    QVERIFY(ovixtest::runLoopUntil([&] { return machine.d()->dialing.isEmpty(); }, Patience));
}

void TestPeer::machinesLinkAndDeliver_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::newRow("tcp") << QStringLiteral("tcp");
    // With the TCP port closed the KCP attempt makes the link.
    QTest::newRow("kcp") << QStringLiteral("kcp");
}

void TestPeer::machinesLinkAndDeliver()
{
    QFETCH(QString, scheme);
    Machine a(QByteArray(36, 'a'));
    Machine b(QByteArray(36, 'b'));
    QVERIFY(startBoth(a, b, scheme));
    a.announceTo(b);
    QVERIFY(ovixtest::runLoopUntil([&] { return linked(a, b); }, Patience));
    // The link's address shows which scheme made it.
    QVERIFY(a.d()->rpc->get(b.name)->address().startsWith(scheme + QLatin1String("://")));
    // Announcements go on; hearing a linked machine again dials nothing. The
    // other side may still be in its own first dial (over "kcp" its TCP try
    // waits out the link time limit), so wait for both to settle first.
    QVERIFY(ovixtest::runLoopUntil([&] { return a.d()->dialing.isEmpty() && b.d()->dialing.isEmpty(); },
                                   Patience));
    // b hears a again from a's own port; with the link up, no dial starts.
    b.d()->discovery->handleDiscoveryRequest(datagram(7951, 1, 36, a.name.toLatin1()), Loopback, a.peer->getPort());
    QVERIFY(b.d()->dialing.isEmpty());
    // Both may have dialled at once; one link stays.
    QVERIFY(ovixtest::runLoopUntil([&] { return a.d()->rpc->getAll(b.name).size() == 1
                                              && b.d()->rpc->getAll(a.name).size() == 1; }, Patience));

    // Text, both ways, shown once on each side.
    a.peer->outgoing(textItem(QStringLiteral("from a"), stamp(1)));
    // a records an Outgoing item only after a delivery succeeds, so once it appears b must already
    // hold the Incoming copy.
    QVERIFY(ovixtest::runLoopUntil([&] { return a.hasItem(stamp(1), CopyPaste::Outgoing); }, Patience));
    QVERIFY(b.hasItem(stamp(1), CopyPaste::Incoming));
    QCOMPARE(b.items.last().text, QStringLiteral("from a"));
    b.peer->outgoing(textItem(QStringLiteral("from b"), stamp(2)));
    QVERIFY(ovixtest::runLoopUntil([&] { return a.hasItem(stamp(2), CopyPaste::Incoming); }, Patience));

    // An image streams beside its call.
    CopyPaste image;
    image.direction = CopyPaste::Outgoing;
    image.timestamp = stamp(3);
    image.mimeType = ImageType;
    image.image = QByteArray(200000, 'x');
    a.peer->outgoing(image);
    QVERIFY(ovixtest::runLoopUntil([&] { return b.hasItem(stamp(3), CopyPaste::Incoming); }, Patience));
    // A 200000-byte image must arrive byte for byte.
    QCOMPARE(b.items.last().image, image.image);
    QVERIFY(ovixtest::runLoopUntil([&] { return a.hasItem(stamp(3), CopyPaste::Outgoing); }, Patience));

    // The same time again is refused, and nothing new is recorded.
    QVERIFY(!b.d()->stub->pasteText(stamp(1), QStringLiteral("again")));
    // A time is the instant it names, whatever zone it is written in.
    QVERIFY(!b.d()->stub->pasteText(stamp(1).toUTC(), QStringLiteral("again")));
    QVERIFY(!b.d()->stub->pasteText(stamp(1).toOffsetFromUtc(-7200), QStringLiteral("again")));
    // findItem needs the exact instant: one millisecond earlier is not found.
    QVERIFY(!b.peer->findItem(stamp(1).addMSecs(-1)));
    QVERIFY(a.peer->findItem(stamp(1)));
    const int before = a.items.size();
    // a already holds stamp(1) as Outgoing, so sending it again records nothing more, even when
    // checked at once.
    a.peer->outgoing(textItem(QStringLiteral("from a"), stamp(1)));
    QCOMPARE(a.items.size(), before);
}

void TestPeer::kcpDatagramsFitAFrame_data()
{
    // The UDP payload the link's interface carries in one frame (0: the
    // interface cannot be told; -1: ask the machine, whose loopback carries
    // far more than a LAN frame).
    QTest::addColumn<int>("payload");
    QTest::addColumn<int>("largest");
    // Payloads at or above the largest segment used are taken as given; 0 and the tiny 100 both
    // fall back to 1401.
    QTest::newRow("ethernet") << 1472 << 1472;
    QTest::newRow("jumbo frames") << 8972 << 8972;
    QTest::newRow("unknown interface") << 0 << 1401;
    QTest::newRow("interface claiming tiny frames") << 100 << 1401;
    QTest::newRow("loopback") << -1 << -1;
}

void TestPeer::kcpDatagramsFitAFrame()
{
    // A relay sees every datagram of the link. A 300 kB image each way fills
    // the segments to the largest size the link allows.
    QFETCH(int, payload);
    QFETCH(int, largest);
    // Only rows of 0 or more override; -1 keeps the machine's own answer.
    if (payload >= 0)
        VelmorPeerPrivate::linkPayloadOverride = [payload](const ovix::HostAddress &, const ovix::HostAddress &) {
            return payload;
        };
    // The guard clears the override even when a check fails and returns early, so later tests see
    // the real interface.
    auto restore = qScopeGuard([] { VelmorPeerPrivate::linkPayloadOverride = nullptr; });
    Machine a(QByteArray(36, 'a'));
    Machine b(QByteArray(36, 'b'));
    QVERIFY(a.peer->start());
    QVERIFY(b.peer->start());
    // a dials the relay's port instead of b's, so every datagram of the link passes the relay and
    // is measured.
    kcptest::Relay relay(b.peer->getPort(), 7);
    a.peer->tryToConnectPeer(b.name, Loopback, relay.port());
    QVERIFY(ovixtest::runLoopUntil([&] { return linked(a, b); }, Patience));
    QVERIFY(a.d()->rpc->get(b.name)->address().startsWith(QLatin1String("kcp://")));

    CopyPaste image;
    image.direction = CopyPaste::Outgoing;
    image.mimeType = ImageType;
    image.image = QByteArray(300000, 'x');
    image.timestamp = stamp(5);
    a.peer->outgoing(image);
    image.timestamp = stamp(6);
    b.peer->outgoing(image);
    QVERIFY(ovixtest::runLoopUntil([&] { return b.hasItem(stamp(5), CopyPaste::Incoming)
                                              && a.hasItem(stamp(6), CopyPaste::Incoming); }, Patience));
    // For loopback it is enough that segments grew past an Ethernet payload.
    if (largest >= 0)
        QCOMPARE(relay.largest, largest);
    else
        QVERIFY2(relay.largest > 1472, QByteArray::number(relay.largest));
}

// Global, because qInstallMessageHandler needs a plain function, so the handler lambda can capture
// nothing.
QStringList refusals;

void TestPeer::oneDeliveryPerMachineOverTwoLinks()
{
    Machine a(QByteArray(36, 'a'));
    Machine b(QByteArray(36, 'b'));
    QVERIFY(a.peer->start());
    QVERIFY(b.peer->start());
    // Both dial at once: two links join the same two machines, and here
    // both stay.
    a.d()->keepOneLinkPerMachine = false;
    b.d()->keepOneLinkPerMachine = false;
    a.peer->tryToConnectPeer(b.name, Loopback, b.peer->getPort());
    b.peer->tryToConnectPeer(a.name, Loopback, a.peer->getPort());
    QVERIFY(ovixtest::runLoopUntil([&] { return a.d()->rpc->getAll(b.name).size() == 2
                                              && b.d()->rpc->getAll(a.name).size() == 2; }, Patience));
    // The operation count with both links up and nothing in flight; the delivery is over once the
    // count drops back to it.
    const int idle = a.d()->operations->size();

    // A second delivery to b would be refused on both links and say so.
    refusals.clear();
    // Installed only around the delivery, and the previous handler is restored before any check,
    // so a failing QVERIFY cannot leave this one in place.
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) {
        if (text.startsWith(QLatin1String("can not paste to:")))
            refusals.append(text);
    });
    a.peer->outgoing(textItem(QStringLiteral("once"), stamp(7)));
    const bool done = ovixtest::runLoopUntil([&] { return a.hasItem(stamp(7), CopyPaste::Outgoing)
                                                     && a.d()->operations->size() <= idle; }, Patience);
    qInstallMessageHandler(previous);
    QVERIFY(done);
    QVERIFY(b.hasItem(stamp(7), CopyPaste::Incoming));
    // No refusal line at all: b took the item once, and the second link never tried again.
    QCOMPARE(refusals, QStringList());
}

void TestPeer::simultaneousDialsKeepOneLink_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::newRow("tcp") << QStringLiteral("tcp");
    QTest::newRow("kcp") << QStringLiteral("kcp");
}

void TestPeer::simultaneousDialsKeepOneLink()
{
    QFETCH(QString, scheme);
    Machine a(QByteArray(36, 'a'));
    Machine b(QByteArray(36, 'b'));
    QVERIFY(startBoth(a, b, scheme));
    // Counts taken before dialling, used to tell when both attempts are over.
    const int idleA = a.d()->operations->size();
    const int idleB = b.d()->operations->size();
    int handshakes = 0;
    // newPeer fires once per finished handshake on each side, so two dials make four.
    const QMetaObject::Connection ca = QObject::connect(a.d()->rpc.data(), &velrpc::Rpc::newPeer, [&] { ++handshakes; });
    const QMetaObject::Connection cb = QObject::connect(b.d()->rpc.data(), &velrpc::Rpc::newPeer, [&] { ++handshakes; });
    a.peer->tryToConnectPeer(b.name, Loopback, b.peer->getPort());
    b.peer->tryToConnectPeer(a.name, Loopback, a.peer->getPort());
    // Every attempt over: two handshakes done on each side.
    QVERIFY(ovixtest::runLoopUntil([&] { return handshakes >= 4 && a.d()->operations->size() <= idleA
                                              && b.d()->operations->size() <= idleB; }, Patience));
    // Disconnected here because handshakes, a local of this function, is destroyed before the
    // machines whose rpc objects would otherwise still call the lambdas.
    QObject::disconnect(ca);
    QObject::disconnect(cb);
    // One link stays, the one a (the smaller name) dialled: on a it leads to
    // b's own port, on b it comes from elsewhere.
    QVERIFY(ovixtest::runLoopUntil([&] { return a.d()->rpc->getAll(b.name).size() == 1
                                              && b.d()->rpc->getAll(a.name).size() == 1; }, Patience));
    const QString dialled = makeAddress(scheme, Loopback, b.peer->getPort());
    QCOMPARE(a.d()->rpc->get(b.name)->address(), dialled);
    QVERIFY(b.d()->rpc->get(a.name)->address() != makeAddress(scheme, Loopback, a.peer->getPort()));

    // It carries items both ways.
    a.peer->outgoing(textItem(QStringLiteral("from a"), stamp(11)));
    b.peer->outgoing(textItem(QStringLiteral("from b"), stamp(12)));
    QVERIFY(ovixtest::runLoopUntil([&] { return a.hasItem(stamp(11), CopyPaste::Outgoing)
                                              && a.hasItem(stamp(12), CopyPaste::Incoming)
                                              && b.hasItem(stamp(12), CopyPaste::Outgoing); }, Patience));
}

void TestPeer::deliveriesEndAtTheirTimeLimit()
{
    Machine a(QByteArray(36, 'a'));
    Machine b(QByteArray(36, 'b'));
    QVERIFY(a.peer->start());
    QVERIFY(b.peer->start());
    kcptest::Relay relay(b.peer->getPort(), 11);
    a.peer->tryToConnectPeer(b.name, Loopback, relay.port());
    QVERIFY(ovixtest::runLoopUntil([&] { return linked(a, b); }, Patience));
    // a's operation count once linked, before any delivery.
    const int idle = a.d()->operations->size();
    a.d()->deliveryTimeLimit = 0.3f;

    // b hears nothing more: each delivery ends at its own limit, a later
    // one with a shorter limit first, and records nothing.
    relay.holdUp = true;
    a.d()->deliveryTimeLimit = 5.0f;
    a.peer->outgoing(textItem(QStringLiteral("lost"), stamp(8)));
    // Waits until the first delivery is running before the limit changes, so it runs under 5.0.
    QVERIFY(ovixtest::runLoopUntil([&] { return a.d()->operations->size() > idle; }, Patience));
    // The second delivery, started under 0.2, ends first: the count falls by one while the first
    // still waits, its deadline still held.
    a.d()->deliveryTimeLimit = 0.2f;
    a.peer->outgoing(textItem(QStringLiteral("lost too"), stamp(9)));
    QVERIFY(ovixtest::runLoopUntil([&] { return a.d()->operations->size() > idle + 1; }, Patience));
    QVERIFY(ovixtest::runLoopUntil([&] { return a.d()->operations->size() <= idle + 1; }, Patience));
    QCOMPARE(a.d()->deliveryDeadlines.size(), 1);
    // The first delivery ends at its own limit, and its deadline goes with it.
    QVERIFY(ovixtest::runLoopUntil([&] { return a.d()->operations->size() <= idle; }, Patience));
    QVERIFY(a.d()->deliveryDeadlines.isEmpty());
    QVERIFY(!a.peer->findItem(stamp(8)));
    QVERIFY(!a.peer->findItem(stamp(9)));

    // A delivery that makes it in time is not cut short by an earlier limit.
    relay.holdUp = false;
    a.d()->deliveryTimeLimit = 30.0f;
    a.peer->outgoing(textItem(QStringLiteral("arrives"), stamp(10)));
    // A later success does not make the timed-out items appear.
    QVERIFY(ovixtest::runLoopUntil([&] { return a.hasItem(stamp(10), CopyPaste::Outgoing); }, Patience));
    QVERIFY(!a.hasItem(stamp(8), CopyPaste::Outgoing));
    QVERIFY(!a.hasItem(stamp(9), CopyPaste::Outgoing));

    // The service goes while a delivery waits and its check is armed:
    // nothing of either is left behind (the suite's cleanup checks).
    relay.holdUp = true;
    // The test ends with this delivery still waiting; the Machine destructors stop the service,
    // and cleanup checks what remains.
    a.peer->outgoing(textItem(QStringLiteral("never"), stamp(13)));
    QVERIFY(ovixtest::runLoopUntil([&] { return !a.d()->deliveryDeadlines.isEmpty(); }, Patience));
    QVERIFY(a.d()->deliveryCheck != 0);
}

void TestPeer::automaticFiltersAndForcedSends()
{
    Machine a(QByteArray(36, 'a'));
    Machine b(QByteArray(36, 'b'));
    QVERIFY(a.peer->start());
    QVERIFY(b.peer->start());
    a.announceTo(b);
    QVERIFY(ovixtest::runLoopUntil([&] { return linked(a, b); }, Patience));

    // With ignorePassword on, automatic text that isPassword accepts is dropped: "hunter2" never
    // reaches b, "hunter3" goes because it is forced, and the 19-character text fails isPassword
    // and goes.
    a.peer->setIgnorePassword(true);
    a.peer->outgoing(textItem(QStringLiteral("hunter2"), stamp(10)));
    a.peer->outgoing(textItem(QStringLiteral("hunter3"), stamp(11), true));
    a.peer->outgoing(textItem(QStringLiteral("Abc123!@#$%^&*()-=_"), stamp(12)));
    QVERIFY(ovixtest::runLoopUntil([&] { return b.hasItem(stamp(11), CopyPaste::Incoming)
                                              && b.hasItem(stamp(12), CopyPaste::Incoming); }, Patience));
    QVERIFY(!b.hasItem(stamp(10), CopyPaste::Incoming));
    QVERIFY(ovixtest::runLoopUntil([&] { return a.hasItem(stamp(12), CopyPaste::Outgoing); }, Patience));
    // The dropped item is not recorded on a either.
    QVERIFY(!a.peer->findItem(stamp(10)));
}

void TestPeer::nothingRecordedWithoutLinks()
{
    Machine a(QByteArray(36, 'a'));
    // Never started and not linked: outgoing starts no operation and records nothing.
    a.peer->outgoing(textItem(QStringLiteral("lonely"), stamp(20)));
    QVERIFY(a.d()->operations->isEmpty());
    // runLoopUntil gives up after 50 and returns false, which is the expected result here.
    QVERIFY(!ovixtest::runLoopUntil([&] { return !a.items.isEmpty(); }, 50));
    QVERIFY(!a.peer->findItem(stamp(20)));
}

void TestPeer::callersTimeLimitIsKept_data()
{
    QTest::addColumn<bool>("dialling");
    QTest::newRow("handshake") << false;
    QTest::newRow("dialling") << true;
}

void TestPeer::callersTimeLimitIsKept()
{
    QFETCH(bool, dialling);
    // A machine that accepts and never answers, and a link time limit far
    // longer than the caller's own: the caller's runs out first and must
    // reach the caller instead of passing for the link's.
    Machine a(QByteArray(36, 'a'));
    // The link limit is far longer than the caller's, so only the caller's limit can end the
    // attempt.
    a.d()->linkTimeout = 3600.0f;
    // The server socket accepts connections but never answers.
    QScopedPointer<ovix::Socket> silent(ovix::Socket::createServer(Loopback, 0));
    QVERIFY(silent);
    const QString name = QString(36, QLatin1Char('b'));
    bool timedOut = false;
    ovixtest::runInCoroutine([&] {
        try {
            // A scoped limit on this coroutine; running out must surface here as TimeoutException.
            ovix::Timeout limit(0.05f);
            // One row dials through connectTo; the other runs the handshake on a stream that is
            // already open.
            if (dialling) {
                a.d()->connectTo(name, Loopback, silent->localPort());
            } else {
                QSharedPointer<ovix::Socket> stream(ovix::Socket::createConnection(Loopback, silent->localPort()));
                QVERIFY(stream);
                a.peer->handleRequestSync(ovix::asSocketLike(stream), ovix::PositivePole, name,
                                          QStringLiteral("tcp://127.0.0.1:1"));
            }
        } catch (const ovix::TimeoutException &) {
            timedOut = true;
        }
    });
    QVERIFY(timedOut);
    // The attempt is over: the next announcement may dial again.
    QVERIFY(a.d()->connecting.isEmpty());
    silent->close();
}

void TestPeer::oversizeImageRefusedUnread()
{
    Machine a(QByteArray(36, 'a'));
    QSharedPointer<velrpc::RpcFile> file(new velrpc::RpcFile());
    file->setName(QStringLiteral("image.png"));
    // The file has a name and a declared size of 300 MiB but no content, so a refusal can only
    // come from the size.
    file->setSize(300ull * 1024 * 1024);
    QTest::ignoreMessage(QtDebugMsg, "can not receive image data.");
    QVERIFY(!a.d()->stub->pasteImage(stamp(30), file));
    QVERIFY(!a.peer->findItem(stamp(30)));
}

void TestPeer::passwordChangeClosesLinksThatComeBack()
{
    Machine a(QByteArray(36, 'a'));
    Machine b(QByteArray(36, 'b'));
    QVERIFY(a.peer->start());
    QVERIFY(b.peer->start());
    a.announceTo(b);
    QVERIFY(ovixtest::runLoopUntil([&] { return linked(a, b); }, Patience));

    // The password takes effect asynchronously: the test waits until both sides have a cipher, and
    // then until the link is back.
    a.peer->setPassword("secret");
    b.peer->setPassword("secret");
    QVERIFY(ovixtest::runLoopUntil([&] { return a.d()->cipher && b.d()->cipher; }, Patience));
    QVERIFY(ovixtest::runLoopUntil([&] { return linked(a, b); }, Patience));
    a.peer->outgoing(textItem(QStringLiteral("sealed"), stamp(40)));
    QVERIFY(ovixtest::runLoopUntil([&] { return b.hasItem(stamp(40), CopyPaste::Incoming); }, Patience));

    // A machine with another password never links.
    Machine c(QByteArray(36, 'c'));
    // c gets its password before it starts.
    c.peer->setPassword("other");
    QVERIFY(ovixtest::runLoopUntil([&] { return c.d()->cipher; }, Patience));
    QVERIFY(c.peer->start());
    c.announceTo(a);
    // For 1500, neither side may list the other.
    QVERIFY(!ovixtest::runLoopUntil([&] { return c.peer->hasPeer(a.name) || a.peer->hasPeer(c.name); }, 1500));
}

namespace {

void writeFile(const QString &path, const QByteArray &bytes)
{
    // QFile closes on destruction, so the bytes are on disk when writeFile returns.
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

CopyPaste filesItem(const QStringList &paths, const QDateTime &timestamp, bool forced = false)
{
    CopyPaste item;
    item.direction = CopyPaste::Outgoing;
    item.timestamp = timestamp;
    item.mimeType = BinaryType;
    item.files = paths;
    item.forced = forced;
    return item;
}

}  // namespace

void TestPeer::filesLandInTheCache()
{
    QTemporaryDir source;
    QTemporaryDir cache;
    QDir src(source.path());
    // An empty folder, an empty file, a 100000-byte file and a top-level single file cover what
    // the copy must keep.
    QVERIFY(src.mkpath("folder/empty"));
    writeFile(src.filePath("folder/a.txt"), QByteArray(100000, 'a'));
    writeFile(src.filePath("folder/zero"), QByteArray());
    writeFile(src.filePath("single.bin"), QByteArray("one"));
    // More entries than a packet of the channel's default size can list.
    QVERIFY(src.mkpath("folder/many"));
    for (int i = 0; i < 1500; ++i)
        writeFile(src.filePath(QStringLiteral("folder/many/file-with-a-longish-name-%1").arg(i)), QByteArray::number(i));

    Machine a(QByteArray(36, 'a'));
    Machine b(QByteArray(36, 'b'));
    // Only b has a cache, so only b can receive files.
    b.peer->setCacheDir(cache.path());
    QVERIFY(a.peer->start());
    QVERIFY(b.peer->start());
    a.announceTo(b);
    QVERIFY(ovixtest::runLoopUntil([&] { return linked(a, b); }, Patience));

    const QStringList paths { src.filePath("folder"), src.filePath("single.bin") };
    // Over the automatic size limit: not sent unless forced.
    a.peer->setSendFilesSize(0.05f);
    a.peer->outgoing(filesItem(paths, stamp(50)));
    a.peer->outgoing(filesItem(paths, stamp(51), true));
    QVERIFY(ovixtest::runLoopUntil([&] { return b.hasItem(stamp(51), CopyPaste::Incoming); }, Patience));
    QVERIFY(!b.peer->findItem(stamp(50)));
    // A second item of the same second gets a folder of its own.
    a.peer->outgoing(filesItem({ src.filePath("single.bin") }, stamp(52), true));
    QVERIFY(ovixtest::runLoopUntil([&] { return b.hasItem(stamp(52), CopyPaste::Incoming); }, Patience));

    // The first transfer folder is named by the item's time, to the second, in yyyyMMddHHmmss;
    // stamp(52) falls in the same second, so its folder gets "-1" appended.
    const QString first = QDir(cache.path()).filePath(stamp(51).toString("yyyyMMddHHmmss"));
    QStringList files;
    for (const CopyPaste &item : qAsConst(b.items)) {
        if (item.timestamp == stamp(51))
            files = item.files;
    }
    files.sort();
    QCOMPARE(files, QStringList({ first + "/folder", first + "/single.bin" }));
    QFile copied(first + "/folder/a.txt");
    QVERIFY(copied.open(QIODevice::ReadOnly));
    QCOMPARE(copied.readAll(), QByteArray(100000, 'a'));
    QVERIFY(QFileInfo(first + "/folder/empty").isDir());
    QVERIFY(QFileInfo::exists(first + "/folder/zero"));
    // QDir::count includes "." and "..", hence 1500 + 2.
    QCOMPARE(QDir(first + "/folder/many").count(), 1500u + 2);
    // Each transfer folder is marked with velmor.ini, the file the cleaner test writes and reads.
    QVERIFY(QFileInfo::exists(first + "/velmor.ini"));
    QVERIFY(QFileInfo::exists(first + "-1/single.bin"));

    // No cache directory: refused.
    b.peer->setCacheDir(QString());
    a.peer->outgoing(filesItem(paths, stamp(53), true));
    // The text sent after the refused files item gives a point by which that item has been
    // handled.
    a.peer->outgoing(textItem(QStringLiteral("after"), stamp(54)));
    QVERIFY(ovixtest::runLoopUntil([&] { return b.hasItem(stamp(54), CopyPaste::Incoming); }, Patience));
    QVERIFY(ovixtest::runLoopUntil([&] { return a.d()->operations->size() <= 3; }, Patience));
    QVERIFY(!b.peer->findItem(stamp(53)));
    // Leaving the old cache directory cleared it of its transfers.
    QVERIFY(ovixtest::runLoopUntil([&] { return !QFileInfo::exists(first); }, Patience));
    QVERIFY(ovixtest::runLoopUntil([&] { return !b.d()->cleaning; }, Patience));
}

namespace {

// The user's files as the sending side reads them; a file's second read
// first runs `beforeSecondRead`, so a test can act mid-transfer.
class HookedProvider : public VirtualRpcDirFileProvider
{
public:
    QSharedPointer<ovix::FileLike> getFile(const QString &path, QIODevice::OpenMode mode) override
    {
        const QSharedPointer<ovix::FileLike> file = VirtualRpcDirFileProvider::getFile(path, mode);
        // Files are wrapped only when a hook is set and the path ends with hookedName; anything
        // else, null included, comes back as the base provider gives it.
        if (!file || !beforeSecondRead || !path.endsWith(hookedName))
            return file;
        return QSharedPointer<HookedFile>::create(file, beforeSecondRead);
    }

    std::function<void()> beforeSecondRead;
    // The file whose second read calls it.
    QString hookedName;

private:
    class HookedFile : public ovix::FileLike
    {
    public:
        HookedFile(QSharedPointer<ovix::FileLike> file, std::function<void()> hook)
            : file(file)
            , hook(hook)
        {
        }
        qint32 read(char *data, qint32 size) override
        {
            // reads++ == 1 holds on the second call only, so the hook runs once, before that read
            // reaches the file.
            if (reads++ == 1)
                hook();
            return file->read(data, size);
        }
        qint32 write(const char *data, qint32 size) override { return file->write(data, size); }
        void close() override { file->close(); }
        qint64 size() override { return file->size(); }

    private:
        QSharedPointer<ovix::FileLike> file;
        std::function<void()> hook;
        int reads = 0;
    };
};

// The receiving side has begun a file (large ones are written beside the
// receiving, so their bytes may not show yet).
bool beganAFile(const QString &dir)
{
    // Any regular file anywhere below dir counts; folders alone do not.
    QDirIterator it(dir, QDir::Files, QDirIterator::Subdirectories);
    return it.hasNext();
}

}  // namespace

void TestPeer::failedTransferLeavesNothing_data()
{
    QTest::addColumn<QString>("failure");
    QTest::newRow("file vanished") << "vanish";
    QTest::newRow("file shrank") << "shrink";
    QTest::newRow("link cut") << "cut";
}

void TestPeer::failedTransferLeavesNothing()
{
    QFETCH(QString, failure);
    QTemporaryDir source;
    QTemporaryDir cache;
    QDir src(source.path());
    QVERIFY(src.mkpath("folder/inner"));
    writeFile(src.filePath("folder/first.txt"), "arrives whole");
    writeFile(src.filePath("folder/inner/big.bin"), QByteArray(1 << 20, 'b'));

    Machine a(QByteArray(36, 'a'));
    Machine b(QByteArray(36, 'b'));
    b.peer->setCacheDir(cache.path());
    QVERIFY(a.peer->start());
    QVERIFY(b.peer->start());
    a.announceTo(b);
    QVERIFY(ovixtest::runLoopUntil([&] { return linked(a, b); }, Patience));
    const QSharedPointer<velrpc::Peer> link = a.d()->rpc->get(b.name);

    // What a delivery sends, from a tree listed before the failure.
    QSharedPointer<HookedProvider> provider(new HookedProvider());
    provider->addPath(src.filePath("folder"));
    const VirtualRpcDirFileProvider::PopulateResult tree = provider->populate();
    QSharedPointer<velrpc::RpcDir> dir(new velrpc::RpcDir());
    dir->setName(QStringLiteral("paste"));
    dir->setEntries(tree.entries);
    dir->setSize(tree.size);
    if (failure == QLatin1String("vanish")) {
        QVERIFY(QFile::remove(src.filePath("folder/inner/big.bin")));
    } else if (failure == QLatin1String("shrink")) {
        // Shrinks the 1 MiB file to 100000 bytes after it was listed at full size.
        QVERIFY(QFile::resize(src.filePath("folder/inner/big.bin"), 100000));
    } else {
        // The link goes in the middle of the big file, once the other side
        // has begun writing it.
        provider->hookedName = QStringLiteral("big.bin");
        // Polls every 5 until b has begun a file, giving up after Patience, then closes a's end of
        // the link mid-file.
        provider->beforeSecondRead = [&] {
            for (int waited = 0; waited < Patience && !beganAFile(cache.path()); waited += 5)
                ovix::Coroutine::msleep(5);
            link->close();
        };
    }

    bool delivered = true;
    ovixtest::runInCoroutine([&] {
        // readFrom streams the files in a coroutine of its own while this one makes the call; it
        // is killed once the call is over, whatever the outcome.
        QSharedPointer<ovix::Coroutine> sender(ovix::Coroutine::spawn([dir, provider] { dir->readFrom(provider); }));
        try {
            // The call's result, or an RpcException from the cut link, both count as not
            // delivered.
            delivered = link->call(QStringLiteral("velmor.pasteFiles"), stamp(60), QVariant::fromValue(dir)).toBool();
        } catch (const velrpc::RpcException &) {
            delivered = false;
        }
        sender->kill();
    });
    QVERIFY(!delivered);
    // b must remove the partial transfer folder, so the cache ends up empty.
    QVERIFY(ovixtest::runLoopUntil([&] { return QDir(cache.path()).isEmpty(); }, Patience));
    QVERIFY(!b.peer->findItem(stamp(60)));
    QVERIFY(!ovixtest::runLoopUntil([&] { return b.hasItem(stamp(60), CopyPaste::Incoming); }, 50));
}

void TestPeer::cleanerTakesOnlyOldMarkedFolders()
{
    QTemporaryDir cache;
    QDir dir(cache.path());
    Machine a(QByteArray(36, 'a'));
    for (const char *name : { "old", "recent", "mine" })
        QVERIFY(dir.mkdir(name));
    // recent gets the current time as its mark; old gets a mark one hour back written by hand;
    // mine has no mark at all.
    a.peer->writeInformation(QDir(dir.filePath("recent")));
    {
        QSettings old(dir.filePath("old/velmor.ini"), QSettings::IniFormat);
        old.setValue("clean_files/created", QDateTime::currentDateTime().addSecs(-3600));
    }
    a.peer->setDeleteFilesTime(30);
    // Only the folder whose mark is old enough goes; an unmarked folder is never touched.
    ovixtest::runInCoroutine([&] { a.peer->_cleanFiles(dir, false); });
    QVERIFY(!dir.exists("old"));
    QVERIFY(dir.exists("recent"));
    QVERIFY(dir.exists("mine"));

    // Off: nothing goes; a new cache directory clears the old one's marked folders.
    a.peer->setDeleteFilesTime(0);
    ovixtest::runInCoroutine([&] { a.peer->_cleanFiles(dir, false); });
    QVERIFY(dir.exists("recent"));
    // Setting this cache and then another makes this one the old cache, which is cleared of marked
    // folders even with the time limit off.
    a.peer->setCacheDir(cache.path());
    QTemporaryDir other;
    a.peer->setCacheDir(other.path());
    QVERIFY(ovixtest::runLoopUntil([&] { return !dir.exists("recent"); }, Patience));
    QVERIFY(dir.exists("mine"));
}

void TestPeer::providerPaths_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("local");
    // makePath maps a path whose first part is the last part of an added path onto the local path
    // below it. A path below a file, an unknown first part, a ".." step or an empty part gives an
    // empty string.
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("top file") << "f.txt" << "/f.txt";
    QTest::newRow("top dir") << "d" << "/d";
    QTest::newRow("below dir") << "d/x/y" << "/d/x/y";
    QTest::newRow("below file") << "f.txt/x" << QString();
    QTest::newRow("unknown") << "nope" << QString();
    QTest::newRow("up") << "d/../../etc/passwd" << QString();
    QTest::newRow("empty part") << "d//x" << QString();
}

void TestPeer::providerPaths()
{
    QFETCH(QString, path);
    QFETCH(QString, local);
    QTemporaryDir root;
    QVERIFY(QDir(root.path()).mkdir("d"));
    writeFile(QDir(root.path()).filePath("f.txt"), "x");
    VirtualRpcDirFileProvider provider;
    provider.addPath(QDir(root.path()).filePath("d"));
    provider.addPath(QDir(root.path()).filePath("f.txt"));
    provider.addPath(QDir(root.path()).filePath("missing"));
    QCOMPARE(provider.makePath(path), local.isEmpty() ? QString() : root.path() + local);
}

void TestPeer::retiredLinkServesItsCallToTheEnd()
{
    QTemporaryDir source;
    QTemporaryDir cache;
    const QString big = QDir(source.path()).filePath("big.bin");
    // A 64 MiB file keeps the call busy; the test also waits for servedCalls before a dials.
    writeFile(big, QByteArray(64 * 1024 * 1024, 'x'));

    Machine a(QByteArray(36, 'a'));
    Machine b(QByteArray(36, 'b'));
    b.peer->setCacheDir(cache.path());
    // With no grace, only the call in progress can keep the retired link open until the item
    // arrives.
    a.d()->retiringGrace = 0.0f;
    b.d()->retiringGrace = 0.0f;
    QVERIFY(startBoth(a, b, QStringLiteral("tcp")));
    // b (the larger name) dials first: its link is the one retired once a
    // dials too, while b serves a files item on it.
    b.peer->tryToConnectPeer(a.name, Loopback, a.peer->getPort());
    QVERIFY(ovixtest::runLoopUntil([&] { return linked(a, b); }, Patience));
    a.peer->outgoing(filesItem({ big }, stamp(60), true));
    // b is serving a's files call on b's own link when a's dial comes in.
    QVERIFY(ovixtest::runLoopUntil([&] { return !b.d()->servedCalls.isEmpty(); }, Patience));
    a.peer->tryToConnectPeer(b.name, Loopback, b.peer->getPort());
    QVERIFY(ovixtest::runLoopUntil([&] { return !b.d()->retiringLinks.isEmpty(); }, Patience));

    // The call on the retired link still completes, on both sides.
    QVERIFY(ovixtest::runLoopUntil([&] { return a.hasItem(stamp(60), CopyPaste::Outgoing); }, Patience));
    QVERIFY(b.hasItem(stamp(60), CopyPaste::Incoming));
    // Then the retired link goes.
    QVERIFY(ovixtest::runLoopUntil([&] { return a.d()->rpc->getAll(b.name).size() == 1
                                              && b.d()->rpc->getAll(a.name).size() == 1; }, Patience));
}

VELMOR_GUI_TEST_MAIN(TestPeer)
#include "tst_peer.moc"
