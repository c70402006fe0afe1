"""Running the module over a whole log: lines arranged by conversation, one
module call per unit and conversation, conversations spread over threads,
and unit networks summed over conversations in a fixed order."""

from __future__ import annotations

from collections.abc import Callable, Iterator
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

import numpy as np
import _libquorl

from ._input import CodeColumns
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
class Block:
    """Groups of consecutive whole conversations, computed together: group j
    is unit ``units[j]`` answering with the lines ``rows[j]`` (positions
    within its conversation, which holds sorted lines ``starts[j]:stops[j]``).
    The conversations hold sorted lines ``start:stop``. ``first[j]`` is true
    in the unit's first conversation; with per-line results ``ranks`` holds
    the line-table rows of every group's lines, group after group."""

    start: int
    stop: int
    starts: list[int]
    stops: list[int]
    rows: list[list[int]]
    units: np.ndarray
    first: np.ndarray
    ranks: np.ndarray | None


@dataclass
class Grouping:
    """The response lines grouped by conversation and unit, in that order:
    group g is unit ``unit[g]`` in conversation ``conversation[g]``, answering
    with the lines ``rows[edges[g]:edges[g + 1]]`` (positions within the
    conversation, ascending). ``first[g]`` is true in the unit's first
    conversation; with per-line results ``ranks`` holds the line-table rows of
    the lines of ``rows``."""

    conversation: np.ndarray
    unit: np.ndarray
    first: np.ndarray
    edges: np.ndarray
    rows: np.ndarray
    ranks: np.ndarray | None
    lines_per_unit: np.ndarray
    conversations_per_unit: np.ndarray

    def blocks(self, bounds: np.ndarray) -> list[tuple[int, int]]:
        """Ranges of groups of whole conversations, about ``BLOCK_LINES``
        lines each."""
        starts = np.flatnonzero(np.diff(self.conversation, prepend=-1))
        ends = np.append(starts[1:], len(self.unit)).tolist()
        sizes = np.diff(bounds)[self.conversation[starts]].tolist()
        out, begin, size = [], 0, 0
        for end, lines in zip(ends, sizes):
            size += lines
            if size >= BLOCK_LINES:
                out.append((begin, end))
                begin, size = end, 0
        return out + [(begin, len(self.unit))] if begin < len(self.unit) else out

    def block(self, g0: int, g1: int, bounds: np.ndarray) -> Block:
        """Groups ``g0:g1`` with their row lists, ready for the module."""
        conversation = self.conversation[g0:g1]
        lo, hi = int(self.edges[g0]), int(self.edges[g1])
        flat, cuts = self.rows[lo:hi].tolist(), (self.edges[g0:g1 + 1] - lo).tolist()
        starts, stops = bounds[conversation], bounds[conversation + 1]
        return Block(int(starts[0]), int(stops[-1]), starts.tolist(), stops.tolist(),
                     [flat[a:b] for a, b in zip(cuts, cuts[1:])], self.unit[g0:g1],
                     self.first[g0:g1], None if self.ranks is None else self.ranks[lo:hi])


def group_units(lines: Lines, n_units: int, line_rank: np.ndarray | None) -> Grouping:
    """Groups the response lines by (conversation, unit) with one stable sort
    of their keys for the whole log. ``line_rank[k]`` is the line-table row of
    sorted line k when per-line results are wanted."""
    conv_of = np.repeat(np.arange(len(lines.bounds) - 1), np.diff(lines.bounds))
    unit = lines.unit
    answering = unit >= 0
    if not answering.all():  # lines that are only ground take no part
        answering = np.flatnonzero(answering)
        conv_of, unit = conv_of[answering], unit[answering]
    key = conv_of * np.int64(max(n_units, 1)) + unit
    by_key = np.argsort(key, kind="stable")
    position = by_key if answering.dtype == bool else answering[by_key]
    key, conv_of = key[by_key], conv_of[by_key]
    starts = np.flatnonzero(np.diff(key, prepend=-1))  # keys are never negative
    group_conv, group_unit = conv_of[starts], lines.unit[position[starts]]
    first = np.zeros(len(starts), dtype=bool)
    first[np.unique(group_unit, return_index=True)[1]] = True
    return Grouping(group_conv, group_unit, first, np.append(starts, len(key)),
                    position - lines.bounds[conv_of],
                    None if line_rank is None else line_rank[position],
                    np.bincount(unit, minlength=n_units), np.bincount(group_unit, minlength=n_units))


