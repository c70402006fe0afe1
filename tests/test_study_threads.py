"""Threads: accumulate gives identical results whatever `jobs` is, and the
module's functions may run on several threads at once on shared inputs."""

import os
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
import _libquorl

import libquorl
import libquorl._engine
from study_logs import assert_same_networks, code_names, coded_log


@pytest.mark.parametrize("options", [
    dict(window=4, misses=True),
    dict(time="time", window={"modality": {"voice": 20.5, "chat": 60}}, ordered=True, misses=True),
    dict(decay=libquorl.exponential(4), weight="sqrt"),
])
def test_results_do_not_depend_on_the_number_of_threads(options, monkeypatch):
    # Blocks of a few conversations, so that the threads share the log and a
    # unit's conversations fall in different blocks.
    monkeypatch.setattr(libquorl._engine, "BLOCK_LINES", 40)
    log = coded_log(seed=12, n_conversations=25)
    arguments = dict(units="speaker", conversation="conv", codes=code_names(log), per_line=True)
    serial = libquorl.accumulate(log, jobs=1, **arguments, **options)
    for jobs in (2, 5):
        assert_same_networks(libquorl.accumulate(log, jobs=jobs, **arguments, **options), serial)


def test_blocks_side_by_side_come_in_order_and_fail_as_in_order():
    def run(k):
        called.append(k)
        time.sleep(0.002 * (k % 3))
        return k

    called = []
    assert list(libquorl._engine.side_by_side(run, list(range(40)), 3)) == list(range(40))

    def failing(k):
        called.append(k)
        if k == 2:  # fails last, but first in order
            time.sleep(0.05)
            raise ValueError("block 2")
        if k == 5:
            raise ValueError("block 5")
        time.sleep(0.01 * (k > 5))  # the blocks after the failures take a while
        return k

    called, handed = [], []
    with pytest.raises(ValueError, match="block 2"):
        for value in libquorl._engine.side_by_side(failing, list(range(40)), 3):
            handed.append(value)
    assert handed == [0, 1] and len(called) < 40  # no more blocks taken after a failure


def test_one_thread_per_core_starts_on_a_core_of_its_own_and_stays_free(monkeypatch):
    cores, asked = os.sched_getaffinity(0), {}

    def recorded(pid, chosen):
        asked.setdefault(threading.current_thread().name, []).append(set(chosen))
        real(pid, chosen)

    real = os.sched_setaffinity
    monkeypatch.setattr(libquorl._engine.os, "sched_setaffinity", recorded)
    move = libquorl._engine.core_of_its_own(len(cores))
    threads = [threading.Thread(target=move) for _ in cores]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert sorted(core for first, _ in asked.values() for core in first) == sorted(cores)
    assert all(last == cores for _, last in asked.values())
    assert libquorl._engine.core_of_its_own(len(cores) + 1) is None
    monkeypatch.undo()
    log = coded_log(seed=3, n_conversations=6)
    libquorl.accumulate(log, units="speaker", conversation="conv", codes=code_names(log), window=4)
    assert os.sched_getaffinity(0) == cores


def test_threads_without_the_system_telling_which_cores(monkeypatch):
    # As on systems other than Linux: every core counts, and the scheduler
    # places the threads.
    monkeypatch.delattr(os, "sched_getaffinity")
    monkeypatch.setattr(os, "cpu_count", lambda: 3)
    assert libquorl._engine.core_of_its_own(3) is None
    log = coded_log(seed=4, n_conversations=6)
    arguments = dict(units="speaker", conversation="conv", codes=code_names(log), window=4)
    assert_same_networks(libquorl.accumulate(log, **arguments),
                         libquorl.accumulate(log, jobs=1, **arguments))


