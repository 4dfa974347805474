/*
 * Describes network interfaces and their addresses, and looks them up. Netmask holds a mask as a
 * prefix length, with 255 meaning invalid, and turns it to and from address form for IPv4 or IPv6.
 * Each NetworkAddressEntry owns its private data and copies it on copy or assignment;
 * NetworkInterface shares its private data through a QSharedDataPointer, and a default-constructed
 * one has none. Every lookup calls NetworkInterfaceManager::allInterfaces, which rescans the
 * system, fills in IPv4 broadcast addresses, and marks entries of down interfaces ineligible for
 * DNS before wrapping them. An entry's IP should be set before its netmask or prefix, because both
 * are read in the IP's protocol.
 */
#include "ovix/network_interface_p.h"
#include "ovix/hostaddress_p.h"

namespace ovix {

// ---------------------------------------------------------------- Netmask

void Netmask::setAddress(const HostAddress &address)
{
    length = 255;
    quint8 bytes[16];
    int size;
    if (address.protocol() == HostAddress::IPv4Protocol) {
        const quint32 v = address.toIPv4Address();
        for (int i = 0; i < 4; ++i)
            bytes[i] = quint8(v >> (24 - 8 * i));
        size = 4;
    } else if (address.protocol() == HostAddress::IPv6Protocol) {
        const IPv6Address v = address.toIPv6Address();
        memcpy(bytes, v.c, 16);
        size = 16;
    } else {
        return;
    }
    int bits = 0;
    int i = 0;
    while (i < size && bytes[i] == 0xff) {
        bits += 8;
        ++i;
    }
    if (i < size) {
        switch (bytes[i]) {
        case 0xfe: bits += 7; break;
        case 0xfc: bits += 6; break;
        case 0xf8: bits += 5; break;
        case 0xf0: bits += 4; break;
        case 0xe0: bits += 3; break;
        case 0xc0: bits += 2; break;
        case 0x80: bits += 1; break;
        case 0x00: break;
        default: return; // not contiguous
        }
        for (++i; i < size; ++i) {
            if (bytes[i] != 0)
                return;
        }
    }
    length = quint8(bits);
}

HostAddress Netmask::address(HostAddress::NetworkLayerProtocol protocol) const
{
    if (!isValid())
        return HostAddress();
    if (protocol == HostAddress::IPv4Protocol) {
        // A shift by 32 is undefined for a 32-bit value, so a prefix of 0 is a special case. /20
        // gives 0xffffffff << 12 = 0xfffff000.
        const quint32 v = length == 0 ? 0 : quint32(0xffffffffU << (32 - length));
        return HostAddress(v);
    }
    if (protocol == HostAddress::IPv6Protocol) {
        quint8 bytes[16] = {};
        int bits = length;
        for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8)
            bytes[i] = bits >= 8 ? 0xff : quint8(0xff00 >> bits);
        return HostAddress(bytes);
    }
    return HostAddress();
}

void Netmask::setPrefixLength(HostAddress::NetworkLayerProtocol protocol, int len)
{
    // Any length outside 0–32 for IPv4 or 0–128 for IPv6, or any other protocol, leaves the mask
    // invalid.
    length = 255;
    if (len < 0)
        return;
    if (protocol == HostAddress::IPv4Protocol && len <= 32)
        length = quint8(len);
    else if (protocol == HostAddress::IPv6Protocol && len <= 128)
        length = quint8(len);
}

// ---------------------------------------------------- NetworkAddressEntry

NetworkAddressEntry::NetworkAddressEntry()
    : d(new NetworkAddressEntryPrivate)
{
}

// The copy gets its own private data, so changing the copy never affects the original.
NetworkAddressEntry::NetworkAddressEntry(const NetworkAddressEntry &other)
    : d(new NetworkAddressEntryPrivate(*other.d))
{
}

NetworkAddressEntry &NetworkAddressEntry::operator=(const NetworkAddressEntry &other)
{
    *d = *other.d;
    return *this;
}

NetworkAddressEntry::~NetworkAddressEntry() = default;

