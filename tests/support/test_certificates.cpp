/*
 * Makes a self-signed authority and a server certificate signed by it with OpenSSL, then carries
 * both into Qt's types as PEM text held in memory. The authority must be made first, because the
 * server certificate takes its issuer name, key identifier and signature from it. OpenSSL objects
 * sit in unique_ptr types with matching free functions, so an early return releases them. A
 * failure on the way gives a default TestCertificates.
 */
#include "support/test_certificates.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace zoravi::test {
namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

QByteArray bioBytes(BIO* bio)
{
    // data points into the BIO's own buffer; the QByteArray copies it, so the result outlives the
    // BIO.
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, int(size));
}

QByteArray pem(X509* certificate)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), certificate);
    return bioBytes(bio.get());
}

QByteArray pem(EVP_PKEY* key)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    // With a null cipher the key is written unencrypted, so QSslKey can read it without a
    // passphrase.
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    return bioBytes(bio.get());
}

bool addExtension(X509* certificate, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension)
        return false;
    // X509_add_ext stores a copy, so the extension is freed here whether or not it was added.
    const bool ok = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return ok;
}

CertPtr makeCertificate(EVP_PKEY* key, const QString& commonName, long serial, X509* issuer, EVP_PKEY* issuerKey,
                        bool authority)
{
    CertPtr certificate(X509_new());
    // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600);
    X509_set_pubkey(certificate.get(), key);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    const QByteArray cn = commonName.toUtf8();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.constData()),
                               -1, -1, 0);
    // Without an issuer the certificate names itself, so the subject has to be filled in before it
    // is copied as the issuer name.
    X509* signer = issuer ? issuer : certificate.get();
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer));
    bool ok = true;
    if (authority) {
        // "hash" is computed from the public key, which therefore has to be set by now. The
        // server's "keyid:always" later needs this identifier in the authority and fails without
        // it.
        ok = addExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:TRUE")
            && addExtension(certificate.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign")
            && addExtension(certificate.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        ok = addExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:FALSE")
            && addExtension(certificate.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment")
            && addExtension(certificate.get(), signer, NID_ext_key_usage, "serverAuth")
            && addExtension(certificate.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost")
            && addExtension(certificate.get(), signer, NID_authority_key_identifier, "keyid:always");
    }
    // Signing comes last because the signature covers all the fields above. X509_sign returns the
    // signature's size, so zero or less means failure.
    if (!ok || X509_sign(certificate.get(), issuerKey ? issuerKey : key, EVP_sha256()) <= 0)
        return nullptr;
    return certificate;
}

}  // namespace

TestCertificates makeTestCertificates(const QString& caName)
{
    KeyPtr caKey(EVP_EC_gen("P-256"));
    KeyPtr serverKey(EVP_EC_gen("P-256"));
    if (!caKey || !serverKey)
        return TestCertificates();
    CertPtr ca = makeCertificate(caKey.get(), caName, 1, nullptr, nullptr, true);
    if (!ca)
        return TestCertificates();
    CertPtr server = makeCertificate(serverKey.get(), QStringLiteral("127.0.0.1"), 2, ca.get(), caKey.get(), false);
    if (!server)
        return TestCertificates();
    TestCertificates result;
    result.ca = QSslCertificate(pem(ca.get()), QSsl::Pem);
    result.caKey = QSslKey(pem(caKey.get()), QSsl::Ec, QSsl::Pem);
    result.server = QSslCertificate(pem(server.get()), QSsl::Pem);
    result.serverKey = QSslKey(pem(serverKey.get()), QSsl::Ec, QSsl::Pem);
    return result;
}

}  // namespace zoravi::test
