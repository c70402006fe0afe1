// The lines one unit row of a tensor accumulation contributes, and the one
// sink that collects them per unit: apply_tensor_unit keeps its rows
// directed, the unit networks pipeline folds them as they are made.
#pragma once

#include <armadillo>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "kernels/held_codes.h"
#include "kernels/line_writers.h"
#include "kernels/sums.h"
#include "layout/layout.h"
#include "tensor/positive_counts.h"
#include "tensor/tensor.h"

namespace libquorl {

// How a unit row's connections (or misses) are written.
enum class LineShape {
    Directed,            // p*p: the directed matrix, column by column
    Undirected,          // p*p: the symmetric undirected matrix (connections only)
    Folded,              // p(p-1)/2: the directed matrix folded to the unordered layout
    FoldedWithDiagonal,  // p(p+1)/2: the same with the diagonal
};

LineShape folded_shape(bool diagonal);
bool is_folded(LineShape shape);
arma::uword line_width(arma::uword p, LineShape shape);

// Where one line goes: its values (null when the line is not kept), and the
// accumulator lane that its weighed values are added to (null when the line
// is not summed).
template <class Weigh>
struct LineTarget {
    double* values;
    double* lane;
    Weigh& weigh;
};

// Calls write with where the target takes the values (line_writers::Into),
// as a type, so that each kernel is built for each.
template <class Weigh, class Write>
void by_target(const LineTarget<Weigh>& to, Write&& write) {
    using line_writers::Into;
    if (!to.lane)
        write(std::integral_constant<Into, Into::Line>());
    else if (!to.values)
        write(std::integral_constant<Into, Into::Lane>());
    else
        write(std::integral_constant<Into, Into::LineAndLane>());
}

// The connection matrix of the row (response weight included) in `shape`;
// Undirected lines are never summed. With `held` (the row's held codes, when
// the cells they do not reach are exact zeros; not for Undirected) only the
// cells of held codes are made.
template <class Weigh>
void connection_line(const UnitRow& row, arma::uword p, LineShape shape,
                     const LineTarget<Weigh>& to, const HeldCodes* held) {
    by_target(to, [&](auto into) {
        constexpr line_writers::Into i = decltype(into)::value;
        const double* g = row.ground;
        const double* r = row.response;
        const double w = row.response_weight;
        switch (shape) {
        case LineShape::Directed:
            if (held)
                line_writers::held_directed_connections<i>(g, r, p, w, *held, to.values,
                                                           to.lane, to.weigh);
            else
                line_writers::directed_connections<i>(g, r, p, w, to.values, to.lane,
                                                      to.weigh);
            return;
        case LineShape::Undirected:
            connection_matrix_into(g, r, p, w, false, to.values);
            return;
        case LineShape::Folded:
        case LineShape::FoldedWithDiagonal: {
            const bool diagonal = shape == LineShape::FoldedWithDiagonal;
            if (held)
                line_writers::held_folded_connections<i>(g, r, p, w, diagonal, *held,
                                                         to.values, to.lane, to.weigh);
            else
                line_writers::folded_connections<i>(g, r, p, w, diagonal, to.values, to.lane,
                                                    to.weigh);
            return;
        }
        }
    });
}

// Its diagonal (ground j x response j), p values.
template <class Weigh>
void self_connection_line(const UnitRow& row, arma::uword p, const LineTarget<Weigh>& to) {
    by_target(to, [&](auto into) {
        line_writers::self_connections<decltype(into)::value>(
            row.ground, row.response, p, row.response_weight, to.values, to.lane, to.weigh);
    });
}

// missing[b] = 1.0 where response code b is absent, that is compares equal
// to zero (either sign), else 0.0; NaN counts as present.
LIBQUORL_VECTOR_CLONES inline void absent_codes(const double* __restrict response, arma::uword p,
                         double* __restrict missing) {
    for (arma::uword b = 0; b < p; ++b) missing[b] = response[b] == 0.0 ? 1.0 : 0.0;
}

// The miss matrix X(a, b) = ground[a] * missing[b] in `shape` (not
// Undirected): zeros when every ground value is +0.0 (`no_ground`).
template <class Weigh>
void miss_line(const UnitRow& row, const double* missing, arma::uword p, LineShape shape,
               const LineTarget<Weigh>& to, bool no_ground) {
    by_target(to, [&](auto into) {
        constexpr line_writers::Into i = decltype(into)::value;
        if (no_ground)
            line_writers::zero_line<i>(to.values, line_width(p, shape));
        else if (is_folded(shape))
            line_writers::folded_misses<i>(row.ground, missing, p,
                                           shape == LineShape::FoldedWithDiagonal, to.values,
                                           to.lane, to.weigh);
        else
            line_writers::directed_misses<i>(row.ground, missing, p, to.values, to.lane,
                                             to.weigh);
    });
}

// Its diagonal, the self-misses: ground[j] * missing[j].
template <class Weigh>
void self_miss_line(const UnitRow& row, const double* missing, arma::uword p,
                    const LineTarget<Weigh>& to) {
    by_target(to, [&](auto into) {
        line_writers::self_misses<decltype(into)::value>(row.ground, missing, p, to.values,
                                                           to.lane, to.weigh);
    });
}

// How a family's lines are summed over the unit: not at all; in the two
// lanes of LineSums, each value weighed on its way in and added as the line
// is written; or as a running sum of the lines as they are (RunningSums),
// taken every few lines while they are still in cache.
enum class Summing { None, TwoLanes, Running };

// One family of a unit's lines (connections or misses): each unit row's line
// and, on request, its diagonal, and their sums over the unit. A family summed
// in two lanes may keep no lines, when only the sums are wanted: its values
// then go into the lanes alone.
struct FamilyShape {
    LineShape shape;
    bool self_lines;
    Summing summing;
    bool kept_lines = true;
};

template <class Weigh>
class LineFamily {
public:
    LineFamily(arma::uword p, arma::uword n_unit, FamilyShape f, Weigh weigh)
        : f_(f), weigh_(weigh), kept_(f.kept_lines || f.summing != Summing::TwoLanes),
          rows_(line_width(p, f.shape), kept_ ? n_unit : 0, arma::fill::none) {
        if (f.self_lines) self_rows_ = Lines(p, kept_ ? n_unit : 0, arma::fill::none);
        if (f.summing == Summing::TwoLanes) {
            sums_ = LineSums(rows_.width());
            if (f.self_lines) self_sums_ = LineSums(p);
        } else if (f.summing == Summing::Running) {
            running_ = RunningSums(rows_.width());
            if (f.self_lines) self_running_ = RunningSums(p);
        }
    }

