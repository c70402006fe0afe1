"""The orders in which the module adds and multiplies, pinned bit for bit.

Floating-point addition is not associative, so every sum the module reports
depends on the order of its terms. The orders below are part of the results:
each table feeds fractional values whose sums round differently in every
other plausible order, and expects the exact bits (as float.hex) of the
documented order, worked out here in plain Python arithmetic. Changing an
order in the core fails the test that names it.

Two-lane sum: terms at even positions go into one accumulator and terms at
odd positions into another, each from 0.0, and the two are added at the end.
"""

import math

import numpy as np
import pytest

import _libquorl as lq

# Five terms whose sum rounds differently in every order considered below.
TERMS = [1e16, 0.1, -1e16, 2.3, -0.6]
INT32_MAX = 2**31 - 1


def two_lane(terms):
    even = odd = 0.0
    for k, x in enumerate(terms):
        if k % 2 == 0:
            even = even + x
        else:
            odd = odd + x
    return even + odd


def running(terms):
    total = 0.0
    for x in terms:
        total = total + x
    return total


def bits(x):
    return float(x).hex()


def column(values):
    return np.array(values, dtype=np.float64).reshape(-1, 1)


def test_the_terms_tell_the_orders_apart():
    sums = [two_lane(TERMS), two_lane(TERMS[::-1]), running(TERMS), running(TERMS[::-1])]
    assert len({bits(s) for s in sums}) == len(sums)
    assert [bits(s) for s in sums[:3]] == ["0x1.cccccccccccccp+0", "0x1.3333333333333p+1",
                                           "0x1.b333333333332p+0"]


# ---------------------------------------------------------------------------
# Column sums: two lanes, rows in ascending order (every window sum, the
# finalisation's unit sums, the miss sums of the tensor accumulation).


def _stanza_ground():
    # One code; the last row is 1.0, so its directed cell is its ground sum.
    codes = column(TERMS + [1.0])
    return lq.accumulate_stanza(codes, INT32_MAX, 0, False, True)[-1, 0]


def _rolling():
    return lq.rolling_window_sum(column(TERMS), len(TERMS))[-1, 0]


def _aggregate():
    return lq.aggregate_row_connections(column(TERMS), 1, True, "product")[0]


def _tensor_misses(function, key):
    # Every odd row has code 0 (absent) and, with a window of 2, exactly the
    # row before it as ground: its miss line is that row's value.
    codes = column([v for x in TERMS for v in (x, 0.0)])
    n = codes.shape[0]
    args = (np.array([1.0, 2.0]), [2], [], [], [], np.zeros((n, 0), dtype=np.int32),
            list(range(1, n, 2)), codes, np.arange(n, dtype=np.float64))
    if function == "apply_tensor_unit":
        return lq.apply_tensor_unit(*args, misses=True)[key][0]
    return lq.accumulate_unit_networks(*args, ordered=True, weight="product")[key][0]


@pytest.mark.parametrize(
    "where, result",
    [
        ("accumulate_stanza window sum", _stanza_ground),
        ("rolling_window_sum", _rolling),
        ("aggregate_row_connections", _aggregate),
        ("apply_tensor_unit miss_counts", lambda: _tensor_misses("apply_tensor_unit", "miss_counts")),
        ("accumulate_unit_networks miss_counts",
         lambda: _tensor_misses("accumulate_unit_networks", "miss_counts")),
        ("accumulate_unit_networks self_miss_counts",
         lambda: _tensor_misses("accumulate_unit_networks", "self_miss_counts")),
    ],
)
def test_column_sums_add_two_lanes(where, result):
    assert bits(result()) == bits(two_lane(TERMS)) == "0x1.cccccccccccccp+0"


# ---------------------------------------------------------------------------
# Tensor accumulation: the ground vector adds the ground rows newest first
# (the scan runs from the response row down), in two lanes.


@pytest.mark.parametrize("ordered", [True, False])
def test_tensor_ground_adds_newest_rows_first(ordered):
    codes = column(TERMS + [1.0])
    n = codes.shape[0]
    args = (np.array([1.0, 1e9]), [2], [], [], [], np.zeros((n, 0), dtype=np.int32), [n - 1],
            codes, np.arange(n, dtype=np.float64))
    ground = two_lane(TERMS[::-1])
    assert bits(ground) == "0x1.3333333333333p+1"
    row = lq.apply_tensor_unit(*args, ordered=ordered)["row_connection_counts"][0, 0]
    # Directed: 0.0 * h + g * 1; undirected: (1 * 1) * 1 + g * 1 + 1 * g.
    expected = ground if ordered else (1.0 + ground) + ground
    assert bits(row) == bits(expected)
    self_line = lq.accumulate_unit_networks(*args, ordered=True)["row_self_connection_counts"]
    assert bits(self_line[0, 0]) == bits(ground)


# ---------------------------------------------------------------------------
# Unit totals of the tensor accumulation and of the decay accumulations: a
# running sum in unit-row order. The unit networks pipeline sums in two lanes.


def _own_pairs_call(terms=TERMS):
    # Rows (x, 1) without ground rows (window 1): the directed cell (1, 0) of
    # row u is (x * 1) * 0.5 + 0 * x = x / 2, exactly.
    codes = np.array([[x, 1.0] for x in terms])
    n = codes.shape[0]
    return (np.array([1.0, 1.0]), [2], [], [], [], np.zeros((n, 0), dtype=np.int32),
            list(range(n)), codes, np.arange(n, dtype=np.float64))