bool NetworkAddressEntry::operator==(const NetworkAddressEntry &other) const
{
    // Equality compares only ip, netmask and broadcast. DNS eligibility and lifetimes play no
    // part.
    if (d == other.d)
        return true;
    return d->ip == other.d->ip && d->netmask == other.d->netmask && d->broadcast == other.d->broadcast;
}

NetworkAddressEntry::DnsEligibilityStatus NetworkAddressEntry::dnsEligibility() const
{
    return d->dnsEligibility;
}

void NetworkAddressEntry::setDnsEligibility(DnsEligibilityStatus status)
{
    d->dnsEligibility = status;
}

HostAddress NetworkAddressEntry::ip() const
{
    return d->ip;
}

void NetworkAddressEntry::setIp(const HostAddress &newIp)
{
    d->ip = newIp;
}

HostAddress NetworkAddressEntry::netmask() const
{
    // The prefix is stored without a protocol, so it is rendered in the protocol of the current
    // IP.
    return d->netmask.address(d->ip.protocol());
}

void NetworkAddressEntry::setNetmask(const HostAddress &newNetmask)
{
    // A mask of another family, or a mask set while the IP is still unset, clears the netmask
    // instead of storing it.
    if (newNetmask.protocol() != d->ip.protocol()) {
        d->netmask = Netmask();
        return;
    }
    d->netmask.setAddress(newNetmask);
}

int NetworkAddressEntry::prefixLength() const
{
    return d->netmask.prefixLength();
}

void NetworkAddressEntry::setPrefixLength(int length)
{
    // The length is checked against the IP's protocol, so it is rejected if no IP has been set
    // yet.
    d->netmask.setPrefixLength(d->ip.protocol(), length);
}

HostAddress NetworkAddressEntry::broadcast() const
{
    return d->broadcast;
}

void NetworkAddressEntry::setBroadcast(const HostAddress &newBroadcast)
{
    d->broadcast = newBroadcast;
}

bool NetworkAddressEntry::isLifetimeKnown() const
{
    return d->lifetimeKnown;
}

QDeadlineTimer NetworkAddressEntry::preferredLifetime() const
{
    return d->preferredLifetime;
}

QDeadlineTimer NetworkAddressEntry::validityLifetime() const
{
    return d->validityLifetime;
}

void NetworkAddressEntry::setAddressLifetime(QDeadlineTimer preferred, QDeadlineTimer validity)
{
    d->preferredLifetime = preferred;
    d->validityLifetime = validity;
    d->lifetimeKnown = true;
}

void NetworkAddressEntry::clearAddressLifetime()
{
    // After clearing, both lifetimes are forever, so isPermanent() reports true.
    d->preferredLifetime = QDeadlineTimer(QDeadlineTimer::Forever);
    d->validityLifetime = QDeadlineTimer(QDeadlineTimer::Forever);
    d->lifetimeKnown = false;
}

bool NetworkAddressEntry::isPermanent() const
{
    // Only the validity lifetime decides permanence; the preferred lifetime is ignored.
    return d->validityLifetime.isForever();
}

// ------------------------------------------------------- NetworkInterface

NetworkInterface::NetworkInterface() = default;
NetworkInterface::NetworkInterface(const NetworkInterface &other) = default;
NetworkInterface &NetworkInterface::operator=(const NetworkInterface &other) = default;
NetworkInterface::~NetworkInterface() = default;

bool NetworkInterface::isValid() const
{
    // An interface without private data, or with an empty name, is invalid, and every accessor
    // returns its empty default.
    return d && !d->name.isEmpty();
}

int NetworkInterface::index() const
{
    return d ? d->index : 0;
}

int NetworkInterface::maximumTransmissionUnit() const
{
    return d ? d->mtu : 0;
}

QString NetworkInterface::name() const
{
    return d ? d->name : QString();
}

QString NetworkInterface::humanReadableName() const
{
    if (!d)
        return QString();
    // When no friendly name is known, the system name is used.
    return d->friendlyName.isEmpty() ? d->name : d->friendlyName;
}

