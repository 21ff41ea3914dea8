/*
 * Imitates inotify by comparing snapshots of the file system. init() gives the watcher one end of
 * a socket pair in place of an inotify descriptor, addWatch() stores what a path looks like now,
 * and scanLocked() looks again, works out what changed and queues event records, which flush()
 * sends through the other end. Scans run on a background thread when an interval is given, and
 * whenever sync() is called. One mutex guards the instances, the limit and the watch count;
 * functions ending in Locked expect it held. The object installs itself as the program's inotify
 * calls for its lifetime.
 */
#include "support/fake_inotify.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <optional>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zoravi::test {
namespace {

using Entry = FakeInotify::Entry;

Entry entryOf(const struct stat& status)
{
    Entry entry;
    entry.device = status.st_dev;
    entry.inode = status.st_ino;
    entry.directory = S_ISDIR(status.st_mode);
    entry.size = status.st_size;
    entry.modifiedNs = status.st_mtim.tv_sec * 1000000000LL + status.st_mtim.tv_nsec;
    entry.changedNs = status.st_ctim.tv_sec * 1000000000LL + status.st_ctim.tv_nsec;
    return entry;
}

// On failure errno still holds what stat or lstat set, and addWatch() passes it on to its caller.
std::optional<Entry> statPath(const QByteArray& path, bool follow)
{
    struct stat status {};
    if ((follow ? ::stat(path.constData(), &status) : ::lstat(path.constData(), &status)) != 0)
        return std::nullopt;
    return entryOf(status);
}

// Sizes and times only where the watch asks for writes: names alone come from the listing's inode and type.
std::map<QByteArray, Entry> listFolder(const QByteArray& path, unsigned long long device, bool withStatus)
{
    std::map<QByteArray, Entry> entries;
    DIR* folder = ::opendir(path.constData());
    if (!folder)
        return entries;
    while (const dirent* item = ::readdir(folder)) {
        if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0)
            continue;
        if (!withStatus && item->d_type != DT_UNKNOWN) {
            Entry entry;
            entry.device = device;
            entry.inode = item->d_ino;
            entry.directory = item->d_type == DT_DIR;
            entries.emplace(QByteArray(item->d_name), entry);
            continue;
        }
        struct stat status {};
        if (::fstatat(::dirfd(folder), item->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0)
            entries.emplace(QByteArray(item->d_name), entryOf(status));
    }
    ::closedir(folder);
    return entries;
}

bool wantsWrites(uint32_t mask)
{
    return mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB);
}

// A folder whose own times are unchanged has the same names, once those times are old enough that a change in
// the same tick of a coarse file system clock cannot hide behind them.
bool sameNames(const Entry& before, const Entry& now)
{
    // A folder changed half a second ago is listed again even if its times match; after two
    // seconds of quiet, matching times are enough to skip it.
    const long long settledNs = 2000000000LL;
    const long long nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    return before.modifiedNs == now.modifiedNs && before.changedNs == now.changedNs
        && nowNs - now.changedNs > settledNs && nowNs - now.modifiedNs > settledNs;
}

bool sameFile(const Entry& a, const Entry& b)
{
    return a.device == b.device && a.inode == b.inode;
}

// The kernel's default fs.inotify.max_queued_events: beyond it events are dropped for one IN_Q_OVERFLOW.
constexpr size_t maxQueued = 16384;
// Records travel in messages no larger than this, so that the smallest read buffer takes a whole message.
constexpr qsizetype maxMessage = 4096;

void send(FakeInotify::Instance& instance, int watch, uint32_t mask, uint32_t cookie, const QByteArray& name)
{
    if (instance.queued.size() > maxQueued)
        return;  // the overflow record is already the last one
    // Names are padded with zeros to a multiple of 16, with at least one zero at the end: a name
    // of 5 bytes takes 16, one of 16 bytes takes 32.
    const uint32_t length = name.isEmpty() ? 0 : uint32_t((name.size() + 1 + 15) / 16 * 16);
    QByteArray record(qsizetype(sizeof(inotify_event) + length), '\0');
    inotify_event header {};
    // The record that finds 16384 others waiting is replaced by the overflow record: watch -1, no
    // cookie, no name.
    header.wd = instance.queued.size() == maxQueued ? -1 : watch;
    header.mask = instance.queued.size() == maxQueued ? IN_Q_OVERFLOW : mask;
    header.cookie = instance.queued.size() == maxQueued ? 0 : cookie;
    header.len = instance.queued.size() == maxQueued ? 0 : length;
    std::memcpy(record.data(), &header, sizeof header);
    if (header.len > 0)
        std::memcpy(record.data() + sizeof header, name.constData(), size_t(name.size()));
    else
        record.truncate(sizeof header);
    instance.queued.push_back(std::move(record));
}

