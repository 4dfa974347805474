/*
 * Declares the value types that describe network interfaces and their addresses. A
 * NetworkInterface carries an index, name, MTU, flags, type and hardware address, plus a list of
 * NetworkAddressEntry values. Each entry holds an IP, netmask, broadcast address, lifetimes and
 * DNS eligibility. NetworkInterface keeps its data behind a QSharedDataPointer, so copies share
 * one private block until one of them is modified. NetworkAddressEntry owns a private block of its
 * own through a scoped pointer. Netmask is a one-byte prefix length that can stand for either an
 * IPv4 or an IPv6 mask.
 */
#pragma once

#include <QtCore/QDeadlineTimer>
#include <QtCore/QList>
#include <QtCore/QScopedPointer>
#include <QtCore/QSharedDataPointer>
#include <QtCore/QSharedPointer>
#include "ovix/hostaddress.h"

namespace ovix {

// Stores only the prefix length, not the protocol, so the protocol has to be supplied again when
// converting the mask back into an address or setting a length.
class Netmask
{
public:
    // A default-constructed mask is invalid, and prefixLength() reports -1 for it instead of the
    // 255 marker.
    constexpr Netmask() : length(255) {}
    bool isValid() const { return length != 255; }
    void setAddress(const HostAddress &address);
    HostAddress address(HostAddress::NetworkLayerProtocol protocol) const;
    int prefixLength() const { return isValid() ? length : -1; }
    void setPrefixLength(HostAddress::NetworkLayerProtocol protocol, int len);
    // Equality compares just the stored length, so two invalid masks compare equal, as do an IPv4
    // and an IPv6 mask with the same prefix.
    bool operator==(Netmask other) const { return length == other.length; }
    bool operator!=(Netmask other) const { return length != other.length; }

private:
    quint8 length; // 255 marks an invalid netmask
};

class NetworkAddressEntryPrivate;
class NetworkAddressEntry
{
public:
    // Stored as a signed byte; an entry starts at DnsEligibilityUnknown until something sets a
    // status.
    enum DnsEligibilityStatus : qint8 {
        DnsEligibilityUnknown = -1,
        DnsIneligible = 0,
        DnsEligible = 1,
    };

    NetworkAddressEntry();
    NetworkAddressEntry(const NetworkAddressEntry &other);
    NetworkAddressEntry &operator=(const NetworkAddressEntry &other);
    ~NetworkAddressEntry();

    bool operator==(const NetworkAddressEntry &other) const;
    bool operator!=(const NetworkAddressEntry &other) const { return !(*this == other); }

    DnsEligibilityStatus dnsEligibility() const;
    void setDnsEligibility(DnsEligibilityStatus status);

    HostAddress ip() const;
    void setIp(const HostAddress &newIp);
    HostAddress netmask() const;
    void setNetmask(const HostAddress &newNetmask);
    int prefixLength() const;
    void setPrefixLength(int length);
    HostAddress broadcast() const;
    void setBroadcast(const HostAddress &newBroadcast);

    bool isLifetimeKnown() const;
    QDeadlineTimer preferredLifetime() const;
    QDeadlineTimer validityLifetime() const;
    void setAddressLifetime(QDeadlineTimer preferred, QDeadlineTimer validity);
    void clearAddressLifetime();
    bool isPermanent() const;
    // An entry counts as temporary exactly when it is not permanent; there is no third state.
    bool isTemporary() const { return !isPermanent(); }

private:
    QScopedPointer<NetworkAddressEntryPrivate> d;
};

class NetworkInterfacePrivate;
class NetworkInterface
{
public:
    // Single-bit values, so they can be OR-ed into InterfaceFlags; the Linux scan adds IsUp and
    // IsRunning together, and only when the kernel reports both.
    enum InterfaceFlag {
        IsUp = 0x1,
        IsRunning = 0x2,
        CanBroadcast = 0x4,
        IsLoopBack = 0x8,
        IsPointToPoint = 0x10,
        CanMulticast = 0x20,
    };
    Q_DECLARE_FLAGS(InterfaceFlags, InterfaceFlag)

    enum InterfaceType {
        // Values count up from Loopback = 1 (Virtual = 2, Ethernet = 3 and so on). Ieee80211 is an
        // alias with the same value as Wifi. Unknown is 0 even though it is listed last, and it is
        // also the type of a fresh private block.
        Loopback = 1,
        Virtual,
        Ethernet,
        Slip,
        CanBus,
        Ppp,
        Fddi,
        Wifi,
        Ieee80211 = Wifi,
        Phonet,
        Ieee802154,
        SixLoWPAN,
        Ieee80216,
        Ieee1394,
        Unknown = 0,
    };

    NetworkInterface();
    NetworkInterface(const NetworkInterface &other);
    NetworkInterface &operator=(const NetworkInterface &other);
    ~NetworkInterface();

    bool isValid() const;
    int index() const;
    int maximumTransmissionUnit() const;
    QString name() const;
    QString humanReadableName() const;
    InterfaceFlags flags() const;
    InterfaceType type() const;
    QString hardwareAddress() const;
    QList<NetworkAddressEntry> addressEntries() const;

    static int interfaceIndexFromName(const QString &name);
    static NetworkInterface interfaceFromName(const QString &name);
    static NetworkInterface interfaceFromIndex(int index);
    static QString interfaceNameFromIndex(int index);
    static QList<NetworkInterface> allInterfaces();
    static QList<HostAddress> allAddresses();

private:
    // Copies share one private block; NetworkInterfaceManager, as a friend, fills and wraps these
    // blocks.
    QSharedDataPointer<NetworkInterfacePrivate> d;
    friend class NetworkInterfaceManager;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(NetworkInterface::InterfaceFlags)

QDebug operator<<(QDebug debug, const NetworkAddressEntry &entry);
QDebug operator<<(QDebug debug, const NetworkInterface &networkInterface);

} // namespace ovix
