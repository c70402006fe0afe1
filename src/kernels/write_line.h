// Writing finished lines into a large result.
#pragma once

#include <armadillo>

namespace libquorl {

// Copies n values from src, a line made in cache, to dst, part of a large
// result; with `binary`, every value greater than 0 is written as 1.0
// (binarize). Ordinary stores, not streaming ones: the kernel zeroes a
// result's fresh pages when they are first touched, which leaves them in
// cache, and a streaming store would first have to evict those lines (that
// measured a quarter slower on a 700 MB result).
inline void write_line(const double* __restrict src, arma::uword n, double* __restrict dst,
                       bool binary) {
    if (binary)
        for (arma::uword k = 0; k < n; ++k) dst[k] = src[k] > 0.0 ? 1.0 : src[k];
    else
        for (arma::uword k = 0; k < n; ++k) dst[k] = src[k];
}

}  // namespace libquorl
