"""Hostile calls: every function with wrong, empty, extreme and misbehaving arguments.

A fixed-seed run calls each of the fourteen functions a bounded number of
times with a mix of well-formed arguments and wrong kinds, shapes and dtypes,
empty, read-only and misaligned arrays, 32-bit extremes, NaN and infinite values, huge
declared sizes, and decay callables that raise, return the wrong thing,
re-enter the module or mutate their arguments. Every call must return a
result of the documented kind or raise one of the exceptions the module
reports errors with (or the exception the decay callable itself raised):
never crash, hang, or exhaust memory.

The run happens in a child process whose address space is capped at 4 GiB,
so that a call that tries to allocate gigabytes fails with MemoryError there
instead of taking the machine's memory. Under a sanitizer runtime, which
needs a huge address space of its own, the sanitizer's allocator is told to
refuse such requests instead.

    python tests/test_fuzz.py             # the whole run, summary as JSON
    python tests/test_fuzz.py NAME INDEX  # repeat one call, printing it
"""

import gc
import json
import os
import random
import resource
import subprocess
import sys
import tempfile
import zlib

import numpy as np

from module_table import BY_NAME, DICT, INT, RESULT_NDIM
from support import under_sanitizer

SEED = 20240611
CALLS_PER_FUNCTION = 2000
ADDRESS_SPACE_CAP = 4 << 30
SLOW_CALL_SECONDS = 60
ALLOWED = (TypeError, ValueError, IndexError, RuntimeError, OverflowError, MemoryError)

INT32_MAX = 2**31 - 1
INT32_MIN = -(2**31)
MAX_CODES = 46340


class DecayFailure(Exception):
    """Raised by a decay callable on purpose."""


class DecayAbort(BaseException):
    """Raised by a decay callable on purpose, outside the Exception hierarchy."""


# ---------------------------------------------------------------------------
# Argument pools. Every pool is a function of a random.Random, so that one
# call's arguments depend only on its own seed.


def describe(value):
    """A short, reproducible description of an argument."""
    if isinstance(value, np.ndarray):
        flags = "" if value.flags.writeable else " read-only"
        order = "" if value.flags.c_contiguous else " non-C"
        return f"ndarray{value.shape}:{value.dtype}{flags}{order}"
    if isinstance(value, Decay):
        return f"decay[{value.kind}]"
    if isinstance(value, (list, tuple)) and len(value) > 8:
        return f"{type(value).__name__}(len={len(value)})"
    if isinstance(value, str) and len(value) > 20:
        return f"str(len={len(value)})"
    text = repr(value)
    return text if len(text) <= 60 else text[:57] + "..."


SPECIAL_FLOATS = [np.nan, np.inf, -np.inf, 1e308, -1e308, -0.0, 5e-324, 2.0**53 + 1]


def float_values(r, shape, integral=None):
    integral = r.random() < 0.5 if integral is None else integral
    rng = np.random.default_rng(r.getrandbits(32))
    if integral:
        values = rng.integers(-2, 5, size=shape).astype(np.float64)
    else:
        values = rng.normal(1.0, 3.0, size=shape)
    if values.size and r.random() < 0.25:
        flat = values.reshape(-1)
        for _ in range(r.randint(1, 3)):
            flat[r.randrange(flat.size)] = r.choice(SPECIAL_FLOATS)
    return values


def small_codes(r, n=None, p=None):
    n = r.randint(0, 6) if n is None else n
    p = r.randint(0, 5) if p is None else p
    return float_values(r, (n, p))


def unaligned(values):
    """A writable, C-contiguous copy of values whose data starts at an odd address."""
    raw = np.zeros(values.nbytes + 1, dtype=np.uint8)
    copy = np.frombuffer(raw.data, dtype=values.dtype, count=values.size, offset=1).reshape(values.shape)
    copy[...] = values
    return copy


