// A stand-in for the kernel's inotify with a watch limit of the test's own, so that what a test sees does not
// depend on how many watches the user's other programs hold. It compares every watched folder with the listing it
// kept (names, inodes, sizes and times) and sends the events inotify would have sent, in inotify's record format,
// through a socket the watcher polls and reads like an inotify descriptor. Installed while it lives; it must
// outlive every watcher made meanwhile.
#pragma once

#include "platform/inotify_calls.h"

#include <QByteArray>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace zoravi::test {

class FakeInotify final : public platform::InotifyCalls {
public:
    // watchLimit: the watches all descriptors together may hold (beyond it addWatch fails with ENOSPC);
    // scanMs: how often a thread of its own looks for changes (0: only at sync).
    explicit FakeInotify(int watchLimit, int scanMs = 10);
    ~FakeInotify() override;
    FakeInotify(const FakeInotify&) = delete;
    FakeInotify& operator=(const FakeInotify&) = delete;

    // Watches given back make room again at once, as they do in the kernel.
    void setWatchLimit(int watches);
    int watchesInUse() const;
    // Looks for changes now; their events are waiting on the descriptors when it returns.
    void sync();
    // Waits until the watchers have read every event sent so far (false after timeoutMs).
    bool waitUntilRead(int timeoutMs);

    int init(int flags) override;
    int addWatch(int inotifyFd, const QByteArray& path, uint32_t mask) override;
    int removeWatch(int inotifyFd, int watch) override;

    struct Entry {
        unsigned long long device = 0;
        unsigned long long inode = 0;
        bool directory = false;
        long long size = 0;
        long long modifiedNs = 0;
        long long changedNs = 0;
    };
    struct Watch {
        QByteArray path;
        uint32_t mask = 0;
        Entry self;
        std::map<QByteArray, Entry> entries;
    };
    struct Instance {
        int sendFd = -1;
        int nextWatch = 1;
        std::deque<QByteArray> queued;  // records not yet taken by the socket
        std::map<int, Watch> watches;
        std::map<std::pair<unsigned long long, unsigned long long>, int> byFile;  // (device, inode) -> watch
    };

private:
    void scanLocked();
    void dropClosedLocked();
    void releaseLocked(Instance& instance);

    mutable std::mutex mutex;
    std::condition_variable wake;
    std::map<int, Instance> instances;  // by the watcher's descriptor
    int limit = 0;
    int used = 0;
    uint32_t nextCookie = 1;
    std::atomic<bool> stopping { false };
    std::thread scanner;
};

}  // namespace zoravi::test
