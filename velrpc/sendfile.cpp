/*
 * Moves one file's bytes between two machines, over either a packet channel nested in the call's
 * stream or a raw socket, while the file's name, size, times and optional SHA-256 travel in the
 * call as RpcFile's saved state. RpcFile::readFrom and writeTo wait for the stream to be ready,
 * then take the socket loop when rawSocket is set and the channel loop otherwise. The detail loops
 * report each step through the callback and call it once with -1 when they fail. On the receiving
 * side, ArrivalDigest hashes the arriving bytes in a worker thread, and the result is compared
 * with the announced hash after the last byte. A receiver writes no more bytes than the announced
 * size.
 */
#include "velrpc/sendfile_p.h"

#include <QtCore/qfile.h>
#include <QtCore/qfileinfo.h>
#include <QtCore/qmutex.h>
#include <QtCore/qwaitcondition.h>
#include <atomic>
#include <cstring>
#include <limits>
#include "ovix/coroutine_utils.h"
#include "ovix/io_utils.h"
#include "ovix/md.h"
#include "ovix/socket_utils.h"
#include "velrpc/stream_channel_p.h"

// A transfer has two ends on two machines: one reads the source and sends,
// the other receives and writes. The receiver knows the size (and maybe the
// digest) from the metadata that came with the call, so neither end needs a
// trailer; the sender only waits, after its last block, for the receiver to
// let go of the stream, which tells it the content was taken. Whichever end
// fails or is stopped closes its stream, so the other end never waits for
// bytes or for a release that will not come.

namespace velrpc {

Q_LOGGING_CATEGORY(lcSendfile, "velrpc.sendfile")

namespace detail {

PacketChannel::~PacketChannel() { }

// With no callback this is always true; a callback that returns false asks the loop to stop, and
// each loop then aborts its stream.
static inline bool report(const RpcFileCallback &callback, qint64 transferred, quint64 done, quint64 total)
{
    return !callback || callback(transferred, done, total);
}

// Reports the failure that ends a transfer: -1 as the step and the bytes that got through before
// it.
static void fail(const RpcFileCallback &callback, quint64 done, quint64 total)
{
    if (callback)
        callback(-1, done, total);
}

// Shared with the worker, which may outlive the transfer.
struct ArrivalDigest::Pipe
{
    Pipe()
        : digest(ovix::MessageDigest::Sha256)
    {
    }
    // The worker's loop. It sleeps until data is pending, then takes the whole list under the lock
    // and hashes it with the lock released, so the receiver can publish more meanwhile.
    void run()
    {
        QMutexLocker locker(&mutex);
        for (;;) {
            while (pending.isEmpty() && !closed && !abandoned)
                more.wait(&mutex);
            // After close, data still pending is hashed first; only an empty queue ends the loop.
            // Abandoning ends it at once.
            if (abandoned || pending.isEmpty())
                return;
            QVector<QByteArray> taken;
            taken.swap(pending);
            locker.unlock();
            // Only this thread writes hashed, so a relaxed read of it is enough here.
            qint64 done = hashed.load(std::memory_order_relaxed);
            for (QByteArray &data : taken) {
                digest.addData(data.constData(), data.size());
                done += data.size();
                // Let go at once: the receiving side uses it again.
                data = QByteArray();
                // The release store pairs with the receiver's acquire loads, so a count the
                // receiver sees is never ahead of the hashing.
                hashed.store(done, std::memory_order_release);
                // wakeAt is read without the lock to spare a lock per array; wakeWaiter checks it
                // again under the lock.
                if (done >= wakeAt.load(std::memory_order_relaxed)) {
                    QMutexLocker waking(&mutex);
                    wakeWaiter(done);
                }
            }
            locker.relock();
            // A waiter that came while the last of the batch was hashed is
            // seen here at the latest.
            wakeWaiter(done);
        }
    }
    // Under the lock.
    void wakeWaiter(qint64 done)
    {
        // Nothing to do unless a waiter has registered, the destructor has not cleared the
        // context, and the hashed count has reached the waiter's target.
        if (!roomEvent || !wakeContext || done < wakeAt.load(std::memory_order_relaxed))
            return;
        // Copied out and cleared so each registered event is set at most once. The set is queued
        // to wakeContext, so it runs in the thread that made that object rather than in the
        // worker.
        const QSharedPointer<ovix::Event> room = roomEvent;
        roomEvent.clear();
        wakeAt.store(NobodyWaits, std::memory_order_relaxed);
        QMetaObject::invokeMethod(wakeContext, [room] { room->set(); }, Qt::QueuedConnection);
    }

