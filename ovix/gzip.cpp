// gzip, zlib and raw deflate through zlib. Decompression is bounded: the
// HTTP client feeds it bodies from the network, where a few kilobytes may
// claim gigabytes.
#include "ovix/gzip.h"

#include <zlib.h>

namespace ovix {

namespace {

// Maps a format to zlib's windowBits: 15 asks for the largest window with a zlib header, adding 16
// selects the gzip wrapper, and the negative value selects raw deflate with no header or trailer.
// The trailing return only serves values outside the enum.
int windowBitsFor(CompressionFormat format)
{
    switch (format) {
    case CompressionFormat::Gzip:
        return 15 + 16;
    case CompressionFormat::Zlib:
        return 15;
    case CompressionFormat::RawDeflate:
        return -15;
    }
    return 15;
}

// Inflates the whole input in 16 KiB steps and checks the limit before each append, so out never
// exceeds maxSize. Hitting the limit sets a non-end code so the call reports failure. Only a
// reached stream end counts as success, and input left after that end is not looked at.
bool inflateAll(const QByteArray &data, int windowBits, qint64 maxSize, QByteArray *out)
{
    z_stream stream;
    memset(&stream, 0, sizeof(stream));
    if (inflateInit2(&stream, windowBits) != Z_OK)
        return false;
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = static_cast<uInt>(data.size());
    char buf[16384];
    int r = Z_OK;
    while (r != Z_STREAM_END) {
        stream.next_out = reinterpret_cast<Bytef *>(buf);
        stream.avail_out = sizeof(buf);
        r = inflate(&stream, Z_NO_FLUSH);
        if (r != Z_OK && r != Z_STREAM_END)
            break;
        const int produced = static_cast<int>(sizeof(buf) - stream.avail_out);
        if (maxSize >= 0 && out->size() + qint64(produced) > maxSize) {
            r = Z_MEM_ERROR;
            break;
        }
        out->append(buf, produced);
        // No progress with input left means a truncated stream.
        if (r == Z_OK && produced == 0 && stream.avail_in == 0)
            break;
    }
    inflateEnd(&stream);
    return r == Z_STREAM_END;
}

} // namespace

// The output buffer is sized by deflateBound for the whole input, so one Z_FINISH call can finish
// the stream; any other result gives an empty array.
QByteArray compress(const QByteArray &data, CompressionFormat format, int level)
{
    z_stream stream;
    memset(&stream, 0, sizeof(stream));
    if (deflateInit2(&stream, level, Z_DEFLATED, windowBitsFor(format), 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return QByteArray();
    QByteArray out(static_cast<int>(deflateBound(&stream, static_cast<uLong>(data.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int r = deflate(&stream, Z_FINISH);
    out.resize(static_cast<int>(stream.total_out));
    deflateEnd(&stream);
    return r == Z_STREAM_END ? out : QByteArray();
}

QByteArray decompress(const QByteArray &data, CompressionFormat format, qint64 maxSize, bool *ok)
{
    QByteArray out;
    bool done = inflateAll(data, windowBitsFor(format), maxSize, &out);
    // When the zlib read fails, its partial output is dropped and the input is read again as raw
    // deflate, with the same limit applying afresh to that attempt.
    if (!done && format == CompressionFormat::Zlib) {
        out.clear();
        done = inflateAll(data, windowBitsFor(CompressionFormat::RawDeflate), maxSize, &out);
    }
    if (ok)
        *ok = done;
    return done ? out : QByteArray();
}

} // namespace ovix
