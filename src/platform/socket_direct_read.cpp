/*
 * Moves bytes between a socket and the caller's memory without blocking, with poll() as the
 * separate waiting step. A caller alternates the two: on 0 it waits, then tries again; on -1 it
 * stops.
 */
#include "platform/socket_direct_read.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace zoravi::platform {

qint64 readAvailable(qintptr descriptor, char* data, qint64 size)
{
    if (descriptor < 0 || size <= 0)
        return size == 0 ? 0 : -1;
    for (;;) {
        const ssize_t got = ::recv(int(descriptor), data, std::size_t(size), MSG_DONTWAIT);
        if (got > 0)
            return got;
        // recv() reports the end of the stream as 0, which here already means "nothing yet", so
        // the end becomes -1.
        if (got == 0)
            return -1;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

bool waitReadable(qintptr descriptor, int timeoutMs)
{
    pollfd entry{int(descriptor), POLLIN, 0};
    // poll() also counts a hang-up or error as an event, so true does not promise data; the next
    // read tells which it is.
    return ::poll(&entry, 1, timeoutMs) > 0;
}

qint64 writeAvailable(qintptr descriptor, const char* data, qint64 size)
{
    if (descriptor < 0 || size <= 0)
        return size == 0 ? 0 : -1;
    for (;;) {
        const ssize_t sent = ::send(int(descriptor), data, std::size_t(size), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0)
            return sent;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

bool waitWritable(qintptr descriptor, int timeoutMs)
{
    pollfd entry{int(descriptor), POLLOUT, 0};
    return ::poll(&entry, 1, timeoutMs) > 0;
}

}  // namespace zoravi::platform
