// TLS over any SocketLike. libssl works on two buffers of its connection,
// through a BIO of our own; SslConnection pumps them over the stream from the
// calling coroutine: records libssl queued for the peer are flushed with
// sendall, and when libssl wants more input the next chunk is received from
// the stream straight into the input buffer. A session exists only after one
// successful handshake and is kept after close() so that the peer certificate
// stays readable.
//
// One reader and one writer may work at once. Either may need to flush or to
// pull on the other's behalf; the flush loop drains whatever is queued, so a
// second flusher never waits for the first (that would tie the reader to a
// writer blocked on a peer that is itself waiting to be read).
#include "ovix/ssl.h"
#include "ovix/ssl_p.h"
#include "ovix/crypto_p.h"
#include "ovix/pkey_p.h"
#include "ovix/eventloop.h"
#include "ovix/coroutine.h"

#include <cstring>
#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace ovix {

namespace {

constexpr int PullSize = 65536;
// A full record with its header, padding and tag.
constexpr int RecordRoom = 16384 + 512;
// Larger writes are encrypted and flushed piece by piece, so that a big
// sendall never holds its whole ciphertext in memory.
constexpr int WriteChunk = 64 * 1024;
// Records a writer may queue while another coroutine flushes.
constexpr int MaxQueued = 1024 * 1024;

int acceptAnyPeer(int, X509_STORE_CTX *)
{
    return 1;
}

// The BIO between libssl and a connection's buffers. A memory BIO pair would
// cost a copy each way and several BIO calls per record; on small messages
// that is a good part of what a record costs.
int streamBioWrite(BIO *bio, const char *data, int size)
{
    BIO_clear_retry_flags(bio);
    SslConnection *connection = static_cast<SslConnection *>(BIO_get_data(bio));
    if (!connection || size < 0)
        return -1;
    connection->output.append(data, size);
    return size;
}

int streamBioRead(BIO *bio, char *data, int size)
{
    BIO_clear_retry_flags(bio);
    SslConnection *connection = static_cast<SslConnection *>(BIO_get_data(bio));
    if (!connection || size < 0)
        return -1;
    const int available = connection->inputEnd - connection->inputBegin;
    if (available == 0) {
        // No bytes yet, which is never the end of the stream: the end shows
        // when a pull gets nothing.
        BIO_set_retry_read(bio);
        return -1;
    }
    const int n = qMin(available, size);
    memcpy(data, connection->input.constData() + connection->inputBegin, size_t(n));
    connection->inputBegin += n;
    return n;
}

long streamBioCtrl(BIO *bio, int command, long, void *)
{
    const SslConnection *connection = static_cast<const SslConnection *>(BIO_get_data(bio));
    switch (command) {
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
        return 1;
    case BIO_CTRL_PENDING:
        return connection ? connection->inputEnd - connection->inputBegin : 0;
    case BIO_CTRL_WPENDING:
        return connection ? connection->output.size() : 0;
    default:
        return 0;
    }
}

int streamBioCreate(BIO *bio)
{
    BIO_set_init(bio, 1);
    return 1;
}

int streamBioDestroy(BIO *)
{
    return 1;
}

BIO_METHOD *makeStreamBioMethod()
{
    BIO_METHOD *method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ovix stream");
    if (!method)
        return nullptr;
    BIO_meth_set_write(method, streamBioWrite);
    BIO_meth_set_read(method, streamBioRead);
    BIO_meth_set_ctrl(method, streamBioCtrl);
    BIO_meth_set_create(method, streamBioCreate);
    BIO_meth_set_destroy(method, streamBioDestroy);
    return method;
}

// Made once for the process and kept for its lifetime.
BIO_METHOD *streamBioMethod()
{
    static BIO_METHOD *const method = makeStreamBioMethod();
    return method;
}

// The TLS 1.3 suites libssl offers by default, cheapest first on this
// processor: AES-GCM where the processor has AES instructions, ChaCha20
// where it has not. All three stay on offer.
const char *tls13Suites()
{
#if defined(__x86_64__) || defined(__i386__)
    if (!__builtin_cpu_supports("aes"))
        return "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384";
#endif
    return "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
}

// libssl reads its error queue after a failed call, so the queue must be
// empty before each one. Emptying it unconditionally costs about as much as
// encrypting a small record; looking first is cheap.
inline void clearErrors()
{
    if (ERR_peek_error() != 0)
        ERR_clear_error();
}

QString takeErrorText()
{
    QString text;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof(buf));
        if (!text.isEmpty())
            text += QLatin1String("; ");
        text += QString::fromLatin1(buf);
    }
    return text;
}

QSharedPointer<ChooseTlsExtNameCallback> defaultTlsExtNameCallback()
{
    static const QSharedPointer<ChooseTlsExtNameCallback> callback(new AlwaysTheSameChooseTlsExtNameCallback());
    return callback;
}

