#include "tensor/positive_counts.h"

#include <algorithm>

#include "kernels/bits.h"
#include "kernels/vector_clones.h"

namespace libquorl {
namespace {

// Biased exponents of 2^-340 and of the largest double below 2^340; a value
// with its sign bit set has a larger field still.
constexpr std::uint64_t lowest_exponent = 1023 - 340, highest_exponent = 1023 + 339;
constexpr std::uint64_t exponent_span = highest_exponent - lowest_exponent;

// 1 for a value that is neither +0.0 nor in range, else 0, without a branch.
inline std::uint64_t uncountable(std::uint64_t bits) {
    return std::uint64_t(bits != 0) &
           std::uint64_t((bits >> 52) - lowest_exponent > exponent_span);
}

// Eight values at once, whatever the vector width of the build, and their
// bits. The helpers are always inlined: each vector build then makes them its
// own way, where a call would pass the vectors as the caller's build and the
// callee's differ.
typedef double eight_values __attribute__((vector_size(64)));
typedef std::uint64_t eight_words __attribute__((vector_size(64)));
typedef long long eight_lanes __attribute__((vector_size(64)));
#define LIBQUORL_EIGHT_WIDE __attribute__((always_inline)) inline
constexpr arma::uword eight = 8;

LIBQUORL_EIGHT_WIDE eight_values load_eight(const double* from) {
    eight_values v;
    __builtin_memcpy(&v, from, sizeof v);
    return v;
}

// Values j .. j+7 of the p from `from`, +0.0 past the last. The last few are
// taken from the eight that end the p values, moved down into place: built
// value by value, the vector would go through memory and stall its reader.
LIBQUORL_EIGHT_WIDE eight_values eight_of(const double* from, arma::uword j, arma::uword p) {
    if (j + eight <= p) return load_eight(from + j);
    const long long n = static_cast<long long>(p - j);
    if (p < eight) {
        eight_values v = {};
        for (long long k = 0; k < n; ++k) v[k] = from[j + k];
        return v;
    }
    // Lane k takes lane k + 8 - n of the last eight; lanes from n on, whose
    // index reaches 8, take the zeros.
    const eight_lanes lanes = {0, 1, 2, 3, 4, 5, 6, 7};
    return __builtin_shuffle(load_eight(from + p - eight), eight_values{}, lanes + (eight - n));
}

LIBQUORL_EIGHT_WIDE eight_words load_words(const std::uint64_t* from) {
    eight_words v;
    __builtin_memcpy(&v, from, sizeof v);
    return v;
}
LIBQUORL_EIGHT_WIDE void store_words(std::uint64_t* to, eight_words v) {
    __builtin_memcpy(to, &v, sizeof v);
}

LIBQUORL_EIGHT_WIDE std::uint64_t or_of(eight_words v) {
    std::uint64_t all = 0;
    for (int k = 0; k < 8; ++k) all |= v[k];
    return all;
}

}  // namespace

PositiveCounts::PositiveCounts(arma::uword p, bool diagonal, arma::uword n)
    : p_(p), diagonal_(diagonal), padded_((p + eight - 1) / eight * eight) {
    words_.reserve((n + 63) / 64 * block_words());
}

LIBQUORL_VECTOR_CLONES PositiveCounts::Row PositiveCounts::add(const double* ground,
                                                               const double* response,
                                                               double h) {
    const arma::uword bit = n_rows_ % 64;
    if (words_.size() < (n_rows_ / 64 + 1) * block_words())
        words_.resize(words_.size() + block_words(), 0);
    // The row's bits go in before the row is known to be countable; a row
    // that is not is the last one added, and no count reads its bits.
    std::uint64_t* __restrict block = words_.data() + n_rows_ / 64 * block_words();
    const eight_words row_bit = eight_words{} + (std::uint64_t(1) << bit);
    eight_words outside = {}, ground_held = {};
    for (arma::uword j = 0; j < p_; j += eight) {
        const eight_values r_values = eight_of(response, j, p_), g_values = eight_of(ground, j, p_);
        const eight_words r = (eight_words)r_values, g = (eight_words)g_values;
        const eight_words r_held = (eight_words)(r != 0), g_held = (eight_words)(g != 0);
        store_words(block + j, load_words(block + j) | (r_held & row_bit));
        store_words(block + padded_ + j, load_words(block + padded_ + j) | (g_held & row_bit));
        ground_held |= g_held;
        outside |= (r_held & (eight_words)((r >> 52) - lowest_exponent > exponent_span)) |
                   (g_held & (eight_words)((g >> 52) - lowest_exponent > exponent_span));
    }
    if (or_of(outside) | uncountable(bits_of(h))) return {false, false};
    block[2 * padded_] |= std::uint64_t(h != 0.0) << bit;
    ++n_rows_;
    return {true, or_of(ground_held) == 0};
}

namespace {

// The counts of one block of 64 rows.
struct BlockCounts {
    const std::uint64_t* r;  // per code, the rows whose response holds it
    const std::uint64_t* g;  // and whose ground does
    std::uint64_t weighted;  // the rows whose response weight is positive
    arma::uword p;
    bool diagonal;
    // Per cell, as PositiveCounts::count; null where not wanted.
    double *hits, *self_hits, *misses, *self_misses;
};

__attribute__((always_inline)) inline void count_block_cells(const BlockCounts& b) {
    const std::uint64_t* r = b.r;
    const std::uint64_t* g = b.g;
    // Whole numbers below 2^53 are added exactly.
    double* __restrict hits = b.hits;
    double* __restrict misses = b.misses;
    arma::uword k = 0;
    for (arma::uword j = 0; j < b.p; ++j) {
        const std::uint64_t rj = r[j], gj = g[j], weighted = b.weighted;
        if (hits)
            for (arma::uword i = 0; i < j; ++i)
                hits[k + i] += __builtin_popcountll((r[i] & rj & weighted) | (g[i] & rj) |
                                                    (gj & r[i]));
        if (misses)
            for (arma::uword i = 0; i < j; ++i)
                misses[k + i] += __builtin_popcountll((g[i] & ~rj) | (gj & ~r[i]));
        k += j;
        const std::uint64_t self_hit = gj & rj, self_miss = gj & ~rj;
        if (b.diagonal) {
            if (hits) hits[k] += __builtin_popcountll(self_hit);
            if (misses) misses[k] += __builtin_popcountll(self_miss);
            ++k;
        }
        if (b.self_hits) b.self_hits[j] += __builtin_popcountll(self_hit);
        if (b.self_misses) b.self_misses[j] += __builtin_popcountll(self_miss);
    }
}

// Counted in vectors where the processor counts the bits of vectors.
__attribute__((target("avx512f,avx512dq,avx512vpopcntdq"))) void count_block_in_vectors(
    const BlockCounts& b) {
    count_block_cells(b);
}

LIBQUORL_VECTOR_CLONES void count_block(const BlockCounts& b) { count_block_cells(b); }

using BlockCounter = void (*)(const BlockCounts&);

BlockCounter choose_block_counter() {
    __builtin_cpu_init();  // reads the processor's features, if nothing has yet
    return __builtin_cpu_supports("avx512vpopcntdq") && __builtin_cpu_supports("avx512dq")
               ? count_block_in_vectors
               : count_block;
}

BlockCounter block_counter() {
    static const BlockCounter chosen = choose_block_counter();
    return chosen;
}

}  // namespace

void PositiveCounts::count(std::uint64_t rows, double* hits, double* self_hits, double* misses,
                           double* self_misses) const {
    const BlockCounter count_cells = block_counter();
    std::uint64_t r[max_codes], g[max_codes];
    for (arma::uword first = 0; first < n_rows_; first += 64) {
        const std::uint64_t* block = words_.data() + first / 64 * block_words();
        const arma::uword taken = std::min<arma::uword>(n_rows_ - first, 64);
        const std::uint64_t chosen = taken == 64 ? rows : rows & ((std::uint64_t(1) << taken) - 1);
        // Every connection takes a response code and every miss a ground code,
        // so the rows chosen on these two sides choose every cell's rows.
        for (arma::uword j = 0; j < p_; ++j) {
            r[j] = block[j] & chosen;
            g[j] = block[padded_ + j] & chosen;
        }
        count_cells({r, g, block[2 * padded_], p_, diagonal_, hits, self_hits, misses,
                     self_misses});
    }
}

}  // namespace libquorl
