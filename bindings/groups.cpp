// The package's own entry point into the core: a block of conversations'
// lines grouped by unit, and their unit networks in one call, written into
// the package's tables, each without the interpreter lock for the whole
// block. The module's functions stay one unit per call; this serves
// libquorl.accumulate, whose threads then compute side by side instead of
// taking turns with the lock at every unit.
#include <nanobind/stl/optional.h>

#include <optional>
#include <vector>

#include "convert.h"

namespace lq = libquorl;
using namespace nb::literals;
using lq::IntList;

namespace {

using Int64Array1D = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Int32Array1D = nb::ndarray<const std::int32_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Table = std::optional<FloatArray2D>;

// Describes a result table to the core as a bare pointer with its row and column counts; None
// becomes a value-initialised record. The pointer is borrowed, so the Table must stay alive while
// the record is in use.
lq::GroupTable group_table(const Table& table) {
    if (!table) return {};
    return {table->data(), table->shape(0), table->shape(1)};
}

// Runs the core over many groups and returns nothing: the results are written through the table
// pointers into the arrays this call received. A table must therefore already be a writable,
// C-contiguous float64 array, because a converted argument would be a different array from the
// caller's.
void accumulate_groups(FloatArray1D tensor, IntList dims, IntList dims_sender,
                       IntList dims_receiver, IntList dims_mode, IntArray2D context_lookup,
                       FloatArray2D codes, FloatArray1D times, Int64Array1D conversation_start,
                       Int64Array1D conversation_stop, Int64Array1D row_cut, Int32Array1D rows,
                       bool ordered, const WeightArg& weight, bool misses, bool diagonal,
                       Table connection_counts, Table self_connection_counts, Table miss_counts,
                       Table self_miss_counts, Table row_connection_counts) {
    // The number of groups is taken from conversation_start, and the other per-group arrays are
    // held to it.
    const std::size_t n = conversation_start.shape(0);
    // The lengths have to be compared here, since the record below carries bare pointers and a
    // single n. Three groups need 3 starts, 3 stops and 4 cuts; no groups still need 1 cut. The
    // exception reaches Python as a ValueError.
    if (conversation_stop.shape(0) != n || row_cut.shape(0) != n + 1)
        throw std::invalid_argument("each group needs its conversation's start and stop, "
                                    "and one more row cut than groups");
    const lq::WeightModel model = lq::parse_weight_model(weight);
    const lq::UnitGroups groups{conversation_start.data(), conversation_stop.data(),
                                row_cut.data(), rows.data(), n, rows.shape(0)};
    // The five records go by position and share one type, so two swapped entries would compile and
    // fill the wrong tables.
    const lq::GroupTables out{group_table(connection_counts), group_table(self_connection_counts),
                              group_table(miss_counts), group_table(self_miss_counts),
                              group_table(row_connection_counts)};
    // The input record is built once for the whole block and inside the lambda, so that copying
    // tensor and times also happens without the lock. Its unit_rows is left empty because the rows
    // come with the groups.
    without_gil([&] {
        lq::TensorUnitInput block =
            tensor_unit_input(tensor, std::move(dims), std::move(dims_sender),
                              std::move(dims_receiver), std::move(dims_mode), context_lookup, {},
                              codes, times);
        lq::accumulate_group_networks(block, groups, ordered, model, misses, diagonal, out);
    });
}

nb::tuple group_block(Int64Array1D unit, Int64Array1D bounds) {
    // An empty bounds must be refused before the subtraction below: the shape is unsigned, so 0 -
    // 1 would wrap to a huge count. Three bounds describe two conversations, and a single one
    // describes none.
    if (bounds.shape(0) == 0)
        throw std::invalid_argument("a block needs its first conversation's start");
    lq::BlockGroups groups = without_gil([&] {
        return lq::group_block_lines(unit.data(), unit.shape(0), bounds.data(),
                                     bounds.shape(0) - 1);
    });
    // The tuple and its arrays are Python objects, so they are made after the lock is held again.
    // The order of the five is what the caller unpacks, and each vector's element type picks the
    // int64 or int32 overload.
    return nb::make_tuple(array_from_vector(std::move(groups.conversation)),
                          array_from_vector(std::move(groups.unit)),
                          array_from_vector(std::move(groups.cut)),
                          array_from_vector(std::move(groups.line)),
                          array_from_vector(std::move(groups.position)));
}

// The count of units arrives signed so that a negative one can be refused; cast straight to the
// unsigned arma::uword, -1 would become an enormous count. Zero units is accepted.
nb::tuple unit_spans(Int64Array1D unit, Int64Array1D bounds, std::int64_t n_units) {
    if (bounds.shape(0) == 0 || n_units < 0)
        throw std::invalid_argument("the lines need their first conversation's start, and a "
                                    "count of units");
    lq::UnitSpans spans = without_gil([&] {
        return lq::unit_spans(unit.data(), unit.shape(0), bounds.data(), bounds.shape(0) - 1,
                              arma::uword(n_units));
    });
    // Each vector's buffer is handed over to its array, so spans must not be read after this.
    return nb::make_tuple(array_from_vector(std::move(spans.first_conversation)),
                          array_from_vector(std::move(spans.lines)));
}

}  // namespace

NB_MODULE(_groups, m) {
    m.doc() = "Unit networks of many groups of rows in one call, for libquorl.accumulate.";
    // This extension loads NumPy's function table for itself, and array_from_vector calls through
    // that table, so this has to succeed before any function here runs.
    import_numpy();
    // The names bind to the C++ parameters by position. No argument has a default, so a caller
    // passes each of them, and none() lets the five tables be given as None.
    m.def("accumulate_groups", &accumulate_groups, "tensor"_a, "dims"_a, "dims_sender"_a,
          "dims_receiver"_a, "dims_mode"_a, "context_lookup"_a, "codes"_a, "times"_a,
          "conversation_start"_a, "conversation_stop"_a, "row_cut"_a, "rows"_a, "ordered"_a,
          "weight"_a, "misses"_a, "diagonal"_a, "connection_counts"_a.none(),
          "self_connection_counts"_a.none(), "miss_counts"_a.none(),
          "self_miss_counts"_a.none(), "row_connection_counts"_a.none(),
          "Computes every group's networks into row j of each table given (see "
          "libquorl._engine).");
    m.def("group_block", &group_block, "unit"_a, "bounds"_a,
          "Groups a block's lines by unit and conversation: (conversation, unit, cut, line, "
          "position), as libquorl._engine.Grouping.block reads them.");
    m.def("unit_spans", &unit_spans, "unit"_a, "bounds"_a, "n_units"_a,
          "Each unit's first conversation and count of lines, over lines sorted by "
          "conversation: (first_conversation, lines).");
}
