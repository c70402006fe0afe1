"""What counts as ground for a line: windows and weights by named context
levels (turned into the module's column-major tensor and context lookup), or a
decay over the distance to every earlier line."""

from __future__ import annotations

import datetime
import math
from collections.abc import Callable, Hashable, Mapping
from dataclasses import dataclass

import numpy as np
import pandas as pd

from ._input import (column_names, counted, require_columns, shown, some_of, span_offsets,
                     values_from_offsets)

__all__ = ["exponential", "Exponential"]

INT32_LIMIT = 2**31


@dataclass(frozen=True)
class ByLevel:
    """Values over every combination of the levels of some context columns:
    ``values[i, j, ...]`` belongs to level ``levels[0][i]`` of ``columns[0]``,
    level ``levels[1][j]`` of ``columns[1]``, and so on."""

    columns: tuple[Hashable, ...]
    levels: tuple[pd.Index, ...]
    values: np.ndarray


# pd.Timedelta is a datetime.timedelta.
Duration = datetime.timedelta | np.timedelta64


def is_duration(value) -> bool:
    return isinstance(value, Duration)


def is_number(value) -> bool:
    return not isinstance(value, bool) and isinstance(value, (int, float, np.integer, np.floating))


def in_seconds(value):
    """A duration in seconds, the unit in which time columns of date-times
    and durations count (NaN for NaT); any other value as it is."""
    if not is_duration(value):
        return value
    value = pd.Timedelta(value)
    return math.nan if value is pd.NaT else value.total_seconds()


def checked_amount(value, argument: str, where: str = "") -> float:
    """A window or weight is a number, not NaN and not negative; a window may
    be a duration, taken in seconds. A weight is also below 2**31: the module
    takes a response line's weight as a 32-bit whole number (and an infinite
    weight times an absent code is NaN)."""
    amount = in_seconds(value) if argument == "window" else value
    if not is_number(amount):
        kind = " or a duration (pd.Timedelta('20s'))" if argument == "window" else ""
        raise TypeError(f"{argument}: expected a number{kind}{where}, got {value!r}")
    if math.isnan(amount) or amount < 0 or (argument == "line_weight" and amount >= INT32_LIMIT):
        kind = "number below 2**31" if argument == "line_weight" else "number"
        raise ValueError(f"{argument}: {value!r}{where} is not allowed; give a {kind}, 0 or more")
    return float(amount)


def durations_in(value) -> bool:
    """Whether a window argument (a number or duration, a mapping of levels or
    a Series) is given in durations; refuses a mix of durations and numbers,
    whose numbers would have no unit."""
    if isinstance(value, pd.Series):
        amounts = value.tolist()
    elif isinstance(value, Mapping) and len(value) == 1 and isinstance(
            levels := next(iter(value.values())), Mapping):
        amounts = list(levels.values())
    else:
        amounts = [value]
    kinds = {is_duration(amount) for amount in amounts}
    if len(kinds) > 1:
        raise ValueError("window: some levels are given as durations and some as numbers; give "
                         "every window as a duration (pd.Timedelta('20s')) or every one as a number")
    return kinds == {True}


def by_level(value, argument: str) -> float | ByLevel:
    """A window or weight argument: one number for every line, a mapping
    ``{column: {level: value}}`` or a pandas Series indexed by levels (index
    named after the column; a MultiIndex for combinations of columns)."""
    if isinstance(value, pd.Series):
        return series_by_level(value, argument)
    if isinstance(value, pd.DataFrame):
        raise TypeError(f"{argument}: a table of levels and values goes in as a Series indexed by "
                        f"the levels, e.g. table.set_index('modality')[{argument!r}]")
    if isinstance(value, Mapping):
        if len(value) != 1:
            raise ValueError(f"{argument}: a mapping names one context column, as "
                             f"{{'modality': {{'voice': 20, 'chat': 60}}}}; for combinations of "
                             "columns give a pandas Series with a MultiIndex named after them")
        (column, levels), = value.items()
        if not isinstance(levels, Mapping):
            raise TypeError(f"{argument}: the levels of column {column!r} must be a mapping "
                            f"{{level: value}}, got {type(levels).__name__}")
        series = pd.Series(list(levels.values()), index=pd.Index(list(levels.keys()), name=column),
                           dtype=object)
        return series_by_level(series, argument)
    return checked_amount(value, argument)


