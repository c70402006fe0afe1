// Tensor accumulation: one unit's ground/response networks with weights and
// windows looked up in a tensor indexed by each row's context factors.
#pragma once

#include <armadillo>
#include <cstdint>
#include <vector>

#include "layout/layout.h"

namespace libquorl {

using IntList = std::vector<std::int32_t>;

// Column-major linear index of a tensor cell. Throws std::invalid_argument on
// an arity mismatch, std::out_of_range on an index outside its axis, and
// std::overflow_error when the index does not fit 32 bits.
std::int32_t flat_index(const IntList& indices, const IntList& dims);

// Validates a tensor against its shape; returns true in default mode (dims ==
// [2]: one weight and one window for everything).
bool check_tensor_shape(const arma::vec& tensor, const IntList& dims,
                        arma::uword n_factors);

// Every receiver axis must lie in 0 .. n_factors.
void check_receiver_dims(const IntList& dims_receiver, arma::uword n_factors);

// Truncates toward zero to a 32-bit integer, saturating at the bounds of the
// range and mapping NaN to 0, so that no tensor value is undefined behaviour.
std::int32_t truncate_to_int32(double x);

struct TensorNetworks {
    arma::rowvec connection_counts;  // p*p, summed over the unit rows
    Lines row_connection_counts;     // one directed p*p line per unit row
    arma::rowvec miss_counts;        // p*p when misses were asked for, else empty
    Lines row_miss_counts;           // one line per unit row when misses, else empty
};

// The per-line directed counts alone: what the unit pipeline builds on.
struct UnitLines {
    Lines connections;  // one p*p line per unit row
    Lines misses;       // one p*p line per unit row when misses, else empty
};

UnitLines tensor_unit_lines(const arma::vec& tensor, const IntList& dims,
                            const IntList& dims_receiver, const arma::imat& context_lookup,
                            const IntList& unit_rows, const arma::mat& codes,
                            const arma::vec& times, bool ordered, bool misses);

TensorNetworks apply_tensor_unit(const arma::vec& tensor, const IntList& dims,
                                 const IntList& dims_sender, const IntList& dims_receiver,
                                 const IntList& dims_mode, const arma::imat& context_lookup,
                                 const IntList& unit_rows, const arma::mat& codes,
                                 const arma::vec& times, bool ordered, bool misses);

}  // namespace libquorl
