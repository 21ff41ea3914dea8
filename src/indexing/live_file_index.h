// Keeps the drive index current between full builds: watches every root, collects the reported paths, lets a
// background job bring the snapshot (the sorted list) up to date after a short debounce, hands the result to the
// owner and saves the cache file some seconds later, or later still when saving a large index would otherwise
// keep a core busy under a steady trickle of changes. Lives on the GUI thread.
#pragma once

#include "indexing/apply_pending_changes.h"

#include <QFuture>
#include <QFutureWatcher>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>

namespace zoravi {

class RecursiveFileMonitor;

class LiveFileIndex : public QObject {
    Q_OBJECT

public:
    using UpdateCallback = std::function<void(const LiveIndexResult& result, bool fullCatchUp)>;
    // What the spacing of saves reads: the CPU time of the saving thread (microseconds, read on the save thread)
    // and a monotonic clock (milliseconds). Tests put in their own.
    struct SaveClocks {
        std::function<qint64()> threadCpuMicros;
        std::function<qint64()> monotonicMs;
    };

    LiveFileIndex(const QStringList& roots, const QStringList& excludedPaths, UpdateCallback onUpdated,
                  QObject* parent);
    ~LiveFileIndex() override;

    void setMonitoringEnabled(bool on);
    void setSlowMode(bool slow);
    void setReportRootsWhenReady(bool report);
    void applyBaseline(const FilenameSnapshotPointer& snapshot, bool saveNow);
    void beginRecording();
    void discardRecording();
    bool hasRootCatchUp() const;
    void scheduleSave();
    // The folders of each root as the last full scan listed them (the root included), for the watch status.
    void setFolderTotals(const QHash<QString, qint64>& totals);

    RecursiveFileMonitor* fileMonitor() const { return monitor; }
    void setSaveClocks(SaveClocks clocks);
    // The delay the due save was last given, in milliseconds; -1 when no save is due.
    qint64 scheduledSaveDelay() const { return saveTimer.isActive() ? saveTimer.interval() : -1; }

signals:
    void statusChanged(const QString& status);
    void rootReady(const QString& root);
    void cacheSaved(bool success);

public slots:
    void reconcile(const QStringList& paths);

private:
    void addPendingPaths(QSet<QString>& target, const QStringList& paths);
    void addPendingPaths(QSet<QString>& target, const QSet<QString>& paths);
    void checkUnwatched(const QStringList& folders);
    void requeueInflight();
    void runPending();
    void finishPending(const LiveIndexResult& result, quint64 startedGeneration, bool fullCatchUp);
    void saveNow();
    void startSaveTimer();
    void finishSave(QFutureWatcher<bool>* watcher, quint64 startedGeneration);
    void onRootReady(const QString& root);
    void onRootUnavailable(const QString& root);
    void onRootPartlyWatched(const QString& root, int watchedFolders, int unwatchedFolders);
    void rememberChangedFolders(const QStringList& changed);
    void cancelRunningJob();
    struct WatchCounts {
        qint64 watched = 0;
        qint64 unwatched = -1;  // -1: not known until a walk of the root counted its folders
    };
    WatchCounts watchCounts(const QString& root) const;
    void reportPartlyWatched(const QString& root);

    QStringList roots;
    QStringList excludedPaths;
    QStringList inflight;
    QStringList inflightUnwatched;
    QSet<QString> pending;
    QSet<QString> recorded;
    QSet<QString> dueUnwatched;  // folders beyond the watch budget, checked apart from the changes and their limit
    FilenameSnapshotPointer snapshot;
    CancelFlag cancel;
    RecursiveFileMonitor* monitor = nullptr;
    QTimer debounceTimer;
    QTimer saveTimer;
    QFuture<bool> saveFuture;
    std::shared_ptr<std::atomic<qint64>> saveCostMicros = std::make_shared<std::atomic<qint64>>(0);
    SaveClocks saveClocks;
    qint64 lastSaveFinishedMs = -1;  // on saveClocks.monotonicMs; -1 before the first save
    UpdateCallback onUpdated;
    QString cacheDirectory;
    QSet<QString> unavailableRoots;
    // Per root left partly to periodic passes: the folders watched and the tops of the unwatched subtrees.
    QHash<QString, std::pair<int, int>> partlyWatched;
    QHash<QString, qint64> folderTotals;   // per root, its folders at the last walk of all of it
    QStringList recentFolders;             // folders with recent changes, most recent first: watched first
    qint64 changesSinceSave = 0;
    quint64 generation = 0;
    bool monitoringEnabled = true;
    bool slowMode = false;
    bool reportRootsWhenReady = true;
    bool baselineReady = false;
    bool running = false;
    bool recording = false;
    bool saving = false;
    bool burstCatchUp = false;  // the roots are pending because single changes were too many, not at switch-on
};

}  // namespace zoravi
