"""Relations between the module's functions, checked on random inputs.

Each test states one relation that must hold for every input: two modes of a
kernel against each other, an aggregate against its per-line step, a fast
path against a plain NumPy reference of the same computation. Inputs are
drawn by hypothesis under the derandomized profile of conftest.py, so every
run sees the same examples.
"""

import numpy as np
import pytest
from hypothesis import event, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import _libquorl as lq
from reference import (connection_reference, diagonal_positions, directed, flat_index, fold_fails,
                       layout_width, pairs, rolling_reference, stanza_reference, tensor_reference)
from support import assert_bits_equal, assert_equal_up_to_rounding

UNLIMITED = 2**31 - 1
INT32_MIN = -(2**31)
MODELS = ["binary", "product", "sqrt", "log1p"]


# ---------------------------------------------------------------------------
# Strategies

INTEGER_CODES = st.integers(-2, 4).map(float)
REAL_CODES = st.one_of(
    st.floats(-4, 8, allow_nan=False, allow_infinity=False, allow_subnormal=False),
    st.sampled_from([0.0, -0.0, 0.5, 1.0 / 3.0]),
)
# Ground weights whose sums and products stay exact, so that any summation
# order gives the same bits.
EXACT_WEIGHTS = st.sampled_from([0.0, 0.5, 1.0, 1.5, 2.0, 3.0, -1.0, 2.75])


@st.composite
def code_matrices(draw, max_rows=50, max_codes=12, min_codes=0, kind=None):
    n = draw(st.integers(0, max_rows))
    p = draw(st.integers(min_codes, max_codes))
    kind = kind or draw(st.sampled_from(["integer", "real"]))
    elements = INTEGER_CODES if kind == "integer" else REAL_CODES
    return draw(hnp.arrays(np.float64, (n, p), elements=elements, fill=st.just(0.0)))


@st.composite
def directed_lines(draw, max_lines=12, max_codes=8):
    """Per-line directed counts (n x p^2), with negative and fractional values."""
    p = draw(st.integers(0, max_codes))
    n = draw(st.integers(0, max_lines))
    values = st.one_of(st.integers(-1, 5).map(float), st.floats(-2, 6, allow_subnormal=False))
    lines = draw(hnp.arrays(np.float64, (n, p * p), elements=values, fill=st.just(0.0)))
    return lines, p


@st.composite
def time_stamps(draw, n):
    """Times for n rows: row numbers, sorted with ties, unsorted, or with NaN."""
    style = draw(st.sampled_from(["rows", "sorted", "unsorted", "nan"]))
    if style == "rows":
        times = np.arange(n, dtype=np.float64)
    else:
        values = st.one_of(st.integers(0, 12).map(float), st.sampled_from([2.5, 7.25, -1.0]))
        times = np.array(draw(st.lists(values, min_size=n, max_size=n)), dtype=np.float64)
        if style == "sorted":
            times = np.sort(times)
        elif style == "nan" and n:
            nan_at = draw(st.lists(st.integers(0, n - 1), min_size=1, max_size=3))
            times[nan_at] = np.nan
    extra = draw(st.lists(st.sampled_from([np.nan, -5.0, 100.0]), max_size=2))
    return np.concatenate([times, np.array(extra, dtype=np.float64)])


