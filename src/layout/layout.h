// Connection layouts: how a p x p code-by-code matrix is stored as a flat vector.
//
// Directed:             p*p entries, entry g + r*p for ground code g, response code r.
// Unordered:            p(p-1)/2 entries, pair {i,j} (i<j) at j(j-1)/2 + i.
// Unordered + diagonal: p(p+1)/2 entries, pair (i,j) (i<=j) at j(j+1)/2 + i.
#pragma once

#include <armadillo>
#include <cstdint>

#include "layout/lines.h"
#include "messages.h"

namespace libquorl {

// Throws std::overflow_error when p*p would not fit 32 bits.
void check_code_count(std::int64_t p);

// Throws std::invalid_argument for a negative n_codes argument.
void check_n_codes(std::int32_t n_codes);

// Width of a layout; throws std::overflow_error for p > max_codes.
std::int32_t layout_width(std::int32_t p, bool ordered, bool diagonal);

// Code count a directed row of length L stands for: round(sqrt(L)).
std::int32_t codes_of_length(arma::uword length);

// Directed row -> unordered row (with or without diagonal). The code count is
// taken from the row's own length; a short row is padded with zeros and a long
// one truncated. Throws std::out_of_range when there is no pair to fold into.
arma::rowvec fold_row(const arma::rowvec& row, bool diagonal);

// Width fold_row produces for a directed row of this length; throws as fold_row.
arma::uword folded_width(arma::uword length, bool diagonal);

// Throws as folding a directed line of p codes would: std::out_of_range when
// there is no pair to fold into (p <= 1 without the diagonal).
void check_foldable(std::int32_t p, bool diagonal);

// Folds one directed row of `length` values into out.
void fold_into(const double* src, arma::uword length, bool diagonal, double* out);

}  // namespace libquorl
