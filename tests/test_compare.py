"""libquorl.compare: normalised networks, group means, differences and a
permutation test per connection, checked against values worked out by hand."""
from fractions import Fraction
from itertools import combinations
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import libquorl
from libquorl import difference, mean_network, normalize, permutation_test

LABELS = ["A & B", "A & C", "B & C"]
SAMPLE = Path(__file__).resolve().parent.parent / "data" / "sample_discourse.csv"


@pytest.fixture
def table():
    return pd.DataFrame([[3, 0, 4], [0, 0, 0], [1, 2, 2], [2, 4, 0]], columns=LABELS,
                        index=pd.Index(["U1", "U2", "U3", "U4"], name="speaker"), dtype=float)


@pytest.fixture
def units():
    # One unit too many, and out of order: rows are matched by label.
    return pd.DataFrame({"lines": [4, 2, 1, 2, 9], "conversations": 1},
                        index=["U3", "U1", "U2", "U4", "U9"])


@pytest.mark.parametrize("by, expected", [
    # U1 has length 5; U2 has no connection and stays at 0; U3 has length 3.
    ("length", [[0.6, 0, 0.8], [0, 0, 0], [1 / 3, 2 / 3, 2 / 3], [2 / 20 ** 0.5, 4 / 20 ** 0.5, 0]]),
    ("lines", [[1.5, 0, 2], [0, 0, 0], [0.25, 0.5, 0.5], [1, 2, 0]]),
])
def test_normalize(table, units, by, expected):
    result = normalize(table, by, units=units)
    assert list(result.columns) == LABELS and result.index.equals(table.index)
    np.testing.assert_allclose(result.to_numpy(), expected)


@pytest.mark.parametrize("call, error, message", [
    (lambda t, u: normalize(t, "size"), ValueError, "by must be 'length' or 'lines'"),
    (lambda t, u: normalize(t, "lines"), ValueError, "pass units="),
    (lambda t, u: normalize(t, "lines", units=u.drop(index="U2")), KeyError, "^units has no row for \\['U2'\\]"),
    (lambda t, u: normalize(t, "lines", units=u.assign(lines=0)), ValueError, "no lines"),
    (lambda t, u: normalize(t.to_numpy()), TypeError, "must be a DataFrame"),
    (lambda t, u: mean_network(t, ["U1", "Nobody"]), KeyError, "^group: no unit 'Nobody'; the units are 'U1'"),
    (lambda t, u: mean_network(t, t.index == "Nobody"), ValueError, "group: the group has no units"),
    (lambda t, u: mean_network(t, np.array([True, False])), ValueError, "one value per unit"),
    (lambda t, u: permutation_test(t, ["U1", "U2"], ["U2", "U3"]), ValueError, "\\['U2'\\] are in both"),
    (lambda t, u: permutation_test(t, "U1", "U2", alternative="bigger"), ValueError,
     "alternative: expected 'two-sided', 'greater' or 'less', got 'bigger'"),
    (lambda t, u: permutation_test(t, "U1", "U2", n_resamples=0), ValueError,
     "n_resamples: expected a whole number, 1 or more, got 0"),
    # A unit named twice would weigh twice in a mean and be shuffled as two.
    (lambda t, u: mean_network(t, ["U1", "U1", "U3"]), ValueError, "group: unit 'U1' is named twice"),
    (lambda t, u: permutation_test(t, ["U1", "U3", "U1"], "U2"), ValueError,
     "first: unit 'U1' is named twice"),
    # A mask labelled by another table's rows would pick other units.
    (lambda t, u: mean_network(t, pd.Series([True, False, True, False])), ValueError,
     "group: a boolean Series picks units by its index, and 0 in its index is no unit"),
    (lambda t, u: mean_network(t.iloc[:, :0], "U1"), ValueError,
     "connections: the table has no columns; for missed co-occurrences, pass misses=True"),
    (lambda t, u: difference(t, "U1", "U3", names="ab"), ValueError, "names: expected two names"),
    (lambda t, u: difference(t, "U1", "U3", names=("a", "b", "c")), ValueError,
     "names: expected two names"),
    (lambda t, u: permutation_test(t.assign(**{"A & C": [1, np.nan, 2, 3]}), ["U1", "U2"], "U3"),
     ValueError, "first: connection 'A & C' of unit 'U2' is nan; a permutation test needs a finite"),
])
def test_mistakes_are_named(table, units, call, error, message):
    with pytest.raises(error, match=message):
        call(table, units)


