#pragma once

#include "ovix/pkey.h"

#include <openssl/evp.h>

namespace ovix {

// Owns one reference of a libcrypto key.
class PKeyHandle
{
public:
    explicit PKeyHandle(EVP_PKEY *pkey)
        : pkey(pkey)
    {
    }
    ~PKeyHandle() { EVP_PKEY_free(pkey); }
    EVP_PKEY * const pkey;
    Q_DISABLE_COPY(PKeyHandle)
};

} // namespace ovix
