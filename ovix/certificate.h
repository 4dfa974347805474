#pragma once

#include <QtCore/qdatetime.h>
#include <QtCore/qlist.h>
#include <QtCore/qstringlist.h>
#include "ovix/pkey.h"

namespace ovix {

class CertificateHandle;

// An X.509 certificate. Values share one immutable libcrypto object.
class Certificate
{
public:
    enum SubjectInfo {
        Organization = 0,
        CommonName = 1,
        LocalityName = 2,
        OrganizationalUnitName = 3,
        CountryName = 4,
        StateOrProvinceName = 5,
    };

    Certificate();
    ~Certificate();
    Certificate(const Certificate &other);
    Certificate &operator=(const Certificate &other);

    bool isNull() const;
    // PEM text or DER bytes; empty for a null certificate.
    QByteArray save(Ssl::EncodingFormat format = Ssl::Pem) const;
    // Null when the data holds no certificate.
    static Certificate load(const QByteArray &data, Ssl::EncodingFormat format = Ssl::Pem);
    // Every certificate of a PEM bundle, in order.
    static QList<Certificate> loadAll(const QByteArray &pem);
    // Lower-case hexadecimal digest of the DER encoding; empty for a null
    // certificate.
    QByteArray digest(MessageDigest::Algorithm algorithm = MessageDigest::Sha256) const;

    QStringList subjectInfo(SubjectInfo info) const;
    QStringList issuerInfo(SubjectInfo info) const;
    QDateTime effectiveDate() const;
    QDateTime expiryDate() const;
    // Hexadecimal, as libcrypto prints it.
    QByteArray serialNumber() const;
    PublicKey publicKey() const;
    bool isSelfSigned() const;

    // Makes a certificate for `key`, signed by the same key. Null on failure.
    static Certificate selfSign(const PrivateKey &key, const QString &commonName, int days = 365,
                                MessageDigest::Algorithm algorithm = MessageDigest::Sha256);

    bool operator==(const Certificate &other) const;
    bool operator!=(const Certificate &other) const { return !(*this == other); }

    // The X509 underneath, for code that talks to libssl itself.
    void *handle() const;

private:
    QSharedPointer<CertificateHandle> d;
    friend Certificate certificateFromHandle(void *x509);
};

// Adopts one reference of an X509 the caller owns (null gives a null
// certificate).
Certificate certificateFromHandle(void *x509);

} // namespace ovix
