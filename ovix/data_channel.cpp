// Data channels: packets and nested virtual channels over one stream.
//
// A channel is working from its construction until its first abort, which
// is final: the error stays, every waiter wakes with an empty result, the
// sub-channels below it are aborted with the same error and (for a
// SocketChannel) the stream is aborted, which is how the peer learns of it.
// A virtual channel ends on its own by telling the peer with a destroy
// command; the parent goes on.
//
// A SocketChannel has exactly one reader of its stream (the "receiving"
// coroutine) and one writer ("sending"), so frames never interleave; callers
// queue their packets and wait on per-packet events.
#include "ovix/data_channel_p.h"
#include "ovix/kcp.h"
#include "ovix/ssl.h"

#include <QtCore/qendian.h>

#include <atomic>
#include <chrono>
#include <cstring>

namespace ovix {

Q_LOGGING_CATEGORY(lcDataChannel, "ovix.data_channel")

namespace {

const quint32 SendingQueueCapacity = 256;
const quint32 DefaultCapacity = 1024;
// Larger settings would not fit a QByteArray.
const quint32 MaxPacketSizeLimit = 0x40000000;

QByteArray bigEndian(quint32 value)
{
    QByteArray bytes(4, Qt::Uninitialized);
    qToBigEndian<quint32>(value, bytes.data());
    return bytes;
}

quint32 readBigEndian(const char *data)
{
    return qFromBigEndian<quint32>(data);
}

} // namespace

qint64 monotonicMSecs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// ------------------------------------------------------------------ common

DataChannelPrivate::DataChannelPrivate(DataChannelPole pole, DataChannel *q)
    : pole(pole)
    , nextChannelNumber(pole == PositivePole ? 2u : 0xffffffffu)
    , pendingChannels(new Queue<QSharedPointer<VirtualChannel>>())
    , receivingQueue(new Queue<QByteArray>(DefaultCapacity))
    , goThrough(new Gate())
    , error(DataChannel::NoError)
    , q_ptr(q)
{
}

DataChannelPrivate::~DataChannelPrivate() { }

QString DataChannelPrivate::errorText(DataChannel::ChannelError error)
{
    switch (error) {
    case DataChannel::NoError:
        return QString();
    case DataChannel::RemotePeerClosedError:
        return QStringLiteral("The remote peer closed the connection");
    case DataChannel::KeepaliveTimeoutError:
        return QStringLiteral("The remote peer didn't send keepalive packet for a long time.");
    case DataChannel::ReceivingError:
        return QStringLiteral("Can not receive packet from remote peer");
    case DataChannel::SendingError:
        return QStringLiteral("Can not send packet to remote peer.");
    case DataChannel::InvalidCommand:
        return QStringLiteral("Can not parse command or unknown command.");
    case DataChannel::InvalidPacket:
        return QStringLiteral("Can not parse packet header.");
    case DataChannel::UserShutdown:
        return QStringLiteral("Programmer shutdown channel manually.");
    case DataChannel::PacketTooLarge:
        return QStringLiteral("The packet is too large.");
    case DataChannel::UnknownError:
        return QStringLiteral("Caught unknown error.");
    }
    return QStringLiteral("Caught unknown error.");
}

bool DataChannelPrivate::sendCommand(DataChannelCommand command, quint32 channelNumber)
{
    QByteArray payload(5, Qt::Uninitialized);
    payload[0] = char(command);
    qToBigEndian<quint32>(channelNumber, payload.data() + 1);
    return sendPacketRaw(0, payload, false);
}

bool DataChannelPrivate::sendCommand(DataChannelCommand command)
{
    return sendPacketRaw(0, QByteArray(1, char(command)), false);
}

QSharedPointer<VirtualChannel> DataChannelPrivate::newVirtualChannel(DataChannelPole channelPole, quint32 number)
{
    QSharedPointer<VirtualChannel> channel(new VirtualChannel(q_ptr, channelPole, number));
    channel->setCapacity(receivingQueue->capacity());
    return channel;
}

DataChannel::ChannelError DataChannelPrivate::handleIncomingPacket(quint32 channelNumber, const QByteArray &payload)
{
    if (channelNumber == 1) {
        // An empty packet would read as the wake-up of an abort; nobody
        // sends one on purpose. A channel aborted while the rest of a large
        // packet was on its way has told its readers it ended.
        if (payload.isEmpty() || error != DataChannel::NoError)
            return DataChannel::NoError;
        const quint64 capacity = receivingQueue->capacity();
        const quint64 queued = receivingQueue->size();
        if (queued + 1 > capacity + ExtraQueuedPackets
            || quint64(queuedBytes) + quint64(payload.size())
                    > (capacity + ExtraQueuedFullPackets) * quint64(maxPayloadSize())) {
            qCWarning(lcDataChannel) << "the peer does not slow down, queued packets:" << queued
                                     << "bytes:" << queuedBytes;
            return DataChannel::ReceivingError;
        }
        if (!slowingPeer && queued >= capacity * 3 / 4) {
            slowingPeer = true;
            sendCommand(SLOW_DOWN_REQUEST);
        }
        queuedBytes += payload.size();
        receivingQueue->putForcedly(payload);
        return DataChannel::NoError;
    }
    if (channelNumber == 0)
        return handleCommand(payload);

    auto it = subChannels.find(channelNumber);
    if (it == subChannels.end())
        return DataChannel::NoError;
    QSharedPointer<VirtualChannel> sub = it.value().toStrongRef();
    if (!sub) {
        subChannels.erase(it);
        return DataChannel::NoError;
    }
    if (payload.size() < 4)
        return DataChannel::InvalidPacket;
    DataChannelPrivate *subd = get(sub.data());
    const DataChannel::ChannelError subError =
            subd->handleIncomingPacket(readBigEndian(payload.constData()), payload.mid(4));
    if (subError != DataChannel::NoError)
        subd->abort(subError);
    return DataChannel::NoError;
}

QSharedPointer<VirtualChannel> DataChannelPrivate::removePending(quint32 channelNumber)
{
    // Taking everything and putting the rest back keeps their order; nothing
    // here waits, since only as many as are queued are taken.
    QSharedPointer<VirtualChannel> found;
    QList<QSharedPointer<VirtualChannel>> others;
    bool abortWakeup = false;
    for (quint32 i = pendingChannels->size(); i > 0; --i) {
        QSharedPointer<VirtualChannel> c = pendingChannels->get();
        if (!found && !abortWakeup) {
            if (!c) {
                abortWakeup = true;
            } else if (c->channelNumber() == channelNumber) {
                found = c;
                continue;
            }
        }
        others.append(c);
    }
    for (const QSharedPointer<VirtualChannel> &c : qAsConst(others))
        pendingChannels->putForcedly(c);
    return found;
}

DataChannel::ChannelError DataChannelPrivate::handleCommand(const QByteArray &payload)
{
    if (payload.size() == 5) {
        const quint8 command = quint8(payload.at(0));
        const quint32 number = readBigEndian(payload.constData() + 1);
        switch (command) {
        case MAKE_CHANNEL_REQUEST: {
            if (number == 0 || number == 1 || subChannels.contains(number))
                break;
            if (pendingChannels->size() >= MaxPendingChannels) {
                qCDebug(lcDataChannel) << "too many sub-channels waiting to be taken, refusing" << number;
                sendCommand(DESTROY_CHANNEL_REQUEST, number);
                return DataChannel::NoError;
            }
            QSharedPointer<VirtualChannel> channel = newVirtualChannel(NegativePole, number);
            subChannels.insert(number, channel);
            sendCommand(CHANNEL_MADE_REQUEST, number);
            pendingChannels->putForcedly(channel);
            return DataChannel::NoError;
        }
        case CHANNEL_MADE_REQUEST: {
            auto it = subChannels.find(number);
            if (it != subChannels.end()) {
                if (!it.value().isNull())
                    return DataChannel::NoError;
                subChannels.erase(it);
            }
            sendCommand(DESTROY_CHANNEL_REQUEST, number);
            return DataChannel::NoError;
        }
        case DESTROY_CHANNEL_REQUEST: {
            QSharedPointer<VirtualChannel> pending = removePending(number);
            if (pending) {
                // Its destruction answers the peer and unregisters it.
                pending.clear();
                return DataChannel::NoError;
            }
            auto it = subChannels.find(number);
            if (it == subChannels.end())
                return DataChannel::NoError;
            QSharedPointer<VirtualChannel> sub = it.value().toStrongRef();
            subChannels.erase(it);
            cleanSendingPacket(number, [](const QByteArray &) { return true; });
            if (sub) {
                VirtualChannelPrivate *subd = static_cast<VirtualChannelPrivate *>(get(sub.data()));
                subd->parent.clear();
                subd->abort(DataChannel::RemotePeerClosedError);
            }
            return DataChannel::NoError;
        }
        default:
            break;
        }
    } else if (payload.size() == 1) {
        switch (quint8(payload.at(0))) {
        case SLOW_DOWN_REQUEST:
            goThrough->close();
            return DataChannel::NoError;
        case GO_THROUGH_REQUEST:
            goThrough->open();
            return DataChannel::NoError;
        case KEEPALIVE_REQUEST:
            return DataChannel::NoError;
        default:
            break;
        }
    }
    qCWarning(lcDataChannel) << "invalid command.";
    return DataChannel::InvalidCommand;
}

void DataChannelPrivate::afterTaking(const QByteArray &packet)
{
    queuedBytes -= packet.size();
    if (queuedBytes < 0)
        queuedBytes = 0;
    if (slowingPeer && !isFailed() && receivingQueue->size() <= receivingQueue->capacity() / 2) {
        slowingPeer = false;
        sendCommand(GO_THROUGH_REQUEST);
    }
}

void DataChannelPrivate::abortCommon()
{
    for (quint32 i = receivingQueue->getting(); i > 0; --i)
        receivingQueue->putForcedly(QByteArray());
    for (quint32 i = pendingChannels->getting(); i > 0; --i)
        pendingChannels->putForcedly(QSharedPointer<VirtualChannel>());
    goThrough->open();
    const QMap<quint32, QWeakPointer<VirtualChannel>> subs = subChannels;
    subChannels.clear();
    for (const QWeakPointer<VirtualChannel> &weak : subs) {
        QSharedPointer<VirtualChannel> sub = weak.toStrongRef();
        if (!sub)
            continue;
        VirtualChannelPrivate *subd = static_cast<VirtualChannelPrivate *>(get(sub.data()));
        subd->parent.clear();
        subd->abort(error);
    }
}

// ---------------------------------------------------------- DataChannel

DataChannel::DataChannel(DataChannelPrivate *d)
    : d_ptr(d)
{
}

DataChannel::~DataChannel()
{
    delete d_ptr;
}

bool DataChannel::sendPacket(const QByteArray &packet)
{
    Q_D(DataChannel);
    QSharedPointer<Gate> gate = d->goThrough;
    if (gate->isClosed()) {
        QPointer<DataChannel> self(this);
        if (!gate->goThrough() || !self)
            return false;
    }
    return d->sendPacketRaw(1, packet, true);
}

bool DataChannel::sendPacketAsync(const QByteArray &packet)
{
    Q_D(DataChannel);
    return d->sendPacketRaw(1, packet, false);
}

QByteArray DataChannel::recvPacket()
{
    Q_D(DataChannel);
    QSharedPointer<Queue<QByteArray>> queue = d->receivingQueue;
    // A stream that died without a recorded error yet ends the receiving
    // loop, which records one and wakes us; no need to ask the stream here.
    if (queue->isEmpty() && d->isFailed())
        return QByteArray();
    QPointer<DataChannel> self(this);
    const QByteArray packet = queue->get();
    if (!self)
        return QByteArray();
    if (!packet.isEmpty())
        d->afterTaking(packet);
    return packet;
}

QSharedPointer<VirtualChannel> DataChannel::makeChannel()
{
    Q_D(DataChannel);
    if (d->isBroken())
        return QSharedPointer<VirtualChannel>();
    // Numbers the peer has taken from our side of the space are skipped
    // rather than shared.
    quint32 number;
    do {
        number = d->nextChannelNumber;
        d->nextChannelNumber += quint32(qint32(d->pole));
    } while (number == 0 || number == 1 || d->subChannels.contains(number));
    QSharedPointer<VirtualChannel> channel = d->newVirtualChannel(PositivePole, number);
    d->subChannels.insert(number, channel);
    d->sendCommand(MAKE_CHANNEL_REQUEST, number);
    return channel;
}

QSharedPointer<VirtualChannel> DataChannel::takeChannel()
{
    Q_D(DataChannel);
    QSharedPointer<Queue<QSharedPointer<VirtualChannel>>> queue = d->pendingChannels;
    if (d->isBroken())
        return QSharedPointer<VirtualChannel>();
    QPointer<DataChannel> self(this);
    QSharedPointer<VirtualChannel> channel = queue->get();
    if (!self)
        return QSharedPointer<VirtualChannel>();
    return channel;
}

QSharedPointer<VirtualChannel> DataChannel::takeChannel(quint32 channelNumber)
{
    Q_D(DataChannel);
    if (d->isBroken())
        return QSharedPointer<VirtualChannel>();
    return d->removePending(channelNumber);
}

void DataChannel::abort()
{
    Q_D(DataChannel);
    d->abort(UserShutdown);
}

bool DataChannel::isBroken() const
{
    Q_D(const DataChannel);
    return d->isBroken();
}

DataChannel::ChannelError DataChannel::error() const
{
    Q_D(const DataChannel);
    return d->error;
}

QString DataChannel::errorString() const
{
    Q_D(const DataChannel);
    return DataChannelPrivate::errorText(d->error);
}

QString DataChannel::toString() const
{
    Q_D(const DataChannel);
    const bool isVirtual = dynamic_cast<const VirtualChannel *>(this) != nullptr;
    return QStringLiteral("<%1 (name = %2, error = %3, capacity = %4, queue_size = %5)>")
            .arg(isVirtual ? QStringLiteral("VirtualChannel") : QStringLiteral("SocketChannel"))
            .arg(d->name.isEmpty() ? QStringLiteral("unamed") : d->name)
            .arg(errorString())
            .arg(d->receivingQueue->capacity())
            .arg(d->receivingQueue->size());
}

QString DataChannel::name() const
{
    Q_D(const DataChannel);
    return d->name;
}

void DataChannel::setName(const QString &name)
{
    Q_D(DataChannel);
    d->name = name;
}

DataChannelPole DataChannel::pole() const
{
    Q_D(const DataChannel);
    return d->pole;
}

quint32 DataChannel::maxPayloadSize() const
{
    Q_D(const DataChannel);
    return d->maxPayloadSize();
}

quint32 DataChannel::payloadSizeHint() const
{
    Q_D(const DataChannel);
    return d->payloadSizeHint();
}

quint32 DataChannel::maxPacketSize() const
{
    Q_D(const DataChannel);
    return d->maxPayloadSize() + d->headerSize();
}

void DataChannel::setCapacity(quint32 capacity)
{
    Q_D(DataChannel);
    d->receivingQueue->setCapacity(capacity);
    // A peer we slowed down must not wait for a threshold that moved
    // behind the queue.
    if (d->slowingPeer && !d->isFailed() && d->receivingQueue->size() <= capacity / 2) {
        d->slowingPeer = false;
        d->sendCommand(GO_THROUGH_REQUEST);
    }
}

quint32 DataChannel::capacity() const
{
    Q_D(const DataChannel);
    return d->receivingQueue->capacity();
}

quint32 DataChannel::receivingQueueSize() const
{
    Q_D(const DataChannel);
    return d->receivingQueue->size();
}

// -------------------------------------------------------- SocketChannel

namespace {

// Frames queued behind each other are copied into one write up to this size.
const int CoalesceBytes = 64 * 1024;
// How much one gathered write of the sending loop may carry, large payloads
// (which are not copied) included.
const qint64 GatheredBytes = 256 * 1024;
// Payloads from this size on are written straight from the caller's array
// instead of being copied behind their header.
const int DirectPayloadBytes = 16 * 1024;
// The most a plain socket writes with one system call.
const int LargestSocketWrite = 49152;
// How much the receiving loop asks the stream for at once. Fewer, larger
// reads cost less than copying the payloads out of them.
const int ReadAheadBytes = 256 * 1024;
// Leftover bytes move to the front only when less room than this is left.
const int ReadRoomBytes = 64 * 1024;
// A payload with at least this much not yet read is read straight into its
// own array; a shorter tail comes through the buffer.
const int DirectReadBytes = 16 * 1024;
// What a direct read may take beyond its payload: the next frame's header
// and channel numbers, so that they need no read of their own.
const int ReadBeyondBytes = 64;
// A stream that always has data would keep the receiving loop from ever
// waiting, and so keep the readers (and our own requests to slow down) from
// running; it lets them run after this many frames.
const int FramesPerPass = 64;
// Likewise for callers writing their own frames while nothing arrives.
const int DirectWritesPerPass = 16;
// How many large payloads the receiving loop reads before their readers get
// a turn to let go of them: a reader that keeps up needs this many arrays.
const int PooledPayloads = 4;
// The pool grows beyond that while readers hold on to their packets (a slow
// reader, packets handed to another thread), up to this many bytes, so that
// packets arriving meanwhile do not take fresh arrays that all go back to the
// heap at once later: the heap would give its top back and fault it in
// again, page by page. A reader that falls behind by as much as the stream
// buffers hold (several MiB on loopback) stays within it.
const qint64 PooledBytes = 16 * 1024 * 1024;
// Larger payloads get arrays of their own: keeping them would hold much
// memory for little gain.
const int PooledArrayBytes = 256 * 1024 + 64;

} // namespace

SocketChannelPrivate::SocketChannelPrivate(QSharedPointer<SocketLike> connection, DataChannelPole pole,
                                           SocketChannel *q)
    : DataChannelPrivate(pole, q)
    , connection(connection)
    , sendingQueue(new Queue<WritingPacket>(SendingQueueCapacity))
    , writeLock(new Lock())
    , operations(new CoroutineGroup())
    , maxPayload(DataChannel::DefaultPacketSize - 8)
    , payloadHint(DataChannel::DefaultPayloadSize)
    , lastActiveTimestamp(monotonicMSecs())
    , lastKeepaliveTimestamp(lastActiveTimestamp)
    , keepaliveTimeout(10000)
    , keepaliveInterval(2000)
{
}

SocketChannelPrivate::~SocketChannelPrivate()
{
    delete operations;
}

void SocketChannelPrivate::start()
{
    if (connection.isNull()) {
        error = DataChannel::ReceivingError;
        return;
    }
    connection->setOption(Socket::KeepAliveOption, false);
    // Frames are coalesced here already; the stream must not hold back the
    // tail of one waiting for an acknowledgement.
    connection->setOption(Socket::LowDelayOption, true);
    operations->spawnWithName(QStringLiteral("receiving"), [this] { doReceive(); });
    operations->spawnWithName(QStringLiteral("sending"), [this] { doSend(); });
    operations->spawnWithName(QStringLiteral("keepalive"), [this] { doKeepalive(); });
}

bool SocketChannelPrivate::isBroken() const
{
    return error != DataChannel::NoError || !connection || !connection->isValid();
}

void SocketChannelPrivate::failQueued()
{
    while (!sendingQueue->isEmpty())
        sendingQueue->get().report(false);
}

void SocketChannelPrivate::abort(DataChannel::ChannelError reason)
{
    if (error != DataChannel::NoError)
        return;
    error = reason;
    if (connection)
        connection->abort();
    failQueued();
    payloadPool.clear();
    BaseCoroutine *current = BaseCoroutine::current();
    for (const QString &name : { QStringLiteral("receiving"), QStringLiteral("sending"),
                                 QStringLiteral("keepalive") }) {
        QSharedPointer<Coroutine> c = operations->get(name);
        if (c && c.data() != current)
            operations->kill(name);
    }
    abortCommon();
}

bool SocketChannelPrivate::sendPacketRaw(quint32 channelNumber, const QByteArray &packet, bool blocking,
                                         const QByteArray &prefix)
{
    if (isFailed() || packet.isEmpty() || quint64(packet.size()) + quint64(prefix.size()) > maxPayload)
        return false;
    // Nothing queued and nobody writing: no need to wake the sending loop
    // and wait for it.
    if (blocking && sendingQueue->isEmpty() && !writeLock->isLocked())
        return writeDirectly(channelNumber, packet, prefix);
    WritingPacket writing;
    writing.channelNumber = channelNumber;
    writing.prefix = prefix;
    writing.packet = packet;
    if (!blocking) {
        sendingQueue->putForcedly(writing);
        return true;
    }
    QSharedPointer<ValueEvent<bool>> done(new ValueEvent<bool>());
    writing.done = done;
    QSharedPointer<Queue<WritingPacket>> queue = sendingQueue;
    QPointer<DataChannel> self(q_ptr);
    if (!queue->put(writing) || !self)
        return false;
    // The channel broke while we waited for room: nobody will send it.
    if (isFailed())
        failQueued();
    return done->wait();
}

void SocketChannelPrivate::cleanChannel(quint32 channelNumber, bool notifyPeer)
{
    if (!subChannels.remove(channelNumber))
        return;
    if (notifyPeer && !isFailed())
        sendCommand(DESTROY_CHANNEL_REQUEST, channelNumber);
    cleanSendingPacket(channelNumber, [](const QByteArray &) { return true; });
}

void SocketChannelPrivate::cleanSendingPacket(quint32 channelNumber, const FramePredicate &predicate)
{
    QList<WritingPacket> kept;
    for (quint32 i = sendingQueue->size(); i > 0; --i) {
        WritingPacket writing = sendingQueue->get();
        if (!writing.raw && writing.channelNumber == channelNumber && predicate(writing.prefix))
            writing.report(false);
        else
            kept.append(writing);
    }
    for (const WritingPacket &writing : qAsConst(kept))
        sendingQueue->putForcedly(writing);
}

// The bytes of one frame that go into the sending loop's buffer: the header,
// the nested channel numbers and, when `whole`, the payload.
static void appendFrameHead(QByteArray *buffer, const WritingPacket &writing, bool whole)
{
    const int payloadSize = writing.prefix.size() + writing.packet.size();
    char header[8];
    qToBigEndian<quint32>(quint32(payloadSize), header);
    qToBigEndian<quint32>(writing.channelNumber, header + 4);
    buffer->append(header, 8);
    buffer->append(writing.prefix);
    if (whole)
        buffer->append(writing.packet);
}

void SocketChannelPrivate::doSend()
{
    QList<WritingPacket> batch;
    auto reportAll = [&batch](bool ok) {
        for (const WritingPacket &writing : qAsConst(batch))
            writing.report(ok);
        batch.clear();
    };
    QSharedPointer<Lock> lock = writeLock;
    bool locked = false;
    try {
        QByteArray buffer;
        // Reserved, so that emptying it between batches keeps the memory.
        buffer.reserve(CoalesceBytes + DirectPayloadBytes + 1024);
        // A run of the buffer, then (unless -1) the payload of that frame.
        struct Segment
        {
            int offset;
            int size;
            int payloadOf;
        };
        QVector<Segment> segments;
        QVector<SocketPiece> pieces;
        for (;;) {
            WritingPacket first = sendingQueue->get();
            if (first.packet.isEmpty())
                return;
            if (lock->isLocked()) {
                // A caller is writing its frame itself; whatever it leaves
                // unwritten comes back at the front of the queue.
                sendingQueue->returnsForcely(first);
                if (lock->acquire())
                    lock->release();
                continue;
            }
            lock->acquire(false);
            locked = true;
            batch.append(first);
            if (isFailed()) {
                reportAll(false);
                return;
            }
            // Small frames are copied behind each other into the buffer;
            // large payloads stay in their own arrays and go out as pieces
            // of the same gathered write, between the runs of the buffer.
            buffer.resize(0);
            segments.clear();
            qint64 batchBytes = 0;
            int runStart = 0;
            for (int i = 0;; ++i) {
                if (i == batch.size()) {
                    if (buffer.size() >= CoalesceBytes || batchBytes >= GatheredBytes || sendingQueue->isEmpty())
                        break;
                    batch.append(sendingQueue->get());
                }
                const WritingPacket &writing = batch.at(i);
                batchBytes += writing.packet.size();
                if (writing.raw) {
                    buffer.append(writing.packet);
                    continue;
                }
                const bool direct = writing.packet.size() >= DirectPayloadBytes;
                appendFrameHead(&buffer, writing, !direct);
                if (!direct)
                    continue;
                segments.append({ runStart, buffer.size() - runStart, i });
                runStart = buffer.size();
            }
            if (buffer.size() > runStart)
                segments.append({ runStart, buffer.size() - runStart, -1 });
            // The buffer no longer grows: its pieces can point into it.
            pieces.clear();
            qint64 total = 0;
            for (const Segment &segment : qAsConst(segments)) {
                if (segment.size > 0) {
                    pieces.append({ buffer.constData() + segment.offset, segment.size });
                    total += segment.size;
                }
                if (segment.payloadOf >= 0) {
                    const QByteArray &payload = batch.at(segment.payloadOf).packet;
                    pieces.append({ payload.constData(), payload.size() });
                    total += payload.size();
                }
            }
            const bool ok = connection->sendallv(pieces.constData(), pieces.size()) == total;
            lock->release();
            locked = false;
            if (!ok) {
                reportAll(false);
                abort(DataChannel::SendingError);
                return;
            }
            lastKeepaliveTimestamp = monotonicMSecs();
            reportAll(true);
        }
    } catch (const CoroutineException &) {
        if (locked)
            lock->release();
        reportAll(false);
    } catch (...) {
        if (locked)
            lock->release();
        reportAll(false);
        abort(DataChannel::UnknownError);
    }
}

bool SocketChannelPrivate::writeDirectly(quint32 channelNumber, const QByteArray &packet, const QByteArray &prefix)
{
    // The frame's head is built in a buffer kept between calls; it is ours
    // alone while we write, and given back only if the channel outlives us.
    // All of a payload up to a socket's largest single write goes in the
    // same write as its header, else the part beyond whole such writes, so
    // that the rest goes out in full-sized writes straight from the caller's
    // array: a header written on its own would be a tiny segment on the wire
    // and a wake-up of its own at the peer.
    QByteArray head;
    head.swap(spareFrame);
    const int payloadHead = packet.size() % LargestSocketWrite;
    const int headSize = 8 + prefix.size() + payloadHead;
    if (head.size() < headSize)
        head.resize(qMax(headSize, 1024));
    char *out = head.data();
    qToBigEndian<quint32>(quint32(prefix.size() + packet.size()), out);
    qToBigEndian<quint32>(channelNumber, out + 4);
    memcpy(out + 8, prefix.constData(), size_t(prefix.size()));
    memcpy(out + 8 + prefix.size(), packet.constData(), size_t(payloadHead));
    const int total = headSize + packet.size() - payloadHead;

    QSharedPointer<Lock> lock = writeLock;
    QSharedPointer<SocketLike> stream = connection;
    QPointer<DataChannel> self(q_ptr);
    lock->acquire(false);
    int written = 0;
    try {
        while (written < total) {
            const char *data;
            int size;
            if (written < headSize) {
                data = head.constData() + written;
                size = headSize - written;
            } else {
                data = packet.constData() + payloadHead + (written - headSize);
                size = total - written;
            }
            const qint32 n = stream->send(data, size);
            if (n <= 0)
                break;
            written += n;
        }
    } catch (const CoroutineException &) {
        // Interrupted while the stream was full: the sending loop finishes
        // the frame before anything else goes out.
        if (self && written < total && error == DataChannel::NoError) {
            WritingPacket rest;
            rest.raw = true;
            if (written < headSize)
                rest.packet = head.mid(written, headSize - written) + packet.mid(payloadHead);
            else
                rest.packet = packet.mid(payloadHead + written - headSize);
            sendingQueue->returnsForcely(rest);
        }
        lock->release();
        throw;
    } catch (...) {
        // The stream itself failed in a way it cannot name: the channel is
        // broken for everyone, as when the sending loop meets it.
        lock->release();
        if (self)
            abort(DataChannel::UnknownError);
        return false;
    }
    lock->release();
    if (!self)
        return false;
    spareFrame.swap(head);
    if (written < total) {
        abort(DataChannel::SendingError);
        return false;
    }
    lastKeepaliveTimestamp = monotonicMSecs();
    // A stream with room never makes a writer wait. A writer that sends and
    // sends must still let the others run now and then, above all our
    // receiving loop with the peer's requests to slow down.
    if (++directWritesUnread >= DirectWritesPerPass) {
        directWritesUnread = 0;
        Coroutine::msleep(0);
    }
    return true;
}

bool SocketChannelPrivate::fill(int wanted, int ahead)
{
    if (readEnd - readPos >= wanted)
        return true;
    if (readBuffer.size() < ReadAheadBytes)
        readBuffer.resize(ReadAheadBytes);
    char *data = readBuffer.data();
    if (readPos == readEnd) {
        readPos = readEnd = 0;
    } else if (readBuffer.size() - readEnd < ReadRoomBytes) {
        // Moving the few bytes of a cut header is cheap; moving after every
        // frame would not be.
        memmove(data, data + readPos, size_t(readEnd - readPos));
        readEnd -= readPos;
        readPos = 0;
    }
    // Reading less than the buffer holds leaves a large payload behind the
    // wanted bytes in the stream, to be read straight into its own array.
    const int end = ahead > 0 ? qMin(readBuffer.size(), readPos + wanted + ahead) : readBuffer.size();
    while (readEnd - readPos < wanted) {
        const qint32 n = connection->recv(data + readEnd, end - readEnd);
        if (n <= 0)
            return false;
        readEnd += n;
    }
    return true;
}

// An array for a large payload of `size` bytes: one of the pool that no
// reader holds any more, else a fresh one. `slot` tells where it goes back
// (-1: not kept).
QByteArray SocketChannelPrivate::takePayloadArray(int size, int *slot)
{
    if (size > PooledArrayBytes) {
        *slot = -1;
        return QByteArray(size, Qt::Uninitialized);
    }
    pooledSinceTick = true;
    // Readers let go of their packets mostly in the order they got them:
    // the search starts behind the array handed out last.
    const int count = payloadPool.size();
    int tooSmall = -1;
    for (int k = 0, i = poolCursor; k < count; ++k, ++i) {
        if (i >= count)
            i = 0;
        QByteArray &entry = payloadPool[i];
        if (!entry.isDetached())
            continue;
        if (entry.capacity() < size) {
            if (tooSmall < 0)
                tooSmall = i;
            continue;
        }
        // Its last reader may have let go in another thread.
        std::atomic_thread_fence(std::memory_order_acquire);
        QByteArray array;
        array.swap(entry);
        array.resize(size);
        *slot = i;
        poolCursor = i + 1;
        return array;
    }
    QByteArray array;
    // Reserved, so that shrinking it to the payload keeps the memory.
    array.reserve(size);
    array.resize(size);
    if (tooSmall >= 0) {
        payloadPool[tooSmall] = QByteArray();
        *slot = tooSmall;
        return array;
    }
    *slot = -1;
    qint64 pooled = size;
    for (const QByteArray &entry : qAsConst(payloadPool))
        pooled += entry.capacity();
    if (count < PooledPayloads || pooled <= PooledBytes) {
        *slot = count;
        payloadPool.append(QByteArray());
    }
    return array;
}

void SocketChannelPrivate::doReceive()
{
    int framesThisPass = 0;
    int pooledThisPass = 0;
    try {
        for (;;) {
            // After a large payload the next is likely large too: its
            // header alone is read ahead, not the payload behind it.
            if (!fill(8, lastPayloadLarge ? ReadBeyondBytes : 0)) {
                abort(DataChannel::ReceivingError);
                return;
            }
            const char *header = readBuffer.constData() + readPos;
            const quint32 length = readBigEndian(header);
            const quint32 channelNumber = readBigEndian(header + 4);
            readPos += 8;
            if (length > maxPayload) {
                abort(DataChannel::PacketTooLarge);
                return;
            }
            const int size = int(length);
            // A frame for a virtual channel starts with the numbers of the
            // channels it passes through; taking them off here, while they
            // are still in the read buffer, spares a copy of the payload at
            // each level. What cannot be routed so goes the general way.
            DataChannelPrivate *target = this;
            quint32 targetChannel = channelNumber;
            int remaining = size;
            QSharedPointer<VirtualChannel> route;
            while (targetChannel > 1 && remaining >= 4 && readEnd - readPos >= 4) {
                QSharedPointer<VirtualChannel> sub = target->subChannels.value(targetChannel).toStrongRef();
                if (!sub)
                    break;
                targetChannel = readBigEndian(readBuffer.constData() + readPos);
                readPos += 4;
                remaining -= 4;
                route = sub;
                target = get(sub.data());
            }
            const int have = readEnd - readPos;
            QByteArray payload;
            if (have < remaining && remaining - have < DirectReadBytes && remaining <= ReadRoomBytes) {
                // A short tail: one more read into the buffer, which most
                // likely brings the frames behind it too.
                if (!fill(remaining)) {
                    qCDebug(lcDataChannel) << "invalid packet does not fit packet size:" << size
                                           << size - remaining + readEnd - readPos;
                    abort(DataChannel::InvalidPacket);
                    return;
                }
            }
            if (readEnd - readPos >= remaining) {
                payload = QByteArray(readBuffer.constData() + readPos, remaining);
                readPos += remaining;
            } else {
                // The rest goes straight into the payload's own array, with
                // the start of whatever follows it, so that a stream of large
                // packets costs one read and no copy per packet.
                int slot = -1;
                payload = takePayloadArray(remaining + ReadBeyondBytes, &slot);
                ++pooledThisPass;
                char *data = payload.data();
                memcpy(data, readBuffer.constData() + readPos, size_t(have));
                readPos = readEnd = 0;
                int got = have;
                while (got < remaining) {
                    const qint32 n = connection->recv(data + got, remaining + ReadBeyondBytes - got);
                    if (n <= 0) {
                        qCDebug(lcDataChannel) << "invalid packet does not fit packet size:" << size
                                               << size - remaining + got;
                        abort(DataChannel::InvalidPacket);
                        return;
                    }
                    got += n;
                }
                if (got > remaining) {
                    if (readBuffer.size() < ReadAheadBytes)
                        readBuffer.resize(ReadAheadBytes);
                    memcpy(readBuffer.data(), data + remaining, size_t(got - remaining));
                    readEnd = got - remaining;
                }
                payload.resize(remaining);
                // The pool may have been given back while we waited.
                if (slot >= 0 && slot < payloadPool.size())
                    payloadPool[slot] = payload;
            }
            lastPayloadLarge = remaining >= DirectReadBytes;
            const DataChannel::ChannelError result = target->handleIncomingPacket(targetChannel, payload);
            if (result != DataChannel::NoError) {
                // A virtual channel's own fault ends only that channel.
                if (target == this) {
                    abort(result);
                    return;
                }
                target->abort(result);
            }
            if (error != DataChannel::NoError)
                return;
            lastActiveTimestamp = monotonicMSecs();
            directWritesUnread = 0;
            // A queue that fills up half way within one pass may only mean
            // that its reader has not had its turn yet: it gets it before
            // the peer is asked to slow down.
            const bool halfFull = targetChannel == 1 && !target->isFailed()
                    && target->receivingQueue->size() == qMax<quint32>(1, target->receivingQueue->capacity() / 2);
            if (++framesThisPass >= FramesPerPass || pooledThisPass >= PooledPayloads || halfFull) {
                framesThisPass = 0;
                pooledThisPass = 0;
                Coroutine::msleep(0);
            }
        }
    } catch (const CoroutineException &) {
    } catch (...) {
        abort(DataChannel::UnknownError);
    }
}

void SocketChannelPrivate::doKeepalive()
{
    try {
        for (;;) {
            // Twice a second as a rule; more often only when the times were
            // set shorter than that.
            const qint64 shortest = qMin(keepaliveInterval, keepaliveTimeout);
            Coroutine::msleep(quint32(qBound<qint64>(50, shortest / 4, 500)));
            if (error != DataChannel::NoError)
                return;
            if (!pooledSinceTick)
                payloadPool.clear();
            pooledSinceTick = false;
            const qint64 now = monotonicMSecs();
            if (now - lastActiveTimestamp > keepaliveTimeout) {
                abort(DataChannel::KeepaliveTimeoutError);
                return;
            }
            if (now - lastKeepaliveTimestamp > keepaliveInterval && sendingQueue->isEmpty())
                sendCommand(KEEPALIVE_REQUEST);
        }
    } catch (const CoroutineException &) {
    } catch (...) {
        abort(DataChannel::UnknownError);
    }
}

SocketChannel::SocketChannel(QSharedPointer<Socket> connection, DataChannelPole pole)
    : SocketChannel(asSocketLike(connection), pole)
{
}

SocketChannel::SocketChannel(QSharedPointer<KcpSocket> connection, DataChannelPole pole)
    : SocketChannel(asSocketLike(connection), pole)
{
}

SocketChannel::SocketChannel(QSharedPointer<SslSocket> connection, DataChannelPole pole)
    : SocketChannel(asSocketLike(connection), pole)
{
}

SocketChannel::SocketChannel(QSharedPointer<SocketLike> connection, DataChannelPole pole)
    : DataChannel(new SocketChannelPrivate(connection, pole, this))
{
    Q_D(SocketChannel);
    d->start();
}

SocketChannel::~SocketChannel()
{
    Q_D(SocketChannel);
    d->abort(UserShutdown);
}

void SocketChannel::setMaxPacketSize(quint32 size)
{
    Q_D(SocketChannel);
    if (size == 0) {
        size = DefaultPacketSize;
    } else if (size < 64) {
        qCWarning(lcDataChannel) << "the max packet size of DataChannel should not lesser than 64.";
        return;
    }
    size = qMin(size, MaxPacketSizeLimit);
    d->maxPayload = size - d->headerSize();
    d->payloadHint = qMin(d->payloadHint, d->maxPayload);
}

void SocketChannel::setPayloadSizeHint(quint32 size)
{
    Q_D(SocketChannel);
    if (size == 0) {
        size = DefaultPayloadSize;
    } else if (size < 64) {
        qCWarning(lcDataChannel) << "the payload size hint of DataChannel should not lesser than 64.";
        return;
    }
    d->payloadHint = qMin(size, d->maxPayload);
}

void SocketChannel::setKeepaliveTimeout(float seconds)
{
    Q_D(SocketChannel);
    if (!(seconds > 0))
        return;
    d->keepaliveTimeout = qMax<qint64>(1000, qint64(double(seconds) * 1000));
}

float SocketChannel::keepaliveTimeout() const
{
    Q_D(const SocketChannel);
    return float(d->keepaliveTimeout) / 1000;
}

void SocketChannel::setKeepaliveInterval(float seconds)
{
    Q_D(SocketChannel);
    d->keepaliveInterval = qMax<qint64>(200, qint64(double(seconds) * 1000));
}

float SocketChannel::keepaliveInterval() const
{
    Q_D(const SocketChannel);
    return float(d->keepaliveInterval) / 1000;
}

quint32 SocketChannel::sendingQueueSize() const
{
    Q_D(const SocketChannel);
    return d->sendingQueue->size();
}

QSharedPointer<SocketLike> SocketChannel::connection() const
{
    Q_D(const SocketChannel);
    return d->connection;
}

// ------------------------------------------------------- VirtualChannel

VirtualChannelPrivate::VirtualChannelPrivate(DataChannel *parent, DataChannelPole pole, quint32 channelNumber,
                                             VirtualChannel *q)
    : DataChannelPrivate(pole, q)
    , parent(parent)
    , channelNumber(channelNumber)
{
}

VirtualChannelPrivate::~VirtualChannelPrivate() { }

bool VirtualChannelPrivate::isFailed() const
{
    if (error != DataChannel::NoError || parent.isNull())
        return true;
    return get(parent.data())->isFailed();
}

bool VirtualChannelPrivate::isBroken() const
{
    if (error != DataChannel::NoError || parent.isNull())
        return true;
    return get(parent.data())->isBroken();
}

void VirtualChannelPrivate::abort(DataChannel::ChannelError reason)
{
    if (error != DataChannel::NoError)
        return;
    error = reason;
    if (parent)
        get(parent.data())->cleanChannel(channelNumber, true);
    abortCommon();
}

bool VirtualChannelPrivate::sendPacketRaw(quint32 channel, const QByteArray &packet, bool blocking,
                                          const QByteArray &prefix)
{
    if (isFailed() || packet.isEmpty())
        return false;
    // Data packets at this level, the common case, share one prefix.
    if (channel == 1 && prefix.isEmpty()) {
        if (dataPrefix.isEmpty())
            dataPrefix = bigEndian(1);
        return get(parent.data())->sendPacketRaw(channelNumber, packet, blocking, dataPrefix);
    }
    QByteArray outer = bigEndian(channel);
    outer.append(prefix);
    return get(parent.data())->sendPacketRaw(channelNumber, packet, blocking, outer);
}

void VirtualChannelPrivate::cleanChannel(quint32 channel, bool notifyPeer)
{
    if (!subChannels.remove(channel))
        return;
    if (isFailed())
        return;
    if (notifyPeer)
        sendCommand(DESTROY_CHANNEL_REQUEST, channel);
    cleanSendingPacket(channel, [](const QByteArray &) { return true; });
}

void VirtualChannelPrivate::cleanSendingPacket(quint32 channel, const FramePredicate &predicate)
{
    if (isFailed())
        return;
    get(parent.data())->cleanSendingPacket(channelNumber, [channel, predicate](const QByteArray &prefix) {
        return prefix.size() >= 4 && readBigEndian(prefix.constData()) == channel && predicate(prefix.mid(4));
    });
}

quint32 VirtualChannelPrivate::maxPayloadSize() const
{
    if (isFailed())
        return DataChannel::DefaultPayloadSize;
    return get(parent.data())->maxPayloadSize() - 4;
}

quint32 VirtualChannelPrivate::payloadSizeHint() const
{
    if (isFailed())
        return DataChannel::DefaultPayloadSize;
    return get(parent.data())->payloadSizeHint() - 4;
}

QSharedPointer<SocketLike> VirtualChannelPrivate::getBackend() const
{
    if (parent.isNull())
        return QSharedPointer<SocketLike>();
    return get(parent.data())->getBackend();
}

VirtualChannel::VirtualChannel(DataChannel *parent, DataChannelPole pole, quint32 channelNumber)
    : DataChannel(new VirtualChannelPrivate(parent, pole, channelNumber, this))
{
}

VirtualChannel::~VirtualChannel()
{
    Q_D(VirtualChannel);
    d->abort(UserShutdown);
}

quint32 VirtualChannel::channelNumber() const
{
    Q_D(const VirtualChannel);
    return d->channelNumber;
}

} // namespace ovix
