"""Weight models, row finalisation, self-connections and the unit networks pipeline."""

import math

import numpy as np
import pytest

import _libquorl as lq

NAN = float("nan")
INF = float("inf")


def _arr(rows):
    return np.array(rows, dtype=np.float64)


def _unknown(name):
    return f"Unknown weight model '{name}'; expected one of 'binary', 'product', 'sqrt', 'log1p'."


# ---------------------------------------------------------------------------
# Weight models

LINE = [0.0, 0.25, 3.0, 4.0]
BINARY = [0.0, 1.0, 1.0, 1.0]
SQRT = list(np.sqrt(LINE))
LOG1P = [math.log1p(x) for x in LINE]  # the C library's log1p, as the module uses


class _Name(str):
    pass


@pytest.mark.parametrize(
    "weight, unordered, ordered",
    [
        (True, BINARY, LINE),
        (False, LINE, LINE),
        ("binary", BINARY, LINE),
        ("Binary", BINARY, LINE),
        ("BINARY", BINARY, LINE),
        ("product", LINE, LINE),
        ("PrOdUcT", LINE, LINE),
        ("sqrt", SQRT, SQRT),
        ("SQRT", SQRT, SQRT),
        ("log1p", LOG1P, LOG1P),
        ("LOG1P", LOG1P, LOG1P),
        ("log", LOG1P, LOG1P),
        ("Log", LOG1P, LOG1P),
        (_Name("sqrt"), SQRT, SQRT),
    ],
)
def test_weight_model_names(weight, unordered, ordered):
    rows = _arr([LINE, LINE[::-1]])
    np.testing.assert_array_equal(lq.weight_rows(rows, False, weight), _arr([unordered, unordered[::-1]]))
    np.testing.assert_array_equal(lq.weight_rows(rows, True, weight), _arr([ordered, ordered[::-1]]))


@pytest.mark.parametrize(
    "row, ordered, weight, expected",
    [
        ([0, 0.25, 3, -2], False, "binary", [0, 1, 1, -2]),
        ([0, 0.25, 3, -2], True, "binary", [0, 0.25, 3, -2]),
        ([0, 0.5, -1], False, "binary", [0, 1, -1]),
        ([0, 0.5, -1], True, "binary", [0, 0.5, -1]),
        ([NAN, -0.0, 1e-300], False, "binary", [NAN, 0, 1]),
        ([0, 1, 4], False, "sqrt", [0, 1, 2]),
        ([0, 1, 4], False, "log1p", [0, math.log1p(1.0), math.log1p(4.0)]),
        ([-1, 2.25, INF], True, "sqrt", [NAN, 1.5, INF]),
        ([-1, -2, INF], False, "log1p", [-INF, NAN, INF]),
        ([-3, 0.5, NAN], False, "product", [-3, 0.5, NAN]),
    ],
)
def test_weight_rows_per_entry(row, ordered, weight, expected):
    np.testing.assert_array_equal(lq.weight_rows(_arr([row]), ordered, weight), _arr([expected]))


@pytest.mark.parametrize("weight", ["product", "sqrt", "log1p"])
def test_weight_models_keep_the_sign_of_zero(weight):
    weighted = lq.weight_rows(_arr([[-0.0, 0.0]]), False, weight)
    assert np.signbit(weighted).tolist() == [[True, False]]


@pytest.mark.parametrize("shape", [(2, 5), (0, 0), (3, 0), (0, 4)])
def test_weight_rows_keeps_any_shape(shape, rng):
    rows = rng.normal(size=shape)
    result = lq.weight_rows(rows)
    assert result.shape == shape
    np.testing.assert_array_equal(result, np.where(rows > 0, 1.0, rows))


def test_weight_rows_defaults_are_unordered_binary():
    rows = _arr([[0, 0.5, -1, 7]])
    np.testing.assert_array_equal(lq.weight_rows(rows), _arr([[0, 1, -1, 1]]))


REJECTED = [" binary", "binary ", "", "Logarithm", "bin", "log2", "l0g", "\uff22INARY", "b\u0131nary", "sqrt\n"]

