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

// The accumulation reads code rows and context rows whole, so it takes both
// line-major: column r of `codes` holds code row r (p values) and column r of
// `context` holds row r's factor levels.
using ContextLines = arma::Mat<std::int32_t>;

// What one unit's accumulation reads.
struct TensorUnitInput {
    const arma::vec& tensor;
    const IntList& dims;
    const IntList& dims_receiver;
    const ContextLines& context;
    const IntList& unit_rows;
    const Lines& codes;
    const arma::vec& times;
};

// Receives each unit row's parts, in unit-row order: the weighted ground
// vector, the response code row and the response weight (p values each).
class UnitRowSink {
public:
    // Called once the input has passed its checks, before the first unit row.
    virtual void begin(arma::uword p, arma::uword n_unit) = 0;
    virtual void unit_row(arma::uword u, const double* ground, const double* response,
                          double response_weight) = 0;

protected:
    ~UnitRowSink() = default;
};

// Checks the input (tensor shape, row coverage, unit rows, receiver axes, in
// that order) and hands every unit row to the sink. Lookup failures surface
// at the unit row whose lookup fails.
void scan_unit_rows(const TensorUnitInput& in, UnitRowSink& sink);

// missing[b] = 1.0 where response code b is absent, that is compares equal
// to zero (either sign), else 0.0; NaN counts as present.
void absent_codes(const double* response, arma::uword p, double* missing);

// Directed miss line of a unit row: X(a, b) = ground[a] * missing[b]; p*p
// values, column by column.
void miss_line_into(const double* ground, const double* missing, arma::uword p, double* out);

// The miss line folded straight into the unordered layout (with the diagonal
// on request): pair i < j holds X(i, j) + X(j, i), as fold_into makes of it.
void folded_miss_into(const double* ground, const double* missing, arma::uword p,
                      bool diagonal, double* out);

struct TensorNetworks {
    arma::rowvec connection_counts;  // p*p, summed over the unit rows
    Lines row_connection_counts;     // one directed p*p line per unit row
    arma::rowvec miss_counts;        // p*p when misses were asked for, else empty
    Lines row_miss_counts;           // one line per unit row when misses, else empty
};

TensorNetworks apply_tensor_unit(const arma::vec& tensor, const IntList& dims,
                                 const IntList& dims_sender, const IntList& dims_receiver,
                                 const IntList& dims_mode, const ContextLines& context_lookup,
                                 const IntList& unit_rows, const Lines& codes,
                                 const arma::vec& times, bool ordered, bool misses);

}  // namespace libquorl
