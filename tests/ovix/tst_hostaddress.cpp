/*
 * Checks HostAddress against one shared table of address text, against the C library's inet_aton,
 * inet_pton and inet_ntop, and against fixed expectations for special values, equality, family
 * conversion, hashing, classification, subnets and name lookup. The table feeds two data
 * functions. Each row fixes what HostAddress prints for its text, and its third column states
 * whether the C library must read the text the same way. The data-driven slots get their rows from
 * the matching _data function before each run. No application object is created, so nothing here
 * relies on an event loop.
 */
#include <QtTest/QtTest>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <random>
#include "ovix/hostaddress_p.h"

using namespace ovix;

// QtTest runs these private slots in declaration order; each data slot is paired with the slot of
// the same name without the suffix.
class tst_HostAddress : public QObject
{
    Q_OBJECT
private slots:
    void parseAndPrint_data();
    void parseAndPrint();
    void agreesWithLibc_data();
    void agreesWithLibc();
    void printingAgreesWithInetNtop();
    void specialAddresses_data();
    void specialAddresses();
    void strictEquality_data();
    void strictEquality();
    void conversionModes_data();
    void conversionModes();
    void hashIgnoresScopeAndFamilyForm();
    void classification_data();
    void classification();
    void isInSubnet_data();
    void isInSubnet();
    void fromSockaddr();
    void settersDetachCopies();
    void scopeOnlyForIPv6();
    void resolvesLocalNames();
    void emptyNameResolvesToNothing();
};

