// Sums of binary weights over a unit's rows, counted from the codes the rows
// hold rather than added cell by cell.
#pragma once

#include <armadillo>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace libquorl {

// A weight function that turns every positive value into 1.0 and leaves every
// other value as it is declares a member `counts_positives` set true: summed
// over cells that are +0.0 or positive, it counts the positive ones.
template <class Weigh, class = void>
struct counts_positives : std::false_type {};
template <class Weigh>
struct counts_positives<Weigh, std::void_t<decltype(Weigh::counts_positives)>>
    : std::bool_constant<Weigh::counts_positives> {};

// A row is countable when each value of its ground and its response, and half
// its response weight, is +0.0 or lies in [2^-340, 2^340). Every product of up
// to three of them is then +0.0 exactly when a factor is, and otherwise
// positive, finite and normal; so each connection cell and each miss cell is
// positive exactly when all factors of one of its products are, and no cell
// is NaN or negative. The cells' binary weights are then 1 or +0.0, and the
// two lanes of their sums hold whole numbers, exactly: how many of the even
// and of the odd rows make each cell positive. Those numbers are counted from
// bits, 64 rows to a word per code, for a small part of what adding the cells
// one by one costs.
//
// Folded lines only (connections, and misses of the same shape), with their
// diagonals: pair i < j connects when code j is in the response and code i is
// in the ground, or the other way round, or both are in the response and the
// weight is positive; it misses when one code is in the ground and the other
// is absent from the response.
class PositiveCounts {
public:
    static constexpr arma::uword max_codes = 64;
    // Every row, the even rows and the odd rows (rows come 64 to a word).
    static constexpr std::uint64_t all_rows = ~std::uint64_t(0);
    static constexpr std::uint64_t even_rows = 0x5555555555555555ULL;
    static constexpr std::uint64_t odd_rows = ~even_rows;

    // p codes, folded lines with or without the diagonal; room for n rows.
    PositiveCounts(arma::uword p, bool diagonal, arma::uword n);

    // What add found of a row: whether it is countable (and so plain, see
    // HeldCodes), and whether its ground holds no code.
    struct Row {
        bool countable;
        bool ground_zero;
    };

    // Takes the next row when it is countable: its ground and response
    // values (p each) and half its response weight.
    Row add(const double* ground, const double* response, double h);
    arma::uword n_rows() const { return n_rows_; }

    // Adds to each cell the number of rows among `rows` (one of the patterns
    // above) where it is positive: the folded connections, their diagonal
    // (p values), the folded misses and theirs. Null where not wanted.
    void count(std::uint64_t rows, double* hits, double* self_hits, double* misses,
               double* self_misses) const;

private:
    // Per block of 64 rows, a word per code for the response and one per code
    // for the ground (bit t: row t of the block holds the code), each side
    // padded to a multiple of eight codes, and a word for the rows whose
    // weight is positive.
    arma::uword block_words() const { return 2 * padded_ + 1; }

    arma::uword p_;
    bool diagonal_;
    arma::uword padded_;
    arma::uword n_rows_ = 0;
    std::vector<std::uint64_t> words_;
};

}  // namespace libquorl
