/*
 * Hashes bytes with OpenSSL's EVP interface and returns the digest as hex, either in one call for
 * a contiguous block or by feeding pieces into one running context, so that they need not be
 * joined in memory first.
 */
#include "platform/md5_digest.h"

#include <openssl/evp.h>

#include <memory>

namespace zoravi::platform {

QByteArray md5Hex(QByteArrayView bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), std::size_t(bytes.size()), digest, &length, EVP_md5(), nullptr) != 1)
        return {};
    return QByteArray(reinterpret_cast<const char*>(digest), qsizetype(length)).toHex();
}

QByteArray md5Hex(const QList<QByteArray>& pieces)
{
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1)
        return {};
    // The borders between pieces leave no trace: "ab" then "c" hashes like "abc".
    for (const QByteArray& piece : pieces)
        if (EVP_DigestUpdate(context.get(), piece.constData(), std::size_t(piece.size())) != 1)
            return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
        return {};
    return QByteArray(reinterpret_cast<const char*>(digest), qsizetype(length)).toHex();
}

}  // namespace zoravi::platform