// Hands the queued records to the watcher as far as its socket takes them; the rest waits for the next look.
void flush(FakeInotify::Instance& instance)
{
    while (!instance.queued.empty()) {
        QByteArray message;
        size_t records = 0;
        // The longest usual file name, 255 bytes, makes a record of 16 + 256 = 272 bytes, so at
        // least one record fits in each message and the loop advances. The socket type keeps
        // message borders, so a record is not split between reads.
        while (records < instance.queued.size()
               && message.size() + instance.queued[records].size() <= maxMessage)
            message += instance.queued[records++];
        // A full socket leaves the queue as it is for a later flush. A closed reader (EPIPE)
        // counts as sent, so its records are dropped; MSG_NOSIGNAL keeps that from raising
        // SIGPIPE.
        if (::send(instance.sendFd, message.constData(), size_t(message.size()), MSG_DONTWAIT | MSG_NOSIGNAL) < 0
            && errno != EPIPE)
            return;
        instance.queued.erase(instance.queued.begin(), instance.queued.begin() + qsizetype(records));
    }
}

}  // namespace

FakeInotify::FakeInotify(int watchLimit, int scanMs)
    : limit(watchLimit)
{
    platform::setInotifyCalls(this);
    if (scanMs > 0) {
        scanner = std::thread([this, scanMs] {
            std::unique_lock lock(mutex);
            while (!stopping.load()) {
                // The wait releases the mutex, so other calls get in between scans. The flag is
                // checked again afterwards because the destructor's wake-up must not start another
                // scan.
                wake.wait_for(lock, std::chrono::milliseconds(scanMs));
                if (!stopping.load())
                    scanLocked();
            }
        });
    }
}

FakeInotify::~FakeInotify()
{
    {
        std::lock_guard lock(mutex);
        // Set under the mutex, so the scanner cannot check the flag and then miss the wake-up. The
        // lock is gone before join(), which would otherwise wait forever for a thread that needs
        // it.
        stopping = true;
    }
    wake.notify_all();
    if (scanner.joinable())
        scanner.join();
    platform::setInotifyCalls(nullptr);
    for (auto& [fd, instance] : instances)
        ::close(instance.sendFd);
}

// Lowering the limit below the number in use takes no watch away; new ones fail until enough are
// released.
void FakeInotify::setWatchLimit(int watches)
{
    std::lock_guard lock(mutex);
    limit = watches;
}

int FakeInotify::watchesInUse() const
{
    std::lock_guard lock(mutex);
    return used;
}

void FakeInotify::sync()
{
    std::lock_guard lock(mutex);
    scanLocked();
}

