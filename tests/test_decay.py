"""Unit accumulation whose ground weights come from a Python decay function."""

import numpy as np
import pytest

import _libquorl as lq
from reference import decay_reference, fold_reference

INT32_MIN = -(2**31)
INF = float("inf")

X2 = np.array([[1.0, 0.0, 1.0], [0.0, 1.0, 1.0]])
X3 = np.array([[1.0, 0.0, 1.0], [0.0, 1.0, 1.0], [1.0, 1.0, 0.0]])
FIVE = np.array([[1.0, 0.0, 2.0], [0.0, 1.0, 1.0], [3.0, 1.0, 0.0], [1.0, 1.0, 1.0], [0.0, 2.0, 1.0]])

ROW_MESSAGE = "Mat::row(): index out of bounds"
ELEM_MESSAGE = "Mat::elem(): index out of bounds"
TAIL_MESSAGE = "Mat::tail_rows(): size out of bounds"
ACQUIRE_MESSAGE = "arma::memory::acquire(): requested size is too large"
FOLD_MESSAGE = "trimatu_ind(): requested diagonal is out of bounds"


def _size_message(expected, got):
    return f"each_col(): incompatible size; expected {expected}x1, got {got}x1"


class Recorder:
    """A decay function that keeps a copy of every argument it is called with."""

    def __init__(self, weights=None):
        self.weights = weights
        self.calls = []
        self.arguments = []

    def __call__(self, *args):
        self.arguments.append(args)
        self.calls.append(tuple(a.tolist() if isinstance(a, np.ndarray) else a for a in args))
        if self.weights is not None:
            return self.weights(*args)
        # By default: 1 for every row, whatever the function is called with.
        return np.ones(len(args[-1]))


def _halving(d):
    return 0.5**d


def _window_of_one(d):
    return (d <= 1).astype(np.float64)


def _row_halving(unit_row, ground):
    return 0.5 ** (unit_row - ground.astype(np.float64))


# ---------------------------------------------------------------------------
# accumulate_unit


@pytest.mark.parametrize(
    "codes, unit_rows, weights, ordered, expected, calls",
    [
        (X2, [1], None, True, [0, 0, 0, 1, 0, 1.5, 1, 0.5, 1], [[1.0, 0.0]]),
        (X2, [1], None, False, [1, 1, 2], [[1.0, 0.0]]),
        (X2, [1], _halving, True, [0, 0, 0, 0.5, 0, 1, 0.5, 0.5, 0.5], [[1.0, 0.0]]),
        (X2, [1], _halving, False, [0.5, 0.5, 1.5], [[1.0, 0.0]]),
        (X2, [0, 1], None, False, [1, 1, 2], [[1.0, 0.0]]),
        (X2, [1, 1], None, False, [2, 2, 4], [[1.0, 0.0], [1.0, 0.0]]),
        (X3, [2, 1], _window_of_one, False, [3, 2, 3], [[2.0, 1.0, 0.0], [1.0, 0.0]]),
        (X2, [], None, True, [0] * 9, []),
        (X2, [0], None, False, [0] * 3, []),
        (X2, [0, 0], None, True, [0] * 9, []),
    ],
)
def test_accumulate_unit_examples(codes, unit_rows, weights, ordered, expected, calls):
    decay = Recorder(weights)
    result = lq.accumulate_unit(codes, unit_rows, decay, ordered)
    np.testing.assert_array_equal(result, np.array(expected, dtype=np.float64))
    assert decay.calls == [(c,) for c in calls]


def test_decay_function_receives_fresh_writable_distance_arrays():
    decay = Recorder()
    lq.accumulate_unit(FIVE, [3, 1, 4], decay)
    assert decay.calls == [([3.0, 2.0, 1.0, 0.0],), ([1.0, 0.0],), ([4.0, 3.0, 2.0, 1.0, 0.0],)]
    arrays = [args[0] for args in decay.arguments]
    assert all(len(args) == 1 for args in decay.arguments)
    for a in arrays:
        assert type(a) is np.ndarray and a.dtype == np.float64 and a.ndim == 1
        assert a.flags.writeable and a.flags.c_contiguous
    assert not np.shares_memory(arrays[0], arrays[2])


