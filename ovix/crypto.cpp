// libcrypto's one-time start, and the encrypted stream: a SocketLike that
// runs every byte through a stream cipher on its way to and from the wrapped
// stream. Each direction owns a copy of the cipher, so a reader and a writer
// can work at once, and the two peers' contexts start from the same key and
// IV.
#include "ovix/crypto.h"
#include "ovix/crypto_p.h"
#include "ovix/cipher_p.h"
#include "ovix/locks.h"
#include "ovix/socket_p.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>

namespace ovix {

Q_LOGGING_CATEGORY(lcCipher, "ovix.cipher")
Q_LOGGING_CATEGORY(lcSsl, "ovix.ssl")

namespace {

struct OpenSSLProviders
{
    OpenSSLProviders()
    {
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS
                                | OPENSSL_INIT_ADD_ALL_DIGESTS,
                            nullptr);
        // Loading any provider explicitly stops libcrypto from falling back to
        // the default one on its own, so both are loaded side by side. The
        // legacy one brings DES, Blowfish, CAST5, MD4 and Whirlpool; without it
        // those simply report themselves as unsupported.
        defaultProvider = OSSL_PROVIDER_load(nullptr, "default");
        if (!defaultProvider)
            qCWarning(lcCipher) << "can not load the default OpenSSL provider.";
        legacyProvider = OSSL_PROVIDER_load(nullptr, "legacy");
        if (!legacyProvider)
            qCInfo(lcCipher) << "the legacy OpenSSL provider is not available; legacy ciphers are disabled.";
        ERR_clear_error();
    }
    // The providers stay loaded for the life of the process: ciphers may be
    // used from static destructors, and unloading buys nothing at exit.
    OSSL_PROVIDER *defaultProvider = nullptr;
    OSSL_PROVIDER *legacyProvider = nullptr;
};

} // namespace

void initOpenSSL()
{
    static const OpenSSLProviders providers;
    Q_UNUSED(providers);
}

class EncryptedSocketLike : public SocketLike
{
public:
    EncryptedSocketLike(QSharedPointer<Cipher> encryptor, QSharedPointer<Cipher> decryptor,
                        QSharedPointer<SocketLike> stream);
    ~EncryptedSocketLike() override;

    void close() override;
    Socket::SocketError error() const override;
    QString errorString() const override;
    bool isValid() const override;
    HostAddress localAddress() const override;
    quint16 localPort() const override;
    HostAddress peerAddress() const override;
    QString peerName() const override;
    quint16 peerPort() const override;
    qintptr fileno() const override;
    Socket::SocketType type() const override;
    Socket::SocketState state() const override;
    HostAddress::NetworkLayerProtocol protocol() const override;
    QString localAddressURI() const override;
    QString peerAddressURI() const override;

    QSharedPointer<SocketLike> accept() override;
    Socket *acceptRaw() override;
    bool bind(const HostAddress &address, quint16 port, Socket::BindMode mode) override;
    bool bind(quint16 port, Socket::BindMode mode) override;
    bool connect(const HostAddress &address, quint16 port) override;
    bool connect(const QString &hostName, quint16 port, QSharedPointer<SocketDnsCache> dnsCache) override;
    void abort() override;
    bool listen(int backlog) override;
    bool setOption(Socket::SocketOption option, const QVariant &value) override;
    QVariant option(Socket::SocketOption option) const override;

    qint32 recv(char *data, qint32 size) override;
    qint32 recvall(char *data, qint32 size) override;
    qint32 send(const char *data, qint32 size) override;
    qint32 sendall(const char *data, qint32 size) override;
    QByteArray recv(qint32 size) override;
    QByteArray recvall(qint32 size) override;
    qint32 send(const QByteArray &data) override;
    qint32 sendall(const QByteArray &data) override;
    qint32 sendallv(const SocketPiece *pieces, int count) override;

    QSharedPointer<Cipher> encryptor;
    QSharedPointer<Cipher> decryptor;
    QSharedPointer<SocketLike> stream;

private:
    qint32 decryptInPlace(char *data, qint32 received);
    qint32 encryptAndSend(const SocketPiece *pieces, int count, qint32 total);
    qint32 encryptAndSend(const char *data, qint32 size);
    QByteArray readInto(qint32 size, bool all);