WEIGHTED_CALLS = [
    ("weight_rows", lambda: dict(rows=np.zeros((1, 3)))),
    ("finalize_row_connections", lambda: dict(row_conn=np.zeros((1, 9)), n_codes=3)),
    ("aggregate_row_connections", lambda: dict(row_conn=np.zeros((1, 9)), n_codes=3)),
    ("finalize_self_connections", lambda: dict(row_conn=np.zeros((1, 9)), n_codes=3)),
    ("aggregate_self_connections", lambda: dict(row_conn=np.zeros((1, 9)), n_codes=3)),
    (
        "accumulate_unit_networks",
        lambda: dict(
            tensor=np.array([1.0, 2.0]), dims=[2], dims_sender=[], dims_receiver=[], dims_mode=[],
            context_lookup=np.zeros((2, 0), dtype=np.int32), unit_rows=[1], codes=np.eye(2), times=np.arange(2.0),
        ),
    ),
]


@pytest.mark.parametrize("name", REJECTED)
@pytest.mark.parametrize("function, call", WEIGHTED_CALLS, ids=[n for n, _ in WEIGHTED_CALLS])
def test_unknown_weight_model(function, call, name, raises_exact):
    with raises_exact(ValueError, _unknown(name)):
        getattr(lq, function)(**call(), weight=name)


@pytest.mark.parametrize(
    "function, call",
    [
        # Each call has a second fault that the weight model check must be reported before.
        ("finalize_row_connections", dict(row_conn=np.zeros((1, 9)), n_codes=4, ordered=True)),
        ("aggregate_row_connections", dict(row_conn=np.zeros((1, 2)), n_codes=1)),
        ("finalize_self_connections", dict(row_conn=np.zeros((0, 8)), n_codes=3)),
        ("aggregate_self_connections", dict(row_conn=np.zeros((1, 8)), n_codes=3)),
        (
            "accumulate_unit_networks",
            dict(
                tensor=np.array([1.0, 2.0, 3.0]), dims=[0, 2], dims_sender=[], dims_receiver=[], dims_mode=[],
                context_lookup=np.zeros((2, 0), dtype=np.int32), unit_rows=[7], codes=np.eye(2), times=np.arange(1.0),
            ),
        ),
    ],
)
def test_weight_model_is_checked_first(function, call, raises_exact):
    with raises_exact(ValueError, _unknown("Logarithm")):
        getattr(lq, function)(**call, weight="Logarithm")


# ---------------------------------------------------------------------------
# finalize_row_connections and aggregate_row_connections

D = [0, 1, 0, 2, 0, 0, 0, 0, 0]  # ground 1 -> response 0 once, ground 0 -> response 1 twice
D_SELF = [0, 1, 0, 2, 5, 0, 0, 0, 0]


@pytest.mark.parametrize(
    "line, kwargs, expected",
    [
        (D, dict(weight="product"), [3, 0, 0]),
        (D, dict(weight="binary"), [1, 0, 0]),
        (D, dict(ordered=True, weight="binary"), D),
        (D, dict(ordered=True, weight="binary", diagonal=True), D),
        (D, dict(ordered=True, weight="sqrt"), list(np.sqrt(D))),
        (D_SELF, dict(weight="product", diagonal=True), [0, 3, 5, 0, 0, 0]),
        (D_SELF, dict(weight="binary", diagonal=True), [0, 1, 1, 0, 0, 0]),
        (D_SELF, dict(weight="product"), [3, 0, 0]),
        (list(range(1, 10)), dict(weight="product"), [2 + 4, 3 + 7, 6 + 8]),
        (list(range(1, 10)), dict(weight="product", diagonal=True), [1, 2 + 4, 5, 3 + 7, 6 + 8, 9]),
        # Rows whose length is not a square fold as the nearest square.
        (D + [99], dict(weight="product"), [3, 0, 0]),
        (D[:8], dict(weight="product"), [3, 0, 0]),
        (list(range(1, 9)), dict(weight="product", diagonal=True), [1, 6, 5, 10, 14, 0]),
    ],
)
def test_finalize_single_line(line, kwargs, expected, raises_exact):
    result = lq.finalize_row_connections(_arr([line]), 3, **kwargs)
    np.testing.assert_array_equal(result, _arr([expected]))
    np.testing.assert_array_equal(lq.aggregate_row_connections(_arr([line]), 3, **kwargs), _arr(expected))