QList<Certificate> certificatesOf(STACK_OF(X509) * chain)
{
    QList<Certificate> result;
    for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
        X509 *x509 = sk_X509_value(chain, i);
        X509_up_ref(x509);
        result.append(certificateFromHandle(x509));
    }
    return result;
}

QString descriptionField(const QString &description, const QString &key)
{
    for (const QString &part : description.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (part.startsWith(key))
            return part.mid(key.size()).trimmed();
    }
    return QString();
}

} // namespace

ChooseTlsExtNameCallback::~ChooseTlsExtNameCallback() { }

QString AlwaysTheSameChooseTlsExtNameCallback::choose(const QString &hostName)
{
    return hostName;
}

SslCipher::SslCipher() = default;

SslCipher::SslCipher(const QString &name)
    : name(name)
{
}

SslConfigurationPrivate::SslConfigurationPrivate()
    : tlsExtHostNameCallback(defaultTlsExtNameCallback())
{
}

SslConfiguration::SslConfiguration()
    : d(new SslConfigurationPrivate)
{
}

SslConfiguration::SslConfiguration(const SslConfiguration &other) = default;
SslConfiguration::~SslConfiguration() = default;
SslConfiguration &SslConfiguration::operator=(const SslConfiguration &other) = default;

QList<Certificate> SslConfiguration::caCertificates() const { return d->caCertificates; }
void SslConfiguration::setCaCertificates(const QList<Certificate> &certificates) { d->caCertificates = certificates; }
void SslConfiguration::addCaCertificate(const Certificate &certificate) { d->caCertificates.append(certificate); }
Certificate SslConfiguration::localCertificate() const { return d->localCertificate; }
void SslConfiguration::setLocalCertificate(const Certificate &certificate) { d->localCertificate = certificate; }
PrivateKey SslConfiguration::privateKey() const { return d->privateKey; }
void SslConfiguration::setPrivateKey(const PrivateKey &key) { d->privateKey = key; }
QList<QByteArray> SslConfiguration::allowedNextProtocols() const { return d->allowedNextProtocols; }
void SslConfiguration::setAllowedNextProtocols(const QList<QByteArray> &protocols) { d->allowedNextProtocols = protocols; }
Ssl::PeerVerifyMode SslConfiguration::peerVerifyMode() const { return d->peerVerifyMode; }
void SslConfiguration::setPeerVerifyMode(Ssl::PeerVerifyMode mode) { d->peerVerifyMode = mode; }
int SslConfiguration::peerVerifyDepth() const { return d->peerVerifyDepth; }
void SslConfiguration::setPeerVerifyDepth(int depth) { d->peerVerifyDepth = depth; }
QList<SslCipher> SslConfiguration::ciphers() const { return d->ciphers; }
void SslConfiguration::setCiphers(const QList<SslCipher> &ciphers) { d->ciphers = ciphers; }
bool SslConfiguration::onlySecureProtocol() const { return d->onlySecureProtocol; }
void SslConfiguration::setOnlySecureProtocol(bool onlySecureProtocol) { d->onlySecureProtocol = onlySecureProtocol; }
bool SslConfiguration::supportCompression() const { return d->supportCompression; }
void SslConfiguration::setSupportCompression(bool supportCompression) { d->supportCompression = supportCompression; }

QSharedPointer<ChooseTlsExtNameCallback> SslConfiguration::tlsExtHostNameCallback() const
{
    return d->tlsExtHostNameCallback;
}

void SslConfiguration::setTlsExtHostNameCallback(QSharedPointer<ChooseTlsExtNameCallback> callback)
{
    d->tlsExtHostNameCallback = callback;
}

bool SslConfiguration::sendTlsExtHostName() const
{
    return !d->tlsExtHostNameCallback.isNull();
}

void SslConfiguration::setSendTlsExtHostName(bool send)
{
    d->tlsExtHostNameCallback = send ? defaultTlsExtNameCallback() : QSharedPointer<ChooseTlsExtNameCallback>();
}

SslConfiguration SslConfiguration::testPurpose(const QString &commonName)
{
    SslConfiguration config;
    const PrivateKey key = PrivateKey::generate(Ssl::Rsa, 2048);
    config.setPrivateKey(key);
    config.setLocalCertificate(Certificate::selfSign(key, commonName));
    config.setPeerVerifyMode(Ssl::VerifyNone);
    return config;
}

SslConnection::SslConnection(QSharedPointer<SocketLike> rawSocket, const SslConfiguration &config)
    : rawSocket(rawSocket)
    , config(config)
{
}

SslConnection::~SslConnection()
{
    // The session refers to the context: free it first.
    ssl.reset();
    context.reset();
}

