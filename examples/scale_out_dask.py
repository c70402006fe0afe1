#!/usr/bin/env python3
"""Every unit's networks computed on a Dask cluster, checked against the
in-process run.

Usage:
  python examples/scale_out_dask.py [LOG] [--workers N] [--blocksize SIZE] [--ordered]
  python examples/scale_out_dask.py FOLDER --partitioned   # Parquet files of whole conversations
  python examples/scale_out_dask.py LOG --scheduler tcp://HOST:8786

LOG: a coded discourse log as for strongest_connections.py (conversation,
line, time in seconds, speaker, role, modality, then one 0/1 column per code),
a .csv file or a folder of Parquet files; the default is the bundled sample.
Each speaker is a unit; an earlier spoken line stays in reach for 20 s, a chat
line for 60 s.

The workers read the log themselves, a partition each. A CSV file is cut into
blocks of SIZE bytes whatever its conversations, so accumulate regroups the
lines by conversation on the cluster first; Parquet files that each hold whole
conversations are computed where they lie (--partitioned). Only the unit
networks travel back. By default the cluster is a LocalCluster of worker
processes, one per core; with --scheduler the same code runs on a real cluster
whose workers have libquorl installed. Needs dask[distributed].
"""
import argparse
import os
import sys
import time
from pathlib import Path

import numpy as np
import pandas as pd

import libquorl

SAMPLE = Path(__file__).resolve().parent.parent / "data" / "sample_discourse.csv"
CONTEXT = ["conversation", "line", "time", "speaker", "role", "modality"]
TABLES = ("connections", "self_connections", "misses", "self_misses", "units")


def study(data, codes, ordered, **extra):
    return libquorl.accumulate(data, units="speaker", conversation="conversation", codes=codes,
                               time="time", window={"modality": {"voice": 20, "chat": 60}},
                               ordered=ordered, misses=True, **extra)


def local_cluster(workers):
    """Single-threaded worker processes. Dask's nanny gives its workers a low
    malloc trim threshold, which sends the module's larger allocations to mmap
    and back; the C library's default is kept (start the workers of a real
    cluster without MALLOC_TRIM_THRESHOLD_ for the same reason)."""
    import dask
    from distributed import LocalCluster

    with dask.config.set({"distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_": None}):
        return LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                            dashboard_address=None)


def differences(expected, actual):
    """The tables whose values or labels are not exactly those of the in-process run."""
    return [name for name in TABLES
            if not getattr(expected, name).equals(getattr(actual, name))]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("log", nargs="?", default=str(SAMPLE), help="a .csv file or a Parquet folder")
    parser.add_argument("--workers", type=int, default=os.cpu_count() or 1,
                        help="worker processes of the local cluster (default: one per core)")
    parser.add_argument("--scheduler", help="address of a running Dask scheduler")
    parser.add_argument("--blocksize", default="64MB", help="bytes of CSV per partition")
    parser.add_argument("--partitioned", action="store_true",
                        help="each Parquet file holds whole conversations")
    parser.add_argument("--ordered", action="store_true", help="directed networks")
    args = parser.parse_args(argv)
    try:
        import dask.dataframe as dd
        from distributed import Client
    except ImportError:
        sys.exit("this example needs Dask: pip install 'dask[distributed]'")

    is_csv = args.log.lower().endswith(".csv")
    log = pd.read_csv(args.log) if is_csv else pd.read_parquet(args.log)
    codes = [c for c in log.columns if c not in CONTEXT]
    start = time.perf_counter()
    in_process = study(log, codes, args.ordered, progress=False)
    in_process_s = time.perf_counter() - start
    print(f"data: {Path(args.log).name}: {len(log)} lines, {len(codes)} codes, "
          f"{log['conversation'].nunique()} conversations")
    print(f"units: {len(in_process.units)}")
    print(f"in process: {in_process_s:.2f} s on {len(os.sched_getaffinity(0))} threads")

    cluster = None if args.scheduler else local_cluster(args.workers)
    with Client(args.scheduler or cluster) as client:
        start = time.perf_counter()
        data = (dd.read_csv(args.log, blocksize=args.blocksize) if is_csv
                else dd.read_parquet(args.log))
        on_cluster = study(data, codes, args.ordered, partitioned=args.partitioned)
        dask_s = time.perf_counter() - start
        workers = len(client.scheduler_info()["workers"])
    if cluster is not None:
        cluster.close()
    print(f"dask: {dask_s:.2f} s on {workers} workers, {data.npartitions} partitions "
          f"({'computed where they lie' if args.partitioned else 'regrouped by conversation'})")

    bad = differences(in_process, on_cluster)
    if bad:
        print(f"check FAILED: {', '.join(bad)} differ from the in-process run")
        return 1
    print(f"check: all {len(in_process.units)} units equal the in-process run exactly "
          f"({len(TABLES)} tables)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
