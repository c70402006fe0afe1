#include "tensor/unit_row.h"

#include "kernels/kernels.h"
#include "kernels/vector_clones.h"

namespace libquorl {
namespace {

// The directed matrix folded straight into the unordered layout (with the
// diagonal on request): pair i < j holds M(i, j) + M(j, i), as fold_into
// makes of the directed line.
void folded_connection_into(const double* __restrict g, const double* __restrict r,
                            arma::uword p, double w, bool diagonal, double* __restrict out) {
    const double h = w * 0.5;
    for (arma::uword j = 0; j < p; ++j) {
        const double rj = r[j], gj = g[j];
        for (arma::uword i = 0; i < j; ++i)
            out[i] = directed_cell(g[i], r[i], rj, h) + directed_cell(gj, rj, r[i], h);
        out += j;
        if (diagonal) *out++ = directed_diagonal_cell(gj, rj, h);
    }
}

inline double miss_cell(double ground_a, double missing_b) { return ground_a * missing_b; }

void miss_line_into(const double* __restrict ground, const double* __restrict missing,
                    arma::uword p, double* __restrict out) {
    for (arma::uword b = 0; b < p; ++b, out += p)
        for (arma::uword a = 0; a < p; ++a) out[a] = miss_cell(ground[a], missing[b]);
}

// Pair i < j holds X(i, j) + X(j, i), as fold_into makes of the miss line.
void folded_miss_into(const double* __restrict ground, const double* __restrict missing,
                      arma::uword p, bool diagonal, double* __restrict out) {
    for (arma::uword j = 0; j < p; ++j) {
        const double gj = ground[j], mj = missing[j];
        for (arma::uword i = 0; i < j; ++i) out[i] = miss_cell(ground[i], mj) + miss_cell(gj, missing[i]);
        out += j;
        if (diagonal) *out++ = miss_cell(gj, mj);
    }
}

}  // namespace

LineShape folded_shape(bool diagonal) {
    return diagonal ? LineShape::FoldedWithDiagonal : LineShape::Folded;
}

arma::uword line_width(arma::uword p, LineShape shape) {
    const std::int32_t codes = static_cast<std::int32_t>(p);
    const bool folded = shape == LineShape::Folded || shape == LineShape::FoldedWithDiagonal;
    return static_cast<arma::uword>(
        layout_width(codes, !folded, shape == LineShape::FoldedWithDiagonal));
}

LIBQUORL_AVX2_CLONES
void connection_line(const UnitRow& row, arma::uword p, LineShape shape, double* out) {
    switch (shape) {
    case LineShape::Directed:
    case LineShape::Undirected:
        connection_matrix_into(row.ground, row.response, p, row.response_weight,
                               shape == LineShape::Directed, out);
        return;
    case LineShape::Folded:
    case LineShape::FoldedWithDiagonal:
        folded_connection_into(row.ground, row.response, p, row.response_weight,
                               shape == LineShape::FoldedWithDiagonal, out);
        return;
    }
}

void self_connection_line(const UnitRow& row, arma::uword p, double* __restrict out) {
    const double h = row.response_weight * 0.5;
    for (arma::uword j = 0; j < p; ++j)
        out[j] = directed_diagonal_cell(row.ground[j], row.response[j], h);
}

void absent_codes(const double* __restrict response, arma::uword p, double* __restrict missing) {
    for (arma::uword b = 0; b < p; ++b) missing[b] = response[b] == 0.0 ? 1.0 : 0.0;
}

LIBQUORL_AVX2_CLONES
void miss_line(const UnitRow& row, const double* missing, arma::uword p, LineShape shape,
               double* out) {
    if (shape == LineShape::Folded || shape == LineShape::FoldedWithDiagonal)
        folded_miss_into(row.ground, missing, p, shape == LineShape::FoldedWithDiagonal, out);
    else
        miss_line_into(row.ground, missing, p, out);
}

void self_miss_line(const UnitRow& row, const double* __restrict missing, arma::uword p,
                    double* __restrict out) {
    for (arma::uword j = 0; j < p; ++j) out[j] = miss_cell(row.ground[j], missing[j]);
}

}  // namespace libquorl
