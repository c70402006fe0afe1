"""Tensor addressing and tensor-weighted unit accumulation."""

import numpy as np
import pytest

import _libquorl as lq
from reference import fold_reference, tensor_reference

INF = float("inf")
NAN = float("nan")
I32_MAX = 2**31 - 1
I32_MIN = -(2**31)
INDEX_MESSAGE = "Tensor index out of range for its dimension."


def _arr(rows):
    return np.array(rows, dtype=np.float64)


# ---------------------------------------------------------------------------
# flat_index


@pytest.mark.parametrize(
    "indices, dims, expected",
    [
        ([1, 2], [3, 4], 7),
        ([2, 3], [3, 4], 11),
        ([0, 0, 1], [2, 3, 2], 6),
        ([1, 2, 1], [2, 3, 2], 11),
        ([], [], 0),
        ([4], [5], 4),
        ([I32_MAX - 1], [I32_MAX], I32_MAX - 1),
        ([1, 1], [2**30, 2], 2**30 + 1),
        ([2**31 - 2, 0], [I32_MAX, 2], I32_MAX - 1),
        # Only the index has to fit; the stride past the last axis may not.
        ([5, 0, 0], [65536, 65536, 2], 5),
        ([0, 0, 0], [I32_MAX, I32_MAX, I32_MAX], 0),
    ],
)
def test_flat_index_is_column_major(indices, dims, expected):
    result = lq.flat_index(indices, dims)
    assert type(result) is int
    assert result == expected


def test_flat_index_matches_fortran_order():
    dims = [3, 4, 2]
    cells = np.arange(24).reshape(dims, order="F")
    for idx in np.ndindex(*dims):
        assert lq.flat_index(list(idx), dims) == cells[idx]


@pytest.mark.parametrize(
    "indices, dims, exc, message",
    [
        ([3], [3], IndexError, INDEX_MESSAGE),
        ([-1], [3], IndexError, INDEX_MESSAGE),
        ([0], [0], IndexError, INDEX_MESSAGE),
        ([0], [-2], IndexError, INDEX_MESSAGE),
        ([0, 4], [2, 4], IndexError, INDEX_MESSAGE),
        ([0], [2, 2], ValueError, "Number of indices must match number of dimensions."),
        ([], [2], ValueError, "Number of indices must match number of dimensions."),
        ([9], [2, 2], ValueError, "Number of indices must match number of dimensions."),
    ],
)
def test_flat_index_failures(indices, dims, exc, message, raises_exact):
    with raises_exact(exc, message):
        lq.flat_index(indices, dims)


@pytest.mark.parametrize(
    "indices, dims",
    [
        ([1, 1], [I32_MAX, I32_MAX]),
        ([0, 0, 1], [65536, 65536, 2]),
        ([0, 2**15], [2**16, 2**15 + 1]),
        ([0, 0, 1], [I32_MAX, I32_MAX, 2]),
        ([0, 0, 0, 1], [I32_MAX, I32_MAX, I32_MAX, 2]),
    ],
)
def test_flat_index_beyond_32_bits_is_refused(indices, dims):
    with pytest.raises((OverflowError, ValueError)):
        lq.flat_index(indices, dims)


# ---------------------------------------------------------------------------
# apply_tensor_unit, default mode (one weight, one window)

C3 = [[1, 0], [0, 1], [1, 1]]


@pytest.mark.parametrize(
    "unit_rows, tensor, rows, misses",
    [
        ([2], [1, 2], [[0, 1.5, 0.5, 1]], [[0, 0, 0, 0]]),
        ([1], [1, 2], [[0, 0, 1, 0]], [[1, 0, 0, 0]]),
        ([1, 2], [1, 2], [[0, 0, 1, 0], [0, 1.5, 0.5, 1]], [[1, 0, 0, 0], [0, 0, 0, 0]]),
        ([2, 1, 2], [1, 2], [[0, 1.5, 0.5, 1], [0, 0, 1, 0], [0, 1.5, 0.5, 1]], [[0] * 4, [1, 0, 0, 0], [0] * 4]),
        ([2], [0.9, 2.7], [[0, 0, 0, 0]], [[0, 0, 0, 0]]),
        ([2], [2, 3], [[2, 3, 3, 2]], [[0, 0, 0, 0]]),
        ([2], [1, 1], [[0, 0.5, 0.5, 0]], [[0, 0, 0, 0]]),
        ([0], [3, 2], [[0, 0, 0, 0]], [[0, 0, 0, 0]]),
    ],
)
def test_default_mode_rows(unit_rows, tensor, rows, misses, default_tensor_call):
    result = lq.apply_tensor_unit(**default_tensor_call(C3, unit_rows, tensor), misses=True)
    assert list(result) == ["connection_counts", "row_connection_counts", "miss_counts", "row_miss_counts"]
    np.testing.assert_array_equal(result["row_connection_counts"], _arr(rows))
    np.testing.assert_array_equal(result["connection_counts"], _arr(rows).sum(axis=0))
    np.testing.assert_array_equal(result["row_miss_counts"], _arr(misses))
    np.testing.assert_array_equal(result["miss_counts"], _arr(misses).sum(axis=0))


