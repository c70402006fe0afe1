"""Repeated calls leave nothing behind.

Each function is called 100,000 times on small inputs, cycling through a
successful call and calls that fail (bad values, mismatched shapes, a decay
callable that raises or returns the wrong thing). After a warm-up, neither
the memory Python tracks (tracemalloc) nor the process's resident memory may
grow beyond noise, and the reference counts of the arguments, the decay
callables included, must be what they were before the calls.

Inputs are sized so that every result array lives on the heap: a leaked
result or copy of a few hundred bytes per call adds up to tens of megabytes.
"""

import gc
import os
import sys
import tracemalloc

import numpy as np
import pytest

import _libquorl as lq
from module_table import NAMES
from support import under_sanitizer

CALLS = 100_000
WARM_UP = 2_000
# The smallest heap block is 32 bytes, so a leak of one block per call grows
# resident memory by 3 MB over 100,000 calls, and one Python object per call
# grows traced memory by at least 1.6 MB. Repeated calls measure no growth at
# all here, so these bounds leave room for noise without hiding such a leak.
TRACED_GROWTH_LIMIT = 256 << 10
RESIDENT_GROWTH_LIMIT = 2 << 20
PAGE = os.sysconf("SC_PAGE_SIZE")


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


class Boom(Exception):
    pass


def ones(d):
    return np.ones(len(d))


def ones_by_row(row, ground):
    return np.ones(len(ground))


def raising(*args):
    raise Boom("decay failed")


def too_short(*args):
    return np.ones(len(args[-1]) - 1)


def not_an_array(*args):
    return [1.0] * len(args[-1])


RNG = np.random.default_rng(7)
CODES = RNG.integers(0, 3, size=(8, 5)).astype(np.float64)
REAL_CODES = RNG.normal(size=(8, 5))
GROUND = RNG.normal(size=6)
RESPONSE = RNG.normal(size=6)
ROW_CONN = RNG.normal(size=(6, 16))
UNIT_ROWS = [3, 5, 7, 7]
TIMES = np.arange(8, dtype=np.float64)
NO_CONTEXT = np.zeros((8, 0), dtype=np.int32)
CONTEXT = (np.arange(8) % 2).astype(np.int32).reshape(8, 1)
GENERAL_TENSOR = np.array([1.0, 2.0, 3.0, 4.0, 1.5, 0.5])
DEFAULT_TENSOR = np.array([1.0, 3.0])
DIMS = [2, 3]
DEFAULT_DIMS = [2]
RECEIVERS = [0]
EMPTY = []


def tensor_args(tensor=DEFAULT_TENSOR, dims=DEFAULT_DIMS, context=NO_CONTEXT, unit_rows=UNIT_ROWS):
    return (tensor, dims, EMPTY, RECEIVERS if context is CONTEXT else EMPTY, EMPTY, context, unit_rows,
            CODES, TIMES)


