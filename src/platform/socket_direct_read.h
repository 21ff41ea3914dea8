// Reads from and writes to a connected stream socket's descriptor straight from the caller's memory, for bulk data
// that would otherwise be copied twice (kernel to the socket object's buffer, then to the caller's, or back).
#pragma once

#include <QtGlobal>

namespace zoravi::platform {

// What is available now, up to size bytes, without waiting: the count read (> 0), 0 when nothing is there yet,
// -1 at the end of the stream or on an error (the socket object then learns which on its own next read).
qint64 readAvailable(qintptr descriptor, char* data, qint64 size);

// Waits up to timeoutMs for the descriptor to have bytes or an end to report; true when it has.
bool waitReadable(qintptr descriptor, int timeoutMs);

// What the socket takes now, up to size bytes, without waiting: the count written, 0 when its buffer is full, -1
// when the connection is gone or failed (never a SIGPIPE).
qint64 writeAvailable(qintptr descriptor, const char* data, qint64 size);

// Waits up to timeoutMs for room in the descriptor's send buffer, or an error to report; true when there is.
bool waitWritable(qintptr descriptor, int timeoutMs);

}  // namespace zoravi::platform
