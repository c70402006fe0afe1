"""How much faster this machine runs work on several threads than on one, for
work that stays in each core's cache and for work that streams through
memory: the ceiling that ``accumulate(..., jobs=N)`` can reach here.

Both kinds run in NumPy calls that release the interpreter lock, on a thread
pool as ``accumulate`` uses one:

* in cache: sorting copies of 480 KB arrays, which fit each core's
  second-level cache;
* streaming: scaling and summing 16 MB arrays, which every call reads from
  memory.

Each round times one thread and then N threads on the same calls; the figure
is the median over the rounds of one thread's time over N threads'. On a
shared virtual machine the two kinds can differ widely: the cores may be
whole while the memory bandwidth is shared with other tenants.

Usage:
  python benchmarks/machine.py [--rounds 7]
"""

from __future__ import annotations

import argparse
import os
import statistics
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

CACHED_VALUES = 60_000  # 480 KB of float64
STREAMED_VALUES = 2_000_000  # 16 MB of float64


def in_cache(arrays: list[np.ndarray]):
    def call(i: int) -> float:
        values = arrays[i].copy()
        values.sort()
        return float(values[0])
    return call


def streaming(arrays: list[np.ndarray]):
    def call(i: int) -> float:
        return float((arrays[i % len(arrays)] * 1.0001).sum())
    return call


def seconds(call, n_calls: int, threads: int) -> float:
    start = time.perf_counter()
    if threads == 1:
        for i in range(n_calls):
            call(i)
    else:
        with ThreadPoolExecutor(threads) as pool:
            list(pool.map(call, range(n_calls)))
    return time.perf_counter() - start


def main(argv=None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args(argv)
    rng = np.random.default_rng(1)
    cached = [rng.random(CACHED_VALUES) for _ in range(200)]
    streamed = [rng.random(STREAMED_VALUES) for _ in range(8)]
    kinds = {"in cache (sorting 480 KB arrays)": (in_cache(cached), len(cached)),
             "streaming (16 MB arrays)": (streaming(streamed), 8 * len(streamed))}
    cores = len(os.sched_getaffinity(0))
    print(f"# two kinds of work on 1 to {cores} threads; {args.rounds} rounds, medians")
    print("| work | threads | 1 thread | N threads | speed-up (median of rounds) | range |")
    print("|---|---|---|---|---|---|")
    for name, (call, n_calls) in kinds.items():
        call(0)
        for threads in range(2, cores + 1):
            one, many = [], []
            for _ in range(args.rounds):
                one.append(seconds(call, n_calls, 1))
                many.append(seconds(call, n_calls, threads))
            ratios = [a / b for a, b in zip(one, many)]
            print(f"| {name} | {threads} | {statistics.median(one):.3f} s | "
                  f"{statistics.median(many):.3f} s | {statistics.median(ratios):.2f}x | "
                  f"{min(ratios):.2f}x to {max(ratios):.2f}x |")


if __name__ == "__main__":
    main()
