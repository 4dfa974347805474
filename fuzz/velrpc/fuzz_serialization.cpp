// Unpacks arbitrary bytes as an RPC packet. Anything but a clean result or
// RpcSerializationException is a fault; a clean result must pack again, and
// what it packs to must unpack and pack to the same bytes.

#include <QtCore/QVariant>
#include <cstdlib>
#include "velrpc/serialization.h"

using namespace velrpc;

static void quiet(QtMsgType, const QMessageLogContext &, const QString &) { }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool init = (qInstallMessageHandler(quiet), registerClass<RpcRemoteException>(), true);
    (void) init;
    static MessagePackSerialization serialization;
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    QVariant value;
    try {
        value = serialization.unpack(input);
    } catch (const RpcSerializationException &) {
        return 0;
    }
    // Integer widths may change on the way (a positive int32 comes back as
    // uint), so the property is that a packed tree packs again the same.
    try {
        const QByteArray packed = serialization.pack(value);
        if (serialization.pack(serialization.unpack(packed)) != packed)
            abort();
    } catch (const RpcSerializationException &) {
        abort();
    }
    return 0;
}