    // No count reaches the largest qint64, so this value disables the wake check.
    static const qint64 NobodyWaits = std::numeric_limits<qint64>::max();

    QMutex mutex;
    QWaitCondition more;
    // Arrays the receiver has handed over that the worker has not yet taken.
    QVector<QByteArray> pending;
    // Bytes hashed so far. Only the worker writes it; the receiver compares it with filled to
    // measure the backlog.
    std::atomic<qint64> hashed { 0 };
    std::atomic<qint64> wakeAt { NobodyWaits };
    // The receiving coroutine's wait, and an object of its thread through
    // which to wake it; both only while the transfer lasts.
    QSharedPointer<ovix::Event> roomEvent;
    QObject *wakeContext = nullptr;
    // closed is set by result(): no more data will come. abandoned is set by the destructor: drop
    // what is left.
    bool closed = false;
    bool abandoned = false;
    ovix::MessageDigest digest;
};

// A zero or negative backlog is raised to 1. With a negative one, waitForRoom would wait for more
// bytes than were ever added.
ArrivalDigest::ArrivalDigest(qint64 maxBacklog)
    : pipe(new Pipe())
    , wakeContext(new QObject())
    , maxBacklog(qMax<qint64>(maxBacklog, 1))
{
    // The QObject belongs to the constructing thread, which is where queued wakes run.
    pipe->wakeContext = wakeContext.data();
    // The worker holds its own reference to the Pipe, so the Pipe lives on after this object is
    // destroyed.
    const QSharedPointer<Pipe> p = pipe;
    worker = ovix::spawnInThread([p] { p->run(); });
}

ArrivalDigest::~ArrivalDigest()
{
    // A transfer that ended early: the worker drops what it has not hashed
    // yet and ends on its own. Once the lock is let go it no longer wakes
    // anybody here, so the wake context may go.
    QMutexLocker locker(&pipe->mutex);
    pipe->abandoned = true;
    pipe->pending.clear();
    pipe->wakeContext = nullptr;
    pipe->roomEvent.clear();
    pipe->wakeAt.store(Pipe::NobodyWaits, std::memory_order_relaxed);
    // Rouses a worker sleeping on more, so it sees abandoned and returns. The destructor does not
    // wait for it.
    pipe->more.wakeAll();
}

// Keeps a reference to the caller's array rather than copying its bytes. It first waits when the
// unhashed backlog has reached maxBacklog, and it batches arrays until HandOverBytes have
// gathered, so the lock is taken once per batch.
void ArrivalDigest::addData(const QByteArray &data)
{
    if (data.isEmpty())
        return;
    if (filled - pipe->hashed.load(std::memory_order_acquire) >= maxBacklog)
        waitForRoom();
    batch.append(data);
    filled += data.size();
    if (filled - published >= HandOverBytes)
        publish();
}

// Copies raw bytes into staging chunks of ChunkBytes, where possible reusing chunks the worker has
// already hashed. A call that runs past a chunk's end fills that chunk, hands it over, and goes on
// in another.
void ArrivalDigest::addData(const char *data, qint32 size)
{
    while (size > 0) {
        if (filled - pipe->hashed.load(std::memory_order_acquire) >= maxBacklog)
            waitForRoom();
        if (staging.isNull())
            staging = takeChunk();
        // A piece never exceeds the room left in staging, so a chunk never grows past ChunkBytes.
        const qint32 piece = qMin(size, qint32(ChunkBytes) - staging.size());
        staging.append(data, piece);
        filled += piece;
        data += piece;
        size -= piece;
        if (staging.size() == ChunkBytes)
            handOverStaging();
    }
}

// Call only after the last byte. It hands over everything still held, closes the pipe, waits for
// the worker to hash the rest and end, and only then reads the digest.
QByteArray ArrivalDigest::result()
{
    handOverStaging();
    publish();
    {
        QMutexLocker locker(&pipe->mutex);
        pipe->closed = true;
        pipe->more.wakeAll();
    }
    worker->wait();
    return pipe->digest.result();
}

// Swapping into an empty pending list avoids copying the vector. published marks where the next
// batch starts counting toward HandOverBytes.
void ArrivalDigest::publish()
{
    if (batch.isEmpty())
        return;
    QMutexLocker locker(&pipe->mutex);
    if (pipe->pending.isEmpty())
        pipe->pending.swap(batch);
    else
        pipe->pending += batch;
    batch.clear();
    published = filled;
    pipe->more.wakeOne();
}

// The chunk ends up with two references, one in chunks and one in the batch. It is not detached
// again until the worker drops its copy.
void ArrivalDigest::handOverStaging()
{
    if (staging.isEmpty())
        return;
    // Kept, to be filled again once the worker has let go of it.
    chunks.append(staging);
    batch.append(staging);
    staging = QByteArray();
    publish();
}

// A detached chunk is held only by the chunks list, which means the worker has released it at the
// line where it clears each hashed array.
QByteArray ArrivalDigest::takeChunk()
{
    for (int i = 0; i < chunks.size(); ++i) {
        if (!chunks.at(i).isDetached())
            continue;
        // The worker let go of it in its own thread.
        std::atomic_thread_fence(std::memory_order_acquire);
        QByteArray chunk = chunks.takeAt(i);
        chunk.resize(0);
        return chunk;
    }
    QByteArray chunk;
    chunk.reserve(ChunkBytes);
    return chunk;
}

// Hands over everything first, so the worker can reach the target, then waits until the backlog
// has fallen to half of maxBacklog. Example: filled = 12 MiB and maxBacklog = 8 MiB give wanted =
// 8 MiB; the wait ends with 4 MiB still unhashed.
void ArrivalDigest::waitForRoom()
{
    handOverStaging();
    publish();
    const qint64 wanted = filled - maxBacklog / 2;
    while (pipe->hashed.load(std::memory_order_acquire) < wanted) {
        // Each round uses a fresh event. The count is checked again under the lock, so a target
        // the worker reached after the loop's check but before registration is not waited for.
        const QSharedPointer<ovix::Event> room(new ovix::Event());
        {
            QMutexLocker locker(&pipe->mutex);
            if (pipe->hashed.load(std::memory_order_relaxed) >= wanted)
                return;
            pipe->roomEvent = room;
            pipe->wakeAt.store(wanted, std::memory_order_relaxed);
        }
        room->wait();
    }
}

// Reads blocks of at most BLOCK_SIZE from the source and sends each as one packet; the last block
// is size - sent. Stops at the first read or send failure, or when the callback declines.
bool sendFileOverChannel(PacketChannel *channel, ovix::FileLike *source, quint64 size,
                         const RpcFileCallback &callback)
{
    // An empty file sends nothing and does not wait; the receiver releases its side on its own.
    if (size == 0) {
        report(callback, 0, 0, 0);
        return true;
    }
    // A short queue at the receiver makes the channel's flow control hold
    // back a sender that outruns the receiver's disk.
    channel->setCapacity(32);
    quint64 sent = 0;
    while (sent < size) {
        const qint32 want = qint32(qMin<quint64>(quint64(BLOCK_SIZE), size - sent));
        // Each block is read into an array of its own, which the channel
        // then sends as it is.
        QByteArray block(want, Qt::Uninitialized);
        const qint32 got = source->read(block.data(), want);
        if (got <= 0) {
            if (got < 0)
                qCWarning(lcSendfile) << "rpc file read error.";
            else
                qCWarning(lcSendfile) << "rpc file read error: the source ended early.";
            fail(callback, sent, size);
            channel->abort();
            return false;
        }
        // A short read sends what came, and the loop goes on reading the rest.
        if (got < want)
            block.resize(got);
        if (!channel->sendPacket(block)) {
            qCDebug(lcSendfile) << "rpc file send error.";
            fail(callback, sent, size);
            return false;
        }
        sent += quint64(got);
        // Aborting lets the receiver see the channel end instead of waiting for bytes that will
        // not come.
        if (!report(callback, got, sent, size)) {
            channel->abort();
            return false;
        }
    }
    // The receiver sends nothing: this returns when it lets the channel go.
    channel->recvPacket();
    // Any end of the wait, whether a release or an error, counts as success once every byte was
    // sent.
    return true;
}

// Writes each packet to the target, feeding the digest when a hash was announced. An empty packet
// ends the loop as an error; the sender never sends an empty block.
bool recvFileOverChannel(PacketChannel *channel, ovix::FileLike *target, quint64 size, const QByteArray &hash,
                         const RpcFileCallback &callback)
{
    // The abort is the release; an empty sender does not wait for it anyway.
    if (size == 0) {
        report(callback, 0, 0, 0);
        channel->abort();
        return true;
    }
    channel->setCapacity(32);
    QScopedPointer<ArrivalDigest> digest;
    if (!hash.isEmpty())
        digest.reset(new ArrivalDigest());
    bool ok = true;
    quint64 received = 0;
    while (received < size) {
        const QByteArray packet = channel->recvPacket();
        if (packet.isEmpty()) {
            qCWarning(lcSendfile) << "rpc file receiving error." << channel->errorString();
            ok = false;
            break;
        }
        // The size came from the peer with the call; more bytes than it
        // announced are refused before any of them reaches the target.
        if (quint64(packet.size()) > size - received) {
            qCWarning(lcSendfile) << "rpc file receiving error: more bytes than announced.";
            ok = false;
            break;
        }
        const qint32 written = target->write(packet.constData(), packet.size());
        if (written != packet.size()) {
            if (written < 0)
                qCWarning(lcSendfile) << "rpc file write error.";
            else
                qCWarning(lcSendfile) << "rpc file write error: partial writing.";
            ok = false;
            break;
        }
        received += quint64(packet.size());
        if (digest)
            digest->addData(packet);
        if (!report(callback, packet.size(), received, size)) {
            channel->abort();
            return false;
        }
    }
    // Aborted on success as well: this is the release the sender waits for after its last block.
    // The hash is checked only after the release, so a sender can return true for content this
    // side then refuses.
    channel->abort();
    if (!ok) {
        fail(callback, received, size);
        return false;
    }
    if (digest && digest->result() != hash) {
        qCDebug(lcSendfile) << "writeTo() got mismatched hash.";
        return false;
    }
    return true;
}

// Without a callback, the whole size goes to ovix::sendfile in one call. With a callback, blocks
// are read and sent here so that each step can be reported.
bool sendFileOverSocket(const QSharedPointer<ovix::SocketLike> &socket,
                        const QSharedPointer<ovix::FileLike> &source, quint64 size,
                        const RpcFileCallback &callback)
{
    if (size == 0) {
        // Nothing to move; the receiver, which knows the size, has nothing
        // to wait for either.
        report(callback, 0, 0, 0);
        return true;
    }
    if (!callback) {
        if (!ovix::sendfile(source, socket, qint64(size), 8192)) {
            qCDebug(lcSendfile) << "rpc file send error.";
            socket->abort();
            return false;
        }
    } else {
        QByteArray block(BLOCK_SIZE, Qt::Uninitialized);
        quint64 sent = 0;
        while (sent < size) {
            const qint32 want = qint32(qMin<quint64>(quint64(BLOCK_SIZE), size - sent));
            const qint32 got = source->read(block.data(), want);
            if (got <= 0) {
                qCWarning(lcSendfile) << "rpc file read error.";
                fail(callback, sent, size);
                socket->abort();
                return false;
            }
            if (socket->sendall(block.constData(), got) != got) {
                qCDebug(lcSendfile) << "rpc file send error.";
                fail(callback, sent, size);
                socket->abort();
                return false;
            }
            sent += quint64(got);
            if (!callback(got, sent, size)) {
                socket->abort();
                return false;
            }
        }
    }
    char one;
    // The receiver sends nothing and closes after its last byte, so this returns on that close;
    // its result is not checked.
    socket->recv(&one, 1);
    return true;
}

bool recvFileOverSocket(ovix::SocketLike *socket, ovix::FileLike *target, quint64 size, const QByteArray &hash,
                        const RpcFileCallback &callback)
{
    if (size == 0) {
        report(callback, 0, 0, 0);
        socket->close();
        return true;
    }
    QScopedPointer<ArrivalDigest> digest;
    if (!hash.isEmpty())
        digest.reset(new ArrivalDigest());
    // Reads never ask for more than the announced size, so bytes past it
    // stay in the socket and are never written.
    QByteArray block(8192, Qt::Uninitialized);
    quint64 received = 0;
    bool ok = true;
    while (received < size) {
        const qint32 want = qint32(qMin<quint64>(quint64(block.size()), size - received));
        const qint32 got = socket->recv(block.data(), want);
        if (got <= 0) {
            qCWarning(lcSendfile) << "rpc file receiving error.";
            ok = false;
            break;
        }
        const qint32 written = target->write(block.constData(), got);
        if (written != got) {
            if (written < 0)
                qCWarning(lcSendfile) << "rpc file write error.";
            else
                qCWarning(lcSendfile) << "rpc file write error: partial writing.";
            ok = false;
            break;
        }
        received += quint64(got);
        if (digest)
            digest->addData(block.constData(), got);
        if (!report(callback, got, received, size)) {
            socket->abort();
            return false;
        }
    }
    // The close is the release that the sender's one-byte receive waits for.
    socket->close();
    if (!ok) {
        fail(callback, received, size);
        return false;
    }
    if (digest && digest->result() != hash) {
        qCDebug(lcSendfile) << "recvfile() got mismatched hash.";
        return false;
    }
    return true;
}

// Hashes the file in 1 MiB blocks. It returns an empty array when the file cannot be opened or
// read, which calculateHash takes as failure.
QByteArray sha256OfFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return QByteArray();
    ovix::MessageDigest digest(ovix::MessageDigest::Sha256);
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    for (;;) {
        const qint64 got = f.read(block.data(), block.size());
        if (got < 0)
            return QByteArray();
        if (got == 0)
            break;
        digest.addData(block.constData(), int(got));
    }
    return digest.result();
}

}  // namespace detail

