// Column sums that round exactly as the matrix library's sum(X, 0) does: each
// column is summed by two interleaved accumulators (even and odd positions)
// that are added at the end. Every kernel that sums rows goes through here, so
// all of them agree bit for bit with each other and with that reference.
#pragma once

#include <armadillo>
#include <cmath>

#include "layout/layout.h"

namespace libquorl {

// Accumulates the values value(0), value(1), ... value(n-1) in that order.
template <class Value>
inline double pairwise_sum(arma::uword n, Value value) {
    double even = 0.0, odd = 0.0;
    arma::uword k = 1;
    for (; k < n; k += 2) {
        even += value(k - 1);
        odd += value(k);
    }
    if (k - 1 < n) even += value(k - 1);
    return even + odd;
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
// accumulators keep the adder busy), optionally weighting row k by w[k].
template <bool Weighted, arma::uword Width>
inline void column_block_sums(const double* const* cols, arma::uword n, const double* w,
                              double* out) {
    pair acc[Width] = {};
    arma::uword k = 1;
    for (; k < n; k += 2) {
        for (arma::uword c = 0; c < Width; ++c) {
            pair x = load_pair(cols[c] + k - 1);
            if (Weighted) x = x * load_pair(w + k - 1);
            acc[c] += x;
        }
    }
    for (arma::uword c = 0; c < Width; ++c) {
        double even = acc[c][0];
        if (k - 1 < n) even += Weighted ? w[k - 1] * cols[c][k - 1] : cols[c][k - 1];
        out[c] = even + acc[c][1];
    }
}

template <bool Weighted>
inline void column_sums(const arma::mat& X, arma::uword first, arma::uword n, const double* w,
                        double* out) {
    constexpr arma::uword width = 4;
    arma::uword c = 0;
    for (; c + width <= X.n_cols; c += width) {
        const double* cols[width];
        for (arma::uword j = 0; j < width; ++j) cols[j] = column_of(X, c + j) + first;
        column_block_sums<Weighted, width>(cols, n, w, out + c);
    }
    for (; c < X.n_cols; ++c) {
        const double* col = column_of(X, c) + first;
        column_block_sums<Weighted, 1>(&col, n, w, out + c);
    }
}

}  // namespace detail

// out[c] = sum of the n rows X(first .. first+n-1, c), in ascending order.
inline void column_sums(const arma::mat& X, arma::uword first, arma::uword n, double* out) {
    detail::column_sums<false>(X, first, n, nullptr, out);
}

// Entry-wise sum of n lines of `width` values (a per-line matrix's column
// sums), rounded as sum(X, 0) of the row-major matrix: lines at even positions
// go into one accumulator and lines at odd positions into another.
// Each value is passed through `value` (a weight function) on its way in.
template <class Value>
inline arma::rowvec line_totals(const arma::mat& lines, Value value) {
    const arma::uword width = lines.n_rows;
    arma::rowvec even(width, arma::fill::zeros), odd(width, arma::fill::zeros);
    for (arma::uword u = 0; u < lines.n_cols; ++u) {
        const double* line = column_of(lines, u);
        double* acc = (u % 2 == 0 ? even : odd).memptr();
        for (arma::uword k = 0; k < width; ++k) acc[k] += value(line[k]);
    }
    for (arma::uword k = 0; k < width; ++k) even[k] = even[k] + odd[k];
    return even;
}

inline arma::rowvec line_totals(const arma::mat& lines) {
    return line_totals(lines, [](double x) { return x; });
}

// out[c] = sum of w[k] * X(k, c) over the rows k < n, in ascending order.
inline void weighted_column_sums(const arma::mat& X, arma::uword n, const double* w, double* out) {
    detail::column_sums<true>(X, 0, n, w, out);
}

}  // namespace libquorl

namespace libquorl {

// Column sums over ranges of consecutive rows. When every value is a whole
// number and no column's absolute sum reaches 2^53, every partial sum is exact,
// so differences of running totals equal the freshly summed ranges bit for bit
// and each range costs O(p) instead of O(rows * p). Other matrices are summed
// afresh, range by range.
class RowRangeSums {
public:
    explicit RowRangeSums(const arma::mat& X) : X_(X), running_(exact_running_sums(X)) {
        if (running_) build_totals();
    }

    // out[c] = sum of X(first..last, c); requires first <= last.
    void sum(arma::uword first, arma::uword last, double* out) const {
        if (!running_) {
            column_sums(X_, first, last - first + 1, out);
            return;
        }
        const arma::uword n = totals_.n_rows;
        const double* t = totals_.memptr();
        for (arma::uword c = 0; c < X_.n_cols; ++c, t += n) out[c] = t[last + 1] - t[first];
    }

    static bool exact_running_sums(const arma::mat& X) {
        constexpr double limit = 9007199254740992.0;  // 2^53
        for (arma::uword c = 0; c < X.n_cols; ++c) {
            const double* col = column_of(X, c);
            double total = 0.0;
            for (arma::uword k = 0; k < X.n_rows; ++k) {
                const double x = col[k];
                if (!(std::abs(x) < limit) || x != std::trunc(x)) return false;
                total += std::abs(x);
                if (!(total < limit)) return false;
            }
        }
        return true;
    }

private:
    void build_totals() {
        totals_.set_size(X_.n_rows + 1, X_.n_cols);
        for (arma::uword c = 0; c < X_.n_cols; ++c) {
            const double* col = column_of(X_, c);
            double* t = column_of(totals_, c);
            t[0] = 0.0;
            for (arma::uword k = 0; k < X_.n_rows; ++k) t[k + 1] = t[k] + col[k];
        }
    }

    const arma::mat& X_;
    bool running_;
    arma::mat totals_;  // totals_(k, c) = sum of X(0..k-1, c)
};

}  // namespace libquorl
