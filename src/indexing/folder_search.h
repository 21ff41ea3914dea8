// File-name queries inside one folder tree at a time, over an index of the tree's files taken from the folder's
// cache file or built by a walk, refreshed in the background ten seconds after results from a cached index. Complete
// in itself; nothing in the program creates it.
#pragma once

#include "indexing/cancel_flag.h"
#include "indexing/folder_search_cache.h"

#include <QObject>
#include <QSet>
#include <QStringList>

#include <functional>

class QTimer;

namespace zoravi {

namespace folder_index {

struct IndexResult {
    QStringList paths;  // absolute, in path order
    bool folderReadable = false;
    bool cancelled = false;
};

// Walks the folder (hidden entries, links to folders and other mounts left out); runs on a pool thread.
IndexResult buildIndex(const QString& folder, const CancelFlag& cancel);
// Lists one folder of the walk: files into result.paths, sub-folders onto pendingFolders (none of mountPoints).
void scanFolder(const QString& folder, QStringList& pendingFolders, IndexResult& result, const CancelFlag& cancel,
                const QSet<QString>& mountPoints = {});

}  // namespace folder_index

class FolderSearch : public QObject {
    Q_OBJECT

public:
    using ResultCallback = std::function<void(const QStringList& results, bool notReady, bool usable)>;

    static constexpr int defaultRefreshDelayMs = 10000;

    // refreshDelayMs: from results out of a cached index to the background walk that refreshes them.
    explicit FolderSearch(QObject* parent = nullptr, int refreshDelayMs = defaultRefreshDelayMs);
    ~FolderSearch() override;

    void search(const QString& folder, const QString& query, bool allFileTypes, ResultCallback callback);
    void cancel();
    void clearCache(const QString& folder);

private:
    bool isCurrentFolder(const QString& folder) const;
    void loadCachedIndex(const QString& folder, quint64 generation);
    void startIndexBuild(const QString& folder, quint64 generation, bool background);
    void applyLatestFilter();
    void cancelRefresh();
    void scheduleRefresh(const QString& folder);
    void startPendingRefresh();
    void deliver(const QStringList& results, bool notReady, bool usable);

    QString currentFolder;
    QString pendingFolder;
    QString freshKey;
    QString latestQuery;
    ResultCallback resultCallback;
    QStringList folderIndex;
    CancelFlag cancelFlag;
    QTimer* refreshTimer = nullptr;
    quint64 folderGeneration = 0;
    quint64 queryGeneration = 0;
    quint64 indexGeneration = 0;
    bool allFileTypes = true;
    bool indexBusy = false;
    bool backgroundBuild = false;
    bool indexReady = false;
    bool indexComplete = false;
    bool refreshAfterFilter = false;
};

}  // namespace zoravi
