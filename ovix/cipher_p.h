#pragma once

#include "ovix/cipher.h"

#include <openssl/evp.h>

namespace ovix {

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
};

} // namespace ovix
