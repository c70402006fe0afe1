#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <optional>
#include <utility>
#include <vector>

#include "kernels/vector_clones.h"
#include "layout/layout.h"
#include "messages.h"
#include "tensor/tensor.h"
#include "tensor/unit_row.h"

namespace libquorl {
namespace {

constexpr std::int32_t weight_kind = 0, window_kind = 1;

// Looks up weight and window cells of a general-mode tensor. A pair (ground k,
// response i) reads row k's level on every axis except the receiver axes,
// which take row i's level.
//
// When the context values of the rows a call can read (its first n_rows) lie
// inside their axes and the last axis holds a window, no lookup can fail, and
// cells are addressed through per-row offsets computed once per call.
// Otherwise every lookup goes through flat_index, so that a bad value fails
// exactly when its lookup is made.
class CellLookup {
public:
    // With a cache (and n_all, the rows of the lines), the offsets of every
    // row are computed once, for all of the calls that share the cache.
    CellLookup(const arma::vec& tensor, const IntList& dims, const IntList& dims_receiver,
               const ContextLines& context, arma::uword n_rows, const IntList& unit_rows,
               LinesCache* cache = nullptr, arma::uword n_all = 0)
        : tensor_(tensor), dims_(dims), context_(context), n_(context.width()),
          receiver_(context.width(), false), scratch_(dims.size()) {
        for (std::int32_t axis : dims_receiver)
            if (static_cast<arma::uword>(axis) < n_) receiver_[axis] = true;
        direct_ = direct_offsets(n_rows, unit_rows, cache, n_all);
    }

    bool direct() const { return direct_; }

    double response(arma::uword i, std::int32_t kind) {
        if (direct_) return tensor_[own_[i] + receiving_[i] + kind * kind_stride_];
        return cell(i, i, kind);
    }

    // Fails as looking up row i's own cell would, for a cell whose value
    // takes no part (in direct mode no lookup can fail).
    void require_cell(arma::uword i, std::int32_t kind) {
        if (!direct_) cell(i, i, kind);
    }

    double pair(arma::uword k, arma::uword i, std::int32_t kind) {
        if (direct_) return tensor_[own_[k] + receiving_[i] + kind * kind_stride_];
        return cell(k, i, kind);
    }

    // Direct mode only: rows before i whose window reaches row i, newest
    // first, with their weights, into `rows` and `weights` (grown as needed);
    // returns how many. With times in order (`bound` being the largest
    // window, else unbounded) the scan stops at the first row that no window
    // reaches, the row first_row_within would find. Every candidate is
    // stored and the count advances by the test's outcome, since with
    // windows by level the outcome follows no pattern a branch predictor
    // could learn.
    arma::uword ground_within(const arma::vec& times, arma::uword i, std::optional<double> bound,
                              std::vector<arma::uword>& rows,
                              std::vector<double>& weights) const {
        const double* cells = tensor_.memptr() + receiving_[i];
        const double* windows = cells + window_kind * kind_stride_;
        const std::uint32_t* own = own_;
        const double* t = times.memptr();
        const double ti = t[i], reach = bound.value_or(0.0);
        arma::uword n = 0;
        for (arma::uword k = i; k-- > 0;) {
            if (bound && !(t[k] + reach > ti)) break;
            if (i - k > rows.size()) {
                rows.resize(2 * (i - k));
                weights.resize(2 * (i - k));
            }
            rows[n] = k;
            weights[n] = cells[own[k]];
            n += t[k] + windows[own[k]] > ti;
        }
        return n;
    }

    // Largest window cell, for bounding the ground rows; +inf when unbounded.
    double largest_window() const {
        double largest = -std::numeric_limits<double>::infinity();
        for (arma::uword base = 0; base < kind_stride_; ++base) {
            const double w = tensor_[base + window_kind * kind_stride_];
            if (w > largest) largest = w;
        }
        return largest;
    }

private:
    double cell(arma::uword k, arma::uword i, std::int32_t kind) {
        for (arma::uword a = 0; a < n_; ++a) scratch_[a] = context_.at(a, receiver_[a] ? i : k);
        scratch_[n_] = kind;
        return tensor_[flat_index(scratch_, dims_)];
    }

    // Per axis: its size, and its stride in a row's own offset or in its
    // receiving offset (the other is 0). Offsets fit 32 bits: the tensor has
    // fewer than 2^31 cells.
    struct Axes {
        explicit Axes(arma::uword n) : size(n), own_stride(n, 0), receiving_stride(n, 0) {}
        std::vector<std::uint32_t> size, own_stride, receiving_stride;
    };

