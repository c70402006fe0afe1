// Co-occurrence kernels: the ground/response connection matrix and the
// whole-matrix kernels that walk a code matrix with fixed windows.
#pragma once

#include <armadillo>
#include <cstdint>

#include "layout/layout.h"

namespace libquorl {

// p x p matrix M with rows for ground codes and columns for response codes.
// Directed:   M(a,b) = g[a] r[b] + w/2 r[a] r[b] (a != b),  M(a,a) = g[a] r[a].
// Undirected: M(a,b) = w r[a] r[b] + g[a] r[b] + r[a] g[b].
// Throws std::logic_error ("addition: incompatible matrix dimensions: ...")
// when the two vectors differ in length.
arma::mat connection_matrix(arma::rowvec ground, arma::rowvec response,
                            double response_weight, bool ordered);

// The same into a column-major p x p buffer, for callers that loop over rows.
void connection_matrix_into(const double* ground, const double* response,
                            arma::uword p, double response_weight, bool ordered,
                            double* out);

// Cells of the directed matrix, h being half the response weight: ground
// code a with response code b (a != b), and the diagonal, where the response
// code is never paired with itself.
inline double directed_cell(double ground_a, double response_a, double response_b, double h) {
    return (response_a * response_b) * h + ground_a * response_b;
}
// Order: 0.0 * h first, although it is zero for every finite h: it makes the
// diagonal NaN for an infinite or NaN weight, and turns a -0.0 product into
// +0.0 for h >= 0, as the matrix expression with a zeroed diagonal does.
inline double directed_diagonal_cell(double ground_b, double response_b, double h) {
    return 0.0 * h + ground_b * response_b;
}

// Pair products v[b] v[a] (a < b) of p values, in the unordered layout.
void upper_tri_products(const double* v, arma::uword p, double* out);

// Every value strictly greater than 0 becomes 1.0; the rest stay.
void binarize(double* values, arma::uword n);

// The whole-matrix kernels return one line per row of codes (line-major, see
// Lines).

// Per-row pair products, p(p-1)/2 per line, binarised on request.
Lines row_connections(const arma::mat& codes, bool binary);

// Row k = column sums of rows max(0, k - window_size + 1) .. k.
Lines rolling_window_sum(const arma::mat& codes, std::int32_t window_size);

// Stanza-window co-occurrences of every focal row (unordered pairs, or directed
// counts with the earlier window rows as ground when ordered).
Lines accumulate_stanza(const arma::mat& codes, std::int32_t window_back,
                        std::int32_t window_forward, bool binary, bool ordered);

}  // namespace libquorl
