/*
 * Maps the start of a regular file read-only and lets reads go on when the file shrinks
 * underneath. Each mapping enters its address range in a global table; when a read hits a page
 * without file data, the SIGBUS handler finds the range there, puts a zero page in place and marks
 * the mapping as damaged. Faults outside the table go to the handler that was installed before.
 */
#include "platform/guarded_file_mapping.h"

#include "platform/file_name_codec.h"

#include <QFile>

#include <atomic>
#include <csignal>
#include <mutex>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zoravi::platform {
namespace {

// The signal handler may only touch lock-free state, so the guarded ranges live in a fixed table of atomics.
constexpr int slotCount = 256;

// The claim on used gives one mapping the right to write the other fields. A begin of 0 tells the
// signal handler to pass over the slot.
struct Slot {
    std::atomic<bool> used { false };
    std::atomic<uintptr_t> begin { 0 };
    std::atomic<uintptr_t> end { 0 };
    std::atomic<bool> damaged { false };
};

Slot guardedRanges[slotCount];
struct sigaction previousAction {};
uintptr_t pageSize = 4096;

void onSigbus(int signal, siginfo_t* info, void* context)
{
    const uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
    for (Slot& slot : guardedRanges) {
        const uintptr_t begin = slot.begin.load();
        if (begin == 0 || address < begin || address >= slot.end.load())
            continue;
        // Put a private zero page over the one whose file data vanished; the faulting read then sees zeros.
        void* page = reinterpret_cast<void*>(address & ~(pageSize - 1));
        if (::mmap(page, pageSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
            slot.damaged.store(true);
            return;
        }
        break;
    }
    // Not ours: behave as if we had never been installed.
    if ((previousAction.sa_flags & SA_SIGINFO) && previousAction.sa_sigaction) {
        previousAction.sa_sigaction(signal, info, context);
        return;
    }
    if (!(previousAction.sa_flags & SA_SIGINFO) && previousAction.sa_handler != SIG_DFL
        && previousAction.sa_handler != SIG_IGN) {
        previousAction.sa_handler(signal);
        return;
    }
    // Reached when the previous action was the default or to ignore the signal; both end in the
    // default action.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(SIGBUS, &fallback, nullptr);
    ::raise(signal);  // delivered when this handler returns; a real fault also repeats on return
}

void installHandler()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Set before the handler is installed, because the handler rounds addresses with it.
        pageSize = uintptr_t(::sysconf(_SC_PAGESIZE));
        struct sigaction action {};
        action.sa_sigaction = onSigbus;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, &previousAction);
    });
}

int claimSlot(uchar* data, qint64 length)
{
    for (int i = 0; i < slotCount; ++i) {
        bool expected = false;
        if (guardedRanges[i].used.compare_exchange_strong(expected, true)) {
            guardedRanges[i].damaged.store(false);
            guardedRanges[i].end.store(reinterpret_cast<uintptr_t>(data) + uintptr_t(length));
            // Stored last: once begin is non-zero the handler trusts the slot, so end must already
            // be valid.
            guardedRanges[i].begin.store(reinterpret_cast<uintptr_t>(data));
            return i;
        }
    }
    return -1;
}

}  // namespace

std::unique_ptr<GuardedFileMapping> GuardedFileMapping::map(const QString& path, qint64 length)
{
    if (length <= 0)
        return nullptr;
    const int fd = ::open(encodeFileName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat info {};
    void* data = MAP_FAILED;
    // A file shorter than length is refused, as its missing pages would fault on first use. The
    // mapping stays valid after the descriptor is closed.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= length)
        data = ::mmap(nullptr, size_t(length), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (data == MAP_FAILED)
        return nullptr;
    installHandler();
    const int slot = claimSlot(static_cast<uchar*>(data), length);
    if (slot < 0) {
        ::munmap(data, size_t(length));
        return nullptr;
    }
    return std::unique_ptr<GuardedFileMapping>(new GuardedFileMapping(static_cast<uchar*>(data), length, slot));
}

GuardedFileMapping::GuardedFileMapping(uchar* data, qint64 length, int slot)
    : m_data(data), m_length(length), m_slot(slot)
{
}

GuardedFileMapping::~GuardedFileMapping()
{
    Slot& slot = guardedRanges[m_slot];
    // The range leaves the table before the unmapping, so the handler cannot place a page at
    // addresses that are no longer ours. The slot is given up last; otherwise a new owner's range
    // could be overwritten with zeros.
    slot.begin.store(0);
    slot.end.store(0);
    ::munmap(m_data, size_t(m_length));
    slot.used.store(false);
}

void GuardedFileMapping::release(qint64 offset, qint64 length) const
{
    if (offset < 0 || length <= 0 || offset >= m_length)
        return;
    const qint64 page = qint64(pageSize);
    // Rounds inwards, so that only pages wholly inside the range are dropped: offset 5000 and
    // length 10000 give 8192 to 12288, a single page. Dropped pages are loaded again when next
    // read.
    const qint64 first = (offset + page - 1) / page * page;
    // Comparing with the remaining length avoids an overflow of offset + length.
    const qint64 end = (length >= m_length - offset ? m_length : offset + length) / page * page;
    if (end > first)
        ::madvise(m_data + first, size_t(end - first), MADV_DONTNEED);
}

void GuardedFileMapping::populate(qint64 offset, qint64 length) const
{
#ifdef MADV_POPULATE_READ
    if (offset < 0 || length <= 0 || offset >= m_length)
        return;
    const qint64 page = qint64(pageSize);
    // Rounds outwards, unlike release(): offset 5000 starts at 4096, so the page holding the first
    // byte is loaded too. The result is not checked; pages not loaded here are loaded when read.
    const qint64 first = offset / page * page;
    const qint64 end = length >= m_length - offset ? m_length : offset + length;
    ::madvise(m_data + first, size_t(end - first), MADV_POPULATE_READ);
#else
    Q_UNUSED(offset);
    Q_UNUSED(length);
#endif
}

bool GuardedFileMapping::damaged() const
{
    // The mark is set by a faulting read and stays for the life of the mapping, so it tells about
    // the bytes read so far: ask after reading, not before.
    return guardedRanges[m_slot].damaged.load();
}

}  // namespace zoravi::platform
