// Two sync services linked over loopback: one in the benchmark's own
// process ("here"), the other in this binary started again ("there", see
// bench_process.h), each with its own endpoint, discovery and port, as two
// machines of a group would be. "There" dials "here"; for a KCP link both
// close their TCP servers first, so the dial falls back to KCP as it does
// between machines whose TCP port is blocked. Nothing is broadcast.
#pragma once

#include "bench_process.h"
#include "bench_support.h"

#include <signal.h>

#include <QtCore/QDateTime>
#include <QtCore/QStringList>
#include <functional>
#include "app/discovery_p.h"
#include "app/peer_p.h"
#include "ovix/cipher.h"
#include "ovix/coroutine.h"
#include "ovix/eventloop.h"
#include "ovix/locks.h"
#include "velrpc/peer.h"
#include "velrpc/rpc.h"

namespace benchapp {

const QByteArray HereName(36, 'h');
const QByteArray ThereName(36, 't');
const QByteArray Password("bench password");
// Only ends a wait that would otherwise hang the run.
const float SetupSeconds = 60.0f;

inline const ovix::HostAddress &loopback()
{
    static const ovix::HostAddress address(QStringLiteral("127.0.0.1"));
    return address;
}

// What the process "there" does, handed over as its peer role:
// "<what>,<tcp|kcp>,<plain|encrypted>[,<cache directory>]".
struct Role
{
    QString what;
    QString scheme = QStringLiteral("tcp");
    bool encrypted = false;
    QString cacheDir;

    std::string text() const
    {
        QStringList parts { what, scheme, QLatin1String(encrypted ? "encrypted" : "plain") };
        if (!cacheDir.isEmpty())
            parts.append(cacheDir);
        return parts.join(QLatin1Char(',')).toStdString();
    }
    static Role parse(const std::string &text)
    {
        const QStringList parts = QString::fromStdString(text).split(QLatin1Char(','));
        Role role;
        role.what = parts.value(0);
        role.scheme = parts.value(1);
        role.encrypted = parts.value(2) == QLatin1String("encrypted");
        role.cacheDir = parts.value(3);
        return role;
    }
};

inline CopyPaste textItem(const QString &text, const QDateTime &timestamp)
{
    CopyPaste item;
    item.direction = CopyPaste::Outgoing;
    item.timestamp = timestamp;
    item.mimeType = TextType;
    item.text = text;
    return item;
}

// Item times, distinct over the whole run.
inline QDateTime nextStamp()
{
    static const QDateTime base = QDateTime::currentDateTime();
    static qint64 n = 0;
    n += 2;
    return base.addMSecs(n);
}

// A started service, not yet linked.
inline QSharedPointer<VelmorPeer> startService(const QByteArray &name, const Role &role)
{
    VelmorDiscoveryPrivate::broadcastTargetsOverride = [] { return QList<ovix::HostAddress>(); };
    QSharedPointer<VelmorPeer> peer(new VelmorPeer(name, 0));
    if (!peer->start())
        return QSharedPointer<VelmorPeer>();
    if (role.scheme == QLatin1String("kcp"))
        VelmorPeerPrivate::get(peer.data())->operations->kill(QStringLiteral("tcp_serve"));
    return peer;
}

// In a coroutine: polls `condition` until it holds or `seconds` pass.
inline bool waitFor(const std::function<bool()> &condition, float seconds = SetupSeconds)
{
    for (int waited = 0; waited < int(seconds * 1000); waited += 5) {
        if (condition())
            return true;
        ovix::Coroutine::msleep(5);
    }
    return condition();
}

// In a coroutine: the group password, derived as the program derives it.
inline bool encrypt(VelmorPeer *peer)
{
    peer->setPassword(Password);
    VelmorPeerPrivate *d = VelmorPeerPrivate::get(peer);
    return waitFor([d] { return d->cipher && d->cipher->isValid(); });
}

// The process "there": links to "here" at `port`, then serves until told
// "quit" or until the link is gone. `onIncoming` sees every item reported.
inline int runThere(const Role &role, quint16 port,
                    const std::function<void(VelmorPeer *, const CopyPaste &)> &onIncoming)
{
    QSharedPointer<VelmorPeer> peer = startService(ThereName, role);
    if (!peer)
        return 2;
    peer->setCacheDir(role.cacheDir);
    bool quit = false;
    QObject::connect(peer.data(), &VelmorPeer::incoming, [&](const CopyPaste &item) {
        if (item.direction == CopyPaste::Incoming && item.isText() && item.text == QLatin1String("quit"))
            quit = true;
        else
            onIncoming(peer.data(), item);
    });
    int rc = 0;
    bench::runInCoroutine([&] {
        if (role.encrypted && !encrypt(peer.data())) {
            rc = 3;
            return;
        }
        peer->tryToConnectPeer(QString::fromLatin1(HereName), loopback(), port);
        const QString here = QString::fromLatin1(HereName);
        // A short run may be over before this side sees its link.
        if (!waitFor([&] { return quit || peer->hasPeer(here); })) {
            rc = 4;
            return;
        }
        while (!quit && peer->hasPeer(here))
            ovix::Coroutine::msleep(100);
    });
    peer.clear();
    return rc;
}

// The benchmark's side of the link.
class Link
{
public:
    ~Link()
    {
        if (process > 0) {
            ::kill(process, SIGTERM);
            bench::reapPeer(process);
        }
    }

    // In a coroutine. Empty when linked, else what went wrong.
    QString open(const Role &role)
    {
        here = startService(HereName, role);
        if (!here)
            return QStringLiteral("the service does not start");
        if (role.encrypted && !encrypt(here.data()))
            return QStringLiteral("no group cipher");
        process = bench::spawnPeer(role.text(), here->getPort());
        const QString there = QString::fromLatin1(ThereName);
        if (!waitFor([&] { return here->hasPeer(there); }))
            return QStringLiteral("no link");
        const QSharedPointer<velrpc::Peer> link = rpcLink();
        if (!link || !link->address().startsWith(role.scheme + QLatin1String("://")))
            return QStringLiteral("linked over another transport");
        return QString();
    }

    QSharedPointer<velrpc::Peer> rpcLink() const
    {
        return VelmorPeerPrivate::get(here.data())->rpc->get(QString::fromLatin1(ThereName));
    }

    // In a coroutine: waits until "here" records the item of this time.
    bool waitRecorded(const QDateTime &timestamp, float seconds)
    {
        ovix::Event recorded;
        const QMetaObject::Connection c =
                QObject::connect(here.data(), &VelmorPeer::incoming, [&](const CopyPaste &item) {
                    if (item.timestamp == timestamp)
                        recorded.set();
                });
        bool ok = here->findItem(timestamp);
        try {
            ovix::Timeout timeout(seconds);
            ok = ok || recorded.wait();
        } catch (const ovix::TimeoutException &) {
        }
        QObject::disconnect(c);
        return ok;
    }

    // In a coroutine: tells "there" to end, then closes this side.
    bool close()
    {
        const QDateTime stamp = nextStamp();
        here->outgoing(textItem(QStringLiteral("quit"), stamp));
        const bool told = waitRecorded(stamp, 10.0f);
        here.clear();
        const bool ended = told && bench::reapPeer(process);
        if (told)
            process = -1;
        return ended;
    }

    QSharedPointer<VelmorPeer> here;
    pid_t process = -1;
};

}  // namespace benchapp