@pytest.mark.parametrize(
    "line, n_codes, diagonal, expected",
    [
        ([0, 2, 3], 2, False, [5]),
        ([0, 2, 3, 7], 2, False, [5]),
        ([4, 2], 1, True, [4]),
        ([4], 1, True, [4]),
        ([1, 2, 3, 4], 2, True, [1, 5, 4]),
    ],
)
def test_finalize_small_lines(line, n_codes, diagonal, expected):
    result = lq.finalize_row_connections(_arr([line]), n_codes, False, "product", diagonal)
    np.testing.assert_array_equal(result, _arr([expected]))


def test_fold_pairs_both_directions(rng):
    p = 5
    rows = rng.normal(size=(4, p * p))
    plain = lq.finalize_row_connections(rows, p, weight="product")
    with_diagonal = lq.finalize_row_connections(rows, p, weight="product", diagonal=True)
    for line, got, got_d in zip(rows, plain, with_diagonal):
        d = line.reshape(p, p, order="F")
        expected = [d[i, j] + d[j, i] for j in range(p) for i in range(j)]
        expected_d = [d[i, i] if i == j else d[i, j] + d[j, i] for j in range(p) for i in range(j + 1)]
        np.testing.assert_array_equal(got, expected)
        np.testing.assert_array_equal(got_d, expected_d)


def test_finalize_defaults_are_unordered_binary_without_diagonal():
    rows = _arr([D_SELF, [0, 0, 0.5, 0, 0, 0, 0, 3, 0]])
    np.testing.assert_array_equal(lq.finalize_row_connections(rows, 3), _arr([[1, 0, 0], [0, 1, 1]]))
    np.testing.assert_array_equal(lq.aggregate_row_connections(rows, 3), _arr([1, 1, 1]))


@pytest.mark.parametrize(
    "weight, expected",
    [("product", [4, 0, 0]), ("binary", [2, 0, 0]), ("sqrt", [np.sqrt(3.0) + 1, 0, 0]), (True, [2, 0, 0])],
)
def test_aggregate_weights_each_line_before_the_sum(weight, expected):
    rows = _arr([D, [0, 1, 0, 0, 0, 0, 0, 0, 0]])
    np.testing.assert_array_equal(lq.aggregate_row_connections(rows, 3, False, weight), _arr(expected))


@pytest.mark.parametrize("weight", ["binary", "product", "sqrt", "log1p"])
@pytest.mark.parametrize("ordered, diagonal", [(False, False), (False, True), (True, False)])
def test_finalised_lines_sum_to_the_aggregate(weight, ordered, diagonal, rng):
    rows = rng.integers(0, 4, size=(6, 16)) * rng.uniform(0.1, 2.0, size=(6, 16))
    lines = lq.finalize_row_connections(rows, 4, ordered, weight, diagonal)
    total = lq.aggregate_row_connections(rows, 4, ordered, weight, diagonal)
    np.testing.assert_allclose(total, lines.sum(axis=0), rtol=1e-13)
    np.testing.assert_array_equal(lines, lq.weight_rows(lq.finalize_row_connections(rows, 4, ordered, "product", diagonal), ordered, weight))


@pytest.mark.parametrize(
    "n_codes, ordered, diagonal, width",
    [(5, False, False, 10), (5, False, True, 15), (5, True, False, 25), (5, True, True, 25),
     (4, False, False, 6), (4, False, True, 10), (4, True, False, 16), (1, False, False, 0), (1, False, True, 1),
     (0, False, False, 0), (0, False, True, 0), (0, True, False, 0)],
)
def test_no_lines(n_codes, ordered, diagonal, width):
    for columns in (0, 7):
        row_conn = np.zeros((0, columns))
        lines = lq.finalize_row_connections(row_conn, n_codes, ordered, "sqrt", diagonal)
        assert lines.shape == (0, width)
        total = lq.aggregate_row_connections(row_conn, n_codes, ordered, "sqrt", diagonal)
        np.testing.assert_array_equal(total, np.zeros(width))


