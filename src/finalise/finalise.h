// Finalisation: weight models, per-line folding and weighting of directed
// counts, self-connections, and the end-to-end unit pipeline.
#pragma once

#include <armadillo>
#include <cmath>
#include <cstdint>
#include <string>
#include <variant>

#include "finalise/recent_log1p.h"
#include "layout/lines.h"
#include "tensor/tensor.h"

namespace libquorl {

enum class WeightModel { Binary = 0, Product = 1, Sqrt = 2, Log1p = 3 };

// A bool is the legacy binary flag; a string names a model, case-insensitively.
// Throws std::invalid_argument for an unknown name.
WeightModel parse_weight_model(const std::variant<bool, std::string>& weight);

// Every positive value becomes 1.0; the rest stay.
struct Binarize {
    static constexpr bool counts_positives = true;
    double operator()(double x) const { return x > 0.0 ? 1.0 : x; }
};

// Calls visit with the model's per-value function: 'binary' turns a positive
// value of an unordered line into 1 and leaves directed lines raw.
template <class Visit>
decltype(auto) with_weight_function(WeightModel model, bool ordered, Visit&& visit) {
    switch (model) {
    case WeightModel::Binary:
        if (!ordered) return visit(Binarize());
        break;
    case WeightModel::Product:
        break;
    case WeightModel::Sqrt:
        return visit([](double x) { return std::sqrt(x); });
    case WeightModel::Log1p:
        return visit(RecentLog1p());
    }
    return visit([](double x) { return x; });
}

// Per-line arguments and results are line-major (see Lines): row_conn holds
// one directed line of n_codes^2 entries per line.

// Per line: fold (unordered) then weight; layout_width(n_codes, ...) per line.
Lines finalize_row_connections(const Lines& row_conn, std::int32_t n_codes,
                                   bool ordered, WeightModel model, bool diagonal);
// Column sums of finalize_row_connections (zeros when there are no lines).
arma::rowvec aggregate_row_connections(const Lines& row_conn, std::int32_t n_codes,
                                       bool ordered, WeightModel model, bool diagonal);
// The weight model alone, applied to already-finalised rows.
Lines weight_rows(const Lines& rows, bool ordered, WeightModel model);

// Per line: the diagonal (ground j x response j) of a directed row, weighted.
Lines finalize_self_connections(const Lines& row_conn, std::int32_t n_codes,
                                    bool ordered, WeightModel model);
arma::rowvec aggregate_self_connections(const Lines& row_conn, std::int32_t n_codes,
                                        bool ordered, WeightModel model);

struct UnitNetworkCounts {
    arma::rowvec connection_counts;
    Lines row_connection_counts;
    arma::rowvec self_connection_counts;
    Lines row_self_connection_counts;
    arma::rowvec miss_counts;
    Lines row_miss_counts;
    arma::rowvec self_miss_counts;
    Lines row_self_miss_counts;
};

// One unit's networks end to end: the tensor accumulation, run directed,
// with each line folded (unordered), its diagonal taken, and both weighed
// into the unit's sums; the same for the misses on request. Without
// `row_lines` the per-row results are left empty, and the sums (the same,
// bit for bit) come without writing them.
UnitNetworkCounts accumulate_unit_networks(const TensorUnitInput& in, bool ordered,
                                           WeightModel model, bool misses, bool diagonal,
                                           bool row_lines = true);

}  // namespace libquorl
