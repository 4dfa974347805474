#pragma once

#include <QtCore/qshareddata.h>
#include "ovix/certificate.h"
#include "ovix/socket_utils.h"

namespace ovix {

// Chooses the server name a client sends in its hello.
class ChooseTlsExtNameCallback
{
public:
    virtual ~ChooseTlsExtNameCallback();
    virtual QString choose(const QString &hostName) = 0;
};

class AlwaysTheSameChooseTlsExtNameCallback : public ChooseTlsExtNameCallback
{
public:
    QString choose(const QString &hostName) override;
};

class SslCipher
{
public:
    SslCipher();
    explicit SslCipher(const QString &name);

    bool isNull() const { return name.isEmpty(); }
    bool operator==(const SslCipher &other) const { return name == other.name && protocolString == other.protocolString; }
    bool operator!=(const SslCipher &other) const { return !(*this == other); }

    QString name;
    int supportedBits = 0;
    int usedBits = 0;
    QString keyExchangeMethod;
    QString authenticationMethod;
    QString encryptionMethod;
    QString protocolString;
};

// One finding of the peer certificate's verification.
class SslError
{
public:
    SslError(int code = 0, const QString &errorString = QString())
        : code(code)
        , errorString(errorString)
    {
    }
    int code;
    QString errorString;
};

class SslConfigurationPrivate;
// The settings a TLS session starts from. Copies share their data until one
// of them is changed.
class SslConfiguration
{
public:
    SslConfiguration();
    SslConfiguration(const SslConfiguration &other);
    ~SslConfiguration();
    SslConfiguration &operator=(const SslConfiguration &other);

    QList<Certificate> caCertificates() const;
    void setCaCertificates(const QList<Certificate> &certificates);
    void addCaCertificate(const Certificate &certificate);

    Certificate localCertificate() const;
    void setLocalCertificate(const Certificate &certificate);
    PrivateKey privateKey() const;
    void setPrivateKey(const PrivateKey &key);

    QList<QByteArray> allowedNextProtocols() const;
    void setAllowedNextProtocols(const QList<QByteArray> &protocols);

    Ssl::PeerVerifyMode peerVerifyMode() const;
    void setPeerVerifyMode(Ssl::PeerVerifyMode mode);
    int peerVerifyDepth() const;
    void setPeerVerifyDepth(int depth);

    QList<SslCipher> ciphers() const;
    void setCiphers(const QList<SslCipher> &ciphers);

    QSharedPointer<ChooseTlsExtNameCallback> tlsExtHostNameCallback() const;
    void setTlsExtHostNameCallback(QSharedPointer<ChooseTlsExtNameCallback> callback);
    bool sendTlsExtHostName() const;
    // true installs the shared default callback, false removes any.
    void setSendTlsExtHostName(bool send);

    // Refuses TLS 1.1 as well; TLS 1.0 and older are refused always.
    bool onlySecureProtocol() const;
    void setOnlySecureProtocol(bool onlySecureProtocol);
    bool supportCompression() const;
    void setSupportCompression(bool supportCompression);

    // A configuration with a fresh RSA key and a self-signed certificate for
    // `commonName`, peer verification off: what tests and ad-hoc servers need.
    static SslConfiguration testPurpose(const QString &commonName);

private:
    QSharedDataPointer<SslConfigurationPrivate> d;
};

class SslSocketPrivate;
// TLS over any stream. The socket starts unencrypted over its stream and
// becomes a TLS session after one successful handshake.
class SslSocket
{
public:
    SslSocket(HostAddress::NetworkLayerProtocol protocol = HostAddress::IPv4Protocol,
              const SslConfiguration &config = SslConfiguration());
    explicit SslSocket(qintptr socketDescriptor, const SslConfiguration &config = SslConfiguration());
    explicit SslSocket(QSharedPointer<Socket> rawSocket, const SslConfiguration &config = SslConfiguration());
    explicit SslSocket(QSharedPointer<SocketLike> rawSocket, const SslConfiguration &config = SslConfiguration());
    virtual ~SslSocket();

    // Once per socket; false when a session exists already or the handshake
    // fails (and then no session is left).
    bool handshake(bool asServer, const QString &verificationPeerName = QString());

