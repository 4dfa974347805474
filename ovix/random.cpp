/*
 * Fills a buffer of n bytes from libcrypto's generator once the library is set up, returning an
 * empty array on any failure.
 */
#include "ovix/random.h"
#include "ovix/crypto_p.h"

#include <openssl/err.h>
#include <openssl/rand.h>

namespace ovix {

QByteArray randomBytes(int n)
{
    if (n <= 0)
        return QByteArray();
    initOpenSSL();
    QByteArray result(n, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char *>(result.data()), n) != 1) {
        // Clears the error queue the failed call left behind.
        ERR_clear_error();
        qCWarning(lcCipher) << "the random generator failed.";
        return QByteArray();
    }
    return result;
}

} // namespace ovix
