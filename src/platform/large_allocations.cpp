#include "platform/large_allocations.h"

#include <malloc.h>

namespace zoravi::platform {

bool applyLargeAllocationPolicy()
{
    // Setting the threshold explicitly also ends glibc's dynamic adjustment of it (and of the trim threshold).
    return mallopt(M_MMAP_THRESHOLD, int(largeAllocationBytes)) == 1;
}

void releaseFreedMemory()
{
    malloc_trim(0);
}

}  // namespace zoravi::platform
