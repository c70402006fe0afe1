#include <stdexcept>
#include <string>

#include "finalise/finalise.h"
#include "finalise/lines.h"
#include "kernels/sums.h"
#include "layout/layout.h"

namespace libquorl {
namespace {

// Every line has the same length, so the first line's failure is the call's:
// the fold's own error first, then a length that differs from the layout's.
void check_line_width(arma::uword columns, arma::uword width, bool ordered, bool diagonal) {
    const arma::uword length = ordered ? columns : folded_width(columns, diagonal);
    if (length != width)
        throw std::logic_error("copy into submatrix: incompatible matrix dimensions: 1x" +
                               std::to_string(width) + " and 1x" + std::to_string(length));
}

void fold_columns(const arma::mat& src, bool diagonal, arma::mat& out) {
    const arma::uword n = src.n_rows, length = src.n_cols;
    const arma::uword p = static_cast<arma::uword>(codes_of_length(length));
    const arma::uword used = std::min(length, p * p);
    const double* none = nullptr;
    auto column = [&](arma::uword k) { return k < used ? src.colptr(k) : none; };
    arma::uword pos = 0;
    for (arma::uword j = 0; j < p; ++j) {
        for (arma::uword i = 0; i < j; ++i, ++pos) {
            const double *upper = column(i + j * p), *lower = column(j + i * p);
            double* dst = out.colptr(pos);
            for (arma::uword r = 0; r < n; ++r)
                dst[r] = (upper ? upper[r] : 0.0) + (lower ? lower[r] : 0.0);
        }
        if (diagonal) {
            const double* self = column(j * (p + 1));
            double* dst = out.colptr(pos++);
            for (arma::uword r = 0; r < n; ++r) dst[r] = self ? self[r] : 0.0;
        }
    }
}

}  // namespace

arma::mat fold_lines(const arma::mat& row_conn, std::int32_t n_codes, bool ordered, bool diagonal) {
    check_n_codes(n_codes);
    const arma::uword width = static_cast<arma::uword>(layout_width(n_codes, ordered, diagonal));
    if (row_conn.n_rows == 0) return arma::mat(0, width);
    check_line_width(row_conn.n_cols, width, ordered, diagonal);
    if (ordered) return row_conn;
    arma::mat out(row_conn.n_rows, width);
    fold_columns(row_conn, diagonal, out);
    return out;
}

arma::mat self_lines(const arma::mat& row_conn, std::int32_t n_codes) {
    check_n_codes(n_codes);
    const arma::uword p = static_cast<arma::uword>(n_codes);
    if (p * p != row_conn.n_cols)
        throw std::invalid_argument("row_conn must have n_codes^2 columns");
    arma::mat out(row_conn.n_rows, p);
    for (arma::uword j = 0; j < p; ++j) out.col(j) = row_conn.col(j * (p + 1));
    return out;
}

arma::mat weighted(arma::mat lines, WeightModel model, bool ordered) {
    apply_weight_model(lines.memptr(), lines.n_elem, model, ordered);
    return lines;
}

arma::rowvec column_totals(const arma::mat& lines) {
    arma::rowvec totals(lines.n_cols);
    column_sums(lines, 0, lines.n_rows, totals.memptr());
    return totals;
}

arma::mat finalize_row_connections(const arma::mat& row_conn, std::int32_t n_codes,
                                   bool ordered, WeightModel model, bool diagonal) {
    return weighted(fold_lines(row_conn, n_codes, ordered, diagonal), model, ordered);
}

arma::rowvec aggregate_row_connections(const arma::mat& row_conn, std::int32_t n_codes,
                                       bool ordered, WeightModel model, bool diagonal) {
    return column_totals(finalize_row_connections(row_conn, n_codes, ordered, model, diagonal));
}

arma::mat weight_rows(const arma::mat& rows, bool ordered, WeightModel model) {
    return weighted(rows, model, ordered);
}

arma::mat finalize_self_connections(const arma::mat& row_conn, std::int32_t n_codes,
                                    bool ordered, WeightModel model) {
    return weighted(self_lines(row_conn, n_codes), model, ordered);
}

arma::rowvec aggregate_self_connections(const arma::mat& row_conn, std::int32_t n_codes,
                                        bool ordered, WeightModel model) {
    if (row_conn.n_rows == 0) {
        check_n_codes(n_codes);
        return arma::rowvec(static_cast<arma::uword>(n_codes), arma::fill::zeros);
    }
    return column_totals(finalize_self_connections(row_conn, n_codes, ordered, model));
}

}  // namespace libquorl