// Rows: text, what we print for it (empty: must not parse), and the reason
// when the C library reads it otherwise (empty: the C library must agree).
// A documented reason is a rule of ours, and the test checks that the C
// library still disagrees, so a reason cannot go stale.
static void addressCorpus()
{
    // The input text as a user would type it.
    QTest::addColumn<QString>("text");
    // Expected toString() output; an empty value means setAddress must fail and leave the address
    // null.
    QTest::addColumn<QString>("printed");
    QTest::addColumn<QString>("libcDiffers");

    // A default QString; agreesWithLibc treats any empty reason as a demand that the C library
    // give the same verdict and the same printed form.
    const QString same;
    // IPv4, the inet_aton forms.
    QTest::newRow("dotted") << "192.168.1.1" << "192.168.1.1" << same;
    // Both sides accept a trailing space, while a leading one is accepted only by HostAddress.
    QTest::newRow("trailing space") << "192.168.1.1 " << "192.168.1.1" << same;
    QTest::newRow("leading space") << " 192.168.1.1" << "192.168.1.1"
                                   << "white space is simplified away before parsing";
    // 0x7f is 127 and, being the last of two parts, 1 fills the low 24 bits, giving 127.0.0.1.
    QTest::newRow("hex and short") << "0x7f.1" << "127.0.0.1" << same;
    QTest::newRow("octal") << "010.0.0.1" << "8.0.0.1" << same;
    // A single number is the whole 32-bit value: 192*2^24 + 168*2^16 + 1*2^8 + 1 = 3232235777.
    QTest::newRow("one number") << "3232235777" << "192.168.1.1" << same;
    // With two parts the last one fills the low 24 bits, so the 1 lands in the final byte.
    QTest::newRow("two parts") << "10.1" << "10.0.0.1" << same;
    // With three parts the last one fills the low 16 bits: 10.1.2 becomes 10.1.0.2.
    QTest::newRow("three parts") << "10.1.2" << "10.1.0.2" << same;
    QTest::newRow("hex number") << "0xC0A80101" << "192.168.1.1" << same;
    QTest::newRow("zero") << "0" << "0.0.0.0" << same;
    QTest::newRow("all ones") << "255.255.255.255" << "255.255.255.255" << same;
    // 2^32 - 1, the largest single number; the row after it is one more and must fail.
    QTest::newRow("max number") << "4294967295" << "255.255.255.255" << same;
    // 0xffffff is the largest value a 24-bit last part may hold.
    QTest::newRow("24-bit tail") << "1.0xffffff" << "1.255.255.255" << same;
    QTest::newRow("16-bit tail") << "1.2.0xffff" << "1.2.255.255" << same;
    QTest::newRow("octal bytes") << "0377.0377.0377.0377" << "255.255.255.255" << same;
    // From here on each IPv4 row must be rejected by both parsers.
    QTest::newRow("byte too big") << "192.168.1.256" << "" << same;
    QTest::newRow("number too big") << "4294967296" << "" << same;
    QTest::newRow("five parts") << "1.2.3.4.5" << "" << same;
    QTest::newRow("trailing dot") << "1.2.3." << "" << same;
    QTest::newRow("leading dot") << ".1.2.3" << "" << same;
    QTest::newRow("empty part") << "1..2" << "" << same;
    // A leading 0 selects octal, and 8 is not an octal digit.
    QTest::newRow("bad octal") << "08" << "" << same;
    QTest::newRow("bare 0x") << "0x" << "" << same;
    QTest::newRow("junk after space") << "1.2.3.4 junk" << ""
                                      << "nothing may follow the last number";
    QTest::newRow("middle part too big") << "1.256.3" << "" << same;
    QTest::newRow("first part too big") << "256.1" << "" << same;
    // 65536 needs 17 bits but a third part only has 16.
    QTest::newRow("16-bit tail too big") << "1.2.65536" << "" << same;
    QTest::newRow("minus") << "-1" << "" << same;
    QTest::newRow("plus") << "+1" << "" << same;
    // 0x100 is 256, too big for the first byte of a two-part address.
    QTest::newRow("hex byte too big") << "0x100.1" << "" << same;
    QTest::newRow("empty") << "" << "" << same;
    QTest::newRow("letters") << "abc" << "" << same;
    QTest::newRow("exponent") << "1e3" << "" << same;

    // IPv6, RFC 4291 text forms.
    QTest::newRow("unspecified") << "::" << "::" << same;
    QTest::newRow("loopback6") << "::1" << "::1" << same;
    // The zero runs are groups 2-3 (length 2) and groups 5-7 (length 3); only the longer run
    // becomes "::".
    QTest::newRow("two runs") << "1:0:0:2:0:0:0:3" << "1:0:0:2::3" << same;
    // Two runs of length 2 tie, and the first one is compressed.
    QTest::newRow("first run on tie") << "2001:db8:0:0:1:0:0:1" << "2001:db8::1:0:0:1" << same;
    QTest::newRow("zone") << "fe80::1%eth0" << "fe80::1%eth0" << same;
    QTest::newRow("numeric zone") << "fe80::1%2" << "fe80::1%2" << same;
    QTest::newRow("mapped") << "::ffff:1.2.3.4" << "::ffff:1.2.3.4" << same;
    QTest::newRow("compatible") << "::1.2.3.4" << "::1.2.3.4" << same;
    QTest::newRow("upper case") << "2001:DB8::1" << "2001:db8::1" << same;
    QTest::newRow("leading zeros") << "2001:0db8:0000:0000:0000:0000:0000:0001" << "2001:db8::1" << same;
    // A single zero group is printed as 0, never as "::".
    QTest::newRow("trailing gap") << "1:2:3:4:5:6:7::" << "1:2:3:4:5:6:7:0" << same;
    QTest::newRow("leading gap") << "::2:3:4:5:6:7:8" << "0:2:3:4:5:6:7:8" << same;
    QTest::newRow("full with quad") << "1:2:3:4:5:6:1.2.3.4" << "1:2:3:4:5:6:102:304" << same;
    QTest::newRow("gap with quad") << "1::1.2.3.4" << "1::102:304" << same;
    QTest::newRow("single zero group") << "1:0:2:3:4:5:6:7" << "1:0:2:3:4:5:6:7" << same;
    // The mapped prefix keeps the dotted tail even when all its bytes are zero.
    QTest::newRow("mapped zero") << "0:0:0:0:0:ffff:0:0" << "::ffff:0.0.0.0" << same;
    // Groups 7 and 8 hold bytes 0,1,0,2; with everything before them zero, the compatible dotted
    // form is printed.
    QTest::newRow("compat small") << "::1:2" << "::0.1.0.2" << same;
    // With only the last byte set, the compatible form falls back to hex.
    QTest::newRow("last word only") << "::0.0.0.5" << "::5" << same;
    QTest::newRow("third byte only") << "::0.0.1.0" << "::0.0.1.0"
                                     << "a non-zero byte among bytes 12 to 14 prints the dotted form";
    // This prefix is neither mapped nor compatible, so the embedded IPv4 bytes print as hex
    // groups.
    QTest::newRow("nat64") << "64:ff9b::1.2.3.4" << "64:ff9b::102:304" << same;
    QTest::newRow("leading zero in quad") << "::1.2.3.04" << "" << same;
    QTest::newRow("nine groups") << "1:2:3:4:5:6:7:8:9" << "" << same;
    QTest::newRow("two gaps") << "1::2::3" << "" << same;
    QTest::newRow("five digits") << "12345::" << "" << same;
    QTest::newRow("lone leading colon") << ":1::" << "" << same;
    QTest::newRow("lone trailing colon") << "1:" << "" << same;
    QTest::newRow("colon") << ":" << "" << same;
    QTest::newRow("triple colon") << ":::" << "" << same;
    // "::" must stand for at least one zero group, so it cannot be added to eight groups.
    QTest::newRow("gap after eight") << "1:2:3:4:5:6:7:8::" << "" << same;
    QTest::newRow("gap before eight") << "::1:2:3:4:5:6:7:8" << "" << same;
    QTest::newRow("bad hex") << "g::" << "" << same;
    QTest::newRow("short quad") << "::1.2.3" << "" << same;
    QTest::newRow("long quad") << "::1.2.3.4.5" << "" << same;
    QTest::newRow("quad byte too big") << "::256.1.1.1" << "" << same;
    QTest::newRow("quad first") << "1.2.3.4::" << "" << same;
    // A dotted tail takes two groups, so seven groups plus the tail make nine.
    QTest::newRow("quad overflows") << "1:2:3:4:5:6:7:1.2.3.4" << "" << same;
    QTest::newRow("group after quad") << "::ffff:1.2.3.4:5" << "" << same;
    QTest::newRow("hex in quad") << "::0x1.2.3.4" << "" << same;
    // Non-ASCII text must be rejected, not folded into a hex digit.
    QTest::newRow("beyond ascii") << QString::fromUtf8("\xef\xac\x80::1") << "" << same;
}

