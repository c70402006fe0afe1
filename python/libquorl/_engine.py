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

UNIT_KEYS = ("connection_counts", "self_connection_counts", "miss_counts", "self_miss_counts")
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
    ``rows[j]`` (positions within the conversation, ascending)."""

    number: int
    start: int
    stop: int
    units: np.ndarray
    rows: list[list[int]]


def conversations(lines: Lines, n_units: int) -> list[Conversation]:
    """Every conversation with the response lines of each of its units,
    grouped by sorting (conversation, unit) keys once for the whole log."""
    answering = np.flatnonzero(lines.unit >= 0)
    conv_of = np.searchsorted(lines.bounds, answering, side="right") - 1
    key = conv_of * np.int64(max(n_units, 1)) + lines.unit[answering]
    by_key = np.argsort(key, kind="stable")
    answering, key, conv_of = answering[by_key], key[by_key], conv_of[by_key]
    starts = np.flatnonzero(np.r_[True, key[1:] != key[:-1]])
    local = answering - lines.bounds[conv_of]
    groups = np.split(local, starts[1:])
    group_conv = conv_of[starts]
    group_unit = lines.unit[answering[starts]]
    firsts = np.searchsorted(group_conv, np.arange(len(lines.bounds)))
    out = []
    for c in range(len(lines.bounds) - 1):
        a, b = firsts[c], firsts[c + 1]
        if a < b:
            out.append(Conversation(c, int(lines.bounds[c]), int(lines.bounds[c + 1]),
                                    group_unit[a:b], [g.tolist() for g in groups[a:b]]))
    return out


@dataclass
class Arrays:
    """The module's inputs for the whole log, in sorted-line order; each
    conversation's slice is a C-contiguous view."""

    codes: np.ndarray
    times: np.ndarray
    lookup: np.ndarray
    has_times: bool


@dataclass
class Blocks:
    """One conversation's unit networks, one row per unit (``units``), and
    with per-line results the raw rows of its response lines."""

    units: np.ndarray
    line_counts: np.ndarray
    tables: dict[str, np.ndarray]
    lines: np.ndarray | None
    line_positions: np.ndarray | None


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


def tensor_runner(tensor: Tensor, options: Options) -> Callable:
    """Computes a conversation's units with ``accumulate_unit_networks``."""
    head = tensor.module_arguments()
    keywords = options.module_options()
    keys = UNIT_KEYS if options.misses else UNIT_KEYS[:2]

    def run(conversation: Conversation, arrays: Arrays) -> Blocks:
        s, e = conversation.start, conversation.stop
        codes, times, lookup = arrays.codes[s:e], arrays.times[s:e], arrays.lookup[s:e]
        results = [_libquorl.accumulate_unit_networks(*head, lookup, rows, codes, times, **keywords)
                   for rows in conversation.rows]
        return blocks(conversation, {key: [r[key] for r in results] for key in keys},
                      [r[LINE_KEY] for r in results] if options.per_line else None)

    return run


def decay_runner(decay: Callable, options: Options) -> Callable:
    """Computes a conversation's units with ``accumulate_unit_with_rows``:
    every earlier line is ground, weighted by ``decay``; the per-line directed
    counts are finalised as the tensor pipeline finalises its own."""
    ordered, weight, diagonal = options.ordered, options.weight, options.diagonal

    def run(conversation: Conversation, arrays: Arrays) -> Blocks:
        s, e = conversation.start, conversation.stop
        codes = arrays.codes[s:e]
        p = codes.shape[1]
        row_decay = RowDecay(decay, arrays.times[s:e] if arrays.has_times else None)
        tables = {"connection_counts": [], "self_connection_counts": []}
        lines = []
        for rows in conversation.rows:
            directed = _libquorl.accumulate_unit_with_rows(codes, rows, row_decay, ordered=True)["row_networks"]
            tables["connection_counts"].append(
                _libquorl.aggregate_row_connections(directed, p, ordered, weight, diagonal))
            tables["self_connection_counts"].append(
                _libquorl.aggregate_self_connections(directed, p, ordered, weight))
            if options.per_line:
                lines.append(_libquorl.finalize_row_connections(directed, p, ordered, "product", diagonal))
        return blocks(conversation, tables, lines if options.per_line else None)

    return run


def blocks(conversation: Conversation, tables: dict[str, list], lines: list | None) -> Blocks:
    line_counts = np.array([len(rows) for rows in conversation.rows], dtype=np.int64)
    stacked = {key: np.vstack(values) for key, values in tables.items()}
    if lines is None:
        return Blocks(conversation.units, line_counts, stacked, None, None)
    positions = conversation.start + np.concatenate([np.asarray(r, dtype=np.int64) for r in conversation.rows])
    return Blocks(conversation.units, line_counts, stacked, np.vstack(lines), positions)


def run_conversations(run: Callable, todo: list[Conversation], arrays: Arrays, jobs: int,
                      progress) -> Iterator[Blocks]:
    """Each conversation's blocks, in the order of ``todo`` whatever ``jobs``
    is; with several jobs the conversations run on a thread pool (the module
    releases the interpreter lock while it computes)."""
    with progress:
        if jobs <= 1 or len(todo) <= 1:
            for conversation in todo:
                yield run(conversation, arrays)
                progress.update(conversation.stop - conversation.start)
            return
        with ThreadPoolExecutor(max_workers=jobs, thread_name_prefix="libquorl") as pool:
            for conversation, result in zip(todo, pool.map(lambda c: run(c, arrays), todo)):
                yield result
                progress.update(conversation.stop - conversation.start)


class UnitSums:
    """Unit networks summed over conversations. Each unit's sum is a left fold
    in the order the blocks are added, starting from -0.0 so that the first
    addition returns its operand exactly."""

    def __init__(self, n_units: int, widths: dict[str, int]):
        self.tables = {key: np.full((n_units, w), -0.0) for key, w in widths.items()}
        self.lines = np.zeros(n_units, dtype=np.int64)
        self.conversations = np.zeros(n_units, dtype=np.int64)

    def add(self, units: np.ndarray, line_counts: np.ndarray, tables: dict[str, np.ndarray]) -> None:
        """Adds rows in order: np.add.at applies repeated unit numbers one
        after the other."""
        for key, values in tables.items():
            np.add.at(self.tables[key], units, values)
        np.add.at(self.lines, units, line_counts)
        np.add.at(self.conversations, units, 1)
