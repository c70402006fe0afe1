"""The benchmark's NumPy reference computes what the module computes.

The benchmark compares the module against benchmarks/numpy_ref.py; that
comparison is only fair if both do the same work. These tests hold the
reference to the module on the documented worked examples and on small
generated discourse logs.
"""

import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import _libquorl as lq  # noqa: E402
from benchmarks import datagen  # noqa: E402
from benchmarks import numpy_ref as nr  # noqa: E402
from support import assert_equal_up_to_rounding  # noqa: E402

INT_MAX = 2147483647


def assert_agrees_up_to_rounding(ref, mod):
    """The reference sums in another order (prefix sums, matrix products)."""
    if isinstance(mod, dict):
        assert list(ref) == list(mod)
        for key in mod:
            assert_equal_up_to_rounding(mod[key], ref[key], atol=1e-9, err_msg=key)
    else:
        assert_equal_up_to_rounding(mod, ref, atol=1e-9)


A = np.array
X2 = A([[1.0, 0, 1], [0, 1, 1]])
X3 = A([[1.0, 0, 1], [0, 1, 1], [1, 1, 0]])
C3 = A([[1.0, 0], [0, 1], [1, 1]])
T3 = A([0.0, 1, 2])
NO_FACTORS = np.zeros((3, 0), dtype=np.int32)
LOOK2 = A([[0], [1]], dtype=np.int32)
LINE = A([[0.0, 1, 0, 2, 0, 0, 0, 0, 0]])
DIAG_LINES = A([[2.0, 9, 9, 9, 0, 9, 9, 9, 0.5], [2.0, 9, 9, 9, 0, 9, 9, 9, 0.5]])


def ones(d):
    return np.ones_like(d)


def half_pow(d):
    return 0.5 ** d


