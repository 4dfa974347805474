#pragma once

// Two ends of an in-memory packet link for the transfer loops: packets both
// ways, nested links made on one end and taken in order on the other, a
// bounded queue per receiving end (a full one holds the sender back), and an
// abort that the other end sees at once. Aborting a link aborts every link
// nested in it, as a broken connection would.

#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QWeakPointer>
#include "ovix/locks.h"
#include "velrpc/sendfile_p.h"

namespace velrpctest {

struct PacketLink
{
    // As short as the transfers make their own, so that a sender is held
    // back before it has handed everything over.
    ovix::Queue<QByteArray> toSide[2] = {ovix::Queue<QByteArray>(32), ovix::Queue<QByteArray>(32)};
    ovix::Queue<QSharedPointer<velrpc::detail::PacketChannel>> pendingFor[2];
    QList<QWeakPointer<PacketLink>> nested;
    bool closed = false;
    QString why;
    int channelsMade = 0;
    // Handed on to nested links.
    quint32 payloadSizeHint = 1400;

    void close(const QString &reason)
    {
        if (closed)
            return;
        closed = true;
        why = reason;
        // Wake senders held back by a full queue as well as receivers.
        for (auto &q : toSide) {
            q.setCapacity(0xffffffffu);
            q.putForcedly(QByteArray());
        }
        for (auto &q : pendingFor)
            q.putForcedly(QSharedPointer<velrpc::detail::PacketChannel>());
        for (const QWeakPointer<PacketLink> &w : nested) {
            if (QSharedPointer<PacketLink> child = w.toStrongRef())
                child->close(reason);
        }
    }
};

class PacketEnd : public velrpc::detail::PacketChannel
{
public:
    PacketEnd(QSharedPointer<PacketLink> link, int side)
        : link(link)
        , side(side)
    {
    }
    ~PacketEnd() override { link->close(QStringLiteral("released")); }

    static QPair<QSharedPointer<PacketEnd>, QSharedPointer<PacketEnd>> makePair()
    {
        QSharedPointer<PacketLink> link(new PacketLink());
        return qMakePair(QSharedPointer<PacketEnd>::create(link, 0), QSharedPointer<PacketEnd>::create(link, 1));
    }

    bool sendPacket(const QByteArray &packet) override
    {
        if (link->closed || packet.isEmpty())
            return false;
        if (failSendsAfter == 0)
            return false;
        if (failSendsAfter > 0)
            --failSendsAfter;
        return link->toSide[1 - side].put(packet) && !link->closed;
    }
    QByteArray recvPacket() override
    {
        if (link->closed && link->toSide[side].isEmpty())
            return QByteArray();
        return link->toSide[side].get();
    }
    QSharedPointer<velrpc::detail::PacketChannel> makeChannel() override
    {
        if (link->closed)
            return QSharedPointer<velrpc::detail::PacketChannel>();
        QSharedPointer<PacketLink> child(new PacketLink());
        child->payloadSizeHint = link->payloadSizeHint;
        link->nested.append(child);
        ++link->channelsMade;
        link->pendingFor[1 - side].putForcedly(QSharedPointer<PacketEnd>::create(child, 1 - side));
        return QSharedPointer<PacketEnd>::create(child, side);
    }
    QSharedPointer<velrpc::detail::PacketChannel> takeChannel() override
    {
        if (link->closed)
            return QSharedPointer<velrpc::detail::PacketChannel>();
        return link->pendingFor[side].get();
    }
    void abort() override { link->close(QStringLiteral("aborted")); }
    void setCapacity(quint32 capacity) override { link->toSide[side].setCapacity(capacity); }
    quint32 payloadSizeHint() const override { return link->payloadSizeHint; }
    QString errorString() const override { return link->why; }

    QSharedPointer<PacketLink> link;
    const int side;
    // Sends after this many more packets fail; -1 never.
    int failSendsAfter = -1;
};

}  // namespace velrpctest