    LineShape shape() const { return f_.shape; }
    bool has_self() const { return f_.self_lines; }
    // Whether a line goes anywhere: it is kept, or it is added to the lanes.
    bool takes_lines() const { return kept_ || lanes(); }

    // While the two lanes' sums are counted elsewhere (PositiveCounts), the
    // lines take no lanes; counting stops after `lines` lines, once the
    // caller has filled lane(parity) and self_lane(parity) with their sums.
    void count_sums() { counted_ = true; }
    double* lane(arma::uword parity) { return sums_.lane(parity); }
    double* self_lane(arma::uword parity) {
        return f_.self_lines ? self_sums_.lane(parity) : nullptr;
    }
    void resume_sums(arma::uword lines) {
        counted_ = false;
        sums_.resume_after(lines);
        self_sums_.resume_after(lines);
    }

    // Where line u and its diagonal go; lines are written in order, one
    // target each, so that each takes the next lane of the sums. A line made
    // only where its codes are held (`sparse`) adds its few values to the
    // running sums as it is made, after the lines before it.
    LineTarget<Weigh> line(arma::uword u, bool sparse) {
        running_now_ = false;
        if (f_.summing == Summing::Running) {
            if (sparse) {
                if (run_ < u) run_to(u);
                run_ = u + 1;
                running_now_ = true;
                return {rows_.line(u), running_.values(), weigh_};
            }
            if (u - run_ >= running_block) run_to(u);
        }
        return {kept_ ? rows_.line(u) : nullptr, lanes() ? sums_.next_lane() : nullptr, weigh_};
    }
    LineTarget<Weigh> self(arma::uword u) {
        if (running_now_) return {self_rows_.line(u), self_running_.values(), weigh_};
        return {kept_ ? self_rows_.line(u) : nullptr,
                lanes() ? self_sums_.next_lane() : nullptr, weigh_};
    }

