#include "folders/image_file.h"

#include "imaging/preview.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <sys/stat.h>

namespace zoravi {

namespace {

const QSet<QString>& supportedSuffixes()
{
    static const QSet<QString> suffixes = [] {
        QSet<QString> set;
        for (const QString& filter : supportedImageFilters())
            set.insert(filter.mid(2).toLower());
        return set;
    }();
    return suffixes;
}

}  // namespace

bool isSupportedImageSuffix(const QString& path)
{
    // The suffix lies within the file name: a dot in a folder name above it does not count.
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    if (dot < 0 || dot < slash)
        return false;
    return supportedSuffixes().contains(path.mid(dot + 1).toLower());
}

bool isImageFile(const QString& path)
{
    return isSupportedImageSuffix(path) && !isDirectory(path);
}

bool isDirectory(const QString& path)
{
    if (path.isEmpty())
        return false;
    const QByteArray encoded = QFile::encodeName(QFileInfo(path).absoluteFilePath());
    struct stat info;
    return ::stat(encoded.constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace zoravi
