/*
 * Makes one output line per row of codes, either pair products or trailing window sums, gathering
 * or summing the column-major input into contiguous values first.
 */
#include <vector>

#include "kernels/kernels.h"
#include "kernels/sums.h"
#include "layout/layout.h"

namespace libquorl {
void upper_tri_products(const double* v, arma::uword p, double* out) {
    // Starts at 1 because code 0 has no earlier partner; p = 3 gives v1*v0, v2*v0, v2*v1.
    for (arma::uword b = 1; b < p; ++b) {
        const double vb = v[b];
        for (arma::uword a = 0; a < b; ++a) out[a] = vb * v[a];
        out += b;
    }
}

// Negative values and NaN fail the comparison and stay as they are.
void binarize(double* values, arma::uword n) {
    // A select rather than a branch: the data decide it, and it vectorises.
    for (arma::uword k = 0; k < n; ++k) values[k] = values[k] > 0.0 ? 1.0 : values[k];
}

Lines row_connections(const arma::mat& codes, bool binary) {
    check_code_count(codes.n_cols);
    const arma::uword p = codes.n_cols, n = codes.n_rows;
    const arma::uword width = static_cast<arma::uword>(layout_width(static_cast<std::int32_t>(p), false, false));
    Lines out(width, n, arma::fill::none);
    std::vector<double> row(p);
    for (arma::uword i = 0; i < n; ++i) {
        gather_row(codes, i, row.data());
        upper_tri_products(row.data(), p, out.line(i));
        if (binary) binarize(out.line(i), width);
    }
    return out;
}

Lines rolling_window_sum(const arma::mat& codes, std::int32_t window_size) {
    const arma::uword n = codes.n_rows, p = codes.n_cols;
    RowRangeSums sums(codes, RowRangeSums::running_pays(codes, window_size));
    Lines out(p, n, arma::fill::none);
    for (arma::uword k = 0; k < n; ++k) {
        // Signed 64-bit arithmetic lets the start go below zero before clamping: size 3 gives rows
        // 0..1 at k = 1 and 2..4 at k = 4. A size of zero or less sums row k alone. Starts never
        // decrease, as RowRangeSums requires.
        const std::int64_t start =
            window_size > 0 ? std::max<std::int64_t>(0, std::int64_t(k) - window_size + 1) : k;
        sums.sum(static_cast<arma::uword>(start), k, out.line(k));
    }
    return out;
}

}  // namespace libquorl
