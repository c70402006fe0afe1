#!/usr/bin/env python3
"""Compute every unit's networks on a Dask cluster and check them against a serial run.

Usage:
  python examples/scale_out_dask.py [CSV] [--workers N] [--scheduler ADDRESS]
  python examples/scale_out_dask.py --synthetic {small,medium,large}

CSV: a coded discourse log as for strongest_connections.py (conversation, line,
time in seconds, speaker, role, modality, then one 0/1 column per code); the
default is the bundled sample. A unit is one speaker in one conversation: the
speaker's lines are its response rows and every earlier line of the
conversation can be ground. `--synthetic` uses the seeded generator of the
benchmarks instead (run from the repository).

Every unit is independent, so the work splits freely; the tasks hold whole
conversations, whose units share the conversation's arrays. By default
the tasks run on a LocalCluster of worker processes, one per core; with
`--scheduler tcp://HOST:8786` the same code runs on a real cluster whose
workers have numpy and _libquorl installed. The example computes everything
serially too, checks that every unit's arrays are exactly equal, and prints
the speed-up. Needs dask[distributed]; tqdm, if installed, shows progress.
"""
import argparse
import csv
import os
import sys
import time
from pathlib import Path

import numpy as np
import _libquorl

try:
    from tqdm import tqdm
except ImportError:  # progress bars are optional
    class tqdm:  # noqa: N801 - stands in for tqdm.tqdm
        def __init__(self, *args, **kwargs):
            pass

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            return False

        def update(self, n=1):
            pass

ROOT = Path(__file__).resolve().parent.parent
SAMPLE = ROOT / "data" / "sample_discourse.csv"
CONTEXT = ["conversation", "line", "time", "speaker", "role", "modality"]
WINDOW_SECONDS = {"voice": 20.0, "chat": 60.0}  # speech fades sooner than a chat line


def read_csv(path):
    """Conversations of a log, with a role x modality tensor in seconds.

    Returns (conversations, tensor_args, description); a conversation is
    (codes, times, context_lookup, {unit name: response rows}).
    """
    with open(path, newline="", encoding="utf-8") as f:
        reader = csv.DictReader(f)
        code_names = [c for c in reader.fieldnames if c not in CONTEXT]
        lines = list(reader)
    roles = sorted({line["role"] for line in lines})
    modalities = sorted({line["modality"] for line in lines})
    grouped = {}
    for line in lines:
        grouped.setdefault(line["conversation"], []).append(line)
    conversations = []
    for name, conv in grouped.items():
        codes = np.array([[float(line[c]) for c in code_names] for line in conv])
        times = np.array([float(line["time"]) for line in conv])
        lookup = np.array([[roles.index(line["role"]), modalities.index(line["modality"])]
                           for line in conv], dtype=np.int32)
        units = {}
        for row, line in enumerate(conv):
            units.setdefault(f"{name}/{line['speaker']}", []).append(row)
        conversations.append((codes, times, lookup, units))
    # Axes role x modality x (weight, window), flattened in column-major order.
    tensor = np.ones((len(roles), len(modalities), 2), order="F")
    for m, modality in enumerate(modalities):
        tensor[:, m, 1] = WINDOW_SECONDS.get(modality, 30.0)
    tensor_args = (tensor.ravel(order="F"), list(tensor.shape), [], [], [])
    description = f"{Path(path).name}: {len(lines)} lines, {len(code_names)} codes"
    return conversations, tensor_args, description


def synthetic(size, seed=1):
    """The benchmarks' seeded log of the given size, with its general tensor."""
    sys.path.insert(0, str(ROOT))
    from benchmarks import datagen

    ds = datagen.generate(size, seed=seed)
    conversations = []
    bounds = ds.conv_bounds
    by_conv = {}
    for unit, conv in enumerate(ds.unit_conv):
        by_conv.setdefault(int(conv), []).append(unit)
    for conv, units in by_conv.items():
        s, e = int(bounds[conv]), int(bounds[conv + 1])
        conversations.append((ds.codes[s:e], ds.times[s:e], ds.context_lookup[s:e],
                              {f"unit{u}": (ds.unit_rows[u] - s).tolist() for u in units}))
    return conversations, ds.tensor_args(general=True), ds.summary()


def conversation_networks(conversation, tensor_args, options):
    """Every unit of one conversation: {unit: {key: array}} (unit-level arrays).

    This runs on the workers. The per-line arrays are dropped: a study keeps
    the unit networks, and the per-line arrays are as large as the data.
    """
    codes, times, lookup, units = conversation
    out = {}
    for unit, rows in units.items():
        result = _libquorl.accumulate_unit_networks(*tensor_args, lookup, rows, codes, times,
                                                    **options)
        out[unit] = {key: value for key, value in result.items() if value.ndim == 1}
    return out


def batch_networks(batch, tensor_args, options):
    """conversation_networks over a list of conversations: one task.

    Packed as (unit names, {key: one row per unit}), since a few large arrays
    travel back much faster than many small ones.
    """
    names, rows = [], {}
    for conversation in batch:
        for unit, arrays in conversation_networks(conversation, tensor_args, options).items():
            names.append(unit)
            for key, value in arrays.items():
                rows.setdefault(key, []).append(value)
    return names, {key: np.vstack(values) for key, values in rows.items()}


def unpack(names, packed):
    """{unit: {key: array}} from the packed result of batch_networks."""
    return {unit: {key: rows[i] for key, rows in packed.items()} for i, unit in enumerate(names)}


