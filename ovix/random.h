#pragma once

#include <QtCore/qbytearray.h>

namespace ovix {

// n bytes from libcrypto's cryptographic generator; empty when n <= 0 or
// when the generator fails.
QByteArray randomBytes(int n);

} // namespace ovix
