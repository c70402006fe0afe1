"""The module surface: attributes, function table, argument conversion and result arrays."""

import collections.abc
import ctypes
import gc
import types

import numpy as np
import pytest

import _libquorl as lq
import module_table
from module_table import BY_NAME, FUNCTIONS, REQUIRED, RESULT_NDIM

MODULE_DOC = "_libquorl \u2014 nanobind bindings for libquorl (QUORL / OKV network accumulation)"

FUNCTION_NAMES = module_table.NAMES

DOCSTRINGS = {
    "connection_matrix": (
        "Connection matrix for one ground+response event pair.\n"
        "ordered=True (directed):  ground→response cross-product\n"
        "ordered=False (undirected): symmetric outer-product"
    ),
    "row_connections": (
        "Per-row upper-triangle co-occurrence.\n"
        "Each row is processed independently (no cross-row accumulation).\n"
        "Returns (n_rows × choose_two(n_codes)) matrix."
    ),
    "rolling_window_sum": (
        "Rolling backward window sum of a raw code matrix.\n"
        "Row k = sum of rows [max(0, k - window_size + 1), k].\n"
        "Returns matrix of same shape as input."
    ),
    "accumulate_stanza": (
        "Stanza-window accumulation.\n"
        "ordered=False (default): upper-tri co-occurrences, returns (n_rows × choose_two(n_codes)).\n"
        "ordered=True: directed — focal row as response, prior window rows as ground,\n"
        "returns (n_rows × n_codes²). window_forward is ignored when ordered=True."
    ),
    "flat_index": (
        "Linear index into a column-major multi-dimensional array (equivalent to sub2ind with Fortran/column-major ordering)."
    ),
    "apply_tensor_unit": (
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
        "a simplified single-weight/window path (equivalent to quorl's default tensor)."
    ),
    "finalize_row_connections": (
        "Per-row step of aggregate_row_connections (fold + weight model) without\n"
        "the sum; its rows sum to aggregate_row_connections.\n"
        "\n"
        "Returns a 2-D ndarray (n_response_rows x p^2 ordered, or x choose(p,2))."
    ),
    "aggregate_row_connections": (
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
        "p(p+1)/2 (unordered with diagonal)."
    ),
    "weight_rows": (
        "Apply the weight model per line to already-finalised rows (folded when\n"
        "unordered), e.g. accumulate_unit_networks' raw row_connection_counts.\n"
        "\n"
        "Returns a 2-D ndarray of the same shape."
    ),
    "finalize_self_connections": (
        "Per-line self-connections: the diagonal (ground i x response i) of each\n"
        "directed row of apply_tensor_unit's row_connection_counts (or\n"
        "row_miss_counts, for self-misses), weighted per line as\n"
        "finalize_row_connections weights it.\n"
        "\n"
        "Returns a 2-D ndarray (n_response_rows x p)."
    ),
    "aggregate_self_connections": (
        "finalize_self_connections summed over the lines.\n"
        "\n"
        "Returns a 1-D ndarray of length p."
    ),
    "accumulate_unit_networks": (
        "One unit's networks end to end: apply_tensor_unit, then fold (unordered),\n"
        "per-line weight model, unit sum and the self-connection diagonal, for hits\n"
        "and (misses=True, default) missed co-occurrences.\n"
        "\n"
        "Returns a dict with connection_counts, row_connection_counts (raw; folded\n"
        "when unordered), self_connection_counts, row_self_connection_counts, and\n"
        "with misses miss_counts, row_miss_counts, self_miss_counts,\n"
        "row_self_miss_counts. diagonal=True (unordered only) also puts the\n"
        "self-connections into the connection / miss vectors: A & A, A & B, B & B, ..."
    ),
    "accumulate_unit": (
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
        "Returns ndarray 1-D — flat connection vector."
    ),
    "accumulate_unit_with_rows": (
        "Ground/response accumulation returning per-row connection data (quorl model).\n"
        "\n"
        "decay_fn : callable(unit_row: int, ground_indices: ndarray int64 1-D) -> ndarray float64 1-D\n"
        "Returns a dict (UnitNetworks in quorl.libquorl) with .networks (1-D) and .row_networks (2-D)."
    ),
}


def _codes():
    return np.array([[1.0, 0.0, 2.0], [0.0, 1.0, 1.0], [3.0, 1.0, 0.0]])


