// Kernels that make one line of a unit row's connections or misses (the
// directed matrix, its folded unordered layout, or its diagonal) and write
// it, weigh each value into its accumulator lane while the value is still in
// a register, or both, in one pass.
#pragma once

#include <armadillo>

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

// Column b holds ground code a x response code b; the diagonal never pairs a
// response code with itself. Each column is written whole and its diagonal
// cell then replaced (loops of p run faster than loops split at the
// diagonal). Into a lane, the loop adds every cell but the diagonal (that one
// adds +0.0, which changes no sum) and the diagonal follows: reading the
// column back across the replaced cell would stall.
template <Into I, class Weigh>
LIBQUORL_AVX2_CLONES void directed_connections(const double* __restrict g,
                                               const double* __restrict r, arma::uword p,
                                               double w, double* __restrict out,
                                               double* __restrict lane, Weigh& weigh) {
    const double h = w * 0.5;
    for (arma::uword b = 0; b < p; ++b) {
        const double rb = r[b];
        for (arma::uword a = 0; a < p; ++a) {
            const double c = directed_cell(g[a], r[a], rb, h);
            if constexpr (into_line(I)) out[a] = c;
            if constexpr (into_lane(I)) lane[a] += a == b ? 0.0 : weigh(c);
        }
        put<I>(out, lane, weigh, b, directed_diagonal_cell(g[b], rb, h));
        move_on<I>(out, lane, p);
    }
}

// The directed matrix folded straight into the unordered layout (with the
// diagonal on request): pair i < j holds M(i, j) + M(j, i), as fold_into
// makes of the directed line.
template <Into I, class Weigh>
LIBQUORL_AVX2_CLONES void folded_connections(const double* __restrict g,
                                             const double* __restrict r, arma::uword p,
                                             double w, bool diagonal, double* __restrict out,
                                             double* __restrict lane, Weigh& weigh) {
    const double h = w * 0.5;
    for (arma::uword j = 0; j < p; ++j) {
        const double rj = r[j], gj = g[j];
        for (arma::uword i = 0; i < j; ++i)
            put<I>(out, lane, weigh, i,
                   directed_cell(g[i], r[i], rj, h) + directed_cell(gj, rj, r[i], h));
        arma::uword step = j;
        if (diagonal) put<I>(out, lane, weigh, step++, directed_diagonal_cell(gj, rj, h));
        move_on<I>(out, lane, step);
    }
}

template <Into I, class Weigh>
void self_connections(const double* __restrict g, const double* __restrict r, arma::uword p,
                      double w, double* __restrict out, double* __restrict lane, Weigh& weigh) {
    const double h = w * 0.5;
    for (arma::uword j = 0; j < p; ++j)
        put<I>(out, lane, weigh, j, directed_diagonal_cell(g[j], r[j], h));
}

// X(a, b) = ground[a] * missing[b], column by column.
template <Into I, class Weigh>
LIBQUORL_AVX2_CLONES void directed_misses(const double* __restrict ground,
                                          const double* __restrict missing, arma::uword p,
                                          double* __restrict out, double* __restrict lane,
                                          Weigh& weigh) {
    for (arma::uword b = 0; b < p; ++b) {
        for (arma::uword a = 0; a < p; ++a)
            put<I>(out, lane, weigh, a, miss_cell(ground[a], missing[b]));
        move_on<I>(out, lane, p);
    }
}

// Pair i < j holds X(i, j) + X(j, i), as fold_into makes of the miss line.
template <Into I, class Weigh>
LIBQUORL_AVX2_CLONES void folded_misses(const double* __restrict ground,
                                        const double* __restrict missing, arma::uword p,
                                        bool diagonal, double* __restrict out,
                                        double* __restrict lane, Weigh& weigh) {
    for (arma::uword j = 0; j < p; ++j) {
        const double gj = ground[j], mj = missing[j];
        for (arma::uword i = 0; i < j; ++i)
            put<I>(out, lane, weigh, i, miss_cell(ground[i], mj) + miss_cell(gj, missing[i]));
        arma::uword step = j;
        if (diagonal) put<I>(out, lane, weigh, step++, miss_cell(gj, mj));
        move_on<I>(out, lane, step);
    }
}

template <Into I, class Weigh>
void self_misses(const double* __restrict ground, const double* __restrict missing,
                 arma::uword p, double* __restrict out, double* __restrict lane, Weigh& weigh) {
    for (arma::uword j = 0; j < p; ++j)
        put<I>(out, lane, weigh, j, miss_cell(ground[j], missing[j]));
}

}  // namespace line_writers
}  // namespace libquorl
