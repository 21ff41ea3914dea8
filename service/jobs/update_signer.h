// Signs the update manifest for the service: the RSA-2048 private key given at its start ("serve --update-key"),
// RSA PKCS#1 v1.5 over SHA-256 of the payload bytes, wrapped in the envelope the program verifies.
#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

typedef struct evp_pkey_st EVP_PKEY;

namespace zoravi::service {

class UpdateSigner {
public:
    // The key file must be a regular file that only its owner may read or write, holding an RSA private key of
    // 2048 bits. nullopt with *error otherwise.
    static std::optional<UpdateSigner> fromKeyFile(const QString& path, QString* error);

    // The 256-byte signature of the bytes; empty when signing fails.
    QByteArray sign(const QByteArray& bytes) const;
    // {"key_id", "payload", "signature"}, both in standard Base64; empty when signing fails.
    QByteArray envelope(const QByteArray& payload) const;

private:
    explicit UpdateSigner(std::shared_ptr<EVP_PKEY> key);
    std::shared_ptr<EVP_PKEY> m_key;
};

}  // namespace zoravi::service