void tst_HostAddress::parseAndPrint_data()
{
    addressCorpus();
}

void tst_HostAddress::parseAndPrint()
{
    QFETCH(QString, text);
    QFETCH(QString, printed);
    HostAddress address;
    // setAddress reports success and also sets the value; both results are checked against the
    // same row.
    const bool ok = address.setAddress(text);
    QCOMPARE(ok, !printed.isEmpty());
    QCOMPARE(address.isNull(), printed.isEmpty());
    QCOMPARE(address.toString(), printed);
    // The string constructor must agree with setAddress on every row, failures included.
    QCOMPARE(HostAddress(text).toString(), printed);
    if (ok) {
        // What we print parses back to the same address.
        QVERIFY(HostAddress(printed) == address);
        // A colon anywhere in the text, zone rows included, means the IPv6 parser decided the row.
        QCOMPARE(address.protocol(), text.contains(QLatin1Char(':')) ? HostAddress::IPv6Protocol
                                                                     : HostAddress::IPv4Protocol);
    }
}

void tst_HostAddress::agreesWithLibc_data()
{
    addressCorpus();
}

void tst_HostAddress::agreesWithLibc()
{
    QFETCH(QString, text);
    QFETCH(QString, printed);
    QFETCH(QString, libcDiffers);

    // The text is passed to the C library as UTF-8, so the non-ASCII row reaches it as raw bytes.
    const QByteArray raw = text.toUtf8();
    bool libcOk;
    QString libcPrinted;
    if (text.contains(QLatin1Char(':'))) {
        // The zone is ours to split off; inet_pton knows no zones.
        QByteArray body = raw;
        QByteArray zone;
        // The last '%' starts the zone; the zone is cut off before inet_pton and appended
        // unchanged afterwards, so "fe80::1%eth0" is compared as "fe80::1" plus "%eth0".
        const int percent = body.lastIndexOf('%');
        if (percent >= 0) {
            zone = body.mid(percent);
            body.truncate(percent);
        }
        in6_addr a6;
        libcOk = inet_pton(AF_INET6, body.constData(), &a6) == 1;
        if (libcOk) {
            char buf[INET6_ADDRSTRLEN];
            libcPrinted = QString::fromLatin1(inet_ntop(AF_INET6, &a6, buf, sizeof(buf))) + QString::fromUtf8(zone);
        }
    } else {
        in_addr a4;
        // inet_aton returns non-zero on success.
        libcOk = inet_aton(raw.constData(), &a4) != 0;
        if (libcOk) {
            char buf[INET_ADDRSTRLEN];
            libcPrinted = QString::fromLatin1(inet_ntop(AF_INET, &a4, buf, sizeof(buf)));
        }
    }
    // For rows both sides reject, libcPrinted stays empty and equals the empty printed column, so
    // the verdicts alone decide.
    const bool agree = libcOk == !printed.isEmpty() && libcPrinted == printed;
    // A row without a reason must agree; a row with one must still disagree, so the reason stays
    // true.
    if (libcDiffers.isEmpty())
        QVERIFY2(agree, qPrintable(QStringLiteral("libc reads '%1' as '%2'").arg(text, libcPrinted)));
    else
        QVERIFY2(!agree, qPrintable(QStringLiteral("libc now agrees on '%1'; drop the reason").arg(text)));
}