@pytest.mark.parametrize("ordered", [True, False])
def test_accumulate_unit_against_weighted_sums(ordered, rng):
    codes = rng.integers(0, 4, size=(8, 4)).astype(np.float64)
    unit_rows = [7, 3, 0, 5, 3, 1]
    decay = Recorder(lambda d: np.exp(-0.7 * d) * (d < 4))
    result = lq.accumulate_unit(codes, unit_rows, decay, ordered)
    rows = decay_reference(codes, unit_rows, lambda r: np.exp(-0.7 * np.arange(r, -1, -1.0)) * (np.arange(r, -1, -1.0) < 4), True)
    total = rows.sum(axis=0)
    np.testing.assert_allclose(result, total if ordered else fold_reference(total, 4), rtol=1e-12, atol=1e-12)
    assert [len(c[0]) for c in decay.calls] == [8, 4, 6, 4, 2]


def test_unit_row_order_changes_only_rounding(rng):
    codes = rng.normal(size=(6, 3))
    a = lq.accumulate_unit(codes, [5, 2, 4], _halving, True)
    b = lq.accumulate_unit(codes, [4, 5, 2], _halving, True)
    np.testing.assert_allclose(a, b, rtol=1e-12)


def test_weight_at_distance_zero_cancels_out():
    def finite(d):
        w = np.ones_like(d)
        w[-1] = 123.0
        return w

    def infinite(d):
        w = np.ones_like(d)
        w[-1] = INF
        return w

    plain = lq.accumulate_unit(FIVE, [4, 2], Recorder(), True)
    np.testing.assert_allclose(lq.accumulate_unit(FIVE, [4, 2], finite, True), plain, rtol=1e-12, atol=1e-12)
    assert np.isnan(lq.accumulate_unit(FIVE, [4, 2], infinite, True)).all()


def test_results_are_raw_weighted_sums():
    result = lq.accumulate_unit(X2, [1], lambda d: np.full(len(d), 3.0), False)
    np.testing.assert_array_equal(result, [3, 3, 4])


@pytest.mark.parametrize(
    "unit_rows, called_for",
    [([1, 7], [2]), ([7], []), ([2, 5, 1], [3]), ([-1], []), ([3, -1], [4]), ([INT32_MIN], [])],
)
def test_accumulate_unit_bad_row(unit_rows, called_for, raises_exact):
    decay = Recorder()
    with raises_exact(IndexError, ROW_MESSAGE):
        lq.accumulate_unit(FIVE, unit_rows, decay)
    assert [len(c[0]) for c in decay.calls] == called_for


@pytest.mark.parametrize("ordered", [True, False])
@pytest.mark.parametrize("returned", [3, 0, 6])
def test_accumulate_unit_weight_count_must_match(ordered, returned, raises_exact):
    decay = Recorder(lambda d: np.ones(returned))
    with raises_exact(RuntimeError, _size_message(5, returned)):
        lq.accumulate_unit(FIVE, [4], decay, ordered)


def test_accumulate_unit_needs_two_codes_when_unordered(raises_exact):
    decay = Recorder()
    with raises_exact(IndexError, FOLD_MESSAGE):
        lq.accumulate_unit(np.ones((3, 1)), [1, 2], decay)
    assert len(decay.calls) == 2  # the fold fails after every row has been processed
    with raises_exact(IndexError, FOLD_MESSAGE):
        lq.accumulate_unit(np.ones((3, 0)), [], decay)
    np.testing.assert_array_equal(lq.accumulate_unit(np.ones((3, 1)), [1, 2], Recorder(), True), [3.0])


# ---------------------------------------------------------------------------
# What the decay function returns, raises and does


class DecayFailure(Exception):
    pass


CONVERTIBLE = [
    ("float32", lambda n: np.ones(n, dtype=np.float32)),
    ("int64", lambda n: np.ones(n, dtype=np.int64)),
    ("strided", lambda n: np.ones(2 * n)[::2]),
    ("reversed", lambda n: np.ones(n)[::-1]),
]

UNCONVERTIBLE = [
    ("list", lambda n: [1.0] * n),
    ("tuple", lambda n: (1.0,) * n),
    ("scalar", lambda n: 1.0),
    ("zero-d", lambda n: np.array(1.0)),
    ("two-d", lambda n: np.ones((n, 1))),
    ("read-only", lambda n: np.broadcast_to(np.ones(1), (n,))),
    ("byte-swapped", lambda n: np.ones(n, dtype=">f8")),
    ("None", lambda n: None),
    ("str", lambda n: "1" * n),
]


