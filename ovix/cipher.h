#pragma once

#include "ovix/md.h"

#include <QtCore/qbytearray.h>
#include <QtCore/qpair.h>
#include <QtCore/qscopedpointer.h>
#include <QtCore/qsharedpointer.h>

namespace ovix {

class CipherPrivate;
class Cipher
{
public:
    enum Algorithm {
        Null = 1,
        AES128 = 2,
        AES192 = 3,
        AES256 = 4,
        DES = 5,
        DES_EDE = 6,
        DES_EDE3 = 7,
        Blowfish = 8,
        CAST5 = 9,
        ChaCha20 = 10,
    };
    // Every value other than ECB, CBC, CFB and OFB means counter mode, which
    // only the AES key sizes have. CFB is 128-bit feedback for AES, 64-bit for
    // the 64-bit block ciphers.
    enum Mode {
        ECB = 1,
        CBC = 2,
        CFB = 3,
        OFB = 5,
        CTR = 6,
    };
    enum Operation {
        Encrypt = 1,
        Decrypt = 2,
    };

    Cipher(Algorithm algorithm, Mode mode, Operation operation);
    virtual ~Cipher();

    // A fresh cipher with this one's algorithm, mode, key, IV, salt and
    // padding, starting from the beginning of the key stream. Null unless this
    // one is valid.
    QSharedPointer<Cipher> copy(Operation operation) const;

    bool isValid() const;
    // Output length always equals input length, so the cipher can sit inside
    // a byte stream without framing.
    bool isStream() const;

    QByteArray addData(const char *data, int size);
    QByteArray addData(const QByteArray &data);
    QByteArray finalData();

    // The key and IV can be set until the cipher is initialized, which
    // happens as soon as both are present (the key alone for ciphers without
    // an IV); each setter returns true when it initialized the cipher.
    bool setKey(const QByteArray &key);
    QByteArray key() const;
    bool setInitialVector(const QByteArray &iv);
    QByteArray initialVector() const;
    // Key and IV from PBKDF2-HMAC; the IV is derived with the key as salt. An
    // empty salt is replaced by 32 random bytes, readable from salt().
    bool setPassword(const QByteArray &password, const QByteArray &salt = QByteArray(),
                     MessageDigest::Algorithm algorithm = MessageDigest::Sha256, int iterations = 100000);
    // Key and IV the way `openssl enc` derives them (EVP_BytesToKey). The salt
    // is 8 bytes; an empty one is replaced by 8 random bytes.
    bool setOpensslPassword(const QByteArray &password, const QByteArray &salt = QByteArray(),
                            MessageDigest::Algorithm algorithm = MessageDigest::Sha256, int iterations = 1);
    QByteArray salt() const;
    // "Salted__" and the salt: the header of a file that `openssl enc` can
    // decrypt with the same password. Empty without a salt.
    QByteArray saltHeader() const;
    // Splits such a file into (salt, rest); two empty arrays if it has no
    // header.
    static QPair<QByteArray, QByteArray> parseSalt(const QByteArray &data);

    void setPadding(bool padding);
    bool padding() const;

    int keySize() const;
    int ivSize() const;
    int blockSize() const;

    Algorithm algorithm() const;
    Mode mode() const;
    Operation operation() const;

private:
    QScopedPointer<CipherPrivate> d_ptr;
    Q_DECLARE_PRIVATE(Cipher)
    friend class CipherPrivate;
    Q_DISABLE_COPY(Cipher)
};

} // namespace ovix
