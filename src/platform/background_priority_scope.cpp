#include "platform/background_priority_scope.h"

#include <QtGlobal>

#include <cerrno>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zoravi {

namespace {

// <linux/ioprio.h> is not part of glibc; these are its stable ABI values.
constexpr int ioprioWhoProcess = 1;  // a "process" here is one thread id
constexpr int ioprioClassShift = 13;
constexpr int ioprioClassIdle = 3;
constexpr int backgroundNice = 19;

int ioPriority(long tid)
{
    return int(::syscall(SYS_ioprio_get, ioprioWhoProcess, tid));
}

bool setIoPriority(long tid, int value)
{
    return ::syscall(SYS_ioprio_set, ioprioWhoProcess, tid, value) == 0;
}

}  // namespace

BackgroundPriorityScope::BackgroundPriorityScope(bool enable)
{
    if (!enable)
        return;
    threadId = long(::syscall(SYS_gettid));
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, id_t(threadId));
    if (nice == -1 && errno != 0)
        return;
    if (::setpriority(PRIO_PROCESS, id_t(threadId), backgroundNice) != 0)
        return;
    previousNice = nice;
    active = true;
    const int io = ioPriority(threadId);
    if (io >= 0 && setIoPriority(threadId, ioprioClassIdle << ioprioClassShift))
        previousIoPriority = io;
}

BackgroundPriorityScope::~BackgroundPriorityScope()
{
    if (!active)
        return;
    Q_ASSERT(threadId == long(::syscall(SYS_gettid)));
    // Without CAP_SYS_NICE lowering the nice value back may be refused; the thread then stays in background mode.
    ::setpriority(PRIO_PROCESS, id_t(threadId), previousNice);
    if (previousIoPriority >= 0)
        setIoPriority(threadId, previousIoPriority);
}

}  // namespace zoravi
