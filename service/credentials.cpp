/*
 * Turns passwords into scrypt records, checks passwords against them, and makes random tokens with
 * a digest to go with them. Each record carries its own costs and salt, so verifyPassword can
 * repeat the derivation even after the cost passed to hashPassword has changed. Failures of the
 * random source or of scrypt come back as empty values, which callers must test for.
 */
#include "service/credentials.h"

#include <QCryptographicHash>
#include <QStringList>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace zoravi::service {
namespace {

constexpr int SaltBytes = 16;
// verifyPassword demands exactly this length, so changing it makes existing records fail; the salt
// length can change freely.
constexpr int HashBytes = 32;

QByteArray scrypt(const QByteArray& password, const QByteArray& salt, ScryptCost cost)
{
    QByteArray out(HashBytes, '\0');
    // log2N = 15 gives N = 32768; with r = 8 and p = 1 the limit below is 32 MiB plus the 16 MiB
    // margin. OpenSSL fails the call when the limit is too small.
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

QString hashPassword(const QString& password, ScryptCost cost)
{
    QByteArray salt(SaltBytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), SaltBytes) != 1)
        return {};
    QByteArray utf8 = password.toUtf8();
    const QByteArray hash = scrypt(utf8, salt, cost);
    // Wiped before the result is tested, so the failure path leaves no copy of the password here
    // either.
    OPENSSL_cleanse(utf8.data(), std::size_t(utf8.size()));
    if (hash.isEmpty())
        return {};
    // Base64 never contains '$', so splitting on it yields exactly six fields.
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
    const QByteArray salt = QByteArray::fromBase64(fields[4].toLatin1());
    const QByteArray expected = QByteArray::fromBase64(fields[5].toLatin1());
    // fromBase64 skips invalid characters by default, so a damaged field can decode to fewer
    // bytes.
    if (salt.isEmpty() || expected.size() != HashBytes)
        return false;
    QByteArray utf8 = password.toUtf8();
    const QByteArray actual = scrypt(utf8, salt, cost);
    OPENSSL_cleanse(utf8.data(), std::size_t(utf8.size()));
    // The size test catches a failed derivation, whose result is empty, before 32 bytes are
    // compared. CRYPTO_memcmp takes the same time wherever the first difference lies.
    return actual.size() == HashBytes && CRYPTO_memcmp(actual.constData(), expected.constData(), HashBytes) == 0;
}

// 32 random bytes become 43 URL-safe characters without padding.
QByteArray newToken()
{
    QByteArray bytes(32, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), int(bytes.size())) != 1)
        return {};
    const QByteArray token = bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    OPENSSL_cleanse(bytes.data(), std::size_t(bytes.size()));
    return token;
}

// Hashes the token's text, not its decoded bytes. There is no salt, so the same token gives the
// same 64 hex digits and can be looked up by them.
QString tokenHash(const QByteArray& token)
{
    return QString::fromLatin1(QCryptographicHash::hash(token, QCryptographicHash::Sha256).toHex());
}

}  // namespace zoravi::service
