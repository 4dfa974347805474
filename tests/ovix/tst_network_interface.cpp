/*
 * Tests the network-interface layer in two halves: pure value logic and the live system. The value
 * half covers how Netmask converts between mask addresses and prefix lengths, how
 * NetworkAddressEntry keeps its fields consistent, and how NetworkInterfaceManager::postProcess
 * fills in broadcast and DNS eligibility on a hand-built NetworkInterfacePrivate. The live half
 * reads the machine's own interfaces: it expects a loopback interface and compares allAddresses()
 * with an independent getifaddrs() reading. Each *_data function supplies rows that its test of
 * the same name reads back with QFETCH.
 */
#include <QtTest/QtTest>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include "ovix/network_interface_p.h"

using namespace ovix;

// Every private slot is run by QtTest in declaration order, and each *_data slot runs once before
// its test to build the row table.
class tst_NetworkInterface : public QObject
{
    Q_OBJECT
private slots:
    void netmaskFromAddress_data();
    void netmaskFromAddress();
    void prefixLengthBounds_data();
    void prefixLengthBounds();
    void netmaskOfOtherFamilyIsDropped();
    void broadcastFromPrefix_data();
    void broadcastFromPrefix();
    void downInterfaceEntriesAreDnsIneligible();
    void entryEqualityAndLifetime();
    void loopbackIsListed();
    void indexAndNameConversions();
    void allAddressesMatchGetifaddrs();
    void debugOutput();
};

void tst_NetworkInterface::netmaskFromAddress_data()
{
    QTest::addColumn<QString>("mask");
    QTest::addColumn<int>("prefix");
    QTest::newRow("/24") << "255.255.255.0" << 24;
    QTest::newRow("/0") << "0.0.0.0" << 0;
    QTest::newRow("/32") << "255.255.255.255" << 32;
    QTest::newRow("/17") << "255.255.128.0" << 17;
    QTest::newRow("/31") << "255.255.255.254" << 31;
    QTest::newRow("gap") << "255.0.255.0" << -1;
    QTest::newRow("bad partial") << "255.255.129.0" << -1;
    QTest::newRow("set after partial") << "255.254.1.0" << -1;
    // The IPv6 rows apply the same rule over 128 bits: ffc0:: is ten leading ones, and ffff::1 has
    // a one after a run of zeros, so it has no prefix.
    QTest::newRow("v6 /64") << "ffff:ffff:ffff:ffff::" << 64;
    QTest::newRow("v6 /10") << "ffc0::" << 10;
    QTest::newRow("v6 /128") << "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff" << 128;
    QTest::newRow("v6 gap") << "ffff::1" << -1;
}

// Checks both directions: a valid mask reads back as the same address for its own family, while a
// rejected mask leaves the netmask holding nothing.
void tst_NetworkInterface::netmaskFromAddress()
{
    QFETCH(QString, mask);
    QFETCH(int, prefix);
    const HostAddress address(mask);
    Netmask netmask;
    netmask.setAddress(address);
    QCOMPARE(netmask.prefixLength(), prefix);
    QCOMPARE(netmask.isValid(), prefix >= 0);
    // Asking with the mask's own protocol matters, because the netmask answers only for the family
    // it was set from.
    if (prefix >= 0)
        QVERIFY(netmask.address(address.protocol()) == address);
    else
        QVERIFY(netmask.address(address.protocol()).isNull());
}

// Valid lengths are 0 to 32 for IPv4 and up to 128 for IPv6. AnyIPProtocol is rejected even with
// an in-range length such as 8.
void tst_NetworkInterface::prefixLengthBounds_data()
{
    QTest::addColumn<int>("protocol");
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("valid");
    QTest::newRow("v4 0") << int(HostAddress::IPv4Protocol) << 0 << true;
    QTest::newRow("v4 32") << int(HostAddress::IPv4Protocol) << 32 << true;
    QTest::newRow("v4 33") << int(HostAddress::IPv4Protocol) << 33 << false;
    QTest::newRow("v4 -1") << int(HostAddress::IPv4Protocol) << -1 << false;
    QTest::newRow("v6 128") << int(HostAddress::IPv6Protocol) << 128 << true;
    QTest::newRow("v6 129") << int(HostAddress::IPv6Protocol) << 129 << false;
    QTest::newRow("any") << int(HostAddress::AnyIPProtocol) << 8 << false;
}

