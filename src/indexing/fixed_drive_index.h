// The whole-computer file-name index: one sorted list of every file on the local drives, held as the snapshot that
// queries run against. Reads the saved index at start, builds it with the parallel scanner when needed and again
// at every refresh interval, keeps it current through the live index, and answers queries on its own pool.
#pragma once

#include "indexing/filename_search_snapshot.h"
#include "indexing/index_scan_progress.h"
#include "indexing/indexing_settings.h"
#include "indexing/path_results.h"

#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>

class QTimer;

namespace zoravi {

struct LiveIndexResult;
namespace fixed_drive_index_storage {
struct CacheResult;
struct DirectoryRefreshResult;
}

class FixedDriveIndex : public QObject {
    Q_OBJECT

public:
    using RootsProvider = std::function<QStringList()>;
    using ResultCallback = std::function<void(const PathResults& results, bool notReady, bool usable)>;

    // An empty provider indexes every local drive; initialBuildDelayMs < 0 counts as 0, refreshIntervalMs < 1 as 1.
    FixedDriveIndex(QObject* parent, RootsProvider rootsProvider, int initialBuildDelayMs, int refreshIntervalMs);
    ~FixedDriveIndex() override;

    void start();

    // Stores the query and answers it now or once the index can; later index changes re-deliver it only when its
    // result changed. A newer search or cancelSearch supersedes it.
    void search(const QString& query, bool allFileTypes, ResultCallback callback);
    void cancelSearch();
    FilenameSnapshotPointer snapshotFor(const QString& folder) const;
    bool isAvailable() const;
    IndexScanProgress progress() const;
    int indexMode() const;
    void refreshDirectory(const QString& path);
    void setIndexMode(int mode);
    void noteUserActivity();

    QStringList indexRoots() const { return roots; }

signals:
    void availabilityChanged(bool available);
    void statusChanged(const QString& status);
    void progressChanged(const zoravi::IndexScanProgress& progress);

private:
    struct State;

    void finishCacheLoad(const fixed_drive_index_storage::CacheResult& result, const FilenameSnapshotPointer& snapshot);
    void startIndexBuild();
    void persistSnapshot();
    void onRefreshTimeout();
    void applyBuildResult(int unavailableRoots);
    void onLiveUpdate(const LiveIndexResult& result, bool fullCatchUp);
    void applyLatestSearch();
    void startDirectoryRefresh();
    void finishDirectoryRefresh(const fixed_drive_index_storage::DirectoryRefreshResult& result,
                                const FilenameSnapshotPointer& snapshot);
    void restartIfRequested();
    void emitProgress();

    RootsProvider rootsProvider;
    IndexingSettings settings;
    QStringList roots;
    QStringList pendingFolders;
    QString query;
    ResultCallback resultCallback;
    bool allFileTypes = true;
    int initialBuildDelayMs = 0;
    int refreshIntervalMs = 1;
    QTimer* refreshTimer = nullptr;
    QTimer* progressTimer = nullptr;
    std::unique_ptr<State> state;
};

}  // namespace zoravi
