"""Speed and memory of _libquorl against NumPy and against the copy floor.

Every scenario is timed three ways in one process, interleaved round by round
(module, NumPy, floor, module, NumPy, floor, ...), and the medians are printed:

* module: the compiled module's function;
* NumPy:  benchmarks/numpy_ref.py, the vectorised NumPy code a competent user
          would write instead (tests/test_benchmark_reference.py holds it to the
          module's results);
* floor:  what no implementation of this interface can avoid: copying every
          input once into the layout the computation reads (np.array(x,
          order='C' or 'F')) and writing every result once (np.empty + fill), with
          the same Python loop around it.

Before a case's rounds, its floor (or the scaling case's longer run) runs
once untimed, so that the kernel's one-time assembly of fresh memory for the
case (huge pages for a large result) falls on no side.

Peak memory is the growth of the process's resident set during one run (the
kernel's high-water mark, reset before each run, after returning free heap
memory to the system), so it counts the module's own allocations too.

Scenarios:
  a  accumulate_unit_networks, one call per unit, codes = the unit's conversation
  b  apply_tensor_unit, the same way
  c  accumulate_stanza on the whole code matrix, both modes, window_back 4 and 2^31-1
  d  accumulate_unit for every unit with an exponential decay written in NumPy
  e  finalisation of the stacked row_connection_counts of all units
  f  100,000 calls of connection_matrix with p = 6
  s  scaling: (a) on a log whose conversations are twice as long (sorted times)

Usage:
  python benchmarks/run.py [--size small|medium|large] [--repeat N] [--only a,b,...]
"""

from __future__ import annotations

import argparse
import ctypes
import gc
import os
import platform
import statistics
import sys
import time
from pathlib import Path

# Both sides single-threaded: the module computes on one thread, and on a small
# machine idle BLAS worker threads spinning after NumPy's products would steal
# the module's core. Set OPENBLAS_NUM_THREADS to override.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

from benchmarks import datagen  # noqa: E402
from benchmarks import numpy_ref as nr  # noqa: E402

try:
    import _libquorl as lq
except ImportError as exc:  # the NumPy side and the floor still run
    lq = None
    LQ_ERROR = str(exc)

INT_MAX = 2147483647
# Memory order of the floor's 2-D input copies: None copies each input into
# the layout its core reads (row-major for the tensor functions, the decay
# accumulation and the finalisation, which read whole lines; column-major for
# the stanza kernel); --floor-copy forces one order for all.
FLOOR_ORDER = None
FLOOR_ORDERS = {None: "in the layout each core reads", "F": "in column-major order",
                "C": "in row-major order"}
SIDES = ("module", "numpy", "floor")


# ------------------------------------------------------------------ memory

class PeakMemory:
    """Resident-set growth of one run, from the kernel's high-water mark."""

    def __init__(self):
        self.ok = False
        try:
            self.libc = ctypes.CDLL("libc.so.6")
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")
            self.ok = True
        except OSError:
            pass

    @staticmethod
    def _status(field):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field):
                    return int(line.split()[1]) * 1024
        return 0

    def start(self):
        if not self.ok:
            return 0
        self.libc.malloc_trim(0)
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # VmHWM := VmRSS
        return self._status("VmRSS:")

    def stop(self, base):
        if not self.ok:
            return float("nan")
        return max(0, self._status("VmHWM:") - base)


MEM = PeakMemory()


# ----------------------------------------------------------------- harness

class Case:
    """One row of the table: three callables and a target on their medians."""

    def __init__(self, scenario, label, calls, sides, target=None, note=""):
        self.scenario, self.label, self.calls = scenario, label, calls
        self.sides = {k: v for k, v in sides.items() if v is not None}
        self.target = target  # fn(medians) -> (text, met or None)
        self.note = note
        self.times = {k: [] for k in self.sides}
        self.peaks = {k: [] for k in self.sides}
        self.rounds = 0

    def run(self, repeat, budget):
        # One untimed run of the side that allocates the most first (the floor,
        # or the longer scaling run): the first time a process needs a large
        # amount of fresh memory, the kernel may stall to assemble huge pages
        # for it, a one-time cost that would otherwise fall on whichever side
        # happens to run first (measured: up to 1 s on a 1.4 GB result,
        # paid by NumPy's own floor when it runs first).
        warm_up = self.sides.get("floor") or self.sides.get("2x")
        if warm_up is not None:
            MEM.start()
            warm_up()
        t_start = time.perf_counter()
        for rep in range(repeat):
            for name, fn in self.sides.items():
                gc.collect()
                base = MEM.start()
                gc.disable()
                t0 = time.perf_counter()
                fn()
                t1 = time.perf_counter()
                gc.enable()
                self.peaks[name].append(MEM.stop(base))
                self.times[name].append(t1 - t0)
            self.rounds = rep + 1
            elapsed = time.perf_counter() - t_start
            if elapsed / self.rounds * (self.rounds + 1) > budget:
                break

    def release(self):
        """Lets go of the sides' inputs once the case has run; the timings stay."""
        self.sides = dict.fromkeys(self.sides)

    def median(self, side):
        t = self.times.get(side)
        return statistics.median(t) if t else float("nan")

    def peak(self, side):
        p = self.peaks.get(side)
        return max(p) / 2**20 if p else float("nan")

    def verdict(self):
        if self.target is None:
            return "", None
        return self.target({s: self.median(s) for s in self.sides})