void SslConnection::recordError(const QString &why)
{
    if (error != Socket::NoError)
        return;
    error = Socket::UnknownSocketError;
    errorString = why;
}

void SslConnection::dropSession()
{
    ssl.reset();
    context.reset();
}

SSL_CTX *SslConnection::makeContext(bool server)
{
    SSL_CTX *ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (!ctx)
        return nullptr;
    SSL_CTX_set_verify_depth(ctx, config.peerVerifyDepth());
    if (config.onlySecureProtocol()) {
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1);
    } else {
        // libssl only negotiates TLS 1.1 at security level 0; whoever turns
        // the secure-only setting off asks for exactly that.
        SSL_CTX_set_min_proto_version(ctx, TLS1_1_VERSION);
        SSL_CTX_set_security_level(ctx, 0);
        SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1);
    }
    // Renegotiation would let the peer make a send wait for incoming data.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_ciphersuites(ctx, tls13Suites());
    // Buffers are kept between records: freeing and taking them again for
    // every small message costs more than the memory saved.
    SSL_CTX_clear_mode(ctx, SSL_MODE_RELEASE_BUFFERS);

    const PrivateKey key = config.privateKey();
    if (key.isValid() && SSL_CTX_use_PrivateKey(ctx, static_cast<EVP_PKEY *>(key.handle())) != 1)
        qCDebug(lcSsl) << "can not set ssl private key.";
    const Certificate cert = config.localCertificate();
    if (!cert.isNull() && SSL_CTX_use_certificate(ctx, static_cast<X509 *>(cert.handle())) != 1)
        qCDebug(lcSsl) << "can not set ssl certificate.";
    ERR_clear_error();

    X509_STORE *store = SSL_CTX_get_cert_store(ctx);
    for (const Certificate &ca : config.caCertificates()) {
        if (!ca.isNull())
            X509_STORE_add_cert(store, static_cast<X509 *>(ca.handle()));
    }
    ERR_clear_error();

    Ssl::PeerVerifyMode mode = config.peerVerifyMode();
    if (mode == Ssl::AutoVerifyPeer)
        mode = server ? Ssl::QueryPeer : Ssl::VerifyPeer;
    verifyMode = mode;
    if (mode == Ssl::VerifyPeer) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | (server ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0), nullptr);
    } else {
        // Without verification a server still asks for the client's
        // certificate: peers identify each other by it.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, acceptAnyPeer);
    }
    return ctx;
}

bool SslConnection::flush(bool waitWhenFull)
{
    // Another coroutine is sending: it takes what is queued meanwhile too.
    // A writer does not run ahead of it without bound, though: should the
    // peer stop reading while the reader sends, the writer's records would
    // pile up here. The reader never waits (see the top of this file).
    while (flushing) {
        if (!waitWhenFull || output.size() < MaxQueued)
            return true;
        // False when the connection is destroyed meanwhile: nothing of it may
        // be touched then.
        if (!outputDrained.wait())
            return false;
    }
    if (!ssl || !rawSocket)
        return false;
    flushing = true;
    bool ok = true;
    while (ok && !output.isEmpty()) {
        // libssl may add records while this one goes out; they follow it.
        output.swap(sending);
        try {
            ok = rawSocket->sendall(sending.constData(), sending.size()) == sending.size();
        } catch (...) {
            sending.resize(0);
            flushing = false;
            outputDrained.notifyAll();
            throw;
        }
        // The capacity stays (reserved at the handshake) for the next record.
        sending.resize(0);
        outputDrained.notifyAll();
    }
    flushing = false;
    outputDrained.notifyAll();
    return ok;
}

bool SslConnection::pull()
{
    if (pullLock.isLocked()) {
        // Another coroutine is already waiting for the peer; what it gets is
        // what we need too.
        ScopedLock<Lock> wait(pullLock);
        return wait.isSuccess() && ssl;
    }
    ScopedLock<Lock> l(pullLock);
    if (!l.isSuccess() || !ssl || !rawSocket)
        return false;
    if (inputBegin == inputEnd) {
        inputBegin = inputEnd = 0;
    } else if (inputBegin > 0) {
        memmove(input.data(), input.constData() + inputBegin, size_t(inputEnd - inputBegin));
        inputEnd -= inputBegin;
        inputBegin = 0;
    }
    if (input.size() - inputEnd < PullSize)
        input.resize(inputEnd + PullSize);
    const qint32 n = rawSocket->recv(input.data() + inputEnd, PullSize);
    if (n <= 0)
        return false;
    inputEnd += n;
    return true;
}

