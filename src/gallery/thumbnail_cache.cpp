/*
 * Answers a picture request from memory when the file or folder still matches the key built from
 * its identity, and otherwise runs the decoder passed in and keeps the result. Pictures, folder
 * pictures and refusal reasons sit in separate size-limited caches behind one mutex, which is held
 * for lookups and inserts but not while decoding or examining files. Each key is taken before
 * decoding and compared again afterwards, so a result is stored only under the version it was made
 * from.
 */
#include "gallery/thumbnail_cache.h"

#include "gallery/folder_picture.h"
#include "gallery/thumbnail_decoders.h"
#include "platform/file_identity.h"
#include "platform/path_identity.h"

#include <QCache>
#include <QMutex>
#include <QThread>

namespace zoravi {

namespace {

// Bytes of pixel data: at 4 bytes per pixel a 112 x 110 picture takes 49,280, so about 680 fit
// here and 170 in the folder cache.
constexpr qsizetype imageBudget = 32 * 1024 * 1024;
constexpr qsizetype folderBudget = 8 * 1024 * 1024;
constexpr qsizetype refusalBudget = 1024 * 1024;

struct ThumbnailCaches {
    QMutex mutex;
    QCache<QString, QImage> imageCache { imageBudget };
    QCache<QString, FolderThumbnailEntry> folderCache { folderBudget };
    QCache<QString, QString> refusalCache { refusalBudget };
};

ThumbnailCaches& caches()
{
    static ThumbnailCaches instance;
    return instance;
}

}  // namespace

// A changed size, time or inode gives a new key, so an outdated entry is simply not found again
// and lingers until the cache evicts it. Callers treat an empty key as "do not cache".
QString thumbnailCacheKey(const QString& path, bool directory)
{
    const QString key = platform::pathKey(path);
    const auto identity = platform::fileIdentity(key);
    if (!identity || identity->directory != directory)
        return QString();
    return QStringLiteral("%1|%2:%3:%4:%5:%6")
        .arg(key)
        .arg(identity->modifiedNs)
        .arg(identity->bornNs)
        .arg(identity->size)
        .arg(identity->inode)
        .arg(identity->device);
}

QImage cachedImage(const QString& path, const std::function<QImage()>& make)
{
    // This maker cannot give a reason, so a null picture from it is not stored.
    return cachedImage(path, [&make](QString*) { return make(); }, nullptr);
}

QImage cachedImage(const QString& path, const std::function<QImage(QString*)>& make, QString* refusal)
{
    const QString key = thumbnailCacheKey(path, false);
    // The decoders always get a place for their reason, whether or not the caller wants it.
    QString refused;
    if (key.isEmpty()) {
        QImage image = make(&refused);
        if (refusal)
            *refusal = refused;
        return image;
    }
    ThumbnailCaches& c = caches();
    {
        QMutexLocker lock(&c.mutex);
        // Copied while the lock is held, because another thread's insert may evict the entry and
        // delete the object behind the pointer.
        if (const QImage* hit = c.imageCache.object(key))
            return *hit;
        if (const QString* refused = c.refusalCache.object(key)) {
            if (refusal)
                *refusal = *refused;
            return QImage();
        }
    }
    // Decoding never runs under the lock.
    QImage image = make(&refused);
    if (refusal)
        *refusal = refused;
    if (thumbnailCacheKey(path, false) != key)
        return image;  // a file that changed while it was decoded is not stored
    // A null picture without a reason, such as a decode that ran out of time, may succeed later,
    // so only a stated refusal is remembered.
    if (image.isNull()) {
        if (!refused.isEmpty()) {
            QMutexLocker lock(&c.mutex);
            // The cost here counts characters, not bytes.
            c.refusalCache.insert(key, new QString(refused), key.size() + refused.size());
        }
        return image;
    }
    if (image.sizeInBytes() > imageBudget)
        return image;
    QMutexLocker lock(&c.mutex);
    c.imageCache.insert(key, new QImage(image), image.sizeInBytes());
    return image;
}

QImage cachedFolderThumbnail(const QString& folder, const std::function<FolderThumbnailEntry()>& make)
{
    ThumbnailCaches& c = caches();
    const QString folderKey = thumbnailCacheKey(folder, true);
    if (!folderKey.isEmpty()) {
        FolderThumbnailEntry cached;
        {
            QMutexLocker lock(&c.mutex);
            // Copied out so that the file checks below run without the lock.
            if (const FolderThumbnailEntry* hit = c.folderCache.object(folderKey))
                cached = *hit;
        }
        // Used only while both the folder and the file shown in it are unchanged.
        if (!cached.image.isNull() && !cached.childKey.isEmpty()
            && thumbnailCacheKey(cached.childPath, false) == cached.childKey
            && thumbnailCacheKey(folder, true) == folderKey)
            return cached.image;
    }
    const FolderThumbnailEntry made = make();
    // The child's key is checked as well because rewriting a file in place need not change its
    // folder's times.
    if (!folderKey.isEmpty() && !made.image.isNull() && !made.childKey.isEmpty()
        && made.image.sizeInBytes() <= folderBudget && thumbnailCacheKey(folder, true) == folderKey
        && thumbnailCacheKey(made.childPath, false) == made.childKey) {
        QMutexLocker lock(&c.mutex);
        c.folderCache.insert(folderKey, new FolderThumbnailEntry(made), made.image.sizeInBytes());
    }
    return made.image;
}

QImage fileThumbnailQuick(const QString& path, QString* refusal)
{
    return cachedImage(path, [&path](QString* refused) { return decodeQuickThumbnail(path, refused); }, refusal);
}

QImage fileThumbnail(const QString& path, std::chrono::milliseconds budget, bool* timedOut, QString* refusal)
{
    return cachedImage(
        path,
        [&](QString* refused) {
            QImage image = decodeQuickThumbnail(path, refused);
            // A refusal from the quick decode is final; the full decode runs only when there is
            // neither picture nor reason.
            if (!image.isNull() || !refused->isEmpty())
                return image;
            return decodeFullThumbnail(path, budget, timedOut, refused);
        },
        refusal);
}

QImage systemFileIcon(const QString& path)
{
    return cachedImage(path, [&path] { return readSystemIcon(path); });
}

QImage folderThumbnail(const QString& folder, bool fullDecode, std::chrono::milliseconds budget)
{
    // Checked before the cache, so a stopping thread gets null even for a stored folder.
    if (QThread::currentThread()->isInterruptionRequested())
        return QImage();
    return cachedFolderThumbnail(folder, [&] { return composeFolderThumbnail(folder, fullDecode, budget); });
}

}  // namespace zoravi