def _tensor_call():
    return dict(
        tensor=np.array([1.0, 3.0]),
        dims=[2],
        dims_sender=[],
        dims_receiver=[],
        dims_mode=[],
        context_lookup=np.zeros((3, 0), dtype=np.int32),
        unit_rows=[1, 2],
        codes=_codes(),
        times=np.array([0.0, 1.0, 2.0]),
    )


def _halving(d):
    return 0.5 ** d


def _row_halving(unit_row, ground):
    return 0.5 ** (unit_row - ground.astype(np.float64))


# Required arguments of one ordinary call of each function, made fresh for every use.
SAMPLE_CALLS = {
    "connection_matrix": lambda: dict(ground=np.array([1.0, 0.0, 2.0]), response=np.array([0.0, 1.0, 1.0])),
    "accumulate_stanza": lambda: dict(codes=_codes()),
    "row_connections": lambda: dict(codes=_codes()),
    "rolling_window_sum": lambda: dict(codes=_codes()),
    "flat_index": lambda: dict(indices=[1, 2], dims=[3, 4]),
    "accumulate_unit": lambda: dict(codes=_codes(), unit_rows=[1, 2], decay_fn=_halving),
    "accumulate_unit_with_rows": lambda: dict(codes=_codes(), unit_rows=[0, 2], decay_fn=_row_halving),
    "apply_tensor_unit": _tensor_call,
    "aggregate_row_connections": lambda: dict(row_conn=np.arange(18.0).reshape(2, 9), n_codes=3),
    "finalize_row_connections": lambda: dict(row_conn=np.arange(18.0).reshape(2, 9), n_codes=3),
    "finalize_self_connections": lambda: dict(row_conn=np.arange(18.0).reshape(2, 9), n_codes=3),
    "aggregate_self_connections": lambda: dict(row_conn=np.arange(18.0).reshape(2, 9), n_codes=3),
    "accumulate_unit_networks": _tensor_call,
    "weight_rows": lambda: dict(rows=np.array([[0.0, 0.5, -1.0], [2.0, 0.0, 3.0]])),
}

# A value other than the default for every optional parameter; each changes the sample call's result.
ALTERNATIVES = {
    "response_weight": 2.5,
    "window_back": 3,
    "window_forward": 2,
    "window_size": 3,
    "weight": "product",
}

OPTIONAL = [(f.name, name, default) for f in FUNCTIONS for name, default in f.defaults.items()]


def same_result(a, b):
    """Equal kinds, keys in the same order, and arrays equal bit for bit (NaN where NaN)."""
    if isinstance(a, dict):
        return (
            isinstance(b, dict)
            and list(a) == list(b)
            and all(same_result(a[k], b[k]) for k in a)
        )
    if isinstance(a, np.ndarray):
        return (
            isinstance(b, np.ndarray)
            and a.shape == b.shape
            and np.array_equal(a, b, equal_nan=True)
        )
    return type(a) is type(b) and a == b


def _arrays(result):
    return list(result.values()) if isinstance(result, dict) else [result]


# ---------------------------------------------------------------------------
# Module and function table


def test_module_docstring():
    assert lq.__doc__ == MODULE_DOC


def test_module_holds_exactly_the_fourteen_functions_in_table_order():
    every_module_has = set(vars(types.ModuleType("m"))) | {"__file__", "__cached__", "__builtins__"}
    names = list(vars(lq))
    own = [n for n in names if n not in every_module_has]
    assert own == FUNCTION_NAMES
    for name in own:
        fn = getattr(lq, name)
        assert callable(fn)
        assert fn.__name__ == name
        assert not isinstance(fn, type)


def test_entry_point_is_exported():
    assert hasattr(ctypes.CDLL(lq.__file__), "PyInit__libquorl")


@pytest.mark.parametrize("function", FUNCTIONS, ids=FUNCTION_NAMES)
def test_signature_and_docstring(function):
    name = function.name
    rendered = ", ".join(
        f"{p.name}: {p.kind}" + ("" if p.default is REQUIRED else f" = {p.default!r}")
        for p in function.params
    )
    signature = f"{name}({rendered}) -> {function.result}"
    assert getattr(lq, name).__doc__ == signature + "\n\n" + DOCSTRINGS[name]


