// Keeps the large work areas OpenSSL allocates for password hashing mapped between hashes. A fresh 32 MiB area costs
// a page fault per 4 KiB page and its unmapping interrupts every core the service runs on; with several sign-ins at
// once that was a third of the hashing threads' time, spent in the kernel.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zoravi::service {

struct CryptoBlockCounts {
    int mapped = 0;         // areas kept now
    int inUse = 0;          // of which handed out
    std::uint64_t maps = 0; // areas mapped since the start
};

// Routes OpenSSL's allocations through this process's allocator, keeping up to maxBlocks areas of at least
// minimumBytes for reuse. Must run before OpenSSL allocates anything; false (and nothing changed) otherwise.
bool keepLargeCryptoBlocks(std::size_t minimumBytes, int maxBlocks);

// Unmaps the kept areas that were free and unused since the previous call; called now and then, it returns the
// memory of a burst of sign-ins once the burst is over.
void releaseIdleCryptoBlocks();

CryptoBlockCounts cryptoBlockCounts();

}  // namespace zoravi::service
