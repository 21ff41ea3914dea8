/*
 * Converts an RSA-2048 public key between blob hex, PEM text and an OpenSSL key object. Both
 * readers reduce their input to a 3-byte exponent and a 256-byte modulus, then rebuild a
 * public-only key through rsaKey; blobHex takes the same two numbers back out through bignumBytes.
 * A failure is reported as an empty optional or an empty byte array. The built-in key is parsed
 * from compile-time text on first use and shared from then on.
 */
#include "update/update_key.h"


#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <array>

namespace zoravi::update {
namespace {

constexpr int HeaderBytes = 24;
constexpr int ExponentBytes = 3;
constexpr int ModulusBytes = 256;
// 24 + 3 + 256 = 283 bytes, which makes the 566 hex digits fromBlobHex insists on.
constexpr int BlobBytes = HeaderBytes + ExponentBytes + ModulusBytes;
constexpr quint32 PublicMagic = 0x31415352;  // "RSA1"
constexpr quint32 KeyBits = 2048;

// Each byte is widened before its shift, since shifting a promoted uchar of 0x80 or more by 24
// would overflow a signed int. The bytes 52 53 41 31 give 0x31415352.
quint32 littleEndian32(const uchar* bytes)
{
    return quint32(bytes[0]) | quint32(bytes[1]) << 8 | quint32(bytes[2]) << 16 | quint32(bytes[3]) << 24;
}

struct BignumFree {
    void operator()(BIGNUM* number) const { BN_free(number); }
};
using Bignum = std::unique_ptr<BIGNUM, BignumFree>;

// Both inputs are big-endian. A failure at any step leaves key null, which is the one thing tested
// at the end; the OpenSSL free functions accept null, so the cleanup runs the same way on each
// path.
std::shared_ptr<EVP_PKEY> rsaKey(const uchar* exponent, int exponentBytes, const uchar* modulus, int modulusBytes)
{
    Bignum n(BN_bin2bn(modulus, modulusBytes, nullptr));
    Bignum e(BN_bin2bn(exponent, exponentBytes, nullptr));
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    if (n && e && builder && OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_N, n.get())
        && OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_E, e.get()))
        params = OSSL_PARAM_BLD_to_param(builder);
    EVP_PKEY* key = nullptr;
    if (params) {
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        if (context && EVP_PKEY_fromdata_init(context) > 0)
            EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params);
        EVP_PKEY_CTX_free(context);
    }
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(builder);
    if (!key)
        return {};
    return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// Reads one number of the key as exactly width big-endian bytes. BN_num_bytes does not count
// leading zeros, so exponent 65537 (01 00 01) passes for width 3, while exponent 3 needs one byte
// and yields an empty result.
QByteArray bignumBytes(EVP_PKEY* key, const char* name, int width)
{
    BIGNUM* number = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &number) != 1)
        return {};
    Bignum owned(number);
    if (BN_num_bytes(number) != width)
        return {};
    QByteArray bytes(width, '\0');
    BN_bn2binpad(number, reinterpret_cast<uchar*>(bytes.data()), width);
    return bytes;
}

}  // namespace

UpdateKey::UpdateKey(std::shared_ptr<EVP_PKEY> key)
    : m_key(std::move(key))
{
}

std::optional<UpdateKey> UpdateKey::fromBlobHex(QByteArrayView hex)
{
    if (hex.size() != 2 * BlobBytes)
        return std::nullopt;
    // QByteArray::fromHex skips characters that are not hex digits and takes upper case too, so
    // the strict alphabet has to be enforced before decoding.
    for (const char c : hex) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return std::nullopt;
    }
    const QByteArray blob = QByteArray::fromHex(hex.toByteArray());
    if (blob.size() != BlobBytes)
        return std::nullopt;
    const auto* bytes = reinterpret_cast<const uchar*>(blob.constData());
    if (littleEndian32(bytes) != PublicMagic || littleEndian32(bytes + 4) != KeyBits
        || littleEndian32(bytes + 8) != ExponentBytes || littleEndian32(bytes + 12) != ModulusBytes
        || littleEndian32(bytes + 16) != 0 || littleEndian32(bytes + 20) != 0)
        return std::nullopt;
    const uchar* exponent = bytes + HeaderBytes;
    const uchar* modulus = exponent + ExponentBytes;
    // A minimal odd exponent above 1 and a modulus of the full 2048 bits.
    if (exponent[0] == 0 || (exponent[ExponentBytes - 1] & 1) == 0 || (modulus[0] & 0x80) == 0)
        return std::nullopt;
    std::shared_ptr<EVP_PKEY> key = rsaKey(exponent, ExponentBytes, modulus, ModulusBytes);
    if (!key)
        return std::nullopt;
    return UpdateKey(std::move(key));
}

std::optional<UpdateKey> UpdateKey::fromPem(const QByteArray& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    if (!bio)
        return std::nullopt;
    EVP_PKEY* read = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    if (!read) {
        // The first attempt has consumed the buffer, so it is rewound before the same text is
        // tried as a private key.
        BIO_reset(bio);
        read = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    }
    BIO_free(bio);
    if (!read)
        return std::nullopt;
    std::shared_ptr<EVP_PKEY> full(read, EVP_PKEY_free);
    if (!EVP_PKEY_is_a(read, "RSA") || EVP_PKEY_get_bits(read) != int(KeyBits))
        return std::nullopt;
    // Only the public half is kept, through the same path the built-in blob takes.
    const QByteArray exponent = bignumBytes(read, OSSL_PKEY_PARAM_RSA_E, ExponentBytes);
    const QByteArray modulus = bignumBytes(read, OSSL_PKEY_PARAM_RSA_N, ModulusBytes);
    if (exponent.isEmpty() || modulus.isEmpty())
        return std::nullopt;
    std::shared_ptr<EVP_PKEY> key = rsaKey(reinterpret_cast<const uchar*>(exponent.constData()), ExponentBytes,
                                           reinterpret_cast<const uchar*>(modulus.constData()), ModulusBytes);
    if (!key)
        return std::nullopt;
    return UpdateKey(std::move(key));
}

QByteArray UpdateKey::blobHex() const
{
    const QByteArray exponent = bignumBytes(m_key.get(), OSSL_PKEY_PARAM_RSA_E, ExponentBytes);
    const QByteArray modulus = bignumBytes(m_key.get(), OSSL_PKEY_PARAM_RSA_N, ModulusBytes);
    if (exponent.isEmpty() || modulus.isEmpty())
        return {};
    QByteArray header(HeaderBytes, '\0');
    // Four fields fill the first 16 bytes; the last 8 keep the zeros of the fill, which
    // fromBlobHex checks for. KeyBits, 0x800, is stored as 00 08 00 00.
    const std::array<quint32, 4> fields { PublicMagic, KeyBits, quint32(ExponentBytes), quint32(ModulusBytes) };
    for (size_t i = 0; i < fields.size(); ++i) {
        for (int b = 0; b < 4; ++b)
            header[int(i) * 4 + b] = char((fields[i] >> (8 * b)) & 0xff);
    }
    return (header + exponent + modulus).toHex();
}

const std::optional<UpdateKey>& builtInUpdateKey()
{
    // A function-local static is initialised once, even when several threads call at the same
    // time, and the returned reference stays valid while the program runs.
    static const std::optional<UpdateKey> key = UpdateKey::fromBlobHex(ZORAVI_UPDATE_KEY_BLOB);
    return key;
}

}  // namespace zoravi::update
