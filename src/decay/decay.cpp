#include <cfloat>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "decay/decay.h"
#include "kernels/bits.h"
#include "kernels/kernels.h"
#include "kernels/sums.h"
#include "kernels/vector_clones.h"
#include "layout/layout.h"
#include "messages.h"

namespace libquorl {

namespace {

// Writes each of the n values in single precision; true when every one is
// the same double again, bit for bit.
LIBQUORL_VECTOR_CLONES
bool as_floats(const double* __restrict values, arma::uword n, float* __restrict out) {
    std::uint64_t differ = 0;
    for (arma::uword k = 0; k < n; ++k) {
        // Only values inside single precision's range are converted (NaN is
        // not); the others come back as 0 and differ.
        const double x = values[k];
        const float f = static_cast<float>(std::fabs(x) <= FLT_MAX ? x : 0.0);
        out[k] = f;
        differ |= bits_of(static_cast<double>(f)) ^ bits_of(x);
    }
    return differ == 0;
}

}  // namespace

GroundLines::GroundLines(const Lines& codes)
    : codes_(codes), floats_(codes.width(), codes.n_lines(), arma::fill::none),
      in_floats_(as_floats(codes.values(), codes.n_values(), floats_.values())) {
    if (!in_floats_) floats_ = LineMajor<float>();
}

void GroundLines::weighted_ground(std::int32_t r, const arma::vec& w, double* out) const {
    if (r < 0) throw std::out_of_range(messages::tail_rows_out_of_bounds);
    // Order: rows 0 .. r in two lanes, then the response row's own term taken
    // off again, so a non-finite weight at distance 0 poisons the ground vector.
    const arma::uword n = static_cast<arma::uword>(r) + 1;
    if (in_floats_)
        weighted_first_lines_sum(floats_, w.memptr(), n, out);
    else
        weighted_first_lines_sum(codes_, w.memptr(), n, out);
    const double* own = codes_.line(static_cast<arma::uword>(r));
    for (arma::uword c = 0; c < codes_.width(); ++c) out[c] = out[c] - w[r] * own[c];
}

namespace {

// The decay function must return one weight per ground row, response row included.
void check_weight_count(const arma::vec& w, std::int64_t row) {
    const std::int64_t expected = row + 1;
    if (static_cast<std::int64_t>(w.n_elem) != expected)
        throw std::logic_error(messages::incompatible_weight_count(expected, w.n_elem));
}

// d[k] = r - k for k = 0 .. r: row k's distance from row r.
LIBQUORL_VECTOR_CLONES
void distances_back_from(std::int32_t r, double* __restrict d) {
    for (std::int32_t k = 0; k <= r; ++k) d[k] = static_cast<double>(r - k);
}

// Order: a running sum, one unit row after another.
LIBQUORL_VECTOR_CLONES
void add_to_running_sum(double* __restrict total, const double* __restrict matrix,
                        arma::uword n) {
    for (arma::uword k = 0; k < n; ++k) total[k] = total[k] + matrix[k];
}

// Per-call buffers, so that processing a unit row allocates nothing here.
struct RowScratch {
    explicit RowScratch(arma::uword p) : ground(p), matrix(p * p) {}
    std::vector<double> ground, matrix;
};

// Adds one unit row's directed connection matrix into the accumulator and
// leaves it in s.matrix (column-major, p x p).
void add_unit_row(const GroundLines& lines, std::int32_t row, const arma::vec& w, RowScratch& s,
                  arma::rowvec& total) {
    lines.weighted_ground(row, w, s.ground.data());
    const Lines& codes = lines.codes();
    connection_matrix_into(s.ground.data(), codes.line(static_cast<arma::uword>(row)),
                           codes.width(), 1.0, true, s.matrix.data());
    add_to_running_sum(total.memptr(), s.matrix.data(), s.matrix.size());
}

arma::rowvec networks_of(arma::rowvec total, bool ordered) {
    return ordered ? total : fold_row(total, false);
}

}  // namespace

arma::rowvec accumulate_unit(const Lines& codes, const IntList& unit_rows,
                             DecayFunction decay_fn, bool ordered) {
    check_code_count(codes.width());
    const arma::uword p = codes.width(), n_rows = codes.n_lines();
    arma::rowvec total(p * p, arma::fill::zeros);
    const GroundLines lines(codes);
    RowScratch scratch(p);
    for (std::int32_t r : unit_rows) {
        if (r == 0) continue;  // no earlier row: nothing to connect to
        if (r < 0 || static_cast<arma::uword>(r) >= n_rows)
            throw std::out_of_range(messages::row_out_of_bounds);
        arma::vec distances(static_cast<arma::uword>(r) + 1);
        distances_back_from(r, distances.memptr());
        const arma::vec w = decay_fn(std::move(distances));
        check_weight_count(w, r);
        add_unit_row(lines, r, w, scratch, total);
    }
    return networks_of(std::move(total), ordered);
}

UnitNetworks accumulate_unit_with_rows(const Lines& codes, const IntList& unit_rows,
                                       RowDecayFunction decay_fn, bool ordered) {
    check_code_count(codes.width());
    const arma::uword p = codes.width(), n_rows = codes.n_lines();
    arma::rowvec total(p * p, arma::fill::zeros);
    Lines rows(p * p, unit_rows.size(), arma::fill::none);
    const GroundLines lines(codes);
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
        add_unit_row(lines, l, w, scratch, total);
        std::copy(scratch.matrix.begin(), scratch.matrix.end(), column_of(rows, u));
    }
    UnitNetworks out;
    out.networks = networks_of(std::move(total), ordered);
    out.row_networks = std::move(rows);
    return out;
}

}  // namespace libquorl
