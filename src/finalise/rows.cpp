#include <stdexcept>

#include "finalise/finalise.h"
#include "kernels/sums.h"
#include "layout/layout.h"
#include "messages.h"

namespace libquorl {
namespace {

// Every line has the same length, so the first line's failure is the call's:
// the fold's own error first, then a length that differs from the layout's.
void check_line_width(arma::uword columns, arma::uword width, bool ordered, bool diagonal) {
    const arma::uword length = ordered ? columns : folded_width(columns, diagonal);
    if (length != width)
        throw std::logic_error(messages::incompatible_dimensions(
            "copy into submatrix", messages::shape(1, width), messages::shape(1, length)));
}

// Directed lines folded to the unordered layout (or copied when ordered),
// unweighted. Checks the lines' width against layout_width(n_codes, ...).
Lines fold_lines(const Lines& row_conn, std::int32_t n_codes, bool ordered, bool diagonal) {
    check_n_codes(n_codes);
    const arma::uword width = static_cast<arma::uword>(layout_width(n_codes, ordered, diagonal));
    const arma::uword n = row_conn.n_lines(), length = row_conn.width();
    if (n == 0) return Lines(width, 0, arma::fill::zeros);
    check_line_width(length, width, ordered, diagonal);
    if (ordered) return row_conn;
    Lines out(width, n, arma::fill::none);
    for (arma::uword u = 0; u < n; ++u) fold_into(row_conn.line(u), length, diagonal, out.line(u));
    return out;
}

// The diagonal (ground j x response j) of each directed line, unweighted.
Lines self_lines(const Lines& row_conn, std::int32_t n_codes) {
    check_n_codes(n_codes);
    const arma::uword p = static_cast<arma::uword>(n_codes);
    if (p * p != row_conn.width()) throw std::invalid_argument(messages::row_conn_not_square);
    Lines out(p, row_conn.n_lines(), arma::fill::none);
    for (arma::uword u = 0; u < row_conn.n_lines(); ++u)
        for (arma::uword j = 0; j < p; ++j) out.line(u)[j] = row_conn.at(j * (p + 1), u);
    return out;
}

// A weighted copy of lines.
Lines weighted(Lines lines, WeightModel model, bool ordered) {
    apply_weight_model(lines.values(), lines.n_values(), model, ordered);
    return lines;
}

// The sum of the weighted lines, without keeping them.
arma::rowvec weighted_totals(const Lines& lines, WeightModel model, bool ordered) {
    return with_weight_function(model, ordered,
                                [&](auto weigh) { return line_totals(lines, weigh); });
}

}  // namespace

Lines finalize_row_connections(const Lines& row_conn, std::int32_t n_codes,
                               bool ordered, WeightModel model, bool diagonal) {
    return weighted(fold_lines(row_conn, n_codes, ordered, diagonal), model, ordered);
}

arma::rowvec aggregate_row_connections(const Lines& row_conn, std::int32_t n_codes,
                                       bool ordered, WeightModel model, bool diagonal) {
    return weighted_totals(fold_lines(row_conn, n_codes, ordered, diagonal), model, ordered);
}

Lines weight_rows(const Lines& rows, bool ordered, WeightModel model) {
    return weighted(rows, model, ordered);
}

Lines finalize_self_connections(const Lines& row_conn, std::int32_t n_codes,
                                bool ordered, WeightModel model) {
    return weighted(self_lines(row_conn, n_codes), model, ordered);
}

arma::rowvec aggregate_self_connections(const Lines& row_conn, std::int32_t n_codes,
                                        bool ordered, WeightModel model) {
    if (row_conn.n_lines() == 0) {
        check_n_codes(n_codes);
        return arma::rowvec(static_cast<arma::uword>(n_codes), arma::fill::zeros);
    }
    return weighted_totals(self_lines(row_conn, n_codes), model, ordered);
}

}  // namespace libquorl