@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_defaults_and_keyword_names(name):
    fn = getattr(lq, name)
    params = BY_NAME[name].param_names
    defaults = BY_NAME[name].defaults
    required = SAMPLE_CALLS[name]()
    by_keyword = fn(**required)
    with_defaults = fn(**SAMPLE_CALLS[name](), **defaults)
    full = {**SAMPLE_CALLS[name](), **defaults}
    positional = fn(*[full[p] for p in params])
    assert same_result(by_keyword, with_defaults)
    assert same_result(by_keyword, positional)


@pytest.mark.parametrize("name, param, default", OPTIONAL, ids=[f"{n}-{p}" for n, p, _ in OPTIONAL])
def test_each_default_is_the_one_in_force(name, param, default):
    fn = getattr(lq, name)
    other = (not default) if isinstance(default, bool) else ALTERNATIVES[param]
    plain = fn(**SAMPLE_CALLS[name]())
    assert same_result(plain, fn(**SAMPLE_CALLS[name](), **{param: default}))
    assert not same_result(plain, fn(**SAMPLE_CALLS[name](), **{param: other}))


# ---------------------------------------------------------------------------
# Calls that do not match the signature


@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_unknown_keyword_missing_argument_and_extra_positional(name, incompatible):
    fn = getattr(lq, name)
    params = BY_NAME[name].param_names
    call = SAMPLE_CALLS[name]()
    full = {**call, **BY_NAME[name].defaults}
    with incompatible(name):
        fn(**call, no_such_parameter=1)
    first_required = next(iter(call))
    with incompatible(name):
        fn(**{k: v for k, v in call.items() if k != first_required})
    with incompatible(name):
        fn(*[full[p] for p in params], 0)
    with incompatible(name):
        fn(*[full[p] for p in params], **{params[0]: full[params[0]]})


NONE_CASES = [(f.name, param) for f in FUNCTIONS for param in f.param_names]


@pytest.mark.parametrize("name, param", NONE_CASES, ids=[f"{n}-{p}" for n, p in NONE_CASES])
def test_none_is_refused_everywhere(name, param, incompatible):
    call = {**SAMPLE_CALLS[name](), param: None}
    with incompatible(name):
        getattr(lq, name)(**call)


def test_refused_arguments_do_not_reach_the_core(incompatible):
    calls = []

    def decay(d):
        calls.append(d)
        return np.ones_like(d)

    with incompatible("accumulate_unit"):
        lq.accumulate_unit(_codes(), [1, 2], decay, ordered=1)
    with incompatible("accumulate_unit_with_rows"):
        lq.accumulate_unit_with_rows(_codes(), [1, 2], decay, ordered=None)
    assert calls == []


# ---------------------------------------------------------------------------
# Array arguments


def _codes_variants():
    c = np.array([[1.0, 0.0, 2.0, 3.0], [0.0, 1.0, 1.0, 0.0], [2.0, 2.0, 0.0, 1.0]])
    wide = np.zeros((6, 8))
    wide[::2, ::2] = c
    return c, [
        ("fortran", np.asfortranarray(c)),
        ("strided", wide[::2, ::2]),
        ("int64", c.astype(np.int64)),
        ("float32", c.astype(np.float32)),
        ("transposed", np.ascontiguousarray(c.T).T),
    ]


@pytest.mark.parametrize("variant", [v for v, _ in _codes_variants()[1]])
def test_2d_arrays_of_other_dtype_or_layout_are_converted(variant):
    c, variants = _codes_variants()
    codes = dict(variants)[variant]
    assert not (codes.dtype == np.float64 and codes.flags.c_contiguous)
    for fn, kwargs in [
        (lq.row_connections, dict(binary=False)),
        (lq.accumulate_stanza, dict(window_back=2, window_forward=1, binary=False)),
        (lq.rolling_window_sum, dict(window_size=2)),
        (lq.weight_rows, dict(weight="sqrt")),
    ]:
        np.testing.assert_array_equal(fn(codes, **kwargs), fn(c, **kwargs))


class _Subclass(np.ndarray):
    pass


def test_ndarray_subclasses_are_read_like_their_arrays():
    c, _ = _codes_variants()
    np.testing.assert_array_equal(
        lq.row_connections(c.view(_Subclass), binary=False), lq.row_connections(c, binary=False)
    )
    call = _tensor_call()
    viewed = {k: v.view(_Subclass) if isinstance(v, np.ndarray) else v for k, v in call.items()}
    assert same_result(lq.apply_tensor_unit(**viewed), lq.apply_tensor_unit(**call))


