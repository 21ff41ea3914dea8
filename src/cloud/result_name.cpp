#include "cloud/result_name.h"

#include "platform/path_identity.h"

#include <QDir>
#include <QFileInfo>

namespace zoravi::cloud {

bool isValidResultName(const QString& name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") || name.endsWith(u'.')
        || name.endsWith(u' '))
        return false;
    for (const QChar c : name) {
        if (c.unicode() < 0x20 || QStringView(u"/\\:<>\"|?*").contains(c))
            return false;
    }
    return true;
}

QString resultFilePath(const QString& folder, const QString& name)
{
    if (folder.isEmpty() || !isValidResultName(name))
        return {};
    const QString path = QDir(folder).filePath(name);
    const QString root = platform::pathKey(folder);
    const QString key = platform::pathKey(path);
    // The file must be a direct entry of the folder, not the folder itself or anything outside it.
    if (key == root || !platform::pathIsWithin(key, root) || platform::pathKey(QFileInfo(key).path()) != root)
        return {};
    // A name already present must not be a link that leads out of the folder.
    const QFileInfo entry(path);
    if (entry.exists() || entry.isSymLink()) {
        const QString canonicalFolder = QFileInfo(folder).canonicalFilePath();
        const QString canonical = entry.canonicalFilePath();
        if (canonical.isEmpty() || canonicalFolder.isEmpty() || QFileInfo(canonical).path() != canonicalFolder)
            return {};
    }
    return path;
}

}  // namespace zoravi::cloud
