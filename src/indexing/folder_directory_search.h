// The gallery's search of the shown folder and every folder below it. Matches against the drive index's snapshot
// when the index covers the folder; otherwise builds a snapshot of the folder (one slow scanner thread) and keeps
// it while a change monitor on the folder reports nothing. Changes never cancel a walk: its result is used, and
// the next walk follows after a pause as long as the last one, so a folder that keeps changing still gets
// results. The folder's own listing supplies its direct children. The complete, unpaged result leaves through
// resultsReady.
#pragma once

#include "indexing/cancel_flag.h"
#include "indexing/filename_search_snapshot.h"

#include <QObject>
#include <QStringList>

#include <optional>

class QTimer;

namespace zoravi {

class FixedDriveIndex;
class RecursiveFileMonitor;

class FolderDirectorySearch : public QObject {
    Q_OBJECT

public:
    FolderDirectorySearch(FixedDriveIndex* index, QObject* parent);
    ~FolderDirectorySearch() override;

    // folder: the shown folder; directories and files: its listing; query: the raw text of the search box.
    void search(const QString& folder, const QString& query, const QStringList& directories,
                std::optional<QStringList> files, bool allFileTypes);
    void stop();

signals:
    void resultsReady(const QStringList& files);
    void statusChanged(const QString& status);

private:
    struct DirectorySnapshot {
        FilenameSnapshotPointer snapshot;
        bool accessible = false;
        qint64 elapsedMs = 0;
    };

    void run();
    void startWalk();
    void walkAgainIfStale();
    void publishResults(const QStringList& files, bool folderAccessible);
    void onFolderChanged();
    void onIndexProgress();

    FixedDriveIndex* index = nullptr;
    RecursiveFileMonitor* monitor = nullptr;
    QTimer* debounceTimer = nullptr;
    QTimer* rewalkTimer = nullptr;
    QString folder;
    QString query;
    QString monitoredFolder;
    QStringList directories;
    QStringList lastResults;
    std::optional<QStringList> listedFiles;
    CancelFlag cancelFlag;  // the matching run
    CancelFlag walkCancel;  // the folder walk, cancelled only when the folder or the query goes
    FilenameSnapshotPointer snapshot;
    FilenameSnapshotPointer folderSnapshot;
    quint64 generation = 0;
    quint64 walkGeneration = 0;
    qint64 lastWalkMs = 0;
    bool walkRunning = false;
    bool walkStale = false;
    bool resultsPublished = false;
    bool allFileTypes = true;
};

}  // namespace zoravi