WORKED = [
    ("connection_matrix", (A([1.0, 0, 2]), A([0.0, 1, 1])), {},
     [[0, 1, 1], [0, 0, 0.5], [0, 2.5, 2]]),
    ("connection_matrix", (A([1.0, 0, 2]), A([0.0, 1, 1])), {"ordered": False},
     [[0, 1, 1], [1, 1, 3], [1, 3, 5]]),
    ("connection_matrix", (A([3.0]), A([2.0])), {"response_weight": 0.5, "ordered": False},
     [[14.0]]),
    ("row_connections", (A([[1.0, 2, 0, 3]]),), {"binary": False}, [[2, 0, 0, 3, 6, 0]]),
    ("row_connections", (A([[1.0, 2, 0, 3], [0.5, 0.5, -1, 2]]),), {},
     [[1, 0, 0, 1, 1, 0], [1, -0.5, -0.5, 1, 1, -2]]),
    ("rolling_window_sum", (A([[1.0, 0], [0, 1], [2, 2]]), 2), {}, [[1, 0], [1, 1], [2, 3]]),
    ("rolling_window_sum", (A([[1.0, 0], [0, 1], [2, 2]]), INT_MAX), {}, [[1, 0], [1, 1], [3, 3]]),
    ("rolling_window_sum", (A([[1.0, 0], [0, 1], [2, 2]]), -3), {}, [[1, 0], [0, 1], [2, 2]]),
    ("accumulate_stanza", (X2, 2, 0, False), {}, [[0, 1, 0], [1, 1, 2]]),
    ("accumulate_stanza", (X2, 2, 0, True), {}, [[0, 1, 0], [1, 1, 1]]),
    ("accumulate_stanza", (X2, 1, 1, False), {}, [[1, 2, 1], [0, 0, 1]]),
    ("accumulate_stanza", (X3, 2, 1, False), {}, [[1, 2, 1], [3, 3, 4], [2, 1, 1]]),
    ("accumulate_stanza", (X3, INT_MAX, INT_MAX, False), {}, [[2, 3, 2], [3, 3, 4], [3, 2, 2]]),
    ("accumulate_stanza", (X2, 2, 0, False, True), {},
     [[0, 0, 0.5, 0, 0, 0, 0.5, 0, 0], [0, 0, 0, 1, 0, 1.5, 1, 0.5, 1]]),
    ("accumulate_stanza", (X2, 2, 5, True, True), {},
     [[0, 0, 1, 0, 0, 0, 1, 0, 0], [0, 0, 0, 1, 0, 1, 1, 1, 1]]),
    ("apply_tensor_unit", (A([1.0, 2]), [2], [], [], [], NO_FACTORS, [2], C3, T3),
     {"misses": True},
     {"connection_counts": [0, 1.5, 0.5, 1], "row_connection_counts": [[0, 1.5, 0.5, 1]],
      "miss_counts": [0, 0, 0, 0], "row_miss_counts": [[0, 0, 0, 0]]}),
    ("apply_tensor_unit", (A([1.0, 2]), [2], [], [], [], NO_FACTORS, [1, 2], C3, T3), {},
     {"connection_counts": [0, 1.5, 1.5, 1],
      "row_connection_counts": [[0, 0, 1, 0], [0, 1.5, 0.5, 1]]}),
    ("apply_tensor_unit", (A([0.9, 2.7]), [2], [], [], [], NO_FACTORS, [1, 2], C3, T3), {},
     {"connection_counts": [0, 0, 0, 0], "row_connection_counts": [[0, 0, 0, 0]] * 2}),
    ("apply_tensor_unit", (A([2.0, 3, 5, 5]), [2, 2], [], [], [], LOOK2, [1],
                           A([[1.0, 0], [0, 1]]), A([0.0, 1])), {},
     {"connection_counts": [0, 0, 2, 0], "row_connection_counts": [[0, 0, 2, 0]]}),
    ("apply_tensor_unit", (A([2.0, 3, 5, 5]), [2, 2], [], [0], [], LOOK2, [1],
                           A([[1.0, 0], [0, 1]]), A([0.0, 1])), {},
     {"connection_counts": [0, 0, 3, 0], "row_connection_counts": [[0, 0, 3, 0]]}),
    ("apply_tensor_unit", (A([2.5, 3.5, 5, 5]), [2, 2], [], [], [], LOOK2, [1],
                           A([[1.0, 0], [1, 1]]), A([0.0, 1])), {},
     {"connection_counts": [2.5, 1.5, 4, 0], "row_connection_counts": [[2.5, 1.5, 4, 0]]}),
    ("apply_tensor_unit", (A([2.5, 3.5, 5, 5]), [2, 2], [], [], [], LOOK2, [1],
                           A([[1.0, 0], [1, 1]]), A([0.0, 1])), {"ordered": False},
     {"connection_counts": [8, 5.5, 5.5, 3], "row_connection_counts": [[8, 5.5, 5.5, 3]]}),
    ("finalize_row_connections", (LINE, 3), {"weight": "product"}, [[3, 0, 0]]),
    ("finalize_row_connections", (LINE, 3), {}, [[1, 0, 0]]),
    ("finalize_row_connections", (LINE, 3), {"ordered": True}, LINE),
    ("finalize_row_connections", (LINE + np.eye(1, 9, 4) * 5, 3),
     {"weight": "product", "diagonal": True}, [[0, 3, 5, 0, 0, 0]]),
    ("aggregate_row_connections", (np.vstack([LINE, LINE / 3]), 3), {"weight": "sqrt"},
     [np.sqrt(3) + 1, 0, 0]),
    ("aggregate_row_connections", (np.zeros((0, 25)), 5), {"diagonal": True}, np.zeros(15)),
    ("weight_rows", (A([[0.0, 0.5, -1]]),), {}, [[0, 1, -1]]),
    ("weight_rows", (A([[0.0, 1, 4]]),), {"weight": "LOG"}, [[0, np.log(2), np.log(5)]]),
    ("finalize_self_connections", (DIAG_LINES[:1], 3), {"weight": "sqrt"},
     [[np.sqrt(2), 0, np.sqrt(0.5)]]),
    ("aggregate_self_connections", (DIAG_LINES, 3), {}, [2, 0, 2]),
    ("aggregate_self_connections", (DIAG_LINES, 3), {"ordered": True}, [4, 0, 1]),
    ("accumulate_unit", (X2, [1], ones), {"ordered": True}, [0, 0, 0, 1, 0, 1.5, 1, 0.5, 1]),
    ("accumulate_unit", (X2, [0, 1], half_pow), {}, [0.5, 0.5, 1.5]),
    ("accumulate_unit", (X3, [2, 1], lambda d: (d <= 1).astype(float)), {}, [3, 2, 3]),
]


