/*
 * Loads an RSA private key from a file and uses it to sign byte strings with OpenSSL.
 * fromKeyFile() is the way to get a signer, and it returns one only after the file's mode and the
 * key's type and size have been checked, so sign() relies on a usable key. envelope() calls sign()
 * and packs the result with the payload as JSON. Copies of a signer share one key, which is freed
 * with the last of them.
 */
#include "service/jobs/update_signer.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <sys/stat.h>

namespace zoravi::service {
namespace {

const char* const KeyId = "zoravi-release-20261127";
constexpr int KeyBits = 2048;

}  // namespace

UpdateSigner::UpdateSigner(std::shared_ptr<EVP_PKEY> key)
    : m_key(std::move(key))
{
}

std::optional<UpdateSigner> UpdateSigner::fromKeyFile(const QString& path, QString* error)
{
    const auto fail = [error](const QString& text) {
        if (error)
            *error = text;
        return std::nullopt;
    };
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISREG(status.st_mode))
        return fail(QStringLiteral("the update signing key %1 is no readable file").arg(path));
    // Any group or other bit is enough to refuse: 0600 passes, 0640 does not.
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return fail(QStringLiteral("the update signing key %1 must be readable by its owner only (chmod 600)").arg(path));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > 64 * 1024)
        return fail(QStringLiteral("cannot read the update signing key %1").arg(path));
    QByteArray pem = file.readAll();
    // The BIO reads straight from pem without copying it, so the buffer must stay untouched until
    // parsing is done.
    BIO* bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    EVP_PKEY* read = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    // Wipes the key's text from memory before the result is tested, so this happens on a failed
    // parse too.
    OPENSSL_cleanse(pem.data(), size_t(pem.size()));
    if (!read)
        return fail(QStringLiteral("%1 holds no PEM private key").arg(path));
    // Takes ownership before the next check, so a key of the wrong kind is freed on that return as
    // well.
    std::shared_ptr<EVP_PKEY> key(read, EVP_PKEY_free);
    if (!EVP_PKEY_is_a(read, "RSA") || EVP_PKEY_get_bits(read) != KeyBits)
        return fail(QStringLiteral("the update signing key must be an RSA key of 2048 bits"));
    return UpdateSigner(std::move(key));
}

QByteArray UpdateSigner::sign(const QByteArray& bytes) const
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Belongs to the digest context and is freed with it; it must not be freed separately.
    EVP_PKEY_CTX* keyContext = nullptr;
    if (!context
        || EVP_DigestSignInit_ex(context.get(), &keyContext, "SHA256", nullptr, nullptr, m_key.get(), nullptr) != 1
        || EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PADDING) != 1)
        return {};
    QByteArray signature(EVP_PKEY_get_size(m_key.get()), '\0');
    // Holds the buffer's capacity on the way in and the signature's real length on the way out; a
    // 2048-bit key gives 256 bytes.
    size_t length = size_t(signature.size());
    if (EVP_DigestSign(context.get(), reinterpret_cast<uchar*>(signature.data()), &length,
                       reinterpret_cast<const uchar*>(bytes.constData()), size_t(bytes.size()))
        != 1)
        return {};
    signature.resize(qsizetype(length));
    return signature;
}

// The signature covers the raw payload, not its Base64 text. Base64 carries those bytes unchanged,
// so a verifier can check exactly what was signed without rebuilding the JSON.
QByteArray UpdateSigner::envelope(const QByteArray& payload) const
{
    const QByteArray signature = sign(payload);
    if (signature.isEmpty())
        return {};
    return QJsonDocument(QJsonObject { { "key_id", QLatin1String(KeyId) },
                                       { "payload", QString::fromLatin1(payload.toBase64()) },
                                       { "signature", QString::fromLatin1(signature.toBase64()) } })
        .toJson(QJsonDocument::Compact);
}

}  // namespace zoravi::service