@pytest.mark.parametrize(
    "ordered, expected",
    [(True, [0, 1.5, 1.5, 0]), (False, [3, 3, 3, 3])],
)
def test_row_without_ground_keeps_its_own_co_occurrences(ordered, expected, default_tensor_call):
    call = default_tensor_call([[1, 1], [0, 1]], [0], tensor=[3, 2])
    result = lq.apply_tensor_unit(**call, ordered=ordered)
    np.testing.assert_array_equal(result["row_connection_counts"], _arr([expected]))


def test_without_misses_there_are_two_keys(default_tensor_call):
    result = lq.apply_tensor_unit(**default_tensor_call(C3, [1, 2]))
    assert list(result) == ["connection_counts", "row_connection_counts"]
    np.testing.assert_array_equal(result["connection_counts"], [0, 1.5, 1.5, 1])


def test_defaults_are_directed_without_misses(default_tensor_call):
    plain = lq.apply_tensor_unit(**default_tensor_call(C3, [2]))
    explicit = lq.apply_tensor_unit(**default_tensor_call(C3, [2]), ordered=True, misses=False)
    assert list(plain) == list(explicit)
    for key in plain:
        np.testing.assert_array_equal(plain[key], explicit[key])


def test_undirected_rows_are_symmetric(default_tensor_call):
    result = lq.apply_tensor_unit(**default_tensor_call(C3, [2], tensor=[1, 3]), ordered=False)
    # g = rows 0 and 1 = [1, 1], r = [1, 1]: every cell is 1 + 1 + 1.
    np.testing.assert_array_equal(result["row_connection_counts"], _arr([[3, 3, 3, 3]]))
    result = lq.apply_tensor_unit(**default_tensor_call(C3, [1]), ordered=False)
    # g = [1, 0], r = [0, 1]: the response code also pairs with itself.
    np.testing.assert_array_equal(result["row_connection_counts"], _arr([[0, 1, 1, 1]]))


def test_misses_are_directed_and_count_zero_codes_only(default_tensor_call):
    codes = [[2, 3, 1], [0, -0.0, NAN]]
    for ordered in (True, False):
        result = lq.apply_tensor_unit(**default_tensor_call(codes, [1]), ordered=ordered, misses=True)
        np.testing.assert_array_equal(result["row_miss_counts"], _arr([[2, 3, 1, 2, 3, 1, 0, 0, 0]]))


@pytest.mark.parametrize("misses", [True, False])
def test_empty_unit(misses, default_tensor_call):
    result = lq.apply_tensor_unit(**default_tensor_call(C3, []), misses=misses)
    expected = {"connection_counts": (4,), "row_connection_counts": (0, 4)}
    if misses:
        expected.update(miss_counts=(4,), row_miss_counts=(0, 4))
    assert {k: v.shape for k, v in result.items()} == expected
    assert list(result) == list(expected)
    assert not result["connection_counts"].any()
    if misses:
        assert not result["miss_counts"].any()


def test_no_codes_means_no_miss_keys(default_tensor_call):
    result = lq.apply_tensor_unit(**default_tensor_call(np.zeros((3, 0)), [1, 2]), misses=True)
    assert list(result) == ["connection_counts", "row_connection_counts"]
    assert result["row_connection_counts"].shape == (2, 0)