    // Writers take turns for a whole send: each piece is encrypted into the
    // one buffer below and the keystream advances as it goes, so a second
    // writer coming in while the first waits on the wrapped stream would
    // overwrite the ciphertext still going out and run the keystream out of
    // the wire's order.
    Lock writeLock;
    // Ciphertext on its way out; only the writer holding writeLock touches it.
    QByteArray sendBuffer;
};


namespace {

// Ciphertext goes out in pieces of this size, a plain socket's largest single
// write: a large send needs no buffer of its own size, and each piece is one
// system call.
constexpr qint32 EncryptChunk = 48 * 1024;

} // namespace

EncryptedSocketLike::EncryptedSocketLike(QSharedPointer<Cipher> encryptor, QSharedPointer<Cipher> decryptor,
                                         QSharedPointer<SocketLike> stream)
    : encryptor(encryptor)
    , decryptor(decryptor)
    , stream(stream)
{
}

EncryptedSocketLike::~EncryptedSocketLike() = default;

qint32 EncryptedSocketLike::decryptInPlace(char *data, qint32 received)
{
    if (received <= 0)
        return received;
    // Stream ciphers may work in place, which spares a copy per read.
    const int produced = CipherPrivate::get(decryptor.data())->updateInto(data, received, data);
    if (produced != received) {
        qCWarning(lcSsl) << "EncryptedSocketLike can not decrypt data: expected" << received << "bytes, got"
                         << produced << "bytes";
        return -1;
    }
    return received;
}

qint32 EncryptedSocketLike::encryptAndSend(const char *data, qint32 size)
{
    if (size <= 0 || !data)
        return -1;
    const SocketPiece piece { data, size };
    return encryptAndSend(&piece, 1, size);
}

qint32 EncryptedSocketLike::encryptAndSend(const SocketPiece *pieces, int count, qint32 total)
{
    if (total <= 0)
        return -1;
    ScopedLock<Lock> writing(writeLock);
    if (!writing.isSuccess())
        return -1;
    CipherPrivate *e = CipherPrivate::get(encryptor.data());
    const qint32 room = qMin(total, EncryptChunk);
    if (sendBuffer.size() < room + EVP_MAX_BLOCK_LENGTH)
        sendBuffer.resize(room + EVP_MAX_BLOCK_LENGTH);
    // Pieces are encrypted one after the other into the buffer, which goes
    // out whenever it is full: small pieces share a write, and the
    // encryption is the only copy made.
    qint32 filled = 0;
    for (int i = 0; i < count; ++i) {
        for (qint32 offset = 0; offset < pieces[i].size;) {
            const qint32 n = qMin(room - filled, pieces[i].size - offset);
            const int produced = e->updateInto(pieces[i].data + offset, n, sendBuffer.data() + filled);
            if (produced != n) {
                qCWarning(lcSsl) << "EncryptedSocketLike can not encrypt data: expected" << n << "bytes, got"
                                 << produced << "bytes";
                return -1;
            }
            offset += n;
            filled += n;
            if (filled == room) {
                if (stream->sendall(sendBuffer.constData(), filled) != filled)
                    return -1;
                filled = 0;
            }
        }
    }
    if (filled > 0 && stream->sendall(sendBuffer.constData(), filled) != filled)
        return -1;
    return total;
}

QByteArray EncryptedSocketLike::readInto(qint32 size, bool all)
{
    if (size <= 0)
        return QByteArray();
    QByteArray buf(size, Qt::Uninitialized);
    const qint32 n = all ? recvall(buf.data(), size) : recv(buf.data(), size);
    if (n <= 0)
        return QByteArray();
    buf.resize(n);
    return buf;
}

qint32 EncryptedSocketLike::recv(char *data, qint32 size)
{
    return decryptInPlace(data, stream->recv(data, size));
}

qint32 EncryptedSocketLike::recvall(char *data, qint32 size)
{
    return decryptInPlace(data, stream->recvall(data, size));
}

