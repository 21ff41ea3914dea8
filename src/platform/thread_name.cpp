/*
 * Sets the kernel's name for the calling thread through prctl().
 */
#include "platform/thread_name.h"

#include <sys/prctl.h>

namespace zoravi::platform {

void nameThisThread(const char* name)
{
    ::prctl(PR_SET_NAME, name, 0, 0, 0);
}

}  // namespace zoravi::platform
