// Names the calling thread for the system's tools (top, perf, /proc), so that a pipeline's stages can be told apart.
#pragma once

namespace zoravi::platform {

// At most 15 bytes are kept.
void nameThisThread(const char* name);

}  // namespace zoravi::platform
