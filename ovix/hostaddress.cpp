/*
 * Converts IPv4 and IPv6 addresses between text and binary form and implements HostAddress on top
 * of its implicitly shared private part. Text enters through HostAddressPrivate::parse, which
 * picks the IPv6 parser when a colon is present and the inet_aton-style IPv4 parser otherwise.
 * Both private setAddress overloads keep the IPv4 value and the 16-byte form in step, and every
 * public setAddress overload also replaces the scope id. Comparison, subnet tests, classification
 * and hashing then read those stored forms, while toString picks the text form by protocol.
 * getHostAddressByName resolves names through getaddrinfo and builds addresses from the returned
 * sockaddrs.
 */
#include "ovix/hostaddress_p.h"

#include <QtCore/QUrl>
#include <QtCore/QSet>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

// The private part keeps both forms at once: `a6` is the 16-byte IPv6 form
// (an IPv4 address other than 0.0.0.0 is stored mapped there), `a` the IPv4
// value, also filled for the IPv4-mapped and unspecified IPv6 addresses, so
// that IPv4 questions never have to look at the protocol.

namespace ovix {

Q_LOGGING_CATEGORY(logHostAddress, "ovix.hostaddress")

static inline int hexValue(ushort c)
{
    // Returns the value of one hex digit in either case, or -1. Callers use the -1 to end a run of
    // digits, and compare the value with the base to reject 8 and 9 in octal.
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// One number of the inet_aton forms: decimal, octal with a leading 0, or
// hexadecimal after 0x. At least one digit; stops at the first non-digit.
static bool parseAtonNumber(const QChar *&p, const QChar *end, quint64 *value)
{
    if (p == end || p->unicode() < '0' || p->unicode() > '9')
        return false;
    int base = 10;
    // A leading 0 picks octal unless an x follows. "0x" with no hex digit after it is rejected,
    // while a lone "0" parses as octal zero.
    if (p->unicode() == '0') {
        if (p + 1 != end && (p[1].unicode() == 'x' || p[1].unicode() == 'X')) {
            base = 16;
            p += 2;
            if (p == end || hexValue(p->unicode()) < 0)
                return false;
        } else {
            base = 8;
        }
    }
    quint64 v = 0;
    for (; p != end; ++p) {
        int digit = hexValue(p->unicode());
        if (digit < 0 || digit >= base)
            break;
        v = v * base + digit;
        // Checked after every digit, so v never grows past 32 bits plus one digit and cannot wrap
        // the 64-bit accumulator.
        if (v > 0xffffffffULL)
            return false;
    }
    *value = v;
    return true;
}

// Accepts one to four numbers separated by dots, as inet_aton does: every number but the last
// fills one byte from the top, and the last fills all remaining low bytes.
bool parseIPv4Text(const QString &text, quint32 *out)
{
    const QChar *p = text.constData();
    const QChar *end = p + text.size();
    quint64 parts[4];
    int count = 0;
    for (;;) {
        // A fifth number fails here, before parts could be written past its four slots; a trailing
        // dot fails too, because the next number then finds no digit.
        if (count == 4)
            return false;
        if (!parseAtonNumber(p, end, &parts[count]))
            return false;
        ++count;
        if (p == end)
            break;
        if (p->unicode() != '.')
            return false;
        ++p;
    }
    quint32 result = 0;
    for (int i = 0; i < count - 1; ++i) {
        if (parts[i] > 0xff)
            return false;
        result |= quint32(parts[i]) << (24 - 8 * i);
    }
    // For "10.1" the parts are 10 and 1 and count is 2, so 10 goes to the top byte, lastMax is
    // 0xffffff and the result is 10.0.0.1. A single number may use all 32 bits.
    const quint64 lastMax = 0xffffffffULL >> (8 * (count - 1));
    if (parts[count - 1] > lastMax)
        return false;
    result |= quint32(parts[count - 1]);
    *out = result;
    return true;
}

// The dotted quad at the end of an IPv6 text: exactly four decimal parts,
// no leading zero except a lone 0.
static bool parseEmbeddedIPv4(const QChar *p, const QChar *end, quint8 *out)
{
    for (int i = 0; i < 4; ++i) {
        if (p == end || p->unicode() < '0' || p->unicode() > '9')
            return false;
        if (p->unicode() == '0' && p + 1 != end && p[1].unicode() >= '0' && p[1].unicode() <= '9')
            return false;
        int v = 0;
        int digits = 0;
        while (p != end && p->unicode() >= '0' && p->unicode() <= '9') {
            v = v * 10 + (p->unicode() - '0');
            if (++digits > 3 || v > 255)
                return false;
            ++p;
        }
        out[i] = quint8(v);
        if (i < 3) {
            if (p == end || p->unicode() != '.')
                return false;
            ++p;
        }
    }
    // Anything after the fourth part, even a dot, fails the whole address.
    return p == end;
}

// Writes the 16 bytes in network order into out, and only on success. Groups are written left to
// right into buf. A "::" records in gap the byte position where the zero run goes, and the tail
// written after it is moved to the end once the text is read.
bool parseIPv6Text(const QString &text, quint8 *out)
{
    const QChar *p = text.constData();
    const QChar *end = p + text.size();
    // Any character above '~' fails at once, so only ASCII reaches the digit tests.
    for (const QChar *c = p; c != end; ++c) {
        if (c->unicode() > '~')
            return false;
    }
    quint8 buf[16];
    memset(buf, 0, sizeof(buf));
    int pos = 0;        // bytes filled
    int gap = -1;       // byte position of "::"
    // A leading colon must be part of "::"; gap 0 puts the zero run at the start.
    if (p != end && p->unicode() == ':') {
        if (p + 1 == end || p[1].unicode() != ':')
            return false;
        gap = 0;
        p += 2;
    }
    while (p != end) {
        // Sixteen bytes already filled with text left over means too many groups.
        if (pos == 16)
            return false;
        // A group, or the dotted quad that closes the address.
        const QChar *groupStart = p;
        int value = 0;
        int digits = 0;
        while (p != end && hexValue(p->unicode()) >= 0) {
            value = (value << 4) | hexValue(p->unicode());
            ++digits;
            ++p;
        }
        // A dot after the digits means the group began a dotted quad, which is parsed again from
        // groupStart and must end the text. It needs four free bytes, so pos may be 12 at most.
        if (p != end && p->unicode() == '.') {
            if (pos > 12)
                return false;
            if (!parseEmbeddedIPv4(groupStart, end, buf + pos))
                return false;
            pos += 4;
            p = end;
            break;
        }
        // No digits here catches ":::" and a colon right after "::"; more than four digits is too
        // wide for one group.
        if (digits == 0 || digits > 4)
            return false;
        buf[pos++] = quint8(value >> 8);
        buf[pos++] = quint8(value);
        if (p == end)
            break;
        if (p->unicode() != ':')
            return false;
        ++p;
        // A second colon makes "::", and a second "::" in one address fails.
        if (p != end && p->unicode() == ':') {
            if (gap >= 0)
                return false;
            gap = pos;
            ++p;
        } else if (p == end) {
            return false; // a lone trailing colon
        }
    }
    if (gap >= 0) {
        // "::" stands for at least one zero group.
        if (pos == 16)
            return false;
        // For "1::2" the groups fill bytes 0-3, gap is 2 and tail is 2, so bytes 2-3 move to 14-15
        // and bytes 2-13 are zeroed.
        const int tail = pos - gap;
        memmove(buf + 16 - tail, buf + gap, tail);
        memset(buf + gap, 0, 16 - tail - gap);
    } else if (pos != 16) {
        return false;
    }
    memcpy(out, buf, 16);
    return true;
}

// Prints the four bytes from the top down in decimal, so 0x7f000001 gives 127.0.0.1.
QString ipv4ToText(quint32 address)
{
    return QStringLiteral("%1.%2.%3.%4")
            .arg(address >> 24)
            .arg((address >> 16) & 0xff)
            .arg((address >> 8) & 0xff)
            .arg(address & 0xff);
}

// Prints the compressed text form. A mapped address, or one whose first 12 bytes are zero and
// whose bytes 12-14 are not all zero, ends in a dotted quad. Small values such as ::1 stay in hex,
// and the all-zero address returns "::" at once.
QString ipv6ToText(const quint8 *address)
{
    static const quint8 zeroes[16] = {};
    bool embeddedIPv4 = false;
    if (memcmp(address, zeroes, 10) == 0) {
        if (address[10] == 0xff && address[11] == 0xff) {
            embeddedIPv4 = true;
        } else if (address[10] == 0 && address[11] == 0) {
            if (address[12] != 0 || address[13] != 0 || address[14] != 0)
                embeddedIPv4 = true;
            else if (address[15] == 0)
                return QStringLiteral("::");
        }
    }
    const int groups = embeddedIPv4 ? 6 : 8;
    quint16 words[8];
    for (int i = 0; i < 8; ++i)
        words[i] = quint16((address[2 * i] << 8) | address[2 * i + 1]);

    // Finds the first longest run of zero groups among the hex groups, since only a strictly
    // longer run replaces it; a run of one group is not compressed.
    int bestStart = -1, bestLength = 0;
    for (int i = 0; i < groups;) {
        if (words[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < groups && words[j] == 0)
            ++j;
        if (j - i > bestLength) {
            bestStart = i;
            bestLength = j - i;
        }
        i = j;
    }
    if (bestLength < 2)
        bestStart = -1;

    QString result;
    result.reserve(46);
    // For 1:0:0:2:0:0:0:3 the run at group 4 of length 3 wins, so the loop writes "1:0:0:2::",
    // skips to group 7 and gives 1:0:0:2::3. A colon is added only when the text does not already
    // end in one.
    for (int i = 0; i < groups; ++i) {
        if (i == bestStart) {
            result += QLatin1String("::");
            i += bestLength - 1;
            continue;
        }
        if (!result.isEmpty() && !result.endsWith(QLatin1Char(':')))
            result += QLatin1Char(':');
        result += QString::number(words[i], 16);
    }
    if (embeddedIPv4) {
        if (!result.endsWith(QLatin1Char(':')))
            result += QLatin1Char(':');
        result += QStringLiteral("%1.%2.%3.%4").arg(address[12]).arg(address[13]).arg(address[14]).arg(address[15]);
    }
    return result;
}

void HostAddressPrivate::setAddress(quint32 a_)
{
    a = a_;
    protocol = HostAddress::IPv4Protocol;
    memset(a6.c, 0, sizeof(a6.c));
    if (a) {
        a6[10] = 0xff;
        a6[11] = 0xff;
        a6[12] = quint8(a >> 24);
        a6[13] = quint8(a >> 16);
        a6[14] = quint8(a >> 8);
        a6[15] = quint8(a);
    }
}

// Fills a only for a mapped address; for "::" and every other address a stays 0, which makes
// classify take its IPv6 branch for them.
void HostAddressPrivate::setAddress(const quint8 *a6_)
{
    protocol = HostAddress::IPv6Protocol;
    memcpy(a6.c, a6_, 16);
    a = 0;
    convertToIPv4(&a, HostAddress::ConvertV4MappedToIPv4 | HostAddress::ConvertUnspecifiedAddress);
}

// Returns to the null state that isNull tests, and drops the scope id too.
void HostAddressPrivate::clear()
{
    a = 0;
    protocol = HostAddress::UnknownNetworkLayerProtocol;
    memset(a6.c, 0, sizeof(a6.c));
    scopeId.clear();
}

bool HostAddressPrivate::convertToIPv4(quint32 *out, HostAddress::ConversionMode mode) const
{
    static const quint8 zeroes[8] = {};
    if (memcmp(a6.c, zeroes, 8) != 0)
        return false;
    const quint32 low = (quint32(a6[12]) << 24) | (quint32(a6[13]) << 16) | (quint32(a6[14]) << 8) | a6[15];
    if (a6[8] == 0 && a6[9] == 0 && a6[10] == 0xff && a6[11] == 0xff) {
        if (!(mode & HostAddress::ConvertV4MappedToIPv4))
            return false;
        *out = low;
        return true;
    }
    if (a6[8] != 0 || a6[9] != 0 || a6[10] != 0 || a6[11] != 0)
        return false;
    if (low == 0) {
        if (!(mode & HostAddress::ConvertUnspecifiedAddress))
            return false;
        *out = 0;
        return true;
    }
    if (low == 1 && (mode & HostAddress::ConvertLocalHost)) {
        *out = 0x7f000001;
        return true;
    }
    if (!(mode & HostAddress::ConvertV4CompatToIPv4))
        return false;
    *out = low;
    return true;
}

// Whitespace is trimmed and collapsed first. A colon anywhere selects IPv6, and everything after
// the last '%' becomes the scope id, which is kept only if the rest parses. Empty text or any
// failure leaves the address null.
bool HostAddressPrivate::parse(const QString &text)
{
    protocol = HostAddress::UnknownNetworkLayerProtocol;
    const QString simple = text.simplified();
    if (simple.isEmpty()) {
        clear();
        return false;
    }
    if (simple.contains(QLatin1Char(':'))) {
        QString body = simple;
        QString zone;
        const int percent = simple.lastIndexOf(QLatin1Char('%'));
        if (percent >= 0) {
            zone = simple.mid(percent + 1);
            body = simple.left(percent);
        }
        quint8 buf[16];
        if (parseIPv6Text(body, buf)) {
            setAddress(buf);
            scopeId = zone;
            return true;
        }
    } else {
        quint32 v;
        if (parseIPv4Text(simple, &v)) {
            setAddress(v);
            scopeId.clear();
            return true;
        }
    }
    clear();
    return false;
}

HostAddressPrivate::AddressClassification HostAddressPrivate::classify() const
{
    if (a) {
        if ((a & 0xff000000U) == 0x7f000000U)
            return LoopbackAddress;
        if ((a & 0xf0000000U) == 0xe0000000U)
            return MulticastAddress;
        if ((a & 0xffff0000U) == 0xa9fe0000U)
            return LinkLocalAddress;
        if ((a & 0xff000000U) == 0)
            return LocalNetAddress;
        if ((a & 0xf0000000U) == 0xf0000000U)
            return a == 0xffffffffU ? BroadcastAddress : UnknownAddress;
        return GlobalAddress;
    }
    quint64 high = 0, low = 0;
    for (int i = 0; i < 8; ++i) {
        high = (high << 8) | a6[i];
        low = (low << 8) | a6[i + 8];
    }
    if (high) {
        const quint8 first = a6[0];
        if (first == 0xff)
            return MulticastAddress;
        // fe80::/10 has 10 in the top two bits of the second byte and fec0::/10 has 11; other
        // fe-prefixed addresses are unknown.
        if (first == 0xfe) {
            switch (a6[1] & 0xc0) {
            case 0x80:
                return LinkLocalAddress;
            case 0xc0:
                return SiteLocalAddress;
            default:
                return UnknownAddress;
            }
        }
        // The fc00::/7 test covers both fc and fd.
        if ((first & 0xfe) == 0xfc)
            return UniqueLocalAddress;
        return GlobalAddress;
    }
    if (low == 1)
        return LoopbackAddress;
    if (low == 0x0000ffff00000000ULL)
        return LocalNetAddress;
    if (low != 0)
        return GlobalAddress;
    return protocol == HostAddress::UnknownNetworkLayerProtocol ? UnknownAddress : LocalNetAddress;
}

// Starts null: the private part's protocol is unknown and both forms are zero.
HostAddress::HostAddress()
    : d(new HostAddressPrivate)
{
}

HostAddress::HostAddress(quint32 ip4Addr)
    : d(new HostAddressPrivate)
{
    setAddress(ip4Addr);
}

HostAddress::HostAddress(const quint8 *ip6Addr)
    : d(new HostAddressPrivate)
{
    setAddress(ip6Addr);
}

HostAddress::HostAddress(const IPv6Address &ip6Addr)
    : d(new HostAddressPrivate)
{
    setAddress(ip6Addr);
}

HostAddress::HostAddress(const sockaddr *address)
    : d(new HostAddressPrivate)
{
    setAddress(address);
}

HostAddress::HostAddress(const QString &address)
    : d(new HostAddressPrivate)
{
    // Text that does not parse leaves the address null; isNull tells this afterwards.
    d->parse(address);
}

HostAddress::HostAddress(SpecialAddress address)
    : d(new HostAddressPrivate)
{
    setAddress(address);
}

// Copies share the private part. QSharedDataPointer detaches it before any write through d, so
// changing one copy leaves the others alone.
HostAddress::HostAddress(const HostAddress &other) = default;
HostAddress::HostAddress(HostAddress &&other) noexcept = default;
HostAddress::~HostAddress() = default;
HostAddress &HostAddress::operator=(const HostAddress &other) = default;
HostAddress &HostAddress::operator=(HostAddress &&other) noexcept = default;

HostAddress &HostAddress::operator=(SpecialAddress address)
{
    setAddress(address);
    return *this;
}

void HostAddress::setAddress(quint32 ip4Addr)
{
    // The private setter leaves scopeId as it was, so the public ones clear it.
    d->setAddress(ip4Addr);
    d->scopeId.clear();
}

void HostAddress::setAddress(const quint8 *ip6Addr)
{
    d->setAddress(ip6Addr);
    d->scopeId.clear();
}

void HostAddress::setAddress(const IPv6Address &ip6Addr)
{
    setAddress(ip6Addr.c);
}

// Reads the family to pick the layout. IPv4 arrives in network byte order and is converted with
// ntohl, and a nonzero IPv6 scope id is kept as its decimal text. A null pointer leaves the
// address null, and so does another family, with a warning.
void HostAddress::setAddress(const sockaddr *address)
{
    d->clear();
    if (!address)
        return;
    if (address->sa_family == AF_INET) {
        const sockaddr_in *in = reinterpret_cast<const sockaddr_in *>(address);
        d->setAddress(ntohl(in->sin_addr.s_addr));
    } else if (address->sa_family == AF_INET6) {
        const sockaddr_in6 *in6 = reinterpret_cast<const sockaddr_in6 *>(address);
        d->setAddress(reinterpret_cast<const quint8 *>(&in6->sin6_addr));
        if (in6->sin6_scope_id)
            d->scopeId = QString::number(in6->sin6_scope_id);
    } else {
        qCWarning(logHostAddress) << "Unknown address type when get hostname";
    }
}

bool HostAddress::setAddress(const QString &address)
{
    return d->parse(address);
}

void HostAddress::setAddress(SpecialAddress address)
{
    // Null stays cleared. Any sets only the protocol, so its value and bytes stay zero and it
    // prints as 0.0.0.0.
    d->clear();
    quint8 ip6[16] = {};
    switch (address) {
    case Null:
        break;
    case Broadcast:
        d->setAddress(quint32(0xffffffffU));
        break;
    case LocalHost:
        d->setAddress(quint32(0x7f000001U));
        break;
    case LocalHostIPv6:
        ip6[15] = 1;
        d->setAddress(ip6);
        break;
    case Any:
        d->protocol = AnyIPProtocol;
        break;
    case AnyIPv6:
        d->setAddress(ip6);
        break;
    case AnyIPv4:
        d->setAddress(quint32(0));
        break;
    }
}

HostAddress::NetworkLayerProtocol HostAddress::protocol() const
{
    return NetworkLayerProtocol(d->protocol);
}

// The value is 0 for an IPv6 address without an IPv4 form; ok tells that apart from a real
// 0.0.0.0.
quint32 HostAddress::toIPv4Address(bool *ok) const
{
    if (ok)
        *ok = isIPv4();
    return d->a;
}

bool HostAddress::isIPv4() const
{
    if (d->protocol == IPv4Protocol || d->protocol == AnyIPProtocol)
        return true;
    if (d->protocol != IPv6Protocol)
        return false;
    quint32 dummy;
    return d->convertToIPv4(&dummy, ConvertV4MappedToIPv4 | ConvertUnspecifiedAddress);
}

// For an IPv4 address this gives the mapped form, or all zeros for 0.0.0.0.
IPv6Address HostAddress::toIPv6Address() const
{
    return d->a6;
}

// For IPv6 the scope id follows a '%'; a null address gives an empty string.
QString HostAddress::toString() const
{
    switch (d->protocol) {
    case IPv4Protocol:
    case AnyIPProtocol:
        return ipv4ToText(d->a);
    case IPv6Protocol: {
        QString s = ipv6ToText(d->a6.c);
        if (!d->scopeId.isEmpty())
            s += QLatin1Char('%') + d->scopeId;
        return s;
    }
    default:
        return QString();
    }
}

QString HostAddress::scopeId() const
{
    return d->protocol == IPv6Protocol ? d->scopeId : QString();
}

void HostAddress::setScopeId(const QString &id)
{
    if (d->protocol == IPv6Protocol)
        d->scopeId = id;
}

bool HostAddress::isEqual(const HostAddress &other, ConversionMode mode) const
{
    // Copies that still share one private part are equal without looking further.
    if (d.constData() == other.d.constData())
        return true;
    const HostAddressPrivate *x = d.constData();
    const HostAddressPrivate *y = other.d.constData();
    if (x->protocol == IPv4Protocol) {
        switch (y->protocol) {
        case IPv4Protocol:
            return x->a == y->a;
        case IPv6Protocol: {
            quint32 v;
            return y->convertToIPv4(&v, mode) && v == x->a;
        }
        case AnyIPProtocol:
            return (mode & ConvertUnspecifiedAddress) && x->a == 0;
        default:
            return false;
        }
    }
    if (x->protocol == IPv6Protocol) {
        switch (y->protocol) {
        case IPv4Protocol: {
            quint32 v;
            return x->convertToIPv4(&v, mode) && v == y->a;
        }
        case IPv6Protocol:
            return memcmp(x->a6.c, y->a6.c, 16) == 0;
        case AnyIPProtocol: {
            static const quint8 zeroes[16] = {};
            return (mode & ConvertUnspecifiedAddress) && memcmp(x->a6.c, zeroes, 16) == 0;
        }
        default:
            return false;
        }
    }
    // With Any on the left and a concrete protocol on the right, the roles are swapped so the
    // branches above decide. Otherwise only the protocols are compared, so Any equals Any and null
    // equals null.
    if (x->protocol == AnyIPProtocol && y->protocol != AnyIPProtocol && y->protocol != UnknownNetworkLayerProtocol)
        return other.isEqual(*this, mode);
    return x->protocol == y->protocol;
}

bool HostAddress::operator==(const HostAddress &other) const
{
    return isEqual(other, StrictConversion);
}

bool HostAddress::operator==(SpecialAddress other) const
{
    return isEqual(HostAddress(other), StrictConversion);
}

bool HostAddress::isNull() const
{
    return d->protocol == UnknownNetworkLayerProtocol;
}

void HostAddress::clear()
{
    d->clear();
}

bool HostAddress::isInSubnet(const HostAddress &subnet, int netmask) const
{
    if (subnet.protocol() != d->protocol || netmask < 0)
        return false;
    quint8 x[16], y[16];
    int bits;
    if (d->protocol == IPv4Protocol || d->protocol == AnyIPProtocol) {
        bits = qMin(netmask, 32);
        const quint32 p = d->a, q = subnet.d->a;
        for (int i = 0; i < 4; ++i) {
            x[i] = quint8(p >> (24 - 8 * i));
            y[i] = quint8(q >> (24 - 8 * i));
        }
    } else if (d->protocol == IPv6Protocol) {
        bits = qMin(netmask, 128);
        memcpy(x, d->a6.c, 16);
        memcpy(y, subnet.d->a6.c, 16);
    } else {
        return false;
    }
    const int bytes = bits / 8;
    if (memcmp(x, y, bytes) != 0)
        return false;
    const int rest = bits % 8;
    if (!rest)
        return true;
    const quint8 mask = quint8(0xff00 >> rest);
    return (x[bytes] & mask) == (y[bytes] & mask);
}

bool HostAddress::isLoopback() const
{
    return d->classify() == HostAddressPrivate::LoopbackAddress;
}

bool HostAddress::isGlobal() const
{
    // Tests the 0x10 bit, which GlobalAddress, UniqueLocalAddress and SiteLocalAddress all carry,
    // so all three count as global.
    return d->classify() & HostAddressPrivate::GlobalAddress;
}

bool HostAddress::isLinkLocal() const
{
    return d->classify() == HostAddressPrivate::LinkLocalAddress;
}

bool HostAddress::isSiteLocal() const
{
    return d->classify() == HostAddressPrivate::SiteLocalAddress;
}

bool HostAddress::isUniqueLocalUnicast() const
{
    return d->classify() == HostAddressPrivate::UniqueLocalAddress;
}

bool HostAddress::isMulticast() const
{
    return d->classify() == HostAddressPrivate::MulticastAddress;
}

bool HostAddress::isBroadcast() const
{
    return d->classify() == HostAddressPrivate::BroadcastAddress;
}

QList<HostAddress> HostAddress::getHostAddressByName(const QString &hostName)
{
    QList<HostAddress> result;
    const QByteArray ace = QUrl::toAce(hostName);
    if (ace.isEmpty())
        return result;

    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM; // one entry per address instead of one per socket type
    addrinfo *res = nullptr;
    const int rc = getaddrinfo(ace.constData(), nullptr, &hints, &res);
    if (rc == 0) {
        QSet<QByteArray> seen;
        for (addrinfo *node = res; node; node = node->ai_next) {
            if (node->ai_family != AF_INET && node->ai_family != AF_INET6) {
                qCWarning(logHostAddress) << "Unknown address type when get hostname";
                continue;
            }
            HostAddress address(node->ai_addr);
            const QByteArray key = QByteArray(reinterpret_cast<const char *>(address.d->a6.c), 16)
                    + char(address.d->protocol) + address.d->scopeId.toUtf8();
            if (seen.contains(key))
                continue;
            seen.insert(key);
            result.append(address);
        }
        freeaddrinfo(res);
    }
    if (result.isEmpty())
        qCWarning(logHostAddress) << "Unknown address type when get hostname";
    return result;
}

uint qHash(const HostAddress &key, uint seed) noexcept
{
    return qHashBits(key.d->a6.c, 16, seed);
}

QDebug operator<<(QDebug debug, const HostAddress &address)
{
    // The saver restores the stream's spacing and quoting after the text is written unquoted.
    QDebugStateSaver saver(debug);
    debug.nospace().noquote() << address.toString();
    return debug;
}

} // namespace ovix
