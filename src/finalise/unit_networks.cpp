#include <optional>
#include <utility>

#include "finalise/finalise.h"
#include "layout/layout.h"
#include "tensor/unit_row.h"

namespace libquorl {

UnitNetworkCounts accumulate_unit_networks(const TensorUnitInput& in, bool ordered,
                                           WeightModel model, bool misses, bool diagonal,
                                           bool row_lines) {
    // The accumulation runs directed, whatever the caller's `ordered`; an
    // unordered line is folded as it is made, without a directed line in
    // between. Unit vectors weigh each raw line before summing; per-line
    // results stay raw.
    const FamilyShape shape{ordered ? LineShape::Directed : folded_shape(diagonal), true,
                            Summing::TwoLanes, row_lines};
    return with_weight_function(model, ordered, [&](auto weigh) {
        UnitRowLines<decltype(weigh)> lines(
            shape, misses ? std::optional<FamilyShape>(shape) : std::nullopt, weigh);
        scan_unit_rows(in, lines);
        // Folding p <= 1 codes without the diagonal has no pair to fold into;
        // that fails, as the fold of the finished lines would, once every
        // lookup has been made.
        if (!ordered && !in.unit_rows.empty())
            check_foldable(static_cast<std::int32_t>(in.codes.width()), diagonal);
        UnitNetworkCounts out;
        auto& hits = lines.hits();
        out.connection_counts = hits.total();
        out.self_connection_counts = hits.self_total();
        if (row_lines) {
            out.row_connection_counts = std::move(hits.lines());
            out.row_self_connection_counts = std::move(hits.self_lines());
        }
        if (auto& missed = lines.misses()) {
            out.miss_counts = missed->total();
            out.self_miss_counts = missed->self_total();
            if (row_lines) {
                out.row_miss_counts = std::move(missed->lines());
                out.row_self_miss_counts = std::move(missed->self_lines());
            }
        }
        return out;
    });
}

}  // namespace libquorl
