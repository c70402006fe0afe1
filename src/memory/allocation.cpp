#include "memory/allocation.h"

#include <sys/mman.h>

#include <cstdlib>

namespace libquorl {
namespace {

constexpr std::size_t huge_page = std::size_t(1) << 21;
// Blocks from here on are worth a huge-page mapping; below, the rounding up to
// whole huge pages would waste too large a share of the block.
constexpr std::size_t huge_threshold = std::size_t(2) * huge_page;

void* aligned_block(std::size_t alignment, std::size_t bytes) {
    void* block = nullptr;
    return posix_memalign(&block, alignment, bytes) == 0 ? block : nullptr;
}

}  // namespace

void* acquire_memory(std::size_t bytes) noexcept {
    // A small block comes from malloc as it is (16-byte aligned, which every
    // kernel accepts). An aligned request bypasses malloc's per-thread cache
    // and frees the spare ends of a larger chunk, which later requests then
    // sweep up: a tenth of the time of a small tensor call.
    if (bytes < huge_threshold) return std::malloc(bytes);
    // Whole huge pages, so that the last one is not shared with other data.
    const std::size_t rounded = (bytes + huge_page - 1) & ~(huge_page - 1);
    if (rounded < bytes) return nullptr;
    void* block = aligned_block(huge_page, rounded);
    // Advice only: where the kernel has no huge pages the block is still good.
    if (block) madvise(block, rounded, MADV_HUGEPAGE);
    return block;
}

void release_memory(void* block) noexcept { std::free(block); }

}  // namespace libquorl
