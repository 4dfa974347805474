#pragma once

#include <QtCore/QSharedData>
#include "ovix/network_interface.h"

namespace ovix {

class NetworkAddressEntryPrivate
{
public:
    HostAddress ip;
    HostAddress broadcast;
    QDeadlineTimer preferredLifetime = QDeadlineTimer(QDeadlineTimer::Forever);
    QDeadlineTimer validityLifetime = QDeadlineTimer(QDeadlineTimer::Forever);
    Netmask netmask;
    bool lifetimeKnown = false;
    NetworkAddressEntry::DnsEligibilityStatus dnsEligibility = NetworkAddressEntry::DnsEligibilityUnknown;
};

class NetworkInterfacePrivate : public QSharedData
{
public:
    int index = 0; // 0: unknown
    int mtu = 0;
    NetworkInterface::InterfaceFlags flags;
    NetworkInterface::InterfaceType type = NetworkInterface::Unknown;
    QString name;
    QString friendlyName;
    QString hardwareAddress;
    QList<NetworkAddressEntry> addressEntries;

    static QString makeHwAddress(int len, const uchar *data);
};

// Lists the machine's interfaces. It holds no state: every query reads the
// system again, so a caller never sees a stale list.
class NetworkInterfaceManager
{
public:
    static NetworkInterfaceManager *instance();

    QSharedDataPointer<NetworkInterfacePrivate> interfaceFromName(const QString &name);
    QSharedDataPointer<NetworkInterfacePrivate> interfaceFromIndex(int index);
    QList<QSharedDataPointer<NetworkInterfacePrivate>> allInterfaces();

    static uint interfaceIndexFromName(const QString &name);
    static QString interfaceNameFromIndex(uint index);

    // The common finishing touches on a scanned interface: broadcast
    // addresses and DNS eligibility.
    static void postProcess(NetworkInterfacePrivate *iface);

    static NetworkInterface wrap(const QSharedDataPointer<NetworkInterfacePrivate> &d);

private:
    // The platform part: the raw list before the common post-processing.
    static QList<NetworkInterfacePrivate *> scan();
    static uint platformIndexFromName(const QString &name);
    static QString platformNameFromIndex(uint index);
};

} // namespace ovix
