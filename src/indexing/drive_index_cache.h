// The saved drive index: where the cache file lives, how it is named after the set of indexed roots, its byte
// format ("ZVDF": version 2 written in compressed chunks, version 1 still read), and the small path functions the
// index components share. Reading refuses every damaged, foreign or hostile file with bounded memory.
#pragma once

#include "indexing/filename_search_snapshot.h"
#include "indexing/path_table.h"

#include <QString>
#include <QStringList>

#include <functional>

namespace zoravi::fixed_drive_index_storage {

struct CacheResult {
    PathTable paths;  // in file order; empty unless loaded
    bool loaded = false;
};

// ZORAVI_FOLDER_SEARCH_CACHE_DIR (absolute) when not blank, else the cache location; may be empty.
QString cacheDirectory();

// "folder-search-fixed-<sha256 of key>.bin" in directory (or cacheDirectory() when empty); empty without a folder.
QString cacheFilePath(const QString& key, const QString& directory = QString());

// The roots made absolute and cleaned, sorted in path order, joined by "\n". Letter case is kept.
QString rootsKey(const QStringList& roots);

// "/" and the mount points of the local drives.
QStringList fixedDriveRoots();

// Whether path, cleaned, is one of the roots or lies below one (exact comparison).
bool isUnderRoot(const QStringList& roots, const QString& path);

// isUnderRoot with the roots cleaned once, for many tests against the same list.
class RootSet {
public:
    explicit RootSet(const QStringList& roots);
    bool contains(const QString& path) const;

private:
    struct Entry {
        QString root;
        QString prefix;
    };
    QList<Entry> entries;
};

CacheResult loadCache(const QStringList& roots, const QString& key);
bool saveCache(const QString& key, const FilenameSearchSnapshot& paths, const QString& directory = QString());
bool saveCache(const QString& key, const QStringList& paths, const QString& directory = QString());

// The file format itself; loadCache and saveCache add the location, the priority and the pruning.
bool writeCacheFile(const QString& path, const QString& key, const FilenameSearchSnapshot& paths);
bool writeCacheFile(const QString& path, const QString& key, const QStringList& paths);
CacheResult readCacheFile(const QString& path, const QStringList& roots, const QString& key);

// Test hook: told the bytes every inflate call of a cache read produced (the unpacking work a file costs); an empty
// function removes it.
void setInflateHookForTesting(std::function<void(qint64)> hook);

// Limits of the format.
inline constexpr int maxPathsPerChunk = 16384;
inline constexpr qint64 maxChunkBytes = 8 * 1024 * 1024;
inline constexpr int maxPathLength = 32768;  // UTF-16 code units, for the key and for every path
// A whole-computer index beyond these is not saved, and a file claiming more is refused before it is unpacked.
inline constexpr qint64 maxTotalPaths = 20000000;
inline constexpr qint64 maxTotalRawBytes = qint64(2) << 30;

}  // namespace zoravi::fixed_drive_index_storage
