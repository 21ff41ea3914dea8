/*
 * Derives the updater's paths from a single root, which Qt's test mode moves as a whole, and turns
 * a file's SHA-256 into text.
 */
#include "update/update_paths.h"

#include "platform/running_sha256.h"

#include <QFile>
#include <QStandardPaths>

namespace zoravi::update {

QString updatesRoot()
{
    if (QStandardPaths::isTestModeEnabled())
        return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + QStringLiteral("/update-tests");
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/KorvexZoravi/updates");
}

QString activeReleasePath()
{
    return updatesRoot() + QStringLiteral("/active.json");
}

QString releasesFolder()
{
    return updatesRoot() + QStringLiteral("/releases");
}

QString sha256File(const QString& path)
{
    const std::optional<QByteArray> digest = platform::RunningSha256::hashFile(path);
    // A failed read becomes an empty string, which cannot be mistaken for a real digest of 64
    // digits.
    return digest ? QString::fromLatin1(digest->toHex()) : QString();
}

}  // namespace zoravi::update
