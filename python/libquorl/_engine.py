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
# Lines per block of conversations: a block gathers its code matrix from the
# columns and computes while the matrix is still in cache, and the blocks
# spread over the threads.
BLOCK_LINES = 4096


@dataclass
class Lines:
    """The lines of a log, sorted by conversation (data order within each):
    ``order[k]`` is the data position of sorted line k, conversation c holds
    sorted lines ``bounds[c]:bounds[c + 1]``, and ``unit[k]`` is the unit
    number of sorted line k (-1 for a line that is only ground)."""

    order: np.ndarray
    bounds: np.ndarray
    unit: np.ndarray
    in_data_order: bool

    def sorted(self, values: np.ndarray) -> np.ndarray:
        """Per-line values of data order in sorted-line order, writable (the
        module refuses read-only arrays, which pandas may hand out)."""
        if not self.in_data_order:
            return values[self.order]
        return values if values.flags.writeable else values.copy()


def arrange(conversation: np.ndarray, unit: np.ndarray, n_conversations: int) -> Lines:
    """Sorts lines by conversation number, keeping data order within each. A
    log already in conversation order needs no reordering of its columns."""
    counts = np.bincount(conversation, minlength=n_conversations)
    bounds = np.concatenate([[0], np.cumsum(counts)])
    if (conversation[1:] >= conversation[:-1]).all():
        return Lines(np.arange(len(conversation)), bounds, unit, True)
    order = np.argsort(conversation, kind="stable")
    return Lines(order, bounds, unit[order], False)


def positions_within(lines: Lines) -> np.ndarray:
    """Each sorted line's position within its conversation: 0, 1, 2, ..."""
    counts = np.diff(lines.bounds)
    return (np.arange(len(lines.order)) - np.repeat(lines.bounds[:-1], counts)).astype(np.float64)


@dataclass
class Conversation:
    """One conversation's units: unit ``units[j]`` answers with the lines
    ``answering[cuts[j]:cuts[j + 1]]`` (positions within the conversation,
    ascending); ``first[j]`` is true when this is the unit's first
    conversation, and with per-line results ``ranks`` holds the rows of the
    line table for the lines of ``answering``."""

    number: int
    start: int
    stop: int
    units: np.ndarray
    first: np.ndarray
    answering: np.ndarray
    cuts: np.ndarray
    ranks: np.ndarray | None

    def members(self) -> Iterator[tuple[int, bool, list[int], np.ndarray | None]]:
        """Each unit with whether it is its first conversation, its lines
        (as the module's row list) and their rows of the line table."""
        lines, cuts = self.answering.tolist(), self.cuts.tolist()
        for unit, first, a, b in zip(self.units.tolist(), self.first.tolist(), cuts, cuts[1:]):
            yield unit, first, lines[a:b], None if self.ranks is None else self.ranks[a:b]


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
    conv_of = np.repeat(np.arange(len(lines.bounds) - 1), np.diff(lines.bounds))[answering]
    key = conv_of * np.int64(max(n_units, 1)) + lines.unit[answering]
    by_key = np.argsort(key, kind="stable")
    answering, key, conv_of = answering[by_key], key[by_key], conv_of[by_key]
    starts = np.flatnonzero(np.diff(key, prepend=-1))  # keys are never negative
    local = answering - lines.bounds[conv_of]
    ranks = None if line_rank is None else line_rank[answering]
    group_conv, group_unit = conv_of[starts], lines.unit[answering[starts]]
    first = np.zeros(len(starts), dtype=bool)
    first[np.unique(group_unit, return_index=True)[1]] = True
    # Conversation c holds groups per_conv[c]:per_conv[c + 1] and lines
    # edges[per_conv[c]]:edges[per_conv[c + 1]] of the grouped lines.
    per_conv = np.searchsorted(group_conv, np.arange(len(lines.bounds))).tolist()
    edges = np.append(starts, len(key))
    bounds = lines.bounds.tolist()
    out = []
    for c in np.flatnonzero(np.diff(per_conv)).tolist():
        a, b = per_conv[c], per_conv[c + 1]
        lo, hi = edges[a], edges[b]
        out.append(Conversation(c, bounds[c], bounds[c + 1], group_unit[a:b], first[a:b],
                                local[lo:hi], edges[a:b + 1] - lo,
                                None if ranks is None else ranks[lo:hi]))
    return Grouping(out, np.bincount(lines.unit[lines.unit >= 0], minlength=n_units),
                    np.bincount(group_unit, minlength=n_units))