// An invalid time travels as 0; the getters turn 0 back into the start of the epoch, not an
// invalid QDateTime.
static quint64 toMSecs(const QDateTime &dt)
{
    return dt.isValid() ? quint64(dt.toMSecsSinceEpoch()) : 0;
}

RpcFile::RpcFile()
    : d_ptr(new RpcFilePrivate())
{
}

// The name is the path's last component. Size, times and hash stay at zero or empty when nothing
// exists at the path. created is taken from metadataChangeTime.
RpcFile::RpcFile(const QString &path, bool withHash)
    : d_ptr(new RpcFilePrivate())
{
    Q_D(RpcFile);
    d->path = path;
    const QFileInfo info(path);
    d->name = info.fileName();
    if (info.exists()) {
        d->size = quint64(info.size());
        d->created = toMSecs(info.metadataChangeTime());
        d->modified = toMSecs(info.lastModified());
        d->lastAccess = toMSecs(info.lastRead());
        if (withHash)
            calculateHash();
    }
}

RpcFile::~RpcFile()
{
    delete d_ptr;
}

QString RpcFile::velrpcKey()
{
    return QStringLiteral("RpcFile");
}

// Times go out as milliseconds since the epoch, and the hash goes out only when one is set. The
// keys are the ones restoreState reads.
QVariantMap RpcFile::saveState()
{
    Q_D(RpcFile);
    QVariantMap state;
    state.insert(QStringLiteral("name"), d->name);
    state.insert(QStringLiteral("size"), qulonglong(d->size));
    state.insert(QStringLiteral("mtime"), qulonglong(d->modified));
    state.insert(QStringLiteral("ctime"), qulonglong(d->created));
    state.insert(QStringLiteral("atime"), qulonglong(d->lastAccess));
    if (!d->hash.isEmpty())
        state.insert(QStringLiteral("hash"), d->hash);
    return state;
}

