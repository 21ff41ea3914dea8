#include "imaging/supported_image_files.h"

#include "imaging/preview.h"
#include "platform/path_identity.h"

#include <QFileInfo>
#include <QMimeData>
#include <QSet>
#include <QUrl>

namespace zoravi {

namespace {

// The absolute path of a URL naming an existing local file of a supported type; empty otherwise.
QString supportedLocalFile(const QUrl& url, const QStringList& patterns)
{
    if (!url.isLocalFile())
        return {};
    const QFileInfo info(url.toLocalFile());
    if (!info.isFile() || !patterns.contains(QStringLiteral("*.") + info.suffix().toLower()))
        return {};
    return info.absoluteFilePath();
}

}  // namespace

QStringList supportedImageFiles(const QMimeData* data)
{
    QStringList files;
    if (!data || !data->hasUrls())
        return files;
    const QStringList patterns = supportedImageFilters();
    QSet<QString> seen;
    for (const QUrl& url : data->urls()) {
        const QString path = supportedLocalFile(url, patterns);
        if (path.isEmpty())
            continue;
        // A set keeps a drag of thousands of files linear.
        const QString key = platform::pathKey(path);
        if (!seen.contains(key)) {
            seen.insert(key);
            files.append(path);
        }
    }
    return files;
}

QString firstSupportedImageFile(const QMimeData* data)
{
    if (!data || !data->hasUrls())
        return {};
    const QStringList patterns = supportedImageFilters();
    for (const QUrl& url : data->urls()) {
        const QString path = supportedLocalFile(url, patterns);
        if (!path.isEmpty())
            return path;
    }
    return {};
}

}  // namespace zoravi