void tst_NetworkInterface::prefixLengthBounds()
{
    QFETCH(int, protocol);
    QFETCH(int, length);
    QFETCH(bool, valid);
    Netmask netmask;
    netmask.setPrefixLength(HostAddress::NetworkLayerProtocol(protocol), length);
    QCOMPARE(netmask.isValid(), valid);
    // This holds in every row, valid ones included, so a query for AnyIPProtocol never yields a
    // mask.
    QVERIFY(netmask.address(HostAddress::AnyIPProtocol).isNull());
}

// The entry keeps its netmask consistent with its IP's family. An IPv6 mask on an IPv4 entry does
// not keep the earlier /8; it clears the prefix to -1 and the mask to null.
void tst_NetworkInterface::netmaskOfOtherFamilyIsDropped()
{
    NetworkAddressEntry entry;
    entry.setIp(HostAddress("10.0.0.1"));
    entry.setNetmask(HostAddress("255.0.0.0"));
    QCOMPARE(entry.prefixLength(), 8);
    entry.setNetmask(HostAddress("ffff::"));
    QCOMPARE(entry.prefixLength(), -1);
    QVERIFY(entry.netmask().isNull());
}

void tst_NetworkInterface::broadcastFromPrefix_data()
{
    QTest::addColumn<QString>("ip");
    QTest::addColumn<int>("prefix");
    QTest::addColumn<QString>("broadcast");
    QTest::newRow("/24") << "192.168.1.10" << 24 << "192.168.1.255";
    QTest::newRow("loopback /8") << "127.0.0.1" << 8 << "127.255.255.255";
    QTest::newRow("/32") << "10.1.2.3" << 32 << "10.1.2.3";
    QTest::newRow("/0") << "10.1.2.3" << 0 << "255.255.255.255";
    QTest::newRow("no prefix") << "10.1.2.3" << -1 << "";
    QTest::newRow("ipv6") << "fd00::2" << 64 << "";
}

void tst_NetworkInterface::broadcastFromPrefix()
{
    QFETCH(QString, ip);
    QFETCH(int, prefix);
    QFETCH(QString, broadcast);
    // The interface is marked up and running, so postProcess derives the missing broadcast and
    // leaves DNS eligibility unknown.
    NetworkInterfacePrivate iface;
    iface.name = QStringLiteral("test0");
    iface.flags = NetworkInterface::IsUp | NetworkInterface::IsRunning;
    NetworkAddressEntry entry;
    entry.setIp(HostAddress(ip));
    entry.setPrefixLength(prefix);
    iface.addressEntries << entry;
    NetworkInterfaceManager::postProcess(&iface);
    QCOMPARE(iface.addressEntries.at(0).broadcast().toString(), broadcast);
    QCOMPARE(iface.addressEntries.at(0).dnsEligibility(), NetworkAddressEntry::DnsEligibilityUnknown);
}

// No flags are set, so the interface counts as down, and postProcess marks its entries
// DnsIneligible.
void tst_NetworkInterface::downInterfaceEntriesAreDnsIneligible()
{
    NetworkInterfacePrivate iface;
    iface.name = QStringLiteral("test0");
    NetworkAddressEntry entry;
    entry.setIp(HostAddress("10.0.0.1"));
    entry.setPrefixLength(8);
    entry.setBroadcast(HostAddress("10.0.0.9"));
    iface.addressEntries << entry;
    NetworkInterfaceManager::postProcess(&iface);
    QCOMPARE(iface.addressEntries.at(0).dnsEligibility(), NetworkAddressEntry::DnsIneligible);
    // A broadcast the system reported is kept.
    QCOMPARE(iface.addressEntries.at(0).broadcast().toString(), QStringLiteral("10.0.0.9"));
}

