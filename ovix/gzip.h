#pragma once

#include <QtCore/qbytearray.h>

namespace ovix {

// zlib's three framings of a deflate stream.
enum class CompressionFormat {
    Gzip,     // RFC 1952, "Content-Encoding: gzip"
    Zlib,     // RFC 1950, what "Content-Encoding: deflate" means
    RawDeflate, // RFC 1951, what some servers send as "deflate" anyway
};

// Empty on failure. `level` is zlib's 0..9 (-1 the default).
QByteArray compress(const QByteArray &data, CompressionFormat format, int level = -1);

// Decompresses one complete stream. Output beyond `maxSize` bytes (when
// maxSize >= 0) fails instead of growing without bound. `ok`, when given,
// tells a failure apart from an empty result. Zlib input that turns out to
// lack its header is read again as raw deflate.
QByteArray decompress(const QByteArray &data, CompressionFormat format, qint64 maxSize = -1, bool *ok = nullptr);

inline QByteArray gzip(const QByteArray &data, int level = -1)
{
    return compress(data, CompressionFormat::Gzip, level);
}
inline QByteArray gunzip(const QByteArray &data, qint64 maxSize = -1, bool *ok = nullptr)
{
    return decompress(data, CompressionFormat::Gzip, maxSize, ok);
}

} // namespace ovix