@pytest.mark.parametrize("group, name, expected", [
    (None, "all units", [1.5, 1.5, 1.5]),
    ("U4", "U4", [2, 4, 0]),
    (["U1", "U3"], "U1, U3", [2, 1, 3]),
    (np.array([False, True, False, True]), "2 units", [1, 2, 0]),
    ([False, True, False, True], "2 units", [1, 2, 0]),  # a mask as a list
    # nullable and Arrow booleans, as comparisons of their indexes give them
    (pd.array([False, True, None, True], dtype="boolean"), "2 units", [1, 2, 0]),
    (pd.Index(["a", "b", "a", "b"], dtype="string[pyarrow]") == "b", "2 units", [1, 2, 0]),
    (pd.Series({"U4": True, "U2": True, "U1": False}), "2 units", [1, 2, 0]),  # aligned by label
])
def test_mean_network(table, group, name, expected):
    mean = mean_network(table, group)
    assert mean.name == name and list(mean.index) == LABELS
    np.testing.assert_allclose(mean.to_numpy(), expected)


def test_difference_has_both_signs_and_names_them(table):
    diff = difference(table, ["U1", "U3"], ["U2", "U4"], names=("talkers", "listeners"))
    assert diff.name == "talkers - listeners"
    assert diff.to_dict() == {"A & B": 1.0, "A & C": -1.0, "B & C": 3.0}
    assert diff.attrs["sign_names"] == ("stronger for talkers", "stronger for listeners")


def test_difference_of_overlapping_groups():
    # Every unit against one of them: a plain difference of two means.
    table = pd.DataFrame({"A & B": [1.0, 2.0, 6.0]}, index=["U1", "U2", "U3"])
    assert difference(table, None, "U3")["A & B"] == 3.0 - 6.0


def test_permutation_test_is_exact_for_small_groups(table):
    # 2 + 2 units split 6 ways. A & B: 3, 1 against 0, 2; the observed difference
    # 1 is reached in size by 4 of the 6 splits. A & C: 0, 2 against 0, 4; every
    # split differs by 1 or more. B & C: 4, 2 against 0, 0; only the observed
    # split and its mirror image reach 3.
    result = permutation_test(table, ["U1", "U3"], ["U2", "U4"], seed=0)
    assert list(result.columns) == ["mean_first", "mean_second", "difference", "p_value"]
    assert list(result.index) == LABELS and result.index.name == "connection"
    np.testing.assert_allclose(result["difference"], [1, -1, 3])
    np.testing.assert_allclose(result["mean_second"], [1, 2, 0])
    np.testing.assert_allclose(result["p_value"], [4 / 6, 1, 2 / 6])
    assert result.attrs["groups"] == ("U1, U3", "U2, U4")


def exact_p_values(values, n_first):
    """(less, greater, two-sided) of every split, in rational arithmetic: no
    rounding, so ties are ties and the observed split always counts."""
    values = [Fraction(v) for v in values]
    indices = range(len(values))

    def diff(chosen):
        rest = [values[i] for i in indices if i not in chosen]
        return sum(values[i] for i in chosen) / len(chosen) - sum(rest) / len(rest)

    observed = diff(tuple(range(n_first)))
    diffs = [diff(chosen) for chosen in combinations(indices, n_first)]
    less = Fraction(sum(d <= observed for d in diffs), len(diffs))
    greater = Fraction(sum(d >= observed for d in diffs), len(diffs))
    return float(less), float(greater), float(min(1, 2 * min(less, greater)))


@pytest.mark.parametrize("values, n_first", [
    # A small difference on a large common level: the observed split counts
    # however the sums of the splits round.
    ([1.0004226872211976, 1.0002997118905375, 1.0001242832764996, 1.0000283196711455], 2),
    ([100.00098083533878, 100.00068844673056, 100.00068554198448, 100.00065045927627], 2),
    ([0.03026761407929202, 0.8857314324822124, 0.45931130969608536], 2),
    # Values per line, with splits that tie exactly.
    ([1 / 3, 2 / 7, 0.1, 1 / 3, 2 / 7, 0.1], 3),
    ([0.0, 0.0, 0.5, 0.25, 0.25, 0.5], 2),
])
def test_exact_p_values_equal_those_of_rational_arithmetic(values, n_first):
    table = pd.DataFrame({"c": values}, index=[f"u{i}" for i in range(len(values))])
    first, second = list(table.index[:n_first]), list(table.index[n_first:])
    got = [permutation_test(table, first, second, alternative=alternative).at["c", "p_value"]
           for alternative in ("less", "greater", "two-sided")]
    assert got == pytest.approx(exact_p_values(values, n_first))


