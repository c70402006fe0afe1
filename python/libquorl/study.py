"""``accumulate``: every unit's networks of a coded discourse log in one call."""

from __future__ import annotations

import os
from collections.abc import Callable, Hashable
from dataclasses import dataclass
from functools import cached_property

import numpy as np
import pandas as pd
import _libquorl

from ._engine import (Arrays, Lines, Options, UnitSums, arrange, decay_blocks, group_units,
                      positions_within, run_conversations, tensor_blocks, usable_cores)
from ._input import (NS_PER_SECOND, as_written, check_no_missing, check_unique_index, code_columns,
                     column_names, counted, group_numbers, is_count, one_name, read_log,
                     require_columns, row_list, shown, time_values)
from .ground import (Exponential, Tensor, build_tensor, durations_in, exponential,
                     factorize_column)
from .labels import pair_labels
from .results import Networks

__all__ = ["accumulate"]


def accumulate(data, *, units, conversation, codes, window=None, time=None, line_weight=1.0,
               receiver=None, decay=None, ordered=False, weight=None, misses=False,
               diagonal=False, per_line=False, jobs=None, progress=None,
               partitioned=False) -> Networks:
    """Every unit's networks of a coded discourse log.

    Parameters
    ----------
    data : DataFrame, path of a .csv, .tsv, .xlsx or .parquet file or of a
           folder of Parquet files, or dask DataFrame
        One row per line, in the order the lines occurred within each
        conversation. A CSV file may be separated by commas, semicolons (with
        decimal commas, as spreadsheets write them) or tabs; its empty cells
        and pandas' words for missing values ("NA", "null", "None", ...)
        are missing. Of a workbook (which needs openpyxl), the first sheet is
        read.
    units : column name or list of names
        A unit is a distinct combination of their values; its lines are its
        response lines. A line with a missing unit value belongs to no unit
        but is still ground for the lines after it.
    conversation : column name or list of names
        Lines of different conversations never connect. Line positions and
        times count within each conversation.
    codes : list of column names
        The code columns, in the order that defines the code indices. Numbers,
        bools, nullable integers and numeric categoricals are accepted;
        missing values are not.
    window : number, duration, mapping or pandas Series
        How far back a line's ground reaches, in lines (no ``time``) or in the
        units of the ``time`` column; for date-times or durations, in seconds
        or as a duration (``pd.Timedelta("20s")``). A line k before line i is
        ground when ``time[k] + window > time[i]``, so ``window=4`` without
        ``time`` is the line itself and the 3 lines before it. Windows may
        depend on the earlier line's level of a context column, given as
        ``{column: {level: window}}`` or as a Series whose index is named
        after the column (a MultiIndex for combinations of columns); every
        level of the column needs a value.
    time : column name, optional
        Time stamps: numbers, or date-times or durations, which count in
        seconds from the first line of each conversation; as text (from a
        CSV file), ISO 8601 date-times or durations such as "01:02:05.5" are
        read as such. They must not decrease within a conversation.
    line_weight : number, mapping or pandas Series
        The weight of each line, by level like ``window`` (default 1). An
        earlier line's codes count in the ground with its weight; the
        co-occurrences within the response line itself count with the whole
        part of its weight (2.7 counts as 2, 0.5 as 0).
    receiver : column name or list of names
        Context columns whose level is taken from the response line instead
        of the earlier line when looking up a window or weight.
    decay : callable, instead of ``window``
        Every earlier line of the conversation is ground, weighted by
        ``decay(distances)``: it receives the distance from the response line
        to each earlier line and to itself (the last entry, 0), in lines or
        in time units (seconds for date-times and durations), and returns one
        weight per distance. ``exponential(h)`` is a half-life decay (``h``
        may be a duration, like a window). The weighted counts then go
        through ``weight``, by default "product", which keeps them as they
        are ("binary" would count a line once wherever a connection is
        positive, however little it weighs, and is refused for unordered
        networks).
        A unit's lines in a conversation give what the module's
        ``accumulate_unit_with_rows`` gives for them (like a window, and
        unlike ``accumulate_unit``, it counts the co-occurrences of a
        conversation's first line).
    ordered : bool
        Directed networks ("Claim -> Evidence", ground -> response) instead of
        unordered pairs.
    weight : "binary", "product", "sqrt" or "log1p"
        How each line's counts are weighted before they are summed:
        "binary" (the default, "product" with ``decay``) counts the lines in
        which a pair connects (unordered).
    misses : bool
        Also count missed co-occurrences (a ground code whose response code is
        absent); not with ``decay``.
    diagonal : bool
        Unordered networks also get each code's pair with itself ("A & A").
    per_line : bool
        Also return each response line's raw connections in
        ``line_connections`` (not for a dask DataFrame).
    jobs : int
        Threads over which the conversations are spread; by default the cores
        this process may use, each thread then started on a core of its own.
        Results are identical whatever ``jobs`` is. A dask DataFrame runs on
        the workers of the active client instead.
    progress : bool or None
        A tqdm progress bar over the lines (None: only on a terminal); not
        for a dask DataFrame, whose progress the dask dashboard shows.
    partitioned : bool
        For a dask DataFrame: True when each conversation already lies within
        one partition (for example Parquet files partitioned by conversation);
        otherwise the lines are regrouped by conversation first.

    Returns
    -------
    Networks
        Tables ``connections``, ``self_connections``, ``misses``,
        ``self_misses``, ``line_connections`` and ``units`` (see
        :class:`Networks`). A unit's networks are the sum of the module's
        ``accumulate_unit_networks`` results (with ``decay``, of
        ``accumulate_unit_with_rows``, finalised by ``weight``) over its
        conversations, added in the sorted order of the conversation values.

    Examples
    --------
    Each speaker as a unit, a line and the 3 lines before it:

    >>> nets = accumulate("data/sample_discourse.csv", units="speaker",   # doctest: +SKIP
    ...                   conversation="conversation",
    ...                   codes=["Question", "Claim", "Evidence"], window=4)
    >>> nets.connections.loc["Lee", "Question & Claim"]                   # doctest: +SKIP

    An earlier spoken line stays in reach for 20 s, a chat line for 60 s:

    >>> accumulate(log, units="speaker", conversation="conversation",    # doctest: +SKIP
    ...            codes=codes, time="time",
    ...            window={"modality": {"voice": 20, "chat": 60}})

    Windows by role and modality together, as a labelled table:

    >>> windows = pd.Series([20, 60, 30, 90], index=pd.MultiIndex.from_product(  # doctest: +SKIP
    ...     [["student", "teacher"], ["voice", "chat"]], names=["role", "modality"]))
    >>> accumulate(log, ..., time="time", window=windows)                # doctest: +SKIP
    """
    ordered = flag(ordered, "ordered")
    options = Options(ordered, weight_model(weight, decay is not None, ordered),
                      flag(misses, "misses"), flag(diagonal, "diagonal"), flag(per_line, "per_line"))
    arguments = dict(units=units, conversation=conversation, codes=codes, window=window, time=time,
                     line_weight=line_weight, receiver=receiver, decay=decay, options=options)
    jobs = checked_jobs(jobs)
    if progress is not None:
        progress = flag(progress, "progress")
    if is_dask(data):
        from ._dask import accumulate_dask
        return accumulate_dask(data, arguments, partitioned=flag(partitioned, "partitioned"))
    frame = read_log(data)
    check_has_lines(frame)
    check_unique_index(frame)
    # Column names as a plain list: they are looked up a few times, and text
    # indexes iterate slowly.
    # Context columns are factorised once: their distinct values check the
    # levels, and their codes give the context lookup.
    factorized = {}

    def levels_of(names):
        factorized.update((n, factorize_column(frame[n])) for n in names)
        return {n: factorized[n].values for n in names}

    def missing_rows(name):
        return row_list(frame.index[frame[name].isna().to_numpy()])

    study = plan(frame.columns.tolist(), levels_of, **arguments, missing_rows=missing_rows)
    prepared = prepare(frame, study, factorized)
    n_units = len(prepared.unit_labels)
    if n_units == 0:
        raise ValueError(f"units: no line has a value in {study.units!r}; the study has no unit")
    answering = prepared.unit_of_row >= 0
    line_rank = prepared.lines.sorted(np.cumsum(answering) - 1) if options.per_line else None
    grouping = group_units(prepared.lines, n_units, line_rank)
    sums = UnitSums(n_units, study.widths(), int(answering.sum()) if options.per_line else None)
    for block, later in run_conversations(study.compute(prepared.arrays), sums, grouping,
                                          prepared.arrays, jobs, progress_bar(progress, len(frame))):
        sums.add_later(block, later)
    line_table = (pd.DataFrame(sums.lines, index=frame.index[answering], columns=study.labels,
                               copy=False)
                  if options.per_line else None)
    return networks(study, prepared.unit_labels, sums.tables,
                    grouping.lines_per_unit, sums.conversations, line_table)


