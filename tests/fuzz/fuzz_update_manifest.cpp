// The update manifest as the program reads it from the network: the signed envelope (JSON, strict Base64, the
// signature check with the built-in key) and the release payload it carries; also the key blob reader.
#include "fuzz_driver.h"

#include "update/envelope.h"
#include "update/release.h"
#include "update/update_key.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstdlib>

using namespace zoravi;

ZORAVI_FUZZ_SEEDS(update_manifest)
{
    // The bare payload is a seed of its own because the target hands its input straight to
    // parseRelease; inside the envelope it would be hidden behind the signature check. The
    // revision is written as a double, which holds its twelve digits exactly.
    const QByteArray payload = QJsonDocument(QJsonObject {
                                                 { "schema", 1 },
                                                 { "platform", "windows-x64" },
                                                 { "revision", 202612070343.0 },
                                                 { "bytes", 1048576 },
                                                 { "version", "版本1.0.6" },
                                                 { "sha256", QString(64, u'a') },
                                                 { "exe_sha256", QString(64, u'B') },
                                                 { "executable", "native/build/account-login/KorvexZoravi-1.exe" },
                                                 { "notes", "说明" },
                                                 { "url", "http://127.0.0.1:47800/desktop-updates/z.zip" },
                                             })
                                   .toJson(QJsonDocument::Compact);
    // The signature is 256 equal bytes in valid Base64, a filler that the target expects
    // verifyEnvelope to refuse.
    const QByteArray envelope =
        QJsonDocument(QJsonObject { { "key_id", "zoravi-release-20261127" },
                                    { "payload", QString::fromLatin1(payload.toBase64()) },
                                    { "signature", QString::fromLatin1(QByteArray(256, '\x5a').toBase64()) } })
            .toJson(QJsonDocument::Compact);
    // The built-in key is optional; without one, a run of 566 letters stands in so that the key
    // reader still gets a seed.
    const std::optional<update::UpdateKey>& key = update::builtInUpdateKey();
    return { payload, envelope, key ? key->blobHex() : QByteArray(566, 'a') };
}

ZORAVI_FUZZ_TARGET(update_manifest)(const std::uint8_t* data, std::size_t size)
{
    // The same bytes go to all three readers in turn, with no selector byte, so each seed is also
    // a malformed input for the others.
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    // Nothing made by the fuzzer carries a signature of the built-in key.
    if (!update::verifyEnvelope(bytes).isEmpty())
        std::abort();
    QString error;
    const std::optional<update::Release> release = update::parseRelease(bytes, &error);
    // Success must leave the error null, not merely empty, while a refusal must give a text. The
    // seed's revision 202612070343 lies above the lower bound checked here.
    if (release && (!error.isNull() || release->sha256.size() != 64 || release->bytes < 1 || release->revision < 202611270320))
        std::abort();
    if (!release && error.isEmpty())
        std::abort();
    // A blob that is accepted must be written back byte for byte, so a reader that quietly changed
    // letter case or dropped blanks would abort here.
    if (const std::optional<update::UpdateKey> key = update::UpdateKey::fromBlobHex(bytes); key && key->blobHex() != bytes)
        std::abort();
    return 0;
}