@pytest.mark.parametrize(
    "times, window, unit_row, ground",
    [
        ([0, 1, 2, 3], 3, 3, [1, 2]),
        ([0, 1, 2, 3], 1, 3, []),
        ([0, 1, 2, 3], 0.5, 3, []),
        ([0, 0, 0, 0], 1, 3, [0, 1, 2]),
        ([0, 0, 0, 0], 0, 3, []),
        ([2, 0, 9, 2.5], 1, 3, [0, 2]),  # the scan does not stop at the first row outside
        ([5, 9, 7, 0], 2, 0, []),  # later rows are never ground
        ([NAN, 1, 2, 3], 10, 3, [1, 2]),
        ([0, 1, 2, NAN], 10, 3, []),
    ],
)
def test_ground_rows_follow_the_time_window(times, window, unit_row, ground, default_tensor_call):
    codes = np.eye(4) * [1, 10, 100, 0]
    result = lq.apply_tensor_unit(**default_tensor_call(codes, [unit_row], [1, window], times), misses=True)
    # Code 3 is absent from every row, so the miss column of code 3 holds the ground vector.
    g = result["row_miss_counts"][0].reshape(4, 4, order="F")[:, 3]
    expected = np.zeros(4)
    for k in ground:
        expected += codes[k]
    np.testing.assert_array_equal(g, expected)


def test_times_beyond_the_rows_are_ignored(default_tensor_call):
    short = lq.apply_tensor_unit(**default_tensor_call(C3, [1, 2]))
    longer = lq.apply_tensor_unit(**default_tensor_call(C3, [1, 2], times=[0, 1, 2, -50, NAN]))
    np.testing.assert_array_equal(short["row_connection_counts"], longer["row_connection_counts"])


def test_context_columns_make_no_difference_in_default_mode(default_tensor_call):
    plain = lq.apply_tensor_unit(**default_tensor_call(C3, [1, 2]))
    context = np.array([[7, -3, 100], [0, 0, 0], [-9, 2, 5]], dtype=np.int32)
    other = lq.apply_tensor_unit(**default_tensor_call(C3, [1, 2], context_lookup=context, dims_receiver=[3]))
    np.testing.assert_array_equal(plain["row_connection_counts"], other["row_connection_counts"])


# Values beyond 32 bits saturate at the nearest bound; an infinite window has no limit; NaN is 0.
W = float(I32_MAX)


@pytest.mark.parametrize(
    "codes, tensor, times, row",
    [
        ([[1, 0], [0, 1], [1, 1]], [1, INF], [0, 1, 3e9], [1, 1.5, 1.5, 1]),
        ([[1, 0], [0, 1], [1, 1]], [1, 1e12], [0, 1, 3e9], [0, 0.5, 0.5, 0]),
        ([[1, 0], [0, 1], [1, 1]], [1, 1e12], [0, 1, 2e9], [1, 1.5, 1.5, 1]),
        ([[1, 0], [0, 1]], [1, -INF], [3e9, 0], [0, 0, 0, 0]),
        ([[1, 0], [0, 1]], [1, -1e12], [3e9, 0], [0, 0, 1, 0]),
        ([[1, 0], [0, 1]], [1, NAN], [5, 0], [0, 0, 1, 0]),
        ([[1, 0], [0, 1]], [1, NAN], [0, 0], [0, 0, 0, 0]),
        ([[1, 0], [1, 1]], [1e10, 5], [0, 1], [W, W / 2, W + W / 2, 0]),
        ([[1, 0], [1, 1]], [INF, 5], [0, 1], [W, W / 2, W + W / 2, 0]),
        ([[1, 0], [1, 1]], [-1e10, 5], [0, 1], [-(2.0**31), -(2.0**30), -(2.0**31) - 2.0**30, 0]),
        ([[1, 0], [1, 1]], [-INF, 5], [0, 1], [-(2.0**31), -(2.0**30), -(2.0**31) - 2.0**30, 0]),
        ([[1, 0], [1, 1]], [NAN, 5], [0, 1], [0, 0, 0, 0]),
        ([[1, 0], [1, 1]], [-1.5, 5], [0, 1], [-1, -0.5, -1.5, 0]),
    ],
)
def test_default_mode_values_truncate_with_saturation(codes, tensor, times, row, default_tensor_call):
    result = lq.apply_tensor_unit(**default_tensor_call(codes, [len(codes) - 1], tensor, times))
    np.testing.assert_array_equal(result["row_connection_counts"], _arr([row]))