bool SslConnection::handshake(bool server, const QString &hostName)
{
    if (ssl)
        return false;
    if (tlsExtHostName.isEmpty() && !hostName.isEmpty())
        tlsExtHostName = hostName;
    if (!rawSocket)
        return false;
    asServer = server;
    SSL_CTX *ctx = makeContext(server);
    if (!ctx) {
        recordError(takeErrorText());
        return false;
    }
    context = QSharedPointer<SSL_CTX>(ctx, SSL_CTX_free);
    SSL *raw = SSL_new(ctx);
    if (!raw) {
        recordError(takeErrorText());
        dropSession();
        return false;
    }
    ssl = QSharedPointer<SSL>(raw, SSL_free);
    BIO_METHOD *method = streamBioMethod();
    BIO *bio = method ? BIO_new(method) : nullptr;
    if (!bio) {
        recordError(takeErrorText());
        dropSession();
        return false;
    }
    BIO_set_data(bio, this);
    // One BIO both ways: the reference is libssl's.
    SSL_set_bio(raw, bio, bio);
    // libssl takes all the bytes at hand in one read instead of a record
    // header first and its body after.
    SSL_set_read_ahead(raw, 1);
    input.resize(PullSize);
    inputBegin = inputEnd = 0;
    // Reserved, so that emptying them keeps their memory for the next record.
    output.reserve(RecordRoom);
    sending.reserve(RecordRoom);

    if (!server) {
        QSharedPointer<ChooseTlsExtNameCallback> callback = config.tlsExtHostNameCallback();
        if (!tlsExtHostName.isEmpty() && callback) {
            const QByteArray name = callback->choose(tlsExtHostName).toUtf8();
            if (!name.isEmpty())
                SSL_set_tlsext_host_name(raw, name.constData());
        }
        const QString verifyName = peerVerifyName.isEmpty() ? tlsExtHostName : peerVerifyName;
        if (verifyMode == Ssl::VerifyPeer && !verifyName.isEmpty()) {
            HostAddress literal;
            if (literal.setAddress(verifyName))
                X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(raw), verifyName.toLatin1().constData());
            else
                SSL_set1_host(raw, verifyName.toUtf8().constData());
        }
    }

    QSharedPointer<SSL> keep = ssl;
    for (;;) {
        ERR_clear_error();
        const int r = server ? SSL_accept(raw) : SSL_connect(raw);
        if (r == 1) {
            // The last flight (the client's Finished, the server's tickets)
            // is still queued.
            if (!flush())
                break;
            const long verified = SSL_get_verify_result(raw);
            if (verified != X509_V_OK)
                errors.append(SslError(static_cast<int>(verified),
                                       QString::fromLatin1(X509_verify_cert_error_string(verified))));
            return true;
        }
        const int e = SSL_get_error(raw, r);
        if (e == SSL_ERROR_WANT_READ) {
            if (flush() && pull())
                continue;
            break;
        }
        if (e == SSL_ERROR_WANT_WRITE) {
            if (flush())
                continue;
            break;
        }
        if (e == SSL_ERROR_SSL) {
            qCDebug(lcSsl) << "protocol error on handshake.";
            QString why = takeErrorText();
            const long verified = SSL_get_verify_result(raw);
            if (verified != X509_V_OK)
                why = QString::fromLatin1(X509_verify_cert_error_string(verified)) + QLatin1String("; ") + why;
            recordError(why);
            // The alert tells the peer why.
            flush();
        } else if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_WANT_X509_LOOKUP
                   || e == SSL_ERROR_WANT_CONNECT || e == SSL_ERROR_WANT_ACCEPT) {
            qCDebug(lcSsl) << "invalid ssl connection state.";
            recordError(QStringLiteral("invalid ssl connection state."));
        } else {
            qCDebug(lcSsl) << "handshake error.";
            recordError(QStringLiteral("handshake error."));
        }
        break;
    }
    dropSession();
    return false;
}

qint32 SslConnection::recv(char *data, qint32 size, bool all)
{
    QSharedPointer<SSL> s = ssl;
    if (!s || size <= 0)
        return -1;
    ScopedLock<Lock> l(readLock);
    if (!l.isSuccess())
        return -1;
    qint32 total = 0;
    while (total < size) {
        // Nothing buffered anywhere: a read could only ask for more bytes.
        if (inputBegin == inputEnd && !SSL_has_pending(s.data())) {
            if (flush() && pull())
                continue;
            break;
        }
        clearErrors();
        const int r = SSL_read(s.data(), data + total, size - total);
        if (r > 0) {
            total += r;
            if (!all)
                break;
            continue;
        }
        const int e = SSL_get_error(s.data(), r);
        if (e == SSL_ERROR_WANT_WRITE) {
            if (flush())
                continue;
            break;
        }
        if (e == SSL_ERROR_WANT_READ) {
            if (flush() && pull())
                continue;
            break;
        }
        if (e == SSL_ERROR_ZERO_RETURN) {
            qCDebug(lcSsl) << "error zero return.";
            return total;
        }
        qCDebug(lcSsl) << "ssl recv error. error code:" << e;
        if (e == SSL_ERROR_SSL)
            recordError(takeErrorText());
        break;
    }
    return total > 0 ? total : -1;
}

