#pragma once

#include <QtCore/QLoggingCategory>
#include <QtCore/QSharedData>
#include "ovix/hostaddress.h"

namespace ovix {

Q_DECLARE_LOGGING_CATEGORY(logHostAddress)

class HostAddressPrivate : public QSharedData
{
public:
    enum AddressClassification {
        LoopbackAddress = 0x1000,
        LocalNetAddress = 0x2000,
        LinkLocalAddress = 0x3000,
        MulticastAddress = 0x4000,
        BroadcastAddress = 0x5000,
        GlobalAddress = 0x10,
        UniqueLocalAddress = 0x11,
        SiteLocalAddress = 0x12,
        UnknownAddress = 0,
    };

    HostAddressPrivate() { memset(a6.c, 0, sizeof(a6.c)); }

    void setAddress(quint32 a_);
    void setAddress(const quint8 *a6_);
    void clear();
    bool parse(const QString &text);
    AddressClassification classify() const;
    // Gives the IPv4 form of an IPv6 address as far as `mode` allows it.
    bool convertToIPv4(quint32 *out, HostAddress::ConversionMode mode) const;

    QString scopeId;
    IPv6Address a6;
    quint32 a = 0;
    qint8 protocol = HostAddress::UnknownNetworkLayerProtocol;
};

// Text forms shared with the address tests: exposed so that they can be run
// against the C library's own parsers.
bool parseIPv4Text(const QString &text, quint32 *out);
bool parseIPv6Text(const QString &text, quint8 *out);
QString ipv4ToText(quint32 address);
QString ipv6ToText(const quint8 *address);

} // namespace ovix