qint32 EncryptedSocketLike::send(const char *data, qint32 size)
{
    return encryptAndSend(data, size);
}

qint32 EncryptedSocketLike::sendall(const char *data, qint32 size)
{
    return encryptAndSend(data, size);
}

QByteArray EncryptedSocketLike::recv(qint32 size)
{
    return readInto(size, false);
}

QByteArray EncryptedSocketLike::recvall(qint32 size)
{
    return readInto(size, true);
}

qint32 EncryptedSocketLike::send(const QByteArray &data)
{
    return encryptAndSend(data.constData(), data.size());
}

qint32 EncryptedSocketLike::sendall(const QByteArray &data)
{
    return encryptAndSend(data.constData(), data.size());
}

qint32 EncryptedSocketLike::sendallv(const SocketPiece *pieces, int count)
{
    return encryptAndSend(pieces, count, totalOfPieces(pieces, count));
}

void EncryptedSocketLike::close() { stream->close(); }
Socket::SocketError EncryptedSocketLike::error() const { return stream->error(); }
QString EncryptedSocketLike::errorString() const { return stream->errorString(); }
bool EncryptedSocketLike::isValid() const { return stream->isValid(); }
HostAddress EncryptedSocketLike::localAddress() const { return stream->localAddress(); }
quint16 EncryptedSocketLike::localPort() const { return stream->localPort(); }
HostAddress EncryptedSocketLike::peerAddress() const { return stream->peerAddress(); }
QString EncryptedSocketLike::peerName() const { return stream->peerName(); }
quint16 EncryptedSocketLike::peerPort() const { return stream->peerPort(); }
qintptr EncryptedSocketLike::fileno() const { return stream->fileno(); }
Socket::SocketType EncryptedSocketLike::type() const { return stream->type(); }
Socket::SocketState EncryptedSocketLike::state() const { return stream->state(); }
HostAddress::NetworkLayerProtocol EncryptedSocketLike::protocol() const { return stream->protocol(); }

QString EncryptedSocketLike::localAddressURI() const
{
    return QLatin1String("encrypted+") + stream->localAddressURI();
}

QString EncryptedSocketLike::peerAddressURI() const
{
    return QLatin1String("encrypted+") + stream->peerAddressURI();
}

QSharedPointer<SocketLike> EncryptedSocketLike::accept() { return stream->accept(); }
Socket *EncryptedSocketLike::acceptRaw() { return stream->acceptRaw(); }

bool EncryptedSocketLike::bind(const HostAddress &address, quint16 port, Socket::BindMode mode)
{
    return stream->bind(address, port, mode);
}

bool EncryptedSocketLike::bind(quint16 port, Socket::BindMode mode) { return stream->bind(port, mode); }

bool EncryptedSocketLike::connect(const HostAddress &address, quint16 port)
{
    return stream->connect(address, port);
}

bool EncryptedSocketLike::connect(const QString &hostName, quint16 port, QSharedPointer<SocketDnsCache> dnsCache)
{
    return stream->connect(hostName, port, dnsCache);
}

void EncryptedSocketLike::abort() { stream->abort(); }
bool EncryptedSocketLike::listen(int backlog) { return stream->listen(backlog); }

bool EncryptedSocketLike::setOption(Socket::SocketOption option, const QVariant &value)
{
    return stream->setOption(option, value);
}

QVariant EncryptedSocketLike::option(Socket::SocketOption option) const { return stream->option(option); }

QSharedPointer<SocketLike> encrypted(QSharedPointer<Cipher> cipher, QSharedPointer<SocketLike> stream)
{
    if (!cipher || !stream || !cipher->isValid() || !cipher->isStream())
        return QSharedPointer<SocketLike>();
    QSharedPointer<Cipher> encryptor = cipher->copy(Cipher::Encrypt);
    QSharedPointer<Cipher> decryptor = cipher->copy(Cipher::Decrypt);
    if (!encryptor || !decryptor)
        return QSharedPointer<SocketLike>();
    return QSharedPointer<EncryptedSocketLike>::create(encryptor, decryptor, stream);
}

} // namespace ovix
