// The Python module: each binding converts its arguments, calls the core
// function of the same name and converts the result back.
#include "convert.h"
#include "docstrings.h"

namespace lq = libquorl;
using namespace nb::literals;
using lq::IntList;

namespace {

// Takes the arrays as ArrayArg values, so the parameters hold references to them until the binding
// returns. The pointers and shapes were read during argument conversion, which is why the lambda
// can use them without the interpreter lock.
ResultArray2D connection_matrix(FloatArray1D ground, FloatArray1D response,
                                double response_weight, bool ordered) {
    // The lock is back as soon as without_gil returns, and array_from_mat needs it to create the
    // NumPy array. The capture must stay by reference: copying an ArrayArg into the lambda would
    // change Python reference counts without the lock.
    return array_from_mat(without_gil([&] {
        return lq::connection_matrix(rowvec_from_array(ground), rowvec_from_array(response),
                                     response_weight, ordered);
    }));
}

ResultArray2D accumulate_stanza(FloatArray2D codes, std::int32_t window_back,
                                std::int32_t window_forward, bool binary, bool ordered) {
    // The codes are copied into a column-major matrix, whereas the result comes back line by line
    // and becomes the array's buffer without a transpose. If the core throws, unwinding takes the
    // lock again before the exception reaches nanobind.
    return array_from_lines(without_gil([&] {
        return lq::accumulate_stanza(mat_from_array(codes), window_back, window_forward, binary,
                                     ordered);
    }));
}

ResultArray2D row_connections(FloatArray2D codes, bool binary) {
    return array_from_lines(
        without_gil([&] { return lq::row_connections(mat_from_array(codes), binary); }));
}

ResultArray2D rolling_window_sum(FloatArray2D codes, std::int32_t window_size) {
    return array_from_lines(
        without_gil([&] { return lq::rolling_window_sum(mat_from_array(codes), window_size); }));
}

// Both lists are already C++ values by the time this runs, so the lambda touches no Python object.
std::int32_t flat_index(const IntList& indices, const IntList& dims) {
    return without_gil([&] { return lq::flat_index(indices, dims); });
}

// Keeps the interpreter lock throughout, because the core calls decay_fn for the unit rows. Row 0
// is skipped; row 3 passes the distances [3, 2, 1, 0] and must get four weights back.
ResultArray1D accumulate_unit(FloatArray2D codes, const IntList& unit_rows,
                              nb::object decay_fn, bool ordered) {
    // The codes are copied because the callback could change the caller's array between two rows.
    // The closure borrows decay_fn, and the parameter keeps it alive until the core returns.
    return array_from_vec(lq::accumulate_unit(lines_copied_from_array(codes), unit_rows,
                                              decay_function(decay_fn), ordered));
}

// Here the callback receives the row and the indices up to it: row 2 passes 2 and [0, 1, 2] and
// needs three weights. Row 0 is not skipped as in accumulate_unit, so it calls back with [0].
nb::dict accumulate_unit_with_rows(FloatArray2D codes, const IntList& unit_rows,
                                   nb::object decay_fn, bool ordered) {
    lq::UnitNetworks r = lq::accumulate_unit_with_rows(
        lines_copied_from_array(codes), unit_rows, row_decay_function(decay_fn), ordered);
    // The row networks stay directed, p * p values per unit row in the order of unit_rows, even
    // when ordered is false and the summed networks are folded. The builder is a temporary, so
    // build() must move the dict out within this same expression.
    return DictBuilder()
        .add("networks", std::move(r.networks))
        .add("row_networks", std::move(r.row_networks))
        .build();
}

nb::dict apply_tensor_unit(FloatArray1D tensor, IntList dims, IntList dims_sender,
                           IntList dims_receiver, IntList dims_mode, IntArray2D context_lookup,
                           IntList unit_rows, FloatArray2D codes, FloatArray1D times, bool ordered,
                           bool misses) {
    // The lists are moved into the input record, which is sound because the lambda runs once; they
    // must not be read afterwards. The arrays are not moved: the record may point into their
    // memory, so the parameters have to outlive the core call.
    lq::TensorNetworks r = without_gil([&] {
        return lq::apply_tensor_unit(
            tensor_unit_input(tensor, std::move(dims), std::move(dims_sender),
                              std::move(dims_receiver), std::move(dims_mode), context_lookup,
                              std::move(unit_rows), codes, times),
            ordered, misses);
    });
    DictBuilder d;
    d.add("connection_counts", std::move(r.connection_counts))
        .add("row_connection_counts", std::move(r.row_connection_counts));
    // The test reads the element count before the move empties the vector. Both miss keys are
    // absent when it is zero, so a caller cannot count on finding them.
    if (r.miss_counts.n_elem > 0)
        d.add("miss_counts", std::move(r.miss_counts)).add("row_miss_counts", std::move(r.row_miss_counts));
    return d.build();
}

ResultArray1D aggregate_row_connections(FloatArray2D row_conn, std::int32_t n_codes, bool ordered,
                                        const WeightArg& weight, bool diagonal) {
    // Built outside the lambda, which captures the model by reference.
    const lq::WeightModel model = lq::parse_weight_model(weight);
    return array_from_vec(without_gil([&] {
        return lq::aggregate_row_connections(lines_from_array(row_conn), n_codes, ordered, model,
                                             diagonal);
    }));
}

ResultArray2D finalize_row_connections(FloatArray2D row_conn, std::int32_t n_codes, bool ordered,
                                       const WeightArg& weight, bool diagonal) {
    const lq::WeightModel model = lq::parse_weight_model(weight);
    // The input lines are read in place when the array is aligned, and copied otherwise. The
    // result is one 2-D array, where aggregate_row_connections gives a single vector.
    return array_from_lines(without_gil([&] {
        return lq::finalize_row_connections(lines_from_array(row_conn), n_codes, ordered, model,
                                            diagonal);
    }));
}

ResultArray2D finalize_self_connections(FloatArray2D row_conn, std::int32_t n_codes,
                                        bool ordered, const WeightArg& weight) {
    const lq::WeightModel model = lq::parse_weight_model(weight);
    return array_from_lines(without_gil([&] {
        return lq::finalize_self_connections(lines_from_array(row_conn), n_codes, ordered, model);
    }));
}

ResultArray1D aggregate_self_connections(FloatArray2D row_conn, std::int32_t n_codes,
                                         bool ordered, const WeightArg& weight) {
    const lq::WeightModel model = lq::parse_weight_model(weight);
    return array_from_vec(without_gil([&] {
        return lq::aggregate_self_connections(lines_from_array(row_conn), n_codes, ordered, model);
    }));
}

nb::dict accumulate_unit_networks(FloatArray1D tensor, IntList dims, IntList dims_sender,
                                  IntList dims_receiver, IntList dims_mode,
                                  IntArray2D context_lookup, IntList unit_rows, FloatArray2D codes,
                                  FloatArray1D times, bool ordered, const WeightArg& weight,
                                  bool misses, bool diagonal) {
    const lq::WeightModel model = lq::parse_weight_model(weight);
    lq::UnitNetworkCounts r = without_gil([&] {
        return lq::accumulate_unit_networks(
            tensor_unit_input(tensor, std::move(dims), std::move(dims_sender),
                              std::move(dims_receiver), std::move(dims_mode), context_lookup,
                              std::move(unit_rows), codes, times),
            ordered, model, misses, diagonal);
    });
    // Dicts keep insertion order, so the order of these calls is the key order Python code sees.
    DictBuilder d;
    d.add("connection_counts", std::move(r.connection_counts))
        .add("row_connection_counts", std::move(r.row_connection_counts))
        .add("self_connection_counts", std::move(r.self_connection_counts))
        .add("row_self_connection_counts", std::move(r.row_self_connection_counts));
    // The size of miss_counts alone decides whether the four miss keys appear; the other three are
    // not tested.
    if (r.miss_counts.n_elem > 0)
        d.add("miss_counts", std::move(r.miss_counts))
            .add("row_miss_counts", std::move(r.row_miss_counts))
            .add("self_miss_counts", std::move(r.self_miss_counts))
            .add("row_self_miss_counts", std::move(r.row_self_miss_counts));
    return d.build();
}

ResultArray2D weight_rows(FloatArray2D rows, bool ordered, const WeightArg& weight) {
    const lq::WeightModel model = lq::parse_weight_model(weight);
    return array_from_lines(
        without_gil([&] { return lq::weight_rows(lines_from_array(rows), ordered, model); }));
}

}  // namespace

