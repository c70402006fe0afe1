"""Seeded generator of realistic coded discourse logs for the benchmarks.

A data set is a sequence of conversations laid end to end in one code matrix.
Each conversation has a log-normally distributed length (tens of lines up to
about 1,500), a handful of speakers whose lines are scattered through it, and
its own clock that starts again at zero. A speaker within one conversation is
a unit: its lines are the response rows, and the whole conversation is the
context those rows connect back to.

Every line carries one to three context factors, stored as an int32
``context_lookup`` matrix:

* role of the speaker (3 levels, fixed per speaker),
* modality of the line (2 levels: spoken or typed),
* receiver of the line (4 levels: group, lead, member, other).

Codes are indicators (a few are counts of 2), about 15 % dense, with some
rare codes. Two tensors come with the data: the default two-cell tensor
``[1, 4]`` with ``dims [2]``, and a general tensor over the context factors
whose windows have fractions.

Usage::

    from benchmarks import datagen
    ds = datagen.generate("medium", seed=1)
    for codes, times, lookup, rows in ds.unit_calls():
        ...
"""

from __future__ import annotations

import argparse
from dataclasses import dataclass, field

import numpy as np

SIZES = {
    # lines, codes, target number of units (speakers summed over conversations)
    "small": dict(n_lines=5_000, n_codes=8, n_units=150),
    "medium": dict(n_lines=50_000, n_codes=16, n_units=1_250),
    "large": dict(n_lines=1_000_000, n_codes=30, n_units=10_000),
}

MIN_CONV = 20
MAX_CONV = 1_500
ROLE_LEVELS = 3
MODALITY_LEVELS = 2
RECEIVER_LEVELS = 4


@dataclass
class Dataset:
    """One generated log. Row numbers are global; conversations are contiguous."""

    codes: np.ndarray  # n_rows x p, float64, C order
    times: np.ndarray  # n_rows, float64; restarts at 0 in every conversation
    turns: np.ndarray  # n_rows, float64; whole-number turn of the line
    seconds: np.ndarray  # n_rows, float64; real seconds, a few ties
    context_lookup: np.ndarray  # n_rows x n_factors, int32, C order
    conv_bounds: np.ndarray  # n_conv + 1 row numbers: conversation c is [b[c], b[c+1])
    unit_conv: np.ndarray  # conversation of every unit
    unit_rows: list  # per unit: int64 array of its global row numbers, ascending
    factor_names: list
    default_tensor: np.ndarray
    default_dims: list
    general_tensor: np.ndarray
    general_dims: list
    dims_sender: list
    dims_receiver: list
    dims_mode: list
    time_mode: str
    seed: int
    size: str
    length_scale: int = 1
    info: dict = field(default_factory=dict)

    @property
    def n_rows(self) -> int:
        return self.codes.shape[0]

    @property
    def n_codes(self) -> int:
        return self.codes.shape[1]

    @property
    def n_units(self) -> int:
        return len(self.unit_rows)

    def tensor_args(self, general: bool):
        """(tensor, dims, dims_sender, dims_receiver, dims_mode)."""
        if general:
            return (self.general_tensor, list(self.general_dims), list(self.dims_sender),
                    list(self.dims_receiver), list(self.dims_mode))
        return (self.default_tensor, list(self.default_dims), [], [], [])

    def unit_calls(self, units=None):
        """Per unit: (codes, times, context_lookup, unit_rows) of its conversation.

        The arrays are row slices of the data set's arrays (C-contiguous views,
        no copy); the unit rows are a Python list of row numbers local to the
        conversation.
        """
        if units is None:
            units = range(self.n_units)
        out = []
        for u in units:
            c = self.unit_conv[u]
            s, e = int(self.conv_bounds[c]), int(self.conv_bounds[c + 1])
            rows = (self.unit_rows[u] - s).tolist()
            out.append((self.codes[s:e], self.times[s:e], self.context_lookup[s:e], rows))
        return out

    def summary(self) -> str:
        lens = np.diff(self.conv_bounds)
        per_unit = np.array([len(r) for r in self.unit_rows])
        return (f"{self.size}: {self.n_rows} lines, {self.n_codes} codes, {self.n_units} units, "
                f"{len(lens)} conversations (length min/median/max {lens.min()}/"
                f"{int(np.median(lens))}/{lens.max()}), lines per unit median "
                f"{int(np.median(per_unit))}, code density {np.mean(self.codes > 0):.3f}, "
                f"{self.context_lookup.shape[1]} context factors, times in {self.time_mode}")