def fmt_time(t):
    if t != t:
        return "n/a"
    if t >= 1:
        return f"{t:.2f} s"
    if t >= 1e-3:
        return f"{t * 1e3:.1f} ms"
    return f"{t * 1e6:.1f} us"


def fmt_ratio(a, b):
    if a != a or b != b or b == 0:
        return "n/a"
    return f"{a / b:.2f}"


def fmt_mb(x):
    return "n/a" if x != x else f"{x:.0f}" if x >= 10 else f"{x:.1f}"


# ------------------------------------------------------------------ targets

def faster_than_numpy(factor):
    def check(m):
        speedup = m["numpy"] / m["module"]
        return f"NumPy/module {speedup:.1f} >= {factor}", speedup >= factor
    return check


def tensor_target(limit):
    """At most `limit` times the floor; and at least 15x faster than NumPy
    unless already within 1.2x of the floor."""
    def check(m):
        r = m["module"] / m["floor"]
        speedup = m["numpy"] / m["module"]
        if r <= 1.2:
            return f"module/floor {r:.2f} <= {min(limit, 1.2)}", r <= limit
        return (f"module/floor {r:.2f} <= {limit} and NumPy/module {speedup:.1f} >= 15",
                r <= limit and speedup >= 15)
    return check


# The tensor cases' bound on module/floor, by size.
TENSOR_FLOOR_LIMIT = {"small": 1.2, "medium": 1.2, "large": 1.5}


def stanza_target(m):
    """At most 1.5x the floor; and at least 2x faster than NumPy where NumPy is
    more than 2.4x the floor, else (writing the result is most of NumPy's time
    too) within 1.2x of the floor."""
    r = m["module"] / m["floor"]
    if m["numpy"] / m["floor"] > 2.4:
        speedup = m["numpy"] / m["module"]
        return (f"module/floor {r:.2f} <= 1.5 and NumPy/module {speedup:.1f} >= 2",
                r <= 1.5 and speedup >= 2)
    return f"module/floor {r:.2f} <= 1.2 (NumPy near the floor)", r <= 1.2


def within_floor(factor, beat_numpy=False):
    def check(m):
        r = m["module"] / m["floor"]
        ok = r <= factor
        text = f"module/floor {r:.2f} <= {factor}"
        if beat_numpy:
            ok = ok and m["module"] < m["numpy"]
            text += " and < NumPy"
        return text, ok
    return check


# --------------------------------------------------------------- scenarios

def floor_copy(x, core_order):
    return np.array(x, order=FLOOR_ORDER or core_order)


def floor_unit(argsets, shapes):
    """Copy the inputs of every per-unit call and write outputs of the given shapes."""
    def run():
        for tensor, _d, _s, _r, _m, look, rows, codes, times in argsets:
            np.array(tensor)
            floor_copy(look, "C")
            floor_copy(codes, "C")
            np.array(times)
            np.array(rows, dtype=np.int32)
            out = {}
            for key, shape in shapes(len(rows)):
                a = np.empty(shape)
                a.fill(0.0)
                out[key] = a
    return run


def unit_loop(fn, argsets, **kw):
    def run():
        for a in argsets:
            fn(*a, **kw)
    return run


def pick_units(ds, max_units):
    if max_units is None or max_units >= ds.n_units:
        return list(range(ds.n_units)), ""
    units = np.unique(np.linspace(0, ds.n_units - 1, max_units).astype(int)).tolist()
    return units, f"{len(units)} of {ds.n_units} units (evenly spaced)"


