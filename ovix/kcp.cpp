// KCP sockets: the part every connection shares (framing of KCP's output,
// the update loop, sending and receiving with the water line) and the public
// class. The two kinds of private part, a master that owns the UDP socket
// and a slave that a listening master feeds, are in kcp_master.cpp.
//
// A socket's life: a master starts unconnected, is bound and then listens,
// or connects (no datagram is exchanged: the connection exists for the
// client as soon as connect() returns). A slave is born connected. Every
// close ends unconnected for good. A graceful close of a connected socket
// stays unconnected-without-error while KCP still flushes, and the update
// loop keeps running for it until the peer has acknowledged everything.
#include "ovix/kcp.h"
#include "ovix/kcp_p.h"
#include "ovix/random.h"

#include <QtCore/QDateTime>
#include <QtCore/QRandomGenerator>
#include <QtCore/QVarLengthArray>
#include <QtCore/QtEndian>

#include <climits>
#include <cstring>

namespace ovix {

Q_LOGGING_CATEGORY(logKcp, "ovix.kcp")

namespace {

constexpr qint64 kKeepaliveInterval = 5000;
// The least gap before a tail copy: acks on a LAN come back well within it
// (the receiver acknowledges within one pass of its loop), so there the
// copies are seldom sent.
constexpr int kTailCopyMinDelay = 5;

struct ModeSettings
{
    quint32 waterLine;
    int nodelay;
    int interval;
    int resend;
    int nc;
    int mtu;
    int sendWindow;
    int receiveWindow;
};

const ModeSettings modeTable[] = {
    {512, 0, 40, 4, 1, 1400, 256, 512},  // HighLatencyLink
    {256, 1, 30, 3, 1, 1400, 128, 512},  // InternetLink
    {128, 1, 20, 2, 1, 1400, 64, 256},   // FastLink
    {64, 1, 10, 2, 1, 32768, 32, 128},   // LocalNetworkLink
    {16, 1, 10, 1, 0, 65280, 32, 128},   // SameHostLink
};

} // namespace

KcpSocketPrivate::KcpSocketPrivate(KcpSocket *q)
    : q_ptr(q)
    , operations(new CoroutineGroup)
    , zeroTimestamp(now())
    , lastActiveTimestamp(zeroTimestamp)
    , lastKeepaliveTimestamp(zeroTimestamp)
    , kcp(ikcp_create(0, this))
{
    Q_CHECK_PTR(kcp);
    sendingQueueNotFull.set();
    sendingQueueEmpty.set();
    receivingQueueNotEmpty.clear();
    q->busy.clear();
    q->notBusy.set();
    ikcp_setoutput(kcp, &KcpSocketPrivate::kcpCallback);
    setMode(mode);
}

KcpSocketPrivate::~KcpSocketPrivate()
{
    if (wakeCall || flushCheckCall) {
        QSharedPointer<EventLoopCoroutine> loop = currentLoop().get();
        if (loop) {
            loop->cancelCall(wakeCall);
            loop->cancelCall(flushCheckCall);
        }
    }
    delete operations;
    ikcp_release(kcp);
}

qint64 KcpSocketPrivate::now()
{
    return QDateTime::currentMSecsSinceEpoch();
}

QString KcpSocketPrivate::peerKeyOf(const HostAddress &addr, quint16 port)
{
    return addr.toString() + QLatin1Char(':') + QString::number(port);
}

void KcpSocketPrivate::setError(Socket::SocketError code, const QString &text, bool keepFirst)
{
    if (keepFirst && error != Socket::NoError)
        return;
    error = code;
    errorString = text;
}

QByteArray KcpSocketPrivate::makeControlPacket(quint8 type) const
{
    const int size = int(QRandomGenerator::global()->bounded(5, 64));
    QByteArray packet = randomBytes(size);
    if (packet.size() != size)
        packet = QByteArray(size, '\0');
    packet[0] = char(type);
    qToBigEndian<quint32>(connectionId, packet.data() + 1);
    return packet;
}

void KcpSocketPrivate::setMode(KcpSocket::Mode newMode)
{
    mode = newMode;
    if (int(newMode) < 0 || int(newMode) >= int(sizeof(modeTable) / sizeof(modeTable[0])))
        return;
    const ModeSettings &m = modeTable[newMode];
    setWaterLine(m.waterLine);
    ikcp_nodelay(kcp, m.nodelay, m.interval, m.resend, m.nc);
    ikcp_setmtu(kcp, m.mtu);
    ikcp_wndsize(kcp, m.sendWindow, m.receiveWindow);
    // Below the floor ikcp_nodelay keeps; two processes on one host answer
    // within a millisecond.
    if (newMode == KcpSocket::SameHostLink)
        kcp->interval = 5;
}

// Writers stop once the queue passes 1.2 times the water line, and each
// adds one segment after its last look; the engine's own cap is set well
// above that, so ikcp_send never refuses what the water line lets through.
void KcpSocketPrivate::setWaterLine(quint32 value)
{
    waterLine = value;
    const qint64 cap = 2 * qint64(value) + 64;
    ikcp_setsndqueue(kcp, int(qMin<qint64>(cap, INT_MAX)));
}

int KcpSocketPrivate::kcpCallback(const char *buf, int len, ikcpcb *, void *user)
{
    KcpSocketPrivate *p = static_cast<KcpSocketPrivate *>(user);
    if (!p || !buf || len < 4 || len >= 65536) {
        qCWarning(logKcp) << "kcp_callback got invalid data.";
        return -1;
    }
    // The type byte in front; KCP's conversation number (always 0) gives its
    // place to the connection id.
    const int size = len + 1;
    const int at = p->collectedBytes.size();
    // Reserved, the storage survives resize(0) for the next flush.
    if (p->collectedBytes.capacity() < at + size)
        p->collectedBytes.reserve(qMax(at + size, 2 * p->collectedBytes.capacity()));
    p->collectedBytes.resize(at + size);
    char *out = p->collectedBytes.data() + at;
    out[0] = char(PACKET_TYPE_UNCOMPRESSED_DATA);
    qToBigEndian<quint32>(p->connectionId, out + 1);
    std::memcpy(out + 5, buf + 4, size_t(len - 4));
    p->collectedSizes.push_back(size);
    return size;
}

bool KcpSocketPrivate::updateAndSend(quint32 current)
{
    QPointer<KcpSocketPrivate> self(this);
    {
        ScopedLock<RLock> l(kcpLock);
        if (!l.isSuccess() || !self)
            return false;
        ikcp_update(kcp, current);
    }
    return sendCollected();
}

bool KcpSocketPrivate::sendCollected()
{
    if (collectedSizes.empty())
        return true;
    // Taken out of the members: another coroutine may flush while this one
    // waits for room. The storage is handed back for the next flush.
    QByteArray bytes;
    std::vector<int> sizes;
    bytes.swap(collectedBytes);
    sizes.swap(collectedSizes);
    QVarLengthArray<SocketPiece, 64> pieces;
    pieces.reserve(int(sizes.size()));
    const char *next = bytes.constData();
    for (int size : sizes) {
        pieces.append(SocketPiece { next, size });
        next += size;
    }
    QPointer<KcpSocketPrivate> self(this);
    const int sent = rawSendMany(pieces.constData(), pieces.size());
    if (!self)
        return false;
    if (sent != pieces.size()) {
        setError(Socket::SocketAccessError, QStringLiteral("can not send udp packet"), true);
        close(true);
        return false;
    }
    if (collectedSizes.empty()) {
        bytes.resize(0);
        sizes.clear();
        bytes.swap(collectedBytes);
        sizes.swap(collectedSizes);
    }
    return true;
}

bool KcpSocketPrivate::handleDatagram(char *data, qint32 size, bool *accepted)
{
    if (accepted)
        *accepted = false;
    if (size < 5)
        return true;
    switch (quint8(data[0])) {
    case PACKET_TYPE_UNCOMPRESSED_DATA: {
        QPointer<KcpSocketPrivate> self(this);
        int result;
        {
            ScopedLock<RLock> l(kcpLock);
            if (!l.isSuccess() || !self)
                return false;
            result = ikcp_input(kcp, data + 1, size - 1);
        }
        if (result < 0)
            return true;
        if (accepted)
            *accepted = true;
        lastActiveTimestamp = now();
        receivingQueueNotEmpty.set();
        scheduleFlushCheck();
        return true;
    }
    case PACKET_TYPE_CLOSE:
        closedByPeer = true;
        close(true);
        return false;
    case PACKET_TYPE_KEEPALIVE:
        lastActiveTimestamp = now();
        return true;
    default:
        return true;
    }
}

void KcpSocketPrivate::updateQueueEvents()
{
    Q_Q(KcpSocket);
    const int n = ikcp_waitsnd(kcp);
    if (n > 0) {
        sendingQueueEmpty.clear();
        if (quint32(n) > waterLine) {
            if (double(n) > double(waterLine) * 1.2)
                sendingQueueNotFull.clear();
            q->busy.set();
            q->notBusy.clear();
        } else {
            sendingQueueNotFull.set();
            q->busy.clear();
            q->notBusy.set();
        }
    } else {
        sendingQueueNotFull.set();
        sendingQueueEmpty.set();
        q->busy.clear();
        q->notBusy.set();
    }
}

void KcpSocketPrivate::updateKcp()
{
    if (updater.isNull() || updater->isFinished()) {
        QPointer<KcpSocketPrivate> self(this);
        updater = operations->spawnWithName(QStringLiteral("update_kcp"), [self] {
            if (self)
                self->doUpdate();
        }).data();
    }
    updateGate.open();
}

bool KcpSocketPrivate::flushing() const
{
    return state == Socket::ConnectedState || (state == Socket::UnconnectedState && error == Socket::NoError);
}

// One timer serves many sleeps: one already due no later than this sleep's
// end is kept (an early wake only costs a pass that finds little to do), so
// a busy link does not arm and cancel a timer on every pass.
void KcpSocketPrivate::armWake(qint64 msecs)
{
    msecs = qBound<qint64>(1, msecs, INT_MAX);
    const qint64 deadline = now() + msecs;
    if (wakeCall && wakeAt <= deadline)
        return;
    EventLoopCoroutine *loop = EventLoopCoroutine::get();
    if (wakeCall)
        loop->cancelCall(wakeCall);
    QPointer<KcpSocketPrivate> self(this);
    wakeAt = deadline;
    wakeCall = loop->callLater(quint32(msecs), new LambdaFunctor([self] {
                                    if (self) {
                                        self->wakeCall = 0;
                                        self->updateGate.open();
                                    }
                                }));
}

bool KcpSocketPrivate::waitForUpdate(qint64 msecs)
{
    armWake(msecs);
    return updateGate.goThrough();
}

// A writer sends its segments itself, acknowledgements for what it read
// riding along, rather than waking the update loop for them: a round trip
// then costs no switch to that loop on either side. Only a spawned
// coroutine does this, since the datagram may have to wait for room. A
// client that has not learnt its connection id yet leaves it to the update
// loop, which runs after the receiving loop had its turn at the reply.
void KcpSocketPrivate::flushNow()
{
    if (!Coroutine::current() || connectionId == 0 || updater.isNull() || updater->isFinished()) {
        updateKcp();
        return;
    }
    const quint32 current = quint32(now() - zeroTimestamp);
    if (!updateAndSend(current))
        return;
    if (!flushing())
        return;
    updateQueueEvents();
    // The update loop sleeps until retransmissions or the periodic flush
    // are due; what was just sent may need it earlier.
    const qint64 wait = qint32(ikcp_check(kcp, current) - current);
    if (wait <= 0)
        updateGate.open();
    else
        armWake(wait);
}

// Input leaves acknowledgements to send. A reader woken by it usually
// answers at once and takes them along (flushNow); only what is still due
// once the woken coroutines have run wakes the update loop.
void KcpSocketPrivate::scheduleFlushCheck()
{
    if (updater.isNull() || updater->isFinished()) {
        updateKcp();
        return;
    }
    if (flushCheckCall)
        return;
    QPointer<KcpSocketPrivate> self(this);
    flushCheckCall = EventLoopCoroutine::get()->callLater(0, new LambdaFunctor([self] {
        if (!self)
            return;
        self->flushCheckCall = 0;
        const quint32 current = quint32(now() - self->zeroTimestamp);
        if (ikcp_check(self->kcp, current) == current)
            self->updateKcp();
    }));
}

void KcpSocketPrivate::doUpdate()
{
    // However the loop ends (a kill included), its timer goes with it.
    struct CancelWake
    {
        QPointer<KcpSocketPrivate> d;
        ~CancelWake()
        {
            if (d && d->wakeCall) {
                QSharedPointer<EventLoopCoroutine> loop = currentLoop().get();
                if (loop)
                    loop->cancelCall(d->wakeCall);
                d->wakeCall = 0;
            }
        }
    } cancelWake{this};
    int immediate = 0;
    while (flushing()) {
        // Closed before the pass, not before the sleep: input or a writer
        // that opens it during the pass (while a send waits, say) must
        // bring another pass.
        updateGate.close();
        const qint64 t = now();
        if (t - lastActiveTimestamp > tearDownTime) {
            setError(Socket::SocketTimeoutError, QStringLiteral("KcpSocket is timeout."), false);
            if (state == Socket::ConnectedState) {
                close(true);
            } else {
                // A graceful close waits for acknowledgements that will
                // never come: let it go on to the end.
                sendingQueueEmpty.set();
                sendingQueueNotFull.set();
            }
            return;
        }
        if (!updateAndSend(quint32(t - zeroTimestamp)))
            return;
        if (!flushing())
            return;
        if (state == Socket::ConnectedState && t - lastKeepaliveTimestamp > kKeepaliveInterval) {
            const QByteArray packet = makeControlPacket(PACKET_TYPE_KEEPALIVE);
            if (rawSend(packet.constData(), packet.size()) != packet.size()) {
                close(true);
                return;
            }
        }
        updateQueueEvents();

        const quint32 current = quint32(now() - zeroTimestamp);
        qint64 wait = qint32(ikcp_check(kcp, current) - current);
        if (wait <= 0) {
            // Due again at once; give the others a turn now and then.
            if (++immediate < 8)
                continue;
            wait = 1;
        }
        immediate = 0;
        // Nothing in flight and nothing due: KCP's ticks would do nothing
        // until new input or a writer opens the gate, so sleep until the
        // keep-alive or the tear-down is due instead.
        if (ikcp_waitsnd(kcp) == 0) {
            const qint64 t2 = now();
            qint64 idle = tearDownTime - (t2 - lastActiveTimestamp) + 1;
            if (state == Socket::ConnectedState)
                idle = qMin(idle, kKeepaliveInterval - (t2 - lastKeepaliveTimestamp) + 1);
            wait = qMax(wait, idle);
        }
        if (!waitForUpdate(wait))
            return;
    }
}

bool KcpSocketPrivate::waitForSent()
{
    if (sendingQueueEmpty.isSet())
        return true;
    updateKcp();
    return sendingQueueEmpty.wait();
}

void KcpSocketPrivate::wakeAll()
{
    Q_Q(KcpSocket);
    receivingQueueNotEmpty.set();
    sendingQueueEmpty.set();
    sendingQueueNotFull.set();
    q->busy.set();
    q->notBusy.set();
}

qint32 KcpSocketPrivate::send(const char *data, qint32 size, bool all)
{
    if (size <= 0 || !isValid())
        return -1;
    QPointer<KcpSocketPrivate> self(this);
    qint32 count = 0;
    while (count < size) {
        if (state != Socket::ConnectedState) {
            setError(Socket::SocketAccessError, QStringLiteral("KcpSocket is not connected."), true);
            return -1;
        }
        if (!sendingQueueNotFull.isSet()) {
            updateKcp();
            if (!sendingQueueNotFull.wait() || !self)
                return -1;
            continue;
        }
        const qint32 chunk = qMin<qint32>(size - count, qint32(kcp->mss));
        int result;
        {
            ScopedLock<RLock> l(kcpLock);
            if (!l.isSuccess() || !self)
                return -1;
            result = ikcp_send(kcp, data + count, chunk);
        }
        if (result < 0) {
            qCWarning(logKcp) << "why this happended?";
            if (count > 0) {
                updateKcp();
                return count;
            }
            return -1;
        }
        count += chunk;
        ++segmentsSinceTurn;
        // Between two passes of the update loop a writer could queue without
        // end; the queue is measured at every segment instead. The segment
        // goes out as soon as the window lets it, not at the next tick.
        updateQueueEvents();
        if (!all)
            break;
        if (count < size)
            updateKcp();
    }
    flushNow();
    // Segments wait beyond the window, so the peer's acknowledgements are
    // what lets them go: now and then a writer gives the receiving loop a
    // turn to take them in before it queues more. One that ran on would fill
    // the queue to the water line while the link idles, every queued segment
    // cold by the time it goes out. Not at every send: a pass of the loop
    // costs about as much as a cheap send.
    if (self && isValid() && Coroutine::current() && quint32(ikcp_waitsnd(kcp)) > kcp->snd_wnd
        && segmentsSinceTurn >= qMax<quint32>(1, kcp->snd_wnd / 4)) {
        segmentsSinceTurn = 0;
        Coroutine::msleep(0);
        if (!self)
            return -1;
    }
    return isValid() ? count : -1;
}

qint32 KcpSocketPrivate::recv(char *data, qint32 size, bool all)
{
    if (size <= 0)
        return -1;
    QPointer<KcpSocketPrivate> self(this);
    qint32 got = 0;
    for (;;) {
        // What the peer sent before it closed was acknowledged, so it is
        // the reader's: it is handed out before the close shows.
        const bool drainOnly = state != Socket::ConnectedState && closedByPeer;
        if (state != Socket::ConnectedState && !drainOnly) {
            setError(Socket::SocketAccessError, QStringLiteral("KcpSocket is not connected."), true);
            return -1;
        }
        const qint32 buffered = receivingBuffer.size() - receivingOffset;
        if (buffered > 0) {
            const qint32 n = qMin(size - got, buffered);
            std::memcpy(data + got, receivingBuffer.constData() + receivingOffset, size_t(n));
            got += n;
            receivingOffset += n;
            if (receivingOffset == receivingBuffer.size()) {
                receivingBuffer.resize(0);
                receivingOffset = 0;
            }
        }
        bool took = false;
        while (got < size) {
            const int peek = ikcp_peeksize(kcp);
            if (peek < 0)
                break;
            ScopedLock<RLock> l(kcpLock);
            if (!l.isSuccess() || !self)
                return -1;
            if (peek <= size - got) {
                const int r = ikcp_recv(kcp, data + got, peek);
                if (r < 0)
                    break;
                got += r;
            } else {
                // Only part of the message fits; the rest waits here.
                receivingBuffer.resize(peek);
                const int r = ikcp_recv(kcp, receivingBuffer.data(), peek);
                if (r < 0) {
                    receivingBuffer.resize(0);
                    break;
                }
                const qint32 n = size - got;
                std::memcpy(data + got, receivingBuffer.constData(), size_t(n));
                got += n;
                receivingOffset = n;
            }
            took = true;
        }
        if (took) {
            // Reading may have reopened a window the peer saw closed.
            const quint32 current = quint32(now() - zeroTimestamp);
            if (ikcp_check(kcp, current) == current)
                scheduleFlushCheck();
        }
        if (got > 0 && (!all || got == size))
            return got;
        if (drainOnly) {
            // Nothing more will come: a short read, or the close itself.
            closedByPeer = false;
            if (got > 0)
                return got;
            continue;
        }
        receivingQueueNotEmpty.clear();
        if (!receivingQueueNotEmpty.wait() || !self) {
            qCDebug(logKcp) << "not receivingQueueNotEmpty->wait()";
            return -1;
        }
    }
}

// KcpSocket

KcpSocket::KcpSocket(HostAddress::NetworkLayerProtocol protocol)
    : d_ptr(new MasterKcpSocketPrivate(protocol, this))
{
}

KcpSocket::KcpSocket(qintptr socketDescriptor)
    : d_ptr(new MasterKcpSocketPrivate(socketDescriptor, this))
{
}

KcpSocket::KcpSocket(QSharedPointer<Socket> udpSocket)
    : d_ptr(new MasterKcpSocketPrivate(udpSocket, this))
{
}

KcpSocket::KcpSocket(KcpSocketPrivate *parent, const HostAddress &addr, quint16 port, KcpSocket::Mode mode)
    : d_ptr(new SlaveKcpSocketPrivate(static_cast<MasterKcpSocketPrivate *>(parent), this))
{
    Q_D(KcpSocket);
    d->state = Socket::ConnectedState;
    d->remoteAddress = addr;
    d->remotePort = port;
    d->setMode(mode);
}

KcpSocket::~KcpSocket()
{
    delete d_ptr;
}

void KcpSocket::setMode(Mode mode)
{
    Q_D(KcpSocket);
    d->setMode(mode);
}

KcpSocket::Mode KcpSocket::mode() const
{
    Q_D(const KcpSocket);
    return d->mode;
}

void KcpSocket::setUdpPacketSize(quint32 udpPacketSize)
{
    Q_D(KcpSocket);
    if (udpPacketSize <= 65534)
        ikcp_setmtu(d->kcp, int(udpPacketSize));
}

quint32 KcpSocket::udpPacketSize() const
{
    Q_D(const KcpSocket);
    return d->kcp->mtu;
}

void KcpSocket::setSendQueueSize(quint32 sendQueueSize)
{
    Q_D(KcpSocket);
    d->setWaterLine(sendQueueSize);
}

quint32 KcpSocket::sendQueueSize() const
{
    Q_D(const KcpSocket);
    return d->waterLine;
}

quint32 KcpSocket::payloadSizeHint() const
{
    Q_D(const KcpSocket);
    return d->kcp->mss;
}

void KcpSocket::setTailCopies(int copies)
{
    Q_D(KcpSocket);
    d->tailCopies = qBound(0, copies, 8);
    ikcp_settailcopies(d->kcp, d->tailCopies, kTailCopyMinDelay);
}

int KcpSocket::tailCopies() const
{
    Q_D(const KcpSocket);
    return d->tailCopies;
}

void KcpSocket::setTearDownTime(float secs)
{
    Q_D(KcpSocket);
    if (!(secs > 0))
        return;
    d->tearDownTime = qMax<qint64>(1000, qint64(double(secs) * 1000.0));
    // A sleeping update loop measured its sleep against the old time.
    if (!d->updater.isNull() && !d->updater->isFinished())
        d->updateGate.open();
}

float KcpSocket::tearDownTime() const
{
    Q_D(const KcpSocket);
    return float(d->tearDownTime / 1000);
}

Socket::SocketError KcpSocket::error() const
{
    Q_D(const KcpSocket);
    return d->getError();
}

QString KcpSocket::errorString() const
{
    Q_D(const KcpSocket);
    return d->getErrorString();
}

bool KcpSocket::isValid() const
{
    Q_D(const KcpSocket);
    return d->isValid();
}

HostAddress KcpSocket::localAddress() const
{
    Q_D(const KcpSocket);
    return d->localAddress();
}

quint16 KcpSocket::localPort() const
{
    Q_D(const KcpSocket);
    return d->localPort();
}

HostAddress KcpSocket::peerAddress() const
{
    Q_D(const KcpSocket);
    return d->remoteAddress;
}

QString KcpSocket::peerName() const
{
    Q_D(const KcpSocket);
    return d->remoteAddress.toString();
}

quint16 KcpSocket::peerPort() const
{
    Q_D(const KcpSocket);
    return d->remotePort;
}

Socket::SocketType KcpSocket::type() const
{
    return Socket::KcpSocketType;
}

Socket::SocketState KcpSocket::state() const
{
    Q_D(const KcpSocket);
    return d->state;
}

HostAddress::NetworkLayerProtocol KcpSocket::protocol() const
{
    Q_D(const KcpSocket);
    return d->protocol();
}

static QString kcpUri(const HostAddress &addr, quint16 port)
{
    const QString host = addr.protocol() == HostAddress::IPv6Protocol
            ? QStringLiteral("[%1]").arg(addr.toString()) : addr.toString();
    return QStringLiteral("kcp://%1:%2").arg(host).arg(port);
}

QString KcpSocket::localAddressURI() const
{
    return kcpUri(localAddress(), localPort());
}

QString KcpSocket::peerAddressURI() const
{
    return kcpUri(peerAddress(), peerPort());
}

KcpSocket *KcpSocket::accept()
{
    Q_D(KcpSocket);
    return d->accept();
}

KcpSocket *KcpSocket::accept(const HostAddress &addr, quint16 port)
{
    Q_D(KcpSocket);
    return d->accept(addr, port);
}

KcpSocket *KcpSocket::accept(const QString &hostName, quint16 port, QSharedPointer<SocketDnsCache> dnsCache)
{
    Q_D(KcpSocket);
    return d->accept(hostName, port, dnsCache);
}

bool KcpSocket::bind(const HostAddress &address, quint16 port, Socket::BindMode mode)
{
    Q_D(KcpSocket);
    return d->bind(address, port, mode);
}

bool KcpSocket::bind(quint16 port, Socket::BindMode mode)
{
    Q_D(KcpSocket);
    return d->bind(port, mode);
}

bool KcpSocket::connect(const HostAddress &addr, quint16 port)
{
    Q_D(KcpSocket);
    return d->connect(addr, port);
}

bool KcpSocket::connect(const QString &hostName, quint16 port, QSharedPointer<SocketDnsCache> dnsCache)
{
    Q_D(KcpSocket);
    return d->connect(hostName, port, dnsCache);
}

bool KcpSocket::close()
{
    Q_D(KcpSocket);
    return d->close(false);
}

bool KcpSocket::abort()
{
    Q_D(KcpSocket);
    return d->close(true);
}

bool KcpSocket::listen(int backlog)
{
    Q_D(KcpSocket);
    return d->listen(backlog);
}

bool KcpSocket::setOption(Socket::SocketOption option, const QVariant &value)
{
    Q_D(KcpSocket);
    return d->setOption(option, value);
}

QVariant KcpSocket::option(Socket::SocketOption option) const
{
    Q_D(const KcpSocket);
    return d->option(option);
}

bool KcpSocket::joinMulticastGroup(const HostAddress &groupAddress, const NetworkInterface &iface)
{
    Q_D(KcpSocket);
    return d->joinMulticastGroup(groupAddress, iface);
}

bool KcpSocket::leaveMulticastGroup(const HostAddress &groupAddress, const NetworkInterface &iface)
{
    Q_D(KcpSocket);
    return d->leaveMulticastGroup(groupAddress, iface);
}

NetworkInterface KcpSocket::multicastInterface() const
{
    Q_D(const KcpSocket);
    return d->multicastInterface();
}

bool KcpSocket::setMulticastInterface(const NetworkInterface &iface)
{
    Q_D(KcpSocket);
    return d->setMulticastInterface(iface);
}

qint32 KcpSocket::recv(char *data, qint32 size)
{
    Q_D(KcpSocket);
    return d->recv(data, size, false);
}

qint32 KcpSocket::recvall(char *data, qint32 size)
{
    Q_D(KcpSocket);
    return d->recv(data, size, true);
}

qint32 KcpSocket::send(const char *data, qint32 size)
{
    Q_D(KcpSocket);
    const qint32 n = d->send(data, size, false);
    if (n == 0 && !d->isValid())
        return -1;
    return n;
}

qint32 KcpSocket::sendall(const char *data, qint32 size)
{
    Q_D(KcpSocket);
    return d->send(data, size, true);
}

QByteArray KcpSocket::recv(qint32 size)
{
    if (size <= 0)
        return QByteArray();
    QByteArray bs(size, Qt::Uninitialized);
    const qint32 n = recv(bs.data(), size);
    if (n <= 0)
        return QByteArray();
    bs.resize(n);
    return bs;
}

QByteArray KcpSocket::recvall(qint32 size)
{
    if (size <= 0)
        return QByteArray();
    QByteArray bs(size, Qt::Uninitialized);
    const qint32 n = recvall(bs.data(), size);
    if (n <= 0)
        return QByteArray();
    bs.resize(n);
    return bs;
}

qint32 KcpSocket::send(const QByteArray &data)
{
    return send(data.constData(), data.size());
}

qint32 KcpSocket::sendall(const QByteArray &data)
{
    return sendall(data.constData(), data.size());
}

qint32 KcpSocket::udpSend(const char *data, qint32 size, const HostAddress &addr, quint16 port)
{
    Q_D(KcpSocket);
    return d->udpSend(data, size, addr, port);
}

bool KcpSocket::filter(char *, qint32 *, HostAddress *, quint16 *)
{
    return false;
}

KcpSocket *KcpSocket::createConnection(const HostAddress &host, quint16 port, Socket::SocketError *error,
                                       int allowProtocol)
{
    return ovix::createConnection<KcpSocket>(host, port, error, allowProtocol, MakeSocketType<KcpSocket>);
}

KcpSocket *KcpSocket::createConnection(const QString &hostName, quint16 port, Socket::SocketError *error,
                                       QSharedPointer<SocketDnsCache> dnsCache, int allowProtocol)
{
    return ovix::createConnection<KcpSocket>(hostName, port, error, dnsCache, allowProtocol,
                                             MakeSocketType<KcpSocket>);
}

KcpSocket *KcpSocket::createServer(const HostAddress &host, quint16 port, int backlog)
{
    return ovix::createServer<KcpSocket>(host, port, backlog, MakeSocketType<KcpSocket>);
}

} // namespace ovix
