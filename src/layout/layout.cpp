/*
 * Computes the widths of the flat connection layouts and folds directed rows into unordered ones.
 * Code counts pass through check_code_count before they are squared, which keeps the 32-bit
 * products from overflowing. fold_row takes its size, and the error for a row without pairs, from
 * folded_width before fold_into fills the buffer.
 */
#include "layout/layout.h"

#include <cmath>
#include <stdexcept>

namespace libquorl {

void check_code_count(std::int64_t p) {
    if (p > max_codes)
        throw std::overflow_error(messages::too_many_codes(p));
}

void check_n_codes(std::int32_t n_codes) {
    if (n_codes < 0)
        throw std::invalid_argument(messages::negative_n_codes(n_codes));
    check_code_count(n_codes);
}

std::int32_t layout_width(std::int32_t p, bool ordered, bool diagonal) {
    check_code_count(p);
    if (ordered) return p * p;
    // The product is formed before halving and still fits at the limit: 46340 * 46341 =
    // 2147441940, below 2^31 - 1.
    return diagonal ? p * (p + 1) / 2 : p * (p - 1) / 2;
}

std::int32_t codes_of_length(arma::uword length) {
    // Lengths 7 and 9 both give 3 codes; length 5 gives 2, so folding drops its fifth value.
    const double p = std::round(std::sqrt(static_cast<double>(length)));
    check_code_count(static_cast<std::int64_t>(p));
    return static_cast<std::int32_t>(p);
}

void check_foldable(std::int32_t p, bool diagonal) {
    if (!diagonal && p <= 1) throw std::out_of_range(messages::no_diagonal_to_fold_into);
}

arma::uword folded_width(arma::uword length, bool diagonal) {
    const std::int32_t p = codes_of_length(length);
    check_foldable(p, diagonal);
    return static_cast<arma::uword>(layout_width(p, false, diagonal));
}

void fold_into(const double* src, arma::uword length, bool diagonal, double* out) {
    const arma::uword p = static_cast<arma::uword>(codes_of_length(length));
    const bool exact = length == p * p;
    const arma::uword used = std::min(length, p * p);
    // Pair i < j is M(i, j) + M(j, i). A row of the wrong length stands for a
    // p x p matrix padded with zeros.
    auto entry = [&](arma::uword k) { return k < used ? src[k] : 0.0; };
    // With j outside and i inside, pairs come out in layout order: (0,1), (0,2), (1,2) for p = 3
    // without the diagonal.
    arma::uword pos = 0;
    for (arma::uword j = 0; j < p; ++j) {
        const double* column_j = src + j * p;
        if (exact)
            for (arma::uword i = 0; i < j; ++i) out[pos++] = column_j[i] + src[j + i * p];
        else
            for (arma::uword i = 0; i < j; ++i) out[pos++] = entry(i + j * p) + entry(j + i * p);
        if (diagonal) out[pos++] = entry(j * (p + 1));
    }
}

arma::rowvec fold_row(const arma::rowvec& row, bool diagonal) {
    arma::rowvec out(folded_width(row.n_elem, diagonal), arma::fill::zeros);
    fold_into(row.memptr(), row.n_elem, diagonal, out.memptr());
    return out;
}

}  // namespace libquorl