def scenario_ab(ds, which, units, note):
    p = ds.n_codes
    w = p * (p - 1) // 2
    cases = []
    for general in (False, True):
        argsets = [ds.tensor_args(general) + (look, rows, c, t)
                   for c, t, look, rows in ds.unit_calls(units)]
        tname = "general tensor" if general else "default tensor"
        if which == "a":
            name = "accumulate_unit_networks"

            def shapes(n):
                return [("cc", (w,)), ("rcc", (n, w)), ("scc", (p,)), ("rscc", (n, p)),
                        ("mc", (w,)), ("rmc", (n, w)), ("smc", (p,)), ("rsmc", (n, p))]
        else:
            name = "apply_tensor_unit"

            def shapes(n):
                return [("cc", (p * p,)), ("rcc", (n, p * p))]
        sides = {"module": unit_loop(getattr(lq, name), argsets) if lq else None,
                 "numpy": unit_loop(getattr(nr, name), argsets),
                 "floor": floor_unit(argsets, shapes)}
        cases.append(Case(which, f"{name}, {tname}", f"{len(argsets)} calls", sides,
                          tensor_target(TENSOR_FLOOR_LIMIT[ds.size]), note))
    return cases


def scenario_c(ds, max_rows):
    codes = ds.codes if max_rows is None else ds.codes[:max_rows]
    n, p = codes.shape
    note = "" if max_rows is None or max_rows >= ds.n_rows else f"first {n} of {ds.n_rows} rows"
    cases = []
    for ordered in (False, True):
        width = p * p if ordered else p * (p - 1) // 2
        for back in (4, INT_MAX):
            def floor(width=width):
                floor_copy(codes, "F")
                out = np.empty((n, width))
                out.fill(0.0)

            kw = dict(window_back=back, ordered=ordered)
            mode = "directed" if ordered else "undirected"
            sides = {
                "module": (lambda kw=kw: lq.accumulate_stanza(codes, **kw)) if lq else None,
                "numpy": lambda kw=kw: nr.accumulate_stanza(codes, **kw),
                "floor": floor}
            label = f"accumulate_stanza {mode}, window_back {'2^31-1' if back == INT_MAX else back}"
            cases.append(Case("c", label, f"1 call, {n} rows", sides, stanza_target, note))
    return cases


def decay(d):
    return np.exp(d * -0.35)


def scenario_d(ds, units, note):
    calls = ds.unit_calls(units)
    p = ds.n_codes
    width = p * (p - 1) // 2
    n_decay = sum(sum(1 for r in rows if r != 0) for _, _, _, rows in calls)

    def floor():
        for codes, _t, _l, rows in calls:
            floor_copy(codes, "C")
            np.array(rows, dtype=np.int32)
            for r in rows:
                if r == 0:
                    continue
                w = decay(np.arange(float(r), -1.0, -1.0))  # distances out, weights back
                np.array(w)
            out = np.empty(width)
            out.fill(0.0)

    def module():
        f = lq.accumulate_unit
        for codes, _t, _l, rows in calls:
            f(codes, rows, decay)

    def numpy():
        f = nr.accumulate_unit
        for codes, _t, _l, rows in calls:
            f(codes, rows, decay)

    n2 = "NumPy side evaluates the decay once per unit on a 2-D distance matrix"
    return [Case("d", "accumulate_unit, exponential decay", f"{len(calls)} calls, "
                 f"{n_decay} decay calls", {"module": module if lq else None, "numpy": numpy,
                                            "floor": floor},
                 within_floor(1.2), "; ".join(x for x in (note, n2) if x))]


