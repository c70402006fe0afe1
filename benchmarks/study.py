"""Speed and memory of ``libquorl.accumulate`` on the generated studies.

The generated log (benchmarks/datagen.py) becomes a pandas DataFrame with one
row per line: ``conversation``, ``speaker`` (each speaker of each
conversation is a unit), ``time`` in seconds, the context columns ``role``,
``modality`` and ``receiver``, and one float column per code. The general
tensor of the generator becomes windows and weights by level of the three
context columns, with ``receiver`` read from the response line, so that
``accumulate`` builds the very tensor that the generator hands the module.

Cases, timed in interleaved rounds in one process (medians printed); the
in-process cases first, then the Dask cases once the cluster has started:

* loop:    the bare loop of ``accumulate_unit_networks`` calls over the same
           conversations and units, on arrays already in the module's form;
* jobs=N:  ``accumulate`` on the DataFrame with N threads, for every N up to
           the cores this process may use;
* dask:    ``accumulate`` on Parquet files of whole conversations written by
           this script, read by a ``distributed.LocalCluster`` of 2 worker
           processes (``partitioned=True``); also the bare read of those files
           on the cluster, which every Dask run pays.

Memory: each case runs once more in a process of its own, which builds the
log, returns free heap memory to the system, resets the kernel's high-water
mark and reports how far the resident set grew during the case, against the
size of the input columns used plus the result tables.

Usage:
  python benchmarks/study.py [--size medium large] [--rounds 5] [--no-dask] [--no-memory]
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pandas as pd

ROOT = Path(__file__).resolve().parents[1]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

import _libquorl  # noqa: E402

import libquorl  # noqa: E402
from benchmarks import datagen  # noqa: E402
from benchmarks.run import MEM  # noqa: E402

SEED = 1
DASK_WORKERS = 2
FILES_PER_WORKER = 8  # Parquet files of whole conversations, per worker
MB = 1 << 20
UNIT_KEYS = ("connection_counts", "self_connection_counts")
TARGETS = {"loop": "jobs=1 / loop <= 1.25", "jobs=2": "jobs=1 / jobs=2 >= 1.7",
           "memory": "growth / (inputs + results) <= 2"}


class Study:
    """A generated log as a DataFrame, the arguments of ``accumulate`` that
    give the generator's general tensor, and the bare loop's module calls."""

    def __init__(self, size: str):
        ds = datagen.generate(size, seed=SEED)
        self.summary = ds.summary()
        self.codes = [f"K{j}" for j in range(ds.n_codes)]
        self.frame = log_frame(ds, self.codes)
        self.arguments = dict(units="speaker", conversation="conversation", codes=self.codes,
                              time="time", receiver=[ds.factor_names[a] for a in ds.dims_receiver],
                              **by_level(ds), progress=False)
        self.head = ds.tensor_args(general=True)
        self.calls = ds.unit_calls()
        self.n_units = ds.n_units

    def loop(self) -> list[dict]:
        """Each unit's networks, kept as a study keeps them (not the per-line arrays)."""
        kept = []
        for codes, times, lookup, rows in self.calls:
            result = _libquorl.accumulate_unit_networks(*self.head, lookup, rows, codes, times,
                                                        misses=False)
            kept.append({key: result[key] for key in UNIT_KEYS})
        return kept

    def accumulate(self, data, **extra) -> libquorl.Networks:
        return libquorl.accumulate(data, **self.arguments, **extra)

    def input_bytes(self) -> int:
        """The columns ``accumulate`` reads."""
        used = ["conversation", "speaker", "time", "role", "modality", "receiver", *self.codes]
        return int(self.frame[used].memory_usage(index=False).sum())


def log_frame(ds, codes: list[str]) -> pd.DataFrame:
    lengths = np.diff(ds.conv_bounds)
    speaker = np.empty(ds.n_rows, dtype=np.int64)
    speaker[np.concatenate(ds.unit_rows)] = np.repeat(np.arange(ds.n_units),
                                                      [len(rows) for rows in ds.unit_rows])
    columns = {"conversation": np.repeat(np.arange(len(lengths), dtype=np.int64), lengths),
               "speaker": speaker, "time": ds.times}
    columns |= {name: ds.context_lookup[:, f] for f, name in enumerate(ds.factor_names)}
    columns |= {name: ds.codes[:, j] for j, name in enumerate(codes)}
    return pd.DataFrame(columns)


