// Watches whole folder trees for names that appear, disappear or move, and hands the affected paths in batches to
// the thread that owns the monitor. One watch thread per root (an inotify watch tree), stopped through an eventfd.
// Reports paths, not events; when details are lost the root itself is reported.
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

    // For tests and tuning: at most this many watches per root (0: the system's limit only), and the retry delays
    // of a root that could not be watched: open failures retry after firstRetryMs; a root that can be read but not
    // fully watched backs off, doubling from firstRetryMs up to maxRetryMs. Take effect at the next start.
    void setWatchLimit(int watches);
    void setRetryDelays(int firstRetryMs, int maxRetryMs);

signals:
    void pathsChanged(const QStringList& paths);
    void rootReady(const QString& root);
    void rootUnavailable(const QString& root);

private:
    struct WatchState;

    void watchRoot(WatchState* state, const QString& root);
    void reportPaths(WatchState* state, const QStringList& paths);
    void flushPaths();

    std::unique_ptr<WatchState> state;
    int watchLimit = 0;
    int firstRetryMs = 5000;
    int maxRetryMs = 900000;
};

}  // namespace zoravi
