"""The package's block entry into the core: a block of conversations in one
call gives exactly the module's per-unit results, and a block whose groups
or tables do not fit is refused before any memory outside them is touched."""

import numpy as np
import pytest
import _libquorl

from libquorl._groups import accumulate_groups, group_block, unit_spans

TENSOR, DIMS = np.array([1.0, 3.0]), [2]


def block(seed=0, n=40, p=5):
    rng = np.random.default_rng(seed)
    codes = (rng.random((n, p)) < 0.4).astype(float)
    times = np.concatenate([np.arange(25.0), np.arange(15.0)])  # two conversations
    lookup = np.zeros((n, 0), dtype=np.int32)
    return codes, times, lookup


def groups():
    # (conversation start, stop, rows): units interleaved over the two conversations
    return [(0, 25, [1, 4, 9, 20]), (25, 40, [0, 3]), (0, 25, [2, 24]), (25, 40, [14])]


def call(codes, times, lookup, chosen, tables, *, misses=True, lines=None, weight="sqrt"):
    starts = np.array([s for s, _, _ in chosen], dtype=np.int64)
    stops = np.array([e for _, e, _ in chosen], dtype=np.int64)
    cuts = np.cumsum([0] + [len(r) for *_, r in chosen]).astype(np.int64)
    rows = np.array([x for *_, r in chosen for x in r], dtype=np.int32)
    accumulate_groups(TENSOR, DIMS, [], [], [], lookup, codes, times, starts, stops, cuts, rows,
                      False, weight, misses, True, *tables, lines)


def tables(n, p, misses=True):
    width = p * (p + 1) // 2
    made = [np.full((n, width), np.nan), np.full((n, p), np.nan)]
    return made + ([np.full((n, width), np.nan), np.full((n, p), np.nan)] if misses else [None, None])


# Without per-line results the lines are not kept, and the sums must not change.
@pytest.mark.parametrize("weight", ["sqrt", "binary"])
@pytest.mark.parametrize("misses, per_line", [(True, True), (False, True), (True, False)])
def test_each_group_equals_its_module_call_bit_for_bit(misses, per_line, weight):
    codes, times, lookup = block()
    codes[9, 2] = -0.5  # a unit row: binary sums are counted up to it, and added from it on
    chosen = groups()
    out = tables(len(chosen), codes.shape[1], misses)
    lines = np.full((sum(len(r) for *_, r in chosen), out[0].shape[1]), np.nan) if per_line else None
    call(codes, times, lookup, chosen, out, misses=misses, lines=lines, weight=weight)
    keys = ["connection_counts", "self_connection_counts", "miss_counts", "self_miss_counts"]
    k = 0
    for j, (s, e, rows) in enumerate(chosen):
        expected = _libquorl.accumulate_unit_networks(
            TENSOR, DIMS, [], [], [], lookup[s:e], rows, codes[s:e], times[s:e],
            weight=weight, misses=misses, diagonal=True)
        for key, table in zip(keys, out):
            if table is not None:
                assert table[j].tobytes() == expected[key].tobytes(), (j, key)
        if per_line:
            assert lines[k:k + len(rows)].tobytes() == expected["row_connection_counts"].tobytes()
        k += len(rows)


def test_units_of_one_conversation_that_read_it_differently_equal_their_module_calls():
    # A conversation's units share what is found of its lines: here its times
    # dip at line 16 and line 20 has a level outside its axis, so a unit that
    # reads up to line 17 must not search the times (a search from line 17
    # would stop at the dip), while one that stops before the dip may, and
    # none reads line 20.
    rng = np.random.default_rng(4)
    n, p = 24, 4
    codes = (rng.random((n, p)) < 0.5).astype(float)
    times = np.arange(n, dtype=float)
    times[16] = 0.0
    lookup = rng.integers(0, 2, (n, 1)).astype(np.int32)
    lookup[20] = 5
    tensor, dims = np.array([1.0, 2.0, 2.5, 4.0]), [2, 2]  # weight, then window, by level
    chosen = [(0, n, [2, 5, 10]), (0, n, [3, 12, 17]), (0, n, [1, 14])]
    out = tables(len(chosen), p)
    starts, stops = np.zeros(3, dtype=np.int64), np.full(3, n, dtype=np.int64)
    cuts = np.cumsum([0] + [len(r) for *_, r in chosen]).astype(np.int64)
    rows = np.array([x for *_, r in chosen for x in r], dtype=np.int32)
    accumulate_groups(tensor, dims, [0], [], [], lookup, codes, times, starts, stops, cuts, rows,
                      False, "sqrt", True, True, *out, None)
    for j, (_, _, unit_rows) in enumerate(chosen):
        expected = _libquorl.accumulate_unit_networks(tensor, dims, [0], [], [], lookup, unit_rows,
                                                      codes, times, weight="sqrt", misses=True,
                                                      diagonal=True)
        assert out[0][j].tobytes() == expected["connection_counts"].tobytes(), j
        assert out[2][j].tobytes() == expected["miss_counts"].tobytes(), j