# ---------------------------------------------------------------------------
# apply_tensor_unit, general mode


def _general_call(codes, tensor, dims, context, unit_rows, times=None, receiver=()):
    codes = _arr(codes)
    return dict(
        tensor=_arr(tensor),
        dims=list(dims),
        dims_sender=[],
        dims_receiver=list(receiver),
        dims_mode=[],
        context_lookup=np.array(context, dtype=np.int32),
        unit_rows=list(unit_rows),
        codes=codes,
        times=np.arange(len(codes), dtype=np.float64) if times is None else _arr(times),
    )


@pytest.mark.parametrize(
    "codes, tensor, receiver, ordered, row",
    [
        ([[1, 0], [0, 1]], [2, 3, 5, 5], [], True, [0, 0, 2, 0]),
        ([[1, 0], [0, 1]], [2, 3, 5, 5], [0], True, [0, 0, 3, 0]),
        ([[1, 0], [0, 1]], [2, 3, 5, 5], [1], True, [0, 0, 2, 0]),
        ([[1, 0], [1, 1]], [2.5, 3.5, 5, 5], [], True, [2.5, 1.5, 4, 0]),
        ([[1, 0], [1, 1]], [2.5, 3.5, 5, 5], [], False, [8, 5.5, 5.5, 3]),
        # The pair window of level 0 is 0.5 (kept, not truncated): row 0 lies outside it.
        ([[1, 0], [0, 1]], [2, 3, 0.5, 5], [], True, [0, 0, 0, 0]),
        ([[1, 0], [0, 1]], [2, 3, 0.5, 5], [0], True, [0, 0, 3, 0]),
    ],
)
def test_general_mode_examples(codes, tensor, receiver, ordered, row):
    call = _general_call(codes, tensor, [2, 2], [[0], [1]], [1], receiver=receiver)
    result = lq.apply_tensor_unit(**call, ordered=ordered)
    np.testing.assert_array_equal(result["row_connection_counts"], _arr([row]))
    np.testing.assert_array_equal(result["connection_counts"], _arr(row))


def test_general_mode_keeps_pair_fractions():
    # dims [3] with no context columns is the general mode: pair weight 2.5 and window 1.5 stay as
    # they are, while in default mode they would become 2 and 1 (and row 0 would fall outside).
    call = _general_call([[1, 0], [0, 1]], [2.5, 1.5, 7], [3], np.zeros((2, 0)), [1])
    np.testing.assert_array_equal(lq.apply_tensor_unit(**call)["row_connection_counts"], _arr([[0, 0, 2.5, 0]]))


@pytest.mark.parametrize(
    "weight, half",
    [(1e10, W / 2), (INF, W / 2), (-1e10, -(2.0**30)), (-INF, -(2.0**30)), (NAN, 0.0), (2.7, 1.0), (-1.5, -0.5)],
)
def test_general_mode_response_weight_truncates_with_saturation(weight, half):
    call = _general_call([[1, 1]], [weight, 1], [1, 2], [[0]], [0])
    result = lq.apply_tensor_unit(**call)
    np.testing.assert_array_equal(result["row_connection_counts"], _arr([[0, half, half, 0]]))


def test_general_mode_pair_weights_and_windows_are_used_as_stored():
    call = _general_call([[1, 0], [0, 1]], [1e10, 5], [1, 2], [[0], [0]], [1])
    np.testing.assert_array_equal(lq.apply_tensor_unit(**call)["row_connection_counts"], _arr([[0, 0, 1e10, 0]]))
    call = _general_call([[1, 0], [0, 1]], [1, INF], [1, 2], [[0], [0]], [1], times=[-1e300, 1e300])
    np.testing.assert_array_equal(lq.apply_tensor_unit(**call)["row_connection_counts"], _arr([[0, 0, 1, 0]]))
    call = _general_call([[1, 0], [0, 1]], [1, NAN], [1, 2], [[0], [0]], [1])
    np.testing.assert_array_equal(lq.apply_tensor_unit(**call)["row_connection_counts"], _arr([[0, 0, 0, 0]]))