    // Every unit row's line, when the family keeps them.
    Lines& lines() { return rows_; }
    Lines& self_lines() { return self_rows_; }
    // Once every line is written.
    arma::rowvec total() { return sum_of(sums_, running_); }
    arma::rowvec self_total() { return sum_of(self_sums_, self_running_); }

private:
    // Lines written since the running sums last took them; 8 lines of 900
    // values are 56 KiB, still in the second-level cache.
    static constexpr arma::uword running_block = 8;

    bool lanes() const { return f_.summing == Summing::TwoLanes && !counted_; }

    void run_to(arma::uword u) {
        running_.add(rows_, run_, u);
        if (f_.self_lines) self_running_.add(self_rows_, run_, u);
        run_ = u;
    }

    arma::rowvec sum_of(const LineSums& sums, const RunningSums& running) {
        if (f_.summing != Summing::Running) return sums.total();
        if (run_ < rows_.n_lines()) run_to(rows_.n_lines());
        return running.total();
    }

    FamilyShape f_;
    Weigh weigh_;
    bool kept_;
    Lines rows_, self_rows_;
    LineSums sums_, self_sums_;
    RunningSums running_, self_running_;
    arma::uword run_ = 0;  // lines 0 .. run_-1 are in the running sums
    bool running_now_ = false;  // the current line goes into the running sums as it is made
    bool counted_ = false;
};

// Receives the scan's unit rows and writes each one's lines, and its misses
// on request, as it comes.
template <class Weigh>
class UnitRowLines final : public UnitRowSink {
public:
    UnitRowLines(FamilyShape hits, std::optional<FamilyShape> misses, Weigh weigh)
        : hit_shape_(hits), miss_shape_(misses), weigh_(weigh) {}

    void begin(arma::uword p, arma::uword n_unit) override {
        p_ = p;
        hits_.emplace(p, n_unit, hit_shape_, weigh_);
        if (miss_shape_) {
            misses_.emplace(p, n_unit, *miss_shape_, weigh_);
            missing_.resize(p);
        }
        counting_ = counts_positives<Weigh>::value && p <= PositiveCounts::max_codes &&
                    is_folded(hit_shape_.shape) && hit_shape_.summing == Summing::TwoLanes &&
                    (!miss_shape_ || same_targets(*miss_shape_, hit_shape_));
        if (counting_) {
            counts_.emplace(p, hit_shape_.shape == LineShape::FoldedWithDiagonal, n_unit);
            hits_->count_sums();
            if (misses_) misses_->count_sums();
        }
    }

    // Each family takes its line before its diagonal; the two families' sums
    // are apart, so their lines may come in either order.
    void unit_row(arma::uword u, const UnitRow& row) override {
        const bool listed = hits_->shape() != LineShape::Undirected;
        if (counting_) {
            const PositiveCounts::Row counted =
                counts_->add(row.ground, row.response, row.response_weight * 0.5);
            if (counted.countable) {
                if (!hits_->takes_lines()) return;
                held_.read_plain(row.ground, row.response, p_, listed, counted.ground_zero);
            } else {
                stop_counting(u, false);
            }
        }
        if (!counting_)
            held_.read(row.ground, row.response, row.response_weight * 0.5, p_, listed);
        const HeldCodes* hits_held = held_hits() ? &held_ : nullptr;
        double* missing = missing_.data();
        if (misses_) absent_codes(row.response, p_, missing);
        if (!hits_held && both_folded_whole()) {
            folded_lines_together(u, row, missing);
        } else {
            connection_line(row, p_, hits_->shape(), hits_->line(u, hits_held != nullptr),
                            hits_held);
            if (misses_)
                miss_line(row, missing, p_, misses_->shape(), misses_->line(u, false),
                          held_.ground_zero());
        }
        if (hits_->has_self()) self_connection_line(row, p_, hits_->self(u));
        if (misses_ && misses_->has_self())
            self_miss_line(row, missing, p_, misses_->self(u));
    }