@pytest.mark.parametrize("chosen, rows_of_tables, message", [
    ([(30, 45, [0])], 1, "conversation lies outside the block"),
    ([(5, 2, [0])], 1, "conversation lies outside the block"),
    ([(0, 25, [1]), (0, 25, [2])], 1, "do not fit their table"),
])
def test_groups_or_tables_that_do_not_fit_are_refused(chosen, rows_of_tables, message):
    codes, times, lookup = block()
    with pytest.raises(IndexError, match=message):
        call(codes, times, lookup, chosen, tables(rows_of_tables, codes.shape[1]))


def test_short_lines_table_and_bad_cuts_are_refused():
    codes, times, lookup = block()
    out = tables(1, codes.shape[1])
    with pytest.raises(IndexError, match="do not fit their table"):
        call(codes, times, lookup, [(0, 25, [1, 2, 3])], out, lines=np.zeros((2, out[0].shape[1])))
    starts, stops = np.zeros(1, dtype=np.int64), np.full(1, 25, dtype=np.int64)
    for cuts in ([0, 5], [1, 1], [0]):
        with pytest.raises((IndexError, ValueError)):
            accumulate_groups(TENSOR, DIMS, [], [], [], lookup, codes, times, starts, stops,
                              np.array(cuts, dtype=np.int64), np.array([1, 2], dtype=np.int32),
                              False, "sqrt", True, True, *out, None)


def test_a_failing_group_raises_the_module_error():
    codes, times, lookup = block()
    with pytest.raises(IndexError) as module_error:
        _libquorl.accumulate_unit_networks(TENSOR, DIMS, [], [], [], lookup[:25], [30],
                                           codes[:25], times[:25])
    with pytest.raises(IndexError) as block_error:
        call(codes, times, lookup, [(0, 25, [1]), (0, 25, [30])], tables(2, codes.shape[1]))
    assert str(block_error.value) == str(module_error.value)


def grouped_as_sorted(unit, bounds):
    """The grouping by unit, then conversation, from a stable sort."""
    conv_of = np.searchsorted(bounds, np.arange(bounds[0], bounds[-1]), side="right") - 1
    lines = np.flatnonzero(unit >= 0)
    lines = lines[np.argsort(unit[lines], kind="stable")]
    key = np.stack([unit[lines], conv_of[lines]])
    change = np.ones(len(lines), dtype=bool)
    change[1:] = (key[:, 1:] != key[:, :-1]).any(axis=0)
    cuts = np.flatnonzero(change)
    return (conv_of[lines][cuts], unit[lines][cuts], np.r_[cuts, len(lines)], lines,
            lines - (bounds[conv_of[lines]] - bounds[0]))


# Units counted into place (a narrow span) and sorted (a span far wider than
# the block), lines that answer for no unit, and a block without any.
@pytest.mark.parametrize("span, ground", [(6, 0.0), (6, 0.3), (10**12, 0.3), (6, 1.0)])
def test_block_grouping_matches_a_stable_sort(span, ground):
    rng = np.random.default_rng(span)
    bounds = 100 + np.cumsum(np.r_[0, rng.integers(0, 9, 12)])  # empty conversations too
    unit = rng.integers(0, 6, bounds[-1] - bounds[0]) * (span // 6)
    unit[rng.random(len(unit)) < ground] = -1
    got = group_block(unit, bounds)
    for got_part, expected in zip(got, grouped_as_sorted(unit, bounds)):
        assert got_part.tolist() == expected.tolist()
    assert got[4].dtype == np.int32


@pytest.mark.parametrize("unit, bounds, message", [
    ([0, 0], [0, 3], "must span the block's lines"),
    ([0, 0], [2, 1, 2], "must not decrease"),
    ([0, 0], [-1, 1], "must not be negative"),
    ([0, -2], [0, 2], "a unit number, or -1"),
])
def test_block_grouping_refuses_bounds_and_units_that_do_not_fit(unit, bounds, message):
    with pytest.raises(IndexError, match=message):
        group_block(np.array(unit, dtype=np.int64), np.array(bounds, dtype=np.int64))


def test_unit_spans_give_each_units_first_conversation_and_lines():
    rng = np.random.default_rng(7)
    bounds = np.cumsum(np.r_[0, rng.integers(0, 9, 15)])  # empty conversations too
    unit = rng.integers(-1, 8, bounds[-1])  # unit 8 and 9 have no line
    conv_of = np.repeat(np.arange(15), np.diff(bounds))
    first = np.full(10, 15)
    np.minimum.at(first, unit[unit >= 0], conv_of[unit >= 0])
    got_first, got_lines = unit_spans(unit, bounds, 10)
    assert got_first.tolist() == first.tolist()
    assert got_lines.tolist() == np.bincount(unit[unit >= 0], minlength=10).tolist()


@pytest.mark.parametrize("unit, bounds, message", [
    ([0, 3], [0, 2], "a unit number, or -1"),
    ([0, -2], [0, 2], "a unit number, or -1"),
    ([0, 0], [0, 3], "must span the lines"),
    ([0, 0], [0, 2, 1, 2], "must not decrease"),
    ([0, 0], [0, 5, 2], "must not decrease"),  # before reading past the lines
])
def test_unit_spans_refuse_units_and_bounds_that_do_not_fit(unit, bounds, message):
    with pytest.raises(IndexError, match=message):
        unit_spans(np.array(unit, dtype=np.int64), np.array(bounds, dtype=np.int64), 3)
