// The signed manifest envelope: {"key_id", "payload", "signature"}, the payload and the signature in strict
// standard Base64, the signature RSA PKCS#1 v1.5 over the SHA-256 of the decoded payload bytes.
#pragma once

#include "update/update_key.h"

#include <QByteArray>
#include <QLatin1StringView>

namespace zoravi::update {

inline constexpr qsizetype MaxEnvelopeBytes = 16384;
inline constexpr qsizetype MaxPayloadBytes = 8192;
inline constexpr qsizetype SignatureBytes = 256;
inline constexpr QLatin1StringView UpdateKeyId("zoravi-release-20261127");

// The verified payload bytes, or empty for every kind of failure (no reason is given).
QByteArray verifyEnvelope(const QByteArray& body);
QByteArray verifyEnvelope(const QByteArray& body, const UpdateKey& key);

}  // namespace zoravi::update