def hostile_array(r, ndim, dtype=np.float64):
    """An array argument that is wrong, unusual or extreme in one way."""
    base = float_values(r, (r.randint(0, 5),) * ndim if ndim else ())
    choice = r.randrange(26)
    if choice == 0:
        return np.zeros((0,) * max(ndim, 1)).reshape((0,) * ndim if ndim else ())
    if choice == 1:
        return np.asfortranarray(float_values(r, (3, 4)[:ndim] if ndim else ()))
    if choice == 2 and ndim:
        return float_values(r, (8,) * ndim)[(slice(None, None, 2),) * ndim]
    if choice == 3 and ndim:
        return float_values(r, (4,) * ndim)[(slice(None, None, -1),) * ndim]
    if choice == 4:
        return base.astype(np.int64)
    if choice == 5:
        return base.astype(np.float32)
    if choice == 6:
        return base.astype(bool)
    if choice == 7:
        return base.astype(np.complex128)
    if choice == 8:
        return base.astype(object)
    if choice == 9:
        return np.full(base.shape, "x", dtype=object)
    if choice == 10:
        return np.full(base.shape, 2**63 + 5, dtype=np.uint64)
    if choice == 11:
        frozen = base.copy()
        frozen.setflags(write=False)
        return frozen
    if choice == 12:
        return np.broadcast_to(np.float64(1.0), (3,) * ndim)
    if choice == 13:
        return float_values(r, (2,) * (ndim + 1))
    if choice == 14:
        return float_values(r, (2,) * max(ndim - 1, 0))
    if choice == 15:
        return base.tolist()
    if choice == 16:
        return memoryview(np.ascontiguousarray(base))
    if choice == 17:
        return bytearray(16)
    if choice == 18:
        return r.choice([None, "array", 3.5, {}, object(), b"\x00" * 8])
    if choice == 19:
        return np.full(base.shape, r.choice(SPECIAL_FLOATS))
    if choice == 20:
        return base.astype(np.float16)
    if choice == 21:
        return np.ma.masked_array(base)
    if choice in (23, 24):
        return unaligned(base.astype(dtype))
    if choice == 22 and ndim == 2:
        # Wide matrices with few rows: tiny inputs that declare p around 2^15.5.
        return np.zeros((r.choice([0, 1]), r.choice([MAX_CODES, MAX_CODES + 1, 3000])))
    return base.astype(dtype)


def hostile_context(r, n):
    choice = r.randrange(8)
    if choice == 0:
        return np.array(np.random.default_rng(r.getrandbits(32)).integers(-3, 4, size=(n, 2)), dtype=np.int32)
    if choice == 1:
        return np.full((n, r.randint(1, 3)), r.choice([INT32_MAX, INT32_MIN, -1]), dtype=np.int32)
    if choice == 2:
        return np.zeros((max(n - 1, 0), 1), dtype=np.int32)
    if choice == 3:
        return np.full((n, 1), r.choice([2.9, -0.5, 1e12, np.nan]))
    if choice == 4:
        return np.full((n, 1), 2**40 + 1, dtype=np.int64)
    if choice == 5:
        return unaligned(np.zeros((n, 1), dtype=np.int32))
    return hostile_array(r, 2, np.int32)


INT_EXTREMES = [0, 1, -1, 2, 3, INT32_MAX, INT32_MIN, INT32_MAX - 1, MAX_CODES, MAX_CODES + 1, 65536]
INT_HOSTILE = [2**31, -(2**31) - 1, 2**64, 1.0, 2.5, None, "3", True, False, np.int32(4), np.int64(2**40), 1j]
FLOAT_HOSTILE = [np.nan, np.inf, -np.inf, 1e308, -0.0, 5, True, np.float32(2.5), "1.0", None, 10**400, 1j]
BOOL_HOSTILE = [1, 0, None, "True", np.bool_(True), 1.0]
WEIGHT_VALUES = ["binary", "product", "sqrt", "log1p", "log", "LOG1P", "Binary", True, False]
WEIGHT_HOSTILE = ["", " binary", "binary\x00", "ünïcode", "x" * 10000, 1, None, b"binary", 0.5]


def hostile_int_list(r, valid):
    choice = r.randrange(12)
    if choice == 0:
        return []
    if choice == 1:
        return [r.choice(INT_EXTREMES) for _ in range(r.randint(1, 4))]
    if choice == 2:
        return [r.choice(INT_HOSTILE)]
    if choice == 3:
        return tuple(valid)
    if choice == 4:
        return np.array(valid, dtype=np.int64)
    if choice == 5:
        return range(r.randint(0, 4))
    if choice == 6:
        return "01"
    if choice == 7:
        return set(valid)
    if choice == 8:
        return (v for v in valid)
    if choice == 9:
        return None
    if choice == 10:
        return [INT32_MAX] * r.randint(1, 3)
    return list(valid) * 50


