// Helpers of the KCP socket tests, all on loopback in the test's process:
// a UDP relay that drops, duplicates and reorders a seeded share of the
// datagrams between one client and a server, and a raw peer that speaks
// the datagram format by hand.
#pragma once

#include "ovix/coroutine_utils.h"
#include "ovix/ikcp.h"
#include "ovix/socket.h"
#include "tst_ikcp_link.h"

#include <QtCore/QtEndian>

#include <sys/socket.h>

namespace kcptest {

class Relay
{
public:
    Relay(quint16 serverPort, quint64 seed)
        : serverPort(serverPort)
        , random(seed)
        , front(new ovix::Socket(ovix::HostAddress::IPv4Protocol, ovix::Socket::UdpSocket))
    {
        enlarge(front.data());
        front->bind(ovix::HostAddress::LocalHost, 0);
        operations.spawn([this] { forwardUp(); });
        moveBack();
    }

    ~Relay()
    {
        operations.killall();
        front->abort();
        for (const QSharedPointer<ovix::Socket> &b : backs)
            b->abort();
    }

    quint16 port() const { return front->localPort(); }

    // Further datagrams to the server leave from a new port.
    void moveBack()
    {
        QSharedPointer<ovix::Socket> back(new ovix::Socket(ovix::HostAddress::IPv4Protocol, ovix::Socket::UdpSocket));
        enlarge(back.data());
        back->bind(ovix::HostAddress::LocalHost, 0);
        backs.append(back);
        operations.spawn([this, back] { forwardDown(back); });
    }
    quint16 backPort() const { return backs.last()->localPort(); }

    double loss = 0;
    double duplicate = 0;
    double reorder = 0;
    // Datagrams towards the server are dropped while set.
    bool holdUp = false;
    int upCount = 0;
    int downCount = 0;
    int largest = 0;
    // The types of the datagrams that went up, in order.
    QByteArray upTypes;

private:
    // Whole windows arrive in one burst; the relay must not be what loses
    // them.
    static void enlarge(ovix::Socket *s)
    {
        s->setOption(ovix::Socket::ReceiveBufferSizeSocketOption, 4 * 1024 * 1024);
        s->setOption(ovix::Socket::SendBufferSizeSocketOption, 4 * 1024 * 1024);
    }

    struct Direction
    {
        QByteArray held;
        bool holding = false;
    };

    void pass(Direction &dir, ovix::Socket *out, const QByteArray &datagram, quint16 port)
    {
        largest = qMax(largest, datagram.size());
        if (random.chance(loss))
            return;
        const ovix::HostAddress to(ovix::HostAddress::LocalHost);
        if (!dir.holding && random.chance(reorder)) {
            dir.held = datagram;
            dir.holding = true;
            return;
        }
        out->sendto(datagram, to, port);
        if (random.chance(duplicate))
            out->sendto(datagram, to, port);
        if (dir.holding) {
            dir.holding = false;
            out->sendto(dir.held, to, port);
        }
    }

    void forwardUp()
    {
        for (;;) {
            ovix::HostAddress addr;
            quint16 port = 0;
            const QByteArray d = front->recvfrom(65536, &addr, &port);
            if (d.isEmpty())
                return;
            clientPort = port;
            ++upCount;
            upTypes.append(d.at(0));
            if (!holdUp)
                pass(up, backs.last().data(), d, serverPort);
        }
    }

    void forwardDown(QSharedPointer<ovix::Socket> back)
    {
        for (;;) {
            ovix::HostAddress addr;
            quint16 port = 0;
            const QByteArray d = back->recvfrom(65536, &addr, &port);
            if (d.isEmpty())
                return;
            ++downCount;
            if (clientPort)
                pass(down, front.data(), d, clientPort);
        }
    }

    quint16 serverPort;
    quint16 clientPort = 0;
    Random random;
    QSharedPointer<ovix::Socket> front;
    QList<QSharedPointer<ovix::Socket>> backs;
    Direction up;
    Direction down;
    ovix::CoroutineGroup operations;
};

// One end of a connection made by hand: a UDP socket and a KCP engine whose
// output is framed as the sockets frame it.
class RawPeer
{
public:
    RawPeer()
        : socket(new ovix::Socket(ovix::HostAddress::IPv4Protocol, ovix::Socket::UdpSocket))
        , kcp(ikcp_create(0, this))
    {
        socket->bind(ovix::HostAddress::LocalHost, 0);
        ikcp_setoutput(kcp, [](const char *buf, int len, ikcpcb *, void *user) {
            static_cast<RawPeer *>(user)->blocks.append(QByteArray(buf, len));
            return len;
        });
        ikcp_nodelay(kcp, 1, 10, 2, 1);
        ikcp_update(kcp, clock);
    }
    ~RawPeer() { ikcp_release(kcp); }
    RawPeer(const RawPeer &) = delete;
    RawPeer &operator=(const RawPeer &) = delete;

    quint16 port() const { return socket->localPort(); }

    static QByteArray frame(quint8 type, quint32 id, const QByteArray &body)
    {
        QByteArray d(5, '\0');
        d[0] = char(type);
        qToBigEndian<quint32>(id, d.data() + 1);
        return d + body;
    }

    // The data datagram that carries `payload` as the next message.
    QByteArray dataDatagram(quint32 id, const QByteArray &payload)
    {
        ikcp_send(kcp, payload.constData(), payload.size());
        clock += 10;
        ikcp_update(kcp, clock);
        const QByteArray block = blocks.isEmpty() ? QByteArray() : blocks.takeLast();
        blocks.clear();
        return frame(1, id, block.mid(4));
    }

    qint32 sendTo(const QByteArray &datagram, quint16 port)
    {
        return socket->sendto(datagram, ovix::HostAddress(ovix::HostAddress::LocalHost), port);
    }

    QByteArray receive()
    {
        ovix::HostAddress addr;
        quint16 from = 0;
        return socket->recvfrom(65536, &addr, &from);
    }

    // Whether a datagram is waiting, without waiting for one.
    bool hasPending() const
    {
        char c;
        return ::recv(int(socket->fileno()), &c, 1, MSG_DONTWAIT | MSG_PEEK) >= 0;
    }

    static quint32 idOf(const QByteArray &datagram)
    {
        return datagram.size() >= 5 ? qFromBigEndian<quint32>(datagram.constData() + 1) : 0;
    }

    QSharedPointer<ovix::Socket> socket;
    ikcpcb *kcp;
    QList<QByteArray> blocks;
    std::uint32_t clock = 1000;
};

} // namespace kcptest
