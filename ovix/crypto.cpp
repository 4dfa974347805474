#include "ovix/crypto.h"
#include "ovix/crypto_p.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>

namespace ovix {

Q_LOGGING_CATEGORY(lcCipher, "ovix.cipher")

namespace {

struct OpenSSLProviders
{
    OpenSSLProviders()
    {
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS
                                | OPENSSL_INIT_ADD_ALL_DIGESTS,
                            nullptr);
        // Loading any provider explicitly stops libcrypto from falling back to
        // the default one on its own, so both are loaded side by side. The
        // legacy one brings DES, Blowfish, CAST5, MD4 and Whirlpool; without it
        // those simply report themselves as unsupported.
        defaultProvider = OSSL_PROVIDER_load(nullptr, "default");
        if (!defaultProvider)
            qCWarning(lcCipher) << "can not load the default OpenSSL provider.";
        legacyProvider = OSSL_PROVIDER_load(nullptr, "legacy");
        if (!legacyProvider)
            qCInfo(lcCipher) << "the legacy OpenSSL provider is not available; legacy ciphers are disabled.";
        ERR_clear_error();
    }
    // The providers stay loaded for the life of the process: ciphers may be
    // used from static destructors, and unloading buys nothing at exit.
    OSSL_PROVIDER *defaultProvider = nullptr;
    OSSL_PROVIDER *legacyProvider = nullptr;
};

} // namespace

void initOpenSSL()
{
    static const OpenSSLProviders providers;
    Q_UNUSED(providers);
}

} // namespace ovix
