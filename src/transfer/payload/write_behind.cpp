#include "transfer/payload/write_behind.h"

#include <fcntl.h>
#include <unistd.h>

namespace zoravi::transfer {

void WriteBehind::restart(qint64 offset)
{
    m_started = offset - offset % stepBytes;
    m_dropped = m_started;
}

void WriteBehind::written(int fd, qint64 end, bool waitOlder)
{
    // Hints only: a write error still surfaces at the caller's fdatasync.
    while (fd >= 0 && end - m_started >= stepBytes) {
        ::sync_file_range(fd, m_started, stepBytes, SYNC_FILE_RANGE_WRITE);
        advised(Advice::StartWriteBack, m_started, stepBytes);
        if (waitOlder && m_started >= stepBytes) {
            ::sync_file_range(fd, m_started - stepBytes, stepBytes,
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
            advised(Advice::WaitForWriteBack, m_started - stepBytes, stepBytes);
        }
        m_started += stepBytes;
    }
}

void WriteBehind::onDisk(int fd, qint64 end)
{
    if (fd < 0 || end <= m_dropped)
        return;
    ::posix_fadvise(fd, m_dropped, end - m_dropped, POSIX_FADV_DONTNEED);
    advised(Advice::DropPages, m_dropped, end - m_dropped);
    // The kernel keeps a partly covered last page; the next call covers it from its start.
    const qint64 page = ::sysconf(_SC_PAGESIZE);
    m_dropped = qMax(m_dropped, end - end % page);
}

void WriteBehind::advised(Advice advice, qint64 offset, qint64 length) const
{
    if (m_observer)
        m_observer(advice, offset, length);
}

}  // namespace zoravi::transfer