def test_float_context_lookup_is_truncated():
    call = _general_call([[1, 0], [0, 1]], [2, 3, 5, 5], [2, 2], [[0], [1]], [1], receiver=[0])
    expected = lq.apply_tensor_unit(**call)
    call["context_lookup"] = _arr([[0.9], [1.7]])
    result = lq.apply_tensor_unit(**call)
    np.testing.assert_array_equal(result["row_connection_counts"], expected["row_connection_counts"])
    np.testing.assert_array_equal(result["row_connection_counts"], _arr([[0, 0, 3, 0]]))


@pytest.mark.parametrize("receiver", [[], [0], [1], [0, 1], [2], [1, 1, 2]])
@pytest.mark.parametrize("ordered", [True, False])
def test_general_mode_with_two_factors(receiver, ordered, rng):
    n_rows, dims = 9, [2, 3, 2]
    # Quarter-steps and small whole numbers keep every product and sum exact.
    weights = rng.choice([0.0, 0.5, 1.0, 1.5, 2.75, -1.25], size=6)
    windows = rng.choice([0.5, 1.5, 2.0, 3.25, 6.0], size=6)
    tensor = np.concatenate([weights, windows])
    context = np.stack([rng.integers(0, 2, n_rows), rng.integers(0, 3, n_rows)], axis=1).astype(np.int32)
    codes = rng.integers(0, 3, size=(n_rows, 3)).astype(np.float64)
    times = np.sort(rng.choice([0.0, 0.5, 1.0, 2.0, 2.5, 4.0], size=n_rows))
    unit_rows = [8, 2, 5, 0, 5, 7]
    call = dict(
        tensor=tensor, dims=dims, dims_sender=[0, 99], dims_receiver=receiver, dims_mode=[-4],
        context_lookup=context, unit_rows=unit_rows, codes=codes, times=times,
    )
    result = lq.apply_tensor_unit(**call, ordered=ordered, misses=True)
    expected = tensor_reference(call, ordered, misses=True)
    assert list(result) == list(expected)
    for key, value in expected.items():
        np.testing.assert_array_equal(result[key], value)


def test_context_values_are_checked_only_when_looked_up(raises_exact):
    # Row 2 is never a response or ground row for unit row 1, so its bad level is never read.
    call = _general_call([[1, 0], [0, 1], [1, 1]], [2, 3, 5, 5], [2, 2], [[0], [1], [7]], [1])
    np.testing.assert_array_equal(lq.apply_tensor_unit(**call)["row_connection_counts"], _arr([[0, 0, 2, 0]]))
    # A bad ground level is overwritten by the response level when the axis is a receiver axis.
    call = _general_call([[1, 0], [0, 1]], [2, 3, 5, 5], [2, 2], [[5], [1]], [1], receiver=[0])
    np.testing.assert_array_equal(lq.apply_tensor_unit(**call)["row_connection_counts"], _arr([[0, 0, 3, 0]]))
    call["dims_receiver"] = []
    with raises_exact(IndexError, INDEX_MESSAGE):
        lq.apply_tensor_unit(**call)
    # The response window is looked up even though every pair has its own.
    call = _general_call([[1, 0], [0, 1]], [2, 3, 5, 5], [2, 2], [[0], [-1]], [1], receiver=[])
    with raises_exact(IndexError, INDEX_MESSAGE):
        lq.apply_tensor_unit(**call)
    call = _general_call([[1, 0], [0, 1]], [2, 3, 5, 5], [2, 2], [[2], [0]], [0])
    with raises_exact(IndexError, INDEX_MESSAGE):
        lq.apply_tensor_unit(**call)


def test_last_axis_of_length_one_fails_at_the_first_lookup(raises_exact):
    call = _general_call([[1, 0], [0, 1]], [1, 1], [2, 1], [[0], [1]], [])
    result = lq.apply_tensor_unit(**call)
    assert result["row_connection_counts"].shape == (0, 4)
    call["unit_rows"] = [0]
    with raises_exact(IndexError, INDEX_MESSAGE):
        lq.apply_tensor_unit(**call)


# ---------------------------------------------------------------------------
# apply_tensor_unit, argument checks and their order

GOOD = dict(
    codes=[[1, 0], [0, 1], [1, 1]],
    tensor=[2, 3, 5, 5],
    dims=[2, 2],
    context=[[0], [1], [0]],
    unit_rows=[1, 2],
)


def _call(**change):
    case = {**GOOD, **change}
    call = _general_call(case["codes"], case["tensor"], case["dims"], case["context"], case["unit_rows"],
                         times=case.get("times"), receiver=case.get("receiver", ()))
    return call


