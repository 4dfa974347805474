/*
 * Wraps libcrypto message digests and PBKDF2 behind Qt byte arrays. digestFor turns an algorithm
 * value into the libcrypto digest, and MessageDigestPrivate drives one digest context through init
 * in its constructor, updates in addData and a single final in result. Any failure sets hasError,
 * clears libcrypto's error queue and stays set, so later calls return empty. The static helpers
 * build a temporary object and run it through the same path.
 */
#include "ovix/md.h"
#include "ovix/md_p.h"
#include "ovix/crypto_p.h"

#include <openssl/err.h>

namespace ovix {

const EVP_MD *digestFor(MessageDigest::Algorithm algorithm)
{
    initOpenSSL();
    // Each lookup calls initOpenSSL first; any value outside the named cases falls through default
    // to Whirlpool.
    switch (algorithm) {
    case MessageDigest::Md4:
        return EVP_md4();
    case MessageDigest::Md5:
        return EVP_md5();
    case MessageDigest::Sha1:
        return EVP_sha1();
    case MessageDigest::Sha224:
        return EVP_sha224();
    case MessageDigest::Sha256:
        return EVP_sha256();
    case MessageDigest::Sha384:
        return EVP_sha384();
    case MessageDigest::Sha512:
        return EVP_sha512();
    case MessageDigest::Ripemd160:
        return EVP_ripemd160();
    case MessageDigest::Whirlpool:
    default:
        return EVP_whirlpool();
    }
}

MessageDigestPrivate::MessageDigestPrivate(MessageDigest::Algorithm algorithm)
    : algorithm(algorithm)
{
    const EVP_MD *md = digestFor(algorithm);
    context = EVP_MD_CTX_new();
    // With OpenSSL 3 the init fetches the implementation from the providers,
    // so a digest whose provider is missing fails here rather than later.
    if (!md || !context || !EVP_DigestInit_ex(context, md, nullptr)) {
        ERR_clear_error();
        hasError = true;
    }
}

MessageDigestPrivate::~MessageDigestPrivate()
{
    EVP_MD_CTX_free(context);
}

void MessageDigestPrivate::addData(const char *data, int size)
{
    // A null pointer or a size of zero or less adds nothing; after a failure or after result() the
    // call is ignored.
    if (hasError || finished || size <= 0 || !data)
        return;
    if (!EVP_DigestUpdate(context, data, static_cast<size_t>(size))) {
        ERR_clear_error();
        hasError = true;
    }
}

QByteArray MessageDigestPrivate::result()
{
    if (hasError)
        return QByteArray();
    if (finished)
        return cached;
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Set before finalizing so that a failed final is never retried: the context is finalized at
    // most once.
    finished = true;
    if (!EVP_DigestFinal_ex(context, buf, &len)) {
        ERR_clear_error();
        hasError = true;
        return QByteArray();
    }
    // The length comes from libcrypto, for example 32 bytes for Sha256, and is cached for later
    // calls.
    cached = QByteArray(reinterpret_cast<const char *>(buf), static_cast<int>(len));
    return cached;
}

MessageDigest::MessageDigest(Algorithm algorithm)
    : d_ptr(new MessageDigestPrivate(algorithm))
{
}

MessageDigest::~MessageDigest() = default;

void MessageDigest::addData(const char *data, int size)
{
    Q_D(MessageDigest);
    d->addData(data, size);
}

void MessageDigest::addData(const QByteArray &data)
{
    Q_D(MessageDigest);
    d->addData(data.constData(), data.size());
}

QByteArray MessageDigest::result()
{
    Q_D(MessageDigest);
    return d->result();
}

bool MessageDigest::hasError() const
{
    Q_D(const MessageDigest);
    return d->hasError;
}

QByteArray MessageDigest::digest(const QByteArray &data, Algorithm algorithm)
{
    MessageDigest m(algorithm);
    m.addData(data);
    return m.result();
}

QByteArray MessageDigest::hash(const QByteArray &data, Algorithm algorithm)
{
    // Hex doubles the length, so Sha256 gives 64 characters; a failed digest stays empty.
    return digest(data, algorithm).toHex();
}

int MessageDigest::digestSize(Algorithm algorithm)
{
    const EVP_MD *md = digestFor(algorithm);
    return md ? EVP_MD_get_size(md) : 0;
}

QByteArray PBKDF2_HMAC(int keyLength, const QByteArray &password, const QByteArray &salt,
                       MessageDigest::Algorithm algorithm, int iterations)
{
    // Rejected inputs return empty before libcrypto is touched.
    if (keyLength <= 0 || password.isEmpty() || salt.isEmpty() || iterations <= 0)
        return QByteArray();
    const EVP_MD *md = digestFor(algorithm);
    if (!md)
        return QByteArray();
    // The uninitialized buffer is returned only when libcrypto reports success.
    QByteArray key(keyLength, Qt::Uninitialized);
    const int ok = PKCS5_PBKDF2_HMAC(password.constData(), password.size(),
                                     reinterpret_cast<const unsigned char *>(salt.constData()), salt.size(),
                                     iterations, md, keyLength, reinterpret_cast<unsigned char *>(key.data()));
    if (ok != 1) {
        ERR_clear_error();
        return QByteArray();
    }
    return key;
}

} // namespace ovix
