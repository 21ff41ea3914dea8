/*
 * Sends each inotify call either to a replacement object or to the kernel, choosing at the moment
 * of the call from one process-wide atomic pointer.
 */
#include "platform/inotify_calls.h"

#include <atomic>
#include <cerrno>
#include <sys/inotify.h>

namespace zoravi::platform {
namespace {

std::atomic<InotifyCalls*> installed { nullptr };
std::atomic<int> injectedFailure { 0 };

}  // namespace

int inotifyInit(int flags)
{
    if (InotifyCalls* calls = installed.load())
        return calls->init(flags);
    return ::inotify_init1(flags);
}

int addInotifyWatch(int inotifyFd, const QByteArray& path, uint32_t mask)
{
    // Comes before the choice of route, so the error reaches both; errno is set because
    // InotifyWatchTree::addWatch reads it to tell spent watches from a folder to skip.
    if (const int error = injectedFailure.load()) {
        errno = error;
        return -1;
    }
    if (InotifyCalls* calls = installed.load())
        return calls->addWatch(inotifyFd, path, mask);
    return ::inotify_add_watch(inotifyFd, path.constData(), mask);
}

int removeInotifyWatch(int inotifyFd, int watch)
{
    if (InotifyCalls* calls = installed.load())
        return calls->removeWatch(inotifyFd, watch);
    return ::inotify_rm_watch(inotifyFd, watch);
}

void setInotifyCalls(InotifyCalls* calls)
{
    installed.store(calls);
}

void failInotifyWatches(int error)
{
    injectedFailure.store(error);
}

}  // namespace zoravi::platform