    void end() override {
        if (counting_) stop_counting(counts_->n_rows(), true);
    }

    LineFamily<Weigh>& hits() { return *hits_; }
    // Empty when misses were not asked for.
    std::optional<LineFamily<Weigh>>& misses() { return misses_; }

private:
    // Whether two families' lines have one shape and go to one kind of target.
    static bool same_targets(const FamilyShape& a, const FamilyShape& b) {
        return a.shape == b.shape && a.summing == b.summing && a.kept_lines == b.kept_lines;
    }

    // The lanes take over from the counts after `rows` rows: each lane holds
    // the count of its own rows, even or odd, as adding their 1s and +0.0s
    // would have made it (after the last row, one lane may take them all).
    void stop_counting(arma::uword rows, bool last) {
        counting_ = false;
        LineFamily<Weigh>* miss = misses_ ? &*misses_ : nullptr;
        auto fill = [&](std::uint64_t chosen, arma::uword parity) {
            counts_->count(chosen, hits_->lane(parity), hits_->self_lane(parity),
                           miss ? miss->lane(parity) : nullptr,
                           miss ? miss->self_lane(parity) : nullptr);
        };
        if (last) {
            fill(PositiveCounts::all_rows, 0);
        } else {
            fill(PositiveCounts::even_rows, 0);
            fill(PositiveCounts::odd_rows, 1);
        }
        hits_->resume_sums(rows);
        if (miss) miss->resume_sums(rows);
    }

    // Whether the current row's connections and misses are both folded lines
    // made whole, of one kind of target (the families share their shape).
    bool both_folded_whole() const {
        return miss_shape_ && is_folded(hit_shape_.shape) &&
               same_targets(*miss_shape_, hit_shape_) && !held_.ground_zero();
    }

    // The two folded lines in one pass.
    void folded_lines_together(arma::uword u, const UnitRow& row, const double* missing) {
        const LineTarget<Weigh> hit = hits_->line(u, false), miss = misses_->line(u, false);
        const bool diagonal = hits_->shape() == LineShape::FoldedWithDiagonal;
        by_target(hit, [&](auto into) {
            line_writers::folded_connections_and_misses<decltype(into)::value>(
                row.ground, row.response, missing, p_, row.response_weight, diagonal,
                hit.values, hit.lane, miss.values, miss.lane, hit.weigh);
        });
    }

    // Whether the current row's connections are made from its held codes:
    // the columns of a directed line always; the pairs of a folded line one
    // by one while the held codes are at most a third of them, beyond which
    // the whole line's vector loop is faster.
    bool held_hits() const {
        if (!held_.hits_plain()) return false;
        switch (hits_->shape()) {
        case LineShape::Directed: return true;
        case LineShape::Undirected: return false;
        default: return 3 * held_.n_either() <= p_;
        }
    }

    FamilyShape hit_shape_;
    std::optional<FamilyShape> miss_shape_;
    Weigh weigh_;
    arma::uword p_ = 0;
    std::optional<LineFamily<Weigh>> hits_, misses_;
    std::vector<double> missing_;  // the current unit row's absent codes
    HeldCodes held_;               // and the codes it holds
    // While every row so far is countable, and weights are binary.
    bool counting_ = false;
    std::optional<PositiveCounts> counts_;
};

}  // namespace libquorl