// Random addresses with many zero groups exercise the choice of the run that
// becomes "::". The embedded dotted forms are left to the table above.
void tst_HostAddress::printingAgreesWithInetNtop()
{
    // A fixed seed makes every run draw the same 20000 addresses.
    std::mt19937 rng(4291);
    for (int round = 0; round < 20000; ++round) {
        quint8 bytes[16];
        for (int g = 0; g < 8; ++g) {
            const quint32 r = rng();
            // Three values of the low two bits out of four zero the group, so most addresses have
            // several zero runs of varying length.
            const bool zero = (r & 3) != 0;
            // A group kept non-zero takes bits 8-15 and 16-23 of the draw, so it can still come
            // out as zero when both bytes happen to be 0.
            bytes[2 * g] = zero ? 0 : quint8(r >> 8);
            bytes[2 * g + 1] = zero ? 0 : quint8(r >> 16);
        }
        static const quint8 zeroes[10] = {};
        // If the first ten bytes are zero, the address may print in a mapped or compatible dotted
        // form, which only the table covers.
        if (memcmp(bytes, zeroes, 10) == 0)
            continue;
        char buf[INET6_ADDRSTRLEN];
        const QString libc = QString::fromLatin1(inet_ntop(AF_INET6, bytes, buf, sizeof(buf)));
        // The 16-byte constructor takes the bytes in network order, the same buffer inet_ntop
        // reads.
        const QString ours = HostAddress(bytes).toString();
        QCOMPARE(ours, libc);
        // Each printed form also has to parse back to the address it came from.
        QVERIFY(HostAddress(ours) == HostAddress(bytes));
    }
}

void tst_HostAddress::specialAddresses_data()
{
    QTest::addColumn<int>("special");
    QTest::addColumn<QString>("printed");
    QTest::addColumn<int>("protocol");
    // Null prints nothing and carries no protocol.
    QTest::newRow("Null") << int(HostAddress::Null) << "" << int(HostAddress::UnknownNetworkLayerProtocol);
    QTest::newRow("Broadcast") << int(HostAddress::Broadcast) << "255.255.255.255" << int(HostAddress::IPv4Protocol);
    QTest::newRow("LocalHost") << int(HostAddress::LocalHost) << "127.0.0.1" << int(HostAddress::IPv4Protocol);
    QTest::newRow("LocalHostIPv6") << int(HostAddress::LocalHostIPv6) << "::1" << int(HostAddress::IPv6Protocol);
    QTest::newRow("Any") << int(HostAddress::Any) << "0.0.0.0" << int(HostAddress::AnyIPProtocol);
    QTest::newRow("AnyIPv6") << int(HostAddress::AnyIPv6) << "::" << int(HostAddress::IPv6Protocol);
    QTest::newRow("AnyIPv4") << int(HostAddress::AnyIPv4) << "0.0.0.0" << int(HostAddress::IPv4Protocol);
}