@dataclass
class Arrays:
    """The module's inputs for the whole log: the code columns in data order
    (``lines`` says where each sorted line lies in them), and times and
    context lookup in sorted-line order."""

    columns: CodeColumns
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
        out = np.empty((stop - start, len(self.columns.values)))
        for j, column in enumerate(self.columns.values):
            out[:, j] = column[rows]
        # Finite unless a value is missing or infinite (or the sum overflows).
        if not np.isfinite(np.add.reduce(out, axis=None)):
            self.columns.refuse_non_finite()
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
        self.widths = widths
        self.per_line = n_lines is not None
        self.tables = {key: np.empty((n_units, w)) for key, w in widths.items()}
        self.lines = np.empty((n_lines, widths["connection_counts"])) if self.per_line else None

    def store(self, block: Block, networks: dict[str, np.ndarray], lines: np.ndarray | None) -> tuple:
        """Stores a block's networks (a row per group) in their units' first
        conversation (rows of different units never overlap, so threads may
        store at once), and returns the others, to be added in order by
        ``add_later``."""
        later = ~block.first
        for key, table in self.tables.items():
            table[block.units[block.first]] = networks[key][block.first]
        if lines is not None:
            self.lines[block.ranks] = lines
        return block.units[later], {key: values[later] for key, values in networks.items()}

    def add_later(self, later: tuple) -> None:
        """Adds a block's later networks, one after another in their order
        (``add.at`` adds a unit's rows in turn, never as a batch)."""
        units, values = later
        if len(units):
            for key, table in self.tables.items():
                np.add.at(table, units, values[key])

    def fold(self, units: np.ndarray, tables: dict[str, np.ndarray]) -> None:
        """Sums rows already in conversation order: each unit's first row is
        stored, and the others are added in turn."""
        first = np.zeros(len(units), dtype=bool)
        first[np.unique(units, return_index=True)[1]] = True
        for key, values in tables.items():
            self.tables[key][units[first]] = values[first]
            np.add.at(self.tables[key], units[~first], values[~first])


class GroupRows:
    """Keeps every group's networks as they are, a row per unit and
    conversation in group order, for results that are summed elsewhere."""

    def __init__(self, widths: dict[str, int]):
        self.widths = widths
        self.per_line = False

    @staticmethod
    def store(block: Block, networks: dict[str, np.ndarray], lines: None) -> dict:
        return networks


def compute_block(calls: Callable, block: Block, codes: np.ndarray, widths: dict[str, int],
                  per_line: bool) -> tuple[dict[str, np.ndarray], np.ndarray | None]:
    """A block's networks, a row per group, and with ``per_line`` its lines'
    results, group after group. ``calls(start, stop, codes)`` gives the
    computation of a conversation's units. Each result is copied out as soon
    as it comes, so that the next call reuses its memory while in cache."""
    networks = {key: np.empty((len(block.rows), w)) for key, w in widths.items()}
    tables = list(networks.items())
    lines = np.empty((len(block.ranks), widths["connection_counts"])) if per_line else None
    start, k = -1, 0
    for j, (s, e, rows) in enumerate(zip(block.starts, block.stops, block.rows)):
        if s != start:
            start, call = s, calls(s, e, codes[s - block.start:e - block.start])
        result = call(rows)
        for key, table in tables:
            table[j] = result[key]
        if lines is not None:
            lines[k:k + len(rows)] = result[LINE_KEY]
            k += len(rows)
    return networks, lines


def tensor_calls(tensor: Tensor, options: Options, arrays: Arrays) -> Callable:
    """A conversation's units computed with ``accumulate_unit_networks``."""
    head = tensor.module_arguments()
    keywords = options.module_options()
    compute = _libquorl.accumulate_unit_networks

    def calls(start: int, stop: int, codes: np.ndarray) -> Callable:
        times, lookup = arrays.times[start:stop], arrays.lookup[start:stop]
        return lambda rows: compute(*head, lookup, rows, codes, times, **keywords)

    return calls


def decay_calls(decay: Callable, options: Options, arrays: Arrays) -> Callable:
    """A conversation's units computed with ``accumulate_unit_with_rows``:
    every earlier line is ground, weighted by ``decay``; the per-line
    directed counts are finalised as the tensor pipeline finalises its own."""
    ordered, weight, diagonal = options.ordered, options.weight, options.diagonal

    def calls(start: int, stop: int, codes: np.ndarray) -> Callable:
        p = codes.shape[1]
        row_decay = RowDecay(decay, arrays.times[start:stop] if arrays.has_times else None)

        def call(rows: list[int]) -> dict:
            directed = _libquorl.accumulate_unit_with_rows(codes, rows, row_decay,
                                                           ordered=True)["row_networks"]
            result = {"connection_counts": _libquorl.aggregate_row_connections(
                          directed, p, ordered, weight, diagonal),
                      "self_connection_counts": _libquorl.aggregate_self_connections(
                          directed, p, ordered, weight)}
            if options.per_line:
                result[LINE_KEY] = _libquorl.finalize_row_connections(directed, p, ordered,
                                                                      "product", diagonal)
            return result

        return call

    return calls


def run_conversations(calls: Callable, sums, grouping: Grouping, arrays: Arrays, jobs: int,
                      progress) -> Iterator:
    """What ``sums`` leaves of each block of conversations, in conversation
    order whatever ``jobs`` is. Each block gathers its own code matrix; with
    several jobs the blocks run on a thread pool (NumPy and the module
    release the interpreter lock while they copy and compute)."""
    bounds = arrays.lines.bounds

    def run_block(g: tuple[int, int]) -> tuple:
        block = grouping.block(*g, bounds)
        networks, lines = compute_block(calls, block, arrays.codes(block.start, block.stop),
                                        sums.widths, sums.per_line)
        return sums.store(block, networks, lines), block

    todo = grouping.blocks(bounds)
    with progress:
        if jobs <= 1 or len(todo) <= 1:
            for g in todo:
                later, block = run_block(g)
                yield later
                progress.update(block.stop - block.start)
            return
        with ThreadPoolExecutor(max_workers=jobs, thread_name_prefix="libquorl") as pool:
            try:
                for later, block in pool.map(run_block, todo):
                    yield later
                    progress.update(block.stop - block.start)
            except BaseException:
                # A failed conversation fails the study: the rest need not run.
                pool.shutdown(cancel_futures=True)
                raise
