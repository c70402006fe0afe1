// Many units' networks in one call: a block of lines holding whole
// conversations, and the groups of response rows (a unit within one
// conversation) whose networks are wanted. Each group's networks are exactly
// what accumulate_unit_networks gives for its conversation and rows; they are
// written as rows of tables that the caller owns, so that a whole block runs
// without returning to the caller in between.
#pragma once

#include <armadillo>
#include <cstdint>
#include <vector>

#include "finalise/finalise.h"
#include "tensor/tensor.h"

namespace libquorl {

// A block's response lines grouped by unit, and a unit's lines by
// conversation: group j is unit unit[j] in the block's conversation
// conversation[j], answering with the block's lines line[cut[j]] ..
// line[cut[j + 1] - 1] (ascending), which lie at position[cut[j]] ..
// within their conversation.
struct BlockGroups {
    std::vector<std::int64_t> conversation, unit, cut;
    std::vector<std::int64_t> line;
    std::vector<std::int32_t> position;
};

// Groups the lines of a block sorted by conversation: unit[k] is line k's
// unit (-1 for a line that is only ground), and conversation c holds lines
// bounds[c] - bounds[0] .. bounds[c + 1] - bounds[0] - 1 (n_conversations + 1
// bounds, the last n_lines past the first). Throws std::out_of_range for
// bounds that do not cut the block into conversations, or a unit below -1.
BlockGroups group_block_lines(const std::int64_t* unit, arma::uword n_lines,
                              const std::int64_t* bounds, arma::uword n_conversations);

// Each unit's first conversation and number of response lines, over a log's
// lines sorted by conversation: unit[k] is line k's unit (-1 for a line that
// is only ground), and conversation c holds lines bounds[c] .. bounds[c + 1]
// - 1. A unit without lines keeps n_conversations as its first. Throws
// std::out_of_range for bounds that do not cut the lines into conversations,
// or a unit outside -1 .. n_units - 1.
struct UnitSpans {
    std::vector<std::int64_t> first_conversation, lines;
};
UnitSpans unit_spans(const std::int64_t* unit, arma::uword n_lines, const std::int64_t* bounds,
                     arma::uword n_conversations, arma::uword n_units);

// Group j reads the block's lines conversation_start[j] .. conversation_stop[j]
// - 1 (its conversation) and answers with the positions within that
// conversation rows[row_cut[j]] .. rows[row_cut[j + 1] - 1].
struct UnitGroups {
    const std::int64_t* conversation_start;
    const std::int64_t* conversation_stop;
    const std::int64_t* row_cut;  // n + 1 values
    const std::int32_t* rows;
    arma::uword n;
    arma::uword n_rows;  // values in rows
};

// A row-major table of n_rows rows of `width` values; null values: not wanted.
struct GroupTable {
    double* values = nullptr;
    arma::uword n_rows = 0, width = 0;
};

// Row j of each network table receives group j's network of that name; the
// per-line table receives every group's per-line connections, group after
// group.
struct GroupTables {
    GroupTable connection_counts, self_connection_counts, miss_counts, self_miss_counts;
    GroupTable row_connection_counts;
};

// The block's tensor, axes, context lookup, codes and times are read as
// accumulate_unit_networks reads them (its unit_rows are not used); the
// tensor and axes are taken over, the rest is left in place. Throws
// std::out_of_range when a group reaches outside the block or a table, and
// whatever accumulate_unit_networks throws for the first group that fails.
void accumulate_group_networks(TensorUnitInput& block, const UnitGroups& groups, bool ordered,
                               WeightModel model, bool misses, bool diagonal,
                               const GroupTables& out);

}  // namespace libquorl
