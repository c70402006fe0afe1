// Memory of every matrix and vector the module makes. The build includes this
// header ahead of everything else in each translation unit of the core and of
// the bindings, so that all of them hand Armadillo the same pair of routines:
// a buffer made in the core is freed by a capsule in the bindings.
#pragma once

#include <cstddef>

namespace libquorl {

// Like malloc, but a large block starts on a 2 MiB boundary and asks the
// kernel for transparent huge pages, so that writing it takes a page fault per
// 2 MiB instead of per 4 KiB. Returns null when the memory cannot be had (the
// matrix library then throws std::bad_alloc).
void* acquire_memory(std::size_t bytes) noexcept;

// Frees what acquire_memory returned (null is ignored).
void release_memory(void* block) noexcept;

}  // namespace libquorl

#define ARMA_ALIEN_MEM_ALLOC_FUNCTION libquorl::acquire_memory
#define ARMA_ALIEN_MEM_FREE_FUNCTION libquorl::release_memory
