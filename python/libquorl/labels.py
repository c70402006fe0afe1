"""Names for the entries of the module's connection vectors."""

from __future__ import annotations

from collections.abc import Sequence

__all__ = ["pair_labels"]


def pair_labels(codes: Sequence[str], ordered: bool = False,
                diagonal: bool = False) -> list[str]:
    """The label of each entry of a connection vector over ``codes``, in the
    module's layout order.

    - ``ordered=True``: the directed layout, p² entries; entry g + r·p is
      ``"ground -> response"`` (the ground code runs fastest).
    - ``ordered=False``: the unordered layout, pairs {i, j} with i < j sorted by
      j, then i: ``"A & B", "A & C", "B & C", "A & D", ...``.
    - ``ordered=False, diagonal=True``: the same with each code's pair with
      itself before the pairs of the next code: ``"A & A", "A & B", "B & B", ...``.

    ``diagonal`` has no effect on the directed layout, which already holds the
    self-connections.

    >>> pair_labels(["A", "B", "C"])
    ['A & B', 'A & C', 'B & C']
    >>> pair_labels(["A", "B"], ordered=True)
    ['A -> A', 'B -> A', 'A -> B', 'B -> B']
    """
    names = [str(c) for c in codes]
    if ordered:
        return [f"{g} -> {r}" for r in names for g in names]
    last = 1 if diagonal else 0
    return [f"{names[i]} & {names[j]}"
            for j in range(len(names)) for i in range(j + last)]


def unit_name(label) -> str:
    """A unit's label as text: the values of several unit columns joined by
    " / " ("teacher / Lee"), as the command's summary and flags write them."""
    return " / ".join(map(str, label)) if isinstance(label, tuple) else str(label)
