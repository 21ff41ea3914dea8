// The cache file of the folder search service: one "folder-search-<sha256 of the folder key>.bin" per folder ("ZVSI",
// version 1) holding the folder's file paths relative to it. Read with every count and length checked against the
// file; written atomically; after a write only the five newest other files of this service are kept.
#pragma once

#include <QString>
#include <QStringList>

namespace zoravi::folder_index {

struct CacheResult {
    QStringList paths;           // absolute, in file order
    bool folderReadable = false;  // the folder exists and can be read
    bool loaded = false;          // the file was found valid
};

// The folder's identity: absolute and cleaned (letter case kept).
QString folderKey(const QString& path);
// Same folder and rule as the drive index cache (ZORAVI_FOLDER_SEARCH_CACHE_DIR, else the cache location).
QString cacheDirectory();
// Empty when there is no cache directory.
QString cacheFilePath(const QString& folder);

CacheResult loadCache(const QString& folder);
// Silent on every failure.
void saveCache(const QString& folder, const QStringList& paths);

inline constexpr qint64 maxFileBytes = 64 * 1024 * 1024;
inline constexpr qint64 maxEntries = 2000000;

}  // namespace zoravi::folder_index