void tst_HostAddress::specialAddresses()
{
    QFETCH(int, special);
    QFETCH(QString, printed);
    QFETCH(int, protocol);
    // Each special value is built from its enum number, then compared back against that enum
    // through operator==.
    const HostAddress address(static_cast<HostAddress::SpecialAddress>(special));
    QCOMPARE(address.toString(), printed);
    QCOMPARE(int(address.protocol()), protocol);
    QVERIFY(address == static_cast<HostAddress::SpecialAddress>(special));
}

void tst_HostAddress::strictEquality_data()
{
    QTest::addColumn<HostAddress>("left");
    QTest::addColumn<HostAddress>("right");
    QTest::addColumn<bool>("equal");
    // The quint32 constructor takes the host-order value 0x01020304, which must equal the text
    // 1.2.3.4.
    QTest::newRow("same v4") << HostAddress("1.2.3.4") << HostAddress(quint32(0x01020304)) << true;
    // Plain == never converts between families, so a mapped address differs from its IPv4 form.
    QTest::newRow("v4 vs mapped") << HostAddress("1.2.3.4") << HostAddress("::ffff:1.2.3.4") << false;
    // The scope id takes no part in equality.
    QTest::newRow("scope ignored") << HostAddress("fe80::1%eth0") << HostAddress("fe80::1%eth1") << true;
    // Any equals only Any, not either family's all-zero address.
    QTest::newRow("Any vs v4 zero") << HostAddress(HostAddress::Any) << HostAddress("0.0.0.0") << false;
    QTest::newRow("Any vs v6 zero") << HostAddress(HostAddress::Any) << HostAddress("::") << false;
    QTest::newRow("Any vs Any") << HostAddress(HostAddress::Any) << HostAddress(HostAddress::Any) << true;
    QTest::newRow("null vs null") << HostAddress() << HostAddress() << true;
    // A null address differs from every parsed address, even 0.0.0.0.
    QTest::newRow("null vs v4") << HostAddress() << HostAddress("0.0.0.0") << false;
    QTest::newRow("different v6") << HostAddress("::1") << HostAddress("::2") << false;
    QTest::newRow("v4 zero vs v6 zero") << HostAddress("0.0.0.0") << HostAddress("::") << false;
}

void tst_HostAddress::strictEquality()
{
    QFETCH(HostAddress, left);
    QFETCH(HostAddress, right);
    QFETCH(bool, equal);
    // Equality is checked both ways round, and != must be its exact complement.
    QCOMPARE(left == right, equal);
    QCOMPARE(right == left, equal);
    QCOMPARE(left != right, !equal);
}

void tst_HostAddress::conversionModes_data()
{
    QTest::addColumn<HostAddress>("v6");
    QTest::addColumn<HostAddress>("v4");
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("equal");
    const HostAddress mapped("::ffff:1.2.3.4"), compat("::1.2.3.4"), one("1.2.3.4");
    QTest::newRow("mapped strict") << mapped << one << int(HostAddress::StrictConversion) << false;
    QTest::newRow("mapped") << mapped << one << int(HostAddress::ConvertV4MappedToIPv4) << true;
    QTest::newRow("compat needs compat") << compat << one << int(HostAddress::ConvertV4MappedToIPv4) << false;
    QTest::newRow("compat") << compat << one << int(HostAddress::ConvertV4CompatToIPv4) << true;
    QTest::newRow("unspecified") << HostAddress("::") << HostAddress("0.0.0.0")
                                 << int(HostAddress::ConvertUnspecifiedAddress) << true;
    // The all-zero pair needs its own flag; the compatible flag does not cover it.
    QTest::newRow("unspecified needs flag") << HostAddress("::") << HostAddress("0.0.0.0")
                                            << int(HostAddress::ConvertV4CompatToIPv4) << false;
    QTest::newRow("localhost") << HostAddress("::1") << HostAddress("127.0.0.1")
                               << int(HostAddress::ConvertLocalHost) << true;
    QTest::newRow("localhost compat is 0.0.0.1") << HostAddress("::1") << HostAddress("127.0.0.1")
                                                 << int(HostAddress::ConvertV4CompatToIPv4) << false;
    QTest::newRow("Any tolerant") << HostAddress("::") << HostAddress(HostAddress::Any)
                                  << int(HostAddress::TolerantConversion) << true;
    // An IPv4 tail under a global prefix is never converted, whatever the mode.
    QTest::newRow("global never") << HostAddress("2001:db8::1.2.3.4") << one
                                  << int(HostAddress::TolerantConversion) << false;
}