NB_MODULE(_libquorl, m) {
    // Must come first: the conversions go through NumPy's function table, which is not set until
    // this has run. A failure throws and makes the module import fail.
    import_numpy();
    m.doc() = doc::module;
    // Default for the weight arguments, which take a bool or a string. The "binary" keyword of
    // accumulate_stanza and row_connections is a separate bool.
    const char* binary = "binary";

    // Names are matched to the C++ parameters by position, so both orders must change together.
    m.def("connection_matrix", &connection_matrix, "ground"_a, "response"_a,
          "response_weight"_a = 1.0, "ordered"_a = true, doc::connection_matrix);
    m.def("accumulate_stanza", &accumulate_stanza, "codes"_a, "window_back"_a = 1,
          "window_forward"_a = 0, "binary"_a = true, "ordered"_a = false, doc::accumulate_stanza);
    m.def("row_connections", &row_connections, "codes"_a, "binary"_a = true,
          doc::row_connections);
    m.def("rolling_window_sum", &rolling_window_sum, "codes"_a, "window_size"_a = 1,
          doc::rolling_window_sum);
    m.def("flat_index", &flat_index, "indices"_a, "dims"_a, doc::flat_index);
    // None is refused while arguments are matched, before the codes are copied.
    m.def("accumulate_unit", &accumulate_unit, "codes"_a, "unit_rows"_a,
          "decay_fn"_a.none(false), "ordered"_a = false, doc::accumulate_unit);
    m.def("accumulate_unit_with_rows", &accumulate_unit_with_rows, "codes"_a, "unit_rows"_a,
          "decay_fn"_a.none(false), "ordered"_a = false, doc::accumulate_unit_with_rows);
    m.def("apply_tensor_unit", &apply_tensor_unit, "tensor"_a, "dims"_a, "dims_sender"_a,
          "dims_receiver"_a, "dims_mode"_a, "context_lookup"_a, "unit_rows"_a, "codes"_a,
          "times"_a, "ordered"_a = true, "misses"_a = false, doc::apply_tensor_unit);
    m.def("aggregate_row_connections", &aggregate_row_connections, "row_conn"_a, "n_codes"_a,
          "ordered"_a = false, "weight"_a = binary, "diagonal"_a = false,
          doc::aggregate_row_connections);
    m.def("finalize_row_connections", &finalize_row_connections, "row_conn"_a, "n_codes"_a,
          "ordered"_a = false, "weight"_a = binary, "diagonal"_a = false,
          doc::finalize_row_connections);
    m.def("finalize_self_connections", &finalize_self_connections, "row_conn"_a, "n_codes"_a,
          "ordered"_a = false, "weight"_a = binary, doc::finalize_self_connections);
    m.def("aggregate_self_connections", &aggregate_self_connections, "row_conn"_a, "n_codes"_a,
          "ordered"_a = false, "weight"_a = binary, doc::aggregate_self_connections);
    // The defaults differ from apply_tensor_unit: ordered is false and misses is true here, the
    // reverse there.
    m.def("accumulate_unit_networks", &accumulate_unit_networks, "tensor"_a, "dims"_a,
          "dims_sender"_a, "dims_receiver"_a, "dims_mode"_a, "context_lookup"_a, "unit_rows"_a,
          "codes"_a, "times"_a, "ordered"_a = false, "weight"_a = binary, "misses"_a = true,
          "diagonal"_a = false, doc::accumulate_unit_networks);
    m.def("weight_rows", &weight_rows, "rows"_a, "ordered"_a = false, "weight"_a = binary,
          doc::weight_rows);
}
