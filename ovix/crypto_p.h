#pragma once

#include <QtCore/qloggingcategory.h>

namespace ovix {

Q_DECLARE_LOGGING_CATEGORY(lcCipher)
// "ovix.ssl": the encrypted stream reports here, beside the TLS socket.
Q_DECLARE_LOGGING_CATEGORY(lcSsl)

// Loads libcrypto's default and legacy providers exactly once per process.
// Every entry point of the ciphers, digests, key derivation and random
// generator calls it first, so nobody has to remember an explicit start.
void initOpenSSL();

} // namespace ovix