@pytest.mark.parametrize(
    "columns, n_codes, ordered, diagonal, exc, message",
    [
        (9, 4, True, False, RuntimeError, "copy into submatrix: incompatible matrix dimensions: 1x16 and 1x9"),
        (16, 3, True, True, RuntimeError, "copy into submatrix: incompatible matrix dimensions: 1x9 and 1x16"),
        (9, 2, False, False, RuntimeError, "copy into submatrix: incompatible matrix dimensions: 1x1 and 1x3"),
        (9, 2, False, True, RuntimeError, "copy into submatrix: incompatible matrix dimensions: 1x3 and 1x6"),
        (16, 5, False, False, RuntimeError, "copy into submatrix: incompatible matrix dimensions: 1x10 and 1x6"),
        (2, 1, False, False, IndexError, "trimatu_ind(): requested diagonal is out of bounds"),
        (2, 5, False, False, IndexError, "trimatu_ind(): requested diagonal is out of bounds"),
        (1, 1, False, False, IndexError, "trimatu_ind(): requested diagonal is out of bounds"),
        (0, 0, False, False, IndexError, "trimatu_ind(): requested diagonal is out of bounds"),
    ],
)
def test_line_width_failures(columns, n_codes, ordered, diagonal, exc, message, raises_exact):
    row_conn = np.ones((2, columns))
    with raises_exact(exc, message):
        lq.finalize_row_connections(row_conn, n_codes, ordered, "product", diagonal)
    with raises_exact(exc, message):
        lq.aggregate_row_connections(row_conn, n_codes, ordered, "product", diagonal)


def _resident(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field))