@dataclass(frozen=True)
class Study:
    """The checked arguments of a study, which do not depend on the lines."""

    units: list[Hashable]
    conversation: list[Hashable]
    codes: list[Hashable]
    time: Hashable | None
    tensor: Tensor | None
    decay: Callable | None
    options: Options
    # The argument given as a duration ("window" or "decay"), which needs a
    # time column of date-times or durations.
    durations: str | None = None

    def compute(self, arrays: Arrays) -> Callable:
        """The computation of a block's groups (see ``tensor_blocks``)."""
        if self.decay is not None:
            return decay_blocks(self.decay, self.options, arrays)
        return tensor_blocks(self.tensor, self.options, arrays)

    @cached_property
    def labels(self) -> pd.Index:
        """The connection columns' labels, built once for every table."""
        return pd.Index(pair_labels(self.codes, self.options.ordered, self.options.diagonal))

    def widths(self) -> dict[str, int]:
        widths = {"connection_counts": len(self.labels), "self_connection_counts": len(self.codes)}
        if self.options.misses:
            widths |= {"miss_counts": widths["connection_counts"], "self_miss_counts": len(self.codes)}
        return widths


def plan(columns, levels_of, *, units, conversation, codes, window, time, line_weight, receiver,
         decay, options: Options, missing_rows=None) -> Study:
    """Checks every argument against the log's columns (``levels_of(names)``
    gives the distinct values of context columns; ``missing_rows(column)``,
    where given, names a context column's rows without a value)."""
    units = column_names(units, "units")
    conversation = column_names(conversation, "conversation")
    codes = column_names(codes, "codes")
    for argument, names in (("units", units), ("conversation", conversation), ("codes", codes)):
        require_columns(columns, names, argument)
    for name in codes:
        if name in units or name in conversation:
            raise ValueError(f"codes: column {name!r} is also a unit or conversation column; "
                             "leave it out of codes")
    if time is not None:
        require_columns(columns, [one_name(time, "time")], "time")
        if time in codes:
            raise ValueError(f"codes: column {time!r} is the time column; leave it out of codes")
    if len(codes) < 2 and not (options.ordered or options.diagonal):
        raise ValueError("codes: one code makes no unordered pair; give at least two codes, "
                         "or ordered=True or diagonal=True")
    durations = in_durations(window, decay, time)
    if decay is None:
        if window is None:
            raise ValueError("window: give how far back a line's ground reaches (window=4 for the "
                             "line and the 3 lines before it), or a decay= instead")
        tensor = build_tensor(window, line_weight, receiver, columns, levels_of, missing_rows)
        return Study(units, conversation, codes, time, tensor, None, options, durations)
    if not callable(decay):
        raise TypeError(f"decay: expected a callable of the distances (e.g. exponential(3)), "
                        f"got {type(decay).__name__}")
    if decay is exponential or decay is Exponential:
        # Called with the distances, it would read them as a half-life.
        raise TypeError("decay: give exponential with its half-life, e.g. decay=exponential(3), "
                        "not exponential itself")
    given = {"window": window is not None, "receiver": receiver is not None,
             "line_weight": not (isinstance(line_weight, (int, float)) and line_weight == 1),
             "misses": options.misses}
    unused = [name for name, used in given.items() if used]
    if unused:
        raise ValueError(f"{unused[0]}: not used with decay=, which weighs every earlier line; "
                         f"leave out {unused[0]} or decay")
    return Study(units, conversation, codes, time, None, decay, options, durations)


