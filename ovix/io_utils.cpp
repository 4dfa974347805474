/*
 * Implements byte streams over a shared QFile or a QByteArray, and a block copy between any two
 * streams. FileLike builds readall and the QByteArray wrappers on its four virtual calls; RawFile
 * forwards to its file and returns -1 when it holds none; BytesIO reads and writes at its own
 * position in a buffer it owns or borrows. sendfile moves data through a staging buffer, refilling
 * it from the input and draining it into the output.
 */
#include "ovix/io_utils_p.h"

namespace ovix {

Q_LOGGING_CATEGORY(logIoUtils, "ovix.io_utils")

FileLike::~FileLike() = default;

QByteArray FileLike::readall(bool *ok)
{
    QByteArray result;
    const qint64 total = size();
    // A QByteArray size is an int, so 2147483647 bytes or more are refused with *ok false.
    if (total >= 2147483647) {
        if (ok)
            *ok = false;
        return result;
    }
    if (total == 0) {
        if (ok)
            *ok = true;
        return result;
    }
    // A negative size means unknown: no reserve, and the loop reads until read returns 0 or less.
    if (total > 0)
        result.reserve(int(total));
    char buf[1024 * 8];
    for (;;) {
        const qint32 n = read(buf, qint32(sizeof(buf)));
        if (n < 1)
            break;
        result.append(buf, n);
    }
    // With a known size, success means exactly that many bytes arrived; an unknown size accepts
    // any outcome.
    if (ok)
        *ok = total < 0 || result.size() == total;
    return result;
}

QByteArray FileLike::read(qint32 size)
{
    QByteArray buf;
    if (size <= 0)
        return buf;
    buf.resize(size);
    const qint32 n = read(buf.data(), size);
    // A failed or empty read gives an empty array rather than size uninitialised bytes.
    if (n <= 0)
        return QByteArray();
    buf.resize(n);
    return buf;
}

qint32 FileLike::write(const QByteArray &data)
{
    return write(data.constData(), data.size());
}

QSharedPointer<FileLike> FileLike::rawFile(QSharedPointer<QFile> f)
{
    return QSharedPointer<RawFile>::create(f);
}

QSharedPointer<FileLike> FileLike::bytes(const QByteArray &data)
{
    return QSharedPointer<BytesIO>::create(data);
}

QSharedPointer<FileLike> FileLike::bytes(QByteArray *data)
{
    return QSharedPointer<BytesIO>::create(data);
}

RawFile::RawFile(QSharedPointer<QFile> f)
    : f(f)
{
}

qint32 RawFile::read(char *data, qint32 size)
{
    return f ? qint32(f->read(data, size)) : -1;
}

qint32 RawFile::write(const char *data, qint32 size)
{
    return f ? qint32(f->write(data, size)) : -1;
}

void RawFile::close()
{
    if (f)
        f->close();
}

qint64 RawFile::size()
{
    return f ? f->size() : -1;
}

BytesIO::BytesIO(const QByteArray &buf, qint32 pos)
    : d_ptr(new BytesIOPrivate(new QByteArray(buf), pos, true))
{
}

BytesIO::BytesIO(QByteArray *buf, qint32 pos)
    : d_ptr(new BytesIOPrivate(buf, pos, false))
{
}

BytesIO::BytesIO()
    : d_ptr(new BytesIOPrivate(new QByteArray(), 0, true))
{
}

BytesIO::~BytesIO()
{
    delete d_ptr;
}

qint32 BytesIO::read(char *data, qint32 size)
{
    Q_D(BytesIO);
    // A negative position reads nothing and returns 0, as at end of data.
    if (size <= 0 || d->pos < 0)
        return 0;
    const qint32 available = qMax(d->buffer->size() - d->pos, 0);
    const qint32 n = qMin(available, size);
    if (n > 0) {
        memcpy(data, d->buffer->constData() + d->pos, size_t(n));
        d->pos += n;
    }
    return n;
}

qint32 BytesIO::write(const char *data, qint32 size)
{
    Q_D(BytesIO);
    if (size <= 0)
        return 0;
    if (d->pos < 0)
        return -1;
    // Refuses a write whose end would pass INT_MAX, the largest QByteArray size.
    if (qint64(d->pos) + size > 2147483647)
        return -1;
    const int oldSize = d->buffer->size();
    if (oldSize < d->pos + size) {
        d->buffer->resize(d->pos + size);
        // A start offset past the end leaves a gap: zero it rather than
        // hand out whatever the allocator left there.
        if (d->pos > oldSize)
            memset(d->buffer->data() + oldSize, 0, size_t(d->pos - oldSize));
    }
    memcpy(d->buffer->data() + d->pos, data, size_t(size));
    d->pos += size;
    return size;
}

void BytesIO::close()
{
}

qint64 BytesIO::size()
{
    Q_D(BytesIO);
    return d->buffer->size();
}

QByteArray BytesIO::readall(bool *ok)
{
    Q_D(BytesIO);
    if (ok)
        *ok = true;
    QByteArray result;
    // Returns everything from the position on and moves the position to the end; e.g. 10 bytes at
    // position 4 give 6 bytes, position 10. A position past the end gives nothing and stays put.
    if (d->pos <= 0)
        result = *d->buffer;
    else if (d->pos < d->buffer->size())
        result = d->buffer->mid(d->pos);
    d->pos = qMax(d->pos, d->buffer->size());
    return result;
}

QByteArray BytesIO::data()
{
    Q_D(BytesIO);
    return *d->buffer;
}

bool sendfile(QSharedPointer<FileLike> inputFile, QSharedPointer<FileLike> outputFile, qint64 bytesToCopy,
              int suitableBlockSize)
{
    if (inputFile.isNull() || outputFile.isNull())
        return false;
    // A negative count becomes the input's size; if size() is -1 it stays negative and the copy
    // runs until the input ends.
    if (bytesToCopy == 0)
        return true;
    if (bytesToCopy < 0) {
        bytesToCopy = inputFile->size();
        if (bytesToCopy == 0)
            return true;
    }
    if (suitableBlockSize <= 0)
        suitableBlockSize = 1024 * 8;
    const bool sizeUnknown = bytesToCopy < 0;

    QByteArray buf;
    buf.reserve(1024 * 16);
    qint64 readBytes = 0;
    bool eof = false;
    for (;;) {
        // With a known count, e.g. 20000 bytes in blocks of 8192, reads ask for 8192, 8192, then
        // 3616.
        const qint64 remain = sizeUnknown ? qint64(suitableBlockSize) : qMax<qint64>(bytesToCopy - readBytes, 0);
        // Reading only while under one block is buffered keeps the buffer below two blocks when
        // the writer takes little.
        if (remain > 0 && buf.size() < suitableBlockSize && !eof) {
            const qint32 want = qint32(qMin<qint64>(suitableBlockSize, remain));
            const int oldSize = buf.size();
            buf.resize(oldSize + want);
            const qint32 n = inputFile->read(buf.data() + oldSize, want);
            if (n < 0) {
                qCDebug(logIoUtils) << "sendfile: reading the input failed.";
                return false;
            }
            buf.resize(oldSize + n);
            // A zero read ends input; later rounds only drain what is buffered.
            if (n == 0)
                eof = true;
            readBytes += n;
        }
        if (buf.isEmpty())
            break;
        const qint32 written = outputFile->write(buf.constData(), buf.size());
        if (written < 1) {
            qCDebug(logIoUtils) << "sendfile: writing the output failed.";
            return false;
        }
        // After a partial write the unwritten rest stays at the front for the next round.
        buf.remove(0, written);
    }
    // False when the input ended before bytesToCopy bytes were read.
    return sizeUnknown || readBytes == bytesToCopy;
}

} // namespace ovix
