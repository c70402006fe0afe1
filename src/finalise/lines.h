// Line-level steps shared by the public finalisation functions and the unit
// pipeline. Every model acts on each value alone, so lines are processed a
// column at a time, where the column-major matrices are contiguous.
#pragma once

#include <armadillo>
#include <cstdint>

#include "finalise/finalise.h"

namespace libquorl {

// Directed lines folded to the unordered layout (or copied when ordered),
// unweighted. Checks the lines' width against layout_width(n_codes, ...).
arma::mat fold_lines(const arma::mat& row_conn, std::int32_t n_codes, bool ordered, bool diagonal);

// The diagonal (ground j x response j) of each directed line, unweighted.
arma::mat self_lines(const arma::mat& row_conn, std::int32_t n_codes);

// A weighted copy of lines.
arma::mat weighted(arma::mat lines, WeightModel model, bool ordered);

// Column sums, rounded as the matrix library's sum(X, 0).
arma::rowvec column_totals(const arma::mat& lines);

}  // namespace libquorl