NetworkInterface::InterfaceFlags NetworkInterface::flags() const
{
    return d ? d->flags : InterfaceFlags();
}

NetworkInterface::InterfaceType NetworkInterface::type() const
{
    return d ? d->type : Unknown;
}

QString NetworkInterface::hardwareAddress() const
{
    return d ? d->hardwareAddress : QString();
}

QList<NetworkAddressEntry> NetworkInterface::addressEntries() const
{
    return d ? d->addressEntries : QList<NetworkAddressEntry>();
}

int NetworkInterface::interfaceIndexFromName(const QString &name)
{
    return int(NetworkInterfaceManager::interfaceIndexFromName(name));
}

NetworkInterface NetworkInterface::interfaceFromName(const QString &name)
{
    return NetworkInterfaceManager::wrap(NetworkInterfaceManager::instance()->interfaceFromName(name));
}

NetworkInterface NetworkInterface::interfaceFromIndex(int index)
{
    return NetworkInterfaceManager::wrap(NetworkInterfaceManager::instance()->interfaceFromIndex(index));
}

QString NetworkInterface::interfaceNameFromIndex(int index)
{
    return NetworkInterfaceManager::interfaceNameFromIndex(uint(index));
}

// Each call rescans the system, so two calls can disagree if interfaces change in between.
QList<NetworkInterface> NetworkInterface::allInterfaces()
{
    QList<NetworkInterface> result;
    const auto privates = NetworkInterfaceManager::instance()->allInterfaces();
    for (const auto &p : privates)
        result.append(NetworkInterfaceManager::wrap(p));
    return result;
}

QList<HostAddress> NetworkInterface::allAddresses()
{
    QList<HostAddress> result;
    const auto privates = NetworkInterfaceManager::instance()->allInterfaces();
    for (const auto &p : privates) {
        // Interfaces that are not up are skipped. Loopback addresses are still included.
        if (!(p->flags & IsUp))
            continue;
        for (const NetworkAddressEntry &entry : p->addressEntries)
            result.append(entry.ip());
    }
    return result;
}

// ------------------------------------------------ NetworkInterfaceManager

NetworkInterfaceManager *NetworkInterfaceManager::instance()
{
    // A function-local static is built on first use, once, even when first reached from several
    // threads.
    static NetworkInterfaceManager manager;
    return &manager;
}

NetworkInterface NetworkInterfaceManager::wrap(const QSharedDataPointer<NetworkInterfacePrivate> &d)
{
    NetworkInterface iface;
    iface.d = d;
    return iface;
}