void tst_HostAddress::conversionModes()
{
    QFETCH(HostAddress, v6);
    QFETCH(HostAddress, v4);
    QFETCH(int, mode);
    QFETCH(bool, equal);
    // The int from the table is turned back into the flag set.
    const HostAddress::ConversionMode m(mode);
    // Conversion has to be symmetric, so both directions are tested with the same mode.
    QCOMPARE(v6.isEqual(v4, m), equal);
    QCOMPARE(v4.isEqual(v6, m), equal);
}

void tst_HostAddress::hashIgnoresScopeAndFamilyForm()
{
    // The same seed, 7, is used on both sides so the hashes are comparable.
    QCOMPARE(qHash(HostAddress("fe80::1%eth0"), 7), qHash(HostAddress("fe80::1"), 7));
    // Mapped and plain IPv4 hash alike, which lets them share a bucket while == keeps them apart.
    QCOMPARE(qHash(HostAddress("1.2.3.4"), 7), qHash(HostAddress("::ffff:1.2.3.4"), 7));
    QVERIFY(qHash(HostAddress("1.2.3.4"), 7) != qHash(HostAddress("1.2.3.5"), 7));
    QSet<HostAddress> set;
    set << HostAddress("10.0.0.1") << HostAddress(quint32(0x0a000001)) << HostAddress("::1");
    QCOMPARE(set.size(), 2);
    // Mapped and plain IPv4 hash alike but stay distinct elements.
    set << HostAddress("::ffff:10.0.0.1");
    QCOMPARE(set.size(), 3);

    bool ok = false;
    QCOMPARE(HostAddress("::ffff:1.2.3.4").toIPv4Address(&ok), quint32(0x01020304));
    QVERIFY(ok);
    QVERIFY(HostAddress("::ffff:1.2.3.4").isIPv4());
    QVERIFY(HostAddress(HostAddress::Any).isIPv4());
    QVERIFY(HostAddress("::").isIPv4());
    QVERIFY(!HostAddress("::1.2.3.4").isIPv4());
    // A global IPv6 address has no IPv4 form, and ok reports that.
    HostAddress("2001:db8::1").toIPv4Address(&ok);
    QVERIFY(!ok);
}

void tst_HostAddress::classification_data()
{
    QTest::addColumn<HostAddress>("address");
    QTest::addColumn<QString>("kind");
    QTest::newRow("127.0.0.1") << HostAddress("127.0.0.1") << "loopback";
    QTest::newRow("127.255.0.9") << HostAddress("127.255.0.9") << "loopback";
    QTest::newRow("::1") << HostAddress("::1") << "loopback";
    QTest::newRow("224.0.0.1") << HostAddress("224.0.0.1") << "multicast";
    QTest::newRow("ff02::1") << HostAddress("ff02::1") << "multicast";
    QTest::newRow("255.255.255.255") << HostAddress("255.255.255.255") << "broadcast";
    // Only the all-ones address is a broadcast; one below it falls in no listed kind.
    QTest::newRow("255.255.255.254") << HostAddress("255.255.255.254") << "unknown";
    // The reserved 240 block is neither a listed kind nor global.
    QTest::newRow("240.0.0.1") << HostAddress("240.0.0.1") << "unknown";
    // A subnet's broadcast-looking address is still an ordinary global one.
    QTest::newRow("192.168.1.255") << HostAddress("192.168.1.255") << "global";
    QTest::newRow("169.254.1.1") << HostAddress("169.254.1.1") << "linklocal";
    QTest::newRow("fe80::1") << HostAddress("fe80::1") << "linklocal";
    QTest::newRow("fec0::1") << HostAddress("fec0::1") << "sitelocal";
    QTest::newRow("fe00::1") << HostAddress("fe00::1") << "unknown";
    QTest::newRow("fd00::2") << HostAddress("fd00::2") << "uniquelocal";
    QTest::newRow("fc00::1") << HostAddress("fc00::1") << "uniquelocal";
    QTest::newRow("2001:db8::1") << HostAddress("2001:db8::1") << "global";
    QTest::newRow("8.8.8.8") << HostAddress("8.8.8.8") << "global";
    QTest::newRow("0.1.2.3") << HostAddress("0.1.2.3") << "localnet";
    QTest::newRow("0.0.0.0") << HostAddress("0.0.0.0") << "localnet";
    QTest::newRow("::") << HostAddress("::") << "localnet";
    QTest::newRow("::ffff:0.0.0.0") << HostAddress("::ffff:0.0.0.0") << "localnet";
    QTest::newRow("::ffff:127.0.0.1") << HostAddress("::ffff:127.0.0.1") << "loopback";
    // A compatible-looking ::2 is treated as global.
    QTest::newRow("::2") << HostAddress("::2") << "global";
    QTest::newRow("null") << HostAddress() << "unknown";
}