@pytest.mark.parametrize("kind, make", CONVERTIBLE, ids=[k for k, _ in CONVERTIBLE])
def test_decay_results_of_other_dtype_or_layout_are_converted(kind, make):
    expected = lq.accumulate_unit(FIVE, [4, 2], Recorder(), True)
    result = lq.accumulate_unit(FIVE, [4, 2], lambda d: make(len(d)), True)
    np.testing.assert_array_equal(result, expected)
    expected = lq.accumulate_unit_with_rows(FIVE, [4, 2], Recorder(), True)
    result = lq.accumulate_unit_with_rows(FIVE, [4, 2], lambda u, g: make(len(g)), True)
    np.testing.assert_array_equal(result["row_networks"], expected["row_networks"])


@pytest.mark.parametrize("kind, make", UNCONVERTIBLE, ids=[k for k, _ in UNCONVERTIBLE])
def test_unconvertible_decay_results_raise_runtime_error(kind, make):
    with pytest.raises(RuntimeError):
        lq.accumulate_unit(FIVE, [4], lambda d: make(len(d)))
    with pytest.raises(RuntimeError):
        lq.accumulate_unit_with_rows(FIVE, [4], lambda u, g: make(len(g)))


@pytest.mark.parametrize("error", [ValueError("bad decay"), DecayFailure("custom"), KeyError("k"), ZeroDivisionError()])
def test_decay_errors_propagate_unchanged(error):
    def failing(*args):
        raise error

    with pytest.raises(type(error)) as info:
        lq.accumulate_unit(FIVE, [2], failing)
    assert info.value is error
    with pytest.raises(type(error)) as info:
        lq.accumulate_unit_with_rows(FIVE, [0], failing)
    assert info.value is error


def test_decay_error_on_a_later_row_keeps_earlier_calls():
    calls = []

    def failing_on_three(d):
        calls.append(len(d) - 1)
        if len(d) == 4:
            raise DecayFailure("row three")
        return np.ones_like(d)

    with pytest.raises(DecayFailure, match="row three"):
        lq.accumulate_unit(FIVE, [1, 2, 3, 4], failing_on_three)
    assert calls == [1, 2, 3]


def test_decay_function_need_not_be_callable_until_called():
    np.testing.assert_array_equal(lq.accumulate_unit(X2, [], 5), np.zeros(3))
    np.testing.assert_array_equal(lq.accumulate_unit(X2, [0], "not callable"), np.zeros(3))
    result = lq.accumulate_unit_with_rows(X2, [], object())
    assert result["row_networks"].shape == (0, 9)
    with pytest.raises(TypeError, match="not callable"):
        lq.accumulate_unit(X2, [1], 5)
    with pytest.raises(TypeError, match="not callable"):
        lq.accumulate_unit_with_rows(X2, [0], 5)


def test_decay_function_may_mutate_its_argument_and_the_inputs():
    codes = FIVE.copy()
    expected = lq.accumulate_unit(codes, [4, 2, 3], _halving, True)

    def meddling(d):
        w = 0.5**d
        d[:] = -99.0
        codes[:] = 1000.0
        return w

    np.testing.assert_array_equal(lq.accumulate_unit(codes, [4, 2, 3], meddling, True), expected)

    codes = FIVE.copy()
    expected = lq.accumulate_unit_with_rows(codes, [4, 0, 3], _row_halving, True)

    def meddling_rows(unit_row, ground):
        w = _row_halving(unit_row, ground)
        ground[:] = 0
        codes[:] = -5.0
        return w

    result = lq.accumulate_unit_with_rows(codes, [4, 0, 3], meddling_rows, True)
    for key in expected:
        np.testing.assert_array_equal(result[key], expected[key])


def test_decay_function_may_return_its_own_argument():
    def in_place(d):
        d *= 0.0
        d += 2.0
        return d

    np.testing.assert_array_equal(
        lq.accumulate_unit(FIVE, [4, 1], in_place, True),
        lq.accumulate_unit(FIVE, [4, 1], lambda d: np.full(len(d), 2.0), True),
    )