def test_1d_arrays_of_other_dtype_or_layout_are_converted():
    ground = np.array([1.0, 0.0, 2.0])
    response = np.array([0.0, 1.0, 1.0])
    expected = lq.connection_matrix(ground, response, 0.5, False)
    spaced = np.zeros(6)
    spaced[::2] = ground
    for g, r in [
        (spaced[::2], response),
        (ground.astype(np.int64), response.astype(np.int32)),
        (ground.astype(np.float32), response[::-1].copy()[::-1]),
    ]:
        np.testing.assert_array_equal(lq.connection_matrix(g, r, 0.5, False), expected)


def _read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


REFUSED_ARRAYS = [
    ("row_connections", dict(codes=[[1.0, 0.0], [0.0, 1.0]])),
    ("row_connections", dict(codes=np.array([1.0, 0.0]))),
    ("row_connections", dict(codes=np.zeros((2, 2, 2)))),
    ("row_connections", dict(codes=np.float64(1.0))),
    ("row_connections", dict(codes=_read_only(np.eye(2)))),
    ("rolling_window_sum", dict(codes=np.broadcast_to(np.ones(3), (2, 3)))),
    ("connection_matrix", dict(ground=[1.0, 0.0], response=np.zeros(2))),
    ("connection_matrix", dict(ground=np.zeros((1, 2)), response=np.zeros(2))),
    ("connection_matrix", dict(ground=np.zeros(2), response=_read_only(np.zeros(2)))),
    ("connection_matrix", dict(ground=np.zeros(2), response=np.array(0.0))),
    ("apply_tensor_unit", {**_tensor_call(), "context_lookup": _read_only(np.zeros((3, 0), dtype=np.int32))}),
    ("apply_tensor_unit", {**_tensor_call(), "context_lookup": np.zeros(3, dtype=np.int32)}),
    ("apply_tensor_unit", {**_tensor_call(), "times": [0.0, 1.0, 2.0]}),
    ("accumulate_unit_networks", {**_tensor_call(), "tensor": _read_only(np.array([1.0, 3.0]))}),
    ("row_connections", dict(codes=np.eye(2).astype(">f8"))),
    ("apply_tensor_unit", {**_tensor_call(), "context_lookup": np.zeros((3, 0), dtype=">i4")}),
    ("apply_tensor_unit", {**_tensor_call(), "times": np.arange(3.0).astype(">f8")}),
    ("finalize_row_connections", dict(row_conn=np.zeros(9), n_codes=3)),
]


@pytest.mark.parametrize("name, call", REFUSED_ARRAYS, ids=[n for n, _ in REFUSED_ARRAYS])
def test_lists_wrong_ndim_and_read_only_arrays_are_refused(name, call, incompatible):
    with incompatible(name):
        getattr(lq, name)(**call)


@pytest.mark.parametrize(
    "shape, expected",
    [((0, 4), (0, 6)), ((3, 0), (3, 0)), ((0, 0), (0, 0)), ((2, 1), (2, 0))],
)
def test_empty_axes_are_accepted(shape, expected):
    result = lq.row_connections(np.zeros(shape))
    assert type(result) is np.ndarray
    assert result.shape == expected
    rolled = lq.rolling_window_sum(np.zeros(shape), 3)
    assert type(rolled) is np.ndarray and rolled.shape == shape


@pytest.mark.parametrize(
    "call",
    [
        "lq.apply_tensor_unit(np.array([1.0, 2.0]), [2], [], [], [], empty_lookup, [], codes, np.zeros(0))",
        "lq.accumulate_unit_networks(np.array([1.0, 2.0]), [2], [], [], [], empty_lookup, [], codes, np.zeros(0))",
        "lq.accumulate_unit(codes, [], lambda d: d, True)",
        "lq.accumulate_unit_with_rows(codes, [], lambda u, g: g)",
    ],
    ids=["apply_tensor_unit", "accumulate_unit_networks", "accumulate_unit", "accumulate_unit_with_rows"],
)
def test_unit_accumulations_refuse_too_many_codes(call, too_many_codes):
    report = too_many_codes(call)
    assert report.startswith("refused:") and "codes" in report, report


# ---------------------------------------------------------------------------
# Sequence, int, float, bool and bool | str arguments


class _Items(collections.abc.Sequence):
    def __init__(self, *items):
        self._items = items

    def __len__(self):
        return len(self._items)

    def __getitem__(self, i):
        return self._items[i]


class _Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class _Float:
    def __float__(self):
        return 2.5


