"""Running the module over a whole log: lines arranged by conversation, one
module call per unit and conversation, conversations spread over threads,
and unit networks summed over conversations in a fixed order."""

from __future__ import annotations

from collections.abc import Callable, Iterator
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

import numpy as np
import _libquorl

from .ground import RowDecay, Tensor

LINE_KEY = "row_connection_counts"


@dataclass
class Lines:
    """The lines of a log, sorted by conversation (data order within each):
    ``order[k]`` is the data position of sorted line k, conversation c holds
    sorted lines ``bounds[c]:bounds[c + 1]``, and ``unit[k]`` is the unit
    number of sorted line k (-1 for a line that is only ground)."""

    order: np.ndarray
    bounds: np.ndarray
    unit: np.ndarray


def arrange(conversation: np.ndarray, unit: np.ndarray, n_conversations: int) -> Lines:
    """Sorts lines by conversation number, keeping data order within each."""
    order = np.argsort(conversation, kind="stable")
    counts = np.bincount(conversation, minlength=n_conversations)
    bounds = np.concatenate([[0], np.cumsum(counts)])
    return Lines(order, bounds, unit[order])


def positions_within(lines: Lines) -> np.ndarray:
    """Each sorted line's position within its conversation: 0, 1, 2, ..."""
    counts = np.diff(lines.bounds)
    return (np.arange(len(lines.order)) - np.repeat(lines.bounds[:-1], counts)).astype(np.float64)


@dataclass
class Conversation:
    """One conversation's units: ``units[j]`` answers with the lines
    ``rows[j]`` (positions within the conversation, ascending); ``first[j]``
    is true when this is the unit's first conversation, and with per-line
    results ``line_rows[j]`` are the rows of the line table for its lines."""

    number: int
    start: int
    stop: int
    units: np.ndarray
    rows: list[list[int]]
    first: np.ndarray
    line_rows: list[np.ndarray] | None


@dataclass
class Grouping:
    """Every conversation with its units, and each unit's number of lines and
    of conversations."""

    conversations: list[Conversation]
    lines_per_unit: np.ndarray
    conversations_per_unit: np.ndarray


def group_units(lines: Lines, n_units: int, line_rank: np.ndarray | None) -> Grouping:
    """Groups the response lines by (conversation, unit) with one stable sort
    of their keys for the whole log. ``line_rank[k]`` is the line-table row of
    sorted line k when per-line results are wanted."""
    answering = np.flatnonzero(lines.unit >= 0)
    conv_of = np.searchsorted(lines.bounds, answering, side="right") - 1
    key = conv_of * np.int64(max(n_units, 1)) + lines.unit[answering]
    by_key = np.argsort(key, kind="stable")
    answering, key, conv_of = answering[by_key], key[by_key], conv_of[by_key]
    starts = np.flatnonzero(np.diff(key, prepend=-1))  # keys are never negative
    ends = np.append(starts[1:], len(key))
    local = answering - lines.bounds[conv_of]
    group_conv, group_unit = conv_of[starts], lines.unit[answering[starts]]
    first = np.zeros(len(starts), dtype=bool)
    first[np.unique(group_unit, return_index=True)[1]] = True
    per_conv = np.searchsorted(group_conv, np.arange(len(lines.bounds)))
    out = []
    for c in np.flatnonzero(np.diff(per_conv)):
        a, b = per_conv[c], per_conv[c + 1]
        spans = list(zip(starts[a:b], ends[a:b]))
        out.append(Conversation(int(c), int(lines.bounds[c]), int(lines.bounds[c + 1]),
                                group_unit[a:b], [local[i:j].tolist() for i, j in spans], first[a:b],
                                None if line_rank is None
                                else [line_rank[answering[i:j]] for i, j in spans]))
    return Grouping(out, np.bincount(lines.unit[lines.unit >= 0], minlength=n_units),
                    np.bincount(group_unit, minlength=n_units))


@dataclass
class Arrays:
    """The module's inputs for the whole log, in sorted-line order; each
    conversation's slice is a C-contiguous view."""

    codes: np.ndarray
    times: np.ndarray
    lookup: np.ndarray
    has_times: bool


@dataclass(frozen=True)
class Options:
    ordered: bool
    weight: bool | str
    misses: bool
    diagonal: bool
    per_line: bool

    def module_options(self) -> dict:
        return dict(ordered=self.ordered, weight=self.weight, misses=self.misses,
                    diagonal=self.diagonal)


