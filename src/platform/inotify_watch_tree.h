// One inotify instance watching the folders of a tree for names that appear, disappear or move, kept current as
// folders come and go. It never crosses into another mount and never follows a link to a folder. Watches come out
// of a budget shared by every tree of the program: preferred folders first, then the shallowest; what the budget
// cannot cover is kept as a list of unwatched folders for the owner's periodic passes, never walked to fail.
// Used by one watch thread; not thread-safe (the budget is).
#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <deque>
#include <limits>
#include <unordered_map>

namespace zoravi::platform {

// A number of inotify watches that several trees draw from.
class WatchBudget {
public:
    explicit WatchBudget(int watches)
        : left(watches)
    {
    }
    bool take()
    {
        if (left.fetch_sub(1) > 0)
            return true;
        left.fetch_add(1);
        return false;
    }
    void giveBack() { left.fetch_add(1); }
    int remaining() const { return std::max(0, left.load()); }

private:
    std::atomic<int> left;
};

// The share of fs.inotify.max_user_watches the program may use, leaving the rest to other programs.
int defaultWatchBudget();

class InotifyWatchTree {
public:
    enum class Status {
        Ok,        // watching; some folders may be left to periodic passes (unwatchedFolders)
        Overflow,  // events were lost; the watched folders were listed again so that new ones are watched
        Failed,    // the root cannot be watched, or it went away
    };

    // budget: where the watches come from (nullptr: only the system's limit); preferred: folders (below root) to
    // watch before the others, such as recently used ones.
    explicit InotifyWatchTree(const QString& root, WatchBudget* budget = nullptr, const QStringList& preferred = {});
    ~InotifyWatchTree();
    InotifyWatchTree(const InotifyWatchTree&) = delete;
    InotifyWatchTree& operator=(const InotifyWatchTree&) = delete;

    // Creates the instance and watches the root and, within the budget, the folders below it; stop ends the walk
    // early (Failed). Only a root that cannot be watched at all fails for want of watches.
    Status arm(const std::atomic<bool>& stop);

    // The descriptor to poll for readability.
    int fd() const { return inotifyFd; }
    int watchCount() const { return int(watchedPaths.size()); }

    // Folders whose trees are not watched (their parents are): the owner checks them by periodic passes.
    QStringList unwatchedFolders() const;
    int unwatchedCount() const { return int(unwatched.size()); }

    // Watches what the budget allows of the unwatched folders now (after other watches were freed).
    void watchMore(const std::atomic<bool>& stop);

    // Reads every waiting event and appends the absolute paths whose names changed (created, deleted, moved from or
    // to). New folders are watched (within the budget) before their paths are reported.
    Status readEvents(QStringList& changed, const std::atomic<bool>& stop);

private:
    bool addWatch(const QString& folder);
    void walk(std::deque<QString> queue, const std::atomic<bool>& stop);
    void forgetTree(const QString& top);
    QString childPath(const QString& folder, const char* name, size_t length) const;

    QString root;
    WatchBudget ownBudget { std::numeric_limits<int>::max() / 2 };
    WatchBudget& budget;
    QStringList preferred;
    int inotifyFd = -1;
    int rootWatch = -1;
    unsigned long long rootDevice = 0;
    std::unordered_map<int, QString> watchedPaths;
    QSet<QString> watchedFolders;
    QSet<QString> unwatched;
    QSet<QString> mountPoints;
};

}  // namespace zoravi::platform
