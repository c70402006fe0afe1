"""Running the core over a whole log: lines arranged by conversation, each
unit's networks in each conversation computed as the module computes them
(a block of conversations per call into the core, or one module call per
unit and conversation with a decay callable), blocks spread over threads,
and unit networks summed over conversations in a fixed order."""

from __future__ import annotations

import itertools
import os
import threading
from collections.abc import Callable, Iterator
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from functools import cached_property, partial

import numpy as np
import _libquorl

from ._groups import accumulate_groups, group_block, unit_spans

from ._input import CodeColumns
from .ground import RowDecay, Tensor

LINE_KEY = "row_connection_counts"
# Lines per block of conversations: a block gathers its code matrix from the
# columns and computes while the matrix is still in cache, and the blocks
# spread over the threads.
BLOCK_LINES = 8192
BLOCKS_PER_JOB = 4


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
    unit = unit.astype(np.int64, copy=False)  # as the block grouping reads it
    if (conversation[1:] >= conversation[:-1]).all():
        bounds = np.searchsorted(conversation, np.arange(n_conversations + 1))
        return Lines(np.arange(len(conversation)), bounds, unit, True)
    counts = np.bincount(conversation, minlength=n_conversations)
    bounds = np.concatenate([[0], np.cumsum(counts)])
    order = np.argsort(conversation, kind="stable")
    return Lines(order, bounds, unit[order], False)


def positions_within(lines: Lines) -> np.ndarray:
    """Each sorted line's position within its conversation: 0, 1, 2, ..."""
    return np.arange(len(lines.order)) - np.repeat(lines.bounds[:-1], np.diff(lines.bounds))


@dataclass
class Block:
    """The groups of consecutive whole conversations, computed together. Group
    j is unit ``units[j]`` in conversation ``conversations[j]`` (sorted lines
    ``starts[j]:stops[j]``), answering with the lines
    ``positions[cuts[j]:cuts[j + 1]]`` (positions within the conversation,
    ascending); the groups come unit by unit, and a unit's groups in
    conversation order. The conversations hold sorted lines ``start:stop``.
    ``first[j]`` is true in the unit's first conversation; with per-line
    results ``ranks`` holds the line-table rows of every group's lines, group
    after group."""

    start: int
    stop: int
    conversations: np.ndarray
    units: np.ndarray
    first: np.ndarray
    starts: np.ndarray
    stops: np.ndarray
    cuts: np.ndarray
    positions: np.ndarray
    ranks: np.ndarray | None

    def rows(self) -> list[list[int]]:
        """Each group's lines as a list, as the module takes them."""
        flat, cuts = self.positions.tolist(), self.cuts.tolist()
        return [flat[a:b] for a, b in zip(cuts, cuts[1:])]

    @cached_property
    def unit_rows(self) -> slice | None:
        """The rows of the unit tables that the block's networks fill as they
        are: when every group is its unit's first conversation and the units
        are consecutive (as when each conversation has units of its own)."""
        # Groups come in unit order, and a unit's first conversation only
        # once, so units that are all first are ascending and distinct.
        low, high = int(self.units[0]), int(self.units[-1])
        if high - low == len(self.units) - 1 and self.first.all():
            return slice(low, high + 1)
        return None