void tst_HostAddress::classification()
{
    QFETCH(HostAddress, address);
    QFETCH(QString, kind);
    QCOMPARE(address.isLoopback(), kind == QLatin1String("loopback"));
    QCOMPARE(address.isMulticast(), kind == QLatin1String("multicast"));
    QCOMPARE(address.isBroadcast(), kind == QLatin1String("broadcast"));
    QCOMPARE(address.isLinkLocal(), kind == QLatin1String("linklocal"));
    QCOMPARE(address.isSiteLocal(), kind == QLatin1String("sitelocal"));
    QCOMPARE(address.isUniqueLocalUnicast(), kind == QLatin1String("uniquelocal"));
    // Site-local and unique-local addresses also count as global; every other kind must not.
    const bool global = kind == QLatin1String("global") || kind == QLatin1String("uniquelocal")
            || kind == QLatin1String("sitelocal");
    QCOMPARE(address.isGlobal(), global);
}

void tst_HostAddress::isInSubnet_data()
{
    QTest::addColumn<HostAddress>("address");
    QTest::addColumn<HostAddress>("subnet");
    QTest::addColumn<int>("prefix");
    QTest::addColumn<bool>("inside");
    QTest::newRow("v4 /24 in") << HostAddress("192.168.1.77") << HostAddress("192.168.1.0") << 24 << true;
    QTest::newRow("v4 /24 out") << HostAddress("192.168.2.77") << HostAddress("192.168.1.0") << 24 << false;
    QTest::newRow("v4 /23 in") << HostAddress("192.168.1.77") << HostAddress("192.168.0.0") << 23 << true;
    // A /0 prefix compares no bits, so any IPv4 address is inside.
    QTest::newRow("v4 /0") << HostAddress("8.8.8.8") << HostAddress("1.0.0.0") << 0 << true;
    // A prefix above 32 is capped to the full address length rather than rejected.
    QTest::newRow("v4 capped") << HostAddress("1.2.3.4") << HostAddress("1.2.3.4") << 99 << true;
    // A negative prefix makes nothing match, even the subnet address itself.
    QTest::newRow("negative") << HostAddress("1.2.3.4") << HostAddress("1.2.3.4") << -1 << false;
    // A mapped address is not inside an IPv4 subnet; families are not converted here.
    QTest::newRow("families differ") << HostAddress("::ffff:1.2.3.4") << HostAddress("1.2.3.0") << 24 << false;
    QTest::newRow("v6 /10 in") << HostAddress("fe80::1") << HostAddress("fe80::") << 10 << true;
    // fe80::/10 covers fe80 to febf: both start with the bits 1111111010, and fec0 differs in the
    // tenth bit.
    QTest::newRow("v6 /10 edge") << HostAddress("febf::1") << HostAddress("fe80::") << 10 << true;
    QTest::newRow("v6 /10 out") << HostAddress("fec0::1") << HostAddress("fe80::") << 10 << false;
    QTest::newRow("v6 /128") << HostAddress("::1") << HostAddress("::1") << 128 << true;
    // ::1 and ::2 end in bits 01 and 10; the first 127 bits already differ at the second-to-last
    // bit.
    QTest::newRow("v6 /127 out") << HostAddress("::1") << HostAddress("::2") << 127 << false;
}