# A replacement for a well-formed argument, by the argument's kind.
HOSTILE = {
    "f1": lambda r, valid: hostile_array(r, 1),
    "f2": lambda r, valid: hostile_array(r, 2),
    "i2": lambda r, valid: hostile_context(r, len(valid) if isinstance(valid, np.ndarray) else 3),
    "ints": hostile_int_list,
    "int": lambda r, valid: r.choice(INT_EXTREMES if r.random() < 0.6 else INT_HOSTILE),
    "float": lambda r, valid: r.choice(FLOAT_HOSTILE),
    "bool": lambda r, valid: r.choice(BOOL_HOSTILE),
    "weight": lambda r, valid: r.choice(WEIGHT_HOSTILE),
}


def a_bool(r):
    return r.random() < 0.5


def a_weight(r):
    return r.choice(WEIGHT_VALUES)


# ---------------------------------------------------------------------------
# Decay callables


class Decay:
    """A decay callable of one kind; `raised` holds what it raised itself."""

    PURE = ("ones", "by_distance")
    # Kinds whose side effects must not change the result: each result is
    # compared with the same call made with the pure "ones" decay.
    SAME_AS_ONES = ("mutate_argument", "mutate_input", "reenter", "other_thread", "collect", "non_contiguous",
                    "float32")

    KINDS = PURE + SAME_AS_ONES + (
        "raise", "raise_base", "raise_later", "short", "long", "empty", "huge", "int64", "complex",
        "object", "strings", "scalar0d", "matrix", "read_only", "broadcast", "list", "none", "number",
        "nan", "inf", "return_argument", "reenter_hostile", "not_callable",
    )

    def __init__(self, kind, rows, codes, r):
        self.kind = kind
        self.rows = rows
        self.codes = codes
        self.raised = []
        self.calls = 0
        self.seed = r.getrandbits(32)

    def __call__(self, *args):
        self.calls += 1
        arg = args[-1]
        n = len(arg)
        ones = np.ones(n)
        kind = self.kind
        try:
            if kind in ("ones", "collect"):
                if kind == "collect":
                    gc.collect()
                return ones
            if kind == "by_distance":
                return 0.5 ** np.asarray(arg, dtype=np.float64)
            if kind == "mutate_argument":
                arg[:] = -7
                return ones
            if kind == "mutate_input":
                if self.codes is not None:
                    self.codes[...] = np.nan
                return ones
            if kind == "reenter":
                import _libquorl as lq

                lq.accumulate_unit(np.ones((3, 3)), [1, 2], lambda d: np.ones(len(d)), True)
                lq.accumulate_unit_with_rows(np.ones((3, 3)), [0, 2], lambda u, g: np.ones(len(g)))
                return ones
            if kind == "other_thread":
                # Another thread runs module calls while this one waits inside
                # the decay (the wait releases the interpreter lock).
                import threading

                import _libquorl as lq

                worker = threading.Thread(target=lq.row_connections, args=(np.ones((4, 3)),))
                worker.start()
                worker.join()
                return ones
            if kind == "reenter_hostile":
                import _libquorl as lq

                inner = random.Random(self.seed + self.calls)
                name = inner.choice(sorted(GENERATORS))
                args_, kwargs_ = case(name, inner.randrange(CALLS_PER_FUNCTION))
                try:
                    getattr(lq, name)(*args_, **kwargs_)
                except ALLOWED:
                    pass
                except (DecayFailure, DecayAbort):
                    pass
                return ones
            if kind == "non_contiguous":
                return np.repeat(ones, 2)[::2]
            if kind == "float32":
                return ones.astype(np.float32)
            if kind == "raise":
                raise DecayFailure("decay failed")
            if kind == "raise_base":
                raise DecayAbort("decay aborted")
            if kind == "raise_later":
                if self.calls > 1:
                    raise DecayFailure("second call")
                return ones
            if kind == "short":
                return ones[:-1]
            if kind == "long":
                return np.ones(n + 1)
            if kind == "empty":
                return np.zeros(0)
            if kind == "huge":
                return np.ones(1_000_000)
            if kind == "int64":
                return ones.astype(np.int64)
            if kind == "complex":
                return ones.astype(np.complex128)
            if kind == "object":
                return ones.astype(object)
            if kind == "strings":
                return np.full(n, "w")
            if kind == "scalar0d":
                return np.float64(1.0) * np.ones(())
            if kind == "matrix":
                return np.ones((n, 1))
            if kind == "read_only":
                ones.setflags(write=False)
                return ones
            if kind == "broadcast":
                return np.broadcast_to(np.float64(1.0), (n,))
            if kind == "list":
                return [1.0] * n
            if kind == "none":
                return None
            if kind == "number":
                return 1.0
            if kind == "nan":
                return np.full(n, np.nan)
            if kind == "inf":
                return np.full(n, np.inf)
            if kind == "return_argument":
                return arg
        except BaseException as error:  # noqa: BLE001 - recorded, then re-raised
            self.raised.append(error)
            raise
        raise AssertionError(kind)


