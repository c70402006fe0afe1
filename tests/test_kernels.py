"""Co-occurrence kernels: connection matrix, row kernels and stanza windows."""

import numpy as np
import pytest

import _libquorl as lq
from reference import stanza_reference

INT32_MAX = 2**31 - 1
INT32_MIN = -(2**31)
NAN = float("nan")


def _arr(rows):
    return np.array(rows, dtype=np.float64)


# ---------------------------------------------------------------------------
# connection_matrix


@pytest.mark.parametrize(
    "ground, response, weight, ordered, expected",
    [
        ([1, 0, 2], [0, 1, 1], 1.0, True, [[0, 1, 1], [0, 0, 0.5], [0, 2.5, 2]]),
        ([1, 0, 2], [0, 1, 1], 1.0, False, [[0, 1, 1], [1, 1, 3], [1, 3, 5]]),
        ([0, 0, 0], [1, 2, 3], 2.0, True, [[0, 2, 3], [2, 0, 6], [3, 6, 0]]),
        ([0, 0, 0], [1, 2, 3], 2.0, False, [[2, 4, 6], [4, 8, 12], [6, 12, 18]]),
        ([1, 0, 2], [0, 1, 1], 0.0, True, [[0, 1, 1], [0, 0, 0], [0, 2, 2]]),
        ([3], [2], 5.0, True, [[6]]),
        ([3], [2], 5.0, False, [[32]]),
        ([-1, 2], [3, -1], 1.0, True, [[-3, -0.5], [4.5, -2]]),
        ([-1, 2], [3, -1], 1.0, False, [[3, 4], [4, -3]]),
        ([NAN, 0], [1, 1], 1.0, True, [[NAN, NAN], [0.5, 0]]),
    ],
)
def test_connection_matrix_values(ground, response, weight, ordered, expected):
    result = lq.connection_matrix(_arr(ground), _arr(response), weight, ordered)
    np.testing.assert_array_equal(result, _arr(expected))


def test_connection_matrix_defaults_are_directed_with_unit_weight():
    g, r = _arr([1, 0, 2]), _arr([0, 1, 1])
    np.testing.assert_array_equal(lq.connection_matrix(g, r), lq.connection_matrix(g, r, 1.0, True))
    np.testing.assert_array_equal(lq.connection_matrix(g, r), _arr([[0, 1, 1], [0, 0, 0.5], [0, 2.5, 2]]))


@pytest.mark.parametrize("ordered", [True, False])
def test_connection_matrix_of_no_codes_is_empty(ordered):
    assert lq.connection_matrix(np.zeros(0), np.zeros(0), 1.0, ordered).shape == (0, 0)


@pytest.mark.parametrize(
    "n_ground, n_response, ordered, message",
    [
        (2, 3, True, "addition: incompatible matrix dimensions: 2x3 and 3x3"),
        (2, 3, False, "addition: incompatible matrix dimensions: 3x3 and 2x3"),
        (3, 2, True, "addition: incompatible matrix dimensions: 3x2 and 2x2"),
        (3, 2, False, "addition: incompatible matrix dimensions: 2x2 and 3x2"),
    ],
)
def test_connection_matrix_length_mismatch(n_ground, n_response, ordered, message, raises_exact):
    with raises_exact(RuntimeError, message):
        lq.connection_matrix(np.ones(n_ground), np.ones(n_response), 1.0, ordered)


def test_directed_pairs_add_up_to_the_undirected_matrix(rng):
    g = rng.normal(size=6)
    r = rng.normal(size=6)
    w = 1.75
    directed = lq.connection_matrix(g, r, w, True)
    undirected = lq.connection_matrix(g, r, w, False)
    off = ~np.eye(6, dtype=bool)
    np.testing.assert_allclose((directed + directed.T)[off], undirected[off], rtol=1e-13, atol=1e-14)
    np.testing.assert_allclose(undirected, undirected.T, rtol=1e-13, atol=1e-14)
    np.testing.assert_allclose(np.diag(undirected), w * r**2 + 2 * g * r, rtol=1e-13, atol=1e-14)
    np.testing.assert_array_equal(np.diag(directed), g * r)


# ---------------------------------------------------------------------------
# row_connections


