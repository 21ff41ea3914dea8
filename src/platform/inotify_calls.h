// The inotify calls every watcher of the program goes through. The user's watches are shared with all the user's
// programs, so tests put a kernel of their own in place (with a watch limit nobody else can spend) instead of
// hoping the machine has spare ones.
#pragma once

#include <QByteArray>

#include <cstdint>

namespace zoravi::platform {

class InotifyCalls {
public:
    virtual ~InotifyCalls() = default;
    // As inotify_init1, inotify_add_watch and inotify_rm_watch: -1 with errno on failure. The descriptor init
    // hands out is polled for reading and closed with close().
    virtual int init(int flags) = 0;
    virtual int addWatch(int inotifyFd, const QByteArray& path, uint32_t mask) = 0;
    virtual int removeWatch(int inotifyFd, int watch) = 0;
};

int inotifyInit(int flags);
int addInotifyWatch(int inotifyFd, const QByteArray& path, uint32_t mask);
int removeInotifyWatch(int inotifyFd, int watch);

// nullptr: the kernel's. The calls must outlive every watcher made while they were in place.
void setInotifyCalls(InotifyCalls* calls);

// Makes addInotifyWatch fail with `error` (ENOSPC: no watch left) until called with 0, whichever calls are in place.
void failInotifyWatches(int error);

}  // namespace zoravi::platform