def a_decay(r, rows, codes):
    kind = r.choice(Decay.KINDS)
    if kind == "not_callable":
        return r.choice([3, "decay", object(), np.ones(3)])
    return Decay(kind, rows, codes, r)


# ---------------------------------------------------------------------------
# One generator per function: a well-formed call as (value, kind) pairs; the
# kinds say how case() may corrupt each argument.


def gen_connection_matrix(r):
    p = r.choice([0, 1, 2, 3, 5])
    q = p if r.random() < 0.85 else r.randint(0, 4)
    weight = 1.0 if r.random() < 0.5 else r.choice([0.0, -2.5, 3.0])
    return [(float_values(r, p), "f1"), (float_values(r, q), "f1"), (weight, "float"), (a_bool(r), "bool")]


def a_window(r):
    return r.randint(-2, 6) if r.random() < 0.85 else r.choice(INT_EXTREMES)


def gen_accumulate_stanza(r):
    return [(small_codes(r), "f2"), (a_window(r), "int"), (a_window(r), "int"), (a_bool(r), "bool"),
            (a_bool(r), "bool")]


def gen_row_connections(r):
    return [(small_codes(r), "f2"), (a_bool(r), "bool")]


def gen_rolling_window_sum(r):
    return [(small_codes(r), "f2"), (a_window(r), "int")]


def gen_flat_index(r):
    k = r.randint(0, 4)
    dims = [r.choice([1, 2, 3, 5, INT32_MAX, 65536]) for _ in range(k)]
    indices = [r.randrange(d) if r.random() < 0.9 else r.choice(INT_EXTREMES) for d in dims]
    return [(indices, "ints"), (dims, "ints")]


def tensor_arguments(r):
    n = r.randint(0, 6)
    p = r.randint(0, 4)
    codes = small_codes(r, n, p)
    if r.random() < 0.5:
        tensor, dims, context = float_values(r, 2), [2], np.zeros((n, r.randint(0, 2)), np.int32)
    else:
        levels = [r.randint(1, 3) for _ in range(r.randint(1, 3))]
        dims = levels + [r.choice([2, 2, 2, 1, 3])]
        tensor = float_values(r, int(np.prod(dims)))
        context = np.zeros((n, len(levels)), np.int32)
        for a, size in enumerate(levels):
            context[:, a] = np.random.default_rng(r.getrandbits(32)).integers(0, size, n)
    times = float_values(r, n + (r.choice([1, 3]) if r.random() < 0.2 else 0))
    unit_rows = [r.randrange(n) for _ in range(r.randint(0, 4))] if n else []
    receivers = [r.randint(0, len(dims) - 1) for _ in range(r.randint(0, 2))]
    return [
        (tensor, "f1"),
        (dims, "ints"),
        ([r.randint(-1, 3)], "ints"),
        (receivers, "ints"),
        ([], "ints"),
        (context, "i2"),
        (unit_rows, "ints"),
        (codes, "f2"),
        (times, "f1"),
    ]


def gen_apply_tensor_unit(r):
    return tensor_arguments(r) + [(a_bool(r), "bool"), (a_bool(r), "bool")]


def gen_accumulate_unit_networks(r):
    return tensor_arguments(r) + [(a_bool(r), "bool"), (a_weight(r), "weight"), (a_bool(r), "bool"),
                                  (a_bool(r), "bool")]


def lines(r):
    p = r.randint(0, 4)
    n = r.randint(0, 4)
    c = p * p if r.random() < 0.85 else r.randint(0, 20)
    return float_values(r, (n, c)), p


