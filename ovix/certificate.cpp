// X.509 certificates over libcrypto. A certificate never changes once made, so
// the values simply share the one libcrypto object.
#include "ovix/certificate.h"
#include "ovix/pkey_p.h"
#include "ovix/md_p.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace ovix {

// Wraps libcrypto X509 objects in immutable, shared Certificate values. Each Certificate holds a
// shared pointer to one CertificateHandle, which owns the X509 and frees it when the last copy
// goes away. certificateFromHandle is the single place where a raw X509 is adopted, and load,
// loadAll and selfSign all go through it, so null input always yields a null certificate. The
// accessors read through the shared handle, and every path that calls libcrypto clears the
// thread's error queue before returning.
class CertificateHandle
{
public:
    explicit CertificateHandle(X509 *x509)
        : x509(x509)
    {
    }
    ~CertificateHandle() { X509_free(x509); }
    // Owned: the destructor frees it, and the const pointer means the handle never points at
    // another certificate.
    X509 * const x509;
    Q_DISABLE_COPY(CertificateHandle)
};

namespace {

// Maps the public enum to libcrypto name IDs; a value outside the enum gives NID_undef, which
// entriesOf turns into an empty list.
int nidOf(Certificate::SubjectInfo info)
{
    switch (info) {
    case Certificate::Organization:
        return NID_organizationName;
    case Certificate::CommonName:
        return NID_commonName;
    case Certificate::LocalityName:
        return NID_localityName;
    case Certificate::OrganizationalUnitName:
        return NID_organizationalUnitName;
    case Certificate::CountryName:
        return NID_countryName;
    case Certificate::StateOrProvinceName:
        return NID_stateOrProvinceName;
    }
    return NID_undef;
}

QStringList entriesOf(X509_NAME *name, int nid)
{
    QStringList result;
    if (!name || nid == NID_undef)
        return result;
    // A last position of -1 starts the search at the first entry, and -1 comes back once no more
    // match, so a name with two OU entries yields both, in order.
    for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0; i = X509_NAME_get_index_by_NID(name, nid, i)) {
        ASN1_STRING *data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
        unsigned char *utf8 = nullptr;
        // ASN1_STRING_to_UTF8 allocates the buffer and returns a negative size on failure; such an
        // entry is skipped rather than ending the loop.
        const int size = ASN1_STRING_to_UTF8(&utf8, data);
        if (size >= 0) {
            result.append(QString::fromUtf8(reinterpret_cast<const char *>(utf8), size));
            OPENSSL_free(utf8);
        }
    }
    return result;
}

QDateTime toDateTime(const ASN1_TIME *time)
{
    struct tm t;
    if (!time || ASN1_TIME_to_tm(time, &t) != 1)
        return QDateTime();
    // struct tm counts years from 1900 and months from 0, so both are shifted to build the QDate.
    return QDateTime(QDate(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday), QTime(t.tm_hour, t.tm_min, t.tm_sec),
                     Qt::UTC);
}

} // namespace

// Takes over the caller's reference rather than adding one, so the caller must not free the X509
// afterwards.
Certificate certificateFromHandle(void *x509)
{
    Certificate cert;
    if (x509)
        cert.d = QSharedPointer<CertificateHandle>::create(static_cast<X509 *>(x509));
    return cert;
}

Certificate::Certificate() = default;
Certificate::~Certificate() = default;
Certificate::Certificate(const Certificate &other) = default;
Certificate &Certificate::operator=(const Certificate &other) = default;

bool Certificate::isNull() const
{
    return d.isNull();
}

void *Certificate::handle() const
{
    // Borrowed: no reference is added, so the pointer is only good while some copy of this
    // certificate lives.
    return d ? d->x509 : nullptr;
}

QByteArray Certificate::save(Ssl::EncodingFormat format) const
{
    if (!d)
        return QByteArray();
    BIO *bio = BIO_new(BIO_s_mem());
    const int ok = format == Ssl::Pem ? PEM_write_bio_X509(bio, d->x509) : i2d_X509_bio(bio, d->x509);
    QByteArray result;
    if (ok) {
        char *data = nullptr;
        // The pointer refers to the BIO's own memory, so it is copied into the QByteArray before
        // BIO_free.
        const long size = BIO_get_mem_data(bio, &data);
        if (size > 0)
            result = QByteArray(data, static_cast<int>(size));
    }
    BIO_free(bio);
    // Leaves no stale error behind for the next libcrypto call on this thread.
    ERR_clear_error();
    return result;
}

Certificate Certificate::load(const QByteArray &data, Ssl::EncodingFormat format)
{
    if (data.isEmpty())
        return Certificate();
    BIO *bio = BIO_new_mem_buf(data.constData(), data.size());
    // The memory BIO reads straight from `data` without copying, which is sound because it is
    // freed before this method returns.
    X509 *x509 = format == Ssl::Pem ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : d2i_X509_bio(bio, nullptr);
    BIO_free(bio);
    ERR_clear_error();
    return certificateFromHandle(x509);
}

