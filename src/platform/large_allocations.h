// How the process's allocator treats large blocks and freed space. glibc raises its mmap threshold to the size of
// every large block freed (up to 32 MiB), so after the first decoded image is released, image buffers come from the
// worker threads' heaps, which keep the freed pages: a long session holds several times what it uses.
#pragma once

#include <QtGlobal>

namespace zoravi::platform {

// Blocks of this size and more are mapped on their own and returned to the system when freed.
inline constexpr qint64 largeAllocationBytes = 1024 * 1024;

// Fixes the threshold at largeAllocationBytes for the life of the process (once, at start-up, before threads
// exist). False when the allocator refuses the setting.
bool applyLargeAllocationPolicy();

// Gives the pages of freed space between live blocks back to the system; glibc keeps them in every thread's heap,
// and a decode leaves such holes behind. It walks the allocator's free lists (a few milliseconds), so it belongs
// at the end of large work (a file decoded, a batch of thumbnails done), never per block or per row.
void releaseFreedMemory();

}  // namespace zoravi::platform
