#include "platform/path_identity.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace zoravi::platform {

QString pathKey(const QString& path)
{
    if (path.isEmpty())
        return QString();
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

bool samePath(const QString& a, const QString& b)
{
    return pathKey(a) == pathKey(b);
}

bool pathIsWithin(const QString& path, const QString& root)
{
    const QString key = pathKey(path);
    const QString rootKey = pathKey(root);
    if (key.isEmpty() || rootKey.isEmpty())
        return false;
    if (key == rootKey)
        return true;
    if (!key.startsWith(rootKey))
        return false;
    // "/" already ends with the separator; any other cleaned key does not.
    return rootKey.endsWith(QLatin1Char('/')) || key.at(rootKey.size()) == QLatin1Char('/');
}

int comparePathOrder(const QString& a, const QString& b)
{
    const int folded = QString::compare(a, b, Qt::CaseInsensitive);
    return folded != 0 ? folded : QString::compare(a, b, Qt::CaseSensitive);
}

void sortPaths(QStringList& paths)
{
    std::sort(paths.begin(), paths.end(), pathOrderLess);
}

}  // namespace zoravi::platform
