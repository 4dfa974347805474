#pragma once

#include <QtCore/qbytearray.h>
#include <QtCore/qpair.h>
#include <QtCore/qset.h>
#include <QtCore/qsharedpointer.h>
#include <QtCore/qstringlist.h>
#include "ovix/hostaddress.h"
#include "ovix/kcp.h"

class VelmorPeer;
class VelmorDiscovery;
class VelmorDiscoveryPrivate;

// The listening KCP socket of the sync port. Discovery datagrams share the
// port with the KCP links and are taken out before KCP sees them.
class VelmorKcpSocket : public ovix::KcpSocket
{
public:
    explicit VelmorKcpSocket(VelmorDiscovery *discovery);
    bool filter(char *data, qint32 *size, ovix::HostAddress *address, quint16 *port) override;

private:
    VelmorDiscovery *discovery;
};

// Finds the other machines of the LAN: announces this machine every few
// seconds by UDP broadcast, to machines heard from and to listed addresses,
// and asks the sync peer to link to every machine it hears that is not
// linked yet. It also accepts the KCP links made to the sync port.
class VelmorDiscovery
{
public:
    VelmorDiscovery(const QByteArray &uuid, quint16 port, VelmorPeer *peer);
    ~VelmorDiscovery();

    bool start();
    void stop();
    void setExtraKnownPeers(const QSet<QPair<ovix::HostAddress, quint16>> &peers);
    quint16 getPort() const;
    static quint16 getDefaultPort();
    QStringList getAllBoundAddresses() const;

    void handleDiscoveryRequest(const QByteArray &datagram, ovix::HostAddress address, quint16 port);

private:
    VelmorDiscoveryPrivate * const d_ptr;
    Q_DECLARE_PRIVATE(VelmorDiscovery)
    Q_DISABLE_COPY(VelmorDiscovery)
    friend class VelmorDiscoveryPrivate;
};