def by_level(ds) -> dict:
    """``window`` and ``line_weight`` as Series over every combination of the
    context levels, read from the generator's column-major tensor."""
    grid = ds.general_tensor.reshape(ds.general_dims, order="F")
    index = pd.MultiIndex.from_product([range(n) for n in ds.general_dims[:-1]],
                                       names=ds.factor_names)
    return {"line_weight": pd.Series(grid[..., 0].ravel(), index=index),
            "window": pd.Series(grid[..., 1].ravel(), index=index)}


def result_bytes(nets: libquorl.Networks) -> int:
    tables = (nets.connections, nets.self_connections, nets.misses, nets.self_misses,
              nets.line_connections, nets.units)
    return int(sum(t.memory_usage(index=True).sum() for t in tables))


def check_equal(study: Study, nets: libquorl.Networks) -> None:
    """Each unit lies in one conversation, so its row is exactly its call's."""
    results = study.loop()
    for table, key in zip(("connections", "self_connections"), UNIT_KEYS):
        expected = np.vstack([r[key] for r in results])
        if not np.array_equal(getattr(nets, table).to_numpy(), expected):
            sys.exit(f"accumulate's {table} differ from the module's {key}")


def write_parts(frame: pd.DataFrame, folder: Path, n_files: int) -> None:
    """Parquet files of whole conversations, about equal in lines."""
    starts = np.flatnonzero(np.r_[True, np.diff(frame["conversation"].to_numpy()) != 0])
    cuts = np.unique(starts[np.searchsorted(starts, np.linspace(0, len(frame), n_files + 1)[1:-1])])
    for k, (a, b) in enumerate(zip([0, *cuts], [*cuts, len(frame)])):
        frame.iloc[a:b].to_parquet(folder / f"part.{k:03d}.parquet", index=False)


def local_cluster():
    import dask
    from distributed import Client, LocalCluster

    # Dask's nanny sets a low malloc trim threshold in its workers, which
    # sends the module's larger allocations to mmap and back; keep the C
    # library's default.
    with dask.config.set({"distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_": None}):
        cluster = LocalCluster(n_workers=DASK_WORKERS, threads_per_worker=1, processes=True,
                               dashboard_address=None)
    return cluster, Client(cluster)


def timed(run) -> tuple[float, float]:
    """Wall and CPU seconds of one run (CPU: every thread of this process)."""
    gc.collect()
    start, cpu = time.perf_counter(), time.process_time()
    run()
    return time.perf_counter() - start, time.process_time() - cpu


def cases(study: Study, core_counts: list[int]) -> dict:
    out = {"loop": study.loop}
    for n in core_counts:
        out[f"jobs={n}"] = lambda n=n: study.accumulate(study.frame, jobs=n)
    return out


def dask_cases(study: Study, parts: Path) -> dict:
    import dask.dataframe as dd

    return {"dask": lambda: study.accumulate(dd.read_parquet(parts), partitioned=True),
            "dask: read only": lambda: dd.read_parquet(parts).map_partitions(len).compute()}


def time_cases(todo: dict, rounds: int) -> dict[str, list[tuple[float, float]]]:
    """Every case once per round, in turn, so that load from other work on the
    machine falls on all of them alike."""
    times = {name: [] for name in todo}
    for _ in range(rounds):
        for name, run in todo.items():
            times[name].append(timed(run))
    return times


def memory_case(size: str, case: str) -> dict:
    """Run in a process of its own: the resident set's growth during one case."""
    study = Study(size)
    inputs = study.input_bytes()
    if case == "loop":
        run = study.loop
    else:
        frame, study.calls = study.frame, None  # the loop's arrays are not the package's
        run = lambda: study.accumulate(frame, jobs=int(case.split("=")[1]))  # noqa: E731
    gc.collect()
    base = MEM.start()
    result = run()
    growth = MEM.stop(base)
    results = (sum(v.nbytes for r in result for v in r.values()) if case == "loop"
               else result_bytes(result))
    return {"growth": growth, "inputs": inputs, "results": results}


