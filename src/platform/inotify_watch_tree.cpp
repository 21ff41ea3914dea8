#include "platform/inotify_watch_tree.h"

#include "platform/directory_reader.h"
#include "platform/inotify_calls.h"
#include "platform/file_name_codec.h"
#include "platform/mount_history.h"

#include <QFile>

#include <algorithm>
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
constexpr int fallbackSystemLimit = 8192;

bool isBelow(const QString& path, const QString& top)
{
    return path == top || path.startsWith(top.endsWith(QLatin1Char('/')) ? top : top + QLatin1Char('/'));
}

}  // namespace

int defaultWatchBudget()
{
    QFile limit(QStringLiteral("/proc/sys/fs/inotify/max_user_watches"));
    bool ok = false;
    const int system = limit.open(QIODevice::ReadOnly) ? limit.readAll().trimmed().toInt(&ok) : 0;
    // A quarter of what this user may hold: the shown folder, a second copy of the program, file managers, editors
    // and sync tools need the rest (two programs taking half each leave nothing).
    return std::max(1, (ok && system > 0 ? system : fallbackSystemLimit) / 4);
}

InotifyWatchTree::InotifyWatchTree(const QString& root, WatchBudget* budget, const QStringList& preferred)
    : root(root)
    , budget(budget ? *budget : ownBudget)
    , preferred(preferred)
{
}

InotifyWatchTree::~InotifyWatchTree()
{
    for (size_t i = 0; i < watchedPaths.size(); ++i)
        budget.giveBack();
    if (inotifyFd >= 0)
        ::close(inotifyFd);
}

QString InotifyWatchTree::childPath(const QString& folder, const char* name, size_t length) const
{
    const QString decoded = decodeFileName(name, qsizetype(length));
    return folder.endsWith(QLatin1Char('/')) ? folder + decoded : folder + QLatin1Char('/') + decoded;
}

QStringList InotifyWatchTree::unwatchedFolders() const
{
    return QStringList(unwatched.cbegin(), unwatched.cend());
}

// False only when no watch is left (ours or the system's); a folder that cannot be watched for another reason is
// simply skipped.
bool InotifyWatchTree::addWatch(const QString& folder)
{
    if (!budget.take())
        return false;
    const uint32_t mask = folder == root ? watchMask & ~IN_DONT_FOLLOW : watchMask;
    const int watch = addInotifyWatch(inotifyFd, encodeFileName(folder), mask);
    if (watch < 0) {
        const int error = errno;
        budget.giveBack();
        return error != ENOSPC && error != ENOMEM;
    }
    if (!watchedPaths.emplace(watch, folder).second)
        budget.giveBack();  // the same folder again (inotify hands back its descriptor)
    watchedFolders.insert(folder);
    return true;
}

// Breadth first, so the shallow folders get the watches first. Folders already watched are listed; once the
// budget is spent, the others are only noted as unwatched and never opened.
void InotifyWatchTree::walk(std::deque<QString> queue, const std::atomic<bool>& stop)
{
    bool spent = false;
    QSet<QString> listed;
    while (!queue.empty() && !stop.load(std::memory_order_relaxed)) {
        const QString folder = std::move(queue.front());
        queue.pop_front();
        if (listed.contains(folder))
            continue;
        listed.insert(folder);
        const bool watched = watchedFolders.contains(folder);
        if (!watched && spent) {
            unwatched.insert(folder);
            continue;
        }
        DirectoryReader reader(folder);
        if (!reader.isOpen() || reader.deviceId() != rootDevice)
            continue;  // gone meanwhile, not readable, or another mount
        if (!watched && !addWatch(folder)) {
            spent = true;
            unwatched.insert(folder);
            continue;
        }
        unwatched.remove(folder);
        DirectoryReader::Entry entry;
        while (reader.next(entry)) {
            if (reader.resolvedType(entry) != EntryType::Directory)
                continue;
            QString child = childPath(folder, entry.name, entry.length);
            if (!mountPoints.contains(child))
                queue.push_back(std::move(child));
        }
    }
}

InotifyWatchTree::Status InotifyWatchTree::arm(const std::atomic<bool>& stop)
{
    inotifyFd = inotifyInit(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd < 0)
        return Status::Failed;
    DirectoryReader top(root);
    const std::optional<unsigned long long> device = top.deviceId();
    if (!top.isOpen() || !device)
        return Status::Failed;
    rootDevice = *device;
    if (!addWatch(root) || watchedPaths.empty())
        return Status::Failed;
    rootWatch = watchedPaths.begin()->first;
    // Mount points are not even opened: opening that of a network share whose server is gone can block.
    mountPoints = mountPointsBelow({ root });
    // Preferred folders get their own watch first; their sub-folders wait for their turn in the walk.
    for (const QString& folder : preferred) {
        if (folder == root || !isBelow(folder, root) || watchedFolders.contains(folder))
            continue;
        DirectoryReader reader(folder);
        if (reader.isOpen() && reader.deviceId() == rootDevice && !addWatch(folder))
            break;
    }
    walk({ root }, stop);
    return stop.load() ? Status::Failed : Status::Ok;
}

void InotifyWatchTree::watchMore(const std::atomic<bool>& stop)
{
    if (unwatched.isEmpty())
        return;
    // Shallow first here too.
    QStringList folders = unwatchedFolders();
    std::sort(folders.begin(), folders.end(), [](const QString& a, const QString& b) {
        const qsizetype da = a.count(QLatin1Char('/'));
        const qsizetype db = b.count(QLatin1Char('/'));
        return da != db ? da < db : a < b;
    });
    unwatched.clear();
    walk(std::deque<QString>(folders.cbegin(), folders.cend()), stop);
}

void InotifyWatchTree::forgetTree(const QString& top)
{
    for (auto it = watchedPaths.begin(); it != watchedPaths.end();) {
        if (it->first != rootWatch && isBelow(it->second, top)) {
            removeInotifyWatch(inotifyFd, it->first);
            watchedFolders.remove(it->second);
            budget.giveBack();
            it = watchedPaths.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = unwatched.begin(); it != unwatched.end();)
        it = isBelow(*it, top) ? unwatched.erase(it) : std::next(it);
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
                watchedFolders.remove(found->second);
                watchedPaths.erase(found);
                budget.giveBack();
                continue;
            }
            if (event->len == 0 || !(event->mask & nameChanges))
                continue;
            const QString path = childPath(found->second, event->name, ::strnlen(event->name, event->len));
            if (event->mask & IN_ISDIR) {
                if (event->mask & IN_MOVED_FROM)
                    forgetTree(path);
                else if (event->mask & (IN_CREATE | IN_MOVED_TO))
                    walk({ path }, stop);
            }
            changed.append(path);
        }
    }
    if (!overflow)
        return Status::Ok;
    // New folders may have been missed: list the watched ones again (never the whole root).
    std::deque<QString> queue;
    for (const auto& [watch, folder] : watchedPaths)
        queue.push_back(folder);
    for (const QString& folder : std::as_const(unwatched))
        queue.push_back(folder);
    unwatched.clear();
    walk(std::move(queue), stop);
    return Status::Overflow;
}

}  // namespace zoravi::platform
