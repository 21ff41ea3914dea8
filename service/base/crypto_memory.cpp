/*
 * Serves OpenSSL's large allocations from a bounded table of mapped areas and the rest from
 * malloc. keepLargeCryptoBlocks installs the three allocation functions; a freed area stays mapped
 * for the next request until releaseIdleCryptoBlocks finds it idle. One mutex guards the table,
 * while two atomics let small allocations and frees avoid the lock.
 */
#include "service/base/crypto_memory.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

namespace zoravi::service {
namespace {

constexpr int MaxKept = 64;

// A null base marks an empty slot.
struct Block {
    void* base = nullptr;
    std::size_t capacity = 0;
    bool inUse = false;
    bool usedSinceRelease = false;
};

struct Kept {
    std::mutex mutex;
    std::array<Block, MaxKept> blocks;
    // The starting value sends requests to malloc until keepLargeCryptoBlocks sets a real one.
    std::atomic<std::size_t> minimum { SIZE_MAX };
    int limit = 0;
    std::uint64_t maps = 0;
    // Lets the frees of everything else skip the lock while no area is kept.
    std::atomic<int> mapped { 0 };
};

Kept& kept()
{
    static Kept instance;
    return instance;
}

std::size_t pageRounded(std::size_t bytes)
{
    const auto page = std::size_t(sysconf(_SC_PAGESIZE));
    // With 4096-byte pages, 5000 becomes 8192. A size within a page of SIZE_MAX wraps to 0, which
    // mmap refuses, so the request falls back to malloc.
    return (bytes + page - 1) / page * page;
}

// Hands out a kept area of at least bytes, mapping a new one while fewer than the limit exist; nullptr when all are
// taken, and the caller falls back to malloc.
void* takeBlock(std::size_t bytes)
{
    Kept& k = kept();
    const std::lock_guard lock(k.mutex);
    Block* empty = nullptr;
    for (Block& block : k.blocks) {
        // First fit: a larger area may serve a smaller request, and its old contents are not
        // cleared.
        if (block.base && !block.inUse && block.capacity >= bytes) {
            block.inUse = true;
            block.usedSinceRelease = true;
            return block.base;
        }
        if (!block.base && !empty)
            empty = &block;
    }
    // The count changes only under the mutex, so concurrent callers cannot overshoot the limit.
    // Areas too small for this request count too.
    if (!empty || k.mapped.load() >= k.limit)
        return nullptr;
    const std::size_t capacity = pageRounded(bytes);
    void* base = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED)
        return nullptr;
    *empty = Block { base, capacity, true, true };
    ++k.maps;
    k.mapped.fetch_add(1);
    return base;
}

// The kept area starting at pointer, or nullptr for memory of malloc's.
Block* keptBlock(void* pointer)
{
    // The caller must hold the mutex and pass a non-null pointer, since null would match an empty
    // slot.
    for (Block& block : kept().blocks) {
        if (block.base == pointer)
            return &block;
    }
    return nullptr;
}

bool giveBack(void* pointer)
{
    Kept& k = kept();
    // An area in use is never unmapped and so stays counted; at zero the pointer must be malloc's.
    if (k.mapped.load() == 0)
        return false;
    const std::lock_guard lock(k.mutex);
    Block* block = keptBlock(pointer);
    if (!block)
        return false;
    block->inUse = false;
    return true;
}

void* cryptoMalloc(std::size_t bytes, const char*, int)
{
    if (bytes >= kept().minimum.load()) {
        if (void* block = takeBlock(bytes))
            return block;
    }
    return std::malloc(bytes);
}

void cryptoFree(void* pointer, const char*, int)
{
    if (pointer && !giveBack(pointer))
        std::free(pointer);
}

void* cryptoRealloc(void* pointer, std::size_t bytes, const char* file, int line)
{
    if (!pointer)
        return cryptoMalloc(bytes, file, line);
    std::size_t oldCapacity = 0;
    // The lock covers only the lookup, because cryptoMalloc and cryptoFree below take the same
    // non-recursive mutex. Zero capacity afterwards means malloc's memory.
    if (kept().mapped.load() > 0) {
        const std::lock_guard lock(kept().mutex);
        if (const Block* block = keptBlock(pointer))
            oldCapacity = block->capacity;
    }
    if (oldCapacity == 0 && bytes < kept().minimum.load())
        return std::realloc(pointer, bytes);
    if (oldCapacity >= bytes && bytes > 0)
        return pointer;
    void* moved = cryptoMalloc(bytes, file, line);
    // As with realloc, the old memory stays valid on failure.
    if (!moved)
        return nullptr;
    // The usable size may exceed what was requested, but the copy is capped at the new size.
    const std::size_t old = oldCapacity > 0 ? oldCapacity : malloc_usable_size(pointer);
    std::memcpy(moved, pointer, std::min(old, bytes));
    cryptoFree(pointer, file, line);
    return moved;
}

}  // namespace

bool keepLargeCryptoBlocks(std::size_t minimumBytes, int maxBlocks)
{
    // Until the minimum is set below, every allocation still goes to malloc.
    if (CRYPTO_set_mem_functions(&cryptoMalloc, &cryptoRealloc, &cryptoFree) != 1)
        return false;
    Kept& k = kept();
    const std::lock_guard lock(k.mutex);
    k.limit = std::clamp(maxBlocks, 0, MaxKept);
    // At least 1, so that zero-byte requests stay with malloc.
    k.minimum.store(std::max<std::size_t>(minimumBytes, 1));
    return true;
}

void releaseIdleCryptoBlocks()
{
    Kept& k = kept();
    const std::lock_guard lock(k.mutex);
    for (Block& block : k.blocks) {
        if (!block.base || block.inUse)
            continue;
        // An area used since the last call only loses its mark here; it is unmapped by a later
        // call if nobody took it in between.
        if (block.usedSinceRelease) {
            block.usedSinceRelease = false;
            continue;
        }
        munmap(block.base, block.capacity);
        // The slot must forget the address: malloc could get it later, and giveBack would then
        // claim that memory.
        block = Block {};
        k.mapped.fetch_sub(1);
    }
}

CryptoBlockCounts cryptoBlockCounts()
{
    Kept& k = kept();
    const std::lock_guard lock(k.mutex);
    CryptoBlockCounts counts;
    counts.maps = k.maps;
    for (const Block& block : k.blocks) {
        if (block.base) {
            ++counts.mapped;
            counts.inUse += block.inUse ? 1 : 0;
        }
    }
    return counts;
}

}  // namespace zoravi::service
