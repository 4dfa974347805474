#pragma once

#include "ovix/cipher.h"
#include "ovix/md.h"
#include "ovix/random.h"
#include "ovix/socket_utils.h"

namespace ovix {

// Wraps a stream so that everything sent is encrypted and everything received
// decrypted with `cipher`, both directions running continuously from its key
// and IV. Nothing frames the data: the wire carries exactly the ciphertext of
// the bytes sent. The cipher itself is left untouched; each direction gets its
// own copy. Null unless the cipher is valid and a stream cipher.
QSharedPointer<SocketLike> encrypted(QSharedPointer<Cipher> cipher, QSharedPointer<SocketLike> stream);

} // namespace ovix