qint32 SslConnection::send(const char *data, qint32 size, bool all)
{
    QSharedPointer<SSL> s = ssl;
    if (!s || size <= 0)
        return -1;
    ScopedLock<Lock> l(writeLock);
    if (!l.isSuccess())
        return -1;
    qint32 total = 0;
    while (total < size) {
        const int chunk = qMin(size - total, WriteChunk);
        clearErrors();
        const int r = SSL_write(s.data(), data + total, chunk);
        if (r > 0) {
            total += r;
            // Accepted by libssl but never delivered is a failure, not a
            // short write.
            if (!flush(true))
                return -1;
            if (!all)
                break;
            continue;
        }
        const int e = SSL_get_error(s.data(), r);
        if (e == SSL_ERROR_WANT_WRITE) {
            if (flush(true))
                continue;
            return -1;
        }
        if (e == SSL_ERROR_WANT_READ) {
            if (flush(true) && pull())
                continue;
            return -1;
        }
        qCDebug(lcSsl) << "ssl send error. error_code:" << e;
        if (e == SSL_ERROR_SSL)
            recordError(takeErrorText());
        return -1;
    }
    return total;
}

bool SslConnection::close()
{
    QSharedPointer<SSL> s = ssl;
    bool done = false;
    if (s && !closed && rawSocket && rawSocket->isValid()) {
        closed = true;
        for (;;) {
            ERR_clear_error();
            const int r = SSL_shutdown(s.data());
            // Our notification is out: the peer's answer is not awaited. A
            // peer that only reads until the end (a file streamed on a raw
            // socket does) never answers before it is closed itself, and a
            // peer that is gone never answers at all.
            if (r == 1 || r == 0) {
                done = flush();
                break;
            }
            const int e = SSL_get_error(s.data(), r);
            if (e == SSL_ERROR_WANT_WRITE && flush())
                continue;
            if (e == SSL_ERROR_WANT_READ && flush() && pull())
                continue;
            ERR_clear_error();
            break;
        }
    }
    closed = true;
    if (rawSocket)
        rawSocket->close();
    return done;
}

SslSocket::SslSocket(HostAddress::NetworkLayerProtocol protocol, const SslConfiguration &config)
    : d_ptr(new SslSocketPrivate(asSocketLike(new Socket(protocol, Socket::TcpSocket)), config))
{
}

SslSocket::SslSocket(qintptr socketDescriptor, const SslConfiguration &config)
    : d_ptr(new SslSocketPrivate(asSocketLike(new Socket(socketDescriptor)), config))
{
}

SslSocket::SslSocket(QSharedPointer<Socket> rawSocket, const SslConfiguration &config)
    : d_ptr(new SslSocketPrivate(asSocketLike(rawSocket), config))
{
}

SslSocket::SslSocket(QSharedPointer<SocketLike> rawSocket, const SslConfiguration &config)
    : d_ptr(new SslSocketPrivate(rawSocket, config))
{
}

SslSocket::~SslSocket()
{
    Q_D(SslSocket);
    if (d->connection.rawSocket)
        d->connection.rawSocket->abort();
    delete d_ptr;
}

bool SslSocket::handshake(bool asServer, const QString &verificationPeerName)
{
    Q_D(SslSocket);
    return d->connection.handshake(asServer, verificationPeerName);
}

Certificate SslSocket::localCertificate() const
{
    Q_D(const SslSocket);
    if (!d->connection.ssl)
        return Certificate();
    X509 *x509 = SSL_get_certificate(d->connection.ssl.data());
    if (!x509)
        return Certificate();
    X509_up_ref(x509);
    return certificateFromHandle(x509);
}

QList<Certificate> SslSocket::localCertificateChain() const
{
    Q_D(const SslSocket);
    QList<Certificate> chain;
    const Certificate leaf = localCertificate();
    if (leaf.isNull())
        return chain;
    chain.append(leaf);
    STACK_OF(X509) *extra = nullptr;
    SSL_get0_chain_certs(d->connection.ssl.data(), &extra);
    chain.append(certificatesOf(extra));
    return chain;
}

Certificate SslSocket::peerCertificate() const
{
    Q_D(const SslSocket);
    if (!d->connection.ssl)
        return Certificate();
    return certificateFromHandle(SSL_get1_peer_certificate(d->connection.ssl.data()));
}

QList<Certificate> SslSocket::peerCertificateChain() const
{
    Q_D(const SslSocket);
    if (!d->connection.ssl)
        return QList<Certificate>();
    QList<Certificate> chain = certificatesOf(SSL_get_peer_cert_chain(d->connection.ssl.data()));
    // A server's view of the chain leaves out the client's own certificate.
    const Certificate leaf = peerCertificate();
    if (!leaf.isNull() && (chain.isEmpty() || chain.first() != leaf))
        chain.prepend(leaf);
    return chain;
}

