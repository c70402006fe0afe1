"""The labelled result of a study: unit networks and per-line results as
pandas DataFrames."""

from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np
import pandas as pd

__all__ = ["Networks"]

STRONGEST_STRETCH = 4096  # units ranked per sort
TABLES = ("connections", "self_connections", "misses", "self_misses", "line_connections", "units")


@dataclass
class Networks:
    """Every unit's networks, as labelled tables.

    Attributes
    ----------
    connections : DataFrame
        One row per unit (indexed by the unit's values; a MultiIndex for
        several unit columns), one column per connection, labelled
        ``"Claim & Evidence"`` (unordered), ``"Claim -> Evidence"`` (ground
        -> response, ordered) or ``"Claim & Claim"`` (diagonal), in the
        module's layout order (``pair_labels``).
    self_connections : DataFrame
        One row per unit, one column per code: each code's connection with
        itself (ground and response).
    misses, self_misses : DataFrame
        The same for missed co-occurrences (a ground code with a response code
        absent); no columns when misses are off.
    line_connections : DataFrame
        The raw per-line connections (folded when unordered, never weighted),
        one row per response line, indexed by the labels of the rows of
        ``data`` they came from, in data order; no rows unless ``per_line``.
    units : DataFrame
        Each unit's number of ``lines`` and of ``conversations``.
    codes : list
        The code names as the tables name them (as text), in the order of the
        code indices; each connection table carries them in
        ``attrs["codes"]`` too, and its rows and means keep them.
    ordered, diagonal : bool
        The layout of the connection columns.
    """

    connections: pd.DataFrame
    self_connections: pd.DataFrame
    misses: pd.DataFrame
    self_misses: pd.DataFrame
    line_connections: pd.DataFrame
    units: pd.DataFrame
    codes: list = field(default_factory=list)
    ordered: bool = False
    diagonal: bool = False

    def strongest(self, n: int = 5, table: str = "connections") -> pd.DataFrame:
        """Each unit's ``n`` strongest connections (ties in layout order),
        leaving out connections of 0: one row per unit and rank, with columns
        ``connection`` and ``value``, indexed by the unit's values, units in
        the table's order. ``table="misses"`` ranks the missed co-occurrences
        instead."""
        if table not in ("connections", "misses"):
            raise ValueError(f"table: expected 'connections' or 'misses', got {table!r}")
        if isinstance(n, bool) or not isinstance(n, (int, np.integer)) or n < 0:
            raise ValueError(f"n: expected a whole number of connections, 0 or more, got {n!r}")
        values = getattr(self, table)
        if values.shape[1] == 0 and self.connections.shape[1] > 0:
            raise ValueError("table: the misses were not counted; pass misses=True to accumulate")
        matrix = values.to_numpy(dtype=np.float64)
        units, positions = [], []
        # A stretch of units at a time, so that the sort's positions stay small.
        for first in range(0, len(matrix), STRONGEST_STRETCH):
            stretch = matrix[first:first + STRONGEST_STRETCH]
            order = np.argsort(-stretch, axis=1, kind="stable")[:, :n]
            unit, rank = np.nonzero(np.take_along_axis(stretch, order, axis=1) > 0)
            units.append(unit + first)
            positions.append(order[unit, rank])
        units = np.concatenate(units) if units else np.zeros(0, dtype=np.intp)
        positions = np.concatenate(positions) if positions else np.zeros(0, dtype=np.intp)
        return pd.DataFrame({"connection": values.columns[positions],
                             "value": matrix[units, positions]}, index=values.index[units])

    def __eq__(self, other) -> bool:
        """Equal tables (values, labels and kinds) and the same layout."""
        if not isinstance(other, Networks):
            return NotImplemented
        return (all(getattr(self, name).equals(getattr(other, name)) for name in TABLES)
                and (self.codes, self.ordered, self.diagonal)
                == (other.codes, other.ordered, other.diagonal))

    def __repr__(self) -> str:
        kind = "directed" if self.ordered else ("unordered with diagonal" if self.diagonal else "unordered")
        return (f"<Networks: {len(self.connections)} units, {len(self.codes)} codes, "
                f"{self.connections.shape[1]} {kind} connections>")
