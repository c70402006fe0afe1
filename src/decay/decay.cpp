#include <stdexcept>
#include <vector>

#include "decay/decay.h"
#include "kernels/kernels.h"
#include "kernels/sums.h"
#include "layout/layout.h"
#include "messages.h"

namespace libquorl {

void weighted_ground(const arma::mat& codes, std::int32_t r, const arma::vec& w, double* out) {
    if (r < 0) throw std::out_of_range(messages::tail_rows_out_of_bounds);
    // Order: rows 0 .. r in two lanes, then the response row's own term taken
    // off again, so a non-finite weight at distance 0 poisons the ground vector.
    weighted_column_sums(codes, static_cast<arma::uword>(r) + 1, w.memptr(), out);
    for (arma::uword c = 0; c < codes.n_cols; ++c) out[c] = out[c] - w[r] * codes(r, c);
}

namespace {

// The decay function must return one weight per ground row, response row included.
void check_weight_count(const arma::vec& w, std::int64_t row) {
    const std::int64_t expected = row + 1;
    if (static_cast<std::int64_t>(w.n_elem) != expected)
        throw std::logic_error(messages::incompatible_weight_count(expected, w.n_elem));
}

// Per-call buffers, so that processing a unit row allocates nothing here.
struct RowScratch {
    explicit RowScratch(arma::uword p) : ground(p), response(p), matrix(p * p) {}
    std::vector<double> ground, response, matrix;
};

// Adds one unit row's directed connection matrix into the accumulator and
// leaves it in s.matrix (column-major, p x p).
void add_unit_row(const arma::mat& codes, std::int32_t row, const arma::vec& w,
                  RowScratch& s, arma::rowvec& total) {
    weighted_ground(codes, row, w, s.ground.data());
    const arma::uword p = codes.n_cols;
    gather_row(codes, row, s.response.data());
    connection_matrix_into(s.ground.data(), s.response.data(), p, 1.0, true, s.matrix.data());
    // Order: a running sum, one unit row after another.
    for (arma::uword k = 0; k < s.matrix.size(); ++k) total[k] = total[k] + s.matrix[k];
}

arma::rowvec networks_of(arma::rowvec total, bool ordered) {
    return ordered ? total : fold_row(total, false);
}

}  // namespace

arma::rowvec accumulate_unit(const arma::mat& codes, const IntList& unit_rows,
                             DecayFunction decay_fn, bool ordered) {
    check_code_count(codes.n_cols);
    const arma::uword p = codes.n_cols, n_rows = codes.n_rows;
    arma::rowvec total(p * p, arma::fill::zeros);
    RowScratch scratch(p);
    for (std::int32_t r : unit_rows) {
        if (r == 0) continue;  // no earlier row: nothing to connect to
        if (r < 0 || static_cast<arma::uword>(r) >= n_rows)
            throw std::out_of_range(messages::row_out_of_bounds);
        arma::vec distances(static_cast<arma::uword>(r) + 1);
        for (arma::uword k = 0; k <= static_cast<arma::uword>(r); ++k) distances[k] = double(r - std::int64_t(k));
        const arma::vec w = decay_fn(std::move(distances));
        check_weight_count(w, r);
        add_unit_row(codes, r, w, scratch, total);
    }
    return networks_of(std::move(total), ordered);
}

UnitNetworks accumulate_unit_with_rows(const arma::mat& codes, const IntList& unit_rows,
                                       RowDecayFunction decay_fn, bool ordered) {
    check_code_count(codes.n_cols);
    const arma::uword p = codes.n_cols, n_rows = codes.n_rows;
    arma::rowvec total(p * p, arma::fill::zeros);
    Lines rows(p * p, unit_rows.size(), arma::fill::none);
    RowScratch scratch(p);
    for (arma::uword u = 0; u < unit_rows.size(); ++u) {
        const std::int32_t l = unit_rows[u];
        // The index vector [0 .. l] has l + 1 entries: none for l = -1, and a
        // length too large to allocate for l <= -2. A row past the end is
        // refused before anything is built or called for it.
        if (l <= -2) throw std::logic_error(messages::size_too_large);
        if (l >= 0 && static_cast<arma::uword>(l) >= n_rows)
            throw std::out_of_range(messages::elem_out_of_bounds);
        arma::uvec ground_rows(static_cast<arma::uword>(l) + 1);
        for (arma::uword k = 0; k < ground_rows.n_elem; ++k) ground_rows[k] = k;
        const arma::vec w = decay_fn(l, std::move(ground_rows));
        check_weight_count(w, l);
        add_unit_row(codes, l, w, scratch, total);
        std::copy(scratch.matrix.begin(), scratch.matrix.end(), column_of(rows, u));
    }
    UnitNetworks out;
    out.networks = networks_of(std::move(total), ordered);
    out.row_networks = std::move(rows);
    return out;
}

}  // namespace libquorl