@pytest.mark.parametrize(
    "indices",
    [
        [1, 2],
        (1, 2),
        range(1, 3),
        np.array([1, 2]),
        np.array([1, 2], dtype=np.int32),
        [np.int64(1), np.int16(2)],
        [True, 2],
        [_Index(1), _Index(2)],
        _Items(1, 2),
    ],
    ids=["list", "tuple", "range", "int64-array", "int32-array", "numpy-scalars", "bool-item", "index-objects", "sequence"],
)
def test_sequences_of_ints_are_accepted(indices):
    assert lq.flat_index(indices, (3, 4)) == 7


@pytest.mark.parametrize(
    "indices",
    [
        "12",
        b"\x01\x02",
        {1, 2},
        [1.0, 2.0],
        np.array([1.0, 2.0]),
        [2**31, 0],
        [-(2**31) - 1, 0],
        [1, None],
        [1, "2"],
        (i for i in (1, 2)),
        5,
    ],
    ids=["str", "bytes", "set", "floats", "float-array", "too-big", "too-small", "None-item", "str-item", "generator", "int"],
)
def test_other_sequences_are_refused(indices, incompatible):
    with incompatible("flat_index"):
        lq.flat_index(indices, [3, 4])


def test_unit_rows_take_any_int_sequence(incompatible):
    codes = _codes()
    expected = lq.accumulate_unit(codes, [0, 2], _halving)
    for rows in [(0, 2), range(0, 3, 2), np.array([0, 2])]:
        np.testing.assert_array_equal(lq.accumulate_unit(codes, rows, _halving), expected)
    for rows in ["02", {0, 2}, [0.0, 2.0], [2**31]]:
        with incompatible("accumulate_unit"):
            lq.accumulate_unit(codes, rows, _halving)


def test_sequence_items_are_passed_on_unvalidated(raises_exact):
    # The most negative 32-bit value converts; the index check of the core rejects it.
    with raises_exact(IndexError, "Tensor index out of range for its dimension."):
        lq.flat_index([-(2**31)], [3])


@pytest.mark.parametrize(
    "value, same_as",
    [(True, 1), (False, 0), (np.int64(2), 2), (np.int32(2), 2), (_Index(2), 2), (-(2**31), 0), (2**31 - 1, 3)],
)
def test_int_arguments_accept_integers_bools_and_index_objects(value, same_as):
    codes = _codes()
    np.testing.assert_array_equal(lq.rolling_window_sum(codes, value), lq.rolling_window_sum(codes, same_as))


@pytest.mark.parametrize("value", [2.0, np.float64(2.0), 2**31, -(2**31) - 1, "2", 1j])
def test_int_arguments_refuse_other_values(value, incompatible):
    with incompatible("rolling_window_sum"):
        lq.rolling_window_sum(_codes(), value)
    with incompatible("finalize_row_connections"):
        lq.finalize_row_connections(np.zeros((0, 9)), value)


@pytest.mark.parametrize(
    "value, same_as",
    [(2, 2.0), (True, 1.0), (np.float32(2.5), 2.5), (np.int64(-3), -3.0), (_Float(), 2.5), (_Index(4), 4.0)],
)
def test_float_arguments_accept_numbers(value, same_as):
    g = np.array([1.0, 0.0, 2.0])
    r = np.array([0.0, 1.0, 1.0])
    np.testing.assert_array_equal(
        lq.connection_matrix(g, r, value), lq.connection_matrix(g, r, same_as)
    )


@pytest.mark.parametrize("value", [1, 0, np.True_, np.False_, "True", 1.0])
def test_bool_arguments_take_only_true_and_false(value, incompatible):
    with incompatible("connection_matrix"):
        lq.connection_matrix(np.zeros(2), np.zeros(2), 1.0, value)
    with incompatible("accumulate_stanza"):
        lq.accumulate_stanza(_codes(), ordered=value)
    with incompatible("row_connections"):
        lq.row_connections(_codes(), binary=value)


class _Name(str):
    pass


@pytest.mark.parametrize(
    "value, same_as",
    [(True, "binary"), (False, "product"), (_Name("sqrt"), "sqrt"), ("binary", True), ("product", False)],
)
def test_weight_takes_a_bool_or_a_str(value, same_as):
    rows = np.array([[0.0, 0.5, 4.0], [2.0, -1.0, 3.0]])
    np.testing.assert_array_equal(lq.weight_rows(rows, weight=value), lq.weight_rows(rows, weight=same_as))