// Looks every 5 ms until each queue is empty and SIOCOUTQ reports no sent bytes left unread, or
// the deadline passes. Flushing on each turn matters, as reading makes room for records still
// queued. True means the watcher has taken the bytes, not that it has acted on them.
bool FakeInotify::waitUntilRead(int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        {
            std::lock_guard lock(mutex);
            bool read = true;
            for (auto& [fd, instance] : instances) {
                flush(instance);
                int unread = 0;
                read = read && instance.queued.empty() && ::ioctl(instance.sendFd, SIOCOUTQ, &unread) == 0
                    && unread == 0;
            }
            if (read)
                return true;
        }
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void FakeInotify::releaseLocked(Instance& instance)
{
    used -= int(instance.watches.size());
    instance.watches.clear();
    instance.byFile.clear();
    ::close(instance.sendFd);
}

// A watcher that closed its descriptor gives its watches back, as with the kernel.
void FakeInotify::dropClosedLocked()
{
    for (auto it = instances.begin(); it != instances.end();) {
        // No events are asked for because poll reports a hang-up or error regardless, and the zero
        // timeout keeps it from blocking.
        pollfd descriptor { it->second.sendFd, 0, 0 };
        if (::poll(&descriptor, 1, 0) > 0 && (descriptor.revents & (POLLHUP | POLLERR))) {
            releaseLocked(it->second);
            it = instances.erase(it);
        } else {
            ++it;
        }
    }
}

int FakeInotify::init(int flags)
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        return -1;
    if (flags & IN_NONBLOCK)
        ::fcntl(ends[0], F_SETFL, ::fcntl(ends[0], F_GETFL) | O_NONBLOCK);
    std::lock_guard lock(mutex);
    // The new descriptor can have the number of one the watcher closed earlier. The old instance
    // has to go before the assignment below, or its sending end and its share of the watch count
    // would be lost.
    dropClosedLocked();
    Instance instance;
    instance.sendFd = ends[1];
    instances[ends[0]] = std::move(instance);
    return ends[0];
}

int FakeInotify::addWatch(int inotifyFd, const QByteArray& path, uint32_t mask)
{
    std::lock_guard lock(mutex);
    dropClosedLocked();
    const auto found = instances.find(inotifyFd);
    if (found == instances.end()) {
        errno = EBADF;
        return -1;
    }
    Instance& instance = found->second;
    const std::optional<Entry> self = statPath(path, !(mask & IN_DONT_FOLLOW));
    if (!self)
        return -1;
    if ((mask & IN_ONLYDIR) && !self->directory) {
        errno = ENOTDIR;
        return -1;
    }
    // As with inotify, watching the same file again returns the existing number and replaces the
    // mask, or extends it with IN_MASK_ADD. This comes before the limit check since it uses no
    // further watch.
    if (const auto same = instance.byFile.find({ self->device, self->inode }); same != instance.byFile.end()) {
        Watch& watch = instance.watches.at(same->second);
        watch.mask = (mask & IN_MASK_ADD) ? watch.mask | mask : mask;
        watch.path = path;
        return same->second;
    }
    if (used >= limit) {
        errno = ENOSPC;
        return -1;
    }
    Watch watch;
    watch.path = path;
    watch.mask = mask;
    watch.self = *self;
    if (self->directory)
        watch.entries = listFolder(path, self->device, wantsWrites(mask));
    const int wd = instance.nextWatch++;
    instance.watches.emplace(wd, std::move(watch));
    instance.byFile[{ self->device, self->inode }] = wd;
    ++used;
    return wd;
}

int FakeInotify::removeWatch(int inotifyFd, int watch)
{
    std::lock_guard lock(mutex);
    const auto found = instances.find(inotifyFd);
    const auto removed = found == instances.end() ? decltype(found->second.watches.end()) {}
                                                  : found->second.watches.find(watch);
    if (found == instances.end() || removed == found->second.watches.end()) {
        errno = EINVAL;
        return -1;
    }
    // The file key is read from the watch, so it has to leave byFile before the watch itself is
    // erased.
    found->second.byFile.erase({ removed->second.self.device, removed->second.self.inode });
    found->second.watches.erase(removed);
    --used;
    send(found->second, watch, IN_IGNORED, 0, {});
    flush(found->second);
    return 0;
}

int FakeInotify::userWatchLimit()
{
    std::lock_guard lock(mutex);
    return limit;
}