def series_by_level(series: pd.Series, argument: str) -> ByLevel:
    columns = tuple(series.index.names)
    if any(name is None for name in columns):
        raise ValueError(f"{argument}: name the index of the Series after its context "
                         "column(s), e.g. series.rename_axis('modality')")
    if not series.index.is_unique:
        repeated = series.index[series.index.duplicated()][0]
        raise ValueError(f"{argument}: level {repeated!r} is given twice; give each level once")
    amounts = np.array([checked_amount(amount, argument, f" for level {label!r}")
                        for label, amount in series.items()], dtype=np.float64)
    if isinstance(series.index, pd.MultiIndex):
        # Each level's position along its axis: the index's own codes, unless
        # a level is missing (NaN), which is kept as a level to be refused by
        # name when the levels are checked against the lines.
        index = series.index.remove_unused_levels()
        if min(int(c.min(initial=0)) for c in index.codes) >= 0:
            codes, levels = tuple(index.codes), index.levels
        else:
            codes, levels = zip(*(pd.factorize(series.index.get_level_values(i),
                                               use_na_sentinel=False) for i in range(len(columns))))
        levels = tuple(pd.Index(level, name=name) for level, name in zip(levels, columns))
        values = np.full([len(level) for level in levels], np.nan)
        values[codes] = amounts
        missing = np.flatnonzero(np.isnan(values))
        if len(missing):
            raise ValueError(f"{argument}: no value for the levels "
                             f"{shown(pd.MultiIndex.from_product(levels)[missing[0]])} of the columns "
                             f"{list(columns)!r}; give one for every combination")
    else:
        levels = (pd.Index(series.index, name=columns[0]),)
        values = amounts
    return ByLevel(columns, levels, values)


@dataclass(frozen=True)
class Tensor:
    """The module's tensor arguments, and the context columns whose levels
    give the lookup's columns (in axis order)."""

    tensor: np.ndarray
    dims: list[int]
    dims_sender: list[int]
    dims_receiver: list[int]
    dims_mode: list[int]
    columns: tuple[Hashable, ...]
    levels: tuple[pd.Index, ...]

    def module_arguments(self) -> tuple:
        return (self.tensor, self.dims, self.dims_sender, self.dims_receiver, self.dims_mode)

    def context_lookup(self, data: pd.DataFrame, factorized: dict | None = None) -> np.ndarray:
        """Each line's level position along each context axis, in the rows of
        ``data`` (one all-zero column for a single-cell general tensor).
        ``factorized`` holds columns already factorised by ``factorize_column``,
        so that they are not hashed again."""
        factorized = factorized or {}
        lookup = np.zeros((len(data), len(self.dims) - 1 if len(self.dims) > 1 else 0),
                          dtype=np.int32)
        for axis, (column, levels) in enumerate(zip(self.columns, self.levels)):
            found = factorized.get(column) or factorize_column(data[column])
            if levels.equals(found.coded):  # levels in the order of the codes
                lookup[:, axis] = found.codes
            else:
                lookup[:, axis] = levels.get_indexer(found.coded).astype(np.int32)[found.codes]
        return lookup


@dataclass(frozen=True)
class Factorized:
    """A context column's distinct values (missing ones included), and each
    row's code: its value is ``coded[codes[row]]``."""

    values: pd.Index
    codes: np.ndarray
    coded: pd.Index


# Whole-number columns whose values span at most this many numbers are
# factorised by counting instead of hashing.
COUNTED_SPAN = 1 << 16


def factorize_column(column: pd.Series) -> Factorized:
    """The distinct values of a column and each row's code: whole numbers of a
    small span are coded by their offset from the smallest and listed in
    ascending order; other values in order of appearance."""
    values = column.to_numpy() if isinstance(column.dtype, np.dtype) else None
    if values is not None and values.dtype.kind in "iu" and len(values):
        counted = span_offsets(values, COUNTED_SPAN)
        if counted is not None:
            offsets, low, present = counted
            span = values_from_offsets(np.arange(len(present)), low, values.dtype)
            return Factorized(pd.Index(span[present]), offsets, pd.Index(span))
    codes, distinct = pd.factorize(column, use_na_sentinel=False)
    return Factorized(pd.Index(distinct), codes, pd.Index(distinct))


