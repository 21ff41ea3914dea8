// Writing a whole buffer to a file descriptor: write() may take less than asked or be interrupted by a signal.
#pragma once

#include <QtGlobal>

namespace zoravi::platform {

// False on the first failed write (errno tells why); EINTR is retried.
bool writeAllFd(int fd, const char* data, qint64 size);

}  // namespace zoravi::platform
