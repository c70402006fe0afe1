"""The user guide's examples run, each on its own, so they never go stale; and
every libquorl.accumulate call in them gives the module's own numbers."""
import importlib.util
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import _libquorl
import libquorl
from study_logs import module_sums, tensor_cells
from support import under_sanitizer

ROOT = Path(__file__).resolve().parent.parent
GUIDE = ROOT / "docs" / "guide.md"
UNIT_TABLES = [("connections", "connection_counts"), ("self_connections", "self_connection_counts"),
               ("misses", "miss_counts"), ("self_misses", "self_miss_counts")]
MODULE_OPTIONS = dict(ordered=False, weight="binary", misses=False, diagonal=False)


def python_blocks(path=GUIDE):
    """(line number, section heading, source) of every python block of a
    Markdown file."""
    blocks, heading, fence, source = [], "", None, []
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        if fence is None and line.startswith("```"):
            fence = (number + 1, line == "```python")
            source = []
        elif fence is not None and line == "```":
            if fence[1]:
                blocks.append((fence[0], heading, "\n".join(source) + "\n"))
            fence = None
        elif fence is not None:
            source.append(line)
        elif line.startswith("#"):
            heading = line.lstrip("#").strip()
    return blocks


BLOCKS = python_blocks()


def skip_reason(source):
    """Why a block cannot run here (Dask needs distributed, and its worker
    processes would not load the sanitizer runtimes), or None."""
    if "distributed" not in source:
        return None
    if importlib.util.find_spec("distributed") is None:
        return "dask.distributed is not installed (pip install 'dask[distributed]')"
    if under_sanitizer():
        return "Dask's worker processes would not load the sanitizer runtimes"
    return None


def test_guide_has_examples_for_every_function():
    used = "\n".join(source for _, _, source in BLOCKS)
    functions = [name for name in dir(_libquorl) if not name.startswith("_")]
    missing = [name for name in functions if f"_libquorl.{name}(" not in used]
    assert functions and not missing, f"no runnable example calls {missing}"
    assert "libquorl.accumulate(" in used


@pytest.mark.parametrize(
    "line, source",
    [pytest.param(line, source, id=f"line{line}-{heading}",
                  marks=[pytest.mark.skip(reason=skip_reason(source))] if skip_reason(source) else [])
     for line, heading, source in BLOCKS],
)
def test_guide_block_runs(line, source, monkeypatch):
    monkeypatch.chdir(ROOT)  # the examples read data/ by its relative path
    calls = []
    accumulate = libquorl.accumulate

    def recorded(data, **arguments):
        nets = accumulate(data, **arguments)
        calls.append((data, arguments, nets))
        return nets

    monkeypatch.setattr(libquorl, "accumulate", recorded)
    # Padding the source makes a traceback point at the guide's own line numbers.
    code = compile("\n" * (line - 1) + source, str(GUIDE), "exec")
    exec(code, {"__name__": "guide_example"})  # a fresh namespace: blocks stand alone
    for data, arguments, nets in calls:
        assert_module_numbers(as_frame(data), arguments, nets)


def as_frame(data) -> pd.DataFrame:
    if isinstance(data, pd.DataFrame):
        return data
    if isinstance(data, (str, Path)):
        return pd.read_csv(data)
    return data.compute().reset_index(drop=True)  # a dask DataFrame, read in the order of the file


def by_level(value):
    """(context columns, the value for a {column: level} dict) of a window or
    weight given as a number, a {column: {level: x}} mapping or a Series."""
    if isinstance(value, pd.Series):
        columns = list(value.index.names)
        return columns, lambda named: value.loc[tuple(named[c] for c in columns) if len(columns) > 1
                                                else named[columns[0]]]
    if isinstance(value, dict):
        [(column, levels)] = value.items()
        return [column], lambda named: levels[named[column]]
    return [], lambda named: value


def module_tensor_sums(log, arguments, options):
    """{unit: {key: array}}: the module's accumulate_unit_networks over every
    unit and conversation, with a tensor built cell by cell from the levels."""
    window_columns, window_of = by_level(arguments["window"])
    weight_columns, weight_of = by_level(arguments.get("line_weight", 1.0))
    columns = list(dict.fromkeys(window_columns + weight_columns))
    levels = {c: list(dict.fromkeys(log[c])) for c in columns}
    tensor, dims = tensor_cells(levels, columns, window_of, weight_of)
    receiver = arguments.get("receiver") or []
    return module_sums(log, units=arguments["units"], conversation=arguments["conversation"],
                       codes=arguments["codes"], tensor=tensor, dims=dims, lookup_columns=columns,
                       levels=levels, time=arguments.get("time"),
                       dims_receiver=[columns.index(c) for c in np.atleast_1d(receiver)],
                       **options)


def module_decay_sums(log, arguments, options):
    """{unit: {key: array}}: the module's accumulate_unit_with_rows with the
    same decay over distances in lines or time, finalised by the module."""
    decay, sums = arguments["decay"], {}
    for _, lines in sorted(log.groupby(arguments["conversation"]), key=lambda item: item[0]):
        codes = np.array(lines[arguments["codes"]], dtype=np.float64)
        time = arguments.get("time")
        stamps = (np.arange(len(lines), dtype=np.float64) if time is None
                  else lines[time].to_numpy(dtype=np.float64))
        speakers = lines[arguments["units"]]
        for unit in sorted(speakers.dropna().unique()):
            rows = np.flatnonzero((speakers == unit).to_numpy()).tolist()
            directed = _libquorl.accumulate_unit_with_rows(
                codes, rows, lambda row, ground: decay(stamps[row] - stamps[ground]),
                ordered=True)["row_networks"]
            finalised = {
                "connection_counts": _libquorl.aggregate_row_connections(
                    directed, codes.shape[1], options["ordered"], options["weight"],
                    options["diagonal"]),
                "self_connection_counts": _libquorl.aggregate_self_connections(
                    directed, codes.shape[1], options["ordered"], options["weight"])}
            previous = sums.setdefault(unit, {})
            for key, value in finalised.items():
                previous[key] = previous[key] + value if key in previous else value
    return sums


def assert_module_numbers(log, arguments, nets):
    options = {key: arguments.get(key, default) for key, default in MODULE_OPTIONS.items()}
    if "decay" in arguments:
        sums = module_decay_sums(log, arguments, options)
    else:
        sums = module_tensor_sums(log, arguments, options)
    assert list(nets.connections.index) == sorted(sums)
    for unit, arrays in sums.items():
        for table, key in UNIT_TABLES if options["misses"] else UNIT_TABLES[:2]:
            assert np.array_equal(getattr(nets, table).loc[unit].to_numpy(), arrays[key]), (unit, table)
    if arguments.get("per_line"):
        assert_module_lines(log, arguments, options, nets.line_connections)


def assert_module_lines(log, arguments, options, line_table):
    """Each response line's row equals the module's, whatever its unit."""
    window = arguments["window"]
    assert isinstance(window, int) and "time" not in arguments, "per-line check: add this case"
    for _, lines in log.groupby(arguments["conversation"]):
        rows = np.flatnonzero(lines[arguments["units"]].notna()).tolist()
        result = _libquorl.accumulate_unit_networks(
            np.array([1.0, window]), [2], [], [], [], np.zeros((len(lines), 0), np.int32), rows,
            np.array(lines[arguments["codes"]], dtype=np.float64),
            np.arange(len(lines), dtype=np.float64), **options)
        assert np.array_equal(line_table.loc[lines.index[rows]].to_numpy(),
                              result["row_connection_counts"])
