// How the process's allocator treats large blocks and freed space. Image buffers freed at the end of one file are
// what the next file needs again, so they stay in the heaps and are reused rather than returned and faulted in
// anew on every open; what stays unused once large work has stopped ending for a while goes back to the system.
#pragma once

#include <QtGlobal>

#include <functional>
#include <mutex>

namespace zoravi::platform {

// Blocks of this size and more are mapped on their own and returned to the system when freed: rasters of whole
// huge images, which few files need. glibc takes no higher threshold.
inline constexpr qint64 largeAllocationBytes = 32 * 1024 * 1024;

// Freed space that has become resident since the last trim, below which a trim is not worth its cost: it walks
// every free block of every heap, and what it returns is faulted in again by the next decode.
inline constexpr qint64 releaseWorthBytes = 8 * 1024 * 1024;

// Freed space goes back once no large work has ended for this long: work that follows closely (the next file, the
// next batch of thumbnails) reuses it instead.
inline constexpr qint64 idleReleaseMs = 500;

// Fixes the threshold at largeAllocationBytes for the life of the process, keeps every thread's blocks in one heap
// and leaves its top to the idle release (once, at start-up, before threads exist). False when the allocator
// refuses a setting.
bool applyLargeAllocationPolicy();

// Faults in the whole pages inside a large block about to be written, in one call instead of one fault per page
// (Linux 5.14 and later; elsewhere it does nothing and the writes fault as before).
void populateForWriting(void* data, qint64 bytes);

// Gives the pages of freed space in the heaps back to the system now, when the heaps hold at least
// releaseWorthBytes of free space and resident memory beyond what is in use has grown by that much since the last
// trim (that check reads two counters; a trim takes milliseconds even with nothing to return); a call while
// another thread trims returns at once.
void trimFreedMemory();

// Decides when freed space goes back: once no large work is running and none has ended for idleReleaseMs, so
// that the steps of one open (decode, tiles, whole raster) reuse what the step before freed instead of faulting it
// in again. Time comes from the given clock (milliseconds) and the release is the given call, so that tests decide
// both. Thread-safe.
class IdleRelease {
public:
    IdleRelease(std::function<qint64()> nowMs, std::function<void()> release);

    // Large work began now; each call is matched by one of runningWorkEnded.
    void workBegan();
    void runningWorkEnded();
    // Large work that was not announced ended now.
    void workEnded();
    // Releases when due. Returns the milliseconds until the next poll is worth making, -1 when nothing is pending
    // or work is running (its end wakes the poller).
    qint64 poll();

private:
    std::function<qint64()> m_nowMs;
    std::function<void()> m_release;
    std::mutex m_mutex;
    qint64 m_lastEnd = 0;
    int m_running = 0;
    bool m_pending = false;
};

// Belongs at the end of large work (a file decoded, a file's pixels let go of), never per block or per row: the
// freed space goes back through trimFreedMemory on a thread of its own once no such call has come for
// idleReleaseMs and no LargeWork is running. Returns at once.
void releaseFreedMemory();

// Marks large work running for its lifetime (an open's decode, a batch of tiles, a whole raster's load, a
// thumbnail's decode): nothing is given back meanwhile, and its end counts as releaseFreedMemory.
class LargeWork {
public:
    LargeWork();
    ~LargeWork();
    LargeWork(const LargeWork&) = delete;
    LargeWork& operator=(const LargeWork&) = delete;

private:
    bool m_redirected;  // began while an IdleReleaseRedirect lived
};

// While one lives, LargeWork and releaseFreedMemory report to the given release instead of the process's, so that
// a test decides the clock and sees the releases that the code it runs brings about. One at a time.
class IdleReleaseRedirect {
public:
    explicit IdleReleaseRedirect(IdleRelease& release);
    ~IdleReleaseRedirect();
    IdleReleaseRedirect(const IdleReleaseRedirect&) = delete;
    IdleReleaseRedirect& operator=(const IdleReleaseRedirect&) = delete;
};

}  // namespace zoravi::platform
