/*
 * Turns an envelope body into verified payload bytes. verifyEnvelope first applies the cheap tests
 * (size, JSON shape, key id), then decodes both Base64 fields, and only then runs the RSA check
 * through OpenSSL. Each failure ends in the same empty result.
 */
#include "update/envelope.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>

namespace zoravi::update {
namespace {

// Standard Base64, and only its canonical form: no character outside the alphabet, no white space, padding present
// and unused bits zero. Anything else decodes to nothing.
QByteArray strictBase64(const QJsonValue& value)
{
    if (!value.isString())
        return {};
    const QByteArray text = value.toString().toLatin1();
    const QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(text, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    // Encoding again exposes a second spelling of the same bytes: "QQ==" and "QR==" both stand for
    // the byte "A", but only "QQ==" comes back unchanged.
    if (!decoded || decoded.decoded.toBase64(QByteArray::Base64Encoding) != text)
        return {};
    return decoded.decoded;
}

bool signatureMatches(const QByteArray& payload, const QByteArray& signature, EVP_PKEY* key)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX* keyContext = nullptr;
    // The digest context owns keyContext, so it is not freed here; it exists only after this call,
    // which is why the padding is set afterwards.
    if (!context || EVP_DigestVerifyInit_ex(context.get(), &keyContext, "SHA256", nullptr, nullptr, key, nullptr) != 1)
        return false;
    if (EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PADDING) != 1)
        return false;
    // OpenSSL returns 0 for a mismatch and may return a negative value for other errors, so only
    // an exact 1 counts as a match.
    return EVP_DigestVerify(context.get(), reinterpret_cast<const uchar*>(signature.constData()),
                            size_t(signature.size()), reinterpret_cast<const uchar*>(payload.constData()),
                            size_t(payload.size()))
        == 1;
}

}  // namespace

QByteArray verifyEnvelope(const QByteArray& body)
{
    const std::optional<UpdateKey>& key = builtInUpdateKey();
    return key ? verifyEnvelope(body, *key) : QByteArray();
}

QByteArray verifyEnvelope(const QByteArray& body, const UpdateKey& key)
{
    if (body.size() > MaxEnvelopeBytes)
        return {};
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return {};
    const QJsonObject envelope = document.object();
    if (envelope.value(QLatin1String("key_id")).toString() != UpdateKeyId)
        return {};
    const QByteArray payload = strictBase64(envelope.value(QLatin1String("payload")));
    const QByteArray signature = strictBase64(envelope.value(QLatin1String("signature")));
    // A failed Base64 decoding arrives here as an empty array and is caught by the payload's empty
    // test or the signature's length test.
    if (payload.isEmpty() || payload.size() > MaxPayloadBytes || signature.size() != SignatureBytes)
        return {};
    // The signature covers the decoded payload bytes, never their Base64 text.
    if (!key.key() || !signatureMatches(payload, signature, key.key()))
        return {};
    return payload;
}

}  // namespace zoravi::update