@pytest.mark.parametrize("name,args,kwargs,expected", WORKED,
                         ids=[f"{w[0]}-{i}" for i, w in enumerate(WORKED)])
def test_worked_examples(name, args, kwargs, expected):
    ref = getattr(nr, name)(*args, **kwargs)
    mod = getattr(lq, name)(*args, **kwargs)
    if isinstance(expected, dict):
        assert_agrees_up_to_rounding(expected, ref)
    else:
        np.testing.assert_allclose(ref, expected, rtol=1e-12, atol=1e-12)
    assert_agrees_up_to_rounding(ref, mod)


def test_unit_networks_worked_example():
    args = (A([1.0, 2]), [2], [], [], [], NO_FACTORS, [1, 2], C3, T3)
    ref = nr.accumulate_unit_networks(*args, ordered=True, weight="product")
    assert_agrees_up_to_rounding(ref, lq.accumulate_unit_networks(*args, ordered=True, weight="product"))
    np.testing.assert_allclose(ref["connection_counts"], [0, 1.5, 1.5, 1])
    np.testing.assert_allclose(ref["row_self_miss_counts"], [[1, 0], [0, 0]])


# ------------------------------------------------------------ generated logs

def make_log(time_mode):
    ds = datagen.generate("small", seed=3, time_mode=time_mode, n_lines=900, n_codes=5,
                          n_units=24)
    rng = np.random.default_rng(0)
    # real-valued codes as well, so that weights and roots see fractions
    ds.real_codes = ds.codes * rng.uniform(0.2, 2.5, size=ds.codes.shape)
    return ds


@pytest.fixture(scope="module", params=["seconds", "turns"])
def log(request):
    return make_log(request.param)


@pytest.fixture(scope="module")
def seconds_log():
    return make_log("seconds")