def test_decay_function_may_call_the_module():
    expected = lq.accumulate_unit(FIVE, [4, 2], _halving, False)
    expected_rows = lq.accumulate_unit_with_rows(FIVE, [4, 0, 2], _row_halving, False)
    inner = []

    def reentrant(d):
        inner.append(lq.accumulate_unit(FIVE, [3, 1], _halving, True))
        inner.append(lq.connection_matrix(np.ones(2), np.ones(2)))
        inner.append(lq.accumulate_unit_with_rows(FIVE, [2], _row_halving))
        return 0.5**d

    def reentrant_rows(unit_row, ground):
        inner.append(lq.accumulate_unit(FIVE, [unit_row], reentrant))
        return _row_halving(unit_row, ground)

    np.testing.assert_array_equal(lq.accumulate_unit(FIVE, [4, 2], reentrant, False), expected)
    result = lq.accumulate_unit_with_rows(FIVE, [4, 0, 2], reentrant_rows, False)
    for key in expected_rows:
        np.testing.assert_array_equal(result[key], expected_rows[key])
    np.testing.assert_array_equal(inner[0], lq.accumulate_unit(FIVE, [3, 1], _halving, True))


# ---------------------------------------------------------------------------
# accumulate_unit_with_rows

R1 = [0, 0, 0, 1, 0, 1.5, 1, 0.5, 1]
R0 = [0, 0, 0.5, 0, 0, 0, 0.5, 0, 0]


@pytest.mark.parametrize(
    "unit_rows, ordered, networks, row_networks, calls",
    [
        ([1], True, R1, [R1], [(1, [0, 1])]),
        ([1], False, [1, 1, 2], [R1], [(1, [0, 1])]),
        ([0, 1], True, [0, 0, 0.5, 1, 0, 1.5, 1.5, 0.5, 1], [R0, R1], [(0, [0]), (1, [0, 1])]),
        ([0, 1], False, [1, 2, 2], [R0, R1], [(0, [0]), (1, [0, 1])]),
        ([1, 1], True, list(2 * np.array(R1)), [R1, R1], [(1, [0, 1]), (1, [0, 1])]),
        ([], True, [0] * 9, np.zeros((0, 9)), []),
        ([], False, [0] * 3, np.zeros((0, 9)), []),
    ],
)
def test_accumulate_unit_with_rows_examples(unit_rows, ordered, networks, row_networks, calls):
    decay = Recorder()
    result = lq.accumulate_unit_with_rows(X2, unit_rows, decay, ordered)
    assert list(result) == ["networks", "row_networks"]
    np.testing.assert_array_equal(result["networks"], np.array(networks, dtype=np.float64))
    expected_rows = np.array(row_networks, dtype=np.float64).reshape(-1, 9)
    assert result["row_networks"].shape == expected_rows.shape
    np.testing.assert_array_equal(result["row_networks"], expected_rows)
    assert decay.calls == calls


def test_row_decay_function_receives_an_int_and_fresh_int64_indices():
    decay = Recorder()
    lq.accumulate_unit_with_rows(FIVE, [3, 0, 4], decay)
    assert decay.calls == [(3, [0, 1, 2, 3]), (0, [0]), (4, [0, 1, 2, 3, 4])]
    for unit_row, ground in decay.arguments:
        assert type(unit_row) is int
        assert type(ground) is np.ndarray and ground.dtype == np.int64 and ground.ndim == 1
        assert ground.flags.writeable
    assert not np.shares_memory(decay.arguments[0][1], decay.arguments[2][1])


@pytest.mark.parametrize("ordered", [True, False])
def test_accumulate_unit_with_rows_against_weighted_sums(ordered, rng):
    codes = rng.integers(0, 4, size=(8, 4)).astype(np.float64)
    unit_rows = [7, 3, 0, 5, 3, 1]

    def weights(unit_row, ground):
        return 1.0 / (1.0 + (unit_row - ground) ** 2) + (ground % 3 == 0)

    result = lq.accumulate_unit_with_rows(codes, unit_rows, weights, ordered)
    rows = decay_reference(codes, unit_rows, lambda r: weights(r, np.arange(r + 1)), False)
    np.testing.assert_allclose(result["row_networks"], rows, rtol=1e-12, atol=1e-12)
    total = rows.sum(axis=0)
    np.testing.assert_allclose(result["networks"], total if ordered else fold_reference(total, 4), rtol=1e-12, atol=1e-12)
    # The unit vector is the sum of the rows, folded when unordered.
    if ordered:
        np.testing.assert_allclose(result["networks"], result["row_networks"].sum(axis=0), rtol=1e-12)
    else:
        np.testing.assert_allclose(
            result["networks"],
            lq.aggregate_row_connections(result["row_networks"], 4, False, "product"),
            rtol=1e-12,
        )


