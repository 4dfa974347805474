#pragma once

#include <QtCore/qloggingcategory.h>
#include <functional>
#include "app/peer.h"

Q_DECLARE_LOGGING_CATEGORY(lcVelmorPeer)

class VelmorPeerPrivate
{
public:
    VelmorPeerPrivate(VelmorPeer *q, const QByteArray &uuid, quint16 port);
    static VelmorPeerPrivate *get(VelmorPeer *q) { return q->d_func(); }

    // Hands an item that is new here to the machines linked to this one.
    // Tests put a recorder in its place to see what the window sends.
    std::function<void(const CopyPaste &)> deliver;

    void _outgoing(const CopyPaste &item);

    VelmorPeer * const q_ptr;
    const QByteArray uuid;
    const quint16 port;
    QList<CopyPaste> items;
    QByteArray password;
    QSet<QPair<ovix::HostAddress, quint16>> extraKnownPeers;
    QString cacheDir;
    int deleteFilesTime = 5;
    float sendFilesSize = 10.0f;
    bool ignorePassword = false;

    Q_DECLARE_PUBLIC(VelmorPeer)
};
