// The version dialog's glue around the updater's readers: the manifest answer (status, transport outcome and a
// body of at most one byte past the cap) decided into a release on offer, no release or a text; and the check of
// a downloaded package file against a release's size and digest. The first byte picks the status and transport
// outcome and how the package's release is made; the rest is the body, written as the package too.
#include "fuzz_driver.h"

#include "platform/running_sha256.h"
#include "update/manifest_reply.h"
#include "update/package_check.h"
#include "update/update_key.h"

#include <QFile>

#include <cstdlib>

using namespace zoravi;

namespace {

const int ManifestStatuses[] = { 200, 404, 0, 500, 302, 204 };

}  // namespace

ZORAVI_FUZZ_SEEDS(update_dialog)
{
    const QByteArray envelope = R"({"key_id":"zoravi-release-20261127","payload":"e30=","signature":"AAAA"})";
    return { QByteArray(1, 0) + envelope, QByteArray(1, 1) + envelope, QByteArray(1, 2) + "{}",
             QByteArray(1, 0x40) + "PK\x03\x04 package", QByteArray(1, char(0x80)) + QByteArray(20000, 'z') };
}

ZORAVI_FUZZ_TARGET(update_dialog)(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const int status = ManifestStatuses[data[0] % std::size(ManifestStatuses)];
    const bool transportOk = (data[0] & 0x08) == 0;
    // The dialog never keeps more than one byte past the cap.
    const QByteArray body(reinterpret_cast<const char*>(data + 1),
                          qsizetype(std::min<std::size_t>(size - 1, update::MaxManifestBytes + 1)));

    const update::ManifestReply reply = update::readManifestReply(status, transportOk, body, update::builtInUpdateKey());
    if (reply.noRelease != (status == 404))
        std::abort();
    if (reply.noRelease && (reply.release || !reply.error.isEmpty()))
        std::abort();
    // Nothing the fuzzer makes carries a signature of the built-in key.
    if (reply.release || !reply.envelope.isEmpty())
        std::abort();
    if (!reply.noRelease && reply.error.isEmpty())
        std::abort();

    // The package check: the same bytes as the downloaded file, against a release of the right or a wrong size
    // and the right or a wrong digest.
    const QString path = fuzz::scratchPath(QStringLiteral("package.zip"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(body) != body.size())
        return 0;
    file.close();
    update::Release release;
    const bool rightSize = (data[0] & 0x40) == 0;
    const bool rightDigest = (data[0] & 0x80) == 0;
    release.bytes = body.size() + (rightSize ? 0 : 1);
    const QByteArray digest = platform::RunningSha256::hash(body).toHex();
    release.sha256 = rightDigest ? QString::fromLatin1(digest) : QString(64, u'0');
    const update::PackageCheck check = update::checkPackage(path, release);
    const bool verified = rightSize && (rightDigest || digest == QByteArray(64, '0'));
    if ((check == update::PackageCheck::Verified) != verified)
        std::abort();
    if (!rightSize && check != update::PackageCheck::Incomplete)
        std::abort();
    return 0;
}
