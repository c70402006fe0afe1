// Column sums that round exactly as the matrix library's sum(X, 0) does: each
// column is summed by two interleaved accumulators (even and odd positions)
// that are added at the end. Every kernel that sums rows goes through here, so
// all of them agree bit for bit with each other and with that reference.
#pragma once

#include <armadillo>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "kernels/bits.h"
#include "kernels/vector_clones.h"
#include "layout/layout.h"
#include "layout/lines.h"

namespace libquorl {

// Row i of X into out[0 .. n_cols-1], where the kernels read it contiguously.
inline void gather_row(const arma::mat& X, arma::uword i, double* out) {
    for (arma::uword c = 0; c < X.n_cols; ++c) out[c] = X.at(i, c);
}

namespace detail {

// Two doubles: lane 0 carries the even-position accumulator, lane 1 the odd.
typedef double pair __attribute__((vector_size(16)));

inline pair load_pair(const double* p) {
    pair v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

// Sums columns first .. first+n-1 of several columns at once (independent
// accumulators keep the adder busy).
template <arma::uword Width>
inline void column_block_sums(const double* const* cols, arma::uword n, double* out) {
    pair acc[Width] = {};
    arma::uword k = 1;
    for (; k < n; k += 2)
        for (arma::uword c = 0; c < Width; ++c) acc[c] += load_pair(cols[c] + k - 1);
    for (arma::uword c = 0; c < Width; ++c) {
        double even = acc[c][0];
        if (k - 1 < n) even += cols[c][k - 1];
        out[c] = even + acc[c][1];
    }
}

}  // namespace detail

// out[c] = sum of the n rows X(first .. first+n-1, c), in ascending order.
inline void column_sums(const arma::mat& X, arma::uword first, arma::uword n, double* out) {
    using detail::column_block_sums;
    constexpr arma::uword width = 4;
    arma::uword c = 0;
    for (; c + width <= X.n_cols; c += width) {
        const double* cols[width];
        for (arma::uword j = 0; j < width; ++j) cols[j] = column_of(X, c + j) + first;
        column_block_sums<width>(cols, n, out + c);
    }
    for (; c < X.n_cols; ++c) {
        const double* col = column_of(X, c) + first;
        column_block_sums<1>(&col, n, out + c);
    }
}

// Whether a weight function declares itself dear enough per value that runs
// of +0.0 are worth testing for (a member `skips_zeros` set true).
template <class Value, class = void>
struct skips_zeros : std::false_type {};
template <class Value>
struct skips_zeros<Value, std::void_t<decltype(Value::skips_zeros)>>
    : std::bool_constant<Value::skips_zeros> {};

// Whether the eight values from `values` are all +0.0, which every weight
// function weighs to +0.0.
inline bool eight_plus_zeros(const double* values) {
    std::uint64_t bits = 0;
    for (int j = 0; j < 8; ++j) bits |= bits_of(values[j]);
    return bits == 0;
}

// to[k] = value(from[k]) for the n values of a line. For a weight function
// that skips_zeros, eight values that are all +0.0 are copied as they are
// (each weighs to +0.0) without their look-ups.
template <class Value>
inline void weigh_line(const double* __restrict from, arma::uword n, double* __restrict to,
                       Value& value) {
    arma::uword k0 = 0;
    if constexpr (skips_zeros<std::decay_t<Value>>::value) {
        constexpr arma::uword block = 8;
        for (; k0 + block <= n; k0 += block) {
            if (eight_plus_zeros(from + k0)) {
                for (arma::uword j = 0; j < block; ++j) to[k0 + j] = 0.0;
                continue;
            }
            for (arma::uword j = 0; j < block; ++j) to[k0 + j] = value(from[k0 + j]);
        }
    }
    for (; k0 < n; ++k0) to[k0] = value(from[k0]);
}

// Entry-wise sums of lines added one at a time, rounded as sum(X, 0) of the
// row-major matrix whose rows they are: lines at even positions go into one
// accumulator and lines at odd positions into another, added at the end.
class LineSums {
public:
    explicit LineSums(arma::uword width = 0) : width_(width), acc_(2 * width, arma::fill::zeros) {}

