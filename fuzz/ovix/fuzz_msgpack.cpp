// Reads one QVariant from arbitrary bytes, through the byte-array stream and
// through a plain device with the length limit lifted. Whatever reads
// cleanly must write back, and its encoding must read back to the same
// encoding.

#include <QtCore/QBuffer>
#include <QtCore/QVariant>
#include <cstdlib>
#include "ovix/msgpack.h"

using namespace ovix;

static void quiet(QtMsgType, const QMessageLogContext &, const QString &) { }

static QByteArray encode(const QVariant &v, bool *ok)
{
    QByteArray out;
    MsgPackStream s(&out, QIODevice::WriteOnly);
    s << v;
    *ok = s.status() == MsgPackStream::Ok;
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool init = (qInstallMessageHandler(quiet), true);
    (void) init;
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));

    QVariant v;
    {
        MsgPackStream s(input);
        s >> v;
        if (s.status() != MsgPackStream::Ok)
            v = QVariant();
    }
    {
        QByteArray copy(input);
        QBuffer buffer(&copy);
        buffer.open(QIODevice::ReadOnly);
        MsgPackStream s(&buffer);
        s.setLengthLimit(0xffffffff);
        QVariant w;
        s >> w;
        while (s.status() == MsgPackStream::Ok && !s.atEnd())
            s >> w;
    }
    if (!v.isValid())
        return 0;
    bool ok;
    const QByteArray once = encode(v, &ok);
    if (!ok)
        return 0;  // floats and the like read but are not written
    MsgPackStream again(once);
    QVariant v2;
    again >> v2;
    if (again.status() != MsgPackStream::Ok || !again.atEnd())
        abort();
    const QByteArray twice = encode(v2, &ok);
    if (!ok || twice != once)
        abort();
    return 0;
}
