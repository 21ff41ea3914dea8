// AES-256-GCM sealing with associated data (OpenSSL EVP), one cipher context per call. Used for the stored
// session, the transfer links' frames and anything else that must be both secret and tamper-evident.
#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace zoravi::platform::aead {

inline constexpr int KeySize = 32;
inline constexpr int NonceSize = 12;
inline constexpr int TagSize = 16;

// Encrypts size bytes of plaintext into out (size bytes; may be the same buffer) and writes the 16-byte tag.
// False on any failure (wrong key or nonce length is the caller's fault and also fails); out is then zeroed.
bool sealInto(QByteArrayView key, QByteArrayView nonce, const std::uint8_t* plaintext, std::size_t size,
              QByteArrayView associatedData, std::uint8_t* out, std::uint8_t tag[TagSize]);

// Decrypts size bytes of ciphertext into out (may be the same buffer) and checks the tag. False when the tag does
// not match the key, nonce, ciphertext and associated data; out is then zeroed, so no unverified byte escapes.
bool openInto(QByteArrayView key, QByteArrayView nonce, const std::uint8_t* ciphertext, std::size_t size,
              QByteArrayView associatedData, const std::uint8_t tag[TagSize], std::uint8_t* out);

// Ciphertext followed by the tag (plaintext size + 16 bytes); empty on failure.
QByteArray seal(QByteArrayView key, QByteArrayView nonce, QByteArrayView plaintext, QByteArrayView associatedData);

// The plaintext of ciphertext-followed-by-tag; nullopt when it is shorter than a tag or does not verify.
std::optional<QByteArray> open(QByteArrayView key, QByteArrayView nonce, QByteArrayView sealed,
                               QByteArrayView associatedData);

}  // namespace zoravi::platform::aead
