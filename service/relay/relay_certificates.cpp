/*
 * Issues a small certificate chain for one IP address: a self-signed P-256 authority and a server
 * certificate signed by it, all passed around as PEM text. makeRelayCertificates builds both in
 * memory, while loadOrCreateRelayCertificates keeps them in four files of a folder and remakes
 * only what is absent or no longer fits. The authority must exist before the server certificate,
 * whose issuer name, key identifier and signature come from it. Neither entry point hands the
 * authority's key to the caller.
 */
#include "service/relay/relay_certificates.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSslCertificate>
#include <QDateTime>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace zoravi::service {
namespace {

// Years are counted as 365 days, so this is 7,300 days or 630,720,000 seconds, which still fits a
// 32-bit long.
constexpr long CaSeconds = 20L * 365 * 24 * 3600;
constexpr long ServerSeconds = 2L * 365 * 24 * 3600;
// A server certificate lives 730 days, so one loaded more than 699 days after it was made is
// replaced.
constexpr qint64 RenewBeforeSeconds = 31L * 24 * 3600;

// One deleter for every OpenSSL type used here; overload resolution picks the matching free
// function, so a new type needs its own overload before Owned can hold it.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

QByteArray bioBytes(BIO* bio)
{
    // The pointer leads into the BIO's own memory, so the bytes are copied out before the caller
    // frees the BIO.
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? QByteArray(data, size) : QByteArray();
}

// The context lets OpenSSL derive values from the two certificates: "hash" is taken from the
// subject's public key, and "keyid:always" from the issuer's subject key identifier. Both must
// therefore be set before the extension that needs them is added. X509_add_ext stores a copy, so
// the local extension is freed here.
bool addExtension(X509* certificate, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    Owned<X509_EXTENSION> extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

// Fills in everything but issuer, extensions and signature, which the caller adds in that order.
// The result is empty if a step fails.
Owned<X509> newCertificate(EVP_PKEY* key, const char* commonName, long seconds)
{
    Owned<X509> certificate(X509_new());
    unsigned char serialBytes[16];
    if (!certificate || RAND_bytes(serialBytes, sizeof serialBytes) != 1)
        return {};
    // Clearing the top bit (0xff becomes 0x7f) keeps the serial positive within its 16 bytes;
    // otherwise the DER encoding would need a leading zero byte. 127 random bits remain.
    serialBytes[0] &= 0x7f;
    Owned<BIGNUM> serial(BN_bin2bn(serialBytes, sizeof serialBytes, nullptr));
    X509_NAME* name = X509_get_subject_name(certificate.get());
    // Versions count from zero, so 2 means X.509 v3, which extensions require. The validity starts
    // an hour back so that a peer whose clock is somewhat behind does not reject a new
    // certificate.
    if (!serial || X509_set_version(certificate.get(), 2) != 1
        || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get()))
        || !X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600)
        || !X509_gmtime_adj(X509_getm_notAfter(certificate.get()), seconds)
        || X509_set_pubkey(certificate.get(), key) != 1
        || X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0)
            != 1)
        return {};
    return certificate;
}

QByteArray certificatePem(X509* certificate)
{
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1)
        return {};
    return bioBytes(bio.get());
}

// No cipher is given, so the PEM is unencrypted and readKey can load it without a passphrase.
QByteArray keyPem(EVP_PKEY* key)
{
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return {};
    return bioBytes(bio.get());
}

