#include "support/peak_memory.h"

#include <sys/resource.h>

namespace zoravi::test {

long peakRssMb()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

}  // namespace zoravi::test
