// The RSA-2048 public key update manifests are verified with. The program carries one built in, as the hex text of
// an RSA public-key blob made from the build's key file; tests and tools make keys from PEM text.
#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <memory>
#include <optional>

typedef struct evp_pkey_st EVP_PKEY;

namespace zoravi::update {

class UpdateKey {
public:
    // Exactly 566 lower-case hex digits: the 24-byte header (magic "RSA1", 2048 bits, a 3-byte exponent, a
    // 256-byte modulus, no primes, little-endian), then the exponent and the modulus, big-endian. Anything else,
    // an even exponent or a modulus without its top bit, is refused.
    static std::optional<UpdateKey> fromBlobHex(QByteArrayView hex);
    // A PEM public key (or the public half of a PEM private key) of 2048 bits with a 3-byte exponent.
    static std::optional<UpdateKey> fromPem(const QByteArray& pem);

    // The blob hex text of this key, as fromBlobHex reads it.
    QByteArray blobHex() const;
    EVP_PKEY* key() const { return m_key.get(); }

private:
    explicit UpdateKey(std::shared_ptr<EVP_PKEY> key);
    std::shared_ptr<EVP_PKEY> m_key;
};

// The key this build was made with. A blob that does not parse leaves it empty, and nothing verifies then.
const std::optional<UpdateKey>& builtInUpdateKey();

}  // namespace zoravi::update