Ssl::PeerVerifyMode SslSocket::peerVerifyMode() const
{
    Q_D(const SslSocket);
    return d->connection.ssl ? d->connection.verifyMode : Ssl::AutoVerifyPeer;
}

QString SslSocket::peerVerifyName() const
{
    Q_D(const SslSocket);
    return d->connection.peerVerifyName;
}

void SslSocket::setPeerVerifyName(const QString &hostName)
{
    Q_D(SslSocket);
    d->connection.peerVerifyName = hostName;
}

PrivateKey SslSocket::privateKey() const
{
    Q_D(const SslSocket);
    if (!d->connection.ssl)
        return PrivateKey();
    EVP_PKEY *pkey = SSL_get_privatekey(d->connection.ssl.data());
    if (!pkey)
        return PrivateKey();
    EVP_PKEY_up_ref(pkey);
    return privateKeyFromHandle(pkey);
}

SslCipher SslSocket::cipher() const
{
    Q_D(const SslSocket);
    SslCipher result;
    const SSL_CIPHER *c = d->connection.ssl ? SSL_get_current_cipher(d->connection.ssl.data()) : nullptr;
    if (!c)
        return result;
    result.name = QString::fromLatin1(SSL_CIPHER_get_name(c));
    int supported = 0;
    result.usedBits = SSL_CIPHER_get_bits(c, &supported);
    result.supportedBits = supported;
    result.protocolString = QString::fromLatin1(SSL_CIPHER_get_version(c));
    char buf[256];
    const QString description = QString::fromLatin1(SSL_CIPHER_description(c, buf, sizeof(buf)));
    result.keyExchangeMethod = descriptionField(description, QStringLiteral("Kx="));
    result.authenticationMethod = descriptionField(description, QStringLiteral("Au="));
    result.encryptionMethod = descriptionField(description, QStringLiteral("Enc="));
    return result;
}

Ssl::SslProtocol SslSocket::sslProtocol() const
{
    Q_D(const SslSocket);
    if (!d->connection.ssl)
        return Ssl::UnknownProtocol;
    switch (SSL_version(d->connection.ssl.data())) {
    case 0x0002:
        return Ssl::SslV2;
    case 0x0300:
        return Ssl::SslV3;
    case 0x0301:
        return Ssl::TlsV1_0;
    case 0x0302:
        return Ssl::TlsV1_1;
    case 0x0303:
        return Ssl::TlsV1_2;
    default:
        return Ssl::UnknownProtocol;
    }
}

SslSocket::SslMode SslSocket::mode() const
{
    Q_D(const SslSocket);
    if (!d->connection.ssl)
        return UnencryptedMode;
    return d->connection.asServer ? SslServerMode : SslClientMode;
}

SslConfiguration SslSocket::sslConfiguration() const
{
    Q_D(const SslSocket);
    return d->connection.config;
}

void SslSocket::setSslConfiguration(const SslConfiguration &configuration)
{
    Q_D(SslSocket);
    d->connection.config = configuration;
}

QList<SslError> SslSocket::sslErrors() const
{
    Q_D(const SslSocket);
    return d->connection.errors;
}

void SslSocket::setTlsExtHostName(const QString &hostName)
{
    Q_D(SslSocket);
    d->connection.tlsExtHostName = hostName;
}

QString SslSocket::tlsExtHostName() const
{
    Q_D(const SslSocket);
    return d->connection.tlsExtHostName;
}

QSharedPointer<SocketLike> SslSocket::backend() const
{
    Q_D(const SslSocket);
    return d->connection.rawSocket;
}

Socket::SocketError SslSocket::error() const
{
    Q_D(const SslSocket);
    if (d->connection.error != Socket::NoError || !d->connection.rawSocket)
        return d->connection.error;
    return d->connection.rawSocket->error();
}

QString SslSocket::errorString() const
{
    Q_D(const SslSocket);
    if (d->connection.error != Socket::NoError || !d->connection.rawSocket)
        return d->connection.errorString;
    return d->connection.rawSocket->errorString();
}

bool SslSocket::isValid() const
{
    Q_D(const SslSocket);
    return d->connection.error == Socket::NoError && d->connection.rawSocket && d->connection.rawSocket->isValid();
}