@pytest.mark.parametrize("value", [1, 0, 1.0, b"binary", ["binary"], np.True_])
def test_weight_refuses_other_values(value, incompatible):
    for name, call in [
        ("weight_rows", dict(rows=np.zeros((1, 3)))),
        ("aggregate_row_connections", dict(row_conn=np.zeros((1, 9)), n_codes=3)),
        ("accumulate_unit_networks", _tensor_call()),
    ]:
        with incompatible(name):
            getattr(lq, name)(**call, weight=value)


# ---------------------------------------------------------------------------
# Result arrays

DICT_NDIM = {
    "accumulate_unit_with_rows": [1, 2],
    "apply_tensor_unit": [1, 2, 1, 2],
    "accumulate_unit_networks": [1, 2, 1, 2, 1, 2, 1, 2],
}


@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_results_are_new_c_contiguous_writable_float64_arrays(name):
    call = SAMPLE_CALLS[name]()
    if name == "apply_tensor_unit":
        call["misses"] = True
    inputs = {k: v.copy() for k, v in call.items() if isinstance(v, np.ndarray)}
    result = getattr(lq, name)(**call)
    for k, v in inputs.items():
        np.testing.assert_array_equal(call[k], v)  # inputs are never modified
    if name == "flat_index":
        assert type(result) is int and result == 7
        return
    if isinstance(result, dict):
        assert type(result) is dict
        assert [a.ndim for a in result.values()] == DICT_NDIM[name]
    else:
        assert result.ndim == RESULT_NDIM[BY_NAME[name].result]
    arrays = _arrays(result)
    for a in arrays:
        assert type(a) is np.ndarray
        assert a.dtype == np.float64
        assert a.flags.c_contiguous and a.flags.writeable
        assert a.flags.owndata or not isinstance(a.base, np.ndarray)
        for x in call.values():
            if isinstance(x, np.ndarray):
                assert not np.shares_memory(a, x)
    for i, a in enumerate(arrays):
        for b in arrays[i + 1:]:
            assert not np.shares_memory(a, b)


def _unaligned(values):
    """A writable, C-contiguous copy of values whose data starts at an odd address."""
    raw = np.zeros(values.nbytes + 1, dtype=np.uint8)
    copy = np.frombuffer(raw.data, dtype=values.dtype, count=values.size, offset=1).reshape(values.shape)
    copy[...] = values
    return copy


@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_misaligned_arrays_give_the_same_results(name):
    call = SAMPLE_CALLS[name]()
    shifted = {k: _unaligned(v) if isinstance(v, np.ndarray) else v for k, v in call.items()}
    assert same_result(getattr(lq, name)(**shifted), getattr(lq, name)(**call))


@pytest.mark.parametrize(
    "finalise",
    [
        lambda x: lq.finalize_row_connections(x, 2, ordered=True, weight="product"),
        lambda x: lq.weight_rows(x, ordered=True, weight="product"),
    ],
)
def test_a_result_equal_to_its_input_is_still_a_copy(finalise):
    lines = np.arange(8.0).reshape(2, 4)
    result = finalise(lines)
    np.testing.assert_array_equal(result, np.arange(8.0).reshape(2, 4))
    assert not np.shares_memory(result, lines)
    result[...] = -1.0
    np.testing.assert_array_equal(lines, np.arange(8.0).reshape(2, 4))


def test_2d_results_are_laid_out_row_by_row():
    result = lq.rolling_window_sum(np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]))
    assert result.shape == (2, 3)
    assert result.strides == (24, 8)
    assert np.frombuffer(result.data, dtype=np.float64).tolist() == [1, 2, 3, 4, 5, 6]


def test_results_outlive_the_call_and_stay_independent():
    codes = _codes()
    first = lq.row_connections(codes, binary=False)
    kept = first.copy()
    second = lq.row_connections(codes, binary=False)
    del codes
    gc.collect()
    for _ in range(3):
        lq.accumulate_unit_with_rows(_codes(), [0, 1, 2], _row_halving)
    second[...] = -7.0
    np.testing.assert_array_equal(first, kept)
    networks = lq.accumulate_unit_with_rows(_codes(), [1, 2], _row_halving, ordered=True)
    before = networks["row_networks"].copy()
    networks["networks"][...] = 99.0
    np.testing.assert_array_equal(networks["row_networks"], before)