@pytest.mark.parametrize(
    "row, binary, expected",
    [
        ([1, 2, 0, 3], False, [2, 0, 0, 3, 6, 0]),
        ([1, 2, 0, 3], True, [1, 0, 0, 1, 1, 0]),
        ([0.5, 0.5], False, [0.25]),
        ([0.5, 0.5], True, [1.0]),
        ([-1, 2], False, [-2]),
        ([-1, 2], True, [-2]),
        ([NAN, 2, 1], True, [NAN, NAN, 1]),
    ],
)
def test_row_connections_pairs(row, binary, expected):
    result = lq.row_connections(_arr([row]), binary)
    np.testing.assert_array_equal(result, _arr([expected]))


def test_row_connections_keeps_rows_apart():
    codes = _arr([[1, 2, 3], [0, 0, 0], [2, 0, 5]])
    np.testing.assert_array_equal(
        lq.row_connections(codes, binary=False), _arr([[2, 3, 6], [0, 0, 0], [0, 10, 0]])
    )
    np.testing.assert_array_equal(lq.row_connections(codes), _arr([[1, 1, 1], [0, 0, 0], [0, 1, 0]]))


@pytest.mark.parametrize("shape, expected", [((3, 1), (3, 0)), ((3, 0), (3, 0)), ((0, 5), (0, 10))])
def test_row_connections_shapes(shape, expected):
    assert lq.row_connections(np.ones(shape)).shape == expected


# ---------------------------------------------------------------------------
# rolling_window_sum


@pytest.mark.parametrize("window", [1, 0, -1, -5, INT32_MIN])
def test_rolling_window_of_one_or_less_copies(window):
    codes = _arr([[1, 2], [3, -4], [0.5, 6]])
    np.testing.assert_array_equal(lq.rolling_window_sum(codes, window), codes)


def test_rolling_window_default_copies():
    codes = _arr([[1, 2], [3, -4], [0.5, 6]])
    np.testing.assert_array_equal(lq.rolling_window_sum(codes), codes)


def test_rolling_window_of_two():
    codes = _arr([[1, 0], [0, 1], [2, 2]])
    np.testing.assert_array_equal(lq.rolling_window_sum(codes, 2), _arr([[1, 0], [1, 1], [2, 3]]))


@pytest.mark.parametrize("window", [3, 4, 100, INT32_MAX])
def test_rolling_window_reaching_the_start_is_cumulative(window):
    codes = _arr([[1, 0, 2], [0, 1, 1], [2, 2, 0]])
    np.testing.assert_array_equal(lq.rolling_window_sum(codes, window), np.cumsum(codes, axis=0))


def test_rolling_window_sums_each_window_afresh():
    # A running total (add the new row, drop the old one) would lose the small rows to rounding.
    codes = _arr([[1e20], [1], [1], [1]])
    np.testing.assert_array_equal(lq.rolling_window_sum(codes, 2), _arr([[1e20], [1e20], [2], [2]]))


@pytest.mark.parametrize("shape", [(0, 3), (4, 0)])
def test_rolling_window_empty_axes(shape):
    assert lq.rolling_window_sum(np.ones(shape), 2).shape == shape


# ---------------------------------------------------------------------------
# accumulate_stanza

X2 = _arr([[1, 0, 1], [0, 1, 1]])
X3 = _arr([[1, 0, 1], [0, 1, 1], [1, 1, 0]])


@pytest.mark.parametrize(
    "codes, kwargs, expected",
    [
        (X2, dict(window_back=2, window_forward=0, binary=False), [[0, 1, 0], [1, 1, 2]]),
        (X2, dict(window_back=2, window_forward=0, binary=True), [[0, 1, 0], [1, 1, 1]]),
        (X2, dict(window_back=1, window_forward=1, binary=False), [[1, 2, 1], [0, 0, 1]]),
        (X3, dict(window_back=2, window_forward=1, binary=False), [[1, 2, 1], [3, 3, 4], [2, 1, 1]]),
        (
            X2,
            dict(window_back=2, binary=False, ordered=True),
            [[0, 0, 0.5, 0, 0, 0, 0.5, 0, 0], [0, 0, 0, 1, 0, 1.5, 1, 0.5, 1]],
        ),
        (
            X2,
            dict(window_back=2, binary=True, ordered=True),
            [[0, 0, 1, 0, 0, 0, 1, 0, 0], [0, 0, 0, 1, 0, 1, 1, 1, 1]],
        ),
    ],
)
def test_stanza_examples(codes, kwargs, expected):
    np.testing.assert_array_equal(lq.accumulate_stanza(codes, **kwargs), _arr(expected))


