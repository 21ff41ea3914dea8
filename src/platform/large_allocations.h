// How the process's allocator treats large blocks and freed space. glibc raises its mmap threshold to the size of
// every large block freed (up to 32 MiB), so after the first decoded image is released, image buffers come from the
// worker threads' heaps, which keep the freed pages: a long session holds several times what it uses.
#pragma once

#include <QtGlobal>

namespace zoravi::platform {

// Blocks of this size and more are mapped on their own and returned to the system when freed.
inline constexpr qint64 largeAllocationBytes = 1024 * 1024;

// Freed space that has become resident since the last trim, below which a trim is not worth its cost: it walks
// every free block of every heap, and what it returns is faulted in again by the next decode.
inline constexpr qint64 releaseWorthBytes = 8 * 1024 * 1024;

// Fixes the threshold at largeAllocationBytes for the life of the process (once, at start-up, before threads
// exist). False when the allocator refuses the setting.
bool applyLargeAllocationPolicy();

// Faults in the whole pages inside a large block about to be written, in one call instead of one fault per page
// (Linux 5.14 and later; elsewhere it does nothing and the writes fault as before).
void populateForWriting(void* data, qint64 bytes);

// Gives the pages of freed space between live blocks back to the system; glibc keeps them in every thread's heap,
// and a decode leaves such holes behind. Trims only when the heaps hold at least releaseWorthBytes of free space
// and resident memory beyond what is in use has grown by that much since the last trim (that check reads two
// counters; a trim takes milliseconds even with nothing to return); a call while another thread trims returns at
// once. Belongs at the end of large work (a file decoded, a batch of thumbnails done), never per block or per row.
void releaseFreedMemory();

}  // namespace zoravi::platform