def is_whole(value: float) -> bool:
    return math.isfinite(value) and value == math.floor(value) and value < INT32_LIMIT


def build_tensor(window, line_weight, receiver, columns, levels_of, missing_rows=None) -> Tensor:
    """The tensor, dims and receiver axes from windows and weights by level.

    ``columns`` are the log's columns and ``levels_of(names)`` gives the
    distinct values (missing ones included) of those columns over the whole
    log; ``missing_rows(column)``, where given, names the rows of a column
    without a level. One window and one weight in whole numbers make the
    module's two-cell default tensor; a fraction or an infinite window needs
    the general form, since the default tensor truncates both to whole
    numbers.
    """
    given = {"window": by_level(window, "window"),
             "line_weight": by_level(line_weight, "line_weight")}
    receiver = column_names(receiver, "receiver", allow_empty=True)
    named = [amount for amount in given.values() if isinstance(amount, ByLevel)]
    for argument, amount in given.items():
        if isinstance(amount, ByLevel):
            require_columns(columns, amount.columns, argument)
    present = levels_of(list(dict.fromkeys(c for amount in named for c in amount.columns)))
    axes: dict[Hashable, pd.Index] = {}
    for argument, amount in given.items():
        if isinstance(amount, ByLevel):
            for column, levels in zip(amount.columns, amount.levels):
                if not (column in axes and levels.equals(axes[column])):  # checked already
                    check_levels(column, present[column], levels, argument, missing_rows)
                axes.setdefault(column, levels)
    require_columns(columns, receiver, "receiver")
    for column in receiver:
        if column not in axes:
            raise ValueError(f"receiver: column {column!r} sets no window or weight; give its "
                             "levels in window= or line_weight=, or leave it out")
    if not axes:
        weight, width = given["line_weight"], given["window"]
        if is_whole(weight) and is_whole(width):
            return Tensor(np.array([weight, width]), [2], [], [], [], (), ())
    names = tuple(axes)
    shape = [len(levels) for levels in axes.values()] or [1]
    grid = np.zeros(shape + [2], order="F")
    grid[..., 0] = spread(given["line_weight"], names, axes)
    grid[..., 1] = spread(given["window"], names, axes)
    receiver_axes = [names.index(c) for c in receiver]
    return Tensor(grid.ravel(order="F"), list(grid.shape),
                  [a for a in range(len(shape)) if a not in receiver_axes], receiver_axes, [],
                  names, tuple(axes.values()))


def check_levels(column: Hashable, present: pd.Index, levels: pd.Index, argument: str,
                 missing_rows: Callable[[Hashable], str] | None = None) -> None:
    """The levels given are exactly the levels the lines have.
    ``missing_rows(column)`` names the rows without a level, where known."""
    if present.hasnans:
        rows = f" in {missing_rows(column)}" if missing_rows else ""
        raise ValueError(f"{argument}: column {column!r} has missing values{rows}; fill them "
                         "with a level that has a value")
    unknown = levels[~levels.isin(present)]
    if len(unknown):
        level = unknown[0]
        as_typed = [value for value in present if str(value) == str(level)]
        fix = (f"give it as {shown(as_typed[0])}, the column's value, not as {shown(level)}"
               if as_typed else "check the spelling")
        raise ValueError(f"{argument}: no line has level {shown(level)} of column {column!r} "
                         f"(its levels are {some_of(present)}); {fix}")
    missing = present[~present.isin(levels)]
    if len(missing):
        raise ValueError(f"{argument}: no value for level {shown(missing[0])} of column "
                         f"{column!r}; give one for every level")


def spread(amount: float | ByLevel, names: tuple, axes: dict[Hashable, pd.Index]) -> np.ndarray | float:
    """A window or weight over the whole grid of the tensor's axes (each
    column's levels in the axis order, other axes broadcast)."""
    if not isinstance(amount, ByLevel):
        return amount
    values = amount.values
    for i, (column, levels) in enumerate(zip(amount.columns, amount.levels)):
        values = np.take(values, levels.get_indexer(axes[column]), axis=i)
    values = np.transpose(values, [amount.columns.index(c) for c in names if c in amount.columns])
    return values.reshape([len(axes[c]) if c in amount.columns else 1 for c in names])


