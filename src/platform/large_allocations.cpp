#include "platform/large_allocations.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

namespace zoravi::platform {

namespace {

std::mutex releaseMutex;
// Resident memory beyond what is in use right after the last trim (or the least seen since): what trims cannot
// give back (libraries' data, thread stacks, partly used pages).
qint64 residentExcessFloor = 0;

// Resident anonymous bytes, from /proc/self/statm (resident less file-backed and shared pages); -1 when unreadable.
// Read without allocating.
qint64 residentAnonymousBytes()
{
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[128];
    const ssize_t length = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (length <= 0)
        return -1;
    text[length] = '\0';
    unsigned long long size = 0;
    unsigned long long resident = 0;
    unsigned long long shared = 0;
    if (std::sscanf(text, "%llu %llu %llu", &size, &resident, &shared) != 3 || shared > resident)
        return -1;
    return qint64(resident - shared) * qint64(::sysconf(_SC_PAGESIZE));
}

struct HeapState {
    qint64 freeBytes = 0;       // free space the heaps hold, resident or not
    qint64 residentExcess = 0;  // resident anonymous memory beyond what is in use
};

HeapState heapState()
{
    const qint64 resident = residentAnonymousBytes();
    const struct mallinfo2 info = mallinfo2();
    const qint64 inUse = qint64(info.uordblks + info.hblkhd);
    return { qint64(info.fordblks), resident < 0 ? qint64(info.fordblks) : resident - inUse };
}

}  // namespace

bool applyLargeAllocationPolicy()
{
    {
        const std::lock_guard lock(releaseMutex);
        residentExcessFloor = heapState().residentExcess;
    }
    // Setting the threshold explicitly also ends glibc's dynamic adjustment of it (and of the trim threshold).
    return mallopt(M_MMAP_THRESHOLD, int(largeAllocationBytes)) == 1;
}

void releaseFreedMemory()
{
    const std::unique_lock lock(releaseMutex, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    const HeapState before = heapState();
    residentExcessFloor = std::min(residentExcessFloor, before.residentExcess);
    if (before.freeBytes < releaseWorthBytes || before.residentExcess - residentExcessFloor < releaseWorthBytes)
        return;
    malloc_trim(0);
    residentExcessFloor = heapState().residentExcess;
}

void populateForWriting(void* data, qint64 bytes)
{
#ifdef MADV_POPULATE_WRITE
    static const quintptr page = quintptr(::sysconf(_SC_PAGESIZE));
    const quintptr begin = (quintptr(data) + page - 1) & ~(page - 1);
    const quintptr end = (quintptr(data) + quintptr(std::max<qint64>(bytes, 0))) & ~(page - 1);
    if (end > begin)
        ::madvise(reinterpret_cast<void*>(begin), size_t(end - begin), MADV_POPULATE_WRITE);
#else
    Q_UNUSED(data);
    Q_UNUSED(bytes);
#endif
}

}  // namespace zoravi::platform