def _conversation_lengths(rng, n_lines, median):
    lengths = []
    total = 0
    while total < n_lines:
        L = int(np.clip(round(rng.lognormal(np.log(median), 0.9)), MIN_CONV, MAX_CONV))
        L = min(L, n_lines - total)
        if L < MIN_CONV and lengths:
            lengths[-1] += L
        else:
            lengths.append(L)
        total += L
    return np.array(lengths, dtype=np.int64)


def _code_probabilities(rng, p):
    """Base rate of every code: about 15 % on average, some codes rare."""
    probs = rng.lognormal(np.log(0.15), 0.6, size=p)
    n_rare = max(1, p // 8)
    rare = rng.choice(p, size=n_rare, replace=False)
    probs[rare] = rng.uniform(0.004, 0.02, size=n_rare)
    common = np.setdiff1d(np.arange(p), rare)
    # rescale the common codes so that the overall density is about 0.15
    target = 0.15 * p - probs[rare].sum()
    probs[common] *= target / probs[common].sum()
    return np.clip(probs, 0.0, 0.6)


def _general_tensor(rng, dims, mean_gap):
    """Weights around 1 and windows of about 2.5 to 6.5 turns, with fractions."""
    n_cells = int(np.prod(dims[:-1]))
    weights = rng.choice([0.5, 1.0, 1.0, 1.0, 1.5, 2.0], size=n_cells)
    windows = np.round(rng.uniform(2.5, 6.5, size=n_cells) * mean_gap * 4) / 4
    # column-major: the last axis (weight, window) runs slowest
    return np.concatenate([weights, windows]).astype(np.float64)


def generate(size: str = "medium", seed: int = 0, *, n_factors: int = 3,
             time_mode: str = "seconds", length_scale: int = 1,
             n_lines: int | None = None, n_codes: int | None = None,
             n_units: int | None = None) -> Dataset:
    """Build a data set.

    ``length_scale`` multiplies every conversation's length while keeping the
    same conversations and speakers (so every unit gets that many times more
    lines); with the same seed the two data sets differ only in that.
    """
    if time_mode not in ("turns", "seconds"):
        raise ValueError("time_mode must be 'turns' or 'seconds'")
    if not 1 <= n_factors <= 3:
        raise ValueError("n_factors must be 1, 2 or 3")
    cfg = dict(SIZES[size])
    if n_lines is not None:
        cfg["n_lines"] = n_lines
    if n_codes is not None:
        cfg["n_codes"] = n_codes
    if n_units is not None:
        cfg["n_units"] = n_units
    p = cfg["n_codes"]
    lines_per_unit = cfg["n_lines"] / cfg["n_units"]

    ss = np.random.SeedSequence(seed)
    rng_len, rng_spk, rng_lines, rng_codes, rng_tensor = (np.random.default_rng(s)
                                                           for s in ss.spawn(5))

    base_lengths = _conversation_lengths(rng_len, cfg["n_lines"], median=180)
    # lines per speaker, tuned so that the units add up to the target despite
    # the two speakers that even the shortest conversation has
    for _ in range(20):
        n_speakers = np.maximum(2, np.round(base_lengths / lines_per_unit)).astype(np.int64)
        lines_per_unit *= n_speakers.sum() / cfg["n_units"]
    lengths = base_lengths * length_scale
    n_conv = len(lengths)
    bounds = np.concatenate([[0], np.cumsum(lengths)])
    n_rows = int(bounds[-1])

    # speakers: per-conversation shares, roles fixed per speaker
    shares = [rng_spk.dirichlet(np.full(s, 2.0)) for s in n_speakers]
    roles = [rng_spk.choice(ROLE_LEVELS, size=s, p=[0.2, 0.65, 0.15]) for s in n_speakers]
    unit_offset = np.concatenate([[0], np.cumsum(n_speakers)])
    code_probs = _code_probabilities(rng_codes, p)
    unit_code_mult = rng_codes.lognormal(-0.35**2 / 2, 0.35, size=(int(unit_offset[-1]), p))

    speaker = np.empty(n_rows, dtype=np.int64)  # global unit number of every line
    turns = np.empty(n_rows)
    seconds = np.empty(n_rows)
    modality = rng_lines.choice(MODALITY_LEVELS, size=n_rows, p=[0.85, 0.15])
    receiver = rng_lines.choice(RECEIVER_LEVELS, size=n_rows, p=[0.6, 0.15, 0.15, 0.1])
    for c in range(n_conv):
        s, e, L = int(bounds[c]), int(bounds[c + 1]), int(lengths[c])
        k = int(n_speakers[c])
        spk = rng_lines.choice(k, size=L, p=shares[c])
        spk[rng_lines.choice(L, size=k, replace=False)] = np.arange(k)  # nobody silent
        speaker[s:e] = unit_offset[c] + spk
        turns[s:e] = np.arange(L)
        gaps = rng_lines.lognormal(np.log(3.5), 0.7, size=L)
        gaps[rng_lines.random(L) < 0.03] = 0.0  # overlapping lines share a stamp
        gaps[0] = 0.0
        seconds[s:e] = np.round(np.cumsum(gaps), 1)

    # codes: indicator draws from base rate x speaker tendency x conversation topic
    conv_of_row = np.repeat(np.arange(n_conv), lengths)
    topic = rng_codes.lognormal(-0.4**2 / 2, 0.4, size=(n_conv, p))
    codes = np.zeros((n_rows, p))
    chunk = 100_000
    for s in range(0, n_rows, chunk):
        e = min(n_rows, s + chunk)
        prob = code_probs * unit_code_mult[speaker[s:e]] * topic[conv_of_row[s:e]]
        np.clip(prob, 0.0, 0.9, out=prob)
        hit = rng_codes.random((e - s, p)) < prob
        val = np.where(rng_codes.random((e - s, p)) < 0.05, 2.0, 1.0)
        codes[s:e] = hit * val

    role_of_row = np.concatenate(roles)[speaker]
    factors = [("role", role_of_row, ROLE_LEVELS), ("modality", modality, MODALITY_LEVELS),
               ("receiver", receiver, RECEIVER_LEVELS)][:n_factors]
    lookup = np.ascontiguousarray(np.stack([f[1] for f in factors], axis=1).astype(np.int32))

    # units: every speaker of every conversation, rows in ascending order
    order = np.argsort(speaker, kind="stable")
    counts = np.bincount(speaker, minlength=int(unit_offset[-1]))
    unit_rows = np.split(order, np.cumsum(counts)[:-1])
    unit_conv = np.repeat(np.arange(n_conv), n_speakers)

    mean_gap = 1.0 if time_mode == "turns" else float(np.mean(np.diff(seconds)[np.diff(seconds) > 0]))
    gdims = [f[2] for f in factors] + [2]
    general = _general_tensor(rng_tensor, gdims, mean_gap)
    names = [f[0] for f in factors]
    return Dataset(
        codes=codes, times=(turns if time_mode == "turns" else seconds).copy(), turns=turns,
        seconds=seconds, context_lookup=lookup, conv_bounds=bounds, unit_conv=unit_conv,
        unit_rows=unit_rows, factor_names=names,
        default_tensor=np.array([1.0, 4.0]), default_dims=[2],
        general_tensor=general, general_dims=gdims,
        dims_sender=[names.index("role")],
        dims_receiver=[names.index("receiver")] if "receiver" in names else [],
        dims_mode=[names.index("modality")] if "modality" in names else [],
        time_mode=time_mode, seed=seed, size=size, length_scale=length_scale,
        info=dict(cfg, mean_gap=mean_gap))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size", choices=sorted(SIZES), default="small")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--times", choices=["turns", "seconds"], default="seconds")
    ap.add_argument("--factors", type=int, default=3)
    ap.add_argument("--length-scale", type=int, default=1)
    a = ap.parse_args()
    ds = generate(a.size, a.seed, n_factors=a.factors, time_mode=a.times,
                  length_scale=a.length_scale)
    print(ds.summary())
    print("general tensor dims", ds.general_dims, "cells", ds.general_tensor.size)


if __name__ == "__main__":
    main()
