/*
 * Checks that linkMtu and linkUdpPayloadSize resolve a local/peer address pair to the loopback
 * link. The expected MTU is read separately from the kernel with an ioctl on a short-lived
 * datagram socket. Each data row gives the two addresses, whether a link should be found, and the
 * header bytes the payload size subtracts. Pairs that can't be resolved must give 0 from both
 * calls.
 */
#include <QtTest/QtTest>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include "ovix/link_mtu.h"

using namespace ovix;

namespace {

// The loopback interface's MTU straight from the kernel, by its name.
int loopbackMtu()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    ifreq request;
    // The request is zeroed and at most IFNAMSIZ - 1 bytes are copied, so ifr_name stays
    // NUL-terminated.
    std::memset(&request, 0, sizeof(request));
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    const int mtu = ::ioctl(fd, SIOCGIFMTU, &request) == 0 ? request.ifr_mtu : -1;
    ::close(fd);
    return mtu;
}

} // namespace

class tst_LinkMtu : public QObject
{
    Q_OBJECT
private slots:
    void linkSizes_data();
    void linkSizes();
};

void tst_LinkMtu::linkSizes_data()
{
    QTest::addColumn<HostAddress>("local");
    QTest::addColumn<HostAddress>("peer");
    QTest::addColumn<bool>("known");
    // headers is 28 for IPv4 (a 20-byte IP header plus an 8-byte UDP header) and 48 for IPv6 (40
    // plus 8).
    QTest::addColumn<int>("headers");

    const HostAddress v4(QStringLiteral("127.0.0.1"));
    const HostAddress v6(QStringLiteral("::1"));
    QTest::newRow("loopback") << v4 << v4 << true << 28;
    // A socket bound to every address: the route to the peer tells.
    QTest::newRow("wildcard, loopback peer") << HostAddress(HostAddress::AnyIPv4) << v4 << true << 28;
    QTest::newRow("null local, other loopback peer") << HostAddress() << HostAddress(QStringLiteral("127.0.0.2"))
                                                     << true << 28;
    QTest::newRow("v6 loopback") << v6 << v6 << true << 48;
    QTest::newRow("v6 wildcard, loopback peer") << HostAddress(HostAddress::AnyIPv6) << v6 << true << 48;
    // An IPv4-mapped peer is expected to use the IPv4 route, so 28 is subtracted even though the
    // local side is the IPv6 wildcard.
    QTest::newRow("v4-mapped peer") << HostAddress(HostAddress::AnyIPv6) << HostAddress(QStringLiteral("::ffff:127.0.0.1"))
                                    << true << 28;
    // TEST-NET-1 is held by no interface of this machine.
    QTest::newRow("address of no interface") << HostAddress(QStringLiteral("192.0.2.1")) << v4 << false << 28;
    QTest::newRow("no peer either") << HostAddress(HostAddress::AnyIPv4) << HostAddress() << false << 28;
    QTest::newRow("wildcard peer") << HostAddress(HostAddress::AnyIPv4) << HostAddress(HostAddress::AnyIPv4) << false << 28;
}

void tst_LinkMtu::linkSizes()
{
    QFETCH(HostAddress, local);
    QFETCH(HostAddress, peer);
    QFETCH(bool, known);
    QFETCH(int, headers);

    const int mtu = loopbackMtu();
    // Requiring more than 1500 keeps a matching result from being confused with a common
    // Ethernet-sized value.
    QVERIFY(mtu > 1500);
    if (known) {
        QCOMPARE(linkMtu(local, peer), mtu);
        QCOMPARE(linkUdpPayloadSize(local, peer), mtu - headers);
    } else {
        QCOMPARE(linkMtu(local, peer), 0);
        QCOMPARE(linkUdpPayloadSize(local, peer), 0);
    }
}

QTEST_GUILESS_MAIN(tst_LinkMtu)
#include "tst_link_mtu.moc"