HostAddress SslSocket::localAddress() const { return d_func()->connection.rawSocket->localAddress(); }
quint16 SslSocket::localPort() const { return d_func()->connection.rawSocket->localPort(); }
HostAddress SslSocket::peerAddress() const { return d_func()->connection.rawSocket->peerAddress(); }
QString SslSocket::peerName() const { return d_func()->connection.rawSocket->peerName(); }
quint16 SslSocket::peerPort() const { return d_func()->connection.rawSocket->peerPort(); }
qintptr SslSocket::fileno() const { return d_func()->connection.rawSocket->fileno(); }
Socket::SocketType SslSocket::type() const { return d_func()->connection.rawSocket->type(); }
Socket::SocketState SslSocket::state() const { return d_func()->connection.rawSocket->state(); }
HostAddress::NetworkLayerProtocol SslSocket::protocol() const { return d_func()->connection.rawSocket->protocol(); }

QString SslSocket::localAddressURI() const
{
    return QLatin1String("ssl+") + d_func()->connection.rawSocket->localAddressURI();
}

QString SslSocket::peerAddressURI() const
{
    return QLatin1String("ssl+") + d_func()->connection.rawSocket->peerAddressURI();
}

SslSocket *SslSocket::accept()
{
    Q_D(SslSocket);
    for (;;) {
        QSharedPointer<SocketLike> request = d->connection.rawSocket->accept();
        if (!request)
            return nullptr;
        QScopedPointer<SslSocket> s(new SslSocket(request, d->connection.config));
        if (s->handshake(true))
            return s.take();
    }
}

Socket *SslSocket::acceptRaw() { return d_func()->connection.rawSocket->acceptRaw(); }

bool SslSocket::bind(const HostAddress &address, quint16 port, Socket::BindMode mode)
{
    return d_func()->connection.rawSocket->bind(address, port, mode);
}

bool SslSocket::bind(quint16 port, Socket::BindMode mode)
{
    return d_func()->connection.rawSocket->bind(port, mode);
}

bool SslSocket::connect(const HostAddress &addr, quint16 port)
{
    Q_D(SslSocket);
    return d->connection.rawSocket->connect(addr, port) && d->connection.handshake(false, QString());
}

bool SslSocket::connect(const QString &hostName, quint16 port, QSharedPointer<SocketDnsCache> dnsCache)
{
    Q_D(SslSocket);
    return d->connection.rawSocket->connect(hostName, port, dnsCache) && d->connection.handshake(false, hostName);
}

bool SslSocket::close()
{
    Q_D(SslSocket);
    return d->connection.close();
}

void SslSocket::abort()
{
    Q_D(SslSocket);
    d->connection.closed = true;
    d->connection.rawSocket->abort();
}

bool SslSocket::listen(int backlog) { return d_func()->connection.rawSocket->listen(backlog); }

bool SslSocket::setOption(Socket::SocketOption option, const QVariant &value)
{
    return d_func()->connection.rawSocket->setOption(option, value);
}

QVariant SslSocket::option(Socket::SocketOption option) const
{
    return d_func()->connection.rawSocket->option(option);
}

qint32 SslSocket::recv(char *data, qint32 size) { return d_func()->connection.recv(data, size, false); }
qint32 SslSocket::recvall(char *data, qint32 size) { return d_func()->connection.recv(data, size, true); }
qint32 SslSocket::send(const char *data, qint32 size) { return d_func()->connection.send(data, size, false); }
qint32 SslSocket::sendall(const char *data, qint32 size) { return d_func()->connection.send(data, size, true); }

QByteArray SslSocket::recv(qint32 size)
{
    if (size <= 0)
        return QByteArray();
    QByteArray buf(size, Qt::Uninitialized);
    const qint32 n = recv(buf.data(), size);
    buf.resize(qMax(n, 0));
    return buf;
}

QByteArray SslSocket::recvall(qint32 size)
{
    if (size <= 0)
        return QByteArray();
    QByteArray buf(size, Qt::Uninitialized);
    const qint32 n = recvall(buf.data(), size);
    buf.resize(qMax(n, 0));
    return buf;
}

qint32 SslSocket::send(const QByteArray &data)
{
    const qint32 n = send(data.constData(), data.size());
    return n == 0 && !isValid() ? -1 : n;
}

qint32 SslSocket::sendall(const QByteArray &data)
{
    return sendall(data.constData(), data.size());
}

SslSocket *SslSocket::createConnection(const HostAddress &host, quint16 port, const SslConfiguration &config,
                                       Socket::SocketError *error, int allowProtocol)
{
    return ovix::createConnection<SslSocket>(
        host, port, error, allowProtocol,
        [config](HostAddress::NetworkLayerProtocol protocol) { return new SslSocket(protocol, config); });
}

SslSocket *SslSocket::createConnection(const QString &hostName, quint16 port, const SslConfiguration &config,
                                       Socket::SocketError *error, QSharedPointer<SocketDnsCache> dnsCache,
                                       int allowProtocol)
{
    // The generic helper connects by address; the name still goes out in
    // the hello and is what the certificate is checked against.
    return ovix::createConnection<SslSocket>(hostName, port, error, dnsCache, allowProtocol,
                                             [config, hostName](HostAddress::NetworkLayerProtocol protocol) {
                                                 SslSocket *s = new SslSocket(protocol, config);
                                                 s->setTlsExtHostName(hostName);
                                                 return s;
                                             });
}