@pytest.mark.parametrize("row, expected", [
    ([1e200, 1e200], [0.5 ** 0.5] * 2),  # squares that overflow
    ([3e-170, 4e-170], [0.6, 0.8]),  # squares below the normal numbers
    ([3.0, np.nan], [np.nan, np.nan]),  # no length, rather than left as it is
])
def test_normalize_to_length_one_at_any_scale(row, expected):
    scaled = normalize(pd.DataFrame([row], index=["u"], columns=["x", "y"]), "length")
    np.testing.assert_allclose(scaled.to_numpy()[0], expected)


def test_permutation_test_repeats_with_a_seed(monkeypatch):
    rng = np.random.default_rng(7)
    values = rng.poisson(3, size=(24, 3)).astype(float)
    values[:12, 2] += 6  # a clear difference in one connection only
    table = pd.DataFrame(values, columns=LABELS, index=[f"u{k}" for k in range(24)])
    first = table.index[:12]
    second = table.index[12:]
    runs = [permutation_test(table, first, second, n_resamples=499, seed=seed)["p_value"]
            for seed in (5, 5, 6)]
    pd.testing.assert_series_equal(runs[0], runs[1])
    # The splits come in batches of bounded memory; their size changes nothing.
    monkeypatch.setattr(libquorl.compare, "PERMUTATION_BATCH_BYTES", 8 * table.size * 7)
    batched = permutation_test(table, first, second, n_resamples=499, seed=5)["p_value"]
    pd.testing.assert_series_equal(batched, runs[0])
    assert not runs[0].equals(runs[2])
    assert runs[0]["B & C"] < 0.01 < runs[0]["A & B"]
    assert ((runs[0] > 0) & (runs[0] <= 1)).all()


@pytest.mark.parametrize("n_first, n_second, n_resamples", [
    (3, 4, 9999),  # 35 splits: every one of them
    (12, 10, 499),  # random splits, drawn as SciPy draws them
])
@pytest.mark.parametrize("alternative", ["two-sided", "greater", "less"])
def test_permutation_test_gives_scipys_p_values_for_counts(n_first, n_second, n_resamples,
                                                           alternative):
    stats = pytest.importorskip("scipy.stats", reason="SciPy is the reference of this test")
    rng = np.random.default_rng(3)
    values = rng.poisson(2, size=(n_first + n_second, 6)).astype(float)
    values[:n_first, 0] += 3
    table = pd.DataFrame(values, index=[f"u{k}" for k in range(len(values))])
    result = permutation_test(table, table.index[:n_first], table.index[n_first:],
                              n_resamples=n_resamples, seed=11, alternative=alternative)
    expected = stats.permutation_test(
        (values[:n_first], values[n_first:]),
        lambda a, b, axis: a.mean(axis=axis) - b.mean(axis=axis), permutation_type="independent",
        vectorized=True, n_resamples=n_resamples, alternative=alternative, axis=0,
        rng=np.random.default_rng(11))
    np.testing.assert_array_equal(result["p_value"], expected.pvalue)
    np.testing.assert_array_equal(result["difference"], expected.statistic)


def test_permutation_test_of_one_unit_against_the_rest():
    # One unit of 4 in the first group: 4 splits, of which only the observed
    # one puts the largest value first.
    table = pd.DataFrame({"A & B": [9.0, 1.0, 2.0, 3.0]}, index=["U1", "U2", "U3", "U4"])
    result = permutation_test(table, "U1", ["U2", "U3", "U4"], alternative="greater")
    assert result.loc["A & B", "p_value"] == 1 / 4


def test_result_of_accumulate_goes_in_whole():
    nets = libquorl.accumulate(SAMPLE, units="speaker",
                               conversation="conversation", codes=["Question", "Claim", "Evidence"],
                               window=4)
    per_line = normalize(nets, "lines")
    pd.testing.assert_frame_equal(per_line, nets.connections.div(nets.units["lines"], axis=0))
    diff = difference(per_line, "Lee", "Ben")
    assert diff.name == "Lee - Ben" and (diff > 0).any() and (diff < 0).any()
