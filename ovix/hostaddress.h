/*
 * Declares HostAddress, a value type for an IPv4 or IPv6 address with an optional IPv6 scope id,
 * and IPv6Address, its 16-byte raw form. HostAddress holds only a QSharedDataPointer, so copies
 * are cheap and share storage until one of them is changed. The comparison, hashing and debug
 * operators are declared beside it.
 */
#pragma once

#include <cstring>
#include <QtCore/QDebug>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QSharedDataPointer>
#include <QtCore/QString>

// Declared only, so the sockaddr overloads need no socket headers here.
struct sockaddr;

namespace ovix {

// Sixteen bytes in network order, zeroed on construction; operator[] does not check the index.
class IPv6Address
{
public:
    IPv6Address() { memset(c, 0, sizeof(c)); }
    quint8 &operator[](int index) { return c[index]; }
    quint8 operator[](int index) const { return c[index]; }
    quint8 c[16];
};

class HostAddressPrivate;
class HostAddress
{
public:
    // Named addresses that setAddress(SpecialAddress) turns into concrete ones; Any gets a
    // protocol of its own instead of bytes.
    enum SpecialAddress {
        Null = 0,
        Broadcast = 1,
        LocalHost = 2,
        LocalHostIPv6 = 3,
        Any = 4,
        AnyIPv6 = 5,
        AnyIPv4 = 6,
    };
    enum NetworkLayerProtocol {
        IPv4Protocol = 1,
        IPv6Protocol = 2,
        AnyIPProtocol = 3,
        UnknownNetworkLayerProtocol = -1,
    };
    // Flags that say which IPv6 forms may count as IPv4 when comparing. TolerantConversion sets
    // every bit and StrictConversion sets none.
    enum ConversionModeFlag {
        ConvertV4MappedToIPv4 = 1,
        ConvertV4CompatToIPv4 = 2,
        ConvertUnspecifiedAddress = 4,
        ConvertLocalHost = 8,
        TolerantConversion = 0xff,
        StrictConversion = 0,
    };
    Q_DECLARE_FLAGS(ConversionMode, ConversionModeFlag)

    HostAddress();
    explicit HostAddress(quint32 ip4Addr);
    explicit HostAddress(const quint8 *ip6Addr);
    explicit HostAddress(const IPv6Address &ip6Addr);
    explicit HostAddress(const sockaddr *address);
    explicit HostAddress(const QString &address);
    // Implicit, so a SpecialAddress can be passed or assigned wherever a HostAddress is expected.
    HostAddress(SpecialAddress address);
    HostAddress(const HostAddress &other);
    HostAddress(HostAddress &&other) noexcept;
    ~HostAddress();

    HostAddress &operator=(const HostAddress &other);
    HostAddress &operator=(HostAddress &&other) noexcept;
    HostAddress &operator=(SpecialAddress address);
    void swap(HostAddress &other) noexcept { d.swap(other.d); }

    void setAddress(quint32 ip4Addr);
    void setAddress(const quint8 *ip6Addr);
    void setAddress(const IPv6Address &ip6Addr);
    void setAddress(const sockaddr *address);
    bool setAddress(const QString &address);
    void setAddress(SpecialAddress address);

    NetworkLayerProtocol protocol() const;
    quint32 toIPv4Address(bool *ok = nullptr) const;
    IPv6Address toIPv6Address() const;

    QString toString() const;
    QString scopeId() const;
    void setScopeId(const QString &id);

    // Defaults to TolerantConversion while operator== uses StrictConversion, so the two can
    // disagree for mapped addresses.
    bool isEqual(const HostAddress &address, ConversionMode mode = TolerantConversion) const;
    bool operator==(const HostAddress &address) const;
    bool operator==(SpecialAddress address) const;
    bool operator!=(const HostAddress &address) const { return !operator==(address); }
    bool operator!=(SpecialAddress address) const { return !operator==(address); }
    bool isNull() const;
    void clear();

    bool isInSubnet(const HostAddress &subnet, int netmask) const;
    bool isLoopback() const;
    bool isGlobal() const;
    bool isLinkLocal() const;
    bool isSiteLocal() const;
    bool isUniqueLocalUnicast() const;
    bool isMulticast() const;
    bool isBroadcast() const;
    bool isIPv4() const;
    bool isIPv6() const { return protocol() == IPv6Protocol; }

    static QList<HostAddress> getHostAddressByName(const QString &hostName);

private:
    // Shared private data, detached before each change.
    QSharedDataPointer<HostAddressPrivate> d;
    // A friend, so that the hash can read the raw bytes.
    friend uint qHash(const HostAddress &key, uint seed) noexcept;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(HostAddress::ConversionMode)

inline bool operator==(HostAddress::SpecialAddress address1, const HostAddress &address2)
{
    return address2 == address1;
}
inline bool operator!=(HostAddress::SpecialAddress address1, const HostAddress &address2)
{
    return address2 != address1;
}

uint qHash(const HostAddress &key, uint seed = 0) noexcept;
QDebug operator<<(QDebug d, const HostAddress &address);

} // namespace ovix

// Lets Qt containers treat the type as movable and use its swap.
Q_DECLARE_SHARED(ovix::HostAddress)
Q_DECLARE_METATYPE(ovix::HostAddress)
