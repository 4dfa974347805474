// Key pairs over libcrypto's EVP_PKEY. A key never changes once made, so the
// values simply share the one libcrypto object.
#include "ovix/pkey.h"
#include "ovix/pkey_p.h"
#include "ovix/md_p.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace ovix {

namespace {

// Wraps a freshly made libcrypto key in a shared handle. A null pointer, as left by any failed
// load or generation here, gives a null handle, so the key reports isNull(). No caller in this
// file frees the pointer after passing it in.
QSharedPointer<PKeyHandle> adopt(EVP_PKEY *pkey)
{
    if (!pkey)
        return QSharedPointer<PKeyHandle>();
    return QSharedPointer<PKeyHandle>::create(pkey);
}

// RSA, DSA and EC base ids map to their algorithms; any other id, and a null handle, report
// Opaque.
Ssl::KeyAlgorithm algorithmOf(const QSharedPointer<PKeyHandle> &d)
{
    if (!d)
        return Ssl::Opaque;
    switch (EVP_PKEY_get_base_id(d->pkey)) {
    case EVP_PKEY_RSA:
        return Ssl::Rsa;
    case EVP_PKEY_DSA:
        return Ssl::Dsa;
    case EVP_PKEY_EC:
        return Ssl::Ec;
    default:
        return Ssl::Opaque;
    }
}

// BIO_get_mem_data returns the length and a pointer into the BIO's own memory, so the bytes are
// copied out before the caller frees the BIO. A length of zero or less gives an empty array.
QByteArray bioContents(BIO *bio)
{
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? QByteArray(data, static_cast<int>(size)) : QByteArray();
}

// Hands the password to libcrypto without ever prompting on a terminal: no
// password means an encrypted key simply fails to load.
int passwordCallback(char *buf, int size, int, void *userData)
{
    // Returns -1, which libcrypto treats as failure, when the password is missing, empty or longer
    // than the buffer. Otherwise it copies the bytes without a terminator and returns their count,
    // so an 8-byte password in a 1024-byte buffer returns 8.
    const QByteArray *password = static_cast<const QByteArray *>(userData);
    if (!password || password->isEmpty() || password->size() > size)
        return -1;
    memcpy(buf, password->constData(), static_cast<size_t>(password->size()));
    return password->size();
}

// Two null keys are equal, and a null key never equals a non-null one. Otherwise only a 1 from
// EVP_PKEY_eq counts as a match; its 0 and negative results all mean unequal.
bool keysEqual(const QSharedPointer<PKeyHandle> &a, const QSharedPointer<PKeyHandle> &b)
{
    if (!a || !b)
        return !a && !b;
    return EVP_PKEY_eq(a->pkey, b->pkey) == 1;
}

} // namespace

// Sets the key's handle directly from a raw libcrypto pointer; a null pointer yields a null key.
PublicKey publicKeyFromHandle(void *pkey)
{
    PublicKey key;
    key.d = adopt(static_cast<EVP_PKEY *>(pkey));
    return key;
}

PrivateKey privateKeyFromHandle(void *pkey)
{
    PrivateKey key;
    key.d = adopt(static_cast<EVP_PKEY *>(pkey));
    return key;
}

PublicKey::PublicKey() = default;
PublicKey::~PublicKey() = default;
PublicKey::PublicKey(const PublicKey &other) = default;
PublicKey &PublicKey::operator=(const PublicKey &other) = default;

bool PublicKey::isNull() const
{
    return d.isNull();
}

Ssl::KeyAlgorithm PublicKey::algorithm() const
{
    return algorithmOf(d);
}

int PublicKey::bits() const
{
    // A null key reports 0 bits.
    return d ? EVP_PKEY_get_bits(d->pkey) : 0;
}

void *PublicKey::handle() const
{
    return d ? d->pkey : nullptr;
}

bool PublicKey::operator==(const PublicKey &other) const
{
    return keysEqual(d, other.d);
}

