/*
 * Picks the folded shape for a diagonal flag and sizes a line of any shape through layout_width.
 */
#include "tensor/unit_row.h"

#include "layout/layout.h"

namespace libquorl {
LineShape folded_shape(bool diagonal) {
    return diagonal ? LineShape::FoldedWithDiagonal : LineShape::Folded;
}

arma::uword line_width(arma::uword p, LineShape shape) {
    const std::int32_t codes = static_cast<std::int32_t>(p);
    // Undirected counts as unfolded, so it takes the full p*p width: 16 values for p = 4, against
    // 6 for Folded.
    const bool folded = shape == LineShape::Folded || shape == LineShape::FoldedWithDiagonal;
    return static_cast<arma::uword>(
        layout_width(codes, !folded, shape == LineShape::FoldedWithDiagonal));
}

}  // namespace libquorl