def in_durations(window, decay, time) -> str | None:
    """The argument given as a duration, if any: it counts in seconds, so it
    needs a time column."""
    if window is not None and durations_in(window):
        given = "window"
    elif isinstance(decay, Exponential) and decay.in_durations:
        given = "decay"
    else:
        return None
    if time is None:
        raise ValueError(f"{given}: a duration needs time stamps; name a column of date-times or "
                         f"durations in time=, or give {DURATION_OF[given]} in lines")
    return given


# What a duration gives, by argument, for the errors.
DURATION_OF = {"window": "the window", "decay": "the half-life"}


@dataclass
class Prepared:
    """A log's lines arranged by conversation, with the module's arrays."""

    lines: Lines
    arrays: Arrays
    conversation_labels: pd.Index
    unit_labels: pd.Index
    unit_of_row: np.ndarray


def prepare(frame: pd.DataFrame, study: Study, factorized: dict | None = None) -> Prepared:
    """Groups the lines (vectorised: group numbers, one stable sort) and
    converts the columns into the module's arrays (times and context lookup
    in sorted-line order; the code columns are gathered block by block).
    ``factorized`` holds context columns already factorised; ``frame`` has
    lines (its callers check)."""
    check_no_missing(frame, study.conversation, "conversation")
    conv, conv_labels = group_numbers(frame, study.conversation)
    unit, unit_labels = group_numbers(frame, study.units)
    for labels, argument in ((conv_labels, "conversation"), (unit_labels, "units")):
        check_written_apart(labels, argument)
    lines = arrange(conv, unit, len(conv_labels))
    codes = code_columns(frame, study.codes)
    if study.time is None:
        times = positions_within(lines).astype(np.float64)
    else:
        stamps, ticks = time_values(frame[study.time])
        times = lines.sorted(stamps)
        if ticks is not None:
            # Ticks from each conversation's first line, exact, then in seconds
            # for date-times and durations or in the column's own unit.
            first = np.repeat(times[lines.bounds[:-1]], np.diff(lines.bounds))
            times = (times - first) / ticks
        if study.durations and ticks != NS_PER_SECOND:
            raise ValueError(f"{study.durations}: a duration needs time stamps that are date-times "
                             f"or durations, but column {study.time!r} holds plain numbers, whose "
                             f"unit libquorl cannot know; give {DURATION_OF[study.durations]} as "
                             "a number in that unit")
        check_time_order(frame, study, lines, times, conv_labels)
    if study.tensor is None:
        lookup = np.zeros((len(frame), 0), dtype=np.int32)
    else:
        lookup = lines.sorted(study.tensor.context_lookup(frame, factorized))
    return Prepared(lines, Arrays(codes, lines, times, lookup, study.time is not None),
                    conv_labels, unit_labels, unit)