def gen_finalize_row_connections(r):
    row_conn, p = lines(r)
    return [(row_conn, "f2"), (p, "int"), (a_bool(r), "bool"), (a_weight(r), "weight"), (a_bool(r), "bool")]


def gen_aggregate_row_connections(r):
    return gen_finalize_row_connections(r)


def gen_finalize_self_connections(r):
    row_conn, p = lines(r)
    return [(row_conn, "f2"), (p, "int"), (a_bool(r), "bool"), (a_weight(r), "weight")]


def gen_aggregate_self_connections(r):
    return gen_finalize_self_connections(r)


def gen_weight_rows(r):
    return [(small_codes(r), "f2"), (a_bool(r), "bool"), (a_weight(r), "weight")]


def decay_arguments(r):
    n = r.randint(0, 6)
    codes = small_codes(r, n, r.randint(0, 4))
    rows = [r.randrange(n) for _ in range(r.randint(0, 4))] if n else []
    if r.random() < 0.1:
        rows = [r.choice([-1, -2, n, INT32_MAX, INT32_MIN])] + rows
    # The decay is drawn when the call is made, so that it can refer to the
    # code matrix actually passed (which it may mutate).
    return [(codes, "f2"), (rows, "ints"), (None, "decay"), (a_bool(r), "bool")]


def gen_accumulate_unit(r):
    return decay_arguments(r)


def gen_accumulate_unit_with_rows(r):
    return decay_arguments(r)


GENERATORS = {
    name[len("gen_") :]: fn for name, fn in sorted(globals().items()) if name.startswith("gen_")
}

# Fixed cases that random draws would rarely hit.
EXTREME_CASES = {
    "flat_index": [
        ([[INT32_MAX - 1] * 3, [INT32_MAX] * 3], {}),
        ([[1, 1], [65536, 65536]], {}),
        ([[0] * 64, [2] * 64], {}),
        ([[1] * 40, [2] * 40], {}),
    ],
    "accumulate_stanza": [
        ([np.ones((5, 3)), INT32_MIN, INT32_MAX, False, False], {}),
        ([np.ones((5, 3)), INT32_MAX, INT32_MAX, False, False], {}),
        ([np.ones((5, 3)), INT32_MIN, 0, False, True], {}),
        ([np.full((4, 2), 2.0**53), INT32_MAX, 0, False, True], {}),
        ([np.zeros((0, MAX_CODES + 1)), 1, 0, True, True], {}),
    ],
    "rolling_window_sum": [
        ([np.ones((4, 2)), INT32_MIN], {}),
        ([np.ones((4, 2)), INT32_MAX], {}),
    ],
    "apply_tensor_unit": [
        ([np.array([1.0, np.inf]), [2], [], [], [], np.zeros((3, 0), np.int32), [2], np.ones((3, 2)),
          np.array([0.0, 1.0, 2.0])], {}),
        ([np.array([np.nan, -np.inf]), [2], [], [], [], np.zeros((3, 0), np.int32), [2, 1], np.ones((3, 2)),
          np.array([0.0, np.nan, 2.0])], {}),
        ([np.array([1e300, 3e9]), [2], [], [], [], np.zeros((3, 0), np.int32), [2], np.ones((3, 2)),
          np.array([-np.inf, 0.0, np.inf])], {}),
        ([np.ones(2), [INT32_MAX, 1], [], [], [], np.zeros((1, 1), np.int32), [0], np.ones((1, 2)),
          np.zeros(1)], {}),
        ([np.ones(8), [65536, 65536, 2], [], [], [], np.zeros((1, 2), np.int32), [0], np.ones((1, 2)),
          np.zeros(1)], {}),
        ([np.ones(4), [2, 2], [], [INT32_MAX], [], np.zeros((1, 1), np.int32), [0], np.ones((1, 2)),
          np.zeros(1)], {}),
        ([np.ones(4), [2, 2], [], [], [], np.full((2, 1), INT32_MAX, np.int32), [1], np.ones((2, 2)),
          np.zeros(2)], {}),
    ],
    "finalize_row_connections": [
        ([np.zeros((0, 0)), MAX_CODES, False, "binary", True], {}),
        ([np.zeros((1, 4)), INT32_MIN, False, "binary", False], {}),
        ([np.zeros((2, 9)), INT32_MAX, True, "sqrt", False], {}),
    ],
    "aggregate_row_connections": [
        ([np.zeros((0, 0)), MAX_CODES, True, "binary", False], {}),
        ([np.zeros((0, 0)), MAX_CODES + 1, False, "binary", False], {}),
        ([np.zeros((0, 0)), 3000, True, "binary", False], {}),
    ],
    "finalize_self_connections": [
        ([np.zeros((0, 0)), INT32_MIN, True, "binary"], {}),
        ([np.zeros((0, 0)), 65536, True, "binary"], {}),
    ],
    "aggregate_self_connections": [
        ([np.zeros((0, 0)), INT32_MAX, True, "product"], {}),
        ([np.zeros((0, 0)), -1, True, "product"], {}),
    ],
    "accumulate_unit_with_rows": [
        ([np.ones((3, 2)), [INT32_MIN], lambda u, g: np.ones(len(g)), False], {}),
        ([np.ones((3, 2)), [INT32_MAX], lambda u, g: np.ones(len(g)), False], {}),
        ([np.ones((3, 0)), [INT32_MAX], lambda u, g: np.ones(len(g)), True], {}),
        ([np.ones((3, 0)), [-1], lambda u, g: np.ones(len(g)), True], {}),
    ],
    "accumulate_unit": [
        ([np.ones((3, 2)), [INT32_MIN, 1], lambda d: np.ones(len(d)), False], {}),
        ([np.ones((3, 2)), [INT32_MAX], lambda d: np.ones(len(d)), False], {}),
    ],
}


