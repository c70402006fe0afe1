"""Comparisons of unit networks: normalising each unit's network, the mean
network of a group of units, the difference of two groups' means, and a
permutation test per connection between two groups.

Every function takes a ``connections`` table (one row per unit, one column per
connection, as ``accumulate`` returns it) or the ``Networks`` result itself,
and returns labelled pandas objects. A group of units is a unit's label, a
list of labels, or a boolean mask over the table's rows.
"""

from __future__ import annotations

import math
from collections.abc import Hashable, Iterator
from itertools import combinations, islice

import numpy as np
import pandas as pd

from ._input import counted, is_count, shown, some_of
from .labels import unit_name

__all__ = ["normalize", "mean_network", "difference", "permutation_test"]

PERMUTATION_BATCH_BYTES = 1 << 27  # memberships and group sums of a batch of splits


class MissingKey(KeyError):
    """A KeyError whose message reads as a sentence (KeyError's own str()
    quotes it, as it would a missing key)."""

    def __str__(self) -> str:
        return str(self.args[0])


def _table(connections) -> pd.DataFrame:
    """The connections table of a DataFrame or of a Networks result."""
    table = getattr(connections, "connections", connections)
    if not isinstance(table, pd.DataFrame):
        raise TypeError(f"connections must be a DataFrame (one row per unit) or the result of "
                        f"accumulate, not {type(connections).__name__}")
    if table.shape[1] == 0:
        raise ValueError("connections: the table has no columns; for missed co-occurrences, pass "
                         "misses=True to accumulate")
    return table


def normalize(connections, by: str = "length", *, units: pd.DataFrame | None = None) -> pd.DataFrame:
    """Each unit's network scaled so that units of different sizes compare.

    - ``by="length"``: divided by its Euclidean length, so that every row has
      length 1 and only the shape of the network counts. A unit without any
      connection stays all zeros.
    - ``by="lines"``: divided by the unit's number of lines, the ``lines``
      column of the ``units`` table (taken from the result when
      ``connections`` is one): connections per line.

    Returns a table of the same labels.
    """
    table = _table(connections)
    if by == "length":
        return to_length_one(table)[0]
    if by != "lines":
        raise ValueError(f"by must be 'length' or 'lines', not {by!r}")
    units = units if units is not None else getattr(connections, "units", None)
    if units is None:
        raise ValueError("by='lines' needs each unit's number of lines: pass units= (the units "
                         "table of the result, with a 'lines' column) or the result itself")
    if "lines" not in units.columns:
        raise MissingKey(f"units has no 'lines' column (it has {list(units.columns)})")
    lines = units["lines"].reindex(table.index)
    missing = table.index[lines.isna()]
    if len(missing):
        raise MissingKey(f"units has no row for {list(missing[:5])}; pass the units table of "
                         "the same result")
    if (lines <= 0).any():
        raise ValueError(f"units with no lines cannot be scaled per line: "
                         f"{list(table.index[lines <= 0][:5])}")
    return table.div(lines.astype(float), axis=0)


def to_length_one(*tables: pd.DataFrame) -> list[pd.DataFrame]:
    """The tables of the same units divided by each unit's length over all of
    them together. A unit without connections stays zeros; a unit with a
    missing value has no length, and becomes missing values."""
    lengths = row_lengths(np.hstack([table.to_numpy(dtype=float) for table in tables]))
    lengths = np.where(lengths == 0, 1.0, lengths)
    return [table.div(lengths, axis=0) for table in tables]


def row_lengths(values: np.ndarray) -> np.ndarray:
    """Each row's Euclidean length; rows whose squares overflow or fall
    below the normal numbers are scaled by their largest value first."""
    with np.errstate(over="ignore", under="ignore"):
        lengths = np.sqrt((values ** 2).sum(axis=1))
        largest = np.abs(values).max(axis=1, initial=0.0)
        rescale = (np.isinf(lengths) | (lengths < 1e-150)) & (largest > 0) & np.isfinite(largest)
        if rescale.any():
            scaled = values[rescale] / largest[rescale, None]
            lengths[rescale] = largest[rescale] * np.sqrt((scaled ** 2).sum(axis=1))
    return lengths