    // One pass over the rows a call can read: true when every level lies
    // inside its axis, and then each row's own offset is summed on the way.
    // Receiving offsets are read for response rows only: the unit rows.
    bool direct_offsets(arma::uword n_rows, const IntList& unit_rows, LinesCache* cache,
                        arma::uword n_all) {
        const bool shaped = dims_.size() == n_ + 1 && dims_[n_] > window_kind;
        if (!shaped || tensor_.n_elem > std::numeric_limits<std::int32_t>::max()) return false;
        Axes axes(n_);
        arma::uword stride = 1;
        for (arma::uword a = 0; a < n_; ++a) {
            axes.size[a] = static_cast<std::uint32_t>(dims_[a]);
            (receiver_[a] ? axes.receiving_stride : axes.own_stride)[a] =
                static_cast<std::uint32_t>(stride);
            stride *= dims_[a];
        }
        kind_stride_ = stride;
        if (cache && n_rows > 0) return cached_offsets(axes, n_rows, *cache, n_all);
        own_store_.resize(n_rows);
        own_ = own_store_.data();
        if (!all_own_offsets(axes, n_rows, own_store_.data())) return false;
        if (n_rows == 0) return true;  // no lookups (default mode), or no unit rows
        receiving_store_.resize(n_rows);
        receiving_ = receiving_store_.data();
        std::uint32_t own;
        for (std::int32_t i : unit_rows)
            if (!row_offsets(axes, i, own, receiving_store_[i])) return false;
        return true;
    }

    // The offsets of all n_all rows, from the cache or into it: direct when
    // the first n_rows rows are all inside their axes, as a call that
    // computed its own would find.
    bool cached_offsets(const Axes& axes, arma::uword n_rows, LinesCache& cache,
                        arma::uword n_all) {
        if (!cache.has_offsets) {
            // The first row with a level outside its axis, if any, ends the
            // rows that can be looked up directly.
            cache.own.resize(n_all);
            cache.receiving.resize(n_all);
            arma::uword i = 0;
            while (i < n_all && row_offsets(axes, i, cache.own[i], cache.receiving[i])) ++i;
            cache.inside_rows = i;
            cache.has_offsets = true;
        }
        if (n_rows > cache.inside_rows) return false;
        own_ = cache.own.data();
        receiving_ = cache.receiving.data();
        return true;
    }

    // A row's own and receiving offsets, from one read of each of its levels;
    // false when a level lies outside its axis. A level read once and checked
    // gives an offset inside the tensor even if another thread changes the
    // context array meanwhile.
    bool row_offsets(const Axes& axes, arma::uword row, std::uint32_t& own,
                     arma::uword& receiving) const {
        const std::int32_t* levels = context_.line(row);
        std::uint32_t own_sum = 0;
        arma::uword receiving_sum = 0;
        for (arma::uword a = 0; a < n_; ++a) {
            const std::uint32_t level = static_cast<std::uint32_t>(levels[a]);
            if (level >= axes.size[a]) return false;
            own_sum += level * axes.own_stride[a];
            receiving_sum += static_cast<arma::uword>(level) * axes.receiving_stride[a];
        }
        own = own_sum;
        receiving = receiving_sum;
        return true;
    }

    bool all_own_offsets(const Axes& axes, arma::uword n_rows, std::uint32_t* own) {
        // The usual few factors get loops unrolled when compiled.
        switch (n_) {
        case 1: return own_offsets<1>(axes, n_rows, own);
        case 2: return own_offsets<2>(axes, n_rows, own);
        case 3: return own_offsets<3>(axes, n_rows, own);
        default: return own_offsets<0>(axes, n_rows, own);
        }
    }

    // N factors, or n_ when N is 0. No branch depends on a level, so that
    // with N known when compiled the loop runs on vectors of rows; the sizes
    // and strides are copied where no store to own_ can reach them.
    template <arma::uword N>
    LIBQUORL_VECTOR_CLONES bool own_offsets(const Axes& axes, arma::uword n_rows, std::uint32_t* own) {
        const arma::uword n = N > 0 ? N : n_;
        std::uint32_t size[N > 0 ? N : 1], stride[N > 0 ? N : 1];
        for (arma::uword a = 0; a < N; ++a) {
            size[a] = axes.size[a];
            stride[a] = axes.own_stride[a];
        }
        const std::int32_t* levels = context_.values();
        std::uint32_t outside = 0;
        for (arma::uword r = 0; r < n_rows; ++r, levels += n) {
            std::uint32_t sum = 0;
            for (arma::uword a = 0; a < n; ++a) {
                // A negative level wraps to a value above every size.
                const std::uint32_t level = static_cast<std::uint32_t>(levels[a]);
                outside |= level >= (N > 0 ? size[a] : axes.size[a]);
                sum += level * (N > 0 ? stride[a] : axes.own_stride[a]);
            }
            own[r] = sum;
        }
        return outside == 0;
    }