static bool readUnsigned(const QString &text, uint *value)
{
    bool ok = false;
    const uint v = text.toUInt(&ok, 10);
    // toUInt() tolerates a sign and white space; a name made of digits must not.
    if (!ok || text.isEmpty())
        return false;
    for (QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    *value = v;
    return true;
}

QSharedDataPointer<NetworkInterfacePrivate> NetworkInterfaceManager::interfaceFromName(const QString &name)
{
    uint index = 0;
    const bool byIndex = readUnsigned(name, &index);
    const auto interfaces = allInterfaces();
    for (const auto &iface : interfaces) {
        // A name made of digits matches either an interface with that index or one with that exact
        // name. The first match in scan order wins.
        if ((byIndex && uint(iface->index) == index) || iface->name == name)
            return iface;
    }
    return QSharedDataPointer<NetworkInterfacePrivate>();
}

QSharedDataPointer<NetworkInterfacePrivate> NetworkInterfaceManager::interfaceFromIndex(int index)
{
    const auto interfaces = allInterfaces();
    for (const auto &iface : interfaces) {
        if (iface->index == index)
            return iface;
    }
    return QSharedDataPointer<NetworkInterfacePrivate>();
}

QList<QSharedDataPointer<NetworkInterfacePrivate>> NetworkInterfaceManager::allInterfaces()
{
    // scan() returns plain pointers. Each is completed by postProcess and then handed to a
    // QSharedDataPointer, which owns it from then on.
    const QList<NetworkInterfacePrivate *> raw = scan();
    QList<QSharedDataPointer<NetworkInterfacePrivate>> result;
    result.reserve(raw.size());
    for (NetworkInterfacePrivate *p : raw) {
        postProcess(p);
        result.append(QSharedDataPointer<NetworkInterfacePrivate>(p));
    }
    return result;
}

void NetworkInterfaceManager::postProcess(NetworkInterfacePrivate *p)
{
    const bool up = p->flags & NetworkInterface::IsUp;
    for (NetworkAddressEntry &entry : p->addressEntries) {
        // Every IPv4 address with a known prefix gets its broadcast address
        // here, whatever the interface flags say: discovery depends on it.
        if (entry.ip().protocol() == HostAddress::IPv4Protocol && entry.prefixLength() >= 0
            && entry.broadcast().isNull()) {
            const quint32 ip = entry.ip().toIPv4Address();
            const quint32 mask = entry.netmask().toIPv4Address();
            entry.setBroadcast(HostAddress(ip | ~mask));
        }
        // Every entry of an interface that is not up is made ineligible for DNS, whatever it was
        // before.
        if (!up)
            entry.setDnsEligibility(NetworkAddressEntry::DnsIneligible);
    }
}

uint NetworkInterfaceManager::interfaceIndexFromName(const QString &name)
{
    // An empty name gives 0. A name of digits is returned as that number without checking that
    // such an interface exists.
    if (name.isEmpty())
        return 0;
    uint index;
    if (readUnsigned(name, &index))
        return index;
    return platformIndexFromName(name);
}

QString NetworkInterfaceManager::interfaceNameFromIndex(uint index)
{
    const QString name = platformNameFromIndex(index);
    // An index the platform cannot name comes back as its decimal text, so the result is never
    // empty.
    return name.isEmpty() ? QString::number(index) : name;
}

// This produces uppercase hex pairs joined by colons. For example, bytes 00 1a 2b give "00:1A:2B",
// and a length of 0 gives an empty string.
QString NetworkInterfacePrivate::makeHwAddress(int len, const uchar *data)
{
    QString result;
    result.reserve(len * 3);
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < len; ++i) {
        if (i)
            result += QLatin1Char(':');
        result += QLatin1Char(digits[data[i] >> 4]);
        result += QLatin1Char(digits[data[i] & 0xf]);
    }
    return result;
}

// ---------------------------------------------------------- debug output

QDebug operator<<(QDebug debug, const NetworkAddressEntry &entry)
{
    // The saver restores the stream's formatting when this returns, so the caller's quoting and
    // spacing survive.
    QDebugStateSaver saver(debug);
    debug.resetFormat().nospace();
    debug << "(address = " << entry.ip();
    if (!entry.netmask().isNull())
        debug << ", netmask = " << entry.netmask();
    if (!entry.broadcast().isNull())
        debug << ", broadcast = " << entry.broadcast();
    debug << ')';
    return debug;
}

QDebug operator<<(QDebug debug, const NetworkInterface &iface)
{
    QDebugStateSaver saver(debug);
    debug.resetFormat().nospace().noquote();
    debug << "NetworkInterface(name = " << iface.name() << ", hardware address = " << iface.hardwareAddress()
          << ", flags = ";
    const NetworkInterface::InterfaceFlags flags = iface.flags();
    if (flags & NetworkInterface::IsUp)
        debug << "IsUp ";
    if (flags & NetworkInterface::IsRunning)
        debug << "IsRunning ";
    if (flags & NetworkInterface::CanBroadcast)
        debug << "CanBroadcast ";
    if (flags & NetworkInterface::IsLoopBack)
        debug << "IsLoopBack ";
    if (flags & NetworkInterface::IsPointToPoint)
        debug << "IsPointToPoint ";
    if (flags & NetworkInterface::CanMulticast)
        debug << "CanMulticast ";
    // Each interface ends with a newline, so a list of them prints one per line.
    debug << ", entries = " << iface.addressEntries() << ")\n";
    return debug;
}

} // namespace ovix
