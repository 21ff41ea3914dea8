#include "update/update_paths.h"

#include <QCryptographicHash>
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
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file) || file.error() != QFileDevice::NoError)
        return {};
    return QString::fromLatin1(hash.result().toHex());
}

}  // namespace zoravi::update
