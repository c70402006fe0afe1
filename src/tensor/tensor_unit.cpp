#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "kernels/kernels.h"
#include "kernels/sums.h"
#include "layout/layout.h"
#include "tensor/tensor.h"

namespace libquorl {
namespace {

constexpr std::int32_t weight_kind = 0, window_kind = 1;

// Looks up weight and window cells of a general-mode tensor. A pair (ground k,
// response i) reads row k's level on every axis except the receiver axes,
// which take row i's level.
//
// When every context value lies inside its axis and the last axis holds a
// window, no lookup can fail, and cells are addressed through per-row offsets
// computed once per call. Otherwise every lookup goes through flat_index, so
// that a bad value fails exactly when its lookup is made.
class CellLookup {
public:
    CellLookup(const arma::vec& tensor, const IntList& dims, const IntList& dims_receiver,
               const arma::imat& context, arma::uword n_rows)
        : tensor_(tensor), dims_(dims), context_(context), n_(context.n_cols),
          receiver_(context.n_cols, false), scratch_(dims.size()) {
        for (std::int32_t axis : dims_receiver)
            if (static_cast<arma::uword>(axis) < n_) receiver_[axis] = true;
        direct_ = all_lookups_valid(n_rows);
        if (direct_) precompute_offsets(n_rows);
    }

    bool direct() const { return direct_; }

    double response(arma::uword i, std::int32_t kind) {
        if (direct_) return tensor_[own_[i] + receiving_[i] + kind * kind_stride_];
        return cell(i, i, kind);
    }

    double pair(arma::uword k, arma::uword i, std::int32_t kind) {
        if (direct_) return tensor_[own_[k] + receiving_[i] + kind * kind_stride_];
        return cell(k, i, kind);
    }

    // Largest window cell, for bounding the ground rows; +inf when unbounded.
    double largest_window() const {
        double largest = -std::numeric_limits<double>::infinity();
        for (arma::uword base = 0; base < kind_stride_; ++base) {
            const double w = tensor_[base + window_kind * kind_stride_];
            if (w > largest) largest = w;
        }
        return largest;
    }

private:
    double cell(arma::uword k, arma::uword i, std::int32_t kind) {
        for (arma::uword a = 0; a < n_; ++a)
            scratch_[a] = static_cast<std::int32_t>(context_(receiver_[a] ? i : k, a));
        scratch_[n_] = kind;
        return tensor_[flat_index(scratch_, dims_)];
    }

    bool all_lookups_valid(arma::uword n_rows) const {
        const bool shaped = dims_.size() == n_ + 1 && dims_[n_] > window_kind;
        if (!shaped || tensor_.n_elem > std::numeric_limits<std::int32_t>::max()) return false;
        for (arma::uword a = 0; a < n_; ++a)
            for (arma::uword r = 0; r < n_rows; ++r) {
                const arma::sword level = context_(r, a);
                if (level < 0 || level >= dims_[a]) return false;
            }
        return true;
    }

    void precompute_offsets(arma::uword n_rows) {
        own_.assign(n_rows, 0);
        receiving_.assign(n_rows, 0);
        arma::uword stride = 1;
        for (arma::uword a = 0; a < n_; ++a) {
            std::vector<arma::uword>& part = receiver_[a] ? receiving_ : own_;
            for (arma::uword r = 0; r < n_rows; ++r) part[r] += context_(r, a) * stride;
            stride *= dims_[a];
        }
        kind_stride_ = stride;
    }

