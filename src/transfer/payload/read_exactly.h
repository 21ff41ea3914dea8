// Reading an exact number of bytes from a device: read() may return fewer than asked before the end.
#pragma once

#include <QtGlobal>

class QIODevice;

namespace zoravi::transfer {

// False when the device ends or fails before `size` bytes.
bool readExactly(QIODevice& device, char* data, qint64 size);

}  // namespace zoravi::transfer
