// Tensor accumulation: one unit's ground/response networks with weights and
// windows looked up in a tensor indexed by each row's context factors.
#pragma once

#include <armadillo>
#include <cstdint>
#include <vector>

#include "layout/lines.h"

namespace libquorl {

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

// What a unit's scan finds out about the lines before its last row, the same
// for every unit of those lines: how far the times are in order, and each
// line's tensor offsets. A caller that scans many units of one conversation
// keeps one per conversation, so that each line is read once for all of its
// units instead of once per unit (a conversation of many units then cost its
// length for every unit). Filled by the first scan that needs it, after that
// scan's checks.
struct LinesCache {
    bool has_order = false;
    arma::uword ordered_rows = 0;  // rows 0 .. ordered_rows-1: times without NaN, never decreasing
    bool has_offsets = false;
    arma::uword inside_rows = 0;   // rows 0 .. inside_rows-1: every level inside its axis
    std::vector<std::uint32_t> own;        // those rows' own offsets
    std::vector<arma::uword> receiving;    // and receiving offsets
};

// Everything one unit's tensor accumulation reads. Code rows and context rows
// are read whole, so both come line-major: line r of `codes` holds code row r
// (p values) and line r of `context_lookup` holds row r's factor levels. The
// sender and mode axes take part in no lookup (the ground row decides them)
// and are kept only as given.
struct TensorUnitInput {
    arma::vec tensor;
    IntList dims, dims_sender, dims_receiver, dims_mode;
    ContextLines context_lookup;
    IntList unit_rows;
    Lines codes;
    arma::vec times;
    // Where given, what earlier scans of the same lines found (see LinesCache).
    LinesCache* cache = nullptr;
};

// One unit row as the scan hands it on: the weighted ground vector, the
// response code row and the response weight (p values each).
struct UnitRow {
    const double* ground;
    const double* response;
    double response_weight;
};

// Receives each unit row, in unit-row order.
class UnitRowSink {
public:
    // Called once the input has passed its checks, before the first unit row.
    virtual void begin(arma::uword p, arma::uword n_unit) = 0;
    virtual void unit_row(arma::uword u, const UnitRow& row) = 0;
    // Called once after the last unit row.
    virtual void end() {}

protected:
    ~UnitRowSink() = default;
};

// Checks the input (tensor shape, row coverage, unit rows, receiver axes, in
// that order) and hands every unit row to the sink. Lookup failures surface
// at the unit row whose lookup fails.
void scan_unit_rows(const TensorUnitInput& in, UnitRowSink& sink);

struct TensorNetworks {
    arma::rowvec connection_counts;  // p*p, summed over the unit rows
    Lines row_connection_counts;     // one directed p*p line per unit row
    arma::rowvec miss_counts;        // p*p when misses were asked for, else empty
    Lines row_miss_counts;           // one line per unit row when misses, else empty
};

TensorNetworks apply_tensor_unit(const TensorUnitInput& in, bool ordered, bool misses);

}  // namespace libquorl