@pytest.mark.parametrize("ordered", [True, False])
def test_both_functions_agree_away_from_row_zero(ordered, rng):
    codes = rng.normal(size=(6, 3))
    unit_rows = [5, 1, 3, 3]
    by_distance = lq.accumulate_unit(codes, unit_rows, _halving, ordered)
    by_row = lq.accumulate_unit_with_rows(codes, unit_rows, _row_halving, ordered)
    np.testing.assert_allclose(by_row["networks"], by_distance, rtol=1e-12, atol=1e-14)


def test_weight_of_the_response_row_cancels_out():
    def odd_last(unit_row, ground):
        w = np.ones(len(ground))
        w[-1] = 41.0
        return w

    def infinite_last(unit_row, ground):
        w = np.ones(len(ground))
        w[-1] = INF
        return w

    plain = lq.accumulate_unit_with_rows(X3, [0, 2], Recorder(), True)
    odd = lq.accumulate_unit_with_rows(X3, [0, 2], odd_last, True)
    np.testing.assert_allclose(odd["row_networks"], plain["row_networks"], rtol=1e-12, atol=1e-12)
    assert np.isnan(lq.accumulate_unit_with_rows(X3, [2], infinite_last, True)["networks"]).all()


@pytest.mark.parametrize(
    "unit_rows, calls",
    [
        ([5], []),
        ([1, 5], [(1, [0, 1])]),
        ([0, 2, 9, 1], [(0, [0]), (2, [0, 1, 2])]),
        ([2**31 - 1], []),
    ],
)
def test_row_past_the_end_fails_before_its_decay_call(unit_rows, calls, raises_exact):
    decay = Recorder()
    with raises_exact(IndexError, ELEM_MESSAGE):
        lq.accumulate_unit_with_rows(FIVE, unit_rows, decay)
    assert decay.calls == calls


def test_row_minus_one(raises_exact):
    decay = Recorder(lambda u, g: np.ones(2))
    with raises_exact(RuntimeError, _size_message(0, 2)):
        lq.accumulate_unit_with_rows(FIVE, [1, -1], decay)
    assert decay.calls == [(1, [0, 1]), (-1, [])]
    assert decay.arguments[1][1].dtype == np.int64

    decay = Recorder(lambda u, g: np.ones(len(g)))
    with raises_exact(IndexError, TAIL_MESSAGE):
        lq.accumulate_unit_with_rows(FIVE, [-1, 1], decay)
    assert decay.calls == [(-1, [])]


@pytest.mark.parametrize("row", [-2, -3, -1000, INT32_MIN])
def test_rows_below_minus_one_fail_before_their_decay_call(row, raises_exact):
    decay = Recorder()
    with raises_exact(RuntimeError, ACQUIRE_MESSAGE):
        lq.accumulate_unit_with_rows(FIVE, [2, row, 1], decay)
    assert decay.calls == [(2, [0, 1, 2])]


@pytest.mark.parametrize("returned", [3, 0, 7])
def test_accumulate_unit_with_rows_weight_count_must_match(returned, raises_exact):
    decay = Recorder(lambda u, g: np.ones(returned))
    with raises_exact(RuntimeError, _size_message(5, returned)):
        lq.accumulate_unit_with_rows(FIVE, [4], decay)
    with raises_exact(RuntimeError, _size_message(1, 3)):
        lq.accumulate_unit_with_rows(FIVE, [0], lambda u, g: np.ones(3))


def test_accumulate_unit_with_rows_needs_two_codes_when_unordered(raises_exact):
    decay = Recorder()
    with raises_exact(IndexError, FOLD_MESSAGE):
        lq.accumulate_unit_with_rows(np.ones((3, 1)), [0, 2], decay)
    assert decay.calls == [(0, [0]), (2, [0, 1, 2])]
    result = lq.accumulate_unit_with_rows(np.ones((3, 1)), [0, 2], Recorder(), True)
    np.testing.assert_array_equal(result["networks"], [2.0])
    np.testing.assert_array_equal(result["row_networks"], [[0.0], [2.0]])