@dataclass
class Arrays:
    """The module's inputs for the whole log: the code columns in data order
    (``lines`` says where each sorted line lies in them), and times and
    context lookup in sorted-line order."""

    columns: list[np.ndarray]
    lines: Lines
    times: np.ndarray
    lookup: np.ndarray
    has_times: bool

    def codes(self, start: int, stop: int) -> np.ndarray:
        """Sorted lines ``start:stop`` of the code columns as one row-major
        matrix. A run of lines in data order is copied as a slice."""
        if self.lines.in_data_order:
            rows = slice(start, stop)
        else:
            rows = self.lines.order[start:stop]
            if len(rows) and rows[-1] - rows[0] == len(rows) - 1 and (np.diff(rows) == 1).all():
                rows = slice(int(rows[0]), int(rows[0]) + len(rows))
        out = np.empty((stop - start, len(self.columns)))
        for j, column in enumerate(self.columns):
            out[:, j] = column[rows]
        return out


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

    def take(self, unit: int, first: bool, result: dict, later: list,
             line_rows: np.ndarray | None) -> None:
        """A unit's networks in one conversation: stored now when it is the
        unit's first conversation (rows of different units never overlap, so
        threads may store at once), otherwise kept in ``later`` to be added in
        order."""
        if first:
            for key, table in self.tables.items():
                table[unit] = result[key]
        else:
            later.append((unit, result))
        if line_rows is not None:
            self.lines[line_rows] = result[LINE_KEY]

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

    def run(conversation: Conversation, codes: np.ndarray, arrays: Arrays) -> list:
        s, e = conversation.start, conversation.stop
        times, lookup = arrays.times[s:e], arrays.lookup[s:e]
        later = []
        for unit, first, rows, line_rows in conversation.members():
            sums.take(unit, first, _libquorl.accumulate_unit_networks(
                *head, lookup, rows, codes, times, **keywords), later, line_rows)
        return later

    return run


def decay_runner(decay: Callable, options: Options, sums: UnitSums) -> Callable:
    """Computes a conversation's units with ``accumulate_unit_with_rows``:
    every earlier line is ground, weighted by ``decay``; the per-line directed
    counts are finalised as the tensor pipeline finalises its own."""
    ordered, weight, diagonal = options.ordered, options.weight, options.diagonal

    def run(conversation: Conversation, codes: np.ndarray, arrays: Arrays) -> list:
        p = codes.shape[1]
        times = arrays.times[conversation.start:conversation.stop]
        row_decay = RowDecay(decay, times if arrays.has_times else None)
        later = []
        for unit, first, rows, line_rows in conversation.members():
            directed = _libquorl.accumulate_unit_with_rows(codes, rows, row_decay,
                                                           ordered=True)["row_networks"]
            result = {"connection_counts": _libquorl.aggregate_row_connections(
                          directed, p, ordered, weight, diagonal),
                      "self_connection_counts": _libquorl.aggregate_self_connections(
                          directed, p, ordered, weight)}
            if options.per_line:
                result[LINE_KEY] = _libquorl.finalize_row_connections(directed, p, ordered,
                                                                      "product", diagonal)
            sums.take(unit, first, result, later, line_rows)
        return later

    return run


def blocks(todo: list[Conversation]) -> list[list[Conversation]]:
    """Consecutive conversations in blocks of about ``BLOCK_LINES`` lines."""
    out, block, size = [], [], 0
    for conversation in todo:
        block.append(conversation)
        size += conversation.stop - conversation.start
        if size >= BLOCK_LINES:
            out.append(block)
            block, size = [], 0
    return out + [block] if block else out


def run_conversations(run: Callable, todo: list[Conversation], arrays: Arrays, jobs: int,
                      progress) -> Iterator[list]:
    """What each conversation leaves to add, in the order of ``todo`` whatever
    ``jobs`` is. Conversations run in blocks, each gathering its own code
    matrix; with several jobs the blocks run on a thread pool (NumPy and the
    module release the interpreter lock while they copy and compute)."""

    def run_block(block: list[Conversation]) -> list[list]:
        start = block[0].start
        codes = arrays.codes(start, block[-1].stop)
        return [run(c, codes[c.start - start:c.stop - start], arrays) for c in block]

    todo = blocks(todo)
    with progress:
        if jobs <= 1 or len(todo) <= 1:
            for block in todo:
                yield from run_block(block)
                progress.update(block[-1].stop - block[0].start)
            return
        with ThreadPoolExecutor(max_workers=jobs, thread_name_prefix="libquorl") as pool:
            try:
                for block, laters in zip(todo, pool.map(run_block, todo)):
                    yield from laters
                    progress.update(block[-1].stop - block[0].start)
            except BaseException:
                # A failed conversation fails the study: the rest need not run.
                pool.shutdown(cancel_futures=True)
                raise
