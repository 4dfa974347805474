#pragma once

#include "ovix/cipher.h"

#include <openssl/evp.h>

#include <memory>

namespace ovix {

// Decrypting AES in CFB mode applies the block cipher to ciphertext the
// receiver already holds, so many blocks can go through AES at once.
// libcrypto's CFB runs one block after the other, which makes decryption as
// slow as encryption; the encrypted stream's receiving side would then need a
// whole core of its own. Encryption has no such shortcut (each block feeds
// on the previous output) and stays with libcrypto.
class CfbBulkDecryptor
{
public:
    ~CfbBulkDecryptor();
    bool init(const EVP_CIPHER *ecbCipher, const unsigned char *key, const unsigned char *iv);
    // In place is allowed (out == in).
    bool decrypt(const unsigned char *in, int size, unsigned char *out);

private:
    static constexpr int Block = 16;
    static constexpr int BatchBlocks = 1024;

    bool encryptBlocks(const unsigned char *in, int blocks, unsigned char *out);

    EVP_CIPHER_CTX *ecb = nullptr;
    // The ciphertext block before the current one: the IV at the start.
    unsigned char feedback[Block];
    // The block cipher of `feedback`, while a block is under way.
    unsigned char keystream[Block];
    // Ciphertext of the block under way, the first `position` bytes.
    unsigned char current[Block];
    int position = 0;
    bool keystreamValid = false;
    // The keystream of one batch.
    unsigned char batchKeystream[BatchBlocks * Block];
};

class CipherPrivate
{
public:
    CipherPrivate(Cipher::Algorithm algorithm, Cipher::Mode mode, Cipher::Operation operation);
    ~CipherPrivate();

    static const EVP_CIPHER *cipherFor(Cipher::Algorithm algorithm, Cipher::Mode mode);

    bool tryInitialize();
    QByteArray update(const char *data, int size);
    // Runs the cipher from `data` into `out`, which holds at least size plus
    // one block (stream ciphers may work in place); -1 on failure.
    int updateInto(const char *data, int size, char *out);
    static CipherPrivate *get(Cipher *cipher) { return cipher->d_func(); }
    QByteArray finish();

    int keySize() const { return cipher ? EVP_CIPHER_get_key_length(cipher) : 0; }
    int ivSize() const { return cipher ? EVP_CIPHER_get_iv_length(cipher) : 0; }

    const EVP_CIPHER *cipher = nullptr;
    EVP_CIPHER_CTX *context = nullptr;
    QByteArray key;
    QByteArray iv;
    QByteArray salt;
    Cipher::Algorithm algorithm;
    Cipher::Mode mode;
    Cipher::Operation operation;
    bool hasError = false;
    bool initialized = false;
    bool padding = true;
    std::unique_ptr<CfbBulkDecryptor> cfbDecryptor;
};

} // namespace ovix