// A missing or non-numeric value fails; *out is left as it was.
static bool restoreNumber(const QVariantMap &state, const char *key, const char *what, quint64 *out)
{
    bool ok = false;
    const quint64 value = state.value(QLatin1String(key)).toULongLong(&ok);
    if (!ok) {
        qDebug("can not restore %s.", what);
        return false;
    }
    *out = value;
    return true;
}

// Fails on an empty name, which is what isValid tests, or on any missing number. Fields restored
// before a failing key keep their new values. A missing hash gives an empty one, which turns off
// the digest check in writeTo.
bool RpcFile::restoreState(const QVariantMap &state)
{
    Q_D(RpcFile);
    d->name = state.value(QStringLiteral("name")).toString();
    if (d->name.isEmpty()) {
        qDebug("can not restore %s.", "RpcFile.name");
        return false;
    }
    if (!restoreNumber(state, "size", "RpcFile.size", &d->size)
        || !restoreNumber(state, "atime", "RpcFile.atime", &d->lastAccess)
        || !restoreNumber(state, "ctime", "RpcFile.ctime", &d->created)
        || !restoreNumber(state, "mtime", "RpcFile.mtime", &d->modified))
        return false;
    d->hash = state.value(QStringLiteral("hash")).toByteArray();
    return true;
}