QByteArray PublicKey::save(Ssl::EncodingFormat format) const
{
    if (!d)
        return QByteArray();
    BIO *bio = BIO_new(BIO_s_mem());
    // The PEM and DER writers both return nonzero on success, and only then is the buffer read.
    const int ok = format == Ssl::Pem ? PEM_write_bio_PUBKEY(bio, d->pkey) : i2d_PUBKEY_bio(bio, d->pkey);
    const QByteArray result = ok ? bioContents(bio) : QByteArray();
    BIO_free(bio);
    // Clears libcrypto's per-thread error queue so errors from this call do not show up in later,
    // unrelated error checks.
    ERR_clear_error();
    return result;
}

PublicKey PublicKey::load(const QByteArray &data, Ssl::EncodingFormat format)
{
    // Empty input gives a null key without calling libcrypto.
    if (data.isEmpty())
        return PublicKey();
    BIO *bio = BIO_new_mem_buf(data.constData(), data.size());
    // Public keys carry no password, so the callback gets no data and refuses any request for one.
    // A parse failure leaves pkey null and so returns a null key.
    EVP_PKEY *pkey = format == Ssl::Pem ? PEM_read_bio_PUBKEY(bio, nullptr, passwordCallback, nullptr)
                                        : d2i_PUBKEY_bio(bio, nullptr);
    BIO_free(bio);
    ERR_clear_error();
    return publicKeyFromHandle(pkey);
}

bool PublicKey::verify(const QByteArray &data, const QByteArray &signature, MessageDigest::Algorithm algorithm) const
{
    // An empty signature never verifies. Only a result of exactly 1 from both calls counts as
    // valid; 0 for a mismatch and negative error codes both give false.
    if (!d || signature.isEmpty())
        return false;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    const bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, digestFor(algorithm), nullptr, d->pkey) == 1
        && EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char *>(signature.constData()),
                            static_cast<size_t>(signature.size()),
                            reinterpret_cast<const unsigned char *>(data.constData()),
                            static_cast<size_t>(data.size()))
            == 1;
    EVP_MD_CTX_free(ctx);
    ERR_clear_error();
    return ok;
}

PrivateKey::PrivateKey() = default;
PrivateKey::~PrivateKey() = default;
PrivateKey::PrivateKey(const PrivateKey &other) = default;
PrivateKey &PrivateKey::operator=(const PrivateKey &other) = default;

bool PrivateKey::isNull() const
{
    return d.isNull();
}

Ssl::KeyAlgorithm PrivateKey::algorithm() const
{
    return algorithmOf(d);
}

int PrivateKey::bits() const
{
    return d ? EVP_PKEY_get_bits(d->pkey) : 0;
}

void *PrivateKey::handle() const
{
    return d ? d->pkey : nullptr;
}

bool PrivateKey::operator==(const PrivateKey &other) const
{
    return keysEqual(d, other.d);
}

PublicKey PrivateKey::publicKey() const
{
    if (!d)
        return PublicKey();
    // Round-trip through DER so the public value holds no private material.
    unsigned char *der = nullptr;
    // i2d_PUBKEY allocates the DER buffer itself, which is why it is released with OPENSSL_free.
    const int size = i2d_PUBKEY(d->pkey, &der);
    if (size <= 0) {
        ERR_clear_error();
        return PublicKey();
    }
    // d2i_PUBKEY advances the pointer it is given, so it gets a copy and der still holds the start
    // to free.
    const unsigned char *p = der;
    EVP_PKEY *pub = d2i_PUBKEY(nullptr, &p, size);
    OPENSSL_free(der);
    ERR_clear_error();
    return publicKeyFromHandle(pub);
}

