#include "platform/large_allocations.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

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

// The process's idle release: a thread that sleeps until a release is due.
class IdleReleaseThread {
public:
    static IdleReleaseThread& instance()
    {
        // Never destroyed: its thread may be waiting when the program ends.
        static IdleReleaseThread* made = new IdleReleaseThread;
        return *made;
    }

    void workBegan() { m_release.workBegan(); }

    void workEnded(bool running)
    {
        if (running)
            m_release.runningWorkEnded();
        else
            m_release.workEnded();
        {
            const std::lock_guard lock(m_mutex);
            m_woken = true;
            if (!m_started) {
                m_started = true;
                try {
                    std::thread([this] { run(); }).detach();
                } catch (const std::system_error&) {
                    m_started = false;  // tried again at the next end of work
                }
            }
        }
        m_wake.notify_one();
    }

private:
    IdleReleaseThread()
        : m_release(
              [] {
                  return std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                      .count();
              },
              [] { trimFreedMemory(); })
    {
    }

    void run()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_woken = false;
            lock.unlock();
            const qint64 wait = m_release.poll();
            lock.lock();
            if (m_woken)
                continue;
            if (wait < 0)
                m_wake.wait(lock, [this] { return m_woken; });
            else
                m_wake.wait_for(lock, std::chrono::milliseconds(wait), [this] { return m_woken; });
        }
    }

    IdleRelease m_release;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_woken = false;
    bool m_started = false;
};

// The release that IdleReleaseRedirect put in place of the process's; reports to it are made under the lock, so
// that it cannot go away during one.
std::mutex redirectMutex;
IdleRelease* redirected = nullptr;

// Reports to the redirected release; false when there is none.
bool reportRedirected(void (IdleRelease::*report)())
{
    const std::lock_guard lock(redirectMutex);
    if (!redirected)
        return false;
    (redirected->*report)();
    return true;
}

}  // namespace

bool applyLargeAllocationPolicy()
{
    {
        const std::lock_guard lock(releaseMutex);
        residentExcessFloor = heapState().residentExcess;
    }
    // Setting the thresholds explicitly also ends glibc's dynamic adjustment of them. The heap's top is left to the
    // idle release: glibc would return it on every free above the trim threshold. One heap for every thread: a
    // trim gives back the top of the main heap only, and the tops of the others' heaps would stay for good.
    const bool mapped = mallopt(M_MMAP_THRESHOLD, int(largeAllocationBytes)) == 1;
    const bool kept = mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max()) == 1;
    const bool shared = mallopt(M_ARENA_MAX, 1) == 1;
    return mapped && kept && shared;
}

IdleRelease::IdleRelease(std::function<qint64()> nowMs, std::function<void()> release)
    : m_nowMs(std::move(nowMs)), m_release(std::move(release))
{
}

void IdleRelease::workBegan()
{
    const std::lock_guard lock(m_mutex);
    ++m_running;
}

void IdleRelease::workEnded()
{
    const qint64 now = m_nowMs();
    const std::lock_guard lock(m_mutex);
    m_lastEnd = now;
    m_pending = true;
}

void IdleRelease::runningWorkEnded()
{
    const qint64 now = m_nowMs();
    const std::lock_guard lock(m_mutex);
    m_lastEnd = now;
    m_pending = true;
    m_running = std::max(0, m_running - 1);
}

qint64 IdleRelease::poll()
{
    {
        const std::lock_guard lock(m_mutex);
        if (!m_pending || m_running > 0)
            return -1;
        const qint64 quiet = m_nowMs() - m_lastEnd;
        if (quiet < idleReleaseMs)
            return idleReleaseMs - quiet;
        m_pending = false;
    }
    m_release();
    return -1;
}

void releaseFreedMemory()
{
    if (!reportRedirected(&IdleRelease::workEnded))
        IdleReleaseThread::instance().workEnded(false);
}

LargeWork::LargeWork()
    : m_redirected(reportRedirected(&IdleRelease::workBegan))
{
    if (!m_redirected)
        IdleReleaseThread::instance().workBegan();
}

LargeWork::~LargeWork()
{
    // An end goes where its beginning went; one whose redirect is gone is dropped.
    if (m_redirected)
        reportRedirected(&IdleRelease::runningWorkEnded);
    else
        IdleReleaseThread::instance().workEnded(true);
}

IdleReleaseRedirect::IdleReleaseRedirect(IdleRelease& release)
{
    const std::lock_guard lock(redirectMutex);
    redirected = &release;
}

IdleReleaseRedirect::~IdleReleaseRedirect()
{
    const std::lock_guard lock(redirectMutex);
    redirected = nullptr;
}

void trimFreedMemory()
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