SslSocket *SslSocket::createServer(const HostAddress &host, quint16 port, int backlog, const SslConfiguration &config)
{
    return ovix::createServer<SslSocket>(
        host, port, backlog,
        [config](HostAddress::NetworkLayerProtocol protocol) { return new SslSocket(protocol, config); });
}

namespace {

class SslSocketLike : public SocketLike
{
public:
    explicit SslSocketLike(QSharedPointer<SslSocket> s)
        : s(s)
    {
    }

    void close() override { s->close(); }
    Socket::SocketError error() const override { return s->error(); }
    QString errorString() const override { return s->errorString(); }
    bool isValid() const override { return s->isValid(); }
    HostAddress localAddress() const override { return s->localAddress(); }
    quint16 localPort() const override { return s->localPort(); }
    HostAddress peerAddress() const override { return s->peerAddress(); }
    QString peerName() const override { return s->peerName(); }
    quint16 peerPort() const override { return s->peerPort(); }
    qintptr fileno() const override { return s->fileno(); }
    Socket::SocketType type() const override { return s->type(); }
    Socket::SocketState state() const override { return s->state(); }
    HostAddress::NetworkLayerProtocol protocol() const override { return s->protocol(); }
    QString localAddressURI() const override { return s->localAddressURI(); }
    QString peerAddressURI() const override { return s->peerAddressURI(); }

    QSharedPointer<SocketLike> accept() override
    {
        SslSocket *accepted = s->accept();
        return accepted ? asSocketLike(accepted) : QSharedPointer<SocketLike>();
    }
    Socket *acceptRaw() override { return s->acceptRaw(); }
    bool bind(const HostAddress &address, quint16 port, Socket::BindMode mode) override
    {
        return s->bind(address, port, mode);
    }
    bool bind(quint16 port, Socket::BindMode mode) override { return s->bind(port, mode); }
    bool connect(const HostAddress &addr, quint16 port) override { return s->connect(addr, port); }
    bool connect(const QString &hostName, quint16 port, QSharedPointer<SocketDnsCache> dnsCache) override
    {
        return s->connect(hostName, port, dnsCache);
    }
    void abort() override { s->abort(); }
    bool listen(int backlog) override { return s->listen(backlog); }
    bool setOption(Socket::SocketOption option, const QVariant &value) override { return s->setOption(option, value); }
    QVariant option(Socket::SocketOption option) const override { return s->option(option); }

    qint32 recv(char *data, qint32 size) override { return s->recv(data, size); }
    qint32 recvall(char *data, qint32 size) override { return s->recvall(data, size); }
    qint32 send(const char *data, qint32 size) override { return s->send(data, size); }
    qint32 sendall(const char *data, qint32 size) override { return s->sendall(data, size); }
    QByteArray recv(qint32 size) override { return s->recv(size); }
    QByteArray recvall(qint32 size) override { return s->recvall(size); }
    qint32 send(const QByteArray &data) override { return s->send(data); }
    qint32 sendall(const QByteArray &data) override { return s->sendall(data); }

    QSharedPointer<SslSocket> s;
};

} // namespace

QSharedPointer<SocketLike> asSocketLike(QSharedPointer<SslSocket> s)
{
    if (s.isNull())
        return QSharedPointer<SocketLike>();
    return QSharedPointer<SslSocketLike>::create(s);
}

QSharedPointer<SslSocket> convertSocketLikeToSslSocket(QSharedPointer<SocketLike> socket)
{
    QSharedPointer<SslSocketLike> wrapper = socket.dynamicCast<SslSocketLike>();
    return wrapper ? wrapper->s : QSharedPointer<SslSocket>();
}

QSharedPointer<SocketLike> sslServerHandshake(QSharedPointer<SocketLike> request, const SslConfiguration &config,
                                              float timeout)
{
    if (!request)
        return QSharedPointer<SocketLike>();
    QSharedPointer<SslSocket> s(new SslSocket(request, config));
    Timeout t(timeout);
    try {
        if (!s->handshake(true)) {
            // Let the alert reach the client before the stream goes: an abort
            // would drop it on a KCP stream, and the client would wait for an
            // answer in vain.
            request->close();
            return QSharedPointer<SocketLike>();
        }
    } catch (TimeoutException &) {
        // Only our own limit ends the handshake quietly; a caller's limit
        // that runs out meanwhile is the caller's.
        if (t.msecs <= 0 || t.timeoutId != 0)
            throw;
        return QSharedPointer<SocketLike>();
    }
    return asSocketLike(s);
}

} // namespace ovix