// An unsupported algorithm or any failed step leaves pkey null and returns a null key.
PrivateKey PrivateKey::generate(Ssl::KeyAlgorithm algorithm, int bits)
{
    EVP_PKEY *pkey = nullptr;
    switch (algorithm) {
    case Ssl::Rsa:
        pkey = EVP_RSA_gen(static_cast<unsigned int>(bits));
        break;
    case Ssl::Ec:
        // EC keys are always on P-256; bits is not used for them.
        pkey = EVP_EC_gen("P-256");
        break;
    case Ssl::Dsa: {
        // DSA needs parameters of the requested size first, then a key generated from them; both
        // contexts and the parameters are freed whatever the outcome.
        EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
        EVP_PKEY *params = nullptr;
        if (pctx && EVP_PKEY_paramgen_init(pctx) == 1 && EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx, bits) == 1
            && EVP_PKEY_paramgen(pctx, &params) == 1) {
            EVP_PKEY_CTX *kctx = EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr);
            if (kctx && EVP_PKEY_keygen_init(kctx) == 1)
                EVP_PKEY_keygen(kctx, &pkey);
            EVP_PKEY_CTX_free(kctx);
        }
        EVP_PKEY_free(params);
        EVP_PKEY_CTX_free(pctx);
        break;
    }
    default:
        break;
    }
    ERR_clear_error();
    return privateKeyFromHandle(pkey);
}

QByteArray PrivateKey::save(Ssl::EncodingFormat format, const QByteArray &password) const
{
    if (!d)
        return QByteArray();
    BIO *bio = BIO_new(BIO_s_mem());
    int ok;
    if (format == Ssl::Pem) {
        // An empty password writes the PEM key unencrypted; otherwise it is encrypted with
        // AES-256-CBC under that password.
        const EVP_CIPHER *cipher = password.isEmpty() ? nullptr : EVP_aes_256_cbc();
        ok = PEM_write_bio_PrivateKey(bio, d->pkey, cipher,
                                      reinterpret_cast<const unsigned char *>(password.constData()),
                                      password.size(), nullptr, nullptr);
    } else {
        // The DER form takes no password and is always written unencrypted.
        ok = i2d_PrivateKey_bio(bio, d->pkey);
    }
    const QByteArray result = ok ? bioContents(bio) : QByteArray();
    BIO_free(bio);
    ERR_clear_error();
    return result;
}

PrivateKey PrivateKey::load(const QByteArray &data, Ssl::EncodingFormat format, const QByteArray &password)
{
    if (data.isEmpty())
        return PrivateKey();
    BIO *bio = BIO_new_mem_buf(data.constData(), data.size());
    // The callback only reads the password, so casting away const to pass it as user data leaves
    // it unchanged.
    EVP_PKEY *pkey = format == Ssl::Pem
        ? PEM_read_bio_PrivateKey(bio, nullptr, passwordCallback, const_cast<QByteArray *>(&password))
        : d2i_PrivateKey_bio(bio, nullptr);
    BIO_free(bio);
    ERR_clear_error();
    return privateKeyFromHandle(pkey);
}

QByteArray PrivateKey::sign(const QByteArray &data, MessageDigest::Algorithm algorithm) const
{
    if (!d)
        return QByteArray();
    QByteArray signature;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    size_t size = 0;
    const unsigned char *in = reinterpret_cast<const unsigned char *>(data.constData());
    // Signing runs twice: the first call, with a null output buffer, only reports the maximum
    // signature size.
    if (ctx && EVP_DigestSignInit(ctx, nullptr, digestFor(algorithm), nullptr, d->pkey) == 1
        && EVP_DigestSign(ctx, nullptr, &size, in, static_cast<size_t>(data.size())) == 1) {
        signature.resize(static_cast<int>(size));
        // The second call sets size to the real length, which can be below the maximum, as with
        // ECDSA signatures, so the array is shrunk to it; on failure the result is empty.
        if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char *>(signature.data()), &size, in,
                           static_cast<size_t>(data.size()))
            == 1)
            signature.resize(static_cast<int>(size));
        else
            signature.clear();
    }
    EVP_MD_CTX_free(ctx);
    ERR_clear_error();
    return signature;
}

} // namespace ovix
