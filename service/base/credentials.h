// Secrets at rest on the service side: passwords as scrypt hashes with their own salt and cost, tokens as 32
// random bytes handed out once and kept only as their SHA-256.
#pragma once

#include <QByteArray>
#include <QString>

namespace zoravi::service {

struct ScryptCost {
    int log2N = 15;  // 32 MiB of memory with r = 8
    int r = 8;
    int p = 1;
};

// "scrypt$<log2N>$<r>$<p>$<salt base64>$<hash base64>"; empty when OpenSSL fails.
QString hashPassword(const QString& password, ScryptCost cost = {});
// Compares in constant time. False for a malformed stored hash or one with absurd costs.
bool verifyPassword(const QString& password, const QString& stored);

// A fresh token: 32 random bytes in unpadded base64url (43 characters). Empty when the generator fails.
QByteArray newToken();
// What the store keeps of a token: its SHA-256 as lower-case hex.
QString tokenHash(const QByteArray& token);

// A secret sealed so that only a holder of the token can open it: AES-256-GCM under a key derived from the token
// (HKDF-SHA256), with a fresh nonce and the token's hash as associated data; base64 text. Empty when OpenSSL fails.
// The store keeps the tokens a rotation handed out this way, for the holder of the rotated token to fetch again.
QString sealForHolder(const QByteArray& token, const QByteArray& secret);
// The secret, or empty when the text was not sealed for this token or was changed.
QByteArray openForHolder(const QByteArray& token, const QString& sealed);

}  // namespace zoravi::service
