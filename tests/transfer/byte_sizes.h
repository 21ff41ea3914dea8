// The unit the transfer tests size their payloads, chunks and checkpoints in.
#pragma once

#include <QtGlobal>

namespace zoravi::test {

constexpr qint64 MiB = 1024 * 1024;

}  // namespace zoravi::test
