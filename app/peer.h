#pragma once

#include <QtCore/qbytearray.h>
#include <QtCore/qobject.h>
#include <QtCore/qpair.h>
#include <QtCore/qset.h>
#include <QtCore/qstringlist.h>
#include "app/models.h"
#include "ovix/hostaddress.h"

class VelmorPeerPrivate;

// The program's network side, as the main window sees it: items go out
// through outgoing(); items received from other machines, and local items
// once delivered to at least one of them, come back through incoming().
class VelmorPeer : public QObject
{
    Q_OBJECT
public:
    VelmorPeer(const QByteArray &uuid, quint16 port);
    ~VelmorPeer() override;

    bool start();
    void stop();

    void outgoing(const CopyPaste &item);
    bool findItem(const QDateTime &timestamp) const;

    void setPassword(QByteArray password);
    void setExtraKnownPeers(const QSet<QPair<ovix::HostAddress, quint16>> &peers);
    void setDeleteFilesTime(int minutes);
    void setSendFilesSize(float megabytes);
    void setIgnorePassword(bool ignorePassword);
    void setCacheDir(const QString &cacheDir);

    QStringList getAllBoundAddresses() const;
    quint16 getPort() const;
    static quint16 getDefaultPort();

signals:
    void incoming(CopyPaste copyPaste);
    void stateChanged(bool ok);

private:
    VelmorPeerPrivate * const d_ptr;
    Q_DECLARE_PRIVATE(VelmorPeer)
    Q_DISABLE_COPY(VelmorPeer)
};