def check_written_apart(labels: pd.Index, argument: str) -> None:
    """Values that differ only in kind (1 and '1', as a spreadsheet may give
    them) would be two conversations or units that read alike everywhere."""
    levels = labels.remove_unused_levels().levels if isinstance(labels, pd.MultiIndex) else [labels]
    for level in levels:
        if level.dtype != object:
            continue
        as_text = level.map(written_alike)
        if as_text.has_duplicates:
            alike = level[as_text == as_text[as_text.duplicated()][0]]
            raise ValueError(f"{argument}: column {level.name!r} holds {shown(alike[0])} and "
                             f"{shown(alike[1])}, which read alike but are different values; give "
                             "every value of the column as one kind, text or numbers")


def written_alike(value) -> str:
    """A value as a spreadsheet cell shows it: 1.0 as 1."""
    if isinstance(value, (float, np.floating)) and float(value).is_integer():
        return str(int(value))
    return str(value)


def check_has_lines(frame: pd.DataFrame) -> None:
    if len(frame) == 0:
        raise ValueError("data: the log has no lines")


def check_time_order(frame, study: Study, lines: Lines, times: np.ndarray, conv_labels) -> None:
    """Times never decrease within a conversation; the module would read a
    later line as earlier without a word."""
    same = np.ones(len(times) - 1, dtype=bool)
    same[lines.bounds[1:-1] - 1] = False
    back = np.flatnonzero((np.diff(times) < 0) & same)
    if len(back):
        k = back[0]
        c = np.searchsorted(lines.bounds, k, side="right") - 1
        before, after = frame.index[lines.order[k:k + 2]].tolist()  # plain labels, not NumPy scalars
        stamps = frame[study.time].iloc[lines.order[k:k + 2]]  # as the column writes them
        stamp_before, stamp_after = map(as_written, stamps)
        n_convs = len(np.unique(np.searchsorted(lines.bounds, back, side="right")))
        raise ValueError(
            f"time: column {study.time!r} goes back in conversation {shown(conv_labels[c])}: row "
            f"{before!r} at {stamp_before}, then row {after!r} at {stamp_after} "
            f"({counted(len(back), 'such step')} in {counted(n_convs, 'conversation')}); sort the "
            f"lines of each conversation by time, e.g. "
            f"data.sort_values({[*study.conversation, study.time]!r}, kind='stable'), or check the "
            "conversation column")


