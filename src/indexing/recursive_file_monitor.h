// Watches whole folder trees for names that appear, disappear or move, and hands the affected paths in batches to
// the thread that owns the monitor. One watch thread per root (an inotify watch tree), stopped through an eventfd.
// Reports paths, not events; when details are lost the root itself is reported. All roots share one watch budget;
// folders beyond it are handed over at periodic passes instead.
#pragma once

#include <QObject>
#include <QStringList>

#include <memory>

namespace zoravi {

class RecursiveFileMonitor : public QObject {
    Q_OBJECT

public:
    explicit RecursiveFileMonitor(QObject* parent = nullptr);
    ~RecursiveFileMonitor() override;

    // Stops the current watch, then watches every root (absolute, cleaned) in a thread of its own. Paths at or
    // under an excluded path are never reported. With reportRootsWhenReady a root is also reported once its first
    // watch is armed; after a re-open it always is.
    void start(const QStringList& roots, const QStringList& excludedPaths, bool reportRootsWhenReady);
    // Ends every watch thread (blocking) and drops everything not yet delivered.
    void stop();

    // Take effect at the next start. The watch budget of all roots together (0: a share of the system's limit);
    // folders to watch before the shallowest ones; how often the folders beyond the budget are reported for a
    // check; how soon a root that cannot be watched is tried again.
    void setWatchLimit(int watches);
    void setPreferredFolders(const QStringList& folders);
    void setUnwatchedPassInterval(int ms);
    void setRetryDelay(int ms);

    // Runs the periodic pass of every root now (watches what can be had again, reports the rest), and tries a root
    // that could not be watched again without waiting for its retry.
    void passNow();

signals:
    void pathsChanged(const QStringList& paths);
    // Sent just before a pathsChanged that reports whole roots because single changes were too many or lost.
    void changesOverflowed();
    void rootReady(const QString& root);
    void rootUnavailable(const QString& root);
    // At each periodic pass: the folders beyond the watch budget, each with its tree, to be checked; however many
    // they are, never the whole root in their place.
    void unwatchedFoldersDue(const QStringList& folders);
    // The root is watched, but unwatchedFolders folders below it (with their trees) are left to periodic passes.
    void rootPartlyWatched(const QString& root, int watchedFolders, int unwatchedFolders);

private:
    struct WatchState;

    void watchRoot(WatchState* state, const QString& root, int passEvent);
    void reportPaths(WatchState* state, const QStringList& paths, bool burst = true);
    void flushPaths();

    std::unique_ptr<WatchState> state;
    int watchLimit = 0;
    QStringList preferredFolders;
    int unwatchedPassMs = 10 * 60 * 1000;
    int retryMs = 5000;
};

}  // namespace zoravi