@st.composite
def tensor_calls(draw, max_rows=30, max_codes=8, kind=None, sorted_times=False):
    """Arguments of apply_tensor_unit / accumulate_unit_networks (nine of them)."""
    codes = draw(code_matrices(max_rows, max_codes, kind=kind))
    n = codes.shape[0]
    if sorted_times:
        values = st.one_of(st.integers(0, 12).map(float), st.just(2.5))
        times = np.sort(np.array(draw(st.lists(values, min_size=n, max_size=n)), dtype=np.float64))
    else:
        times = draw(time_stamps(n))
    unit_rows = draw(st.lists(st.integers(0, n - 1), max_size=8)) if n else []
    windows = st.one_of(st.integers(-1, 14).map(float), st.sampled_from([0.5, 2.5, 3.75]))
    if draw(st.booleans()):
        # Default mode: one weight and one window, truncated to integers; the
        # context lookup may have any number of columns.
        n_factors = draw(st.integers(0, 2))
        tensor = [draw(st.sampled_from([1.0, 2.0, 0.9, 2.7, -1.5])), draw(windows)]
        dims = [2]
        context = draw(hnp.arrays(np.int32, (n, n_factors), elements=st.integers(-3, 3)))
        receivers = draw(st.lists(st.integers(0, n_factors), max_size=2))
    else:
        n_factors = draw(st.integers(1, 4))
        levels = [draw(st.integers(1, 3)) for _ in range(n_factors)]
        kinds = draw(st.sampled_from([2, 3]))
        dims = levels + [kinds]
        cells = int(np.prod(dims))
        tensor = np.zeros(cells)
        for index in np.ndindex(*dims):
            flat = flat_index(index, dims)
            tensor[flat] = draw(windows) if index[-1] == 1 else draw(EXACT_WEIGHTS)
        context = np.zeros((n, n_factors), dtype=np.int32)
        for a, size in enumerate(levels):
            context[:, a] = draw(hnp.arrays(np.int32, n, elements=st.integers(0, size - 1)))
        receivers = draw(st.lists(st.integers(0, n_factors), max_size=n_factors + 1, unique=True))
    return dict(
        tensor=np.array(tensor, dtype=np.float64),
        dims=dims,
        dims_sender=draw(st.lists(st.integers(-2, 4), max_size=2)),
        dims_receiver=receivers,
        dims_mode=draw(st.lists(st.integers(-2, 4), max_size=2)),
        context_lookup=context,
        unit_rows=unit_rows,
        codes=codes,
        times=times,
    )


# ---------------------------------------------------------------------------
# Connection matrix: directed against undirected


@settings(max_examples=150)
@given(
    data=st.data(),
    p=st.integers(0, 12),
    w=st.one_of(st.floats(-4, 4, allow_subnormal=False), st.sampled_from([0.0, 1.0, 2.0])),
)
def test_directed_pairs_add_up_to_the_undirected_matrix(data, p, w):
    g = data.draw(hnp.arrays(np.float64, p, elements=REAL_CODES))
    r = data.draw(hnp.arrays(np.float64, p, elements=REAL_CODES))
    d = lq.connection_matrix(g, r, w, True)
    u = lq.connection_matrix(g, r, w, False)
    off = ~np.eye(p, dtype=bool)
    assert_equal_up_to_rounding((d + d.T)[off], u[off])
    # The undirected diagonal counts the response pair once and the ground twice.
    assert_equal_up_to_rounding(np.diag(u), w * r * r + 2 * np.diag(d))
    # Folding a directed row gives the strict upper triangle of the undirected
    # matrix; with the diagonal, the self-connections come from the directed one.
    if p >= 2:
        folded = lq.finalize_row_connections(directed(d)[None, :], p, False, "product")[0]
        i, j = np.array(pairs(p)).T
        assert_equal_up_to_rounding(folded, u[i, j])
    with_diagonal = lq.finalize_row_connections(directed(d)[None, :], p, False, "product", True)[0]
    assert_bits_equal(with_diagonal[diagonal_positions(p)], np.diag(d))


# ---------------------------------------------------------------------------
# Finalisation: aggregates, per-line steps and self-connections


@settings(max_examples=150)
@given(lines=directed_lines(), ordered=st.booleans(), diagonal=st.booleans(), weight=st.sampled_from(MODELS))
def test_aggregates_are_column_sums_of_the_per_line_results(lines, ordered, diagonal, weight):
    row_conn, p = lines
    n = row_conn.shape[0]
    if n and fold_fails(p, ordered, diagonal):
        for fn in (lq.finalize_row_connections, lq.aggregate_row_connections):
            with pytest.raises(IndexError):
                fn(row_conn, p, ordered, weight, diagonal)
    else:
        per_line = lq.finalize_row_connections(row_conn, p, ordered, weight, diagonal)
        unit = lq.aggregate_row_connections(row_conn, p, ordered, weight, diagonal)
        assert per_line.shape == (n, layout_width(p, ordered, diagonal))
        assert_equal_up_to_rounding(unit, per_line.sum(axis=0))
    per_line_self = lq.finalize_self_connections(row_conn, p, ordered, weight)
    unit_self = lq.aggregate_self_connections(row_conn, p, ordered, weight)
    assert per_line_self.shape == (n, p)
    assert_equal_up_to_rounding(unit_self, per_line_self.sum(axis=0))


