// The two search caches read back from disk: the first byte picks the drive index file (0) or the folder search
// file (1), the rest is the file.
#include "fuzz_driver.h"

#include "indexing/drive_index_cache.h"
#include "indexing/folder_search_cache.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>

using namespace zoravi;

namespace {

// Scratch directories, search root and cache key shared by the seeds and the target. The
// directories live as long as this object, since QTemporaryDir deletes its tree on destruction.
struct Place {
    QTemporaryDir dir;
    QString caches;
    QString folder;
    QStringList roots;
    QString key;

    Place()
    {
        caches = dir.filePath(QStringLiteral("caches"));
        folder = dir.filePath(QStringLiteral("indexed"));
        QDir().mkpath(caches);
        QDir().mkpath(folder);
        // Set here so that it precedes every folder_index call below: both the seeds and the
        // target go through place() first.
        qputenv("ZORAVI_FOLDER_SEARCH_CACHE_DIR", caches.toUtf8());
        roots = {folder};
        key = fixed_drive_index_storage::rootsKey(roots);
    }
};

// Built once, on the first call, so seeds and inputs use the same folder and the same key.
Place& place()
{
    static Place p;
    return p;
}

QStringList samplePaths(const QString& folder)
{
    return {folder + QStringLiteral("/a.tif"), folder + QStringLiteral("/sub/b.psd"),
            folder + QStringLiteral("/sub/深/c.jpg")};
}

}  // namespace

ZORAVI_FUZZ_SEEDS(index_caches)
{
    Place& p = place();
    QList<QByteArray> seeds;
    const QString drivePath = p.dir.filePath(QStringLiteral("drive-seed.bin"));
    // The leading zero byte is the tag that the target strips again; a write that reports failure
    // adds no seed.
    if (fixed_drive_index_storage::writeCacheFile(drivePath, p.key, samplePaths(p.folder)))
        seeds << QByteArray(1, '\0') + fuzz::readFile(drivePath);
    if (fixed_drive_index_storage::writeCacheFile(drivePath, p.key, QStringList()))
        seeds << QByteArray(1, '\0') + fuzz::readFile(drivePath);
    folder_index::saveCache(p.folder, samplePaths(p.folder));
    const QByteArray folderFile = fuzz::readFile(folder_index::cacheFilePath(p.folder));
    if (!folderFile.isEmpty())
        seeds << QByteArray(1, '\1') + folderFile;
    return seeds;
}

ZORAVI_FUZZ_TARGET(index_caches)(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    Place& p = place();
    // Parity decides, so a mutated tag still reaches a reader: 0 and 254 pick the drive index, 1
    // and 7 the folder search.
    const bool driveIndex = data[0] % 2 == 0;
    // loadCache is given the folder and not a file path, so the input has to lie where
    // cacheFilePath puts that folder's cache.
    const QString path = driveIndex ? p.dir.filePath(QStringLiteral("drive-input.bin"))
                                    : folder_index::cacheFilePath(p.folder);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 0;
    file.write(reinterpret_cast<const char*>(data + 1), qint64(size - 1));
    // Closing flushes the buffered bytes before a reader opens the same path.
    file.close();
    if (driveIndex) {
        const auto result = fixed_drive_index_storage::readCacheFile(path, p.roots, p.key);
        // A loaded index holds only paths under its roots, and its compact form gives back every path as read:
        // written again, it reads back the same.
        const fixed_drive_index_storage::RootSet roots(p.roots);
        const QStringList loaded = result.paths.toStringList();
        // Checked even when the result is not marked as loaded, so a refused file may not leave
        // foreign paths behind either.
        for (const QString& entry : loaded) {
            if (!roots.contains(entry))
                std::abort();
        }
        if (result.loaded) {
            const QString again = p.dir.filePath(QStringLiteral("drive-again.bin"));
            const FilenameSnapshotPointer snapshot = buildFilenameSearchSnapshot(result.paths, makeCancelFlag());
            // The list comparison covers order and duplicates, so a lost, added or moved path
            // aborts.
            if (!fixed_drive_index_storage::writeCacheFile(again, p.key, *snapshot)
                || fixed_drive_index_storage::readCacheFile(again, p.roots, p.key).paths.toStringList() != loaded)
                std::abort();
        }
    } else {
        const auto result = folder_index::loadCache(p.folder);
        // The closing slash keeps siblings out: with the folder /t/indexed, /t/indexed2/a fails
        // the prefix test. The folder itself has no such slash and is compared separately.
        const QString prefix = QDir::cleanPath(p.folder) + QLatin1Char('/');
        for (const QString& entry : result.paths) {
            // Cleaning resolves dot segments first, so /t/indexed/../x becomes /t/x and is caught.
            const QString clean = QDir::cleanPath(entry);
            if (clean != QDir::cleanPath(p.folder) && !clean.startsWith(prefix))
                std::abort();
        }
    }
    return 0;
}