@pytest.mark.parametrize("repeats, total", [(1, "0x1.b333333333332p-1"), (4, "0x1.ecccccccccccep+1")])
def test_tensor_connection_counts_are_a_running_sum(repeats, total):
    # Twenty rows are summed in several stretches: the sum carries over from
    # one to the next (restarting it would give 0x1.0000000000000p+2).
    terms = TERMS * repeats
    result = lq.apply_tensor_unit(*_own_pairs_call(terms))
    halves = [x / 2 for x in terms]
    assert [bits(v) for v in result["row_connection_counts"][:, 1]] == [bits(h) for h in halves]
    assert bits(result["connection_counts"][1]) == bits(running(halves)) == total


def test_unit_network_counts_add_two_lanes():
    result = lq.accumulate_unit_networks(*_own_pairs_call(), ordered=True, weight="product")
    halves = [x / 2 for x in TERMS]
    assert bits(result["connection_counts"][1]) == bits(two_lane(halves)) == "0x1.cccccccccccccp-1"


def _alternating(terms):
    # 1.0 before every term: a unit row at each term whose ground, with all
    # weight on distance 1, is 1.0, so its directed cell is the term itself.
    return column([v for x in terms for v in (1.0, x)])


def _previous_row_only(d):
    return (d == 1.0).astype(np.float64)


def _previous_row_only_by_index(row, ground):
    return (ground == row - 1).astype(np.float64)


def test_decay_totals_are_a_running_sum():
    codes = _alternating(TERMS)
    rows = list(range(1, codes.shape[0], 2))
    unit = lq.accumulate_unit(codes, rows, _previous_row_only, ordered=True)
    assert bits(unit[0]) == bits(running(TERMS)) == "0x1.b333333333332p+0"
    with_rows = lq.accumulate_unit_with_rows(codes, rows, _previous_row_only_by_index, ordered=True)
    assert [bits(v) for v in with_rows["row_networks"][:, 0]] == [bits(x) for x in TERMS]
    assert bits(with_rows["networks"][0]) == bits(running(TERMS))


@pytest.mark.parametrize("terms_in", ["codes", "weights"])
def test_decay_ground_sums_every_row_then_takes_off_the_response_row(terms_in):
    # The terms as codes with weight 1, or as weights of codes 1 (which single
    # precision holds, so that they are summed from a copy of that kind), the
    # response row's term (3.0) included: the ground is the two-lane sum of
    # rows 0 .. r, less the response row's own term.
    terms = TERMS + [3.0]
    if terms_in == "codes":
        codes, weights = column(terms), np.ones(len(terms))
    else:
        codes, weights = np.ones((len(terms), 1)), np.array(terms)
    result = lq.accumulate_unit(codes, [len(TERMS)], lambda d: weights.copy(), ordered=True)
    ground = two_lane(terms) - 3.0
    assert bits(ground) != bits(two_lane(TERMS))
    response = codes[-1, 0]
    assert bits(result[0]) == bits(ground * response)


# ---------------------------------------------------------------------------
# Cells of the connection matrix.


def test_undirected_cell_adds_in_the_documented_order():
    # ((r_a r_b) w + g_a r_b) + r_a g_b; any other grouping rounds differently.
    ra, rb, ga, gb, w = 0.9, 2.3, 1.1, 1.7, 3.0
    m = lq.connection_matrix(np.array([ga, gb]), np.array([ra, rb]), w, False)
    assert bits(m[0, 1]) == bits(((ra * rb) * w + ga * rb) + ra * gb) == "0x1.48a3d70a3d709p+3"


@pytest.mark.parametrize(
    "weight, diagonal",
    [
        (1.0, "0x0.0p+0"),  # 0.0 * 0.5 + (0.0 * -1.0) = 0.0 + -0.0 = +0.0
        (-2.0, "-0x0.0p+0"),  # 0.0 * -1.0 + -0.0 = -0.0
        (math.inf, "nan"),  # 0.0 * inf is NaN
        (math.nan, "nan"),
    ],
)
def test_directed_diagonal_starts_from_zero_times_half_the_weight(weight, diagonal):
    m = lq.connection_matrix(np.array([0.0]), np.array([-1.0]), weight, True)
    assert bits(m[0, 0]) == diagonal


def test_zero_times_half_the_weight_reaches_every_directed_diagonal():
    # A lone response row of -1.0 has a -0.0 ground product; its diagonal
    # and self-connection are +0.0 in every accumulation.
    codes = np.array([[-1.0]])
    args = (np.array([1.0, 1.0]), [2], [], [], [], np.zeros((1, 0), dtype=np.int32), [0], codes,
            np.zeros(1))
    nets = lq.accumulate_unit_networks(*args, ordered=True, weight="product")
    cells = [
        lq.apply_tensor_unit(*args)["row_connection_counts"][0, 0],
        nets["row_connection_counts"][0, 0],
        nets["row_self_connection_counts"][0, 0],
        lq.accumulate_stanza(codes, ordered=True, binary=False)[0, 0],
        lq.accumulate_unit_with_rows(codes, [0], lambda r, g: np.ones(len(g)), True)["row_networks"][0, 0],
    ]
    assert [bits(c) for c in cells] == ["0x0.0p+0"] * len(cells)


def test_undirected_stanza_takes_off_the_back_part_then_the_forward_part():
    # Focal row 1 with one row on each side: (W - B) - F, where W is the pair
    # product of the two-lane window sum and B, F those of the two parts.
    x = [[0.1, 1.1], [0.6, 0.7], [0.6, 1.7]]
    whole = [two_lane([row[c] for row in x]) for c in range(2)]
    w, b, f = whole[1] * whole[0], x[0][1] * x[0][0], x[2][1] * x[2][0]
    expected = (w - b) - f
    assert bits(expected) not in {bits(w - (b + f)), bits((w - f) - b)}
    got = lq.accumulate_stanza(np.array(x), 2, 1, False, False)[1, 0]
    assert bits(got) == bits(expected) == "0x1.b5c28f5c28f59p+1"