# Per function: calls that succeed and calls that fail, made in turn.
# Each entry is (callable, positional arguments, keyword arguments).
CYCLES = {
    "connection_matrix": [
        (lq.connection_matrix, (GROUND, RESPONSE, 0.5, True), {}),
        (lq.connection_matrix, (GROUND, RESPONSE), {"ordered": False}),
        (lq.connection_matrix, (GROUND, RESPONSE[:4]), {}),
        (lq.connection_matrix, (GROUND, None), {}),
    ],
    "accumulate_stanza": [
        (lq.accumulate_stanza, (CODES, 3, 1, False, False), {}),
        (lq.accumulate_stanza, (REAL_CODES, 2, 0, True, True), {}),
        (lq.accumulate_stanza, (CODES, -1, 0, True, False), {}),
        (lq.accumulate_stanza, (CODES, 2**31), {}),
    ],
    "row_connections": [
        (lq.row_connections, (REAL_CODES, False), {}),
        (lq.row_connections, (CODES,), {}),
        (lq.row_connections, (CODES.tolist(),), {}),
    ],
    "rolling_window_sum": [
        (lq.rolling_window_sum, (CODES, 3), {}),
        (lq.rolling_window_sum, (REAL_CODES, 2**31 - 1), {}),
        (lq.rolling_window_sum, (CODES, 1.5), {}),
    ],
    "flat_index": [
        (lq.flat_index, ([1, 2, 0], [3, 4, 2]), {}),
        (lq.flat_index, ([3], [3]), {}),
        (lq.flat_index, ([0], [2, 2]), {}),
        (lq.flat_index, ([1, 1], [65536, 65536]), {}),
        (lq.flat_index, ([2**31], [3]), {}),
    ],
    "accumulate_unit": [
        (lq.accumulate_unit, (CODES, UNIT_ROWS, ones, True), {}),
        (lq.accumulate_unit, (REAL_CODES, UNIT_ROWS, ones, False), {}),
        (lq.accumulate_unit, (CODES, UNIT_ROWS, raising), {}),
        (lq.accumulate_unit, (CODES, UNIT_ROWS, too_short), {}),
        (lq.accumulate_unit, (CODES, UNIT_ROWS, not_an_array), {}),
        (lq.accumulate_unit, (CODES, [2, 99], ones), {}),
    ],
    "accumulate_unit_with_rows": [
        (lq.accumulate_unit_with_rows, (CODES, UNIT_ROWS, ones_by_row, True), {}),
        (lq.accumulate_unit_with_rows, (REAL_CODES, UNIT_ROWS, ones_by_row), {}),
        (lq.accumulate_unit_with_rows, (CODES, UNIT_ROWS, raising), {}),
        (lq.accumulate_unit_with_rows, (CODES, UNIT_ROWS, too_short), {}),
        (lq.accumulate_unit_with_rows, (CODES, UNIT_ROWS, not_an_array), {}),
        (lq.accumulate_unit_with_rows, (CODES, [1, -2], ones_by_row), {}),
    ],
    "apply_tensor_unit": [
        (lq.apply_tensor_unit, tensor_args(), {"misses": True}),
        (lq.apply_tensor_unit, tensor_args(GENERAL_TENSOR, DIMS, CONTEXT), {"ordered": False}),
        (lq.apply_tensor_unit, tensor_args(GENERAL_TENSOR, [3, 3], CONTEXT), {}),
        (lq.apply_tensor_unit, tensor_args(unit_rows=[1, 8]), {}),
    ],
    "accumulate_unit_networks": [
        (lq.accumulate_unit_networks, tensor_args(), {}),
        (lq.accumulate_unit_networks, tensor_args(GENERAL_TENSOR, DIMS, CONTEXT), {"weight": "sqrt"}),
        (lq.accumulate_unit_networks, tensor_args(), {"weight": "no such model"}),
        (lq.accumulate_unit_networks, tensor_args(unit_rows=[-1]), {}),
    ],
    "finalize_row_connections": [
        (lq.finalize_row_connections, (ROW_CONN, 4), {"weight": "log1p", "diagonal": True}),
        (lq.finalize_row_connections, (ROW_CONN, 4, True), {}),
        (lq.finalize_row_connections, (ROW_CONN, 3, True), {}),
        (lq.finalize_row_connections, (ROW_CONN[:, :2], 1), {}),
        (lq.finalize_row_connections, (ROW_CONN, 4), {"weight": "no such model"}),
    ],
    "aggregate_row_connections": [
        (lq.aggregate_row_connections, (ROW_CONN, 4), {"weight": "sqrt"}),
        (lq.aggregate_row_connections, (ROW_CONN, 4, True, False), {}),
        (lq.aggregate_row_connections, (ROW_CONN, 3, True), {}),
        (lq.aggregate_row_connections, (ROW_CONN, 4), {"weight": "Logarithm"}),
    ],
    "finalize_self_connections": [
        (lq.finalize_self_connections, (ROW_CONN, 4), {}),
        (lq.finalize_self_connections, (ROW_CONN, 4, True, "sqrt"), {}),
        (lq.finalize_self_connections, (ROW_CONN, 3), {}),
        (lq.finalize_self_connections, (ROW_CONN, 4), {"weight": ""}),
    ],
    "aggregate_self_connections": [
        (lq.aggregate_self_connections, (ROW_CONN, 4, False, "log"), {}),
        (lq.aggregate_self_connections, (ROW_CONN, 5), {}),
        (lq.aggregate_self_connections, (ROW_CONN, 4), {"weight": 1}),
    ],
    "weight_rows": [
        (lq.weight_rows, (ROW_CONN, False, "binary"), {}),
        (lq.weight_rows, (ROW_CONN, True, "sqrt"), {}),
        (lq.weight_rows, (ROW_CONN,), {"weight": "cube"}),
    ],
}

EXPECTED_ERRORS = (TypeError, ValueError, IndexError, RuntimeError, OverflowError, Boom)


def run_cycle(cycle, calls):
    steps = len(cycle)
    for k in range(calls):
        fn, args, kwargs = cycle[k % steps]
        try:
            fn(*args, **kwargs)
        except EXPECTED_ERRORS:
            pass


def referenced_objects(cycle):
    """Every argument object of a cycle, the decay callables included."""
    seen = {}
    for _, args, kwargs in cycle:
        for value in list(args) + list(kwargs.values()):
            if not isinstance(value, (bool, int, float, str)) and value is not None:
                seen[id(value)] = value
    return list(seen.values())


@pytest.fixture(scope="module")
def traced():
    tracemalloc.start()
    yield
    tracemalloc.stop()


def test_every_function_is_cycled():
    assert sorted(CYCLES) == sorted(NAMES)


@pytest.mark.parametrize("name", sorted(CYCLES))
def test_repeated_calls_leave_nothing_behind(name, traced):
    cycle = CYCLES[name]
    # Each cycle has at least one call that succeeds and one that fails.
    outcomes = set()
    for fn, args, kwargs in cycle:
        try:
            fn(*args, **kwargs)
            outcomes.add("ok")
        except EXPECTED_ERRORS:
            outcomes.add("error")
    assert outcomes == {"ok", "error"}

    objects = referenced_objects(cycle)
    run_cycle(cycle, WARM_UP)
    gc.collect()
    counts = [sys.getrefcount(obj) for obj in objects]
    traced_before = tracemalloc.get_traced_memory()[0]
    resident_before = resident_bytes()

    run_cycle(cycle, CALLS)

    gc.collect()
    traced_growth = tracemalloc.get_traced_memory()[0] - traced_before
    resident_growth = resident_bytes() - resident_before
    after = [sys.getrefcount(obj) for obj in objects]
    changed = [(type(obj).__name__, b, a) for obj, b, a in zip(objects, counts, after) if a != b]
    assert not changed, f"reference counts changed (kind, before, after): {changed}"
    assert traced_growth < TRACED_GROWTH_LIMIT, f"Python-tracked memory grew by {traced_growth} bytes"
    if not under_sanitizer():
        # A sanitizer's allocator holds freed blocks in quarantine, so resident
        # memory is only meaningful without one.
        assert resident_growth < RESIDENT_GROWTH_LIMIT, f"resident memory grew by {resident_growth} bytes"