def measure_memory(size: str, case: str) -> dict:
    done = subprocess.run([sys.executable, __file__, "--memory-case", case, "--size", size],
                          capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def report(study: Study, times: dict, memory: dict, cluster_start: float | None) -> None:
    med = {name: statistics.median(wall for wall, _ in values) for name, values in times.items()}
    cpu = {name: statistics.median(used for _, used in values) for name, values in times.items()}
    print(f"\n## {study.summary}")
    print(f"input columns used: {study.input_bytes() / MB:.0f} MB; load average after the rounds "
          f"{' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    if cluster_start is not None:
        print(f"local cluster of {DASK_WORKERS} worker processes started in {cluster_start:.1f} s "
              f"(not counted); {DASK_WORKERS * FILES_PER_WORKER} Parquet files")
    print("\n| case | median | min | CPU (this process) | rounds | against | target | met | "
          "peak growth | growth / (inputs + results) |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for name, values in times.items():
        against, target, met = comparison(name, med)
        mem = memory.get(name)
        growth = f"{mem['growth'] / MB:.0f} MB" if mem else ""
        ratio = (f"{mem['growth'] / (mem['inputs'] + mem['results']):.2f} "
                 f"(results {mem['results'] / MB:.0f} MB)" if mem and name != "loop" else "")
        print(f"| {name} | {med[name]:.3f} s | {min(wall for wall, _ in values):.3f} s | "
              f"{cpu[name]:.3f} s | {len(values)} | {against} | {target} | {met} | {growth} | "
              f"{ratio} |")
    for name, mem in memory.items():
        if name != "loop":
            ok = mem["growth"] <= 2 * (mem["inputs"] + mem["results"])
            print(f"memory {name}: {TARGETS['memory']}: {'yes' if ok else 'no'}")


def comparison(name: str, med: dict) -> tuple[str, str, str]:
    """What a case is compared with, the target and whether it is met."""
    if name == "jobs=1":
        ratio = med[name] / med["loop"]
        return f"{ratio:.2f}x the loop", TARGETS["loop"], "yes" if ratio <= 1.25 else "no"
    if name.startswith("jobs="):
        speedup = med["jobs=1"] / med[name]
        target, met = (TARGETS["jobs=2"], "yes" if speedup >= 1.7 else "no") if name == "jobs=2" else ("", "")
        return f"{speedup:.2f}x faster than jobs=1", target, met
    if name.startswith("dask"):
        two = med.get("jobs=2", med["jobs=1"])
        return (f"{med['jobs=1'] / med[name]:.2f}x / {two / med[name]:.2f}x the speed of "
                "jobs=1 / jobs=2", "", "")
    return "", "", ""


def run_size(size: str, args) -> None:
    study = Study(size)
    core_counts = list(range(1, len(os.sched_getaffinity(0)) + 1))
    check_equal(study, study.accumulate(study.frame, jobs=core_counts[-1]))
    memory = {}
    if not args.no_memory:
        for case in ["loop", *(f"jobs={n}" for n in core_counts)]:
            memory[case] = measure_memory(size, case)
    # The in-process cases run before the cluster starts: a Dask client keeps
    # an event loop thread in this process, which would take its share of the
    # interpreter lock from every Python-heavy case.
    times = time_cases(cases(study, core_counts), args.rounds)
    if args.no_dask:
        report(study, times, memory, None)
        return
    import dask.dataframe as dd

    with tempfile.TemporaryDirectory(prefix="libquorl-study-") as folder:
        write_parts(study.frame, Path(folder), DASK_WORKERS * FILES_PER_WORKER)
        start = time.perf_counter()
        cluster, client = local_cluster()
        try:
            started = time.perf_counter() - start
            check_equal(study, study.accumulate(dd.read_parquet(folder), partitioned=True))
            times |= time_cases(dask_cases(study, Path(folder)), args.rounds)
        finally:
            client.close()
            cluster.close()
    report(study, times, memory, started)


def main(argv=None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", nargs="+", default=["medium", "large"],
                        choices=sorted(datagen.SIZES))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--no-dask", action="store_true", help="leave out the Dask cases")
    parser.add_argument("--no-memory", action="store_true", help="leave out the memory runs")
    parser.add_argument("--memory-case", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.memory_case:
        print(json.dumps(memory_case(args.size[0], args.memory_case)))
        return
    print("# libquorl.accumulate benchmarks")
    print(f"python {platform.python_version()}, pandas {pd.__version__}, numpy {np.__version__}, "
          f"{len(os.sched_getaffinity(0))} cores, load average before "
          f"{' '.join(f'{x:.1f}' for x in os.getloadavg())}; {args.rounds} rounds, medians")
    for size in args.size:
        run_size(size, args)


if __name__ == "__main__":
    main()
