// Writing finished lines into a large result.
#pragma once

#include <armadillo>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace libquorl {

// Copies n values from src, a line made in cache, to dst, part of a result
// far larger than the cache, bypassing the cache where the processor allows
// (no read of the old contents, no eviction of what the kernel still needs).
// With `binary`, every value greater than 0 is written as 1.0 (binarize).
// Call stream_done() before the result is handed over.
inline void stream_line(const double* src, arma::uword n, double* dst, bool binary) {
    auto value = [binary](double x) { return binary && x > 0.0 ? 1.0 : x; };
    arma::uword k = 0;
#if defined(__SSE2__)
    if (reinterpret_cast<std::uintptr_t>(dst) % 16 != 0 && n > 0) {
        dst[0] = value(src[0]);
        k = 1;
    }
    const __m128d zero = _mm_setzero_pd(), one = _mm_set1_pd(1.0);
    for (; k + 2 <= n; k += 2) {
        __m128d x = _mm_loadu_pd(src + k);
        if (binary) {
            const __m128d positive = _mm_cmpgt_pd(x, zero);
            x = _mm_or_pd(_mm_and_pd(positive, one), _mm_andnot_pd(positive, x));
        }
        _mm_stream_pd(dst + k, x);
    }
#endif
    for (; k < n; ++k) dst[k] = value(src[k]);
}

// Orders the streamed writes before any later write, as the result's
// reader expects.
inline void stream_done() {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

}  // namespace libquorl
