#pragma once

#include <QtCore/qhash.h>
#include <QtCore/qloggingcategory.h>
#include <functional>
#include "app/discovery.h"
#include "ovix/coroutine_utils.h"

Q_DECLARE_LOGGING_CATEGORY(lcVelmorDiscovery)

static const quint16 DefaultPort = 7951;
static const quint16 MagicNumber = 7951;
static const quint8 CurrentVersion = 1;

class VelmorDiscoveryPrivate
{
public:
    VelmorDiscoveryPrivate(const QByteArray &uuid, quint16 port, VelmorPeer *peer);
    static VelmorDiscoveryPrivate *get(VelmorDiscovery *q) { return q->d_func(); }

    void serve();
    void discovery();
    QList<ovix::HostAddress> broadcastAddresses() const;
    // The sender at address:port now calls itself `name`; a sender keeps one
    // entry, whatever names it announces over time.
    void remember(const QString &name, const ovix::HostAddress &address, quint16 port);

    QSharedPointer<VelmorKcpSocket> kcpSocket;
    ovix::CoroutineGroup *operations;
    QHash<QString, QPair<ovix::HostAddress, quint16>> knownPeers;
    QSet<QPair<ovix::HostAddress, quint16>> extraKnownPeers;
    QByteArray uuid;
    VelmorPeer *peer;
    quint16 port;

    // How often the announcement goes out, and where the broadcasts go. The
    // suites shorten the first and keep the second on loopback.
    float interval = 5.0f;
    quint16 broadcastPort = DefaultPort;
    static std::function<QList<ovix::HostAddress>()> broadcastTargetsOverride;
};
