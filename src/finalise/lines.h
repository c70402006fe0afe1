// Line-level steps shared by the public finalisation functions and the unit
// pipeline.
#pragma once

#include <armadillo>
#include <cstdint>

#include "finalise/finalise.h"

namespace libquorl {

// Directed lines folded to the unordered layout (or copied when ordered),
// unweighted. Checks the lines' width against layout_width(n_codes, ...).
Lines fold_lines(const Lines& row_conn, std::int32_t n_codes, bool ordered, bool diagonal);

// The diagonal (ground j x response j) of each directed line, unweighted.
Lines self_lines(const Lines& row_conn, std::int32_t n_codes);

// A weighted copy of lines.
Lines weighted(Lines lines, WeightModel model, bool ordered);


}  // namespace libquorl