    Certificate localCertificate() const;
    QList<Certificate> localCertificateChain() const;
    Certificate peerCertificate() const;
    QList<Certificate> peerCertificateChain() const;
    Ssl::PeerVerifyMode peerVerifyMode() const;
    QString peerVerifyName() const;
    void setPeerVerifyName(const QString &hostName);
    PrivateKey privateKey() const;
    SslCipher cipher() const;
    Ssl::SslProtocol sslProtocol() const;
    // Server or client, once the handshake has run; "unencrypted" before.
    enum SslMode { UnencryptedMode = 0, SslClientMode = 1, SslServerMode = 2 };
    SslMode mode() const;
    SslConfiguration sslConfiguration() const;
    void setSslConfiguration(const SslConfiguration &configuration);
    QList<SslError> sslErrors() const;
    void setTlsExtHostName(const QString &hostName);
    QString tlsExtHostName() const;
    QSharedPointer<SocketLike> backend() const;

    Socket::SocketError error() const;
    QString errorString() const;
    bool isValid() const;
    HostAddress localAddress() const;
    quint16 localPort() const;
    HostAddress peerAddress() const;
    QString peerName() const;
    quint16 peerPort() const;
    qintptr fileno() const;
    Socket::SocketType type() const;
    Socket::SocketState state() const;
    HostAddress::NetworkLayerProtocol protocol() const;
    QString localAddressURI() const;
    QString peerAddressURI() const;

    // The next connection that completes a server handshake; connections whose
    // handshake fails are dropped. Null once the listening stream fails.
    SslSocket *accept();
    Socket *acceptRaw();
    bool bind(const HostAddress &address, quint16 port = 0, Socket::BindMode mode = Socket::DefaultForPlatform);
    bool bind(quint16 port = 0, Socket::BindMode mode = Socket::DefaultForPlatform);
    bool bind(HostAddress::SpecialAddress address, quint16 port = 0, Socket::BindMode mode = Socket::DefaultForPlatform)
    {
        return bind(HostAddress(address), port, mode);
    }
    bool connect(const HostAddress &addr, quint16 port);
    bool connect(const QString &hostName, quint16 port, QSharedPointer<SocketDnsCache> dnsCache = nullptr);
    // Orderly TLS shutdown, then the stream underneath is closed. True when
    // both close notifications were exchanged.
    bool close();
    void abort();
    bool listen(int backlog);
    bool setOption(Socket::SocketOption option, const QVariant &value);
    QVariant option(Socket::SocketOption option) const;

    qint32 recv(char *data, qint32 size);
    qint32 recvall(char *data, qint32 size);
    qint32 send(const char *data, qint32 size);
    qint32 sendall(const char *data, qint32 size);
    QByteArray recv(qint32 size);
    QByteArray recvall(qint32 size);
    qint32 send(const QByteArray &data);
    qint32 sendall(const QByteArray &data);

    static SslSocket *createConnection(const HostAddress &host, quint16 port,
                                       const SslConfiguration &config = SslConfiguration(),
                                       Socket::SocketError *error = nullptr,
                                       int allowProtocol = HostAddress::IPv4Protocol | HostAddress::IPv6Protocol);
    static SslSocket *createConnection(const QString &hostName, quint16 port,
                                       const SslConfiguration &config = SslConfiguration(),
                                       Socket::SocketError *error = nullptr,
                                       QSharedPointer<SocketDnsCache> dnsCache = nullptr,
                                       int allowProtocol = HostAddress::IPv4Protocol | HostAddress::IPv6Protocol);
    static SslSocket *createServer(const HostAddress &host, quint16 port = 0, int backlog = 50,
                                   const SslConfiguration &config = SslConfiguration());

private:
    SslSocketPrivate * const d_ptr;
    Q_DECLARE_PRIVATE(SslSocket)
    Q_DISABLE_COPY(SslSocket)
};

QSharedPointer<SocketLike> asSocketLike(QSharedPointer<SslSocket> s);
inline QSharedPointer<SocketLike> asSocketLike(SslSocket *s)
{
    return asSocketLike(QSharedPointer<SslSocket>(s));
}
// The SslSocket a stream wraps, or null when it wraps none.
QSharedPointer<SslSocket> convertSocketLikeToSslSocket(QSharedPointer<SocketLike> socket);

// Wraps an accepted stream in a server-side TLS session within `timeout`
// seconds; null when the handshake fails or takes longer. Stream servers use
// it for their secure forms.
QSharedPointer<SocketLike> sslServerHandshake(QSharedPointer<SocketLike> request, const SslConfiguration &config,
                                              float timeout);

} // namespace ovix
