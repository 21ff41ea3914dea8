// How much of one mapping of this process is resident, as the kernel counts it: for tests of code that maps,
// populates or gives back pages.
#pragma once

#include <QtGlobal>

namespace zoravi::test {

// Resident kilobytes of the mapping that starts at `start` (/proc/self/smaps); -1 when no mapping starts there.
qint64 residentKbOfMapping(const void* start);

}  // namespace zoravi::test
