"""Coded discourse logs for the tests of libquorl.accumulate, and the hand
loop of module calls that its results must equal."""

from pathlib import Path

import numpy as np
import pandas as pd
import _libquorl

SAMPLE = Path(__file__).resolve().parent.parent / "data" / "sample_discourse.csv"
SAMPLE_CODES = ["Question", "Claim", "Evidence", "Agreement", "Challenge", "Planning", "Summary"]


def coded_log(seed=0, n_conversations=6, n_codes=5, max_lines=40):
    """A log whose conversations are interleaved in the table (each in time
    order), with string row labels, speakers across conversations and a few
    lines without a speaker. Times in seconds, with ties."""
    rng = np.random.default_rng(seed)
    parts = []
    for c in range(n_conversations):
        n = int(rng.integers(3, max_lines))
        parts.append(pd.DataFrame({
            "conv": f"c{c}",
            "time": np.round(np.cumsum(rng.exponential(6.0, n) * (rng.random(n) > 0.1)), 1),
            "clock": np.sort(rng.random(n)),
            "speaker": rng.choice(["ann", "bo", "cy", "di", "ed"], n).astype(object),
            "modality": rng.choice(["voice", "chat"], n, p=[0.7, 0.3]),
            "role": rng.choice(["student", "teacher"], n, p=[0.8, 0.2]),
        }))
        parts[-1].loc[rng.random(n) < 0.05, "speaker"] = None
    log = pd.concat(parts, ignore_index=True).sort_values("clock", kind="stable").drop(columns="clock")
    codes = (rng.random((len(log), n_codes)) < 0.3).astype(np.int64)
    for j in range(n_codes):
        log[f"K{j}"] = codes[:, j]
    log.index = [f"r{i}" for i in rng.permutation(len(log))]
    return log


def code_names(log):
    return [c for c in log.columns if c.startswith("K")]


def module_sums(log, *, units, conversation, codes, tensor, dims, lookup_columns=(),
                levels=None, time=None, dims_receiver=(), **options):
    """{unit: {key: array}}: the module's accumulate_unit_networks results of
    each unit in each conversation (conversations sorted by value, lines in
    data order), summed over conversations."""
    sums = {}
    for _, lines in sorted(log.groupby(conversation, sort=False), key=lambda item: item[0]):
        codes_array = np.array(lines[codes], dtype=np.float64)
        times = (np.arange(len(lines), dtype=np.float64) if time is None
                 else np.array(lines[time], dtype=np.float64))
        lookup = np.array([[levels[c].index(v) for c, v in zip(lookup_columns, line)]
                           for line in lines[list(lookup_columns)].itertuples(index=False)]
                          if lookup_columns else np.zeros((len(lines), 0)), dtype=np.int32)
        lookup = lookup.reshape(len(lines), len(lookup_columns))
        unit_values = lines[units]
        for unit in sorted(unit_values.dropna().unique()):
            rows = np.flatnonzero((unit_values == unit).to_numpy()).tolist()
            result = _libquorl.accumulate_unit_networks(
                np.asarray(tensor, dtype=np.float64), list(dims), [], list(dims_receiver), [],
                lookup, rows, codes_array, times, **options)
            previous = sums.setdefault(unit, {})
            for key, value in result.items():
                if value.ndim == 1:
                    previous[key] = previous[key] + value if key in previous else value.copy()
    return sums


def tensor_cells(levels, columns, window_of, weight_of):
    """A flat column-major tensor over the levels of ``columns``, each cell
    placed by the module's own flat_index."""
    dims = [len(levels[c]) for c in columns] + [2]
    tensor = np.zeros(int(np.prod(dims)))
    for cell in np.ndindex(*dims[:-1]):
        named = {c: levels[c][i] for c, i in zip(columns, cell)}
        tensor[_libquorl.flat_index([*cell, 0], dims)] = weight_of(named)
        tensor[_libquorl.flat_index([*cell, 1], dims)] = window_of(named)
    return tensor, dims


NETWORK_TABLES = ["connections", "self_connections", "misses", "self_misses", "line_connections",
                  "units"]


def assert_same_networks(a, b, tables=NETWORK_TABLES, **checks):
    """The same labelled tables, bit for bit (``checks`` relax pandas'
    comparison, e.g. of index dtypes)."""
    for name in tables:
        pd.testing.assert_frame_equal(getattr(a, name), getattr(b, name), check_exact=True,
                                      **checks)
