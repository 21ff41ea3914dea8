/*
 * Hashes passwords, makes random tokens and seals secrets under a key derived from a token.
 * hashPassword writes salt and cost into its text, and verifyPassword reads them back and runs the
 * same scrypt step, so texts made at different costs verify side by side. sealForHolder and
 * openForHolder must agree on the derived key, on the token's hash as associated data, and on the
 * byte layout of nonce, ciphertext, tag. Failures come back as empty or false values.
 */
#include "service/base/credentials.h"

#include <QCryptographicHash>
#include <QStringList>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <memory>

namespace zoravi::service {
namespace {

constexpr int SaltBytes = 16;
constexpr int HashBytes = 32;
constexpr int KeyBytes = 32;
// GCM's default nonce length, which is why neither sealing nor opening sets a length on the cipher
// context.
constexpr int NonceBytes = 12;
constexpr int TagBytes = 16;

// The sealing key of a token: HKDF-SHA256 of the token with a label of its own.
QByteArray holderKey(const QByteArray& token)
{
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                       &EVP_PKEY_CTX_free);
    // Part of the key derivation: with a different label, texts sealed earlier no longer open.
    static const QByteArray info("zoravi-service rotated token successor v1");
    QByteArray key(KeyBytes, '\0');
    // Goes in as the room in key and comes back as the bytes written, hence the check at the end
    // of the chain.
    std::size_t length = std::size_t(key.size());
    if (!context || EVP_PKEY_derive_init(context.get()) != 1
        || EVP_PKEY_CTX_set_hkdf_md(context.get(), EVP_sha256()) != 1
        || EVP_PKEY_CTX_set1_hkdf_key(context.get(), reinterpret_cast<const unsigned char*>(token.constData()),
                                      int(token.size()))
            != 1
        || EVP_PKEY_CTX_add1_hkdf_info(context.get(), reinterpret_cast<const unsigned char*>(info.constData()),
                                       int(info.size()))
            != 1
        || EVP_PKEY_derive(context.get(), reinterpret_cast<unsigned char*>(key.data()), &length) != 1
        || length != std::size_t(KeyBytes)) {
        // A derivation that fails late may have written key bytes already. Callers recognise the
        // failure by the empty key.
        OPENSSL_cleanse(key.data(), std::size_t(key.size()));
        return {};
    }
    return key;
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

QByteArray scrypt(const QByteArray& password, const QByteArray& salt, ScryptCost cost)
{
    QByteArray out(HashBytes, '\0');
    // The shift needs log2N between 0 and 63. With the default cost, n is 32768 and the main table
    // takes 128 * 8 * 32768 bytes, 32 MiB; the limit below then comes to 48 MiB. OpenSSL refuses
    // to run when its need exceeds the limit.
    const quint64 n = quint64(1) << cost.log2N;
    // Room for the 128 * r * N bytes scrypt needs, plus a margin.
    const quint64 maxMemory = 128ull * quint64(cost.r) * n * quint64(cost.p) + (16ull << 20);
    if (EVP_PBE_scrypt(password.constData(), std::size_t(password.size()),
                       reinterpret_cast<const unsigned char*>(salt.constData()), std::size_t(salt.size()), n,
                       quint64(cost.r), quint64(cost.p), maxMemory, reinterpret_cast<unsigned char*>(out.data()),
                       std::size_t(out.size()))
        != 1)
        return {};
    return out;
}

}  // namespace

// The random salt makes two hashes of one password differ, so stored texts can only be checked
// with verifyPassword, not compared with each other.
QString hashPassword(const QString& password, ScryptCost cost)
{
    QByteArray salt(SaltBytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), SaltBytes) != 1)
        return {};
    QByteArray utf8 = password.toUtf8();
    const QByteArray hash = scrypt(utf8, salt, cost);
    OPENSSL_cleanse(utf8.data(), std::size_t(utf8.size()));
    if (hash.isEmpty())
        return {};
    // Neither decimal numbers nor base64 contain a dollar sign, so verifyPassword can split on it
    // and get six fields back. A default hash starts scrypt$15$8$1$, followed by 24 characters of
    // salt and 44 of hash.
    return QStringLiteral("scrypt$%1$%2$%3$%4$%5")
        .arg(cost.log2N)
        .arg(cost.r)
        .arg(cost.p)
        .arg(QString::fromLatin1(salt.toBase64()), QString::fromLatin1(hash.toBase64()));
}

