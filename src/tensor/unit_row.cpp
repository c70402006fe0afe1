/*
 * Maps line shapes to buffer widths, which LineFamily uses to size its rows and sums.
 */
#include "tensor/unit_row.h"

#include "layout/layout.h"

namespace libquorl {
LineShape folded_shape(bool diagonal) {
    return diagonal ? LineShape::FoldedWithDiagonal : LineShape::Folded;
}

bool is_folded(LineShape shape) {
    return shape == LineShape::Folded || shape == LineShape::FoldedWithDiagonal;
}

// With p = 4, Directed and Undirected both give 16, Folded 6, FoldedWithDiagonal 10.
arma::uword line_width(arma::uword p, LineShape shape) {
    const std::int32_t codes = static_cast<std::int32_t>(p);
    return static_cast<arma::uword>(
        layout_width(codes, !is_folded(shape), shape == LineShape::FoldedWithDiagonal));
}

}  // namespace libquorl
