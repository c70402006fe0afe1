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

arma::uword checked_row_width(const Lines& row_conn, std::int32_t n_codes, bool ordered,
                              bool diagonal) {
    check_n_codes(n_codes);
    const arma::uword width = static_cast<arma::uword>(layout_width(n_codes, ordered, diagonal));
    if (row_conn.n_cols > 0) check_line_width(row_conn.n_rows, width, ordered, diagonal);
    return width;
}

void check_self_width(const Lines& row_conn, std::int32_t n_codes) {
    check_n_codes(n_codes);
    const arma::uword p = static_cast<arma::uword>(n_codes);
    if (p * p != row_conn.n_rows)
        throw std::invalid_argument("row_conn must have n_codes^2 columns");
}

// The diagonal (ground j x response j) of one directed line of p * p values.
void self_line_into(const double* line, arma::uword p, double* out) {
    for (arma::uword j = 0; j < p; ++j) out[j] = line[j * (p + 1)];
}

// The sum of n weighted lines of `width` values, where line(u, scratch)
// returns line u, made in scratch if need be. One line at a time, so the
// memory used is a few lines whatever n.
template <class Line>
arma::rowvec weighted_line_sums(arma::uword n, arma::uword width, WeightModel model,
                                bool ordered, Line line) {
    LineSums sums(width);
    arma::vec scratch(width, arma::fill::none);
    with_weight_function(model, ordered, [&](auto weigh) {
        for (arma::uword u = 0; u < n; ++u) sums.add(line(u, scratch.memptr()), weigh);
    });
    return sums.total();
}

}  // namespace

Lines fold_lines(const Lines& row_conn, std::int32_t n_codes, bool ordered, bool diagonal) {
    const arma::uword width = checked_row_width(row_conn, n_codes, ordered, diagonal);
    const arma::uword n = row_conn.n_cols, length = row_conn.n_rows;
    if (n == 0) return Lines(width, 0);
    if (ordered) return row_conn;
    Lines out(width, n, arma::fill::none);
    for (arma::uword u = 0; u < n; ++u) fold_into(column_of(row_conn, u), length, diagonal, column_of(out, u));
    return out;
}

Lines self_lines(const Lines& row_conn, std::int32_t n_codes) {
    check_self_width(row_conn, n_codes);
    const arma::uword p = static_cast<arma::uword>(n_codes);
    Lines out(p, row_conn.n_cols, arma::fill::none);
    for (arma::uword u = 0; u < row_conn.n_cols; ++u)
        self_line_into(column_of(row_conn, u), p, column_of(out, u));
    return out;
}

Lines weighted(Lines lines, WeightModel model, bool ordered) {
    apply_weight_model(lines.memptr(), lines.n_elem, model, ordered);
    return lines;
}

Lines finalize_row_connections(const Lines& row_conn, std::int32_t n_codes,
                               bool ordered, WeightModel model, bool diagonal) {
    return weighted(fold_lines(row_conn, n_codes, ordered, diagonal), model, ordered);
}

// Each line is folded (unordered), weighed and added while it is in cache.
arma::rowvec aggregate_row_connections(const Lines& row_conn, std::int32_t n_codes,
                                       bool ordered, WeightModel model, bool diagonal) {
    const arma::uword width = checked_row_width(row_conn, n_codes, ordered, diagonal);
    const arma::uword length = row_conn.n_rows;
    return weighted_line_sums(row_conn.n_cols, width, model, ordered,
                              [&](arma::uword u, double* scratch) -> const double* {
                                  if (ordered) return column_of(row_conn, u);
                                  fold_into(column_of(row_conn, u), length, diagonal, scratch);
                                  return scratch;
                              });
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
    if (row_conn.n_cols == 0) {
        check_n_codes(n_codes);
        return arma::rowvec(static_cast<arma::uword>(n_codes), arma::fill::zeros);
    }
    check_self_width(row_conn, n_codes);
    const arma::uword p = static_cast<arma::uword>(n_codes);
    return weighted_line_sums(row_conn.n_cols, p, model, ordered,
                              [&](arma::uword u, double* scratch) -> const double* {
                                  self_line_into(column_of(row_conn, u), p, scratch);
                                  return scratch;
                              });
}

}  // namespace libquorl