// Equality ignores DNS eligibility but does compare the broadcast.
void tst_NetworkInterface::entryEqualityAndLifetime()
{
    NetworkAddressEntry a;
    a.setIp(HostAddress("10.0.0.1"));
    a.setPrefixLength(8);
    NetworkAddressEntry b = a;
    QVERIFY(a == b);
    b.setDnsEligibility(NetworkAddressEntry::DnsEligible);
    QVERIFY(a == b);
    b.setBroadcast(HostAddress("10.255.255.255"));
    QVERIFY(a != b);

    // An entry with no lifetime set counts as permanent, and its lifetime as not known.
    QVERIFY(!a.isLifetimeKnown());
    QVERIFY(a.isPermanent());
    // The arguments are 60 s preferred and 120 s valid, so right after the call the validity
    // deadline is still more than 60000 ms away.
    a.setAddressLifetime(QDeadlineTimer(60000), QDeadlineTimer(120000));
    QVERIFY(a.isLifetimeKnown());
    QVERIFY(!a.isPermanent());
    QVERIFY(a.validityLifetime().remainingTime() > 60000);
    // Clearing restores the unknown state, with both deadlines back to forever.
    a.clearAddressLifetime();
    QVERIFY(!a.isLifetimeKnown());
    QVERIFY(a.preferredLifetime().isForever());
}

// Returns the first interface flagged as loopback, or a default-constructed, invalid interface
// when none is flagged; callers catch that case with isValid().
static NetworkInterface loopback()
{
    const QList<NetworkInterface> all = NetworkInterface::allInterfaces();
    for (const NetworkInterface &iface : all) {
        if (iface.flags() & NetworkInterface::IsLoopBack)
            return iface;
    }
    return NetworkInterface();
}

void tst_NetworkInterface::loopbackIsListed()
{
    const NetworkInterface lo = loopback();
    QVERIFY(lo.isValid());
    QVERIFY(lo.index() > 0);
    QCOMPARE(lo.type(), NetworkInterface::Loopback);
    QVERIFY(lo.flags() & NetworkInterface::IsUp);
    QVERIFY(lo.flags() & NetworkInterface::CanBroadcast);
    QVERIFY(lo.maximumTransmissionUnit() > 0);
    QCOMPARE(lo.humanReadableName(), lo.name());
    bool sawV4 = false;
    for (const NetworkAddressEntry &entry : lo.addressEntries()) {
        if (entry.ip() == HostAddress(HostAddress::LocalHost)) {
            sawV4 = true;
            QCOMPARE(entry.prefixLength(), 8);
            QCOMPARE(entry.broadcast().toString(), QStringLiteral("127.255.255.255"));
        } else if (entry.ip().protocol() == HostAddress::IPv6Protocol) {
            QVERIFY(entry.broadcast().isNull());
        }
    }
    QVERIFY(sawV4);
}

