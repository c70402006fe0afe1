// Docstrings of the module and its functions.
#pragma once

namespace doc {

// The module's own docstring, assigned to m.doc() in NB_MODULE. A constexpr pointer at namespace
// scope has internal linkage, so including this header from several sources defines no symbol
// twice.
constexpr const char* module =
    "_libquorl — nanobind bindings for libquorl (QUORL / OKV network accumulation)";

// The names here repeat those of the bound functions, so a registration has to write
// doc::connection_matrix for the text and plain connection_matrix for the function.
constexpr const char* connection_matrix =
    "Connection matrix for one ground+response event pair.\n"
    "ordered=True (directed):  ground→response cross-product\n"
    "ordered=False (undirected): symmetric outer-product";

// The width follows from the number of code pairs: 4 codes give 4*3/2 = 6 columns, whatever the
// number of rows.
constexpr const char* row_connections =
    "Per-row upper-triangle co-occurrence.\n"
    "Each row is processed independently (no cross-row accumulation).\n"
    "Returns (n_rows × choose_two(n_codes)) matrix.";

// The max keeps the window inside the matrix at its top. With window_size = 3, row 1 sums rows 0
// to 1, and row 4 sums rows 2 to 4.
constexpr const char* rolling_window_sum =
    "Rolling backward window sum of a raw code matrix.\n"
    "Row k = sum of rows [max(0, k - window_size + 1), k].\n"
    "Returns matrix of same shape as input.";

// The ordered flag changes the width of the result as well as its meaning: 4 codes give 6 columns
// undirected and 16 directed. The default named here has to agree with the one in the m.def call.
constexpr const char* accumulate_stanza =
    "Stanza-window accumulation.\n"
    "ordered=False (default): upper-tri co-occurrences, returns (n_rows × choose_two(n_codes)).\n"
    "ordered=True: directed — focal row as response, prior window rows as ground,\n"
    "returns (n_rows × n_codes²). window_forward is ignored when ordered=True.";

// In column-major order the first index moves fastest. For dims [2, 3, 4] a step along the axes
// moves the linear index by 1, 2 and 6.
constexpr const char* flat_index =
    "Linear index into a column-major multi-dimensional array (equivalent to sub2ind with Fortran/column-major ordering).";

// The names listed here are the keyword names of the registration, so a renamed argument has to
// change in both places. The miss keys appear when the core returns a non-empty miss_counts.
constexpr const char* apply_tensor_unit =
    "Tensor-based multi-modal accumulation for one unit (quorl model).\n"
    "\n"
    "tensor         : ndarray 1-D  flat column-major tensor of weights/windows\n"
    "dims           : list[int]    shape of the tensor\n"
    "dims_sender    : list[int]    tensor axis indices for sender factors\n"
    "dims_receiver  : list[int]    tensor axis indices for receiver factors\n"
    "dims_mode      : list[int]    tensor axis indices for mode factors\n"
    "context_lookup : ndarray int32 2-D  (n_rows x n_factors) factor indices\n"
    "unit_rows      : list[int]    0-based response-row indices for this unit\n"
    "codes          : ndarray 2-D  (n_rows x n_codes) code matrix\n"
    "times          : ndarray 1-D  timestamp per context row\n"
    "ordered        : bool         True = directed, False = undirected upper-tri\n"
    "misses         : bool         True = also return missed co-occurrences (ground i\n"
    "                              present, response j absent; directed p^2 rows)\n"
    "\n"
    "Returns a dict (TensorNetworks in quorl.libquorl) with .connection_counts (1-D) and .row_connection_counts (2-D);\n"
    "with misses=True also .miss_counts (1-D) and .row_miss_counts (2-D).\n"
    "\n"
    "Default mode: when dims=[2] and tensor has 2 elements [weight, window], uses\n"
    "a simplified single-weight/window path (equivalent to quorl's default tensor).";

// For p = 3 a directed row has 9 values, and its folded form has 3, one for each pair of different
// codes.
constexpr const char* finalize_row_connections =
    "Per-row step of aggregate_row_connections (fold + weight model) without\n"
    "the sum; its rows sum to aggregate_row_connections.\n"
    "\n"
    "Returns a 2-D ndarray (n_response_rows x p^2 ordered, or x choose(p,2)).";

// Weighting before the sum matters because the models are not linear: for one pair counted 4 and 9
// on two rows, 'sqrt' gives 2 + 3 = 5, not the root of 13. Unordered 'binary' gives 1 + 1 = 2. For
// p = 3 the three possible lengths are 9, 3 and 6.
constexpr const char* aggregate_row_connections =
    "Aggregate apply_tensor_unit's row_connection_counts into a unit vector,\n"
    "matching quorl's R aggregation (as.unordered + colSums.okv.matrix), with the\n"
    "weight model applied per row before the sum (= rOKV's weight.by).\n"
    "\n"
    "row_conn : ndarray 2-D  (n_response_rows x n_codes^2) per-row directed counts\n"
    "n_codes  : int          number of codes p\n"
    "ordered  : bool         True = directed p^2 rows; False = fold each row to choose(p,2)\n"
    "weight   : str | bool   'binary' (unordered: clamp to 1; ordered: raw counts),\n"
    "                        'product' (raw counts), 'sqrt', 'log1p' (alias 'log');\n"
    "                        a bool is the legacy binary flag (True = 'binary',\n"
    "                        False = 'product')\n"
    "\n"
    "diagonal : bool         unordered only: keep self-connections (A & A, A & B, B & B, ...)\n"
    "\n"
    "Returns a 1-D ndarray of length p^2 (ordered), choose(p,2) (unordered) or\n"
    "p(p+1)/2 (unordered with diagonal).";

// Nothing is folded here, so directed rows that are meant as unordered must go through the fold
// first.
constexpr const char* weight_rows =
    "Apply the weight model per line to already-finalised rows (folded when\n"
    "unordered), e.g. accumulate_unit_networks' raw row_connection_counts.\n"
    "\n"
    "Returns a 2-D ndarray of the same shape.";

// The input is directed rows even for an unordered analysis, since a fold without the diagonal
// drops these cells. For p = 3 they sit at positions 0, 4 and 8 of the 9, whichever way the square
// is flattened.
constexpr const char* finalize_self_connections =
    "Per-line self-connections: the diagonal (ground i x response i) of each\n"
    "directed row of apply_tensor_unit's row_connection_counts (or\n"
    "row_miss_counts, for self-misses), weighted per line as\n"
    "finalize_row_connections weights it.\n"
    "\n"
    "Returns a 2-D ndarray (n_response_rows x p).";

// Each line is weighted before it is added, so the sum cannot be had by weighting the summed
// diagonal.
constexpr const char* aggregate_self_connections =
    "finalize_self_connections summed over the lines.\n"
    "\n"
    "Returns a 1-D ndarray of length p.";

// The diagonal order runs down the columns of the upper triangle: for codes A, B, C it is AA, AB,
// BB, AC, BC, CC, so p = 3 gives 6 values instead of 3.
constexpr const char* accumulate_unit_networks =
    "One unit's networks end to end: apply_tensor_unit, then fold (unordered),\n"
    "per-line weight model, unit sum and the self-connection diagonal, for hits\n"
    "and (misses=True, default) missed co-occurrences.\n"
    "\n"
    "Returns a dict with connection_counts, row_connection_counts (raw; folded\n"
    "when unordered), self_connection_counts, row_self_connection_counts, and\n"
    "with misses miss_counts, row_miss_counts, self_miss_counts,\n"
    "row_self_miss_counts. diagonal=True (unordered only) also puts the\n"
    "self-connections into the connection / miss vectors: A & A, A & B, B & B, ...";

// The callable's result is read as a 1-D float64 array. One that cannot be converted to that ends
// the call with an error.
constexpr const char* accumulate_unit =
    "Ground/response accumulation for one unit (quorl model).\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "codes     : ndarray (n_context_rows x n_codes)\n"
    "unit_rows : list[int]  0-based row indices belonging to this unit\n"
    "decay_fn  : callable(distances: ndarray 1-D) -> ndarray 1-D\n"
    "            Maps distance vector to weight vector.\n"
    "ordered   : bool  True = directed full matrix, False = undirected upper-tri\n"
    "\n"
    "Returns ndarray 1-D — flat connection vector.";

// Unlike accumulate_unit's callable, this one is given row indices, not distances, with the
// response row as its first argument.
constexpr const char* accumulate_unit_with_rows =
    "Ground/response accumulation returning per-row connection data (quorl model).\n"
    "\n"
    "decay_fn : callable(unit_row: int, ground_indices: ndarray int64 1-D) -> ndarray float64 1-D\n"
    "Returns a dict (UnitNetworks in quorl.libquorl) with .networks (1-D) and .row_networks (2-D).";

}  // namespace doc