def unit_args(ds, general, codes=None, n_units=6):
    tensor = ds.tensor_args(general)
    for u in range(0, ds.n_units, max(1, ds.n_units // n_units)):
        c, t, look, rows = ds.unit_calls([u])[0]
        if codes is not None:
            s = ds.conv_bounds[ds.unit_conv[u]]
            c = codes[s:s + c.shape[0]]
        yield tensor + (look, rows, c, t)


@pytest.mark.parametrize("general", [False, True], ids=["default", "general"])
@pytest.mark.parametrize("ordered,misses", [(True, False), (False, True)])
def test_apply_tensor_unit_on_logs(log, general, ordered, misses):
    for args in unit_args(log, general, codes=log.real_codes):
        assert_agrees_up_to_rounding(nr.apply_tensor_unit(*args, ordered=ordered, misses=misses),
                    lq.apply_tensor_unit(*args, ordered=ordered, misses=misses))


@pytest.mark.parametrize("general", [False, True], ids=["default", "general"])
@pytest.mark.parametrize("kw", [{}, {"ordered": True, "weight": "sqrt"},
                                {"diagonal": True, "weight": "log1p"},
                                {"misses": False, "weight": "product"}])
def test_unit_networks_on_logs(log, general, kw):
    for args in unit_args(log, general, codes=log.real_codes):
        assert_agrees_up_to_rounding(nr.accumulate_unit_networks(*args, **kw),
                    lq.accumulate_unit_networks(*args, **kw))


def test_receiver_axes_and_shuffled_rows(seconds_log):
    log = seconds_log
    # unsorted, repeated unit rows and every axis taken from the response row
    tensor, dims, snd, _, mode = log.tensor_args(True)
    c, t, look, rows = log.unit_calls([0])[0]
    rows = rows[::-1] + rows[:2]
    for recv in ([], [0, 1, 2], [len(dims) - 1]):
        args = (tensor, dims, snd, recv, mode, look, rows, c, t)
        assert_agrees_up_to_rounding(nr.apply_tensor_unit(*args, misses=True),
                    lq.apply_tensor_unit(*args, misses=True))


WINDOWS = [(o, b, f) for o in (False, True)
           for b, f in [(1, 0), (4, 0), (INT_MAX, 0), (3, 2), (2, INT_MAX), (0, 0)]]


@pytest.mark.parametrize("ordered,back,forward", WINDOWS + [(True, -2, 0)])
def test_stanza_on_logs(seconds_log, ordered, back, forward):
    codes = seconds_log.real_codes[:300]
    for binary in (True, False):
        assert_agrees_up_to_rounding(nr.accumulate_stanza(codes, back, forward, binary, ordered),
                    lq.accumulate_stanza(codes, back, forward, binary, ordered))


def test_row_kernels_on_logs(seconds_log):
    codes = seconds_log.real_codes[:300]
    for binary in (True, False):
        assert_agrees_up_to_rounding(nr.row_connections(codes, binary), lq.row_connections(codes, binary))
    for size in (1, 2, 7, 300, INT_MAX):
        assert_agrees_up_to_rounding(nr.rolling_window_sum(codes, size), lq.rolling_window_sum(codes, size))


@pytest.mark.parametrize("weight", ["binary", "product", "sqrt", "log1p"])
@pytest.mark.parametrize("ordered,diagonal", [(False, False), (False, True), (True, False)])
def test_finalisation_on_logs(seconds_log, weight, ordered, diagonal):
    log = seconds_log
    stacked = np.vstack([lq.apply_tensor_unit(*a)["row_connection_counts"]
                         for a in unit_args(log, True, codes=log.real_codes)])
    p = log.n_codes
    for fn, kw in ((nr.finalize_row_connections, {"diagonal": diagonal}),
                   (nr.aggregate_row_connections, {"diagonal": diagonal}),
                   (nr.finalize_self_connections, {}), (nr.aggregate_self_connections, {})):
        mod = getattr(lq, fn.__name__)
        assert_agrees_up_to_rounding(fn(stacked, p, ordered, weight, **kw), mod(stacked, p, ordered, weight, **kw))
    assert_agrees_up_to_rounding(nr.weight_rows(stacked, ordered, weight), lq.weight_rows(stacked, ordered, weight))


@pytest.mark.parametrize("ordered", [False, True])
@pytest.mark.parametrize("vectorised", [True, False])
def test_accumulate_unit_on_logs(log, ordered, vectorised):
    def decay(d):
        return np.exp(-0.4 * d)

    for _, _, _, _, _, _, rows, c, _ in unit_args(log, False, codes=log.real_codes):
        rows = rows + rows[:1] + [0]
        assert_agrees_up_to_rounding(nr.accumulate_unit(c, rows, decay, ordered, vectorised),
                    lq.accumulate_unit(c, rows, decay, ordered))


def test_connection_matrix_random():
    rng = np.random.default_rng(5)
    for p in (1, 2, 6, 11):
        g, r = rng.normal(size=p), rng.integers(0, 3, size=p).astype(float)
        for ordered in (True, False):
            assert_agrees_up_to_rounding(nr.connection_matrix(g, r, 1.5, ordered),
                        lq.connection_matrix(g, r, 1.5, ordered))