    const arma::vec& tensor_;
    const IntList& dims_;
    const arma::imat& context_;
    arma::uword n_;
    std::vector<bool> receiver_;
    IntList scratch_;
    bool direct_ = false;
    std::vector<arma::uword> own_, receiving_;
    arma::uword kind_stride_ = 0;
};

bool sorted_without_nan(const arma::vec& times, arma::uword n_rows) {
    for (arma::uword k = 0; k < n_rows; ++k)
        if (std::isnan(times[k]) || (k > 0 && times[k] < times[k - 1])) return false;
    return true;
}

// With non-decreasing times, times[k] + window > times[i] holds on a suffix of
// 0 .. i-1 (floating-point addition is monotonic); returns its first row.
arma::uword first_row_within(const arma::vec& times, arma::uword i, double window) {
    arma::uword lo = 0, hi = i;
    while (lo < hi) {
        const arma::uword mid = lo + (hi - lo) / 2;
        if (times[mid] + window > times[i]) hi = mid; else lo = mid + 1;
    }
    return lo;
}

void check_rows_covered(const arma::vec& times, const arma::imat& context, arma::uword n_rows) {
    if (times.n_elem < n_rows || (context.n_cols > 0 && context.n_rows < n_rows))
        throw std::invalid_argument("times and context_lookup must cover every code row");
}

void check_unit_rows(const IntList& unit_rows, arma::uword n_rows) {
    for (std::int32_t i : unit_rows)
        if (i < 0 || static_cast<arma::uword>(i) >= n_rows)
            throw std::out_of_range("unit row index out of range");
}

}  // namespace

UnitLines tensor_unit_lines(const arma::vec& tensor, const IntList& dims,
                            const IntList& dims_receiver, const arma::imat& context_lookup,
                            const IntList& unit_rows, const arma::mat& codes,
                            const arma::vec& times, bool ordered, bool misses) {
    check_code_count(codes.n_cols);
    const arma::uword n_factors = context_lookup.n_cols;
    const bool default_mode = check_tensor_shape(tensor, dims, n_factors);
    const arma::uword n_rows = codes.n_rows, p = codes.n_cols, width = p * p;
    check_rows_covered(times, context_lookup, n_rows);
    check_unit_rows(unit_rows, n_rows);
    check_receiver_dims(dims_receiver, n_factors);

    const arma::uword n_unit = unit_rows.size();
    const double weight_d = default_mode ? truncate_to_int32(tensor[0]) : 0.0;
    // An infinite window keeps its meaning (every earlier row, or none) rather
    // than saturating to a bound that time stamps could exceed.
    const double window_d = !default_mode ? 0.0
                            : std::isinf(tensor[1]) ? tensor[1]
                                                    : truncate_to_int32(tensor[1]);
    CellLookup lookup(tensor, dims, dims_receiver, context_lookup, default_mode ? 0 : n_rows);

    // Sorted times let the ground rows be found by binary search: in default
    // mode they are exactly a range, in general mode the largest window bounds
    // it and the exact per-pair test runs only inside. An unbounded window
    // needs the whole scan anyway.
    double bound = window_d;
    if (!default_mode) bound = lookup.direct() ? lookup.largest_window() : INFINITY;
    const bool ranged = bound != INFINITY && sorted_without_nan(times, n_rows);

    Lines rows(width, n_unit, arma::fill::none);
    Lines miss_rows(misses ? width : 0, misses ? n_unit : 0, arma::fill::none);
    std::vector<arma::uword> ground_rows;
    std::vector<double> ground_weights, ground(p), response(p);

    for (arma::uword u = 0; u < n_unit; ++u) {
        const arma::uword i = unit_rows[u];
        if (!default_mode) lookup.response(i, window_kind);  // must exist, value unused

        ground_rows.clear();
        ground_weights.clear();
        const arma::uword first = ranged ? first_row_within(times, i, bound) : 0;
        for (arma::uword k = i; k-- > first;) {
            const double window = default_mode ? window_d : lookup.pair(k, i, window_kind);
            if (times[k] + window > times[i]) {
                ground_rows.push_back(k);
                ground_weights.push_back(default_mode ? weight_d : lookup.pair(k, i, weight_kind));
            }
        }
        for (arma::uword c = 0; c < p; ++c) {
            const double* col = column_of(codes, c);
            ground[c] = pairwise_sum(ground_rows.size(), [&](arma::uword j) {
                return ground_weights[j] * col[ground_rows[j]];
            });
            response[c] = col[i];
        }

        const double response_weight =
            default_mode ? weight_d : truncate_to_int32(lookup.response(i, weight_kind));
        connection_matrix_into(ground.data(), response.data(), p, response_weight, ordered,
                               column_of(rows, u));

        if (misses) {
            double* x = column_of(miss_rows, u);
            for (arma::uword b = 0; b < p; ++b) {
                const double absent = response[b] == 0.0 ? 1.0 : 0.0;
                for (arma::uword a = 0; a < p; ++a) *x++ = ground[a] * absent;
            }
        }
    }

    return {std::move(rows), std::move(miss_rows)};
}

TensorNetworks apply_tensor_unit(const arma::vec& tensor, const IntList& dims,
                                 const IntList& /*dims_sender*/, const IntList& dims_receiver,
                                 const IntList& /*dims_mode*/, const arma::imat& context_lookup,
                                 const IntList& unit_rows, const arma::mat& codes,
                                 const arma::vec& times, bool ordered, bool misses) {
    UnitLines lines = tensor_unit_lines(tensor, dims, dims_receiver, context_lookup, unit_rows,
                                        codes, times, ordered, misses);
    TensorNetworks result;
    // The unit's counts are a running sum in unit-row order.
    const Lines& rows = lines.connections;
    result.connection_counts.zeros(rows.n_rows);
    double* __restrict total = result.connection_counts.memptr();
    for (arma::uword u = 0; u < rows.n_cols; ++u) {
        const double* __restrict m = column_of(rows, u);
        for (arma::uword k = 0; k < rows.n_rows; ++k) total[k] = total[k] + m[k];
    }
    result.row_connection_counts = std::move(lines.connections);
    if (misses) {
        result.miss_counts = line_totals(lines.misses);
        result.row_miss_counts = std::move(lines.misses);
    }
    return result;
}

}  // namespace libquorl