DIMS_POSITIVE = "tensor dims must be positive"
LENGTH = "tensor length does not match the product of dims"
DIMS_COUNT = "dims must have one entry per context column plus one"
COVER = "times and context_lookup must cover every code row"
UNIT_ROW = "unit row index out of range"
RECEIVER = "receiver dimension out of range"


@pytest.mark.parametrize(
    "change, exc, message",
    [
        (dict(dims=[0, 2]), ValueError, DIMS_POSITIVE),
        (dict(dims=[2, -1], tensor=[1, 2]), ValueError, DIMS_POSITIVE),
        (dict(dims=[0, 2], tensor=[]), ValueError, DIMS_POSITIVE),
        (dict(dims=[3, 2], tensor=[1, 2, 3, 4, 5]), ValueError, LENGTH),
        (dict(dims=[2], tensor=[1, 2, 3]), ValueError, LENGTH),
        (dict(dims=[2, 2, 2], tensor=[1] * 8), ValueError, DIMS_COUNT),
        (dict(dims=[4], tensor=[1] * 4), ValueError, DIMS_COUNT),
        (dict(dims=[], tensor=[1]), ValueError, DIMS_COUNT),
        (dict(times=[0, 1]), ValueError, COVER),
        (dict(context=[[0], [1]]), ValueError, COVER),
        (dict(unit_rows=[1, 3]), IndexError, UNIT_ROW),
        (dict(unit_rows=[-1]), IndexError, UNIT_ROW),
        (dict(unit_rows=[I32_MIN]), IndexError, UNIT_ROW),
        (dict(receiver=[2]), IndexError, RECEIVER),
        (dict(receiver=[0, -1]), IndexError, RECEIVER),
        # Earlier checks win over later ones.
        (dict(dims=[0, 2], times=[0], unit_rows=[9], receiver=[5]), ValueError, DIMS_POSITIVE),
        (dict(dims=[3, 2], tensor=[1] * 5, times=[0], unit_rows=[9]), ValueError, LENGTH),
        (dict(dims=[2, 2, 1], tensor=[1] * 4, times=[0], unit_rows=[9]), ValueError, DIMS_COUNT),
        (dict(times=[0, 1], unit_rows=[9], receiver=[5]), ValueError, COVER),
        (dict(unit_rows=[9], receiver=[5]), IndexError, UNIT_ROW),
        (dict(receiver=[5], context=[[0], [8], [8]]), IndexError, RECEIVER),
    ],
)
def test_tensor_call_failures(change, exc, message, raises_exact):
    with raises_exact(exc, message):
        lq.apply_tensor_unit(**_call(**change))


def test_default_mode_argument_checks(default_tensor_call, raises_exact):
    with raises_exact(ValueError, COVER):
        lq.apply_tensor_unit(**default_tensor_call(C3, [1], times=[0, 1]))
    with raises_exact(IndexError, UNIT_ROW):
        lq.apply_tensor_unit(**default_tensor_call(C3, [3]))
    with raises_exact(IndexError, RECEIVER):
        lq.apply_tensor_unit(**default_tensor_call(C3, [1], dims_receiver=[1]))
    # With no context columns, a context lookup with too few rows is fine.
    result = lq.apply_tensor_unit(**default_tensor_call(C3, [1], context_lookup=np.zeros((0, 0), dtype=np.int32)))
    np.testing.assert_array_equal(result["connection_counts"], [0, 0, 1, 0])
    # dims_receiver [0] names the value axis when there are no context columns.
    result = lq.apply_tensor_unit(**default_tensor_call(C3, [1], dims_receiver=[0]))
    np.testing.assert_array_equal(result["connection_counts"], [0, 0, 1, 0])


def test_sender_and_mode_axes_take_no_part():
    plain = lq.apply_tensor_unit(**_call())
    call = _call()
    call.update(dims_sender=[7, -3, 0], dims_mode=[I32_MAX, I32_MIN])
    other = lq.apply_tensor_unit(**call)
    np.testing.assert_array_equal(plain["row_connection_counts"], other["row_connection_counts"])


# ---------------------------------------------------------------------------
# Sparse code rows: most cells of a line are products with a zero, and each
# must still carry the bits of the full product: -0.0 where the product
# gives it, NaN where an infinity meets a zero.

