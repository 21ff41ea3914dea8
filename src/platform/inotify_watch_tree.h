// One inotify instance watching every folder of a tree for names that appear, disappear or move, kept current as
// folders come and go. It never crosses into another mount and never follows a link to a folder. Used by one
// watch thread; not thread-safe.
#pragma once

#include <QString>
#include <QStringList>

#include <atomic>
#include <unordered_map>

namespace zoravi::platform {

class InotifyWatchTree {
public:
    enum class Status {
        Ok,
        Overflow,   // events were lost; the tree was walked again so that new folders are watched
        Exhausted,  // the watch limit (ours or the system's) was reached: the tree is not fully watched
        Failed,     // the root cannot be watched, or it went away
    };

    // maxWatches 0 leaves only the system's limit (fs.inotify.max_user_watches).
    explicit InotifyWatchTree(const QString& root, int maxWatches = 0);
    ~InotifyWatchTree();
    InotifyWatchTree(const InotifyWatchTree&) = delete;
    InotifyWatchTree& operator=(const InotifyWatchTree&) = delete;

    // Creates the instance and watches the root and every folder below it; stop ends the walk early (Failed).
    Status arm(const std::atomic<bool>& stop);

    // The descriptor to poll for readability.
    int fd() const { return inotifyFd; }
    int watchCount() const { return int(watchedPaths.size()); }

    // Reads every waiting event and appends the absolute paths whose names changed (created, deleted, moved from or
    // to). New folders are watched before their paths are reported.
    Status readEvents(QStringList& changed, const std::atomic<bool>& stop);

private:
    Status watchTree(const QString& top, const std::atomic<bool>& stop);
    void forgetTree(const QString& top);
    QString childPath(const QString& folder, const char* name, size_t length) const;

    QString root;
    int maxWatches;
    int inotifyFd = -1;
    int rootWatch = -1;
    unsigned long long rootDevice = 0;
    std::unordered_map<int, QString> watchedPaths;
};

}  // namespace zoravi::platform
