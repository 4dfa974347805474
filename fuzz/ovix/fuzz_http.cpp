// Feeds arbitrary bytes to the HTTP server's request handling as if a client
// sent them, in pieces whose size the first input byte picks. Requests are
// parsed, dispatched and answered (error pages, static files from a small
// tree, bodies read); whatever comes in must neither crash nor read or
// write out of bounds, and nothing may leave the served tree.

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include "ovix/httpd.h"

using namespace ovix;

namespace {

// Installed once per process so that the server's warnings on bad input print nothing.
void quiet(QtMsgType, const QMessageLogContext &, const QString &) { }

// A connection whose incoming bytes are the fuzz input and whose outgoing
// bytes vanish. Reads never wait: the end of the input is the peer closing.
class InputSocket : public SocketLike
{
public:
    // piece caps every read, so a request arrives split into chunks of that size.
    InputSocket(const QByteArray &input, int piece)
        : input(input)
        , piece(piece)
    {
    }
    void close() override { closed = true; }
    Socket::SocketError error() const override { return Socket::NoError; }
    QString errorString() const override { return QString(); }
    bool isValid() const override { return !closed; }
    HostAddress localAddress() const override { return HostAddress(HostAddress::LocalHost); }
    quint16 localPort() const override { return 80; }
    HostAddress peerAddress() const override { return HostAddress(HostAddress::LocalHost); }
    QString peerName() const override { return QString(); }
    quint16 peerPort() const override { return 1234; }
    qintptr fileno() const override { return -1; }
    Socket::SocketType type() const override { return Socket::TcpSocket; }
    Socket::SocketState state() const override { return Socket::ConnectedState; }
    HostAddress::NetworkLayerProtocol protocol() const override { return HostAddress::IPv4Protocol; }
    QString localAddressURI() const override { return QString(); }
    QString peerAddressURI() const override { return QString(); }
    QSharedPointer<SocketLike> accept() override { return QSharedPointer<SocketLike>(); }
    Socket *acceptRaw() override { return nullptr; }
    bool bind(const HostAddress &, quint16, Socket::BindMode) override { return false; }
    bool bind(quint16, Socket::BindMode) override { return false; }
    bool connect(const HostAddress &, quint16) override { return false; }
    bool connect(const QString &, quint16, QSharedPointer<SocketDnsCache>) override { return false; }
    void abort() override { closed = true; }
    bool listen(int) override { return false; }
    bool setOption(Socket::SocketOption, const QVariant &) override { return false; }
    QVariant option(Socket::SocketOption) const override { return -1; }

    // Returns -1 once closed and 0 for a zero or negative size; otherwise up to piece bytes, and 0
    // when the input is used up, which the server sees as the peer closing. With piece 5 and 12
    // bytes left, reads return 5, 5, 2, then 0.
    qint32 recv(char *data, qint32 size) override
    {
        if (closed || size <= 0)
            return closed ? -1 : 0;
        const qint32 n = qMin(qMin(size, piece), qint32(input.size() - pos));
        memcpy(data, input.constData() + pos, size_t(qMax(n, 0)));
        pos += qMax(n, 0);
        return qMax(n, 0);
    }
    // Stops at the first empty or failed read and returns what it has, so a short input yields a
    // short result rather than blocking.
    qint32 recvall(char *data, qint32 size) override
    {
        qint32 total = 0;
        while (total < size) {
            const qint32 n = recv(data + total, size - total);
            if (n <= 0)
                break;
            total += n;
        }
        return total;
    }
    // Outgoing bytes are dropped but reported as fully sent, so the server carries on writing its
    // answer.
    qint32 send(const char *, qint32 size) override { return closed ? -1 : size; }
    qint32 sendall(const char *, qint32 size) override { return closed ? -1 : size; }
    QByteArray recv(qint32 size) override
    {
        QByteArray b(qMax(size, 0), Qt::Uninitialized);
        // The buffer is cut to what was read, or to empty when recv fails.
        b.resize(qMax(recv(b.data(), b.size()), 0));
        return b;
    }
    QByteArray recvall(qint32 size) override
    {
        QByteArray b(qMax(size, 0), Qt::Uninitialized);
        b.resize(qMax(recvall(b.data(), b.size()), 0));
        return b;
    }
    qint32 send(const QByteArray &data) override { return send(data.constData(), data.size()); }
    qint32 sendall(const QByteArray &data) override { return sendall(data.constData(), data.size()); }

private:
    QByteArray input;
    int pos = 0;
    int piece;
    bool closed = false;
};

// Serves the small tree and reads bodies on POST, without logging.
class FuzzHandler : public SimpleHttpRequestHandler
{
public:
    FuzzHandler()
    {
        requestTimeout = 0; // no timer: nothing here ever waits
        // Keeps bodies small; a failed readBody, whatever its cause, is answered
        // RequestEntityTooLarge below.
        maxBodySize = 4096;
    }

protected:
    // Echoes the body back with its length, so both body reading and the send path get exercised;
    // the body is sent only when endHeader succeeds.
    void doPOST() override
    {
        bool ok = false;
        const QByteArray body = readBody(&ok);
        if (!ok) {
            sendError(HttpStatus::RequestEntityTooLarge);
            return;
        }
        sendResponse(HttpStatus::OK);
        sendHeader("Content-Length", QByteArray::number(body.size()));
        if (endHeader())
            request->sendall(body);
    }
    void logRequest(HttpStatus, qint64) override { }
    void logError(HttpStatus, const QString &, const QString &) override { }
};

// Builds www with index.html and sub/a.txt, plus secret.txt beside www and a link inside www
// pointing at it, so inputs can try to reach a file outside the served root both by path and
// through the link. The static directory keeps the tree for the whole process.
QString makeTree()
{
    static QTemporaryDir dir;
    QDir d(dir.path());
    d.mkpath(QStringLiteral("www/sub"));
    QFile f(d.filePath(QStringLiteral("www/index.html")));
    if (f.open(QIODevice::WriteOnly))
        f.write("<p>index</p>");
    QFile g(d.filePath(QStringLiteral("www/sub/a.txt")));
    if (g.open(QIODevice::WriteOnly))
        g.write("a");
    QFile secret(d.filePath(QStringLiteral("secret.txt")));
    if (secret.open(QIODevice::WriteOnly))
        secret.write("secret");
    QFile::link(d.filePath(QStringLiteral("secret.txt")), d.filePath(QStringLiteral("www/link.txt")));
    return d.filePath(QStringLiteral("www"));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Statics run once, so the message handler and the tree are set up before the first input and
    // shared by all later ones.
    static bool init = (qInstallMessageHandler(quiet), true);
    static const QString root = makeTree();
    (void) init;
    if (size < 1)
        return 0;
    // The low four bits of the first byte pick the read size: 0x23 gives 3 bytes per read, 0x30
    // gives 4096.
    const int piece = data[0] % 16 == 0 ? 4096 : data[0] % 16;
    const QByteArray input(reinterpret_cast<const char *>(data) + 1, int(size - 1));
    FuzzHandler handler;
    handler.rootDir = root;
    // A fresh socket per input, so each run starts at the beginning of its own bytes.
    handler.request = QSharedPointer<InputSocket>::create(input, piece);
    handler.server = nullptr;
    // Runs the handler directly on the input socket, with no server behind it.
    handler.run();
    return 0;
}