class Exponential:
    """Exponential decay: a line at distance d (in lines, or in the units of
    the time column) weighs 0.5 ** (d / half_life). A half-life given as a
    duration counts in seconds, for a time column of date-times or
    durations."""

    def __init__(self, half_life: float | Duration):
        self.in_durations = is_duration(half_life)
        amount = in_seconds(half_life)
        if not (is_number(amount) and 0 < amount < math.inf):
            raise ValueError(f"half_life: {half_life!r} is not allowed; give a positive finite "
                             "number, or a positive duration such as pd.Timedelta('30s')")
        self.half_life = float(amount)

    def __call__(self, distances: np.ndarray) -> np.ndarray:
        return np.exp2(-distances / self.half_life)

    def __repr__(self) -> str:
        return f"exponential(half_life={self.half_life:g})"


def exponential(half_life: float | Duration) -> Exponential:
    """Exponential decay with the given half-life, for ``accumulate(decay=...)``:
    a number in lines or in the units of the time column, or a duration
    (``pd.Timedelta("30s")``) for a time column of date-times or durations.

    >>> exponential(2)(np.array([4.0, 2.0, 0.0]))
    array([0.25, 0.5 , 1.  ])
    """
    return Exponential(half_life)


class RowDecay:
    """The module's per-row decay callable over one conversation: hands the
    user's decay the distance from the response line to each earlier line and
    itself (in lines, or in time units when the conversation has times)."""

    def __init__(self, decay: Callable[[np.ndarray], np.ndarray], times: np.ndarray | None):
        self.decay = decay
        self.times = times
        # The built-in decay returns finite float64 weights, one per distance,
        # for the finite distances (0 or more) of times in order: its weights
        # need no checks, which cost a third of a study with decay.
        self.checked = type(decay) is not Exponential

    def __call__(self, row: int, ground: np.ndarray) -> np.ndarray:
        if self.times is None:
            distances = (row - ground).astype(np.float64)
        else:
            distances = self.times[row] - self.times[ground]
        returned = self.decay(distances)
        if not self.checked:
            return returned
        try:
            weights = None if returned is None else np.asarray(returned, dtype=np.float64)
        except (TypeError, ValueError):
            weights = None
        if weights is None:
            raise TypeError(f"decay: returned {returned!r:.60} for "
                            f"{counted(len(distances), 'distance')}; return one number per "
                            "distance")
        if weights.shape != distances.shape:
            raise ValueError(f"decay: returned weights of shape {weights.shape} for "
                             f"{counted(len(distances), 'distance')}; return one weight per "
                             "distance")
        if not (finite := np.isfinite(weights)).all():
            d = int(np.argmin(finite))
            # The last distance, 0, is the response line's own: its weight is
            # not used, but a NaN there would poison the line's ground.
            own = (" (the response line's own, whose weight is not used)"
                   if d == len(weights) - 1 else "")
            raise ValueError(f"decay: returned {weights[d]:g} for distance {distances[d]:g}{own}; "
                             "return finite weights")
        if len(weights) and weights.min() < 0:
            # A window or line weight below 0 is refused too: a line cannot
            # count less than not at all.
            d = int(np.argmin(weights))
            raise ValueError(f"decay: returned {weights[d]:g} for distance {distances[d]:g}; "
                             "return weights of 0 or more")
        if weights[-1] > 1.0:
            # The module adds the response line's own term to the ground and
            # takes it off again: a large weight there (1e18 from
            # (d + 1e-9) ** -2) would round the earlier lines' weights away.
            # The weight is not used, so it becomes 0, in a copy of our own.
            weights = weights.copy()
            weights[-1] = 0.0
            return weights
        # The module takes only writable arrays (pandas 3 hands out read-only
        # ones, as the values of a Series returned as weights).
        return np.require(weights, requirements=["C_CONTIGUOUS", "WRITEABLE"])
