#include <optional>
#include <utility>
#include <vector>

#include "finalise/finalise.h"
#include "kernels/kernels.h"
#include "kernels/sums.h"

namespace libquorl {
namespace {

// One family of a unit's networks (hits or misses): per line the raw
// values, folded when unordered, and the diagonal; per unit their weighted
// sums, added line by line while each line is still in cache. The sums equal
// those of weighting and summing the finished per-line matrices.
template <class Weigh>
class FinalisedLines {
public:
    FinalisedLines(arma::uword p, arma::uword n_unit, bool ordered, bool diagonal, Weigh weigh)
        : weigh_(weigh),
          rows_(static_cast<arma::uword>(layout_width(static_cast<std::int32_t>(p), ordered,
                                                       diagonal)),
                n_unit, arma::fill::none),
          self_rows_(p, n_unit, arma::fill::none), sums_(rows_.n_rows), self_sums_(p) {}

    double* line(arma::uword u) { return column_of(rows_, u); }
    double* self(arma::uword u) { return column_of(self_rows_, u); }

    // Line u and its diagonal are written: add them to the unit's sums.
    void add(arma::uword u) {
        sums_.add(line(u), weigh_);
        self_sums_.add(self(u), weigh_);
    }

    void move_into(arma::rowvec& unit, Lines& per_line, arma::rowvec& self_unit,
                   Lines& self_per_line) {
        unit = sums_.total();
        per_line = std::move(rows_);
        self_unit = self_sums_.total();
        self_per_line = std::move(self_rows_);
    }

private:
    Weigh weigh_;
    Lines rows_, self_rows_;
    LineSums sums_, self_sums_;
};

// Receives the tensor accumulation's unit rows and finalises each one's
// directed connections, and misses on request, as it comes. Unordered lines
// are folded as they are computed, without a directed line in between.
template <class Weigh>
class UnitNetworkSink final : public UnitRowSink {
public:
    UnitNetworkSink(bool ordered, bool misses, bool diagonal, Weigh weigh)
        : ordered_(ordered), misses_(misses), diagonal_(diagonal), weigh_(weigh) {}

    void begin(arma::uword p, arma::uword n_unit) override {
        p_ = p;
        hits_.emplace(p, n_unit, ordered_, diagonal_, weigh_);
        if (misses_) missed_.emplace(p, n_unit, ordered_, diagonal_, weigh_);
        missing_.resize(p);
    }

    void unit_row(arma::uword u, const double* ground, const double* response,
                  double response_weight) override {
        if (ordered_)
            connection_matrix_into(ground, response, p_, response_weight, true, hits_->line(u));
        else
            folded_connection_into(ground, response, p_, response_weight, diagonal_,
                                   hits_->line(u));
        const double h = response_weight * 0.5;
        double* self = hits_->self(u);
        for (arma::uword j = 0; j < p_; ++j)
            self[j] = directed_diagonal_cell(ground[j], response[j], h);
        hits_->add(u);
        if (!misses_) return;

        absent_codes(response, p_, missing_.data());
        const double* missing = missing_.data();
        if (ordered_)
            miss_line_into(ground, missing, p_, missed_->line(u));
        else
            folded_miss_into(ground, missing, p_, diagonal_, missed_->line(u));
        double* self_missed = missed_->self(u);
        for (arma::uword j = 0; j < p_; ++j) self_missed[j] = ground[j] * missing[j];
        missed_->add(u);
    }

    UnitNetworkCounts result() {
        UnitNetworkCounts out;
        hits_->move_into(out.connection_counts, out.row_connection_counts,
                         out.self_connection_counts, out.row_self_connection_counts);
        if (misses_)
            missed_->move_into(out.miss_counts, out.row_miss_counts, out.self_miss_counts,
                               out.row_self_miss_counts);
        return out;
    }

private:
    bool ordered_, misses_, diagonal_;
    Weigh weigh_;
    arma::uword p_ = 0;
    std::optional<FinalisedLines<Weigh>> hits_, missed_;
    std::vector<double> missing_;  // the current unit row's absent codes
};

}  // namespace

UnitNetworkCounts accumulate_unit_networks(
    const arma::vec& tensor, const IntList& dims, const IntList& /*dims_sender*/,
    const IntList& dims_receiver, const IntList& /*dims_mode*/,
    const ContextLines& context_lookup, const IntList& unit_rows, const Lines& codes,
    const arma::vec& times, bool ordered, WeightModel model, bool misses, bool diagonal) {
    // The accumulation runs directed, whatever the caller's `ordered`; sender
    // and mode axes take part in no lookup. Unit vectors weigh each raw line
    // before summing; per-line results stay raw.
    return with_weight_function(model, ordered, [&](auto weigh) {
        UnitNetworkSink<decltype(weigh)> sink(ordered, misses, diagonal, weigh);
        scan_unit_rows({tensor, dims, dims_receiver, context_lookup, unit_rows, codes, times},
                       sink);
        // Folding p <= 1 codes without the diagonal has no pair to fold into;
        // that fails, as the fold of the finished lines would, once every
        // lookup has been made.
        if (!ordered && !unit_rows.empty()) folded_width(codes.n_rows * codes.n_rows, diagonal);
        return sink.result();
    });
}

}  // namespace libquorl