@settings(max_examples=150)
@given(lines=directed_lines(), weight=st.sampled_from(MODELS + [True, False]))
def test_self_connections_are_the_diagonal_entries_of_the_finalised_lines(lines, weight):
    row_conn, p = lines
    self_directed = lq.finalize_self_connections(row_conn, p, True, weight)
    rows_directed = lq.finalize_row_connections(row_conn, p, True, weight)
    assert_bits_equal(self_directed, rows_directed[:, [j * (p + 1) for j in range(p)]])

    self_unordered = lq.finalize_self_connections(row_conn, p, False, weight)
    rows_unordered = lq.finalize_row_connections(row_conn, p, False, weight, True)
    assert_bits_equal(self_unordered, rows_unordered[:, diagonal_positions(p)])

    for ordered, rows in ((True, rows_directed), (False, rows_unordered)):
        unit = lq.aggregate_row_connections(row_conn, p, ordered, weight, True)
        unit_self = lq.aggregate_self_connections(row_conn, p, ordered, weight)
        positions = [j * (p + 1) for j in range(p)] if ordered else diagonal_positions(p)
        assert_bits_equal(unit_self, unit[positions])


@settings(max_examples=200)
@given(
    call=tensor_calls(),
    ordered=st.booleans(),
    diagonal=st.booleans(),
    misses=st.booleans(),
    weight=st.sampled_from(MODELS),
)
def test_unit_networks_agree_with_their_parts(call, ordered, diagonal, misses, weight):
    p = call["codes"].shape[1]
    args = dict(call, ordered=ordered, weight=weight, misses=misses, diagonal=diagonal)
    if call["unit_rows"] and fold_fails(p, ordered, diagonal):
        with pytest.raises(IndexError, match="trimatu_ind"):
            lq.accumulate_unit_networks(**args)
        return
    nets = lq.accumulate_unit_networks(**args)
    directed_counts = lq.apply_tensor_unit(**call, ordered=True, misses=misses)

    kinds = [("connection_counts", "self_connection_counts")]
    if misses and layout_width(p, ordered, diagonal):
        kinds.append(("miss_counts", "self_miss_counts"))
    else:
        assert "miss_counts" not in nets
    for unit_key, self_key in kinds:
        rows, self_rows = nets["row_" + unit_key], nets["row_" + self_key]
        directed = directed_counts["row_" + unit_key]
        # The per-line results are the raw fold of the directed lines, and the
        # unit vectors the aggregates of those lines, bit for bit.
        assert_bits_equal(rows, lq.finalize_row_connections(directed, p, ordered, "product", diagonal))
        assert_bits_equal(self_rows, lq.finalize_self_connections(directed, p, True, "product"))
        assert_bits_equal(nets[unit_key], lq.aggregate_row_connections(directed, p, ordered, weight, diagonal))
        assert_bits_equal(nets[self_key], lq.aggregate_self_connections(directed, p, ordered, weight))
        # Weighting the raw lines and summing them gives the unit vectors.
        assert_equal_up_to_rounding(nets[unit_key], lq.weight_rows(rows, ordered, weight).sum(axis=0))
        assert_equal_up_to_rounding(nets[self_key], lq.weight_rows(self_rows, ordered, weight).sum(axis=0))
        # The diagonal of the connection vector carries the self-connections.
        if ordered:
            positions = [j * (p + 1) for j in range(p)]
        elif diagonal:
            positions = diagonal_positions(p)
        else:
            continue
        assert_bits_equal(nets[unit_key][positions], nets[self_key])
        assert_bits_equal(rows[:, positions], self_rows)


# ---------------------------------------------------------------------------
# Decay-weighted accumulation: distances against row indices


