/*
 * Sets a zero linger time, which makes close() drop unsent data and send a reset instead of the
 * usual orderly shutdown.
 */
#include "platform/socket_reset.h"

#include <sys/socket.h>
#include <unistd.h>

namespace zoravi::platform {

bool resetOnClose(qintptr descriptor)
{
    const linger immediate{1, 0};
    return ::setsockopt(int(descriptor), SOL_SOCKET, SO_LINGER, &immediate, sizeof immediate) == 0;
}

void resetAndClose(qintptr descriptor)
{
    if (descriptor < 0)
        return;
    resetOnClose(descriptor);
    ::close(int(descriptor));
}

}  // namespace zoravi::platform