def batches(conversations, n_batches):
    """Split the conversations into at most n_batches lists of about equal work.

    A unit costs about (lines of its conversation) x (its lines): every earlier
    line is scanned for each response row. The largest conversations go first,
    each to the lightest batch so far.
    """
    cost = [len(c[0]) * sum(len(rows) for rows in c[3].values()) for c in conversations]
    out = [[] for _ in range(max(1, n_batches))]
    load = [0] * len(out)
    for i in sorted(range(len(conversations)), key=lambda i: -cost[i]):
        k = load.index(min(load))
        out[k].append(conversations[i])
        load[k] += cost[i]
    return [batch for batch in out if batch]


def progress_bar(total, desc, progress):
    return tqdm(total=total, desc=desc, unit="unit", disable=None if progress else True)


def run_serial(conversations, tensor_args, options, progress=True):
    results = {}
    with progress_bar(sum(len(c[3]) for c in conversations), "serial", progress) as bar:
        for conversation in conversations:
            results.update(conversation_networks(conversation, tensor_args, options))
            bar.update(len(conversation[3]))
    return results


def run_dask(client, conversations, tensor_args, options, n_tasks, progress=True):
    """The same computation as run_serial, as n_tasks tasks on the cluster.

    Dask spends about a millisecond on each task, so a task holds many
    conversations; a few tasks per worker keep the workers evenly busy.
    Returns (results, seconds spent shipping the data to the workers).
    """
    from dask.distributed import as_completed, wait

    work = batches(conversations, n_tasks)
    # Ship the data to the cluster first (the tensor to every worker), so the
    # task graph itself stays small. A real job would rather have each worker
    # read its share from shared storage.
    start = time.perf_counter()
    data = client.scatter(work)
    shared = client.scatter(tensor_args, broadcast=True)
    wait(data + list(shared))
    ship_s = time.perf_counter() - start
    futures = [client.submit(batch_networks, batch, shared, options, pure=False)
               for batch in data]
    units = {future.key: sum(len(c[3]) for c in batch) for future, batch in zip(futures, work)}
    results = {}
    with progress_bar(sum(units.values()), "dask", progress) as bar:
        for future in as_completed(futures):
            results.update(unpack(*future.result()))
            bar.update(units[future.key])
    return results, ship_s


def differences(expected, actual):
    """Units whose arrays are not exactly those of the serial run."""
    bad = set(expected) ^ set(actual)
    for unit in set(expected) & set(actual):
        a, b = expected[unit], actual[unit]
        if list(a) != list(b) or any(not np.array_equal(a[k], b[k], equal_nan=True) for k in a):
            bad.add(unit)
    return sorted(bad)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("csv", nargs="?", default=str(SAMPLE), help="coded discourse log")
    parser.add_argument("--synthetic", choices=["small", "medium", "large"],
                        help="use the benchmarks' generated log of this size instead")
    parser.add_argument("--workers", type=int, default=os.cpu_count() or 1,
                        help="worker processes of the local cluster (default: one per core)")
    parser.add_argument("--scheduler", help="address of a running Dask scheduler")
    parser.add_argument("--tasks-per-worker", type=int, default=4,
                        help="tasks per worker (default 4)")
    parser.add_argument("--ordered", action="store_true", help="directed networks")
    parser.add_argument("--quiet", action="store_true", help="no progress bars")
    args = parser.parse_args(argv)
    try:
        import dask
        from dask.distributed import Client, LocalCluster
    except ImportError:
        sys.exit("this example needs Dask: pip install 'dask[distributed]'")

    if args.synthetic:
        conversations, tensor_args, description = synthetic(args.synthetic)
    else:
        conversations, tensor_args, description = read_csv(args.csv)
    options = dict(ordered=args.ordered, weight="binary", misses=True)
    n_units = sum(len(c[3]) for c in conversations)
    print(f"data: {description}")
    print(f"units: {n_units} in {len(conversations)} conversations")
    if hasattr(os, "getloadavg"):  # other work on the machine skews the speed-up
        print(f"machine: {os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f}")
    progress = not args.quiet

    start = time.perf_counter()
    serial = run_serial(conversations, tensor_args, options, progress)
    serial_s = time.perf_counter() - start
    print(f"serial: {serial_s:.2f} s")

    start = time.perf_counter()
    if args.scheduler:
        cluster, client = None, Client(args.scheduler)
        where = f"cluster at {args.scheduler}"
    else:
        # One single-threaded process per core; Dask's nanny also limits each
        # worker's BLAS to one thread, so the processes do not oversubscribe.
        # The nanny's low malloc trim threshold would send every large matrix
        # of the module to mmap and back (about 1.6 times slower here), so it
        # is left at the C library's default. Start the workers of a real
        # cluster without MALLOC_TRIM_THRESHOLD_ for the same reason.
        trim = "distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_"
        with dask.config.set({trim: None}):
            cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1,
                                   processes=True, dashboard_address=None)
        client = Client(cluster)
        where = f"local cluster of {args.workers} worker processes"
    try:
        up_s = time.perf_counter() - start
        workers = len(client.scheduler_info()["workers"])
        start = time.perf_counter()
        parallel, ship_s = run_dask(client, conversations, tensor_args, options,
                                    workers * args.tasks_per_worker, progress)
        dask_s = time.perf_counter() - start
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    print(f"dask: {dask_s:.2f} s on a {where} ({workers} workers; started in {up_s:.1f} s), "
          f"of which {ship_s:.2f} s shipping the data")
    print(f"speed-up: {serial_s / dask_s:.2f}x with {workers} workers on {os.cpu_count()} cores "
          f"({serial_s / max(dask_s - ship_s, 1e-9):.2f}x once the data is on the workers)")

    bad = differences(serial, parallel)
    if bad:
        print(f"check FAILED: {len(bad)} units differ from the serial run, e.g. {bad[:5]}")
        return 1
    keys = len(next(iter(serial.values()))) if serial else 0
    print(f"check: all {n_units} units equal the serial run exactly ({keys} arrays each)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
