#include "imaging/supported_image_files.h"

#include "imaging/preview.h"
#include "platform/path_identity.h"

#include <QFileInfo>
#include <QMimeData>
#include <QUrl>

#include <algorithm>

namespace zoravi {

QStringList supportedImageFiles(const QMimeData* data)
{
    QStringList files;
    if (!data || !data->hasUrls())
        return files;
    const QStringList patterns = supportedImageFilters();
    for (const QUrl& url : data->urls()) {
        if (!url.isLocalFile())
            continue;
        const QFileInfo info(url.toLocalFile());
        if (!info.isFile() || !patterns.contains(QStringLiteral("*.") + info.suffix().toLower()))
            continue;
        const QString path = info.absoluteFilePath();
        const bool known = std::any_of(files.cbegin(), files.cend(),
                                       [&path](const QString& file) { return platform::samePath(file, path); });
        if (!known)
            files.append(path);
    }
    return files;
}

QString firstSupportedImageFile(const QMimeData* data)
{
    const QStringList files = supportedImageFiles(data);
    return files.isEmpty() ? QString() : files.first();
}

}  // namespace zoravi