# ---------------------------------------------------------------------------
# The run


def check_result(name, result):
    kind = BY_NAME[name].result
    if kind == INT:
        assert type(result) is int, type(result)
    elif kind == DICT:
        assert type(result) is dict and result, result
        for value in result.values():
            assert isinstance(value, np.ndarray) and value.dtype == np.float64 and value.ndim in (1, 2)
    else:
        ndim = RESULT_NDIM[kind]
        assert isinstance(result, np.ndarray) and result.dtype == np.float64 and result.ndim == ndim


def call_seed(name, index):
    return SEED ^ zlib.crc32(f"{name}:{index}".encode())


def case(name, index):
    """Arguments of call `index` of `name`: the fixed cases first, then random draws.

    A random call starts well-formed; then none, one or two of its arguments
    are replaced by a hostile value of their kind, and now and then the
    argument list itself is broken.
    """
    fixed = EXTREME_CASES.get(name, [])
    if index < len(fixed):
        args, kwargs = fixed[index]
        return [a.copy() if isinstance(a, np.ndarray) else a for a in args], dict(kwargs)
    r = random.Random(call_seed(name, index))
    pairs = GENERATORS[name](r)
    args = [value for value, _ in pairs]
    corrupt = r.choices([0, 1, 2], weights=[45, 40, 15])[0]
    for position in r.sample(range(len(pairs)), min(corrupt, len(pairs))):
        kind = pairs[position][1]
        if kind in HOSTILE:
            args[position] = HOSTILE[kind](r, args[position])
    for position, (_, kind) in enumerate(pairs):
        if kind == "decay":
            codes = args[0] if isinstance(args[0], np.ndarray) else None
            args[position] = a_decay(r, args[1], codes)
    kwargs = {}
    if r.random() < 0.04:
        choice = r.randrange(3)
        if choice == 0:
            args = args[:-1]
        elif choice == 1:
            args = args + [None]
        else:
            kwargs["no_such_argument"] = 1
    return args, kwargs


def one_call(lq, name, index):
    """Make one call; returns (outcome, detail). Raises on a forbidden outcome."""
    args, kwargs = case(name, index)
    decays = [a for a in args if isinstance(a, Decay)]
    saved = [a.copy() if isinstance(a, np.ndarray) else a for a in args]
    fn = getattr(lq, name)
    try:
        result = fn(*args, **kwargs)
    except ALLOWED as error:
        if decays and decays[0].raised and error is not decays[0].raised[-1]:
            raise AssertionError(f"decay raised {decays[0].raised[-1]!r}, call raised {error!r}") from error
        return type(error).__name__, error
    except (DecayFailure, DecayAbort) as error:
        if not decays or error is not decays[0].raised[-1]:
            raise AssertionError(f"{error!r} was not passed through unchanged") from error
        return "decay_raised", error
    check_result(name, result)
    if decays and decays[0].raised:
        raise AssertionError(f"the decay raised {decays[0].raised!r} but the call returned a result")
    if decays and decays[0].kind in Decay.SAME_AS_ONES:
        pure_args = [Decay("ones", a.rows, a.codes, random.Random(0)) if isinstance(a, Decay) else a for a in saved]
        expected = fn(*pure_args, **kwargs)
        for got, want in zip(flat_values(result), flat_values(expected)):
            assert np.array_equal(got, want, equal_nan=True), (got, want)
    return "ok", None


