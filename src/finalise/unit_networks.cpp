#include "finalise/finalise.h"
#include "finalise/lines.h"

namespace libquorl {

UnitNetworkCounts accumulate_unit_networks(
    const arma::vec& tensor, const IntList& dims, const IntList& /*dims_sender*/,
    const IntList& dims_receiver, const IntList& /*dims_mode*/,
    const arma::imat& context_lookup, const IntList& unit_rows, const arma::mat& codes,
    const arma::vec& times, bool ordered, WeightModel model, bool misses, bool diagonal) {
    // Sender and mode axes take part in no lookup: the ground row decides them.
    const UnitLines directed = tensor_unit_lines(tensor, dims, dims_receiver, context_lookup,
                                                 unit_rows, codes, times, /*ordered=*/true, misses);
    const std::int32_t p = static_cast<std::int32_t>(codes.n_cols);

    // Unit vectors weigh each raw line before summing; per-line results stay raw.
    auto finalise = [&](const Lines& lines, arma::rowvec& unit, Lines& per_line,
                        arma::rowvec& self_unit, Lines& self_per_line) {
        per_line = fold_lines(lines, p, ordered, diagonal);
        unit = weighted_totals(per_line, model, ordered);
        self_per_line = self_lines(lines, p);
        self_unit = weighted_totals(self_per_line, model, ordered);
    };

    UnitNetworkCounts out;
    finalise(directed.connections, out.connection_counts, out.row_connection_counts,
             out.self_connection_counts, out.row_self_connection_counts);
    if (misses)
        finalise(directed.misses, out.miss_counts, out.row_miss_counts,
                 out.self_miss_counts, out.row_self_miss_counts);
    return out;
}

}  // namespace libquorl