// Name-to-index conversion also accepts decimal text as an index, so "42" gives 42 even if no such
// interface exists. An unknown name or an empty string gives 0, and an unknown index comes back as
// its own decimal text.
void tst_NetworkInterface::indexAndNameConversions()
{
    const NetworkInterface lo = loopback();
    QVERIFY(lo.isValid());
    QCOMPARE(NetworkInterface::interfaceIndexFromName(lo.name()), lo.index());
    QCOMPARE(NetworkInterface::interfaceNameFromIndex(lo.index()), lo.name());
    QCOMPARE(NetworkInterface::interfaceFromName(lo.name()).index(), lo.index());
    // interfaceFromName resolves numeric text through the index, so the loopback's index as a
    // string finds the loopback itself.
    QCOMPARE(NetworkInterface::interfaceFromName(QString::number(lo.index())).name(), lo.name());
    QCOMPARE(NetworkInterface::interfaceFromIndex(lo.index()).name(), lo.name());
    QCOMPARE(NetworkInterface::interfaceIndexFromName(QString()), 0);
    QCOMPARE(NetworkInterface::interfaceIndexFromName(QStringLiteral("42")), 42);
    QCOMPARE(NetworkInterface::interfaceIndexFromName(QStringLiteral("no-such-if0")), 0);
    QCOMPARE(NetworkInterface::interfaceNameFromIndex(987654), QStringLiteral("987654"));
    QVERIFY(!NetworkInterface::interfaceFromName(QStringLiteral("no-such-if0")).isValid());
    QVERIFY(!NetworkInterface::interfaceFromIndex(987654).isValid());
    QVERIFY(!NetworkInterface().isValid());
}

// getifaddrs() is an independent reading of the same system tables.
void tst_NetworkInterface::allAddressesMatchGetifaddrs()
{
    // Builds the expected list from IPv4 and IPv6 addresses only, taken only from interfaces that
    // are both up and running. Entries with no address, or of other families, are skipped.
    ifaddrs *list = nullptr;
    QCOMPARE(getifaddrs(&list), 0);
    QList<HostAddress> expected;
    for (ifaddrs *i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6))
            continue;
        if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_RUNNING))
            continue;
        expected << HostAddress(i->ifa_addr);
    }
    // freeifaddrs releases the list before the comparison, because the HostAddress values already
    // hold copies of the addresses.
    freeifaddrs(list);
    // Containment alone would let allAddresses report extra addresses; the size comparison rules
    // those out.
    const QList<HostAddress> ours = NetworkInterface::allAddresses();
    for (const HostAddress &address : expected)
        QVERIFY2(ours.contains(address), qPrintable(address.toString()));
    QCOMPARE(ours.size(), expected.size());
}

// QDebug writing into a QString adds a space after each streamed item, which is why the expected
// texts end in a space.
void tst_NetworkInterface::debugOutput()
{
    NetworkAddressEntry entry;
    entry.setIp(HostAddress("192.168.1.10"));
    entry.setPrefixLength(24);
    entry.setBroadcast(HostAddress("192.168.1.255"));
    QString text;
    QDebug(&text) << entry;
    // The netmask shown is derived from prefix 24, and fields that hold nothing are left out of
    // the text, as the bare ::1 entry shows.
    QCOMPARE(text, QStringLiteral("(address = 192.168.1.10, netmask = 255.255.255.0, broadcast = 192.168.1.255) "));

    NetworkAddressEntry bare;
    bare.setIp(HostAddress("::1"));
    text.clear();
    QDebug(&text) << bare;
    QCOMPARE(text, QStringLiteral("(address = ::1) "));

    NetworkInterfacePrivate *p = new NetworkInterfacePrivate;
    p->name = QStringLiteral("eth9");
    p->hardwareAddress = QStringLiteral("02:FC:00:00:00:01");
    p->flags = NetworkInterface::IsUp | NetworkInterface::CanMulticast;
    p->addressEntries << entry;
    // The QSharedDataPointer takes ownership of p, so the test never deletes it.
    const NetworkInterface iface = NetworkInterfaceManager::wrap(QSharedDataPointer<NetworkInterfacePrivate>(p));
    text.clear();
    QDebug(&text) << iface;
    QCOMPARE(text, QStringLiteral("NetworkInterface(name = eth9, hardware address = 02:FC:00:00:00:01, flags = IsUp "
                                  "CanMulticast , entries = ((address = 192.168.1.10, netmask = 255.255.255.0, "
                                  "broadcast = 192.168.1.255)))\n "));
}

// Runs the tests without creating an application object.
QTEST_APPLESS_MAIN(tst_NetworkInterface)
#include "tst_network_interface.moc"