    // Adds value(line[k]) to entry k; `value` is a weight function. A few
    // values are weighed before they are added, so that a weight function
    // with a memory of its own (log1p's) does not read it between the
    // stores into the sums, which measured up to 45 % slower as the memory
    // of the two happened to lie. For a weight function that costs a
    // look-up per value (skips_zeros), a few values that are all +0.0, as
    // most of a directed line's are, are skipped: every weight function
    // makes +0.0 of them, which changes no sum. For the others the test
    // costs more than it saves.
    template <class Value>
    LIBQUORL_VECTOR_CLONES void add(const double* __restrict line, Value&& value) {
        double* __restrict acc = next_lane();
        constexpr arma::uword block = 8;
        arma::uword k0 = 0;
        for (; k0 + block <= width_; k0 += block) {
            if constexpr (skips_zeros<std::decay_t<Value>>::value)
                if (eight_plus_zeros(line + k0)) continue;
            double weighed[block];
            for (arma::uword j = 0; j < block; ++j) weighed[j] = value(line[k0 + j]);
            for (arma::uword j = 0; j < block; ++j) acc[k0 + j] += weighed[j];
        }
        for (; k0 < width_; ++k0) acc[k0] += value(line[k0]);
    }

    // The accumulator that the next line's values are to be added to, for
    // callers that add each value as they make it.
    double* next_lane() { return acc_.memptr() + (added_++ % 2) * width_; }

    // For a caller that summed the first lines another way: the accumulator
    // of the even lines (parity 0) or of the odd ones, to be filled with
    // their sums, and then how many lines those were.
    double* lane(arma::uword parity) { return acc_.memptr() + parity * width_; }
    void resume_after(arma::uword lines) { added_ = lines; }

    void total_into(double* __restrict out) const {
        const double* even = acc_.memptr();
        const double* odd = even + width_;
        for (arma::uword k = 0; k < width_; ++k) out[k] = even[k] + odd[k];
    }

    arma::rowvec total() const {
        arma::rowvec out(width_, arma::fill::none);
        total_into(out.memptr());
        return out;
    }

private:
    arma::uword width_;
    // Even lines' sums, then odd lines'. Allocated through the matrix
    // library, so a width too large for memory fails as std::bad_alloc under
    // every allocator, a sanitizer's included.
    arma::vec acc_;
    arma::uword added_ = 0;
};

// Entry-wise running sums of lines, total[k] = ((0 + line 0[k]) + line 1[k])
// + ..., taken a block of lines at a time while the block is still in cache;
// a few entries at a time stay in registers while the block's lines go by.
class RunningSums {
public:
    explicit RunningSums(arma::uword width = 0) : total_(width, arma::fill::zeros) {}

    // Adds lines first .. last-1, in order.
    LIBQUORL_VECTOR_CLONES void add(const Lines& lines, arma::uword first, arma::uword last) {
        constexpr arma::uword block = 8;
        const arma::uword width = total_.n_elem;
        double* out = total_.memptr();
        arma::uword k0 = 0;
        for (; k0 + block <= width; k0 += block) {
            double acc[block];
            for (arma::uword j = 0; j < block; ++j) acc[j] = out[k0 + j];
            for (arma::uword u = first; u < last; ++u) {
                const double* line = lines.line(u) + k0;
                for (arma::uword j = 0; j < block; ++j) acc[j] = acc[j] + line[j];
            }
            for (arma::uword j = 0; j < block; ++j) out[k0 + j] = acc[j];
        }
        for (; k0 < width; ++k0)
            for (arma::uword u = first; u < last; ++u) out[k0] = out[k0] + lines.line(u)[k0];
    }