@settings(max_examples=200)
@given(
    codes=code_matrices(max_rows=25, max_codes=8),
    data=st.data(),
    ordered=st.booleans(),
)
def test_accumulate_unit_is_accumulate_unit_with_rows_without_row_zero(codes, data, ordered):
    n, p = codes.shape
    unit_rows = data.draw(st.lists(st.integers(0, n - 1), max_size=8)) if n else []
    table = np.array(data.draw(st.lists(EXACT_WEIGHTS, min_size=n + 1, max_size=n + 1)))
    distances_seen, indices_seen = [], []

    def by_distance(d):
        distances_seen.append(d.copy())
        return table[d.astype(np.int64)]

    def by_rows(row, ground):
        indices_seen.append((row, ground.copy()))
        return table[row - ground]

    nonzero = [r for r in unit_rows if r != 0]
    if not ordered and p <= 1:
        with pytest.raises(IndexError):
            lq.accumulate_unit(codes, unit_rows, by_distance, ordered)
        with pytest.raises(IndexError):
            lq.accumulate_unit_with_rows(codes, unit_rows, by_rows, ordered)
        return
    unit = lq.accumulate_unit(codes, unit_rows, by_distance, ordered)
    with_rows = lq.accumulate_unit_with_rows(codes, nonzero, by_rows, ordered)
    assert_bits_equal(unit, with_rows["networks"])
    # One call per processed row, with the same rows in the same order.
    assert len(distances_seen) == len(indices_seen) == len(nonzero)
    for d, (row, ground) in zip(distances_seen, indices_seen):
        assert ground.dtype == np.int64
        assert_bits_equal(d, (row - ground).astype(np.float64))

    # Row 0 counts only in the per-row variant: its own half-weighted pairs.
    everything = lq.accumulate_unit_with_rows(codes, unit_rows, by_rows, ordered)
    row_networks = everything["row_networks"]
    assert row_networks.shape == (len(unit_rows), p * p)
    own = directed(connection_reference(np.zeros(p), codes[0], 1.0, True)) if n else None
    for u, r in enumerate(unit_rows):
        if r == 0:
            assert_bits_equal(row_networks[u], own)
    column_sums = row_networks.sum(axis=0)
    if ordered:
        assert_equal_up_to_rounding(everything["networks"], column_sums)
    else:
        assert_equal_up_to_rounding(everything["networks"], lq.aggregate_row_connections(row_networks, p, False, "product"))


# ---------------------------------------------------------------------------
# Stanza windows


@settings(max_examples=100)
@given(codes=code_matrices(), binary=st.booleans())
def test_default_stanza_is_row_connections(codes, binary):
    assert_bits_equal(lq.accumulate_stanza(codes, binary=binary), lq.row_connections(codes, binary))
    assert_bits_equal(lq.accumulate_stanza(codes, 1, 0, binary, False), lq.row_connections(codes, binary))


@settings(max_examples=100)
@given(codes=code_matrices(max_rows=30, max_codes=8), data=st.data())
def test_three_kernels_agree_on_a_plain_backward_window(codes, data):
    """Stanza ground, a default-mode tensor on row-number times, and a 0/1 decay."""
    n, p = codes.shape
    window = data.draw(st.one_of(st.integers(1, n + 2), st.just(UNLIMITED)))
    stanza = lq.accumulate_stanza(codes, window, 0, False, True)
    tensor = lq.apply_tensor_unit(
        np.array([1.0, float(window)]), [2], [], [], [], np.zeros((n, 0), np.int32),
        list(range(n)), codes, np.arange(n, dtype=np.float64),
    )
    decay = lq.accumulate_unit_with_rows(
        codes, list(range(n)), lambda row, ground: ((row - ground) < window).astype(np.float64), True
    )
    # Whole-number codes make every sum exact, whatever its order.
    check = assert_bits_equal if np.all(codes == np.trunc(codes)) else assert_equal_up_to_rounding
    check(tensor["row_connection_counts"], stanza)
    check(decay["row_networks"], stanza)


WINDOWS_BACK = st.one_of(st.integers(-2, 12), st.sampled_from([UNLIMITED, INT32_MIN, UNLIMITED - 1]))
WINDOWS_FORWARD = st.one_of(st.integers(-2, 12), st.sampled_from([UNLIMITED, INT32_MIN]))