def scenario_e(ds, max_rows):
    # the stacked per-line directed counts of every unit, general tensor
    parts, total = [], 0
    for args in (ds.tensor_args(True) + (look, rows, c, t)
                 for c, t, look, rows in ds.unit_calls()):
        parts.append(nr.apply_tensor_unit(*args)["row_connection_counts"])
        total += parts[-1].shape[0]
        if max_rows is not None and total >= max_rows:
            break
    stacked = np.ascontiguousarray(np.vstack(parts))
    del parts
    n, c = stacked.shape
    p = ds.n_codes
    note = "" if max_rows is None or n >= ds.n_rows else f"{n} of {ds.n_rows} lines"
    variants = [
        ("finalize_row_connections", {}, (n, p * (p - 1) // 2)),
        ("finalize_row_connections", {"ordered": True, "weight": "sqrt"}, (n, c)),
        ("weight_rows", {"weight": "log1p"}, (n, c)),
        ("aggregate_row_connections", {"weight": "binary"}, (p * (p - 1) // 2,)),
        ("aggregate_row_connections", {"weight": "sqrt"}, (p * (p - 1) // 2,)),
        ("aggregate_row_connections", {"weight": "log1p"}, (p * (p - 1) // 2,)),
        ("aggregate_row_connections", {"weight": "binary", "diagonal": True},
         (p * (p + 1) // 2,)),
        ("aggregate_row_connections", {"ordered": True, "weight": "log1p"}, (c,)),
        ("finalize_self_connections", {}, (n, p)),
        ("aggregate_self_connections", {}, (p,)),
    ]
    cases = []
    for name, kw, shape in variants:
        def floor(shape=shape):
            floor_copy(stacked, "C")
            out = np.empty(shape)
            out.fill(0.0)
        label = name + "".join(f", {k}={v}" for k, v in kw.items())
        mf, rf = getattr(lq, name, None), getattr(nr, name)
        args = () if name == "weight_rows" else (p,)  # the one without n_codes
        sides = {"module": (lambda mf=mf, kw=kw, args=args: mf(stacked, *args, **kw)) if lq else None,
                 "numpy": lambda rf=rf, kw=kw, args=args: rf(stacked, *args, **kw), "floor": floor}
        cases.append(Case("e", label, f"1 call, {n} x {c}", sides,
                          within_floor(1.5, beat_numpy=True), note))
    return cases


def scenario_f(ds, n_calls=100_000, p=6):
    rng = np.random.default_rng(ds.seed)
    rows = ds.codes[:, :p]
    pool = []
    for _ in range(1000):
        i = int(rng.integers(4, ds.n_rows))
        pool.append((rows[i - 4:i].sum(axis=0), rows[i].copy()))
    pairs = (pool * (n_calls // len(pool) + 1))[:n_calls]

    def module():
        f = lq.connection_matrix
        for g, r in pairs:
            f(g, r)

    def numpy():
        f = nr.connection_matrix
        for g, r in pairs:
            f(g, r)

    def floor():
        for g, r in pairs:
            np.array(g)
            np.array(r)
            out = np.empty((p, p))
            out.fill(0.0)

    return [Case("f", f"connection_matrix, p = {p}", f"{n_calls} calls",
                 {"module": module if lq else None, "numpy": numpy, "floor": floor},
                 faster_than_numpy(5))]


def scenario_s(ds, ds2, units, note):
    cases = []
    for general in (False, True):
        sides = {}
        for key, d in (("1x", ds), ("2x", ds2)):
            argsets = [d.tensor_args(general) + (look, rows, c, t)
                       for c, t, look, rows in d.unit_calls(units)]
            sides[key] = unit_loop(lq.accumulate_unit_networks, argsets)

        def check(m):
            r = m["2x"] / m["1x"]
            return f"2x/1x {r:.2f} <= 2", r <= 2.0
        tname = "general tensor" if general else "default tensor"
        cases.append(Case("s", f"accumulate_unit_networks, {tname}: 1x vs 2x length",
                          f"{len(units)} calls", sides, check, note))
    return cases


# -------------------------------------------------------------------- main

DEFAULT_CAPS = {  # (units for a, b, d, s; rows for c; rows for e)
    "small": (None, None, None),
    "medium": (None, None, None),
    "large": (2000, 200_000, 200_000),
}


def main(argv=None):
    ap = argparse.ArgumentParser(description="Benchmarks of _libquorl.",
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog=__doc__.split("Scenarios:")[1])
    ap.add_argument("--size", choices=list(datagen.SIZES), default="medium")
    ap.add_argument("--repeat", type=int, default=5, help="rounds per case (at most)")
    ap.add_argument("--budget", type=float, default=15.0,
                    help="seconds per case; fewer rounds once a case would exceed it")
    ap.add_argument("--only", default="a,b,c,d,e,f,s", help="comma-separated scenarios")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--times", choices=["seconds", "turns"], default="seconds")
    ap.add_argument("--max-units", type=int, default=-1,
                    help="subsample units in a, b, d, s (default: all, 2000 at large)")
    ap.add_argument("--max-rows", type=int, default=-1,
                    help="cap rows in c and e (default: all, 200000 at large)")
    ap.add_argument("--floor-copy", choices=["F", "C"], default=None,
                    help="floor copies 2-D inputs into column-major (F) or row-major (C) "
                    "order (default: the layout each core reads)")
    ap.add_argument("--profile", action="store_true",
                    help="run only the module side of the chosen cases, --repeat times, "
                    "with no table (for perf record or valgrind)")
    a = ap.parse_args(argv)
    global FLOOR_ORDER
    FLOOR_ORDER = a.floor_copy
    only = set(a.only.split(","))
    caps = DEFAULT_CAPS[a.size]
    max_units = caps[0] if a.max_units < 0 else a.max_units
    max_rows_c = caps[1] if a.max_rows < 0 else a.max_rows
    max_rows_e = caps[2] if a.max_rows < 0 else a.max_rows

    t0 = time.perf_counter()
    ds = datagen.generate(a.size, a.seed, time_mode=a.times)
    print(f"# _libquorl benchmarks, size {a.size}, seed {a.seed}")
    print(f"data: {ds.summary()}")
    print(f"python {platform.python_version()}, numpy {np.__version__}, {os.cpu_count()} cpus, "
          f"{platform.machine()}, load average {os.getloadavg()[0]:.1f}; "
          f"OPENBLAS_NUM_THREADS={os.environ.get('OPENBLAS_NUM_THREADS', 'unset')}")
    print("module: " + (getattr(lq, "__file__", "?") if lq else f"NOT AVAILABLE ({LQ_ERROR})"))
    print(f"rounds: up to {a.repeat} per case, {a.budget:.0f} s budget per case; floor copies "
          f"2-D inputs {FLOOR_ORDERS[FLOOR_ORDER]}; "
          f"memory: {'peak RSS growth per run' if MEM.ok else 'not measured'}")
    sys.stdout.flush()

    units, unote = pick_units(ds, max_units)
    # Each scenario's inputs are made just before its cases run and let go
    # after them, so that no case runs beside another scenario's data (the
    # finalisation's stacked lines are 1.4 GB at large), which would change
    # how the heap hands out and returns memory.
    scenarios = []
    if "a" in only:
        scenarios.append(lambda: scenario_ab(ds, "a", units, unote))
    if "b" in only:
        scenarios.append(lambda: scenario_ab(ds, "b", units, unote))
    if "c" in only:
        scenarios.append(lambda: scenario_c(ds, max_rows_c))
    if "d" in only:
        scenarios.append(lambda: scenario_d(ds, units, unote))
    if "e" in only:
        scenarios.append(lambda: scenario_e(ds, max_rows_e))
    if "f" in only:
        scenarios.append(lambda: scenario_f(ds))
    if "s" in only and lq is not None:
        def scaling():
            ds2 = datagen.generate(a.size, a.seed, time_mode=a.times, length_scale=2)
            print(f"scaling data: {ds2.summary()}")
            return scenario_s(ds, ds2, units, unote)
        scenarios.append(scaling)

    cases = []
    for make in scenarios:
        for case in make():
            if a.profile:
                side = "module" if "module" in case.sides else "2x"
                t = time.perf_counter()
                for _ in range(a.repeat):
                    case.sides[side]()
                print(f"profiled {case.scenario}: {case.label}, {side} x{a.repeat}: "
                      f"{time.perf_counter() - t:.2f} s")
                continue
            case.run(a.repeat, a.budget)
            print(f"  done {case.scenario}: {case.label} ({case.rounds} rounds: " + ", ".join(
                f"{k} {fmt_time(case.median(k))}" for k in case.sides) + ")",
                file=sys.stderr, flush=True)
            case.release()
            cases.append(case)
        gc.collect()
    if a.profile:
        return

    print()
    print("| | case | work | module | NumPy | floor | module/NumPy | module/floor "
          "| peak MB module / NumPy / floor | rounds | target | met |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for case in cases:
        text, met = case.verdict()
        if case.scenario == "s":  # the two columns are 1x and 2x, both the module
            row = [case.scenario, case.label, case.calls, "1x " + fmt_time(case.median("1x")),
                   "2x " + fmt_time(case.median("2x")), "", "", "",
                   " / ".join(fmt_mb(case.peak(s)) for s in ("1x", "2x")),
                   str(case.rounds), text, {True: "yes", False: "NO", None: ""}[met]]
        else:
            row = [case.scenario, case.label, case.calls]
            row += [fmt_time(case.median(s)) for s in SIDES]
            row += [fmt_ratio(case.median("module"), case.median("numpy")),
                    fmt_ratio(case.median("module"), case.median("floor")),
                    " / ".join(fmt_mb(case.peak(s)) for s in SIDES), str(case.rounds),
                    text, {True: "yes", False: "NO", None: ""}[met]]
        print("| " + " | ".join(row) + " |")
    notes = sorted({(c.scenario, c.note) for c in cases if c.note})
    for scen, note in notes:
        print(f"\n{scen}: {note}")
    if any(c.scenario == "f" for c in cases):
        c = next(c for c in cases if c.scenario == "f")
        n = 100_000
        print("\nf per call: " + ", ".join(f"{s} {c.median(s) / n * 1e6:.2f} us"
                                           for s in SIDES if c.times.get(s)))
    print(f"\ntotal wall time {time.perf_counter() - t0:.0f} s")


if __name__ == "__main__":
    main()