def flat_values(result):
    return list(result.values()) if isinstance(result, dict) else [result]


def run(log_path):
    import faulthandler

    import _libquorl as lq

    counts = {}
    failures = []
    memory_errors = []
    total = 0
    with open(log_path, "w") as log:
        for name in sorted(GENERATORS):
            tally = counts.setdefault(name, {})
            for index in range(CALLS_PER_FUNCTION):
                log.write(f"{name} {index}\n")
                log.flush()
                faulthandler.dump_traceback_later(SLOW_CALL_SECONDS, exit=True)
                try:
                    outcome, detail = one_call(lq, name, index)
                except BaseException as error:  # noqa: BLE001 - every escape is a finding
                    outcome = "FORBIDDEN"
                    failures.append(f"{name} {index}: {type(error).__name__}: {error}"[:400])
                finally:
                    faulthandler.cancel_dump_traceback_later()
                if outcome == "MemoryError":
                    memory_errors.append(f"{name} {index}")
                tally[outcome] = tally.get(outcome, 0) + 1
                total += 1
    peak_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return dict(calls=total, counts=counts, failures=failures, memory_errors=memory_errors, peak_rss_kib=peak_kib)


def show_one(name, index):
    import _libquorl as lq

    args, kwargs = case(name, index)
    print(f"{name}({', '.join(describe(a) for a in args)}{''.join(f', {k}={describe(v)}' for k, v in kwargs.items())})")
    print(one_call(lq, name, index))


def limit_address_space():
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE_CAP, ADDRESS_SPACE_CAP))


# ---------------------------------------------------------------------------
# The test


def test_hostile_calls_fail_cleanly(capsys):
    assert sorted(GENERATORS) == sorted(BY_NAME)
    sanitized = under_sanitizer()
    with tempfile.TemporaryDirectory() as tmp:
        log_path = os.path.join(tmp, "calls.log")
        out_path = os.path.join(tmp, "summary.json")
        env = dict(os.environ)
        if sanitized:
            # The sanitizer's allocator refuses requests beyond the cap instead.
            cap = f"allocator_may_return_null=1:max_allocation_size_mb={ADDRESS_SPACE_CAP >> 20}"
            env["ASAN_OPTIONS"] = f"{env['ASAN_OPTIONS']}:{cap}" if env.get("ASAN_OPTIONS") else cap
        child = subprocess.run(
            [sys.executable, __file__, "--run", log_path, out_path],
            env=env,
            preexec_fn=None if sanitized else limit_address_space,
            capture_output=True,
            text=True,
            timeout=1800 if sanitized else 600,
        )
        last = open(log_path).read().splitlines()[-1:] if os.path.exists(log_path) else []
        assert child.returncode == 0, (
            f"the fuzz run died (status {child.returncode}) during call {last}; "
            f"repeat it with: python tests/test_fuzz.py {' '.join(last)}\n{child.stderr[-6000:]}"
        )
        with open(out_path) as f:
            summary = json.load(f)
    assert not summary["failures"], "\n".join(summary["failures"])
    with capsys.disabled():
        outcomes = {}
        for tally in summary["counts"].values():
            for outcome, count in tally.items():
                outcomes[outcome] = outcomes.get(outcome, 0) + count
        print(
            f"\n[fuzz] {summary['calls']} calls, outcomes {dict(sorted(outcomes.items()))}, "
            f"peak RSS {summary['peak_rss_kib'] // 1024} MiB, MemoryError at {summary['memory_errors']}"
        )


if __name__ == "__main__":
    if not under_sanitizer():
        limit_address_space()
    if sys.argv[1:2] == ["--run"]:
        with open(sys.argv[3], "w") as out:
            json.dump(run(sys.argv[2]), out, indent=1)
    elif len(sys.argv) == 3:
        show_one(sys.argv[1], int(sys.argv[2]))
    else:
        print(json.dumps(run(os.devnull), indent=1))