@st.composite
def whole_number_codes(draw):
    """Whole numbers, now and then large enough that a running total is inexact."""
    n = draw(st.integers(0, 40))
    p = draw(st.integers(0, 8))
    scale = draw(st.sampled_from([1.0, 1.0, 2.0**40, 2.0**51, 2.0**52]))
    values = st.integers(-3, 5).map(lambda v: v * scale)
    return draw(hnp.arrays(np.float64, (n, p), elements=values, fill=st.just(0.0)))


@st.composite
def dense_real_codes(draw):
    """Fractions in every cell, so that the order of additions shows in the bits."""
    n = draw(st.integers(0, 40))
    p = draw(st.integers(0, 8))
    return draw(hnp.arrays(np.float64, (n, p), elements=st.floats(-4, 8, allow_subnormal=False)))


@settings(max_examples=300)
@given(
    codes=st.one_of(whole_number_codes(), dense_real_codes()),
    window_back=WINDOWS_BACK,
    window_forward=WINDOWS_FORWARD,
    binary=st.booleans(),
    ordered=st.booleans(),
)
def test_window_sums_are_fresh_sums_bit_for_bit(codes, window_back, window_forward, binary, ordered):
    """Every window's column sums equal a fresh sum of its own rows, exactly.

    Whole-number codes may be summed through running totals; the result must
    still be the bits of the freshly summed window.
    """
    n = codes.shape[0]
    if not ordered and window_back < 0 and n:
        with pytest.raises(IndexError):
            lq.accumulate_stanza(codes, window_back, window_forward, binary, ordered)
    else:
        actual = lq.accumulate_stanza(codes, window_back, window_forward, binary, ordered)
        assert_bits_equal(actual, stanza_reference(codes, window_back, window_forward, binary, ordered))
    assert_bits_equal(lq.rolling_window_sum(codes, window_back), rolling_reference(codes, window_back))


# ---------------------------------------------------------------------------
# Tensor accumulation: the scan for ground rows


@settings(max_examples=250)
@given(call=tensor_calls(), ordered=st.booleans(), misses=st.booleans())
def test_tensor_unit_matches_a_plain_scan(call, ordered, misses):
    """Sorted, unsorted, tied and NaN times all select the ground rows of a full scan."""
    actual = lq.apply_tensor_unit(**call, ordered=ordered, misses=misses)
    expected = tensor_reference(call, ordered, misses)
    assert list(actual) == list(expected)
    exact = np.all(call["codes"] == np.trunc(call["codes"]))
    for key, value in expected.items():
        if exact:
            assert_bits_equal(actual[key], value)
        else:
            assert_equal_up_to_rounding(actual[key], value)


@settings(max_examples=250)
@given(call=tensor_calls(sorted_times=True), ordered=st.booleans(), data=st.data())
def test_tensor_unit_does_not_depend_on_rows_it_never_reads(call, ordered, data):
    """Rows after the last unit row are never ground nor response rows.

    Making their times unsorted or NaN, or their context levels invalid,
    leaves every result bit for bit the same, and keeps the module on its
    sorted-time and precomputed-lookup paths, which look only as far as the
    last unit row.
    """
    n = call["codes"].shape[0]
    last = max(call["unit_rows"], default=-1)
    base = lq.apply_tensor_unit(**call, ordered=ordered, misses=True)
    if last + 1 >= n:
        event("no row after the last unit row")
        return
    tail = slice(last + 1, n)
    variants = []
    times = call["times"].copy()
    times[tail] = times.min() - 1.0 - np.arange(n - last - 1)
    variants.append(dict(call, times=times))
    times = call["times"].copy()
    times[data.draw(st.integers(last + 1, n - 1))] = np.nan
    variants.append(dict(call, times=times))
    context = call["context_lookup"].copy()
    if context.shape[1]:
        context[tail, data.draw(st.integers(0, context.shape[1] - 1))] = data.draw(st.sampled_from([-1, 99]))
        variants.append(dict(call, context_lookup=context))
    for variant in variants:
        result = lq.apply_tensor_unit(**variant, ordered=ordered, misses=True)
        assert list(result) == list(base)
        for key in base:
            assert_bits_equal(result[key], base[key])
