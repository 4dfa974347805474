// VelmorPeer keeps every item seen here (received, or delivered from here)
// newest first and recognises items by their time stamp alone. Until the
// links to other machines exist, start() reports that the service cannot
// run, and nothing handed to outgoing() reaches anyone, so nothing comes
// back through incoming().
#include "app/peer_p.h"

#include <QtCore/qpointer.h>
#include "ovix/eventloop.h"
#include "velrpc/serialization.h"

Q_LOGGING_CATEGORY(lcVelmorPeer, "velmor.peer")

namespace {

QString describe(const CopyPaste &item)
{
    QString size;
    if (item.isText())
        size = QStringLiteral("characters: %1").arg(item.text.size());
    else if (item.isImage())
        size = QStringLiteral("bytes: %1").arg(item.image.size());
    else if (item.isFile())
        size = QStringLiteral("paths: %1").arg(item.files.size());
    QString line = item.mimeType;
    if (!size.isEmpty())
        line += QStringLiteral(", ") + size;
    if (item.forced)
        line += QStringLiteral(", forced");
    return line;
}

}  // namespace

VelmorPeerPrivate::VelmorPeerPrivate(VelmorPeer *q, const QByteArray &uuid, quint16 port)
    : q_ptr(q)
    , uuid(uuid)
    , port(port)
{
    deliver = [this](const CopyPaste &item) { _outgoing(item); };
}

void VelmorPeerPrivate::_outgoing(const CopyPaste &)
{
    // No machine is linked, so the item reaches nobody and is not recorded.
}

VelmorPeer::VelmorPeer(const QByteArray &uuid, quint16 port)
    : QObject(nullptr)
    , d_ptr(new VelmorPeerPrivate(this, uuid, port))
{
    qRegisterMetaType<CopyPaste>("CopyPaste");
    velrpc::registerClass<CopyPaste>();
}

VelmorPeer::~VelmorPeer()
{
    delete d_ptr;
}

bool VelmorPeer::start()
{
    qCDebug(lcVelmorPeer) << "the sync port" << d_func()->port << "is not served by this build.";
    return false;
}

void VelmorPeer::stop()
{
    QPointer<VelmorPeer> self(this);
    ovix::callInEventLoopAsync([self] {
        if (self)
            emit self->stateChanged(false);
    });
}

void VelmorPeer::outgoing(const CopyPaste &item)
{
    Q_D(VelmorPeer);
    if (findItem(item.timestamp))
        return;
    // Tests and diagnostics follow an item by this line; it never carries
    // the content itself, which may be a password.
    qCDebug(lcVelmorPeer).noquote() << "outgoing item:" << describe(item);
    d->deliver(CopyPaste(item));
}

bool VelmorPeer::findItem(const QDateTime &timestamp) const
{
    Q_D(const VelmorPeer);
    for (const CopyPaste &item : d->items) {
        if (item.timestamp == timestamp)
            return true;
    }
    return false;
}

void VelmorPeer::setPassword(QByteArray password)
{
    d_func()->password = password;
}

void VelmorPeer::setExtraKnownPeers(const QSet<QPair<ovix::HostAddress, quint16>> &peers)
{
    d_func()->extraKnownPeers = peers;
}

void VelmorPeer::setDeleteFilesTime(int minutes)
{
    d_func()->deleteFilesTime = qMax(0, minutes);
}

void VelmorPeer::setSendFilesSize(float megabytes)
{
    d_func()->sendFilesSize = qMax(0.0f, megabytes);
}

void VelmorPeer::setIgnorePassword(bool ignorePassword)
{
    d_func()->ignorePassword = ignorePassword;
}

void VelmorPeer::setCacheDir(const QString &cacheDir)
{
    d_func()->cacheDir = cacheDir;
}

QStringList VelmorPeer::getAllBoundAddresses() const
{
    return QStringList();
}

quint16 VelmorPeer::getPort() const
{
    return d_func()->port;
}

quint16 VelmorPeer::getDefaultPort()
{
    return 7951;
}