def _rows(table: pd.DataFrame, group, argument: str) -> tuple[pd.DataFrame, str]:
    """(the group's rows, a name for the group)."""
    if group is None:
        return table, "all units"
    mask = _mask(group, table, argument)
    if mask is not None:
        if len(mask) != len(table):
            raise ValueError(f"{argument}: a mask needs one value per unit ({len(table)}), "
                             f"not {len(mask)}")
        rows = table[mask]
        name = counted(len(rows), "unit")
    else:
        single = isinstance(group, (str, tuple)) or not hasattr(group, "__iter__")
        labels = [group] if single else list(group)
        missing = [label for label in labels if label not in table.index]
        if missing:
            raise MissingKey(f"{argument}: no unit {some_of(missing)}; the units are "
                             f"{some_of(table.index)}")
        repeated = [label for label in dict.fromkeys(labels) if labels.count(label) > 1]
        if repeated:
            # It would weigh twice in a mean, and be shuffled as two units.
            raise ValueError(f"{argument}: unit {shown(repeated[0])} is named twice; name each "
                             "unit once")
        rows = table.loc[labels]
        name = _name(labels)
    if len(rows) == 0:
        raise ValueError(f"{argument}: the group has no units")
    return rows, name


def _mask(group, table: pd.DataFrame, argument: str) -> np.ndarray | None:
    """The group as a mask over the units when it is one: booleans of NumPy,
    pandas (nullable, a missing value not chosen) or Arrow, a Series indexed
    by units (a unit it leaves out not chosen), or a list of bools; None for
    unit labels."""
    if (isinstance(group, list) and group and table.index.dtype != bool
            and all(isinstance(g, (bool, np.bool_)) for g in group)):
        return np.array(group)
    if not pd.api.types.is_bool_dtype(getattr(group, "dtype", None)):
        return None
    if isinstance(group, pd.Series):
        foreign = group.index.difference(table.index)
        if len(foreign):
            # Read by its labels, a mask built on another table's rows (0, 1,
            # ...) would pick other units without a word.
            raise ValueError(f"{argument}: a boolean Series picks units by its index, and "
                             f"{shown(foreign[0])} in its index is no unit; index it by unit, or "
                             "give its values in the order of the table's rows (mask.to_numpy())")
        group = group.reindex(table.index, fill_value=False)
    if isinstance(group, np.ndarray):
        return group
    return group.to_numpy(dtype=bool, na_value=False)


def _name(labels: list[Hashable]) -> str:
    shown = [unit_name(label) for label in labels]
    return ", ".join(shown) if len(shown) <= 3 else f"{len(shown)} units"


def mean_network(connections, group=None, *, name: str | None = None) -> pd.Series:
    """The mean of a group's networks, one value per connection, named after
    the group (or ``name``). ``group``: a unit, a list of units, a boolean
    mask, or None for every unit."""
    rows, found = _rows(_table(connections), group, "group")
    return rows.mean(axis=0).rename(name or found)


def _two_groups(connections, first, second, names):
    table = _table(connections)
    (rows_a, name_a), (rows_b, name_b) = _rows(table, first, "first"), _rows(table, second, "second")
    if names is not None:
        if isinstance(names, str) or not isinstance(names, (tuple, list)) or len(names) != 2:
            raise ValueError(f"names: expected two names, (first, second), got {names!r}")
        name_a, name_b = names
    return rows_a, rows_b, str(name_a), str(name_b)


def difference(connections, first, second, *, names: tuple[str, str] | None = None) -> pd.Series:
    """The mean network of ``first`` minus that of ``second``, one value per
    connection: positive where the first group's connection is stronger,
    negative where the second's is.

    The Series is named "first - second" (the groups' names, or ``names``) and
    carries ``attrs["sign_names"]``, which ``plot.draw_network`` uses for its
    legend.
    """
    rows_a, rows_b, name_a, name_b = _two_groups(connections, first, second, names)
    result = (rows_a.mean(axis=0) - rows_b.mean(axis=0)).rename(f"{name_a} - {name_b}")
    result.attrs["sign_names"] = (f"stronger for {name_a}", f"stronger for {name_b}")
    return result