def _peak_growth(call):
    """Growth of the resident set's high-water mark while call() runs."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # the high-water mark restarts from the current resident set
    except OSError:
        pytest.skip("the resident set's high-water mark cannot be reset here")
    before = _resident("VmRSS:")
    call()
    return _resident("VmHWM:") - before


@pytest.fixture(scope="module")
def many_lines():
    """256 MB of directed lines (p = 16), sparse counts with fractions."""
    block = np.random.default_rng(5).choice([0.0, 0.0, 0.0, 1.0, 2.0, 0.75], size=(1024, 256))
    return np.tile(block, (128, 1))


@pytest.mark.parametrize(
    "function, kw",
    [
        ("aggregate_row_connections", dict(ordered=False, weight="binary")),
        ("aggregate_row_connections", dict(ordered=False, weight="sqrt", diagonal=True)),
        ("aggregate_row_connections", dict(ordered=True, weight="log1p")),
        ("aggregate_self_connections", dict(ordered=False, weight="binary")),
    ],
)
def test_aggregates_keep_no_line_per_row(many_lines, function, kw):
    # Folding or copying every line before summing would take half the
    # input's size or all of it; the sums need a few lines.
    growth = _peak_growth(lambda: getattr(lq, function)(many_lines, 16, **kw))
    assert growth < many_lines.nbytes // 16, f"peak resident growth {growth >> 20} MiB"


# ---------------------------------------------------------------------------
# Code counts outside the supported range

TOO_MANY = 46341  # 46341² does not fit 32 bits


@pytest.mark.parametrize(
    "function, kwargs",
    [
        ("finalize_row_connections", {}),
        ("finalize_row_connections", dict(ordered=True)),
        ("finalize_row_connections", dict(diagonal=True)),
        ("aggregate_row_connections", {}),
        ("aggregate_row_connections", dict(ordered=True)),
        ("aggregate_row_connections", dict(diagonal=True)),
        ("finalize_self_connections", {}),
        ("aggregate_self_connections", {}),
        ("aggregate_self_connections", dict(ordered=True)),
    ],
)
@pytest.mark.parametrize("n_codes", [TOO_MANY, 2**31 - 1])
def test_too_many_codes(function, kwargs, n_codes):
    with pytest.raises((OverflowError, ValueError)) as info:
        getattr(lq, function)(np.zeros((0, 0)), n_codes, **kwargs)
    message = str(info.value)
    assert "n_codes" in message or "codes" in message, message


def test_largest_code_count_still_works():
    n = 46340
    assert lq.finalize_row_connections(np.zeros((0, 0)), n, True).shape == (0, n * n)
    assert lq.finalize_row_connections(np.zeros((0, 0)), n, False, diagonal=True).shape == (0, n * (n + 1) // 2)
    assert lq.finalize_self_connections(np.zeros((0, n * n)), n).shape == (0, n)
    np.testing.assert_array_equal(lq.aggregate_self_connections(np.zeros((0, 0)), n), np.zeros(n))


@pytest.mark.parametrize(
    "function, row_conn, kwargs",
    [
        ("finalize_row_connections", np.zeros((0, 0)), {}),
        ("finalize_row_connections", np.ones((1, 1)), dict(ordered=True)),
        ("finalize_row_connections", np.ones((2, 9)), {}),
        ("aggregate_row_connections", np.zeros((0, 0)), {}),
        ("aggregate_row_connections", np.ones((1, 1)), dict(ordered=True)),
        ("finalize_self_connections", np.zeros((0, 1)), {}),
        ("finalize_self_connections", np.ones((2, 1)), {}),
        ("aggregate_self_connections", np.zeros((0, 0)), {}),
        ("aggregate_self_connections", np.ones((1, 1)), {}),
    ],
)
@pytest.mark.parametrize("n_codes", [-1, -46341, -(2**31)])
def test_negative_code_count(function, row_conn, kwargs, n_codes):
    with pytest.raises(ValueError) as info:
        getattr(lq, function)(row_conn, n_codes, **kwargs)
    message = str(info.value)
    assert "n_codes" in message and "negative" in message, message


# ---------------------------------------------------------------------------
# Self-connections

SELF_LINE = [2, 7, -3, 9, 0, 4, 1, 8, 0.5]  # diagonal entries 0, 4, 8 hold 2, 0, 0.5


@pytest.mark.parametrize(
    "ordered, weight, expected",
    [
        (False, "product", [2, 0, 0.5]),
        (True, "product", [2, 0, 0.5]),
        (False, "binary", [1, 0, 1]),
        (True, "binary", [2, 0, 0.5]),
        (False, "sqrt", [np.sqrt(2.0), 0, np.sqrt(0.5)]),
        (True, "log1p", [math.log1p(2.0), 0, math.log1p(0.5)]),
        (False, True, [1, 0, 1]),
        (False, False, [2, 0, 0.5]),
    ],
)
def test_self_connections_of_one_line(ordered, weight, expected):
    row_conn = _arr([SELF_LINE])
    np.testing.assert_array_equal(lq.finalize_self_connections(row_conn, 3, ordered, weight), _arr([expected]))
    np.testing.assert_array_equal(lq.aggregate_self_connections(row_conn, 3, ordered, weight), _arr(expected))


def test_self_connections_defaults_and_sum():
    row_conn = _arr([SELF_LINE, SELF_LINE])
    np.testing.assert_array_equal(lq.finalize_self_connections(row_conn, 3), _arr([[1, 0, 1], [1, 0, 1]]))
    np.testing.assert_array_equal(lq.aggregate_self_connections(row_conn, 3), _arr([2, 0, 2]))
    np.testing.assert_array_equal(lq.aggregate_self_connections(row_conn, 3, weight="product"), _arr([4, 0, 1]))


@pytest.mark.parametrize("columns", [8, 10, 4, 0])
def test_self_connections_need_square_width(columns, raises_exact):
    message = "row_conn must have n_codes^2 columns"
    with raises_exact(ValueError, message):
        lq.finalize_self_connections(np.zeros((0, columns)), 3)
    with raises_exact(ValueError, message):
        lq.finalize_self_connections(np.zeros((2, columns)), 3)
    with raises_exact(ValueError, message):
        lq.aggregate_self_connections(np.zeros((1, columns)), 3)
    np.testing.assert_array_equal(lq.aggregate_self_connections(np.zeros((0, columns)), 3), np.zeros(3))


def test_self_connections_of_no_codes():
    assert lq.finalize_self_connections(np.zeros((3, 0)), 0).shape == (3, 0)
    assert lq.aggregate_self_connections(np.zeros((3, 0)), 0).shape == (0,)


@pytest.mark.parametrize("weight", ["binary", "product", "sqrt", "log1p"])
def test_self_connections_agree_with_the_finalised_lines(weight, rng):
    p = 4
    rows = rng.integers(0, 3, size=(5, p * p)) * 0.75
    own = lq.finalize_self_connections(rows, p, True, weight)
    np.testing.assert_array_equal(own, lq.finalize_row_connections(rows, p, True, weight)[:, [j * (p + 1) for j in range(p)]])
    own = lq.finalize_self_connections(rows, p, False, weight)
    folded = lq.finalize_row_connections(rows, p, False, weight, True)
    np.testing.assert_array_equal(own, folded[:, [j * (j + 1) // 2 + j for j in range(p)]])


# ---------------------------------------------------------------------------
# accumulate_unit_networks

HIT_KEYS = ["connection_counts", "row_connection_counts", "self_connection_counts", "row_self_connection_counts"]
MISS_KEYS = ["miss_counts", "row_miss_counts", "self_miss_counts", "row_self_miss_counts"]


def _unit_call(codes, unit_rows, tensor=(1.5, 3.0, 0.0)):
    # dims [3] without context columns: pair weight 1.5 and window 3 as stored, response weight 1.
    codes = np.array(codes, dtype=np.float64)
    n = codes.shape[0]
    return dict(
        tensor=np.array(tensor, dtype=np.float64), dims=[len(tensor)], dims_sender=[], dims_receiver=[],
        dims_mode=[], context_lookup=np.zeros((n, 0), dtype=np.int32), unit_rows=list(unit_rows),
        codes=codes, times=np.arange(n, dtype=np.float64),
    )


@pytest.fixture
def unit(rng):
    codes = rng.integers(0, 3, size=(7, 4)).astype(np.float64)
    codes[3] = [0, 2, 0, 1]
    return _unit_call(codes, [6, 2, 3, 0, 3])


@pytest.mark.parametrize(
    "ordered, diagonal, width",
    [(False, False, 6), (False, True, 10), (True, False, 16), (True, True, 16)],
)
@pytest.mark.parametrize("misses", [True, False])
def test_unit_network_keys_and_shapes(ordered, diagonal, width, misses, rng):
    codes = rng.integers(0, 3, size=(5, 4)).astype(np.float64)
    result = lq.accumulate_unit_networks(**_unit_call(codes, [4, 1, 2]), ordered=ordered, misses=misses, diagonal=diagonal)
    shapes = [(width,), (3, width), (4,), (3, 4)]
    assert list(result) == HIT_KEYS + (MISS_KEYS if misses else [])
    assert [v.shape for v in result.values()] == shapes * (2 if misses else 1)


def test_unit_network_defaults(unit):
    plain = lq.accumulate_unit_networks(**unit)
    explicit = lq.accumulate_unit_networks(**unit, ordered=False, weight="binary", misses=True, diagonal=False)
    assert list(plain) == HIT_KEYS + MISS_KEYS
    for key in plain:
        np.testing.assert_array_equal(plain[key], explicit[key])


def _assert_follows_directed_rows(call, ordered, weight, diagonal):
    """accumulate_unit_networks gives, bit for bit, what finalising and summing
    the directed per-row lines of apply_tensor_unit gives."""
    result = lq.accumulate_unit_networks(**call, ordered=ordered, weight=weight, diagonal=diagonal)
    directed = lq.apply_tensor_unit(**call, ordered=True, misses=True)
    p = call["codes"].shape[1]
    for name, self_name, rows in [
        ("connection_counts", "self_connection_counts", directed["row_connection_counts"]),
        ("miss_counts", "self_miss_counts", directed["row_miss_counts"]),
    ]:
        expected = {
            name: lq.aggregate_row_connections(rows, p, ordered, weight, diagonal),
            "row_" + name: lq.finalize_row_connections(rows, p, ordered, "product", diagonal),
            self_name: lq.aggregate_self_connections(rows, p, ordered, weight),
            "row_" + self_name: lq.finalize_self_connections(rows, p, True, "product"),
        }
        for key, value in expected.items():
            assert result[key].tobytes() == value.tobytes(), key


@pytest.mark.parametrize("weight", ["binary", "product", "sqrt", "log1p", True, False])
@pytest.mark.parametrize("ordered, diagonal", [(False, False), (False, True), (True, False), (True, True)])
def test_unit_networks_follow_the_directed_tensor_rows(weight, ordered, diagonal, unit):
    _assert_follows_directed_rows(unit, ordered, weight, diagonal)


# Binary sums of unordered lines are counted from the codes each row holds
# while every value is +0.0 or moderate and positive, and added value by value
# from the first row that is not; either way they are the same bits. A unit of
# 150 rows spans three words of 64 rows; one row may hold an odd value.
ODD = {"tiny": 2.0**-600, "huge": 2.0**400, "negative": -0.3, "nan": np.nan, "minus zero": -0.0, "inf": np.inf}


@pytest.mark.parametrize(
    "p, odd, at, diagonal",
    [
        (2, None, None, False),
        (3, None, None, True),
        (7, "tiny", 70, False),
        (9, "huge", 69, True),
        (16, "negative", 0, False),
        (16, "negative", 91, True),
        (30, "negative", 64, False),
        (30, None, None, False),
        (30, "nan", 149, True),
        (30, "minus zero", 100, False),
        (64, "inf", 65, False),
        (64, None, None, True),
        (65, None, None, False),
    ],
)
def test_binary_sums_are_counted_exactly(p, odd, at, diagonal, rng):
    codes = (rng.random((200, p)) < 0.3) * rng.integers(1, 3, size=(200, p)).astype(np.float64)
    unit_rows = sorted(rng.choice(np.arange(1, 200), size=150, replace=False).tolist())
    if odd is not None:
        # The row holds it twice and has no ground, so the two values meet
        # only each other; from that row on, a tenth of the rows hold it too.
        row = unit_rows[at]
        codes[max(row - 2, 0):row] = 0
        codes[row, [p // 3, p // 2]] = ODD[odd]
        later = np.array(unit_rows[at + 1:], dtype=int)
        codes[later[rng.random(len(later)) < 0.1], p // 3] = ODD[odd]
    _assert_follows_directed_rows(_unit_call(codes, unit_rows), False, "binary", diagonal)


@pytest.mark.parametrize("tensor", [(0.0, 3.0, 0.0), (2.0**-600, 3.0, 0.0), (-1.5, 3.0, 0.0)])
def test_binary_sums_with_odd_weights(tensor, rng):
    # No ground (weight 0); a ground too small to count; negative weights,
    # which the first row, with no ground, meets in its response weight alone.
    codes = (rng.random((100, 12)) < 0.3).astype(np.float64)
    _assert_follows_directed_rows(_unit_call(codes, range(100), tensor), False, "binary", True)


@pytest.mark.parametrize("weight", ["binary", "product", "sqrt", "log1p"])
@pytest.mark.parametrize("ordered, diagonal", [(False, False), (False, True), (True, False), (True, True)])
def test_unit_network_relations(weight, ordered, diagonal, unit):
    result = lq.accumulate_unit_networks(**unit, ordered=ordered, weight=weight, diagonal=diagonal)
    p = unit["codes"].shape[1]
    for hit, row_hit, own, row_own in [
        ("connection_counts", "row_connection_counts", "self_connection_counts", "row_self_connection_counts"),
        ("miss_counts", "row_miss_counts", "self_miss_counts", "row_self_miss_counts"),
    ]:
        np.testing.assert_allclose(lq.weight_rows(result[row_hit], ordered, weight).sum(axis=0), result[hit], rtol=1e-13)
        np.testing.assert_allclose(lq.weight_rows(result[row_own], ordered, weight).sum(axis=0), result[own], rtol=1e-13)
        if ordered:
            np.testing.assert_array_equal(result[hit][[j * (p + 1) for j in range(p)]], result[own])
        elif diagonal:
            positions = [j * (j + 1) // 2 + j for j in range(p)]
            np.testing.assert_array_equal(result[hit][positions], result[own])
            np.testing.assert_array_equal(result[row_hit][:, positions], result[row_own])


def test_binary_unit_network_counts_lines(unit):
    result = lq.accumulate_unit_networks(**unit)
    raw = result["row_connection_counts"]
    assert (raw > 1).any()  # the per-line rows stay raw
    np.testing.assert_array_equal(result["connection_counts"], (raw > 0).sum(axis=0))
    ordered = lq.accumulate_unit_networks(**unit, ordered=True)
    np.testing.assert_array_equal(ordered["connection_counts"], ordered["row_connection_counts"].sum(axis=0))


def test_pipeline_is_directed_before_folding():
    # Row 1 sees row 0 as ground: 1.5 from ground code 0 to response code 1 and nothing back.
    result = lq.accumulate_unit_networks(**_unit_call([[1, 0], [0, 1]], [1]), weight="product")
    np.testing.assert_array_equal(result["row_connection_counts"], _arr([[1.5]]))
    # The only miss is ground code 0 against the absent response code 0: a self-miss.
    np.testing.assert_array_equal(result["row_miss_counts"], _arr([[0]]))
    np.testing.assert_array_equal(result["row_self_miss_counts"], _arr([[1.5, 0]]))
    np.testing.assert_array_equal(result["row_self_connection_counts"], _arr([[0, 0]]))


@pytest.mark.parametrize("ordered, diagonal, width", [(False, False, 6), (False, True, 10), (True, False, 16)])
def test_unit_networks_of_an_empty_unit(ordered, diagonal, width):
    result = lq.accumulate_unit_networks(**_unit_call(np.ones((3, 4)), []), ordered=ordered, diagonal=diagonal)
    assert list(result) == HIT_KEYS + MISS_KEYS
    assert [v.shape for v in result.values()] == [(width,), (0, width), (4,), (0, 4)] * 2
    for key in ("connection_counts", "self_connection_counts", "miss_counts", "self_miss_counts"):
        assert not result[key].any()


@pytest.mark.parametrize(
    "p, unit_rows, ordered, diagonal, keys",
    [
        (0, [], False, False, HIT_KEYS),
        (0, [1], False, True, HIT_KEYS),
        (0, [1], True, False, HIT_KEYS),
        (1, [], False, False, HIT_KEYS),
        (1, [], False, True, HIT_KEYS + MISS_KEYS),
        (1, [1], False, True, HIT_KEYS + MISS_KEYS),
        (1, [1], True, False, HIT_KEYS + MISS_KEYS),
    ],
)
def test_miss_keys_need_a_non_empty_layout(p, unit_rows, ordered, diagonal, keys):
    result = lq.accumulate_unit_networks(**_unit_call(np.ones((2, p)), unit_rows), ordered=ordered, diagonal=diagonal)
    assert list(result) == keys


def test_unit_networks_failures(raises_exact):
    with raises_exact(IndexError, "trimatu_ind(): requested diagonal is out of bounds"):
        lq.accumulate_unit_networks(**_unit_call(np.ones((2, 1)), [1]))
    call = _unit_call(np.ones((2, 2)), [1])
    call["times"] = np.zeros(1)
    with raises_exact(ValueError, "times and context_lookup must cover every code row"):
        lq.accumulate_unit_networks(**call)
    with raises_exact(IndexError, "unit row index out of range"):
        lq.accumulate_unit_networks(**_unit_call(np.ones((2, 2)), [2]))
    with raises_exact(ValueError, "tensor length does not match the product of dims"):
        lq.accumulate_unit_networks(**{**_unit_call(np.ones((2, 2)), [1]), "dims": [2]})
