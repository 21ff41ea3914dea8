/*
 * Repeats write() until the whole buffer has gone to the descriptor.
 */
#include "platform/write_all.h"

#include <cerrno>
#include <unistd.h>

namespace zoravi::platform {

bool writeAllFd(int fd, const char* data, qint64 size)
{
    while (size > 0) {
        // One call asks for at most 1 GiB (1 << 30 bytes).
        const ssize_t written = ::write(fd, data, size_t(qMin<qint64>(size, 1 << 30)));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= written;
    }
    return true;
}

}  // namespace zoravi::platform