    const arma::rowvec& total() const { return total_; }
    // For adding a line's values one by one, in the same order.
    double* values() { return total_.memptr(); }

private:
    arma::rowvec total_;
};

namespace detail {

// Columns c0 .. c0+N-1 of weighted_lines_sum, line(j) being the j-th line
// summed; with N known when compiled, both lanes stay in registers while the
// lines go by.
template <arma::uword N, class Line>
__attribute__((always_inline)) inline void weighted_lines_chunk(Line&& line, const double* w,
                                                                arma::uword count, arma::uword c0,
                                                                double* __restrict out) {
    double even[N] = {}, odd[N] = {};
    arma::uword j = 0;
    for (; j + 1 < count; j += 2) {
        const auto* a = line(j) + c0;
        const auto* b = line(j + 1) + c0;
        for (arma::uword c = 0; c < N; ++c) {
            even[c] += w[j] * a[c];
            odd[c] += w[j + 1] * b[c];
        }
    }
    if (j < count) {
        const auto* a = line(j) + c0;
        for (arma::uword c = 0; c < N; ++c) even[c] += w[j] * a[c];
    }
    for (arma::uword c = 0; c < N; ++c) out[c0 + c] = even[c] + odd[c];
}

// Chunks of 16 columns where there are 16; a last chunk that would be short
// ends at the last column instead and makes some columns of the chunk before
// again, the same bits again, so that every line is read as few times as can
// be. Narrower lines take chunks of 8, 4 or 1 the same way. Inlined into
// each caller's vector builds (a call would run the baseline build).
template <arma::uword N, class Line>
__attribute__((always_inline)) inline void weighted_lines_chunks(Line&& line, arma::uword width,
                                                                 const double* w,
                                                                 arma::uword count,
                                                                 double* __restrict out) {
    arma::uword c0 = 0;
    for (; c0 + N <= width; c0 += N) weighted_lines_chunk<N>(line, w, count, c0, out);
    if (c0 < width) weighted_lines_chunk<N>(line, w, count, width - N, out);
}

template <class Line>
__attribute__((always_inline)) inline void weighted_lines_sum(Line&& line, arma::uword width,
                                                              const double* w, arma::uword count,
                                                              double* __restrict out) {
    if (width >= 16)
        weighted_lines_chunks<16>(line, width, w, count, out);
    else if (width >= 8)
        weighted_lines_chunks<8>(line, width, w, count, out);
    else if (width >= 4)
        weighted_lines_chunks<4>(line, width, w, count, out);
    else
        weighted_lines_chunks<1>(line, width, w, count, out);
}

}  // namespace detail

// out[c] = sum of w[j] * lines.line(rows[j])[c] over j < count, rounded as
// LineSums adds the weighted lines one after another (even j in one lane, odd
// j in the other, the lanes added at the end).
LIBQUORL_VECTOR_CLONES
inline void weighted_lines_sum(const Lines& lines, const arma::uword* rows, const double* w,
                               arma::uword count, double* __restrict out) {
    detail::weighted_lines_sum([&](arma::uword j) { return lines.line(rows[j]); }, lines.width(),
                               w, count, out);
}

// The same over the first `count` lines, line k weighed by w[k]: the rounding
// of sum(X, 0) on the weighted rows of the matrix whose rows they are. Lines
// of another type of value are read as the doubles their values equal.
template <class T>
LIBQUORL_VECTOR_CLONES inline void weighted_first_lines_sum(const LineMajor<T>& lines,
                                                            const double* w, arma::uword count,
                                                            double* __restrict out) {
    detail::weighted_lines_sum([&](arma::uword k) { return lines.line(k); }, lines.width(), w,
                               count, out);
}

// Column sums over a window of consecutive rows that only moves forward (its
// first and last rows never decrease from one call to the next).
//
// When every value is a whole number and no partial sum can reach 2^53, all
// sums are exact, so a running sum that adds the rows entering the window and
// takes off the rows leaving it equals the freshly summed window bit for bit,
// and a window of any length costs O(p) per step. Other matrices are summed
// afresh, window by window.
class RowRangeSums {
public:
    RowRangeSums(const arma::mat& X, bool running)
        : X_(X), running_(running), total_(running ? X.n_cols : 0, 0.0) {}

    // Running sums cost a pass over X; they pay off once windows span more
    // than a few rows.
    static bool running_pays(const arma::mat& X, std::int64_t window_rows) {
        return window_rows > 8 && exact_running_sums(X);
    }

    // out[c] = sum of X(first..last, c); requires first <= last.
    void sum(arma::uword first, arma::uword last, double* out) {
        if (!running_) {
            column_sums(X_, first, last - first + 1, out);
            return;
        }
        if (first >= next_) restart(first);  // nothing to keep
        for (; next_ <= last; ++next_)
            for (arma::uword c = 0; c < X_.n_cols; ++c) total_[c] = total_[c] + X_.at(next_, c);
        for (; first_ < first; ++first_)
            for (arma::uword c = 0; c < X_.n_cols; ++c) total_[c] = total_[c] - X_.at(first_, c);
        std::copy(total_.begin(), total_.end(), out);
    }

    // Whole numbers whose largest magnitude times the row count stays below
    // 2^53: then no partial sum, in any order, can round.
    static bool exact_running_sums(const arma::mat& X) {
        constexpr double whole_limit = 4503599627370496.0;  // 2^52
        constexpr double sum_limit = 9007199254740992.0;    // 2^53
        const double rows = static_cast<double>(X.n_rows);
        const double* x = X.memptr();
        // Counted without a branch, so that the pass runs on vectors.
        arma::uword exact = 0;
        for (arma::uword k = 0; k < X.n_elem; ++k) {
            // Adding and taking off 2^52 rounds a magnitude below 2^52 to a
            // whole number, so it comes back unchanged exactly when it was
            // one. NaN and infinities fail the range test.
            const double a = std::fabs(x[k]);
            exact += (a < whole_limit) & ((a + whole_limit) - whole_limit == a) &
                     (a * rows < sum_limit);
        }
        return exact == X.n_elem;
    }

private:
    void restart(arma::uword first) {
        std::fill(total_.begin(), total_.end(), 0.0);
        first_ = next_ = first;
    }

    const arma::mat& X_;
    bool running_;
    std::vector<double> total_;  // sum of rows first_ .. next_-1
    arma::uword first_ = 0, next_ = 0;
};

}  // namespace libquorl