@dataclass
class Grouping:
    """Groups the response lines by unit and conversation, a block of
    conversations at a time (each block groups its own lines, without the
    interpreter lock, so that the blocks spread over the threads).
    ``first_conversation[u]`` is unit u's first conversation, whose networks
    are stored while later ones are added, and ``lines_per_unit[u]`` counts
    its lines; with per-line results ``line_rank[k]`` is the line-table row
    of sorted line k."""

    lines: Lines
    first_conversation: np.ndarray
    lines_per_unit: np.ndarray
    line_rank: np.ndarray | None

    def blocks(self, jobs: int = 1) -> list[tuple[int, int]]:
        """Ranges of whole conversations of about ``BLOCK_LINES`` lines each,
        or fewer lines when that makes fewer than ``BLOCKS_PER_JOB`` blocks
        for each thread, so that the threads finish together."""
        bounds = self.lines.bounds
        size = BLOCK_LINES
        if jobs > 1:
            size = min(size, -(-int(bounds[-1]) // (BLOCKS_PER_JOB * jobs)))
        ends = np.searchsorted(bounds, np.arange(size, bounds[-1], max(size, 1)))
        cuts = np.unique(np.concatenate([[0], ends, [len(bounds) - 1]])).tolist()
        return list(zip(cuts, cuts[1:]))

    def block(self, c0: int, c1: int) -> Block:
        """Conversations ``c0:c1`` grouped by unit and then conversation."""
        bounds = self.lines.bounds
        start, stop = int(bounds[c0]), int(bounds[c1])
        conversations, units, cuts, lines, positions = group_block(self.lines.unit[start:stop],
                                                                   bounds[c0:c1 + 1])
        conversations += c0
        return Block(start, stop, conversations, units,
                     self.first_conversation[units] == conversations,
                     bounds[conversations], bounds[conversations + 1], cuts, positions,
                     None if self.line_rank is None else self.line_rank[start:stop][lines])


def group_units(lines: Lines, n_units: int, line_rank: np.ndarray | None) -> Grouping:
    """Each unit's first conversation and count of lines, for grouping the
    lines block by block."""
    first, counts = unit_spans(lines.unit, lines.bounds, n_units)
    return Grouping(lines, first, counts, line_rank)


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
        if self.columns.matrix is not None:
            out[...] = self.columns.matrix[rows]
        else:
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

    def module_flags(self) -> tuple:
        """The module's last four arguments, in its order."""
        return self.ordered, self.weight, self.misses, self.diagonal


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
        self.conversations = np.zeros(n_units, dtype=np.int64)

    def outputs(self, block: Block) -> dict[str, np.ndarray]:
        """Where ``compute_block`` writes a block's networks, a row per group:
        straight into the tables where ``Block.unit_rows`` allows, otherwise
        into tables of the block's own for ``store``."""
        if block.unit_rows is not None:
            return {key: table[block.unit_rows] for key, table in self.tables.items()}
        return {key: np.empty((len(block.units), w)) for key, w in self.widths.items()}

    def store(self, block: Block, networks: dict[str, np.ndarray], lines: np.ndarray | None) -> tuple:
        """Stores a block's networks (a row per group) in their units' first
        conversation (rows of different units never overlap, so threads may
        store at once), and returns the others, to be added in order by
        ``add_later``."""
        if lines is not None:
            self.lines[block.ranks] = lines
        if block.unit_rows is not None:
            return block.units[:0], {}
        later = ~block.first
        for key, table in self.tables.items():
            table[block.units[block.first]] = networks[key][block.first]
        return block.units[later], {key: values[later] for key, values in networks.items()}

    def add_later(self, block: Block, later: tuple) -> None:
        """Adds a block's later networks, one after another in their order
        (``add.at`` adds a unit's rows in turn, never as a batch), and counts
        each unit's conversations."""
        np.add.at(self.conversations, block.units, 1)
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

    def outputs(self, block: Block) -> dict[str, np.ndarray]:
        return {key: np.empty((len(block.units), w)) for key, w in self.widths.items()}

    @staticmethod
    def store(block: Block, networks: dict[str, np.ndarray], lines: None) -> dict:
        return networks


def block_lines(block: Block, networks: dict[str, np.ndarray]) -> np.ndarray:
    """Room for the per-line results of a block's lines, group after group."""
    return np.empty((len(block.ranks), networks["connection_counts"].shape[1]))


def compute_block(calls: Callable, block: Block, codes: np.ndarray, networks: dict[str, np.ndarray],
                  per_line: bool) -> np.ndarray | None:
    """Computes a block's groups into ``networks`` (a row per group) one
    module call at a time, and with ``per_line`` returns its lines' results,
    group after group. ``calls(start, stop, codes)`` gives the computation of
    a conversation's units: a function of a unit's rows that returns its
    results. Each result is copied out as soon as it comes, so that the next
    call reuses its memory while in cache."""
    tables = list(networks.items())
    lines = block_lines(block, networks) if per_line else None
    start, k = -1, 0
    for j, (s, e, rows) in enumerate(zip(block.starts.tolist(), block.stops.tolist(), block.rows())):
        if s != start:
            start, unit = s, calls(s, e, codes[s - block.start:e - block.start])
        result = unit(rows)
        for key, table in tables:
            table[j] = result[key]
        if lines is not None:
            lines[k:k + len(rows)] = result[LINE_KEY]
            k += len(rows)
    return lines


def tensor_blocks(tensor: Tensor, options: Options, arrays: Arrays) -> Callable:
    """A block's groups computed as ``accumulate_unit_networks`` computes
    each, in one call into the core that holds no interpreter lock, so that
    blocks on several threads compute side by side."""
    head = tensor.module_arguments()
    flags = options.module_flags()

    def compute(block: Block, codes: np.ndarray, networks: dict[str, np.ndarray],
                per_line: bool) -> np.ndarray | None:
        lines = block_lines(block, networks) if per_line else None
        a, b = block.start, block.stop
        accumulate_groups(*head, arrays.lookup[a:b], codes, arrays.times[a:b],
                          block.starts - a, block.stops - a, block.cuts, block.positions, *flags,
                          networks["connection_counts"], networks["self_connection_counts"],
                          networks.get("miss_counts"), networks.get("self_miss_counts"), lines)
        return lines

    return compute


def decay_blocks(decay: Callable, options: Options, arrays: Arrays) -> Callable:
    """A block's groups computed with ``accumulate_unit_with_rows``: every
    earlier line is ground, weighted by ``decay``; the per-line directed
    counts are finalised as the tensor pipeline finalises its own."""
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

    return partial(compute_block, calls)


def usable_cores() -> list[int] | None:
    """The cores this process may use, where the system tells (Linux); None
    elsewhere."""
    return sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else None


def core_of_its_own(jobs: int) -> Callable[[], None] | None:
    """With one thread for each core this process may use, a function that
    starts each thread that calls it (the caller's, then each of the pool's)
    on a core of its own (it moves there, then is free to move again); else
    None, and the scheduler places them. Left to the scheduler, the fresh threads of a
    short run often shared one core while the other stayed idle (the process
    used one core's time during the blocks in about four rounds of ten on the
    medium study)."""
    cores = usable_cores()
    if cores is None or jobs != len(cores):
        return None
    numbers = itertools.count()

    def move() -> None:
        try:
            os.sched_setaffinity(0, {cores[next(numbers) % len(cores)]})
            os.sched_setaffinity(0, cores)
        except OSError:  # the process's cores changed meanwhile: the scheduler places it
            pass

    return move


def run_conversations(compute: Callable, sums, grouping: Grouping, arrays: Arrays, jobs: int,
                      progress) -> Iterator[tuple[Block, object]]:
    """Each block of conversations with what ``sums`` leaves of it, in
    conversation order whatever ``jobs`` is. Each block groups its lines and
    gathers its own code matrix; with several jobs the blocks run on this
    thread and ``jobs - 1`` more (NumPy and the core release the interpreter
    lock while they group, copy and compute)."""

    def run_block(conversations: tuple[int, int]) -> tuple[Block, object | None]:
        block = grouping.block(*conversations)
        if not len(block.units):
            return block, None
        networks = sums.outputs(block)
        lines = compute(block, arrays.codes(block.start, block.stop), networks, sums.per_line)
        return block, sums.store(block, networks, lines)

    todo = grouping.blocks(jobs)
    with progress:
        serial = jobs <= 1 or len(todo) <= 1
        for block, left in map(run_block, todo) if serial else side_by_side(run_block, todo, jobs):
            if left is not None:
                yield block, left
            progress.update(block.stop - block.start)


def side_by_side(run: Callable, todo: list, jobs: int) -> Iterator:
    """``run`` of each item of ``todo``, in order, computed by this thread and
    ``jobs - 1`` threads of a pool, each taking the next item as it finishes
    one. This thread hands on the results that are ready between its own
    items, so that no thread only waits (a waiting thread woken at every
    result took a core's turns from the workers). A failed item fails the
    whole: the threads take no more, and its error is raised in its turn."""
    results: list = [None] * len(todo)
    ready = [threading.Event() for _ in todo]
    taken = itertools.count()  # next() on it is atomic under the interpreter lock
    stop = threading.Event()

    def take() -> int | None:
        k = next(taken)
        return k if k < len(todo) and not stop.is_set() else None

    def run_one(k: int) -> None:
        try:
            results[k] = run(todo[k]), None
        except BaseException as error:  # raised in its turn, on this thread
            results[k] = None, error
            stop.set()
        ready[k].set()

    def work() -> None:
        while (k := take()) is not None:
            run_one(k)

    def result(k: int):
        value, error = results[k]
        results[k] = None
        if error is not None:
            raise error
        return value

    place = core_of_its_own(jobs)
    if place is not None:
        place()
    with ThreadPoolExecutor(max_workers=jobs - 1, thread_name_prefix="libquorl",
                            initializer=place) as pool:
        try:
            for _ in range(jobs - 1):
                pool.submit(work)
            handed = 0
            while (k := take()) is not None:
                run_one(k)
                while handed < len(todo) and ready[handed].is_set():
                    yield result(handed)
                    handed += 1
            # Every item before a failed one was taken, so none waits in vain.
            for k in range(handed, len(todo)):
                ready[k].wait()
                yield result(k)
        finally:
            stop.set()  # on an error or an early stop: the pool takes no more