void FakeInotify::scanLocked()
{
    dropClosedLocked();
    struct Change {
        int watch;
        QByteArray name;
        Entry entry;
        bool replaced = false;  // a name that is still there, now another file
        bool matched = false;
    };
    for (auto& [fd, instance] : instances) {
        std::vector<Change> removed;
        std::vector<Change> added;
        std::vector<std::pair<Change, uint32_t>> modified;
        std::vector<int> gone;
        for (auto& [wd, watch] : instance.watches) {
            const std::optional<Entry> self = statPath(watch.path, !(watch.mask & IN_DONT_FOLLOW));
            if (!self || !sameFile(*self, watch.self)) {
                // Only noted for now: the watches are being iterated, and the events of the other
                // changes go out first.
                gone.push_back(wd);
                continue;
            }
            // A folder's times do not move when a file in it is rewritten, so a folder watch that
            // wants writes is listed at each scan.
            if (!watch.self.directory || (!wantsWrites(watch.mask) && sameNames(watch.self, *self)))
                continue;
            // These times were read before the listing, so a change in between leaves the folder
            // with newer times and is found at the next scan.
            watch.self = *self;
            std::map<QByteArray, Entry> now = listFolder(watch.path, self->device, wantsWrites(watch.mask));
            for (const auto& [name, before] : watch.entries) {
                const auto still = now.find(name);
                if (still == now.end())
                    removed.push_back({ wd, name, before });
                else if (!sameFile(still->second, before))
                    removed.push_back({ wd, name, before, true });
            }
            for (const auto& [name, entry] : now) {
                const auto before = watch.entries.find(name);
                if (before == watch.entries.end()) {
                    added.push_back({ wd, name, entry });
                } else if (!sameFile(before->second, entry)) {
                    added.push_back({ wd, name, entry, true });
                } else if (!entry.directory) {
                    // A write moves the change time as well, so size and modification time are
                    // tested first; a change time that moved alone is reported as new attributes.
                    if (entry.size != before->second.size || entry.modifiedNs != before->second.modifiedNs)
                        modified.push_back({ { wd, name, entry }, IN_MODIFY | IN_CLOSE_WRITE });
                    else if (entry.changedNs != before->second.changedNs)
                        modified.push_back({ { wd, name, entry }, IN_ATTRIB });
                }
            }
            watch.entries = std::move(now);
        }

        // A plain reference: clang 14 cannot capture a structured binding.
        auto& target = instance;
        const auto deliver = [&](const Change& change, uint32_t bits, uint32_t cookie) {
            const auto watch = target.watches.find(change.watch);
            const uint32_t flags = change.entry.directory ? IN_ISDIR : 0;
            // Sends one record per event bit, lowest first, and only for bits the watch asked for:
            // IN_MODIFY with IN_CLOSE_WRITE gives up to two.
            for (uint32_t bit = 1; bit != 0 && bit <= IN_MOVE_SELF; bit <<= 1) {
                if ((bits & bit) && watch != target.watches.end() && (watch->second.mask & bit))
                    send(target, change.watch, bit | flags, cookie, change.name);
            }
        };
        // A file that left one name for another (in the same folder or another watched one) moved.
        for (Change& from : removed) {
            for (Change& to : added) {
                // Renaming a to b shows as a removed and b added with the same inode; both records
                // get one cookie so the reader can pair them. The matched flag keeps one added
                // name from serving two moves.
                if (!to.matched && sameFile(from.entry, to.entry)) {
                    const uint32_t cookie = nextCookie++;
                    deliver(from, IN_MOVED_FROM, cookie);
                    deliver(to, IN_MOVED_TO, cookie);
                    from.matched = to.matched = true;
                    break;
                }
            }
        }
        for (const Change& from : removed) {
            // Renaming new.tmp onto a.jpg leaves the old a.jpg in removed and the new one in
            // added, already matched as a move, so no delete is sent for it. A name deleted and
            // made again with a new inode has no match and gives IN_DELETE, then IN_CREATE.
            const bool movedOver = from.replaced && std::any_of(added.cbegin(), added.cend(), [&](const Change& to) {
                return to.matched && to.watch == from.watch && to.name == from.name;
            });
            if (!from.matched && !movedOver)
                deliver(from, IN_DELETE, 0);
        }
        for (const Change& to : added) {
            if (!to.matched)
                deliver(to, IN_CREATE, 0);
        }
        for (const auto& [change, bits] : modified)
            deliver(change, bits, 0);
        for (const int wd : gone) {
            const Watch& watch = instance.watches.at(wd);
            if (watch.mask & IN_DELETE_SELF)
                send(instance, wd, IN_DELETE_SELF, 0, {});
            // Sent whatever the mask says, as the kernel does when a watch ends by itself.
            send(instance, wd, IN_IGNORED, 0, {});
            instance.byFile.erase({ watch.self.device, watch.self.inode });
            instance.watches.erase(wd);
            --used;
        }
        flush(instance);
    }
}

}  // namespace zoravi::test
