// Write-back of a file that a transfer is receiving, in steps: the kernel starts writing every few MiB as soon as
// they are written, so that a transfer of many GiB is not throttled all at once when the dirty limit is reached,
// and pages known to be on the disk can be dropped, so that the received file does not push everything else (and
// its own sender's pages, on a transfer within one computer) out of the page cache.
#pragma once

#include <QtGlobal>

#include <functional>

namespace zoravi::transfer {

class WriteBehind {
public:
    static constexpr qint64 stepBytes = 8 * 1024 * 1024;

    // What was asked of the kernel for a range of the file. The kernel takes it as a hint: how soon pages are
    // written or leave the cache is its own affair.
    enum class Advice { StartWriteBack, WaitForWriteBack, DropPages };
    using AdviceObserver = std::function<void(Advice advice, qint64 offset, qint64 length)>;

    // The file's bytes from offset on are the ones still to come (after opening or resuming).
    void restart(qint64 offset);
    // The bytes up to end were written through fd: write-back starts for every whole step since the last call.
    // With waitOlder, the step before the newest one is waited for, so at most about two steps stay dirty.
    void written(int fd, qint64 end, bool waitOlder);
    // Everything before end is on the disk (an fdatasync returned): its pages leave the cache.
    void onDisk(int fd, qint64 end);
    // Called with every piece of advice given, after it was given.
    void setAdviceObserver(AdviceObserver observer) { m_observer = std::move(observer); }

private:
    void advised(Advice advice, qint64 offset, qint64 length) const;

    qint64 m_started = 0;  // write-back asked for up to here
    qint64 m_dropped = 0;  // pages dropped up to here
    AdviceObserver m_observer;
};

}  // namespace zoravi::transfer