class UnitSums:
    """Unit networks summed over conversations, each a left fold in
    conversation order: a unit's first conversation's networks are stored as
    the module returned them, and each later one is added in turn. The rows
    of the line table are written where each line belongs."""

    def __init__(self, n_units: int, widths: dict[str, int], n_lines: int | None = None):
        self.tables = {key: np.empty((n_units, w)) for key, w in widths.items()}
        self.lines = None if n_lines is None else np.empty((n_lines, widths["connection_counts"]))

    def take(self, conversation: Conversation, k: int, result: dict, later: list) -> None:
        """Unit k of a conversation: stored now when it is the unit's first
        conversation (rows of different units never overlap, so threads may
        store at once), otherwise kept in ``later`` to be added in order."""
        unit = conversation.units[k]
        if conversation.first[k]:
            for key, table in self.tables.items():
                table[unit] = result[key]
        else:
            later.append((unit, result))
        if self.lines is not None:
            self.lines[conversation.line_rows[k]] = result[LINE_KEY]

    def add_later(self, later: list) -> None:
        for unit, result in later:
            for key, table in self.tables.items():
                table[unit] += result[key]

    def fold(self, units: np.ndarray, tables: dict[str, np.ndarray]) -> None:
        """Sums rows already in conversation order: each unit's first row is
        stored, its k-th row is added in round k."""
        by_unit = np.argsort(units, kind="stable")
        sorted_units = units[by_unit]
        starts = np.flatnonzero(np.concatenate([[True], sorted_units[1:] != sorted_units[:-1]]))
        rank = np.empty(len(units), dtype=np.int64)
        rank[by_unit] = np.arange(len(units)) - np.repeat(starts, np.diff(np.append(starts, len(units))))
        for k in range(int(rank.max(initial=-1)) + 1):
            chosen = rank == k
            for key, values in tables.items():
                if k == 0:
                    self.tables[key][units[chosen]] = values[chosen]
                else:
                    self.tables[key][units[chosen]] += values[chosen]


def tensor_runner(tensor: Tensor, options: Options, sums: UnitSums) -> Callable:
    """Computes a conversation's units with ``accumulate_unit_networks``."""
    head = tensor.module_arguments()
    keywords = options.module_options()

    def run(conversation: Conversation, arrays: Arrays) -> list:
        s, e = conversation.start, conversation.stop
        codes, times, lookup = arrays.codes[s:e], arrays.times[s:e], arrays.lookup[s:e]
        later = []
        for k, rows in enumerate(conversation.rows):
            sums.take(conversation, k, _libquorl.accumulate_unit_networks(
                *head, lookup, rows, codes, times, **keywords), later)
        return later

    return run


def decay_runner(decay: Callable, options: Options, sums: UnitSums) -> Callable:
    """Computes a conversation's units with ``accumulate_unit_with_rows``:
    every earlier line is ground, weighted by ``decay``; the per-line directed
    counts are finalised as the tensor pipeline finalises its own."""
    ordered, weight, diagonal = options.ordered, options.weight, options.diagonal

    def run(conversation: Conversation, arrays: Arrays) -> list:
        s, e = conversation.start, conversation.stop
        codes = arrays.codes[s:e]
        p = codes.shape[1]
        row_decay = RowDecay(decay, arrays.times[s:e] if arrays.has_times else None)
        later = []
        for k, rows in enumerate(conversation.rows):
            directed = _libquorl.accumulate_unit_with_rows(codes, rows, row_decay,
                                                           ordered=True)["row_networks"]
            result = {"connection_counts": _libquorl.aggregate_row_connections(
                          directed, p, ordered, weight, diagonal),
                      "self_connection_counts": _libquorl.aggregate_self_connections(
                          directed, p, ordered, weight)}
            if options.per_line:
                result[LINE_KEY] = _libquorl.finalize_row_connections(directed, p, ordered,
                                                                      "product", diagonal)
            sums.take(conversation, k, result, later)
        return later

    return run


def run_conversations(run: Callable, todo: list[Conversation], arrays: Arrays, jobs: int,
                      progress) -> Iterator[list]:
    """What each conversation leaves to add, in the order of ``todo`` whatever
    ``jobs`` is; with several jobs the conversations run on a thread pool (the
    module releases the interpreter lock while it computes)."""
    with progress:
        if jobs <= 1 or len(todo) <= 1:
            for conversation in todo:
                yield run(conversation, arrays)
                progress.update(conversation.stop - conversation.start)
            return
        with ThreadPoolExecutor(max_workers=jobs, thread_name_prefix="libquorl") as pool:
            try:
                for conversation, later in zip(todo, pool.map(lambda c: run(c, arrays), todo)):
                    yield later
                    progress.update(conversation.stop - conversation.start)
            except BaseException:
                # A failed conversation fails the study: the rest need not run.
                pool.shutdown(cancel_futures=True)
                raise