Owned<EVP_PKEY> readKey(const QByteArray& pem)
{
    // The BIO reads from pem's memory without copying it, so pem has to outlive the BIO.
    Owned<BIO> bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    return Owned<EVP_PKEY>(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

Owned<X509> readCertificate(const QByteArray& pem)
{
    Owned<BIO> bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    return Owned<X509>(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

bool makeAuthority(QByteArray& caPem, QByteArray& caKeyPem)
{
    Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
    Owned<X509> certificate = key ? newCertificate(key.get(), "Zoravi relay authority", CaSeconds) : nullptr;
    // The authority is its own issuer. pathlen:0 lets it sign end certificates but no further
    // authorities. Signing comes last because the signature covers the name and the extensions;
    // X509_sign returns the signature's length, so only 0 means failure.
    if (!certificate || X509_set_issuer_name(certificate.get(), X509_get_subject_name(certificate.get())) != 1
        || !addExtension(certificate.get(), certificate.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0")
        || !addExtension(certificate.get(), certificate.get(), NID_key_usage, "critical,keyCertSign,cRLSign")
        || !addExtension(certificate.get(), certificate.get(), NID_subject_key_identifier, "hash")
        || X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0)
        return false;
    caPem = certificatePem(certificate.get());
    caKeyPem = keyPem(key.get());
    return !caPem.isEmpty() && !caKeyPem.isEmpty();
}

bool makeServer(const QByteArray& caPem, const QByteArray& caKeyPem, const QHostAddress& address,
                QByteArray& serverPem, QByteArray& serverKeyPem)
{
    Owned<X509> authority = readCertificate(caPem);
    Owned<EVP_PKEY> authorityKey = readKey(caKeyPem);
    Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
    const QByteArray host = address.toString().toLatin1();
    Owned<X509> certificate = key ? newCertificate(key.get(), host.constData(), ServerSeconds) : nullptr;
    const QByteArray alternativeName = "IP:" + host;
    // The key check stops an authority certificate and key that do not belong together from
    // yielding a server certificate that nobody could verify. The address goes into the
    // alternative name as an IP entry, which is also where serverStillFits looks for it.
    if (!authority || !authorityKey || !certificate
        || X509_check_private_key(authority.get(), authorityKey.get()) != 1
        || X509_set_issuer_name(certificate.get(), X509_get_subject_name(authority.get())) != 1
        || !addExtension(certificate.get(), authority.get(), NID_basic_constraints, "critical,CA:FALSE")
        || !addExtension(certificate.get(), authority.get(), NID_key_usage, "critical,digitalSignature")
        || !addExtension(certificate.get(), authority.get(), NID_ext_key_usage, "serverAuth")
        || !addExtension(certificate.get(), authority.get(), NID_subject_alt_name, alternativeName.constData())
        || !addExtension(certificate.get(), authority.get(), NID_authority_key_identifier, "keyid:always")
        || X509_sign(certificate.get(), authorityKey.get(), EVP_sha256()) == 0)
        return false;
    serverPem = certificatePem(certificate.get());
    serverKeyPem = keyPem(key.get());
    return !serverPem.isEmpty() && !serverKeyPem.isEmpty();
}

// Written whole under a temporary name with the final mode from the start, then renamed into place.
bool writePrivate(const QString& path, const QByteArray& bytes)
{
    // A temporary file left by an interrupted run is removed first, since O_EXCL would refuse to
    // open over it.
    const QByteArray temporary = QFile::encodeName(path + QStringLiteral(".new"));
    ::unlink(temporary.constData());
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, std::size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    // The contents are flushed before the rename, so that after a crash the final name does not
    // lead to a half-written file. Until the rename, the previous file stays untouched.
    const bool ok = done == bytes.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(temporary.constData(), QFile::encodeName(path).constData()) != 0) {
        ::unlink(temporary.constData());
        return false;
    }
    return true;
}

QByteArray readSmall(const QString& path)
{
    QFile file(path);
    // Missing, unreadable and larger than 65,536 bytes all come back as empty, which the caller
    // treats as not there.
    if (!file.open(QIODevice::ReadOnly) || file.size() > 64 * 1024)
        return {};
    return file.readAll();
}

bool serverStillFits(const QByteArray& serverPem, const QByteArray& caPem, const QHostAddress& address)
{
    Owned<X509> server = readCertificate(serverPem);
    Owned<X509> authority = readCertificate(caPem);
    // X509_check_issued compares names and key identifiers but not the signature. X509_verify then
    // proves that this authority's key signed the certificate, which fails for one left over from
    // an earlier authority.
    if (!server || !authority || X509_check_issued(authority.get(), server.get()) != X509_V_OK
        || X509_verify(server.get(), X509_get0_pubkey(authority.get())) != 1)
        return false;
    const QList<QSslCertificate> parsed = QSslCertificate::fromData(serverPem, QSsl::Pem);
    if (parsed.size() != 1
        || parsed.first().expiryDate().toSecsSinceEpoch() - QDateTime::currentSecsSinceEpoch() < RenewBeforeSeconds)
        return false;
    // Exactly one IP entry is accepted, and it is compared as a parsed address, so a different
    // spelling of the same IPv6 address still matches.
    const auto names = parsed.first().subjectAlternativeNames().values(QSsl::IpAddressEntry);
    return names.size() == 1 && QHostAddress(names.first()) == address;
}

}  // namespace

// Each call makes a new authority whose key is dropped on return, so nothing more can be signed
// under it. On failure out may already hold the authority's certificate.
bool makeRelayCertificates(const QHostAddress& address, RelayCertificates& out)
{
    QByteArray caKeyPem;
    if (!makeAuthority(out.caPem, caKeyPem))
        return false;
    return makeServer(out.caPem, caKeyPem, address, out.serverPem, out.serverKeyPem);
}

bool loadOrCreateRelayCertificates(const QString& folder, const QHostAddress& address, RelayCertificates& out,
                                   QString& error)
{
    // Only the last folder of the path is created. EEXIST is tolerated because another process may
    // have made it since the check; if a plain file has that name, writing into it fails further
    // down.
    if (!QFileInfo(folder).isDir() && ::mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && errno != EEXIST) {
        error = QStringLiteral("cannot create the relay folder %1").arg(folder);
        return false;
    }
    const QDir dir(folder);
    const QString caPath = dir.filePath(QStringLiteral("ca.pem"));
    const QString caKeyPath = dir.filePath(QStringLiteral("ca.key"));
    const QString serverPath = dir.filePath(QStringLiteral("server.pem"));
    const QString serverKeyPath = dir.filePath(QStringLiteral("server.key"));

    QByteArray caPem = readSmall(caPath);
    QByteArray caKeyPem = readSmall(caKeyPath);
    // If either half is absent, both are made anew, as a certificate is of use only with its own
    // key. The old server certificate then fails serverStillFits and is replaced too, and clients
    // must be given the new ca.pem.
    if (caPem.isEmpty() || caKeyPem.isEmpty()) {
        // The key goes first: a certificate without its key would make every later start fail.
        if (!makeAuthority(caPem, caKeyPem) || !writePrivate(caKeyPath, caKeyPem) || !writePrivate(caPath, caPem)) {
            error = QStringLiteral("cannot create the relay's certificate authority in %1").arg(folder);
            return false;
        }
    }
    QByteArray serverPem = readSmall(serverPath);
    QByteArray serverKeyPem = readSmall(serverKeyPath);
    // After a change of address or near expiry only the server pair is remade, under the same
    // authority, so clients that hold ca.pem go on accepting it.
    if (serverPem.isEmpty() || serverKeyPem.isEmpty() || !serverStillFits(serverPem, caPem, address)) {
        if (!makeServer(caPem, caKeyPem, address, serverPem, serverKeyPem) || !writePrivate(serverKeyPath, serverKeyPem)
            || !writePrivate(serverPath, serverPem)) {
            error = QStringLiteral("cannot create the relay's server certificate in %1").arg(folder);
            return false;
        }
    }
    // Assigned only once everything succeeded, so a failed call leaves out as it was.
    out = { caPem, serverPem, serverKeyPem };
    return true;
}

}  // namespace zoravi::service
