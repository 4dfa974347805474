#ifndef VELRPC_PACKET_FORM_P_H
#define VELRPC_PACKET_FORM_P_H

#include <QtCore/qbytearray.h>
#include <QtCore/qvariant.h>
#include <QtCore/qvarlengtharray.h>

namespace velrpc {
namespace detail {

// Most packets carry only a few short plain values: a number, a short
// text, a small list. For those the MessagePack bytes are written and read
// here directly, without a stream object and its bookkeeping per value.
// Both sides give exactly what MsgPackStream gives for such values; any
// other value is declined (false) and the caller goes through the stream.

class ShortFormWriter
{
public:
    // Values nested deeper than this are left to the stream.
    static const int MaxDepth = 8;

    bool value(const QVariant &v, int depth = 0);
    bool list(const QVariantList &l, int depth = 0);
    bool map(const QVariantMap &m, int depth = 0);
    bool text(const QString &s);
    bool bytes(const QByteArray &b);
    void integer(qint64 v);
    void unsignedInteger(quint64 v);
    void header(uchar fixedFormTag, int count) { put(uchar(fixedFormTag | count)); }
    QByteArray result() const { return QByteArray(data.constData(), data.size()); }

private:
    void put(uchar b) { data.append(char(b)); }
    void putBigEndian(quint64 v, int size);
    QVarLengthArray<char, 256> data;
};

class ShortFormReader
{
public:
    ShortFormReader(const char *begin, const char *end)
        : p(reinterpret_cast<const uchar *>(begin))
        , end(reinterpret_cast<const uchar *>(end))
    {
    }
    // On false nothing was taken: position() is where the value starts.
    bool value(QVariant &v, int depth = 0);
    const char *position() const { return reinterpret_cast<const char *>(p); }

    // One value of a known type in the form written for it above, giving
    // what value() gives for it converted to that type; false for any
    // other form (after which the position is unspecified).
    bool text(QString &s);
    // As text(), for a method name: see the definition.
    bool name(QString &s);
    bool bytes(QByteArray &b);
    // As bytes(), giving `known` itself when the bytes are the same.
    bool bytes(QByteArray &b, const QByteArray &known);
    bool list(QVariantList &l, int depth = 0);
    bool map(QVariantMap &m, int depth = 0);
    bool smallNumber(quint32 &n);

private:
    const uchar *p;
    const uchar *end;
};

}  // namespace detail
}  // namespace velrpc

#endif  // VELRPC_PACKET_FORM_P_H