bool verifyPassword(const QString& password, const QString& stored)
{
    const QStringList fields = stored.split(u'$');
    if (fields.size() != 6 || fields[0] != QLatin1String("scrypt"))
        return false;
    ScryptCost cost;
    bool ok1 = false, ok2 = false, ok3 = false;
    cost.log2N = fields[1].toInt(&ok1);
    cost.r = fields[2].toInt(&ok2);
    cost.p = fields[3].toInt(&ok3);
    // Costs come from our own store, but a damaged row must not ask for gigabytes.
    if (!ok1 || !ok2 || !ok3 || cost.log2N < 1 || cost.log2N > 20 || cost.r < 1 || cost.r > 32 || cost.p < 1
        || cost.p > 16)
        return false;
    // fromBase64 skips characters it does not know instead of failing, so damage shows only in the
    // decoded lengths tested below.
    const QByteArray salt = QByteArray::fromBase64(fields[4].toLatin1());
    const QByteArray expected = QByteArray::fromBase64(fields[5].toLatin1());
    if (salt.isEmpty() || expected.size() != HashBytes)
        return false;
    // Must be the same encoding hashPassword used, or correct passwords with non-ASCII characters
    // would fail.
    QByteArray utf8 = password.toUtf8();
    const QByteArray actual = scrypt(utf8, salt, cost);
    OPENSSL_cleanse(utf8.data(), std::size_t(utf8.size()));
    // A failed scrypt leaves actual empty; testing its size first makes that a mismatch and keeps
    // the comparison from reading past the end.
    return actual.size() == HashBytes && CRYPTO_memcmp(actual.constData(), expected.constData(), HashBytes) == 0;
}

QByteArray newToken()
{
    QByteArray bytes(32, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), int(bytes.size())) != 1)
        return {};
    // This alphabet needs no escaping in a URL. The encoded text itself is the token: hashing and
    // key derivation work on these characters, not on the raw bytes.
    const QByteArray token = bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    OPENSSL_cleanse(bytes.data(), std::size_t(bytes.size()));
    return token;
}

// Unsalted, so equal tokens give equal texts of 64 characters.
QString tokenHash(const QByteArray& token)
{
    return QString::fromLatin1(QCryptographicHash::hash(token, QCryptographicHash::Sha256).toHex());
}

QString sealForHolder(const QByteArray& token, const QByteArray& secret)
{
    QByteArray key = holderKey(token);
    // A 43-byte secret takes 12 + 43 + 16 = 71 bytes, which become 96 characters of base64.
    QByteArray sealed(NonceBytes + secret.size() + TagBytes, '\0');
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    const QByteArray associated = tokenHash(token).toLatin1();
    CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int length = 0;
    // The order matters: the nonce must be in place before the init reads it, the associated data
    // (null output) goes in before the secret, and the tag exists only after the final call. One
    // token always yields the same key, so each sealing needs a new nonce. GCM adds no padding,
    // hence the length check against the secret's size.
    const bool ok = !key.isEmpty() && context && RAND_bytes(out, NonceBytes) == 1
        && EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr,
                              reinterpret_cast<const unsigned char*>(key.constData()), out)
            == 1
        && EVP_EncryptUpdate(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(associated.constData()),
                             int(associated.size()))
            == 1
        && EVP_EncryptUpdate(context.get(), out + NonceBytes, &length,
                             reinterpret_cast<const unsigned char*>(secret.constData()), int(secret.size()))
            == 1
        && length == secret.size() && EVP_EncryptFinal_ex(context.get(), out + NonceBytes + length, &length) == 1
        && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, TagBytes, out + NonceBytes + secret.size()) == 1;
    OPENSSL_cleanse(key.data(), std::size_t(key.size()));
    return ok ? QString::fromLatin1(sealed.toBase64()) : QString();
}

QByteArray openForHolder(const QByteArray& token, const QString& sealed)
{
    QByteArray bytes = QByteArray::fromBase64(sealed.toLatin1());
    // Keeps secretBytes from going negative. Exactly 28 bytes would hold an empty secret, whose
    // result looks the same as a failure.
    if (bytes.size() < NonceBytes + TagBytes)
        return {};
    QByteArray key = holderKey(token);
    const qsizetype secretBytes = bytes.size() - NonceBytes - TagBytes;
    QByteArray secret(secretBytes, '\0');
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.constData());
    const QByteArray associated = tokenHash(token).toLatin1();
    QByteArray tag = bytes.right(TagBytes);
    CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int length = 0;
    // Mirrors the steps of sealForHolder. The tag is set before the final call because that call
    // compares it; another token changes both key and associated data, so the comparison fails.
    const bool ok = !key.isEmpty() && context
        && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr,
                              reinterpret_cast<const unsigned char*>(key.constData()), in)
            == 1
        && EVP_DecryptUpdate(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(associated.constData()),
                             int(associated.size()))
            == 1
        && EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(secret.data()), &length, in + NonceBytes,
                             int(secretBytes))
            == 1
        && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, TagBytes, tag.data()) == 1
        && EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(secret.data()) + length, &length) == 1;
    OPENSSL_cleanse(key.data(), std::size_t(key.size()));
    if (!ok) {
        // Decryption writes its output before the tag is checked, so after a failure this buffer
        // may hold unauthenticated plaintext that must not reach the caller.
        OPENSSL_cleanse(secret.data(), std::size_t(secret.size()));
        return {};
    }
    return secret;
}

}  // namespace zoravi::service