MODELS = ["binary", "product", "sqrt", "log1p"]


def assert_same_bits(actual, expected):
    """Bit for bit, telling -0.0 from +0.0; NaN matches NaN."""
    actual, expected = np.asarray(actual), np.asarray(expected)
    assert actual.shape == expected.shape
    nan = np.isnan(expected)
    np.testing.assert_array_equal(np.isnan(actual), nan)
    np.testing.assert_array_equal(actual[~nan].view(np.uint64), expected[~nan].view(np.uint64))


def running_total(rows):
    total = np.zeros(rows.shape[1])
    for row in rows:
        total = total + row
    return total


def two_lane_total(rows):
    return running_total(rows[0::2]) + running_total(rows[1::2])


def sparse_call(rng, special, weight, p=30, n=160):
    """A coded log as it comes, 15 % of cells set and a third of the lines
    empty, with some thirds (so that sums round by their order) and, in a
    few lines, a special value. Times are row numbers and the window is 2,
    so each unit row's ground is its previous line times the weight, exact."""
    codes = (rng.random((n, p)) < 0.15).astype(np.float64)
    codes[rng.random((n, p)) < 0.04] = 1.0 / 3.0
    codes[rng.random(n) < 0.35] = 0.0
    if special is not None:
        for row in rng.choice(n, 12, replace=False):
            codes[row, rng.integers(p)] = special
    unit_rows = sorted(rng.choice(n, 60, replace=False).tolist()) + [7, 7, 0]
    return dict(
        tensor=np.array([weight, 2.0]), dims=[2], dims_sender=[], dims_receiver=[], dims_mode=[],
        context_lookup=np.zeros((n, 0), dtype=np.int32), unit_rows=unit_rows, codes=codes,
        times=np.arange(n, dtype=np.float64),
    )


SPECIALS = [None, -0.0, -2.0, NAN, INF]


@pytest.mark.parametrize("special", SPECIALS)
@pytest.mark.parametrize("weight", [2.0, 0.0, -1.0])
@pytest.mark.parametrize("ordered", [True, False])
def test_sparse_rows_tensor_unit_bits(special, weight, ordered, rng):
    call = sparse_call(rng, special, weight)
    with np.errstate(invalid="ignore"):
        expected = tensor_reference(call, ordered, misses=True)
    actual = lq.apply_tensor_unit(**call, ordered=ordered, misses=True)
    assert_same_bits(actual["row_connection_counts"], expected["row_connection_counts"])
    assert_same_bits(actual["row_miss_counts"], expected["row_miss_counts"])
    # Connections run in unit-row order, misses in two lanes.
    assert_same_bits(actual["connection_counts"], running_total(expected["row_connection_counts"]))
    assert_same_bits(actual["miss_counts"], two_lane_total(expected["row_miss_counts"]))


@pytest.mark.parametrize("special", SPECIALS)
@pytest.mark.parametrize("weight", [2.0, -1.0])
@pytest.mark.parametrize("ordered, diagonal", [(False, False), (False, True), (True, False)])
def test_sparse_rows_unit_networks_bits(special, weight, ordered, diagonal, rng):
    call = sparse_call(rng, special, weight)
    p = call["codes"].shape[1]
    with np.errstate(invalid="ignore"):
        reference = tensor_reference(call, True, misses=True)
    for model in MODELS:
        nets = lq.accumulate_unit_networks(**call, ordered=ordered, weight=model, misses=True,
                                           diagonal=diagonal)
        for key in ("connection", "miss"):
            directed = reference[f"row_{key}_counts"]
            rows = directed if ordered else np.array(
                [fold_reference(line, p, diagonal) for line in directed])
            assert_same_bits(nets[f"row_{key}_counts"], rows)
            # The unit vectors weigh each line and sum the lines in two lanes.
            weighed = lq.weight_rows(rows, ordered, model)
            assert_same_bits(nets[f"{key}_counts"], two_lane_total(weighed))
            self_rows = lq.finalize_self_connections(directed, p, True, "product")
            assert_same_bits(nets[f"row_self_{key}_counts"], self_rows)
            assert_same_bits(nets[f"self_{key}_counts"],
                             two_lane_total(lq.weight_rows(self_rows, ordered, model)))
