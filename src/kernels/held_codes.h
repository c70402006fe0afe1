// The codes one unit row holds, for line kernels that make only the cells
// those codes reach.
#pragma once

#include <armadillo>
#include <cstdint>
#include <vector>

#include "kernels/bits.h"
#include "kernels/vector_clones.h"

namespace libquorl {

// Coded lines are sparse: a response holds a few of its codes, a ground the
// codes of a few rows, so most cells of a connection or miss line are
// products with a zero. When every value a cell is made of is finite and
// carries no sign bit, such a product is +0.0 and so is every sum of them:
// the cell is +0.0 exactly, the bits the full product gives, and a kernel
// may write zeros there and make only the cells that held codes reach.
// Adding a zero to a sum changes no bit either (a sum of lines never holds
// -0.0), so those cells need not be summed.
class HeldCodes {
public:
    // Reads one unit row's ground and response of p codes; h is half its
    // response weight. The held codes are listed where `listed` (a kernel
    // will make the row's cells from them) and the connection cells are
    // plain.
    void read(const double* ground, const double* response, double h, arma::uword p,
              bool listed) {
        const Plainness seen = plainness(ground, response, p);
        take(ground, response, p, listed,
             seen.ground_plain && seen.response_plain && plain(bits_of(h)), seen.ground_zero);
    }

    // The same for a row already known to be plain, and whether its ground
    // values are all +0.0.
    void read_plain(const double* ground, const double* response, arma::uword p, bool listed,
                    bool ground_zero) {
        take(ground, response, p, listed, true, ground_zero);
    }

    // Whether the connection cells that pair no held code are +0.0: the
    // ground, the response and the weight are plain.
    bool hits_plain() const { return hits_plain_; }
    // Whether every ground value is +0.0, so that every miss cell, a ground
    // value times 0 or 1, is +0.0 too.
    bool ground_zero() const { return ground_zero_; }
    // When the hits are plain and the codes were listed: the codes held by
    // either side, and those held by the response, ascending.
    const std::uint32_t* either() const { return either_.data(); }
    arma::uword n_either() const { return n_either_; }
    const std::uint32_t* response() const { return response_.data(); }
    arma::uword n_response() const { return n_response_; }

private:
    void take(const double* ground, const double* response, arma::uword p, bool listed,
              bool hits_plain, bool ground_zero) {
        hits_plain_ = hits_plain;
        ground_zero_ = ground_zero;
        n_either_ = n_response_ = 0;
        if (!hits_plain_ || !listed) return;
        if (either_.size() != p) {
            either_.resize(p);
            response_.resize(p);
        }
        n_either_ = list_held(ground, response, p, either_.data());
        n_response_ = list_held(nullptr, response, p, response_.data());
    }

    // Finite without a sign bit: sign and exponent together below 0x7FF.
    static bool plain(std::uint64_t bits) { return (bits >> 52) < 0x7FF; }
    // The same as 1 for a value that is not plain and 0 for one that is, in
    // integer steps that run on vectors.
    static std::uint64_t not_plain(std::uint64_t bits) { return ((bits >> 52) + 1) >> 11; }

    struct Plainness {
        bool ground_plain, response_plain, ground_zero;
    };

    LIBQUORL_VECTOR_CLONES static Plainness plainness(const double* __restrict ground,
                                                    const double* __restrict response,
                                                    arma::uword p) {
        std::uint64_t ground_bad = 0, response_bad = 0, ground_bits = 0;
        for (arma::uword j = 0; j < p; ++j) {
            const std::uint64_t g = bits_of(ground[j]), r = bits_of(response[j]);
            ground_bad |= not_plain(g);
            response_bad |= not_plain(r);
            ground_bits |= g;
        }
        return {ground_bad == 0, response_bad == 0, ground_bits == 0};
    }

    // The codes whose response value, or ground value where a ground is
    // given, is not zero (plain values). Every code is stored and the count
    // advances by whether it is held, since that follows no pattern.
    static arma::uword list_held(const double* __restrict ground,
                                 const double* __restrict response, arma::uword p,
                                 std::uint32_t* __restrict out) {
        arma::uword n = 0;
        for (arma::uword j = 0; j < p; ++j) {
            const std::uint64_t held = bits_of(response[j]) | (ground ? bits_of(ground[j]) : 0);
            out[n] = static_cast<std::uint32_t>(j);
            n += held != 0;
        }
        return n;
    }

    std::vector<std::uint32_t> either_, response_;
    arma::uword n_either_ = 0, n_response_ = 0;
    bool hits_plain_ = false, ground_zero_ = false;
};

}  // namespace libquorl