@pytest.mark.parametrize("binary", [True, False])
def test_stanza_default_window_is_the_row_alone(binary, rng):
    codes = rng.integers(-1, 3, size=(6, 4)).astype(np.float64)
    np.testing.assert_array_equal(lq.accumulate_stanza(codes, binary=binary), lq.row_connections(codes, binary))
    np.testing.assert_array_equal(lq.accumulate_stanza(codes), lq.row_connections(codes, True))


WINDOWS = [(1, 0), (2, 0), (3, 1), (0, 2), (5, 5), (2, -3), (INT32_MAX, 0), (1, INT32_MAX), (INT32_MAX, INT32_MAX)]


@pytest.mark.parametrize("back, forward", WINDOWS)
@pytest.mark.parametrize("ordered", [False, True])
@pytest.mark.parametrize("binary", [False, True])
def test_stanza_against_window_sums(back, forward, ordered, binary, rng):
    # Small whole numbers keep every sum and product exact.
    codes = rng.integers(-1, 3, size=(7, 4)).astype(np.float64)
    result = lq.accumulate_stanza(codes, back, forward, binary, ordered)
    np.testing.assert_array_equal(result, stanza_reference(codes, back, forward, binary, ordered))


@pytest.mark.parametrize("forward", [0, 1, 3, -2, INT32_MAX, INT32_MIN])
def test_directed_stanza_ignores_the_forward_window(forward):
    codes = X3
    np.testing.assert_array_equal(
        lq.accumulate_stanza(codes, 2, forward, False, True),
        lq.accumulate_stanza(codes, 2, 0, False, True),
    )


@pytest.mark.parametrize("back", [1, 0, -1, -7, INT32_MIN])
def test_directed_stanza_without_ground_rows(back):
    codes = X3
    result = lq.accumulate_stanza(codes, back, 0, False, True)
    for i, x in enumerate(codes):
        m = 0.5 * np.outer(x, x)
        np.fill_diagonal(m, 0.0)
        np.testing.assert_array_equal(result[i], m.flatten(order="F"))


def test_window_back_zero_behaves_as_one():
    np.testing.assert_array_equal(
        lq.accumulate_stanza(X3, 0, 1, False), lq.accumulate_stanza(X3, 1, 1, False)
    )


@pytest.mark.parametrize("forward", [-1, -100, INT32_MIN])
def test_negative_forward_window_behaves_as_zero(forward):
    np.testing.assert_array_equal(
        lq.accumulate_stanza(X3, 2, forward, False), lq.accumulate_stanza(X3, 2, 0, False)
    )


ROWS_MESSAGE = "Mat::rows(): indices out of bounds or incorrectly used"
TAIL_MESSAGE = "Mat::tail_rows(): size out of bounds"


@pytest.mark.parametrize(
    "n_rows, back, forward, message",
    [
        (5, -1, 0, ROWS_MESSAGE),
        (5, -2, 1, ROWS_MESSAGE),
        (5, -1, 5, TAIL_MESSAGE),
        (5, -1, INT32_MAX, TAIL_MESSAGE),
        (1, -1, 5, ROWS_MESSAGE),
        (5, INT32_MIN, 0, ROWS_MESSAGE),
        (5, INT32_MIN, INT32_MAX, ROWS_MESSAGE),
        (1, INT32_MIN, 1, ROWS_MESSAGE),
    ],
)
@pytest.mark.parametrize("binary", [True, False])
def test_undirected_negative_back_window_fails(n_rows, back, forward, message, binary, raises_exact):
    codes = np.ones((n_rows, 3))
    with raises_exact(IndexError, message):
        lq.accumulate_stanza(codes, back, forward, binary, False)


@pytest.mark.parametrize("back", [-1, INT32_MIN])
@pytest.mark.parametrize("ordered, width", [(False, 6), (True, 16)])
def test_stanza_without_rows(back, ordered, width):
    assert lq.accumulate_stanza(np.zeros((0, 4)), back, 3, True, ordered).shape == (0, width)


@pytest.mark.parametrize("ordered, expected", [(False, (3, 0)), (True, (3, 1))])
def test_stanza_with_one_code(ordered, expected):
    codes = _arr([[1], [2], [3]])
    result = lq.accumulate_stanza(codes, 2, 0, False, ordered)
    assert result.shape == expected
    if ordered:
        np.testing.assert_array_equal(result[:, 0], [0, 2, 6])


def test_stanza_with_too_many_codes_is_refused():
    # 46341 codes: the directed row width 46341² does not fit 32 bits.
    with pytest.raises((OverflowError, ValueError)):
        lq.accumulate_stanza(np.zeros((0, 46341)), ordered=True)
