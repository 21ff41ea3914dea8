/*
 * Keeps a release and the signed envelope it came from side by side in one folder, and reads them
 * back only as a matching pair. Reading is capped in size, verifies the envelope with the key,
 * parses its payload and compares the result with the plain JSON record. The signed copy decides:
 * a record that differs in one field makes the folder count as holding no release.
 */
#include "update/release_folder.h"

#include "update/envelope.h"

#include <QFile>
#include <QJsonDocument>
#include <QSaveFile>

namespace zoravi::update {
namespace {

// The bytes go to a temporary file that commit() renames over the path. Returning earlier discards
// that file and leaves an existing target as it was.
bool writeAtomically(const QString& path, const QByteArray& bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (file.write(bytes) != bytes.size())
        return false;
    return file.commit();
}

}  // namespace

std::optional<QByteArray> readSmallFile(const QString& path, qsizetype maxBytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // One byte more than allowed tells a file that is too large from one that fits, whatever its size claims.
    QByteArray bytes = file.read(maxBytes + 1);
    if (file.error() != QFileDevice::NoError || bytes.size() > maxBytes)
        return std::nullopt;
    return bytes;
}

bool writeReleaseRecords(const QString& folder, const Release& release, const QByteArray& envelope)
{
    const QByteArray json = QJsonDocument(releaseJson(release)).toJson(QJsonDocument::Indented);
    // && stops after a failed envelope write, so release.json is then not written.
    return writeAtomically(folder + u'/' + ReleaseEnvelopeName, envelope)
        && writeAtomically(folder + u'/' + ReleaseJsonName, json);
}

std::optional<Release> verifiedReleaseOf(const QString& folder)
{
    const std::optional<UpdateKey>& key = builtInUpdateKey();
    return key ? verifiedReleaseOf(folder, *key) : std::nullopt;
}

std::optional<Release> verifiedReleaseOf(const QString& folder, const UpdateKey& key)
{
    const std::optional<QByteArray> envelope = readSmallFile(folder + u'/' + ReleaseEnvelopeName, MaxEnvelopeBytes);
    if (!envelope)
        return std::nullopt;
    const QByteArray payload = verifyEnvelope(*envelope, key);
    if (payload.isEmpty())
        return std::nullopt;
    std::optional<Release> signedRelease = parseRelease(payload);
    if (!signedRelease)
        return std::nullopt;
    const std::optional<QByteArray> json = readSmallFile(folder + u'/' + ReleaseJsonName, MaxReleaseJsonBytes);
    if (!json)
        return std::nullopt;
    const std::optional<Release> recorded = parseRelease(*json);
    // The defaulted comparison covers all eight fields, notes and address included.
    if (!recorded || *recorded != *signedRelease)
        return std::nullopt;
    return signedRelease;
}

}  // namespace zoravi::update
