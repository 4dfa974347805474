#pragma once

#include "ovix/ssl.h"
#include "ovix/locks.h"

#include <openssl/ssl.h>

namespace ovix {

class SslConfigurationPrivate : public QSharedData
{
public:
    SslConfigurationPrivate();

    QList<Certificate> caCertificates;
    Certificate localCertificate;
    PrivateKey privateKey;
    QList<QByteArray> allowedNextProtocols;
    Ssl::PeerVerifyMode peerVerifyMode = Ssl::AutoVerifyPeer;
    QList<SslCipher> ciphers;
    QSharedPointer<ChooseTlsExtNameCallback> tlsExtHostNameCallback;
    int peerVerifyDepth = 4;
    bool onlySecureProtocol = true;
    bool supportCompression = true;
};

// The TLS state over one stream. libssl never touches the stream itself: its
// BIO reads from and writes to two buffers of this class, which moves bytes
// between them and the stream from the calling coroutine. Every wait
// therefore happens here, outside libssl, where a kill or a time-out thrown
// into the coroutine unwinds safely.
class SslConnection
{
public:
    SslConnection(QSharedPointer<SocketLike> rawSocket, const SslConfiguration &config);
    ~SslConnection();

    bool handshake(bool asServer, const QString &hostName);
    qint32 recv(char *data, qint32 size, bool all);
    qint32 send(const char *data, qint32 size, bool all);
    bool close();

    // Flush everything libssl has queued for the peer. While another
    // coroutine flushes this returns at once, unless `waitWhenFull` (a
    // writer) and much is queued: then it waits for that flush to drain it.
    bool flush(bool waitWhenFull = false);
    // Hand the next bytes from the peer to libssl.
    bool pull();

    SSL_CTX *makeContext(bool asServer);
    void recordError(const QString &why);
    void dropSession();

    QSharedPointer<SocketLike> rawSocket;
    SslConfiguration config;
    QSharedPointer<SSL_CTX> context;
    QSharedPointer<SSL> ssl;
    QList<SslError> errors;
    QString peerVerifyName;
    QString tlsExtHostName;
    // The verification in effect for the session.
    Ssl::PeerVerifyMode verifyMode = Ssl::AutoVerifyPeer;
    bool asServer = false;
    bool closed = false;
    // Set while one coroutine drains the outgoing buffer: it sends whatever
    // others queue meanwhile, in order, so they need not wait for it.
    bool flushing = false;
    // Woken whenever a flush takes the queued records or ends.
    Condition outputDrained;

    // Bytes taken from the outgoing buffer must reach the stream in the
    // order they were taken, whichever coroutine (reader or writer) pumps.
    // Held by the coroutine waiting for the peer's next bytes.
    Lock pullLock;
    Lock readLock;
    Lock writeLock;

    // Bytes from the peer that libssl has not taken yet: [inputBegin,
    // inputEnd) of `input`. The stream is read straight into it.
    QByteArray input;
    int inputBegin = 0;
    int inputEnd = 0;
    // Records libssl made for the peer, and those a flush is sending now
    // (libssl may add to `output` while the flush waits).
    QByteArray output;
    QByteArray sending;

    Socket::SocketError error = Socket::NoError;
    QString errorString;
};

class SslSocketPrivate
{
public:
    SslSocketPrivate(QSharedPointer<SocketLike> rawSocket, const SslConfiguration &config)
        : connection(rawSocket, config)
    {
    }
    SslConnection connection;
};

} // namespace ovix