bool RpcFile::isValid() const
{
    return !d_func()->name.isEmpty();
}

QString RpcFile::path() const
{
    return d_func()->path;
}

QString RpcFile::name() const
{
    return d_func()->name;
}

void RpcFile::setName(const QString &name)
{
    d_func()->name = name;
}

quint64 RpcFile::size() const
{
    return d_func()->size;
}

void RpcFile::setSize(quint64 size)
{
    d_func()->size = size;
}

QDateTime RpcFile::modified() const
{
    return QDateTime::fromMSecsSinceEpoch(qint64(d_func()->modified));
}

void RpcFile::setModified(const QDateTime &modified)
{
    d_func()->modified = toMSecs(modified);
}

QDateTime RpcFile::created() const
{
    return QDateTime::fromMSecsSinceEpoch(qint64(d_func()->created));
}

void RpcFile::setCreated(const QDateTime &created)
{
    d_func()->created = toMSecs(created);
}

QDateTime RpcFile::lastAccess() const
{
    return QDateTime::fromMSecsSinceEpoch(qint64(d_func()->lastAccess));
}

void RpcFile::setLastAccess(const QDateTime &lastAccess)
{
    d_func()->lastAccess = toMSecs(lastAccess);
}

QByteArray RpcFile::hash() const
{
    return d_func()->hash;
}