def networks(study: Study, unit_labels: pd.Index, tables: dict[str, np.ndarray],
             lines_per_unit: np.ndarray, conversations_per_unit: np.ndarray,
             line_table: pd.DataFrame | None) -> Networks:
    """The labelled result tables from the summed unit networks."""
    labels, codes = study.labels, pd.Index([str(c) for c in study.codes])

    def table(key: str, columns: pd.Index) -> pd.DataFrame:
        if key not in tables:
            return pd.DataFrame(index=unit_labels)
        # The sums are the package's own: the table takes them over without a copy.
        return named(pd.DataFrame(tables[key], index=unit_labels, columns=columns, copy=False))

    def named(table: pd.DataFrame) -> pd.DataFrame:
        # The code names travel with the table and its rows, so that a
        # picture of a row knows them even where they hold " & " or " -> ".
        table.attrs["codes"] = codes.tolist()
        return table

    if line_table is None:
        line_table = pd.DataFrame(np.zeros((0, len(labels))), columns=labels)
    named(line_table)
    units = pd.DataFrame({"lines": lines_per_unit, "conversations": conversations_per_unit},
                         index=unit_labels)
    return Networks(table("connection_counts", labels), table("self_connection_counts", codes),
                    table("miss_counts", labels), table("self_miss_counts", codes),
                    line_table, units, codes.tolist(), study.options.ordered,
                    study.options.diagonal and not study.options.ordered)


def flag(value, argument: str) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{argument}: expected True or False, got {value!r}")
    return bool(value)


def weight_model(weight, with_decay: bool, ordered: bool) -> bool | str:
    """The weight model as given, or by default "binary", and "product" with
    a decay: binary counts an unordered connection once however little its
    lines weigh, which would undo the decay."""
    if weight is None:
        return "product" if with_decay else "binary"
    weight = checked_weight(weight)
    if with_decay and not ordered and (weight is True or weight == "binary"):
        raise ValueError("weight: binary weights count a connection once however far back its "
                         "line lies, so they would undo decay=; give another weight (product, "
                         "sqrt or log1p)")
    return weight


def checked_weight(weight) -> bool | str:
    """The weight model, checked by the module's own parser before any work."""
    if not isinstance(weight, (bool, str)):
        raise TypeError(f"weight: expected 'binary', 'product', 'sqrt' or 'log1p', got {weight!r}")
    try:
        _libquorl.weight_rows(np.zeros((0, 0)), weight=weight)
    except ValueError as error:
        reason = str(error)
        raise ValueError(f"weight: {reason[:1].lower()}{reason[1:]}") from None
    return weight


def checked_jobs(jobs) -> int:
    if jobs is None:
        cores = usable_cores()
        return len(cores) if cores else os.cpu_count() or 1
    if not is_count(jobs):
        raise ValueError(f"jobs: expected a whole number of threads, 1 or more, got {jobs!r}")
    return int(jobs)


def is_dask(data) -> bool:
    return type(data).__module__.startswith("dask") and hasattr(data, "map_partitions")


class Silent:
    """A progress bar that shows nothing."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def update(self, n: int = 1) -> None:
        pass


def progress_bar(progress, total: int):
    """A tqdm bar over the lines (None: only on a terminal)."""
    if progress is False:
        return Silent()
    try:
        from tqdm import tqdm
    except ImportError:
        if progress:
            raise ImportError("progress: needs tqdm (pip install tqdm)") from None
        return Silent()
    return tqdm(total=total, unit="line", desc="libquorl", leave=False,
                disable=None if progress is None else False)
