// A Cipher is created with its libcrypto cipher already fetched (or is
// invalid for good when the pair of algorithm and mode cannot be had). It
// collects a key and an IV until it has both, then sets up its context once;
// from there on the key material is fixed and data flows through addData()
// and finalData(). The first libcrypto failure is sticky: every later call
// returns empty output, so a caller never mistakes garbage for ciphertext.
#include "ovix/cipher.h"
#include "ovix/cipher_p.h"
#include "ovix/crypto_p.h"
#include "ovix/md_p.h"
#include "ovix/random.h"

#include <openssl/err.h>

#include <climits>
#include <cstring>

namespace ovix {

namespace {

// Encrypts and decrypts through a libcrypto context held by CipherPrivate, with Cipher forwarding
// to it. setKey, setInitialVector, setPassword and setOpensslPassword each store material and call
// tryInitialize, which succeeds only once a key, and an IV when the cipher needs one, are both
// present and long enough. After that the key setters refuse further calls, and update, updateInto
// and finish pass data through the context. For AES in CFB mode, decryption is handed to
// CfbBulkDecryptor, which batches blocks through an ECB context. saltHeader and parseSalt build
// and split the magic-plus-salt prefix that goes with setOpensslPassword.
const QByteArray SaltMagic = QByteArrayLiteral("Salted__");
// setOpensslPassword insists on this salt length, and parseSalt reads exactly this many bytes
// after the magic.
constexpr int OpensslSaltSize = 8;
// Length of the random salt setPassword makes when the caller gives none.
constexpr int PasswordSaltSize = 32;

// The two modes that pad and buffer partial blocks.
bool isBlockMode(Cipher::Mode mode)
{
    return mode == Cipher::ECB || mode == Cipher::CBC;
}

} // namespace

// The mode is ignored for Null and ChaCha20. An AES mode other than ECB, CBC, CFB or OFB falls
// through to CTR, while the DES family, Blowfish and CAST5 return nullptr for those other modes,
// which the constructor reports as unsupported.
const EVP_CIPHER *CipherPrivate::cipherFor(Cipher::Algorithm algorithm, Cipher::Mode mode)
{
    switch (algorithm) {
    case Cipher::Null:
        return EVP_enc_null();
    case Cipher::ChaCha20:
        return EVP_chacha20();
    case Cipher::AES128:
        switch (mode) {
        case Cipher::ECB: return EVP_aes_128_ecb();
        case Cipher::CBC: return EVP_aes_128_cbc();
        case Cipher::CFB: return EVP_aes_128_cfb128();
        case Cipher::OFB: return EVP_aes_128_ofb();
        default: return EVP_aes_128_ctr();
        }
    case Cipher::AES192:
        switch (mode) {
        case Cipher::ECB: return EVP_aes_192_ecb();
        case Cipher::CBC: return EVP_aes_192_cbc();
        case Cipher::CFB: return EVP_aes_192_cfb128();
        case Cipher::OFB: return EVP_aes_192_ofb();
        default: return EVP_aes_192_ctr();
        }
    case Cipher::AES256:
        switch (mode) {
        case Cipher::ECB: return EVP_aes_256_ecb();
        case Cipher::CBC: return EVP_aes_256_cbc();
        case Cipher::CFB: return EVP_aes_256_cfb128();
        case Cipher::OFB: return EVP_aes_256_ofb();
        default: return EVP_aes_256_ctr();
        }
    case Cipher::DES:
        switch (mode) {
        case Cipher::ECB: return EVP_des_ecb();
        case Cipher::CBC: return EVP_des_cbc();
        case Cipher::CFB: return EVP_des_cfb64();
        case Cipher::OFB: return EVP_des_ofb();
        default: return nullptr;
        }
    case Cipher::DES_EDE:
        switch (mode) {
        case Cipher::ECB: return EVP_des_ede_ecb();
        case Cipher::CBC: return EVP_des_ede_cbc();
        case Cipher::CFB: return EVP_des_ede_cfb64();
        case Cipher::OFB: return EVP_des_ede_ofb();
        default: return nullptr;
        }
    case Cipher::DES_EDE3:
        switch (mode) {
        case Cipher::ECB: return EVP_des_ede3_ecb();
        case Cipher::CBC: return EVP_des_ede3_cbc();
        case Cipher::CFB: return EVP_des_ede3_cfb64();
        case Cipher::OFB: return EVP_des_ede3_ofb();
        default: return nullptr;
        }
    case Cipher::Blowfish:
        switch (mode) {
        case Cipher::ECB: return EVP_bf_ecb();
        case Cipher::CBC: return EVP_bf_cbc();
        case Cipher::CFB: return EVP_bf_cfb64();
        case Cipher::OFB: return EVP_bf_ofb();
        default: return nullptr;
        }
    case Cipher::CAST5:
        switch (mode) {
        case Cipher::ECB: return EVP_cast5_ecb();
        case Cipher::CBC: return EVP_cast5_cbc();
        case Cipher::CFB: return EVP_cast5_cfb64();
        case Cipher::OFB: return EVP_cast5_ofb();
        default: return nullptr;
        }
    }
    return nullptr;
}

CfbBulkDecryptor::~CfbBulkDecryptor()
{
    // Also runs after a failed init(); EVP_CIPHER_CTX_free accepts null.
    EVP_CIPHER_CTX_free(ecb);
}

// CFB decryption only needs the forward direction of the block cipher, because each keystream
// block is the encryption of the previous ciphertext block. So this uses an ECB encryptor with
// padding off, and `feedback` starts as the IV. Any cipher whose block size is not Block is
// refused.
bool CfbBulkDecryptor::init(const EVP_CIPHER *ecbCipher, const unsigned char *key, const unsigned char *iv)
{
    ecb = EVP_CIPHER_CTX_new();
    if (!ecb || !ecbCipher || EVP_CIPHER_get_block_size(ecbCipher) != Block
        || !EVP_EncryptInit_ex(ecb, ecbCipher, nullptr, key, nullptr)) {
        ERR_clear_error();
        return false;
    }
    EVP_CIPHER_CTX_set_padding(ecb, 0);
    memcpy(feedback, iv, Block);
    return true;
}

bool CfbBulkDecryptor::encryptBlocks(const unsigned char *in, int blocks, unsigned char *out)
{
    int produced = 0;
    // With padding off, ECB must return exactly as many bytes as it took; anything else counts as
    // failure.
    if (!EVP_EncryptUpdate(ecb, out, &produced, in, blocks * Block) || produced != blocks * Block) {
        ERR_clear_error();
        return false;
    }
    return true;
}

// Keeps state across calls: `position` is how far into the current block the data has got,
// `current` holds that block's ciphertext so far, `keystream` its key, and `feedback` the last
// whole ciphertext block. Output is always exactly `size` bytes; false only on a libcrypto
// failure.
bool CfbBulkDecryptor::decrypt(const unsigned char *in, int size, unsigned char *out)
{
    int i = 0;
    // Finish the block that an earlier call started.
    while (position > 0 && i < size) {
        const unsigned char c = in[i];
        out[i] = c ^ keystream[position];
        current[position] = c;
        ++i;
        // A finished block's ciphertext becomes the feedback for the next one, and its keystream
        // goes stale.
        if (++position == Block) {
            memcpy(feedback, current, Block);
            position = 0;
            keystreamValid = false;
        }
    }
    // Whole blocks: the keystream of block j is the cipher of ciphertext
    // block j - 1, all of which is at hand. The first takes `feedback`; the
    // others go through AES straight from `in`, before `out` (which may be
    // `in`) is written.
    while (size - i >= Block) {
        // Batches are capped at BatchBlocks to fit batchKeystream. For example, at position 0 with
        // 2*Block+5 bytes, one batch covers two blocks, keyed by E(feedback) and E(first input
        // block), and the last 5 bytes go to the tail below.
        const int blocks = qMin((size - i) / Block, BatchBlocks);
        const int bytes = blocks * Block;
        if (!encryptBlocks(feedback, 1, batchKeystream)
            || (blocks > 1 && !encryptBlocks(in + i, blocks - 1, batchKeystream + Block)))
            return false;
        // Saved before the XOR writes `out`, since `out` may alias `in`.
        memcpy(feedback, in + i + bytes - Block, Block);
        const unsigned char *source = in + i;
        unsigned char *target = out + i;
        // XORs eight bytes at a time; memcpy keeps the loads free of alignment demands.
        for (int j = 0; j < bytes; j += 8) {
            quint64 word, key;
            memcpy(&word, source + j, 8);
            memcpy(&key, batchKeystream + j, 8);
            word ^= key;
            memcpy(target + j, &word, 8);
        }
        i += bytes;
        keystreamValid = false;
    }
    // Start a block that a later call finishes.
    if (i < size) {
        // Computes E(feedback) once for the block started here; the first loop of a later call
        // finishes the block with the same keystream.
        if (!keystreamValid) {
            if (!encryptBlocks(feedback, 1, keystream))
                return false;
            keystreamValid = true;
        }
        while (i < size) {
            const unsigned char c = in[i];
            out[i] = c ^ keystream[position];
            current[position++] = c;
            ++i;
        }
    }
    return true;
}

// Fetches the cipher for the pair. On any failure both `cipher` and `context` are left null, and
// every later call sees the cipher as unsupported.
CipherPrivate::CipherPrivate(Cipher::Algorithm algorithm, Cipher::Mode mode, Cipher::Operation operation)
    : algorithm(algorithm)
    , mode(mode)
    , operation(operation)
{
    initOpenSSL();
    cipher = cipherFor(algorithm, mode);
    if (cipher) {
        context = EVP_CIPHER_CTX_new();
        // Initializing without key material makes OpenSSL 3 fetch the
        // implementation now: a cipher whose provider is missing shows up as
        // unsupported at once instead of failing at the first key.
        if (!context || !EVP_CipherInit_ex(context, cipher, nullptr, nullptr, nullptr, operation == Cipher::Decrypt ? 0 : 1)) {
            ERR_clear_error();
            EVP_CIPHER_CTX_free(context);
            context = nullptr;
            cipher = nullptr;
        }
    }
    if (!cipher)
        qCWarning(lcCipher) << "cipher is not supported.";
}

CipherPrivate::~CipherPrivate()
{
    EVP_CIPHER_CTX_free(context);
}

bool CipherPrivate::tryInitialize()
{
    // Returns false without error while material is still missing, so the setters can be called in
    // either order; once initialized it never runs again.
    if (initialized || hasError || !context || key.isEmpty())
        return false;
    // Ciphers with no IV, such as ECB, start from the key alone.
    const int needIv = ivSize();
    if (needIv > 0 && iv.isEmpty())
        return false;
    // libcrypto reads exactly the cipher's key and IV lengths from the
    // pointers it is given; a shorter buffer would be read past its end.
    if (key.size() < keySize()) {
        qCWarning(lcCipher) << "the key is too short for the cipher: expected" << keySize() << "bytes, got"
                            << key.size() << "bytes";
        return false;
    }
    if (iv.size() < needIv) {
        qCWarning(lcCipher) << "the initial vector is too short for the cipher: expected" << needIv
                            << "bytes, got" << iv.size() << "bytes";
        return false;
    }
    const auto *k = reinterpret_cast<const unsigned char *>(key.constData());
    const auto *v = needIv > 0 ? reinterpret_cast<const unsigned char *>(iv.constData()) : nullptr;
    // A null cipher reuses the one chosen in the constructor, and only the key and IV are set now;
    // a failure here is sticky.
    if (!EVP_CipherInit_ex(context, nullptr, nullptr, k, v, operation == Cipher::Decrypt ? 0 : 1)) {
        ERR_clear_error();
        hasError = true;
        return false;
    }
    // Applies whatever setPadding chose before initialization.
    EVP_CIPHER_CTX_set_padding(context, padding ? 1 : 0);
    initialized = true;
    // Only decryption can be batched: its keystream comes from ciphertext that is already in hand,
    // whereas encryption needs each block's output before the next keystream exists.
    const bool aes = algorithm == Cipher::AES128 || algorithm == Cipher::AES192 || algorithm == Cipher::AES256;
    if (aes && mode == Cipher::CFB && operation == Cipher::Decrypt) {
        std::unique_ptr<CfbBulkDecryptor> bulk(new CfbBulkDecryptor);
        // Without it libcrypto's own CFB is used; it only is slower.
        if (bulk->init(cipherFor(algorithm, Cipher::ECB), k, v))
            cfbDecryptor = std::move(bulk);
    }
    return true;
}

// Writes into the caller's buffer and returns the byte count, or -1 after setting the sticky
// error.
int CipherPrivate::updateInto(const char *data, int size, char *out)
{
    if (!initialized || hasError || !data || size <= 0)
        return -1;
    if (cfbDecryptor) {
        if (!cfbDecryptor->decrypt(reinterpret_cast<const unsigned char *>(data), size,
                                   reinterpret_cast<unsigned char *>(out))) {
            hasError = true;
            return -1;
        }
        // CFB gives one output byte per input byte.
        return size;
    }
    int outLength = 0;
    if (!EVP_CipherUpdate(context, reinterpret_cast<unsigned char *>(out), &outLength,
                          reinterpret_cast<const unsigned char *>(data), size)) {
        ERR_clear_error();
        hasError = true;
        return -1;
    }
    return outLength;
}

QByteArray CipherPrivate::update(const char *data, int size)
{
    if (!initialized || hasError || !data || size <= 0)
        return QByteArray();
    // Keeps size + EVP_MAX_BLOCK_LENGTH within int range.
    if (size > INT_MAX - 2 * EVP_MAX_BLOCK_LENGTH) {
        qCWarning(lcCipher) << "can not process" << size << "bytes at once.";
        return QByteArray();
    }
    // A block mode may release bytes held back from earlier calls, so output can be longer than
    // input: with CBC, 15 bytes pending plus 17 new ones give 32 out.
    QByteArray out(size + EVP_MAX_BLOCK_LENGTH, Qt::Uninitialized);
    const int outLength = updateInto(data, size, out.data());
    if (outLength < 0)
        return QByteArray();
    out.resize(outLength);
    return out;
}

QByteArray CipherPrivate::finish()
{
    if (!initialized || hasError)
        return QByteArray();
    // Final output is at most one block, so this buffer is ample.
    QByteArray out(1024 + EVP_MAX_BLOCK_LENGTH, Qt::Uninitialized);
    int outLength = 0;
    if (!EVP_CipherFinal_ex(context, reinterpret_cast<unsigned char *>(out.data()), &outLength)) {
        // Mostly a bad padding block on decryption, or an incomplete block
        // without padding.
        ERR_clear_error();
        hasError = true;
        return QByteArray();
    }
    out.resize(outLength);
    return out;
}

Cipher::Cipher(Algorithm algorithm, Mode mode, Operation operation)
    : d_ptr(new CipherPrivate(algorithm, mode, operation))
{
}

Cipher::~Cipher() = default;

// The copy gets a fresh context from the same key and IV, so it starts at the beginning of the
// stream rather than where this one stands. Null when this cipher is not valid or the copy fails
// to initialize.
QSharedPointer<Cipher> Cipher::copy(Operation operation) const
{
    Q_D(const Cipher);
    if (!isValid())
        return QSharedPointer<Cipher>();
    QSharedPointer<Cipher> other(new Cipher(d->algorithm, d->mode, operation));
    other->d_func()->padding = d->padding;
    other->d_func()->salt = d->salt;
    other->d_func()->key = d->key;
    other->d_func()->iv = d->iv;
    other->d_func()->tryInitialize();
    if (!other->isValid())
        return QSharedPointer<Cipher>();
    return other;
}

bool Cipher::isValid() const
{
    Q_D(const Cipher);
    // False until the key material has been accepted, and after any failure.
    return d->cipher && d->context && !d->hasError && d->initialized;
}

bool Cipher::isStream() const
{
    Q_D(const Cipher);
    if (!d->cipher)
        return false;
    switch (d->algorithm) {
    case Null:
    case ChaCha20:
        return true;
    default:
        // Block modes pad and buffer partial blocks, so they change lengths;
        // every other mode turns the block cipher into a key stream.
        return !isBlockMode(d->mode);
    }
}

QByteArray Cipher::addData(const char *data, int size)
{
    Q_D(Cipher);
    return d->update(data, size);
}

QByteArray Cipher::addData(const QByteArray &data)
{
    Q_D(Cipher);
    return d->update(data.constData(), data.size());
}

QByteArray Cipher::finalData()
{
    Q_D(Cipher);
    return d->finish();
}

bool Cipher::setKey(const QByteArray &key)
{
    Q_D(Cipher);
    // Key material is fixed once the context is set up.
    if (d->initialized)
        return false;
    d->key = key;
    return d->tryInitialize();
}

QByteArray Cipher::key() const
{
    Q_D(const Cipher);
    return d->key;
}

bool Cipher::setInitialVector(const QByteArray &iv)
{
    Q_D(Cipher);
    if (d->initialized)
        return false;
    d->iv = iv;
    return d->tryInitialize();
}

QByteArray Cipher::initialVector() const
{
    Q_D(const Cipher);
    return d->iv;
}

bool Cipher::setPassword(const QByteArray &password, const QByteArray &salt,
                         MessageDigest::Algorithm algorithm, int iterations)
{
    Q_D(Cipher);
    if (d->initialized)
        return false;
    // The salt is stored even if a later check fails, so salt() still reports it; an empty
    // argument gives 32 random bytes.
    d->salt = salt.isEmpty() ? randomBytes(PasswordSaltSize) : salt;
    const int keyLength = d->keySize();
    const int ivLength = d->ivSize();
    // A cipher without an IV, ECB for one, is refused here.
    if (!d->cipher || d->hasError || password.isEmpty() || iterations <= 0 || keyLength <= 0 || ivLength <= 0)
        return false;
    const QByteArray key = PBKDF2_HMAC(keyLength, password, d->salt, algorithm, iterations);
    if (key.isEmpty())
        return false;
    // The IV comes from a second PBKDF2 run salted with the derived key, so it differs from the
    // key even at equal lengths.
    const QByteArray iv = PBKDF2_HMAC(ivLength, password, key, algorithm, iterations);
    if (iv.isEmpty())
        return false;
    d->key = key;
    d->iv = iv;
    return d->tryInitialize();
}

bool Cipher::setOpensslPassword(const QByteArray &password, const QByteArray &salt,
                                MessageDigest::Algorithm algorithm, int iterations)
{
    Q_D(Cipher);
    if (d->initialized)
        return false;
    QByteArray s = salt;
    if (s.isEmpty()) {
        s = randomBytes(OpensslSaltSize);
    } else if (s.size() != OpensslSaltSize) {
        qCWarning(lcCipher) << "setOpensslPassword() require the length of salt is 8.";
        return false;
    }
    d->salt = s;
    if (!d->cipher || d->hasError || password.isEmpty() || iterations <= 0)
        return false;
    const EVP_MD *md = digestFor(algorithm);
    if (!md)
        return false;
    unsigned char keyBuffer[EVP_MAX_KEY_LENGTH];
    unsigned char ivBuffer[EVP_MAX_IV_LENGTH];
    // The buffers are sized for any cipher; the return value is the key length of d->cipher.
    const int keyLength = EVP_BytesToKey(d->cipher, md, reinterpret_cast<const unsigned char *>(s.constData()),
                                         reinterpret_cast<const unsigned char *>(password.constData()),
                                         password.size(), iterations, keyBuffer, ivBuffer);
    if (keyLength <= 0) {
        ERR_clear_error();
        return false;
    }
    d->key = QByteArray(reinterpret_cast<const char *>(keyBuffer), keyLength);
    // Only the cipher's own IV length is kept, which is empty for ciphers without one.
    d->iv = QByteArray(reinterpret_cast<const char *>(ivBuffer), d->ivSize());
    return d->tryInitialize();
}

QByteArray Cipher::salt() const
{
    Q_D(const Cipher);
    return d->salt;
}

QByteArray Cipher::saltHeader() const
{
    Q_D(const Cipher);
    if (d->salt.isEmpty())
        return QByteArray();
    // The result is the magic followed by the salt, 16 bytes for an 8-byte salt.
    return SaltMagic + d->salt;
}

QPair<QByteArray, QByteArray> Cipher::parseSalt(const QByteArray &data)
{
    // Splits into (salt, remainder): a 16-byte header followed by 5 bytes gives an 8-byte salt and
    // those 5 bytes. Both parts are empty when the magic is missing or the data is too short.
    if (data.size() < SaltMagic.size() + OpensslSaltSize || !data.startsWith(SaltMagic))
        return qMakePair(QByteArray(), QByteArray());
    return qMakePair(data.mid(SaltMagic.size(), OpensslSaltSize), data.mid(SaltMagic.size() + OpensslSaltSize));
}

void Cipher::setPadding(bool padding)
{
    Q_D(Cipher);
    d->padding = padding;
    // On a live context the change takes effect at once; otherwise tryInitialize applies it.
    if (d->initialized)
        EVP_CIPHER_CTX_set_padding(d->context, padding ? 1 : 0);
}

bool Cipher::padding() const
{
    Q_D(const Cipher);
    return d->padding;
}

int Cipher::keySize() const
{
    Q_D(const Cipher);
    return d->keySize();
}

int Cipher::ivSize() const
{
    Q_D(const Cipher);
    return d->ivSize();
}

int Cipher::blockSize() const
{
    Q_D(const Cipher);
    // libcrypto reports 1 for stream ciphers and stream modes; 0 here means unsupported.
    return d->cipher ? EVP_CIPHER_get_block_size(d->cipher) : 0;
}

Cipher::Algorithm Cipher::algorithm() const
{
    Q_D(const Cipher);
    return d->algorithm;
}

Cipher::Mode Cipher::mode() const
{
    Q_D(const Cipher);
    return d->mode;
}

Cipher::Operation Cipher::operation() const
{
    Q_D(const Cipher);
    return d->operation;
}

} // namespace ovix