void RpcFile::setHash(const QByteArray &hash)
{
    d_func()->hash = hash;
}

// The file is hashed in another thread through callInThread. An unreadable file leaves the hash
// empty and returns false.
bool RpcFile::calculateHash()
{
    Q_D(RpcFile);
    if (d->path.isEmpty())
        return false;
    const QString path = d->path;
    d->hash = ovix::callInThread<QByteArray>([path] { return detail::sha256OfFile(path); });
    return !d->hash.isEmpty();
}

// Returns false when the ready wait fails. The raw socket, when there is one, takes precedence
// over the channel.
bool RpcFile::readFrom(QSharedPointer<ovix::FileLike> source, RpcFileCallback callback)
{
    Q_D(RpcFile);
    if (!ready.wait())
        return false;
    if (rawSocket)
        return detail::sendFileOverSocket(rawSocket, source, d->size, callback);
    const QSharedPointer<detail::PacketChannel> packets = detail::streamChannel(channel);
    if (!packets) {
        qCDebug(lcSendfile) << "rpc file has no stream to send over.";
        detail::fail(callback, 0, d->size);
        return false;
    }
    return detail::sendFileOverChannel(packets.data(), source.data(), d->size, callback);
}

// d->hash is the hash from the peer's saved state; when it is empty, no digest is computed.
bool RpcFile::writeTo(QSharedPointer<ovix::FileLike> target, RpcFileCallback callback)
{
    Q_D(RpcFile);
    if (!ready.wait())
        return false;
    if (rawSocket)
        return detail::recvFileOverSocket(rawSocket.data(), target.data(), d->size, d->hash, callback);
    const QSharedPointer<detail::PacketChannel> packets = detail::streamChannel(channel);
    if (!packets) {
        qCDebug(lcSendfile) << "rpc file has no stream to receive from.";
        detail::fail(callback, 0, d->size);
        return false;
    }
    return detail::recvFileOverChannel(packets.data(), target.data(), d->size, d->hash, callback);
}

