// Decay-weighted unit accumulation: every earlier row is ground for a unit
// row, weighted by a caller-supplied decay function.
#pragma once

#include <armadillo>
#include <cstdint>
#include <functional>

#include "layout/lines.h"

namespace libquorl {

// Distances [r, r-1, ..., 0] -> one weight per distance.
using DecayFunction = std::function<arma::vec(arma::vec)>;
// (unit row, ground row indices [0 .. row]) -> one weight per index.
using RowDecayFunction = std::function<arma::vec(std::int32_t, arma::uvec)>;

// The code matrix comes line-major (one code row per line; see Lines).

// The code lines that each unit row's ground sums over: every line before it.
// Where every code is a single-precision number (indicators, counts and
// halves are) they are also kept in single precision, so that the lines a
// unit row reads take half the memory. Each is read as the double it equals,
// so the sums keep their bits.
class GroundLines {
public:
    explicit GroundLines(const Lines& codes);

    const Lines& codes() const { return codes_; }

    // Ground vector of row r into ground[0 .. p-1]: the sum of w[k] codes(k, :)
    // over k <= r, less the response row's own term (so the weight at distance
    // 0 cancels out). Needs w to hold r + 1 weights.
    void weighted_ground(std::int32_t r, const arma::vec& w, double* ground) const;

private:
    const Lines& codes_;
    LineMajor<float> floats_;  // empty unless every code is a single-precision number
    bool in_floats_;
};

arma::rowvec accumulate_unit(const Lines& codes, const IntList& unit_rows,
                             DecayFunction decay_fn, bool ordered);

struct UnitNetworks {
    arma::rowvec networks;    // p*p (ordered) or p(p-1)/2
    Lines row_networks;       // one directed p*p line per unit row
};

UnitNetworks accumulate_unit_with_rows(const Lines& codes, const IntList& unit_rows,
                                       RowDecayFunction decay_fn, bool ordered);

}  // namespace libquorl
