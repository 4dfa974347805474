#pragma once

#include <QtCore/qbytearray.h>
#include <QtCore/qglobal.h>
#include <QtCore/qscopedpointer.h>

namespace ovix {

class MessageDigestPrivate;
class MessageDigest
{
public:
    // Any value not named here selects Whirlpool.
    enum Algorithm {
        Md4 = 0,
        Md5 = 1,
        Sha1 = 2,
        Sha224 = 3,
        Sha256 = 4,
        Sha384 = 5,
        Sha512 = 6,
        Ripemd160 = 11,
        Whirlpool = 12,
    };

    explicit MessageDigest(Algorithm algorithm);
    virtual ~MessageDigest();

    void addData(const char *data, int size);
    void addData(const QByteArray &data);
    // The raw digest; empty after a failure. The first call finishes the
    // digest, later calls (and later addData calls, which are ignored) leave
    // the cached result as it is.
    QByteArray result();
    bool hasError() const;

    static QByteArray hash(const QByteArray &data, Algorithm algorithm);
    // Raw-byte form of hash(): one call instead of an object.
    static QByteArray digest(const QByteArray &data, Algorithm algorithm);
    static int digestSize(Algorithm algorithm);

private:
    QScopedPointer<MessageDigestPrivate> d_ptr;
    Q_DECLARE_PRIVATE(MessageDigest)
    Q_DISABLE_COPY(MessageDigest)
};

// PBKDF2 with HMAC over the given digest, keyLength bytes. Empty when the
// digest is unavailable, keyLength, the iteration count or either input is
// empty / not positive, or libcrypto fails.
QByteArray PBKDF2_HMAC(int keyLength, const QByteArray &password, const QByteArray &salt,
                       MessageDigest::Algorithm algorithm = MessageDigest::Sha256, int iterations = 10000);

} // namespace ovix
