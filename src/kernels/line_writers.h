// Kernels that make one line of a unit row's connections or misses (the
// directed matrix, its folded unordered layout, or its diagonal) and write
// it, weigh each value into its accumulator lane while the value is still in
// a register, or both, in one pass.
#pragma once

#include <algorithm>
#include <armadillo>
#include <cstdint>

#include "kernels/held_codes.h"
#include "kernels/kernels.h"
#include "kernels/vector_clones.h"

namespace libquorl {
namespace line_writers {

// Values summed as they are.
struct Unweighed {
    double operator()(double x) const { return x; }
};

inline double miss_cell(double ground_a, double missing_b) { return ground_a * missing_b; }

// Where a kernel puts the values it makes: into the line, weighed into the
// line's accumulator lane, or both. A pointer that is not used is null.
enum class Into { Line, Lane, LineAndLane };
constexpr bool into_line(Into into) { return into != Into::Lane; }
constexpr bool into_lane(Into into) { return into != Into::Line; }

// Stores value k, adds it weighed to lane k, or both.
template <Into I, class Weigh>
inline void put(double* __restrict out, double* __restrict lane, Weigh& weigh, arma::uword k,
                double value) {
    if constexpr (into_line(I)) out[k] = value;
    if constexpr (into_lane(I)) lane[k] += weigh(value);
}

// Moves the line and the lane, those in use, `step` values on.
template <Into I, class Pointer>
inline void move_on(Pointer& out, Pointer& lane, arma::uword step) {
    if constexpr (into_line(I)) out += step;
    if constexpr (into_lane(I)) lane += step;
}

// A line of zeros, where it is kept: the cells that no held code reaches.
template <Into I>
inline void zero_line(double* out, arma::uword width) {
    if constexpr (into_line(I)) std::fill_n(out, width, 0.0);
}

// Column b holds ground code a x response code b; the diagonal never pairs a
// response code with itself. The column is written whole and its diagonal
// cell then replaced (loops of p run faster than loops split at the
// diagonal). Into a lane, the loop adds every cell but the diagonal (that one
// adds +0.0, which changes no sum) and the diagonal follows: reading the
// column back across the replaced cell would stall.
template <Into I, class Weigh>
inline void directed_connection_column(const double* __restrict g, const double* __restrict r,
                                       arma::uword p, arma::uword b, double h,
                                       double* __restrict out, double* __restrict lane,
                                       Weigh& weigh) {
    const double rb = r[b];
    for (arma::uword a = 0; a < p; ++a) {
        const double c = directed_cell(g[a], r[a], rb, h);
        if constexpr (into_line(I)) out[a] = c;
        if constexpr (into_lane(I)) lane[a] += a == b ? 0.0 : weigh(c);
    }
    put<I>(out, lane, weigh, b, directed_diagonal_cell(g[b], rb, h));
}

template <Into I, class Weigh>
LIBQUORL_VECTOR_CLONES void directed_connections(const double* __restrict g,
                                               const double* __restrict r, arma::uword p,
                                               double w, double* __restrict out,
                                               double* __restrict lane, Weigh& weigh) {
    const double h = w * 0.5;
    for (arma::uword b = 0; b < p; ++b) {
        directed_connection_column<I>(g, r, p, b, h, out, lane, weigh);
        move_on<I>(out, lane, p);
    }
}

// Only the columns of the codes the response holds: the others are zeros.
template <Into I, class Weigh>
LIBQUORL_VECTOR_CLONES void held_directed_connections(const double* __restrict g,
                                                    const double* __restrict r, arma::uword p,
                                                    double w, const HeldCodes& held,
                                                    double* __restrict out,
                                                    double* __restrict lane, Weigh& weigh) {
    zero_line<I>(out, p * p);
    const double h = w * 0.5;
    const std::uint32_t* columns = held.response();
    for (arma::uword x = 0, n = held.n_response(); x < n; ++x) {
        const arma::uword b = columns[x];
        double* to = out;
        double* into = lane;
        move_on<I>(to, into, b * p);
        directed_connection_column<I>(g, r, p, b, h, to, into, weigh);
    }
}

// Pair i < j of the folded layout, M(i, j) + M(j, i), and where its column
// starts: column j holds the pairs (i, j) for i < j, then (j, j) with the
// diagonal.
inline double folded_connection_cell(const double* g, const double* r, arma::uword i,
                                     arma::uword j, double h) {
    return directed_cell(g[i], r[i], r[j], h) + directed_cell(g[j], r[j], r[i], h);
}
inline arma::uword folded_column_start(arma::uword j, bool diagonal) {
    return diagonal ? j * (j + 1) / 2 : j * (j - 1) / 2;
}

// The directed matrix folded straight into the unordered layout (with the
// diagonal on request): pair i < j holds M(i, j) + M(j, i), as fold_into
// makes of the directed line.
template <Into I, class Weigh>
LIBQUORL_VECTOR_CLONES void folded_connections(const double* __restrict g,
                                             const double* __restrict r, arma::uword p,
                                             double w, bool diagonal, double* __restrict out,
                                             double* __restrict lane, Weigh& weigh) {
    const double h = w * 0.5;
    for (arma::uword j = 0; j < p; ++j) {
        for (arma::uword i = 0; i < j; ++i)
            put<I>(out, lane, weigh, i, folded_connection_cell(g, r, i, j, h));
        arma::uword step = j;
        if (diagonal) put<I>(out, lane, weigh, step++, directed_diagonal_cell(g[j], r[j], h));
        move_on<I>(out, lane, step);
    }
}

// Only the pairs that can hold more than zero: both codes held, one of them
// by the response. Cell by cell, so that a row holding a few codes costs a
// few cells; one holding many is made whole by folded_connections.
template <Into I, class Weigh>
LIBQUORL_VECTOR_CLONES void held_folded_connections(const double* __restrict g,
                                                  const double* __restrict r, arma::uword p,
                                                  double w, bool diagonal,
                                                  const HeldCodes& held,
                                                  double* __restrict out,
                                                  double* __restrict lane, Weigh& weigh) {
    zero_line<I>(out, folded_column_start(p, diagonal));
    const double h = w * 0.5;
    const std::uint32_t* held_codes = held.either();
    const std::uint32_t* responses = held.response();
    const arma::uword n_responses = held.n_response();
    for (arma::uword x = 0, n = held.n_either(); x < n; ++x) {
        const arma::uword j = held_codes[x], at = folded_column_start(j, diagonal);
        if (r[j] != 0.0) {
            // Every held code below j pairs with it.
            for (arma::uword y = 0; y < x; ++y)
                put<I>(out, lane, weigh, at + held_codes[y],
                       folded_connection_cell(g, r, held_codes[y], j, h));
        } else {
            // A code only the ground holds pairs with the response's codes.
            for (arma::uword y = 0; y < n_responses && responses[y] < j; ++y)
                put<I>(out, lane, weigh, at + responses[y],
                       folded_connection_cell(g, r, responses[y], j, h));
        }
        if (diagonal) put<I>(out, lane, weigh, at + j, directed_diagonal_cell(g[j], r[j], h));
    }
}

template <Into I, class Weigh>
LIBQUORL_VECTOR_CLONES void self_connections(const double* __restrict g, const double* __restrict r, arma::uword p,
                      double w, double* __restrict out, double* __restrict lane, Weigh& weigh) {
    const double h = w * 0.5;
    for (arma::uword j = 0; j < p; ++j)
        put<I>(out, lane, weigh, j, directed_diagonal_cell(g[j], r[j], h));
}

// X(a, b) = ground[a] * missing[b], column by column.
template <Into I, class Weigh>
LIBQUORL_VECTOR_CLONES void directed_misses(const double* __restrict ground,
                                          const double* __restrict missing, arma::uword p,
                                          double* __restrict out, double* __restrict lane,
                                          Weigh& weigh) {
    for (arma::uword b = 0; b < p; ++b) {
        for (arma::uword a = 0; a < p; ++a)
            put<I>(out, lane, weigh, a, miss_cell(ground[a], missing[b]));
        move_on<I>(out, lane, p);
    }
}

// Pair i < j of the folded misses: X(i, j) + X(j, i), as fold_into makes of
// the miss line.
inline double folded_miss_cell(const double* ground, const double* missing, arma::uword i,
                               arma::uword j) {
    return miss_cell(ground[i], missing[j]) + miss_cell(ground[j], missing[i]);
}

template <Into I, class Weigh>
LIBQUORL_VECTOR_CLONES void folded_misses(const double* __restrict ground,
                                        const double* __restrict missing, arma::uword p,
                                        bool diagonal, double* __restrict out,
                                        double* __restrict lane, Weigh& weigh) {
    for (arma::uword j = 0; j < p; ++j) {
        for (arma::uword i = 0; i < j; ++i)
            put<I>(out, lane, weigh, i, folded_miss_cell(ground, missing, i, j));
        arma::uword step = j;
        if (diagonal) put<I>(out, lane, weigh, step++, miss_cell(ground[j], missing[j]));
        move_on<I>(out, lane, step);
    }
}

// A unit row's folded connections and folded misses in one pass over their
// pairs: the same values as folded_connections and folded_misses make (with
// the diagonal on request), into two lines and their two lanes, for half the
// loops' upkeep.
template <Into I, class Weigh>
LIBQUORL_VECTOR_CLONES void folded_connections_and_misses(
    const double* __restrict g, const double* __restrict r, const double* __restrict missing,
    arma::uword p, double w, bool diagonal, double* __restrict hits,
    double* __restrict hit_lane, double* __restrict misses, double* __restrict miss_lane,
    Weigh& weigh) {
    const double h = w * 0.5;
    for (arma::uword j = 0; j < p; ++j) {
        for (arma::uword i = 0; i < j; ++i) {
            put<I>(hits, hit_lane, weigh, i, folded_connection_cell(g, r, i, j, h));
            put<I>(misses, miss_lane, weigh, i, folded_miss_cell(g, missing, i, j));
        }
        arma::uword step = j;
        if (diagonal) {
            put<I>(hits, hit_lane, weigh, step, directed_diagonal_cell(g[j], r[j], h));
            put<I>(misses, miss_lane, weigh, step++, miss_cell(g[j], missing[j]));
        }
        move_on<I>(hits, hit_lane, step);
        move_on<I>(misses, miss_lane, step);
    }
}

template <Into I, class Weigh>
LIBQUORL_VECTOR_CLONES void self_misses(const double* __restrict ground, const double* __restrict missing,
                 arma::uword p, double* __restrict out, double* __restrict lane, Weigh& weigh) {
    for (arma::uword j = 0; j < p; ++j)
        put<I>(out, lane, weigh, j, miss_cell(ground[j], missing[j]));
}

}  // namespace line_writers
}  // namespace libquorl