def permutation_test(connections, first, second, *, n_resamples: int = 9999,
                     seed: int | np.random.Generator | None = None,
                     alternative: str = "two-sided",
                     names: tuple[str, str] | None = None) -> pd.DataFrame:
    """For each connection, whether its mean differs between two groups of
    units more than a random split of the same units into groups of the same
    sizes would make it differ.

    The statistic is the difference of the means (``first`` minus
    ``second``); units are shuffled between the groups, the same shuffles for
    every connection, as ``scipy.stats.permutation_test`` shuffles them (the
    same seed gives the same splits and, for whole-number counts, the same
    p-values). When the groups allow at most ``n_resamples`` distinct splits,
    every split is used and the p-values are exact. ``seed`` makes the
    shuffles reproducible. ``alternative``: "two-sided" (twice the smaller
    one-sided p-value), "greater" (first > second) or "less". The units are
    taken to be exchangeable between the groups when there is no difference.

    Returns a table indexed by connection with columns ``mean_first``,
    ``mean_second``, ``difference`` and ``p_value``; ``attrs["groups"]`` holds
    the groups' names. The p-values are per connection, not corrected for
    testing many connections (``scipy.stats.false_discovery_control`` adjusts
    them). A unit with a missing or infinite value is refused.
    """
    rows_a, rows_b, name_a, name_b = _two_groups(connections, first, second, names)
    # Shuffling a unit between groups it belongs to both of has no meaning.
    shared = rows_a.index.intersection(rows_b.index)
    if len(shared):
        raise ValueError(f"units {list(shared[:5])} are in both groups; the groups of a "
                         "permutation test must not overlap")
    if alternative not in ("two-sided", "greater", "less"):
        raise ValueError(f"alternative: expected 'two-sided', 'greater' or 'less', "
                         f"got {alternative!r}")
    if not is_count(n_resamples):
        raise ValueError(f"n_resamples: expected a whole number, 1 or more, got {n_resamples!r}")
    values_a, values_b = rows_a.to_numpy(dtype=float), rows_b.to_numpy(dtype=float)
    for rows, values, argument in ((rows_a, values_a, "first"), (rows_b, values_b, "second")):
        bad = np.argwhere(~np.isfinite(values))
        if len(bad):
            unit, column = bad[0]
            raise ValueError(f"{argument}: connection {rows.columns[column]!r} of unit "
                             f"{shown(rows.index[unit])} is {values[unit, column]}; a permutation "
                             "test needs a finite value for every unit")
    observed = values_a.mean(axis=0) - values_b.mean(axis=0)
    below, above, n_splits, exact = _null_counts(values_a, values_b, observed, int(n_resamples),
                                                 np.random.default_rng(seed))
    # An exact test counts the observed split among its splits; a random one
    # adds it.
    extra = 0 if exact else 1
    p_less, p_greater = (below + extra) / (n_splits + extra), (above + extra) / (n_splits + extra)
    p_value = {"less": p_less, "greater": p_greater,
               "two-sided": np.minimum(p_less, p_greater) * 2}[alternative]
    result = pd.DataFrame({"mean_first": rows_a.mean(axis=0), "mean_second": rows_b.mean(axis=0),
                           "difference": observed, "p_value": np.clip(p_value, 0.0, 1.0)},
                          index=rows_a.columns)
    result.index.name = "connection"
    result.attrs["groups"] = (name_a, name_b)
    return result


def _null_counts(values_a: np.ndarray, values_b: np.ndarray, observed: np.ndarray,
                 n_resamples: int, rng: np.random.Generator) -> tuple:
    """How many splits of the units into groups of the same sizes give a
    difference at most and at least the observed one (within 100 ulps of
    the values summed, for differences that are equal but for rounding), per
    connection; the number of splits, and whether they are all of them.

    Each split's group sums are one matrix product of the units' membership
    with their values, a batch of splits at a time, so that no split copies
    the data."""
    data = np.concatenate([values_a, values_b])
    n, n_a, n_b = len(data), len(values_a), len(values_b)
    n_splits = math.comb(n, n_a)
    exact = n_resamples >= n_splits
    splits: Iterator
    if exact:
        splits = (list(chosen) for chosen in combinations(range(n), n_a))
    else:
        n_splits = n_resamples
        # One permutation of all units per split, as SciPy draws them.
        splits = (rng.permutation(n)[:n_a] for _ in range(n_resamples))
    # The group sums round in proportion to the values summed, not to their
    # difference: a split equal to the observed one but for rounding must
    # count as equal, however small the difference is beside the values.
    scale = np.maximum(np.abs(observed), n * np.abs(data).max(axis=0, initial=0.0))
    tolerance = np.finfo(np.float64).eps * 100 * scale
    total = data.sum(axis=0)
    below = np.zeros(data.shape[1], dtype=np.int64)
    above = np.zeros(data.shape[1], dtype=np.int64)
    batch = max(1, PERMUTATION_BATCH_BYTES // (8 * max(n, data.shape[1])))
    while chosen := list(islice(splits, batch)):
        member = np.zeros((len(chosen), n))
        member[np.arange(len(chosen))[:, None], np.asarray(chosen, dtype=np.intp)] = 1.0
        sum_a = member @ data
        null = sum_a / n_a - (total - sum_a) / n_b
        below += np.count_nonzero(null <= observed + tolerance, axis=0)
        above += np.count_nonzero(null >= observed - tolerance, axis=0)
    return below, above, n_splits, exact
