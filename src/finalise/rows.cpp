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

arma::uword checked_row_width(const Lines& row_conn, std::int32_t n_codes, bool ordered,
                              bool diagonal) {
    check_n_codes(n_codes);
    const arma::uword width = static_cast<arma::uword>(layout_width(n_codes, ordered, diagonal));
    if (row_conn.n_lines() > 0) check_line_width(row_conn.width(), width, ordered, diagonal);
    return width;
}

void check_self_width(const Lines& row_conn, std::int32_t n_codes) {
    check_n_codes(n_codes);
    const arma::uword p = static_cast<arma::uword>(n_codes);
    if (p * p != row_conn.width()) throw std::invalid_argument(messages::row_conn_not_square);
}

// The diagonal (ground j x response j) of one directed line of p * p values.
void self_line_into(const double* line, arma::uword p, double* out) {
    for (arma::uword j = 0; j < p; ++j) out[j] = line[j * (p + 1)];
}

// Calls use(u, values, weigh) for each of n lines of `width` values, where
// line(u, scratch) returns line u, made in scratch if need be, and weigh is
// the model's per-value function. One line at a time, while it is in cache.
template <class Line, class Use>
void each_line(arma::uword n, arma::uword width, WeightModel model, bool ordered, Line line,
               Use use) {
    // No line, no scratch line: the width alone may be too large for memory.
    arma::vec scratch(n > 0 ? width : 0, arma::fill::none);
    with_weight_function(model, ordered, [&](auto weigh) {
        for (arma::uword u = 0; u < n; ++u) use(u, line(u, scratch.memptr()), weigh);
    });
}

// Lines weighed as they are made; the result is written once.
template <class Line>
Lines weighted_lines(arma::uword n, arma::uword width, WeightModel model, bool ordered,
                     Line line) {
    Lines out(width, n, arma::fill::none);
    each_line(n, width, model, ordered, line, [&](arma::uword u, const double* values, auto& weigh) {
        weigh_line(values, width, out.line(u), weigh);
    });
    return out;
}

// The sum of the weighted lines; the memory used is a few lines whatever n.
template <class Line>
arma::rowvec weighted_line_sums(arma::uword n, arma::uword width, WeightModel model,
                                bool ordered, Line line) {
    LineSums sums(width);
    each_line(n, width, model, ordered, line,
              [&](arma::uword, const double* values, auto& weigh) { sums.add(values, weigh); });
    return sums.total();
}

// Line u of row_conn, folded (unordered) into scratch or read where it lies.
auto row_line(const Lines& row_conn, bool ordered, bool diagonal) {
    return [&row_conn, ordered, diagonal](arma::uword u, double* scratch) -> const double* {
        if (ordered) return row_conn.line(u);
        fold_into(row_conn.line(u), row_conn.width(), diagonal, scratch);
        return scratch;
    };
}

// A diagonal takes one value from each of p cache lines of its line, an
// access the processor does not foresee from one line to the next: the
// diagonal a few lines ahead is asked for meanwhile.
auto self_line(const Lines& row_conn, arma::uword p) {
    return [&row_conn, p](arma::uword u, double* scratch) -> const double* {
        constexpr arma::uword ahead = 4;
        if (u + ahead < row_conn.n_lines()) {
            const double* next = row_conn.line(u + ahead);
            for (arma::uword j = 0; j < p; ++j) __builtin_prefetch(next + j * (p + 1));
        }
        self_line_into(row_conn.line(u), p, scratch);
        return scratch;
    };
}

}  // namespace

Lines finalize_row_connections(const Lines& row_conn, std::int32_t n_codes,
                               bool ordered, WeightModel model, bool diagonal) {
    const arma::uword width = checked_row_width(row_conn, n_codes, ordered, diagonal);
    return weighted_lines(row_conn.n_lines(), width, model, ordered,
                          row_line(row_conn, ordered, diagonal));
}

arma::rowvec aggregate_row_connections(const Lines& row_conn, std::int32_t n_codes,
                                       bool ordered, WeightModel model, bool diagonal) {
    const arma::uword width = checked_row_width(row_conn, n_codes, ordered, diagonal);
    return weighted_line_sums(row_conn.n_lines(), width, model, ordered,
                              row_line(row_conn, ordered, diagonal));
}

Lines weight_rows(const Lines& rows, bool ordered, WeightModel model) {
    return weighted_lines(rows.n_lines(), rows.width(), model, ordered,
                          [&](arma::uword u, double*) -> const double* { return rows.line(u); });
}

Lines finalize_self_connections(const Lines& row_conn, std::int32_t n_codes,
                                bool ordered, WeightModel model) {
    check_self_width(row_conn, n_codes);
    const arma::uword p = static_cast<arma::uword>(n_codes);
    return weighted_lines(row_conn.n_lines(), p, model, ordered, self_line(row_conn, p));
}

arma::rowvec aggregate_self_connections(const Lines& row_conn, std::int32_t n_codes,
                                        bool ordered, WeightModel model) {
    if (row_conn.n_lines() == 0) {
        check_n_codes(n_codes);
        return arma::rowvec(static_cast<arma::uword>(n_codes), arma::fill::zeros);
    }
    check_self_width(row_conn, n_codes);
    const arma::uword p = static_cast<arma::uword>(n_codes);
    return weighted_line_sums(row_conn.n_lines(), p, model, ordered, self_line(row_conn, p));
}

}  // namespace libquorl