// With no path, it fails at once and reports -1.
bool RpcFile::readFromPath(RpcFileCallback callback)
{
    Q_D(RpcFile);
    if (d->path.isEmpty()) {
        detail::fail(callback, 0, d->size);
        return false;
    }
    return readFromPath(d->path, callback);
}

bool RpcFile::readFromPath(const QString &path, RpcFileCallback callback)
{
    Q_D(RpcFile);
    QSharedPointer<QFile> f(new QFile(path));
    if (!f->open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        detail::fail(callback, 0, d->size);
        return false;
    }
    return readFrom(ovix::FileLike::rawFile(f), callback);
}

// An existing file at the path is truncated before any byte arrives.
bool RpcFile::writeToPath(const QString &path, RpcFileCallback callback)
{
    Q_D(RpcFile);
    QSharedPointer<QFile> f(new QFile(path));
    if (!f->open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        detail::fail(callback, 0, d->size);
        return false;
    }
    return writeTo(ovix::FileLike::rawFile(f), callback);
}

// Sends d->size bytes, not data.size(). A shorter array ends the source early, and the send fails.
bool RpcFile::sendall(const QByteArray &data, RpcFileCallback callback)
{
    return readFrom(ovix::FileLike::bytes(data), callback);
}

bool RpcFile::recvall(QByteArray &data, RpcFileCallback callback)
{
    Q_D(RpcFile);
    // The size is the peer's word; a byte array cannot hold more than this.
    if (d->size > quint64(std::numeric_limits<int>::max() - 32)) {
        qCWarning(lcSendfile) << "rpc file is too large to receive into memory:" << d->size;
        detail::fail(callback, 0, d->size);
        return false;
    }
    // Cleared first, so data holds only this file's bytes.
    data.clear();
    return writeTo(ovix::FileLike::bytes(&data), callback);
}

}  // namespace velrpc
