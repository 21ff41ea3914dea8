// The small pictures of files and folders (fitted into 112 x 110), decoded once per version of a file and then
// served from two process-wide memory caches. Blocking, thread-safe; called off the GUI thread.
#pragma once

#include <QImage>
#include <QSize>
#include <QString>

#include <chrono>
#include <functional>

namespace zoravi {

inline constexpr QSize thumbnailSize { 112, 110 };

struct FolderThumbnailEntry {
    QImage image;       // the folder picture; null when none could be made
    QString childPath;  // the file drawn into it
    QString childKey;   // that file's cache key, taken before it was decoded
};

// The quick picture of a file (embedded previews, scaled reads of moderate images); null when only a full decode
// could make one. *refusal (may be null) gets the reason when the file's data is refused as cut short or damaged.
QImage fileThumbnailQuick(const QString& path, QString* refusal = nullptr);
// The quick picture, else the full decode within the budget (none when not positive); *timedOut (may be null) is
// set when the full decode gave up at the budget.
QImage fileThumbnail(const QString& path, std::chrono::milliseconds budget = {}, bool* timedOut = nullptr,
                     QString* refusal = nullptr);
// The system's icon for a file; this system offers none, so it is always null.
QImage systemFileIcon(const QString& path);
// The drawn folder with one of its files in its window; null when the calling thread was asked to stop or the
// folder holds nothing that gives a picture. A file whose full decode overruns the budget (when positive) is passed
// over.
QImage folderThumbnail(const QString& folder, bool fullDecode, std::chrono::milliseconds budget = {});

// The cache key of one version of a file or folder: the cleaned absolute path with its size, times and inode;
// empty when the path cannot be examined or is of the other kind.
QString thumbnailCacheKey(const QString& path, bool directory);

// The caches behind the functions above.
QImage cachedImage(const QString& path, const std::function<QImage()>& make);
// The same for decodes that may refuse the file: a refusal is kept for that version of the file like a picture.
QImage cachedImage(const QString& path, const std::function<QImage(QString*)>& make, QString* refusal);
QImage cachedFolderThumbnail(const QString& folder, const std::function<FolderThumbnailEntry()>& make);

}  // namespace zoravi
