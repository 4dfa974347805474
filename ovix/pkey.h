#pragma once

#include <QtCore/qbytearray.h>
#include <QtCore/qsharedpointer.h>
#include "ovix/md.h"

namespace ovix {

namespace Ssl {
enum EncodingFormat {
    Pem = 0,
    Der = 1,
};
enum PeerVerifyMode {
    VerifyNone = 0,
    QueryPeer = 1,
    VerifyPeer = 2,
    AutoVerifyPeer = 3,
};
enum SslProtocol {
    SslV3 = 0,
    SslV2 = 1,
    TlsV1_0 = 2,
    TlsV1_1 = 3,
    TlsV1_2 = 5,
    UnknownProtocol = -1,
};
enum KeyAlgorithm {
    Opaque = 0,
    Rsa = 1,
    Dsa = 2,
    Ec = 3,
};
} // namespace Ssl

class PKeyHandle;

// The public half of a key pair. Values share one immutable libcrypto key.
class PublicKey
{
public:
    PublicKey();
    ~PublicKey();
    PublicKey(const PublicKey &other);
    PublicKey &operator=(const PublicKey &other);

    bool isNull() const;
    bool isValid() const { return !isNull(); }
    Ssl::KeyAlgorithm algorithm() const;
    int bits() const;

    // Empty for a null key.
    QByteArray save(Ssl::EncodingFormat format = Ssl::Pem) const;
    static PublicKey load(const QByteArray &data, Ssl::EncodingFormat format = Ssl::Pem);

    bool verify(const QByteArray &data, const QByteArray &signature,
                MessageDigest::Algorithm algorithm = MessageDigest::Sha256) const;

    bool operator==(const PublicKey &other) const;
    bool operator!=(const PublicKey &other) const { return !(*this == other); }

    // The EVP_PKEY underneath, for code that talks to libcrypto itself.
    void *handle() const;

private:
    QSharedPointer<PKeyHandle> d;
    friend class PrivateKey;
    friend PublicKey publicKeyFromHandle(void *pkey);
};

// A key pair whose private half is held in memory.
class PrivateKey
{
public:
    PrivateKey();
    ~PrivateKey();
    PrivateKey(const PrivateKey &other);
    PrivateKey &operator=(const PrivateKey &other);

    bool isNull() const;
    bool isValid() const { return !isNull(); }
    Ssl::KeyAlgorithm algorithm() const;
    int bits() const;
    PublicKey publicKey() const;

    // RSA and DSA take `bits`; EC always makes a P-256 key. Null on failure.
    static PrivateKey generate(Ssl::KeyAlgorithm algorithm = Ssl::Rsa, int bits = 2048);

    // A non-empty password encrypts the PEM form (AES-256-CBC) and is needed to
    // read it back. DER is always written in the clear.
    QByteArray save(Ssl::EncodingFormat format = Ssl::Pem, const QByteArray &password = QByteArray()) const;
    static PrivateKey load(const QByteArray &data, Ssl::EncodingFormat format = Ssl::Pem,
                           const QByteArray &password = QByteArray());

    // Empty on failure.
    QByteArray sign(const QByteArray &data, MessageDigest::Algorithm algorithm = MessageDigest::Sha256) const;

    bool operator==(const PrivateKey &other) const;
    bool operator!=(const PrivateKey &other) const { return !(*this == other); }

    void *handle() const;

private:
    QSharedPointer<PKeyHandle> d;
    friend PrivateKey privateKeyFromHandle(void *pkey);
};

// Adopt one reference of an EVP_PKEY the caller owns (null gives a null key).
PublicKey publicKeyFromHandle(void *pkey);
PrivateKey privateKeyFromHandle(void *pkey);

} // namespace ovix
