#include "imaging/supported_image_files.h"

#include "imaging/preview.h"
#include "platform/path_identity.h"

#include <QFileInfo>
#include <QMimeData>
#include <QSet>
#include <QUrl>

namespace zoravi {

QStringList supportedImageFiles(const QMimeData* data)
{
    QStringList files;
    if (!data || !data->hasUrls())
        return files;
    const QStringList patterns = supportedImageFilters();
    QSet<QString> seen;
    for (const QUrl& url : data->urls()) {
        if (!url.isLocalFile())
            continue;
        const QFileInfo info(url.toLocalFile());
        if (!info.isFile() || !patterns.contains(QStringLiteral("*.") + info.suffix().toLower()))
            continue;
        // A set keeps a drag of thousands of files linear.
        const QString path = info.absoluteFilePath();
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
    const QStringList files = supportedImageFiles(data);
    return files.isEmpty() ? QString() : files.first();
}

}  // namespace zoravi