def module_calls(codes, tensor, lookup, times):
    """One call of each function without a Python callable, on shared arrays."""
    p = codes.shape[1]
    rows = list(range(0, len(codes), 2))
    directed = _libquorl.apply_tensor_unit(tensor, [2, 2], [], [0], [], lookup, rows, codes, times,
                                           misses=True)["row_connection_counts"]
    return [
        lambda: _libquorl.connection_matrix(codes[3], codes[4]),
        lambda: _libquorl.accumulate_stanza(codes, window_back=3),
        lambda: _libquorl.row_connections(codes),
        lambda: _libquorl.rolling_window_sum(codes, window_size=4),
        lambda: _libquorl.flat_index([1, 1], [2, 2]),
        lambda: _libquorl.apply_tensor_unit(tensor, [2, 2], [], [0], [], lookup, rows, codes, times,
                                            misses=True),
        lambda: _libquorl.aggregate_row_connections(directed, p, weight="log1p"),
        lambda: _libquorl.finalize_row_connections(directed, p, diagonal=True),
        lambda: _libquorl.finalize_self_connections(directed, p),
        lambda: _libquorl.aggregate_self_connections(directed, p, weight="sqrt"),
        lambda: _libquorl.accumulate_unit_networks(tensor, [2, 2], [], [0], [], lookup, rows, codes,
                                                   times, weight="product"),
        lambda: _libquorl.weight_rows(directed, weight="sqrt"),
    ]


def same(a, b):
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(np.array_equal(a[k], b[k]) for k in a)
    return np.array_equal(a, b)


def test_module_functions_on_several_threads_at_once_give_the_serial_results():
    rng = np.random.default_rng(3)
    codes = (rng.random((300, 6)) < 0.3).astype(np.float64)
    times = np.cumsum(rng.exponential(2.0, 300))
    lookup = rng.integers(0, 2, size=(300, 1)).astype(np.int32)
    tensor = np.array([1.0, 2.0, 6.5, 12.0])
    calls = module_calls(codes, tensor, lookup, times)
    expected = [call() for call in calls]
    n_threads = 4
    start = threading.Barrier(n_threads)

    def hammer(offset):
        start.wait()
        results = []
        for round_ in range(5):
            for k in range(len(calls)):
                i = (k + offset + round_) % len(calls)
                results.append((i, calls[i]()))
        return results

    with ThreadPoolExecutor(n_threads) as pool:
        for results in pool.map(hammer, range(n_threads)):
            assert all(same(result, expected[i]) for i, result in results)
    assert np.array_equal(codes, (np.random.default_rng(3).random((300, 6)) < 0.3).astype(np.float64))


# Context levels that another thread keeps moving outside their axis and back
# while the module looks up tensor cells by them: each call must either give
# a result or refuse the levels, never read outside the tensor.
CONTEXT_CHANGED_DURING_CALLS = """
import sys, threading, time
import numpy as np, _libquorl
n = 100_000
lookup = np.zeros((n, 1), np.int32)
codes, times = np.ones((n, 2)), np.arange(n, dtype=float)

def flip():
    outside, inside = np.full(n, 2**30, np.int32), np.zeros(n, np.int32)
    while True:
        lookup[:, 0] = outside
        lookup[:, 0] = inside

threading.Thread(target=flip, daemon=True).start()
call = getattr(_libquorl, sys.argv[1])
stop = time.monotonic() + 1.5
while time.monotonic() < stop:
    try:
        call(np.ones(6), [3, 2], [], [0], [], lookup, list(range(1, n, 7)), codes, times)
    except IndexError:
        pass
"""


@pytest.mark.parametrize("function", ["apply_tensor_unit", "accumulate_unit_networks"])
def test_context_changed_by_another_thread_never_crashes(function):
    run = subprocess.run([sys.executable, "-c", CONTEXT_CHANGED_DURING_CALLS, function],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]


def test_studies_on_several_threads_at_once_equal_one_at_a_time():
    log = coded_log(seed=13, n_conversations=10)
    arguments = dict(units="speaker", conversation="conv", codes=code_names(log), time="time",
                     window={"role": {"student": 15, "teacher": 40}}, misses=True, jobs=2)
    serial = libquorl.accumulate(log, **arguments)
    with ThreadPoolExecutor(3) as pool:
        for result in pool.map(lambda _: libquorl.accumulate(log, **arguments), range(3)):
            assert_same_networks(result, serial)


@pytest.mark.parametrize("progress, shown", [(True, True), (False, False), (None, False)])
def test_progress_bar_only_when_asked_or_on_a_terminal(capsys, progress, shown):
    pytest.importorskip("tqdm", reason="tqdm is not installed (pip install tqdm)")
    log = coded_log(seed=14)
    libquorl.accumulate(log, units="speaker", conversation="conv", codes=code_names(log), window=2,
                        progress=progress)
    assert ("line" in capsys.readouterr().err) == shown