void tst_HostAddress::isInSubnet()
{
    QFETCH(HostAddress, address);
    QFETCH(HostAddress, subnet);
    QFETCH(int, prefix);
    QFETCH(bool, inside);
    QCOMPARE(address.isInSubnet(subnet, prefix), inside);
}

void tst_HostAddress::fromSockaddr()
{
    sockaddr_in6 in6;
    memset(&in6, 0, sizeof(in6));
    in6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "fe80::5", &in6.sin6_addr);
    // A numeric scope id prints after '%' as its decimal number.
    in6.sin6_scope_id = 3;
    const HostAddress v6(reinterpret_cast<sockaddr *>(&in6));
    QCOMPARE(v6.toString(), QStringLiteral("fe80::5%3"));

    sockaddr_in in4;
    memset(&in4, 0, sizeof(in4));
    in4.sin_family = AF_INET;
    // sin_addr is in network order, hence htonl on the host-order loopback value.
    in4.sin_addr.s_addr = htonl(0x7f000001);
    QCOMPARE(HostAddress(reinterpret_cast<sockaddr *>(&in4)).toString(), QStringLiteral("127.0.0.1"));

    sockaddr other;
    memset(&other, 0, sizeof(other));
    other.sa_family = AF_UNIX;
    // The expected warning has to be registered before the constructor that emits it; an
    // unregistered warning fails the test.
    QTest::ignoreMessage(QtWarningMsg, "Unknown address type when get hostname");
    QVERIFY(HostAddress(&other).isNull());
}

void tst_HostAddress::settersDetachCopies()
{
    HostAddress a("10.0.0.1");
    HostAddress b = a;
    QVERIFY(a == b);
    // Changing the copy must leave the original untouched.
    b.setAddress(QStringLiteral("10.0.0.2"));
    QCOMPARE(a.toString(), QStringLiteral("10.0.0.1"));
    QCOMPARE(b.toString(), QStringLiteral("10.0.0.2"));
    HostAddress c = b;
    c.clear();
    QVERIFY(c.isNull());
    QVERIFY(!b.isNull());
    // A failed parse clears the address instead of keeping the old value.
    QVERIFY(!b.setAddress(QStringLiteral("bogus")));
    QVERIFY(b.isNull());
}

void tst_HostAddress::scopeOnlyForIPv6()
{
    HostAddress v4("10.0.0.1");
    // A scope id set on an IPv4 address is dropped and never printed.
    v4.setScopeId(QStringLiteral("eth0"));
    QCOMPARE(v4.scopeId(), QString());
    QCOMPARE(v4.toString(), QStringLiteral("10.0.0.1"));
    HostAddress v6("fe80::1");
    v6.setScopeId(QStringLiteral("lo"));
    QCOMPARE(v6.toString(), QStringLiteral("fe80::1%lo"));
    // A new IPv4 value drops a stale zone.
    v6.setAddress(quint32(0x7f000001));
    QCOMPARE(v6.scopeId(), QString());
}

void tst_HostAddress::resolvesLocalNames()
{
    // A literal must come back as exactly that one address.
    const QList<HostAddress> literal = HostAddress::getHostAddressByName(QStringLiteral("127.0.0.1"));
    QCOMPARE(literal, QList<HostAddress>() << HostAddress(HostAddress::LocalHost));
    const QList<HostAddress> local = HostAddress::getHostAddressByName(QStringLiteral("localhost"));
    // localhost may resolve to either family or both, so either loopback counts.
    QVERIFY(local.contains(HostAddress(HostAddress::LocalHost)) || local.contains(HostAddress(HostAddress::LocalHostIPv6)));
    // Building a set from the list and comparing sizes shows the list holds no duplicates.
    QCOMPARE(QSet<HostAddress>(local.begin(), local.end()).size(), local.size());
}

void tst_HostAddress::emptyNameResolvesToNothing()
{
    // A null name yields an empty list.
    QVERIFY(HostAddress::getHostAddressByName(QString()).isEmpty());
}

QTEST_APPLESS_MAIN(tst_HostAddress)
#include "tst_hostaddress.moc"
