#include "folders/image_file.h"

#include "imaging/preview.h"
#include "platform/file_name_codec.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <vector>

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

// The same suffixes as plain ASCII bytes: listings test every name, and a QString per test costs more than the
// listing itself.
const std::vector<QByteArray>& asciiSuffixes()
{
    static const std::vector<QByteArray> suffixes = [] {
        std::vector<QByteArray> list;
        for (const QString& suffix : supportedSuffixes())
            list.push_back(suffix.toLatin1());
        return list;
    }();
    return suffixes;
}

}  // namespace

bool isSupportedImageSuffix(QStringView path)
{
    // The suffix lies within the file name: a dot in a folder name above it does not count.
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    if (dot < 0 || dot < slash)
        return false;
    const QStringView suffix = path.mid(dot + 1);
    char lowered[8];
    if (suffix.size() > qsizetype(sizeof lowered))
        return false;  // longer than any supported suffix
    for (qsizetype i = 0; i < suffix.size(); ++i) {
        const char16_t unit = suffix[i].unicode();
        if (unit >= 0x80)
            return supportedSuffixes().contains(suffix.toString().toLower());  // Unicode lower-casing rules
        lowered[i] = char(unit >= 'A' && unit <= 'Z' ? unit + 32 : unit);
    }
    const QByteArrayView key(lowered, suffix.size());
    const std::vector<QByteArray>& known = asciiSuffixes();
    return std::any_of(known.cbegin(), known.cend(), [&](const QByteArray& candidate) { return candidate == key; });
}

bool isImageFile(const QString& path)
{
    return isSupportedImageSuffix(path) && !isDirectory(path);
}

bool isDirectory(const QString& path)
{
    if (path.isEmpty())
        return false;
    const QByteArray encoded = platform::encodeFileName(QFileInfo(path).absoluteFilePath());
    struct stat info;
    return ::stat(encoded.constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace zoravi