    const arma::vec& tensor_;
    const IntList& dims_;
    const ContextLines& context_;
    arma::uword n_;
    std::vector<bool> receiver_;
    IntList scratch_;
    bool direct_ = false;
    // Each row's offsets: the call's own, or the cache's.
    const std::uint32_t* own_ = nullptr;
    const arma::uword* receiving_ = nullptr;
    std::vector<std::uint32_t> own_store_;
    std::vector<arma::uword> receiving_store_;
    arma::uword kind_stride_ = 0;
};

// No NaN and never decreasing. A comparison with NaN is false, so that
// t[k] >= t[k-1] fails on either side of a NaN and only the first value
// needs a test of its own; counted without a branch, the loop runs on
// vectors.
bool sorted_without_nan(const arma::vec& times, arma::uword n_rows) {
    if (n_rows == 0) return true;
    const double* t = times.memptr();
    arma::uword in_order = !std::isnan(t[0]);
    for (arma::uword k = 1; k < n_rows; ++k) in_order += t[k] >= t[k - 1];
    return in_order == n_rows;
}

// How many of the first n_rows times are in order without NaN: the longest
// prefix that sorted_without_nan accepts.
arma::uword rows_in_order(const arma::vec& times, arma::uword n_rows) {
    if (n_rows == 0 || std::isnan(times[0])) return 0;
    const double* t = times.memptr();
    arma::uword k = 1;
    while (k < n_rows && t[k] >= t[k - 1]) ++k;
    return k;
}

// Whether rows 0 .. reached-1 have their times in order, from the cache of
// the lines where there is one.
bool in_order(const arma::vec& times, arma::uword reached, LinesCache* cache,
              arma::uword n_rows) {
    if (!cache) return sorted_without_nan(times, reached);
    if (!cache->has_order) {
        cache->ordered_rows = rows_in_order(times, n_rows);
        cache->has_order = true;
    }
    return reached == 0 || reached <= cache->ordered_rows;
}

// With non-decreasing times, times[k] + window > times[i] holds on a suffix of
// 0 .. i-1 (floating-point addition is monotonic); returns its first row.
// Windows mostly reach back a few rows, so the search gallops down from i
// before it bisects.
arma::uword first_row_within(const arma::vec& times, arma::uword i, double window) {
    auto within = [&](arma::uword k) { return times[k] + window > times[i]; };
    arma::uword hi = i, step = 1;  // rows hi .. i-1 are within
    while (step <= hi && within(hi - step)) {
        hi -= step;
        step *= 2;
    }
    arma::uword lo = step <= hi ? hi - step + 1 : 0;  // row lo - 1, if any, is not
    while (lo < hi) {
        const arma::uword mid = lo + (hi - lo) / 2;
        if (within(mid)) hi = mid; else lo = mid + 1;
    }
    return lo;
}

void check_rows_covered(const arma::vec& times, const ContextLines& context, arma::uword n_rows) {
    if (times.n_elem < n_rows || (context.width() > 0 && context.n_lines() < n_rows))
        throw std::invalid_argument(messages::rows_not_covered);
}

// Checks the unit rows; returns how many rows the call can read: rows up to
// the last unit row, since ground rows come before their response row.
arma::uword rows_reached(const IntList& unit_rows, arma::uword n_rows) {
    arma::uword reached = 0;
    for (std::int32_t i : unit_rows) {
        if (i < 0 || static_cast<arma::uword>(i) >= n_rows)
            throw std::out_of_range(messages::unit_row_out_of_range);
        reached = std::max<arma::uword>(reached, i + 1);
    }
    return reached;
}

// A unit's rows lie scattered through its conversation, so the lines a unit
// row reads, its own and mostly the few just before it, are rarely in cache
// when a long conversation is read: they are asked for a few unit rows
// ahead, up to a few KiB of them (the start of a very long line).
constexpr arma::uword prefetch_ahead = 4;          // unit rows
constexpr arma::uword prefetch_lines_before = 6;   // lines before a unit row's own
constexpr arma::uword prefetch_bytes = 4096;       // at most, per unit row

// Inlined where it is used: as a function of its own, the compiler would
// find it without effect (a prefetch changes nothing it can see) and drop
// the call.
__attribute__((always_inline)) inline void prefetch_unit_row(const Lines& codes,
                                                             const arma::vec& times,
                                                             arma::uword i) {
    const arma::uword line_bytes = codes.width() * sizeof(double);
    if (line_bytes == 0) return;
    const arma::uword before = std::min({i, prefetch_lines_before, prefetch_bytes / line_bytes});
    const char* first = reinterpret_cast<const char*>(codes.line(i - before));
    const arma::uword bytes = std::min((before + 1) * line_bytes, prefetch_bytes);
    for (arma::uword at = 0; at < bytes; at += 64) __builtin_prefetch(first + at);
    __builtin_prefetch(times.memptr() + i);
}

}  // namespace

void scan_unit_rows(const TensorUnitInput& in, UnitRowSink& sink) {
    const arma::vec& tensor = in.tensor;
    const arma::vec& times = in.times;
    const Lines& codes = in.codes;
    check_code_count(codes.width());
    const arma::uword n_factors = in.context_lookup.width();
    const bool default_mode = check_tensor_shape(tensor, in.dims, n_factors);
    const arma::uword n_rows = codes.n_lines(), p = codes.width();
    check_rows_covered(times, in.context_lookup, n_rows);
    const arma::uword reached = rows_reached(in.unit_rows, n_rows);
    check_receiver_dims(in.dims_receiver, n_factors);

    const arma::uword n_unit = in.unit_rows.size();
    const double weight_d = default_mode ? truncate_to_int32(tensor[0]) : 0.0;
    // An infinite window keeps its meaning (every earlier row, or none) rather
    // than saturating to a bound that time stamps could exceed.
    const double window_d = !default_mode ? 0.0
                            : std::isinf(tensor[1]) ? tensor[1]
                                                    : truncate_to_int32(tensor[1]);
    CellLookup lookup(tensor, in.dims, in.dims_receiver, in.context_lookup,
                      default_mode ? 0 : reached, in.unit_rows, in.cache, n_rows);

    // Sorted times let the ground rows be found by search: in default mode
    // they are exactly a range, in general mode the largest window bounds it
    // and the exact per-pair test runs only inside. An unbounded window needs
    // the whole scan anyway.
    double bound = window_d;
    if (!default_mode) bound = lookup.direct() ? lookup.largest_window() : INFINITY;
    const bool ranged = bound != INFINITY && in_order(times, reached, in.cache, n_rows);

    sink.begin(p, n_unit);
    std::vector<arma::uword> ground_rows;
    std::vector<double> ground_weights, ground(p);
    for (arma::uword u = 0; u < n_unit; ++u) {
        const arma::uword i = in.unit_rows[u];
        if (u + prefetch_ahead < n_unit)
            prefetch_unit_row(codes, times, in.unit_rows[u + prefetch_ahead]);
        if (!default_mode) lookup.require_cell(i, window_kind);

        arma::uword n_ground = 0;
        if (!default_mode && lookup.direct()) {
            n_ground = lookup.ground_within(times, i, ranged ? std::optional(bound) : std::nullopt,
                                            ground_rows, ground_weights);
        } else {
            const arma::uword first = ranged ? first_row_within(times, i, bound) : 0;
            if (ground_rows.size() < i - first) {
                ground_rows.resize(i - first);
                ground_weights.resize(i - first);
            }
            for (arma::uword k = i; k-- > first;) {
                const double window = default_mode ? window_d : lookup.pair(k, i, window_kind);
                if (times[k] + window > times[i]) {
                    ground_rows[n_ground] = k;
                    ground_weights[n_ground++] =
                        default_mode ? weight_d : lookup.pair(k, i, weight_kind);
                }
            }
        }
        // Order: newest ground row first, in two lanes (LineSums): the column
        // sums of the weighted ground rows stacked in scan order.
        weighted_lines_sum(codes, ground_rows.data(), ground_weights.data(), n_ground,
                           ground.data());

        const double response_weight =
            default_mode ? weight_d : truncate_to_int32(lookup.response(i, weight_kind));
        sink.unit_row(u, {ground.data(), codes.line(i), response_weight});
    }
    sink.end();
}

TensorNetworks apply_tensor_unit(const TensorUnitInput& in, bool ordered, bool misses) {
    // Order: connection_counts[k] = ((0 + line 0[k]) + line 1[k]) + ..., a
    // running sum over the unit rows; the misses in the two lanes of LineSums.
    const std::optional<FamilyShape> miss_shape =
        misses ? std::optional<FamilyShape>({LineShape::Directed, false, Summing::TwoLanes})
               : std::nullopt;
    UnitRowLines<line_writers::Unweighed> lines(
        {ordered ? LineShape::Directed : LineShape::Undirected, false, Summing::Running},
        miss_shape, line_writers::Unweighed());
    scan_unit_rows(in, lines);
    TensorNetworks out;
    out.connection_counts = lines.hits().total();
    out.row_connection_counts = std::move(lines.hits().lines());
    if (misses) {
        out.miss_counts = lines.misses()->total();
        out.row_miss_counts = std::move(lines.misses()->lines());
    }
    return out;
}

}  // namespace libquorl