QList<Certificate> Certificate::loadAll(const QByteArray &pem)
{
    QList<Certificate> result;
    if (pem.isEmpty())
        return result;
    BIO *bio = BIO_new_mem_buf(pem.constData(), pem.size());
    // Reading stops at the end of the text or at the first block that is not a certificate;
    // anything after such a block is not returned, and the final failed read's error is cleared
    // below.
    while (X509 *x509 = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr))
        result.append(certificateFromHandle(x509));
    BIO_free(bio);
    ERR_clear_error();
    return result;
}

QByteArray Certificate::digest(MessageDigest::Algorithm algorithm) const
{
    // Hashes the DER form, so PEM and DER loads of one certificate give one digest.
    const QByteArray der = save(Ssl::Der);
    if (der.isEmpty())
        return QByteArray();
    return MessageDigest::hash(der, algorithm);
}

QStringList Certificate::subjectInfo(SubjectInfo info) const
{
    return d ? entriesOf(X509_get_subject_name(d->x509), nidOf(info)) : QStringList();
}

QStringList Certificate::issuerInfo(SubjectInfo info) const
{
    return d ? entriesOf(X509_get_issuer_name(d->x509), nidOf(info)) : QStringList();
}

QDateTime Certificate::effectiveDate() const
{
    return d ? toDateTime(X509_get0_notBefore(d->x509)) : QDateTime();
}

QDateTime Certificate::expiryDate() const
{
    return d ? toDateTime(X509_get0_notAfter(d->x509)) : QDateTime();
}

QByteArray Certificate::serialNumber() const
{
    if (!d)
        return QByteArray();
    BIGNUM *bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(d->x509), nullptr);
    QByteArray result;
    if (bn) {
        char *hex = BN_bn2hex(bn);
        if (hex) {
            // BN_bn2hex writes upper case, so a serial of 255 comes back as "ff".
            result = QByteArray(hex).toLower();
            OPENSSL_free(hex);
        }
        BN_free(bn);
    }
    return result;
}

PublicKey Certificate::publicKey() const
{
    if (!d)
        return PublicKey();
    // X509_get_pubkey hands out a reference of its own.
    return publicKeyFromHandle(X509_get_pubkey(d->x509));
}

bool Certificate::isSelfSigned() const
{
    // Compares the certificate's issuer against its own subject and key, using libcrypto's issuer
    // checks; the signature itself is not verified here.
    return d && X509_check_issued(d->x509, d->x509) == X509_V_OK;
}

bool Certificate::operator==(const Certificate &other) const
{
    // Two null certificates are equal; a null and a non-null one never are.
    if (!d || !other.d)
        return !d && !other.d;
    return X509_cmp(d->x509, other.d->x509) == 0;
}

Certificate Certificate::selfSign(const PrivateKey &key, const QString &commonName, int days,
                                  MessageDigest::Algorithm algorithm)
{
    EVP_PKEY *pkey = static_cast<EVP_PKEY *>(key.handle());
    if (!pkey || days <= 0)
        return Certificate();
    X509 *x509 = X509_new();
    // Version numbers are zero-based, so 2 means an X.509 v3 certificate, which the extensions
    // below need.
    bool ok = x509 && X509_set_version(x509, 2) == 1;
    // A random positive serial, so that two certificates made for one name
    // are still told apart by the peers that cache them.
    unsigned char serial[16];
    if (ok && RAND_bytes(serial, sizeof(serial)) == 1) {
        // Clearing the top bit makes the big-endian INTEGER positive.
        serial[0] &= 0x7f;
        BIGNUM *bn = BN_bin2bn(serial, sizeof(serial), nullptr);
        ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x509));
        BN_free(bn);
    } else {
        ok = false;
    }
    // notBefore is set one minute back; the cast to long comes before multiplying so large `days`
    // do not overflow int, e.g. 365 days is 31536000 seconds.
    ok = ok && X509_gmtime_adj(X509_getm_notBefore(x509), -60)
        && X509_gmtime_adj(X509_getm_notAfter(x509), static_cast<long>(days) * 24 * 3600)
        && X509_set_pubkey(x509, pkey) == 1;
    if (ok) {
        X509_NAME *name = X509_get_subject_name(x509);
        const QByteArray cn = commonName.toUtf8();
        ok = X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char *>(cn.constData()), cn.size(), -1, 0)
                == 1
            && X509_set_issuer_name(x509, name) == 1;
    }
    if (ok) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        // Passing the certificate as both issuer and subject lets the "hash" key identifier be
        // computed from its own public key.
        X509V3_set_ctx(&ctx, x509, x509, nullptr, nullptr, 0);
        X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
        ok = ext && X509_add_ext(x509, ext, -1) == 1;
        // X509_add_ext stores a copy, so the extension is freed here either way.
        X509_EXTENSION_free(ext);
        ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_key_identifier, "hash");
        ok = ok && ext && X509_add_ext(x509, ext, -1) == 1;
        X509_EXTENSION_free(ext);
    }
    // X509_sign returns the signature length, so only a positive value is success.
    ok = ok && X509_sign(x509, pkey, digestFor(algorithm)) > 0;
    ERR_clear_error();
    if (!ok) {
        // On failure the X509 was never adopted, so it is freed here.
        X509_free(x509);
        return Certificate();
    }
    return certificateFromHandle(x509);
}

} // namespace ovix
