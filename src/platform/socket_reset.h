// Refusing a TCP connection with a reset rather than an orderly close, so that the dialling side gives up on it at
// once instead of waiting for an answer that will never come.
#pragma once

#include <QtGlobal>

namespace zoravi::platform {

// Makes the next close of the socket send a reset (a zero linger time). False when the option cannot be set.
bool resetOnClose(qintptr descriptor);

// Resets and closes a descriptor that no socket object owns.
void resetAndClose(qintptr descriptor);

}  // namespace zoravi::platform
