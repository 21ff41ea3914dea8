/*
 * Encrypts and authenticates with AES-256-GCM. sealInto and openInto do the work on the caller's
 * buffers; seal and open wrap them for byte arrays that carry the tag at the end. Both directions
 * run the same sequence: check sizes, set up the cipher, feed the associated data, then the body,
 * then finish with the tag. The nonce comes from the caller, who must never use one twice with the
 * same key, because GCM loses its protection then.
 */
#include "platform/aead.h"

#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <memory>

namespace zoravi::platform::aead {
namespace {

struct ContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter>;

const unsigned char* bytesOf(QByteArrayView view)
{
    return reinterpret_cast<const unsigned char*>(view.data());
}

bool validSizes(QByteArrayView key, QByteArrayView nonce, std::size_t size, QByteArrayView associatedData)
{
    // OpenSSL gets bare pointers for key and nonce and reads 32 and 12 bytes from them, so the
    // lengths must match exactly. The upper limits protect the later casts to int: a size of
    // 3221225472 would turn negative.
    return key.size() == KeySize && nonce.size() == NonceSize && size <= std::size_t(INT_MAX)
        && associatedData.size() <= INT_MAX;
}

// EVP takes int lengths; the sizes were checked by validSizes.
bool addAssociatedData(EVP_CIPHER_CTX* context, QByteArrayView associatedData, bool encrypt)
{
    // A null output pointer marks the input as associated data, which is authenticated but not
    // encrypted. It has to be fed before the body. Leaving out an empty view gives the same tag as
    // feeding zero bytes.
    if (associatedData.isEmpty())
        return true;
    int written = 0;
    const int size = int(associatedData.size());
    return encrypt ? EVP_EncryptUpdate(context, nullptr, &written, bytesOf(associatedData), size) == 1
                   : EVP_DecryptUpdate(context, nullptr, &written, bytesOf(associatedData), size) == 1;
}

}  // namespace

bool sealInto(QByteArrayView key, QByteArrayView nonce, const std::uint8_t* plaintext, std::size_t size,
              QByteArrayView associatedData, std::uint8_t* out, std::uint8_t tag[TagSize])
{
    const auto failed = [&] {
        // When encrypting in place, out is also the plaintext, so a failure wipes the caller's
        // input as well.
        if (out && size)
            std::memset(out, 0, size);
        return false;
    };
    if (!validSizes(key, nonce, size, associatedData) || (size && (!plaintext || !out)) || !tag)
        return failed();
    Context context(EVP_CIPHER_CTX_new());
    // The nonce length can be set only once a cipher is chosen, and must be set before the nonce
    // is read; hence two init calls, the first without key or nonce.
    if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, NonceSize, nullptr) != 1
        || EVP_EncryptInit_ex(context.get(), nullptr, nullptr, bytesOf(key), bytesOf(nonce)) != 1
        || !addAssociatedData(context.get(), associatedData, true))
        return failed();
    int written = 0;
    if (size && EVP_EncryptUpdate(context.get(), out, &written, plaintext, int(size)) != 1)
        return failed();
    int finalWritten = 0;
    // GCM yields as many bytes as it takes in, so the final call must add none. The tag can be
    // fetched only after that call.
    if (std::size_t(written) != size || EVP_EncryptFinal_ex(context.get(), out + written, &finalWritten) != 1
        || finalWritten != 0
        || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, TagSize, tag) != 1)
        return failed();
    return true;
}

bool openInto(QByteArrayView key, QByteArrayView nonce, const std::uint8_t* ciphertext, std::size_t size,
              QByteArrayView associatedData, const std::uint8_t tag[TagSize], std::uint8_t* out)
{
    const auto failed = [&] {
        if (out && size)
            std::memset(out, 0, size);
        return false;
    };
    if (!validSizes(key, nonce, size, associatedData) || (size && (!ciphertext || !out)) || !tag)
        return failed();
    Context context(EVP_CIPHER_CTX_new());
    if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, NonceSize, nullptr) != 1
        || EVP_DecryptInit_ex(context.get(), nullptr, nullptr, bytesOf(key), bytesOf(nonce)) != 1
        || !addAssociatedData(context.get(), associatedData, false))
        return failed();
    int written = 0;
    // Decrypted bytes reach out before the tag has been checked, so each later error has to leave
    // through failed().
    if (size && EVP_DecryptUpdate(context.get(), out, &written, ciphertext, int(size)) != 1)
        return failed();
    // EVP wants a writable tag buffer.
    std::uint8_t expected[TagSize];
    std::memcpy(expected, tag, TagSize);
    int finalWritten = 0;
    // The expected tag must be set before the final call, since that call does the comparison.
    if (std::size_t(written) != size
        || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, TagSize, expected) != 1
        || EVP_DecryptFinal_ex(context.get(), out + written, &finalWritten) != 1 || finalWritten != 0)
        return failed();
    return true;
}

QByteArray seal(QByteArrayView key, QByteArrayView nonce, QByteArrayView plaintext, QByteArrayView associatedData)
{
    // Subtracting on the constant's side keeps the check itself from overflowing. Even an empty
    // plaintext seals to 16 bytes, so an empty result can only mean failure.
    if (plaintext.size() > INT_MAX - TagSize)
        return {};
    QByteArray sealed(plaintext.size() + TagSize, Qt::Uninitialized);
    auto* out = reinterpret_cast<std::uint8_t*>(sealed.data());
    if (!sealInto(key, nonce, reinterpret_cast<const std::uint8_t*>(plaintext.data()), std::size_t(plaintext.size()),
                  associatedData, out, out + plaintext.size()))
        return {};
    return sealed;
}

std::optional<QByteArray> open(QByteArrayView key, QByteArrayView nonce, QByteArrayView sealed,
                               QByteArrayView associatedData)
{
    if (sealed.size() < TagSize)
        return std::nullopt;
    // 116 sealed bytes are 100 of ciphertext and a tag starting at in + 100. Exactly 16 bytes are
    // valid and open to an empty array, which is why failure needs nullopt.
    const qsizetype size = sealed.size() - TagSize;
    QByteArray plain(size, Qt::Uninitialized);
    const auto* in = reinterpret_cast<const std::uint8_t*>(sealed.data());
    if (!openInto(key, nonce, in, std::size_t(size), associatedData, in + size,
                  reinterpret_cast<std::uint8_t*>(plain.data())))
        return std::nullopt;
    return plain;
}

}  // namespace zoravi::platform::aead
