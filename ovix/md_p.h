#pragma once

#include "ovix/md.h"

#include <openssl/evp.h>

namespace ovix {

// The libcrypto digest an algorithm selects; null when its provider is not
// loaded.
const EVP_MD *digestFor(MessageDigest::Algorithm algorithm);

class MessageDigestPrivate
{
public:
    explicit MessageDigestPrivate(MessageDigest::Algorithm algorithm);
    ~MessageDigestPrivate();

    void addData(const char *data, int size);
    QByteArray result();

    EVP_MD_CTX *context = nullptr;
    MessageDigest::Algorithm algorithm;
    QByteArray cached;
    bool hasError = false;
    bool finished = false;
};

} // namespace ovix
