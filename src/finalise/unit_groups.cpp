#include "finalise/unit_groups.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <unordered_map>

namespace libquorl {
namespace {

// Lines first .. stop - 1 of a block, read in place. The view is not strict,
// so that assigning it to the input takes over the view instead of copying
// the lines into the last conversation's.
template <class T>
LineMajor<T> lines_within(LineMajor<T>& block, arma::uword first, arma::uword stop) {
    return LineMajor<T>::of_columns(arma::Mat<T>(block.line(first), block.width(), stop - first,
                                                 /*copy_aux_mem=*/false, /*strict=*/false));
}

// Points the input at one conversation of the block: lines first .. stop - 1.
void read_conversation(TensorUnitInput& in, TensorUnitInput& block, arma::uword first,
                       arma::uword stop) {
    in.context_lookup = lines_within(block.context_lookup, first, stop);
    in.codes = lines_within(block.codes, first, stop);
    in.times = arma::vec(block.times.memptr() + first, stop - first, /*copy_aux_mem=*/false,
                         /*strict=*/false);
}

void require(bool holds, const char* what) {
    if (!holds) throw std::out_of_range(what);
}

// Copies a group's network into row `row` of a table, when the table is wanted.
void put_row(const GroupTable& table, arma::uword row, const arma::rowvec& network) {
    if (!table.values) return;
    require(row < table.n_rows && network.n_elem == table.width,
            "group results do not fit their table");
    if (network.n_elem)
        std::memcpy(table.values + row * table.width, network.memptr(),
                    network.n_elem * sizeof(double));
}

// Copies a group's per-line results into the lines table from line `first`.
void put_lines(const GroupTable& table, arma::uword first, const Lines& lines) {
    if (!table.values) return;
    require(first + lines.n_lines() <= table.n_rows && lines.width() == table.width,
            "group results do not fit their table");
    if (lines.n_values())
        std::memcpy(table.values + first * table.width, lines.values(),
                    lines.n_values() * sizeof(double));
}

// The block's conversation of each line, after checking that the bounds cut
// the block's lines into conversations.
std::vector<std::int64_t> conversation_of_lines(arma::uword n_lines, const std::int64_t* bounds,
                                                arma::uword n_conversations) {
    require(n_lines <= arma::uword(std::numeric_limits<std::int32_t>::max()),
            "a block's lines must be numbered in 32 bits");
    require(bounds[0] >= 0, "the conversations' bounds must not be negative");
    for (arma::uword c = 0; c < n_conversations; ++c)
        require(bounds[c] <= bounds[c + 1], "the conversations' bounds must not decrease");
    require(arma::uword(bounds[n_conversations] - bounds[0]) == n_lines,
            "the conversations' bounds must span the block's lines");
    std::vector<std::int64_t> of_line(n_lines);
    for (arma::uword c = 0; c < n_conversations; ++c)
        std::fill(of_line.begin() + (bounds[c] - bounds[0]),
                  of_line.begin() + (bounds[c + 1] - bounds[0]), std::int64_t(c));
    return of_line;
}

// The lines that answer for a unit, ordered by unit and, within a unit, as
// they come. Units that span few values are counted into place; others are
// sorted.
std::vector<std::int64_t> answering_by_unit(const std::int64_t* unit, arma::uword n_lines) {
    std::int64_t low = std::numeric_limits<std::int64_t>::max(), high = -1;
    std::vector<std::int64_t> answering;
    answering.reserve(n_lines);
    for (arma::uword k = 0; k < n_lines; ++k) {
        require(unit[k] >= -1, "a line's unit must be a unit number, or -1 for none");
        if (unit[k] < 0) continue;
        low = std::min(low, unit[k]);
        high = std::max(high, unit[k]);
        answering.push_back(std::int64_t(k));
    }
    if (answering.empty()) return answering;
    const std::uint64_t span = std::uint64_t(high - low) + 1;
    if (span > 4 * std::uint64_t(n_lines) + 1024) {
        std::stable_sort(answering.begin(), answering.end(),
                         [unit](std::int64_t a, std::int64_t b) { return unit[a] < unit[b]; });
        return answering;
    }
    std::vector<std::int64_t> next(span + 1, 0), order(answering.size());
    for (std::int64_t k : answering) ++next[unit[k] - low + 1];
    std::partial_sum(next.begin(), next.end(), next.begin());
    for (std::int64_t k : answering) order[next[unit[k] - low]++] = k;
    return order;
}

}  // namespace

BlockGroups group_block_lines(const std::int64_t* unit, arma::uword n_lines,
                              const std::int64_t* bounds, arma::uword n_conversations) {
    const std::vector<std::int64_t> conversation = conversation_of_lines(n_lines, bounds,
                                                                         n_conversations);
    BlockGroups groups;
    groups.line = answering_by_unit(unit, n_lines);
    groups.position.resize(groups.line.size());
    for (arma::uword i = 0; i < groups.line.size(); ++i) {
        const std::int64_t k = groups.line[i], c = conversation[k], u = unit[k];
        if (i == 0 || u != groups.unit.back() || c != groups.conversation.back()) {
            groups.conversation.push_back(c);
            groups.unit.push_back(u);
            groups.cut.push_back(std::int64_t(i));
        }
        groups.position[i] = std::int32_t(k - (bounds[c] - bounds[0]));
    }
    groups.cut.push_back(std::int64_t(groups.line.size()));
    return groups;
}

UnitSpans unit_spans(const std::int64_t* unit, arma::uword n_lines, const std::int64_t* bounds,
                     arma::uword n_conversations, arma::uword n_units) {
    require(bounds[0] == 0 && arma::uword(bounds[n_conversations]) == n_lines,
            "the conversations' bounds must span the lines");
    for (arma::uword c = 0; c < n_conversations; ++c)
        require(bounds[c] <= bounds[c + 1], "the conversations' bounds must not decrease");
    UnitSpans spans{std::vector<std::int64_t>(n_units, std::int64_t(n_conversations)),
                    std::vector<std::int64_t>(n_units, 0)};
    for (arma::uword c = 0; c < n_conversations; ++c) {
        for (std::int64_t k = bounds[c]; k < bounds[c + 1]; ++k) {
            const std::int64_t u = unit[k];
            require(u >= -1 && u < std::int64_t(n_units),
                    "a line's unit must be a unit number, or -1 for none");
            if (u < 0) continue;
            // Conversations come in order, so a unit's first line is in its first.
            if (spans.lines[u]++ == 0) spans.first_conversation[u] = std::int64_t(c);
        }
    }
    return spans;
}

void accumulate_group_networks(TensorUnitInput& block, const UnitGroups& groups, bool ordered,
                               WeightModel model, bool misses, bool diagonal,
                               const GroupTables& out) {
    const arma::uword n_lines = block.codes.n_lines();
    require(block.context_lookup.n_lines() >= n_lines && block.times.n_elem >= n_lines,
            "the block's context lookup and times must cover its codes");
    require(groups.row_cut[0] == 0 && arma::uword(groups.row_cut[groups.n]) <= groups.n_rows,
            "group rows outside their list");
    const bool per_line = out.row_connection_counts.values != nullptr;
    // One input for the whole block: the tensor, axes and row list stay, and
    // only the views of the lines change with the conversation.
    TensorUnitInput in{std::move(block.tensor), std::move(block.dims),
                       std::move(block.dims_sender), std::move(block.dims_receiver),
                       std::move(block.dims_mode), {}, {}, {}, {}};
    std::int64_t conversation = -1;
    arma::uword line = 0;
    // What the scans of a conversation find alike, kept for all of its
    // units: the groups come unit by unit, so one conversation's groups need
    // not be adjacent.
    std::unordered_map<std::int64_t, LinesCache> caches;
    for (arma::uword j = 0; j < groups.n; ++j) {
        const std::int64_t first = groups.conversation_start[j];
        const std::int64_t stop = groups.conversation_stop[j];
        require(0 <= first && first <= stop && arma::uword(stop) <= n_lines,
                "a group's conversation lies outside the block");
        if (first != conversation) read_conversation(in, block, first, stop);
        conversation = first;
        in.cache = &caches[first];
        const std::int64_t a = groups.row_cut[j], b = groups.row_cut[j + 1];
        require(a <= b && arma::uword(b) <= groups.n_rows, "group rows outside their list");
        in.unit_rows.assign(groups.rows + a, groups.rows + b);
        UnitNetworkCounts r =
            accumulate_unit_networks(in, ordered, model, misses, diagonal, per_line);
        put_row(out.connection_counts, j, r.connection_counts);
        put_row(out.self_connection_counts, j, r.self_connection_counts);
        put_row(out.miss_counts, j, r.miss_counts);
        put_row(out.self_miss_counts, j, r.self_miss_counts);
        put_lines(out.row_connection_counts, line, r.row_connection_counts);
        line += r.row_connection_counts.n_lines();
    }
}

}  // namespace libquorl
