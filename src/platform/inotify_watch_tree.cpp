#include "platform/inotify_watch_tree.h"

#include "platform/directory_reader.h"
#include "platform/mount_history.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <sys/inotify.h>
#include <unistd.h>

namespace zoravi::platform {

namespace {

// Name changes only: writes to existing files cause no traffic.
constexpr uint32_t watchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF
    | IN_ONLYDIR | IN_DONT_FOLLOW;
constexpr uint32_t nameChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

}  // namespace

InotifyWatchTree::InotifyWatchTree(const QString& root, int maxWatches)
    : root(root)
    , maxWatches(maxWatches)
{
}

InotifyWatchTree::~InotifyWatchTree()
{
    if (inotifyFd >= 0)
        ::close(inotifyFd);
}

QString InotifyWatchTree::childPath(const QString& folder, const char* name, size_t length) const
{
    const QString decoded = QString::fromUtf8(name, qsizetype(length));
    return folder.endsWith(QLatin1Char('/')) ? folder + decoded : folder + QLatin1Char('/') + decoded;
}

InotifyWatchTree::Status InotifyWatchTree::arm(const std::atomic<bool>& stop)
{
    inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd < 0)
        return errno == EMFILE || errno == ENFILE || errno == ENOMEM ? Status::Exhausted : Status::Failed;
    DirectoryReader top(root);
    const std::optional<unsigned long long> device = top.deviceId();
    if (!top.isOpen() || !device)
        return Status::Failed;
    rootDevice = *device;
    rootWatch = ::inotify_add_watch(inotifyFd, QFile::encodeName(root).constData(), watchMask & ~IN_DONT_FOLLOW);
    if (rootWatch < 0)
        return errno == ENOSPC ? Status::Exhausted : Status::Failed;
    watchedPaths[rootWatch] = root;
    return watchTree(root, stop);
}

// Watches top (unless it is the root, already watched) and every folder below it on the root's file system.
InotifyWatchTree::Status InotifyWatchTree::watchTree(const QString& top, const std::atomic<bool>& stop)
{
    // Mount points are not even opened: opening that of a network share whose server is gone can block.
    const QSet<QString> mountPoints = mountPointsBelow({ root });
    QStringList pending { top };
    while (!pending.isEmpty()) {
        if (stop.load(std::memory_order_relaxed))
            return Status::Failed;
        const QString folder = pending.takeLast();
        DirectoryReader reader(folder);
        if (!reader.isOpen() || reader.deviceId() != rootDevice)
            continue;  // gone meanwhile, not readable, or another mount
        if (folder != root) {
            if (maxWatches > 0 && watchCount() >= maxWatches)
                return Status::Exhausted;
            const int watch = ::inotify_add_watch(inotifyFd, QFile::encodeName(folder).constData(), watchMask);
            if (watch < 0) {
                if (errno == ENOSPC || errno == ENOMEM)
                    return Status::Exhausted;
                continue;
            }
            watchedPaths[watch] = folder;
        }
        DirectoryReader::Entry entry;
        while (reader.next(entry)) {
            if (reader.resolvedType(entry) != EntryType::Directory)
                continue;
            QString child = childPath(folder, entry.name, entry.length);
            if (!mountPoints.contains(child))
                pending.append(std::move(child));
        }
    }
    return Status::Ok;
}

void InotifyWatchTree::forgetTree(const QString& top)
{
    const QString prefix = top + QLatin1Char('/');
    for (auto it = watchedPaths.begin(); it != watchedPaths.end();) {
        if (it->first != rootWatch && (it->second == top || it->second.startsWith(prefix))) {
            ::inotify_rm_watch(inotifyFd, it->first);
            it = watchedPaths.erase(it);
        } else {
            ++it;
        }
    }
}

InotifyWatchTree::Status InotifyWatchTree::readEvents(QStringList& changed, const std::atomic<bool>& stop)
{
    alignas(inotify_event) char buffer[64 * 1024];
    bool overflow = false;
    for (;;) {
        const ssize_t got = ::read(inotifyFd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN)
                break;
            return Status::Failed;
        }
        ssize_t offset = 0;
        while (offset + ssize_t(sizeof(inotify_event)) <= got) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            const ssize_t size = ssize_t(sizeof(inotify_event) + event->len);
            if (offset + size > got) {
                overflow = true;  // a record the kernel never splits: treat as lost details
                break;
            }
            offset += size;
            if (event->mask & IN_Q_OVERFLOW) {
                overflow = true;
                continue;
            }
            const auto found = watchedPaths.find(event->wd);
            if (found == watchedPaths.end())
                continue;
            if (event->wd == rootWatch && (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)))
                return Status::Failed;
            if (event->mask & IN_IGNORED) {
                watchedPaths.erase(found);
                continue;
            }
            if (event->len == 0 || !(event->mask & nameChanges))
                continue;
            const QString path = childPath(found->second, event->name, ::strnlen(event->name, event->len));
            if (event->mask & IN_ISDIR) {
                if (event->mask & IN_MOVED_FROM) {
                    forgetTree(path);
                } else if (event->mask & (IN_CREATE | IN_MOVED_TO)) {
                    const Status status = watchTree(path, stop);
                    if (status != Status::Ok) {
                        changed.append(path);
                        return status;
                    }
                }
            }
            changed.append(path);
        }
    }
    if (!overflow)
        return Status::Ok;
    const Status rewalk = watchTree(root, stop);
    return rewalk == Status::Ok ? Status::Overflow : rewalk;
}

}  // namespace zoravi::platform
