"""Shared fixtures for the _libquorl behaviour suite."""

import importlib.util
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest


@pytest.fixture
def raises_exact():
    """pytest.raises that also requires the whole message to match exactly."""

    def make(exc_type, message):
        return pytest.raises(exc_type, match=r"\A" + re.escape(message) + r"\Z")

    return make


@pytest.fixture
def incompatible():
    """pytest.raises for the TypeError raised when arguments do not convert."""

    def make(name):
        head = (
            f"{name}(): incompatible function arguments. "
            "The following argument types are supported:"
        )
        return pytest.raises(TypeError, match=r"\A" + re.escape(head) + r"(?s:.*)Invoked with types: ")

    return make


@pytest.fixture
def default_tensor_call():
    """Keyword arguments of a default-mode tensor call (one weight, one window).

    Row numbers serve as time stamps unless `times` is given, and the context
    lookup has no columns, so every row and every pair share tensor[0] as the
    weight and tensor[1] as the window.
    """

    def make(codes, unit_rows, tensor=(1.0, 2.0), times=None, **extra):
        codes = np.array(codes, dtype=np.float64)
        n = codes.shape[0]
        args = dict(
            tensor=np.array(tensor, dtype=np.float64),
            dims=[2],
            dims_sender=[],
            dims_receiver=[],
            dims_mode=[],
            context_lookup=np.zeros((n, 0), dtype=np.int32),
            unit_rows=list(unit_rows),
            codes=codes,
            times=np.arange(n, dtype=np.float64) if times is None else np.array(times, dtype=np.float64),
        )
        args.update(extra)
        return args

    return make


@pytest.fixture
def rng():
    """A seeded generator, so that random data is the same on every run."""
    return np.random.default_rng(20240517)


_LIMITED_CHILD = """
import resource
import sys
sys.path.insert(0, {tests!r})
from support import under_sanitizer
# Under AddressSanitizer the shadow memory needs the address space; the
# sanitizer run caps allocations itself.
if not under_sanitizer():
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
import numpy as np
import _libquorl as lq
codes = np.zeros((0, 46341))
empty_lookup = np.zeros((0, 0), dtype=np.int32)
try:
    {call}
except (OverflowError, ValueError) as e:
    print("refused:", e)
except BaseException as e:
    print("failed:", type(e).__name__, e)
else:
    print("accepted")
"""


@pytest.fixture
def too_many_codes():
    """Run one call on a 0-row code matrix of 46341 columns in a child process.

    46341² does not fit 32 bits. The child's address space is capped, so a call
    that wrongly tried to allocate p² values fails there instead of exhausting
    the machine. Returns the child's one-line report.
    """

    def run(call):
        script = _LIMITED_CHILD.format(call=call, tests=str(Path(__file__).resolve().parent))
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
        return (done.stdout.strip() or done.stderr.strip() or f"exit status {done.returncode}")

    return run


# ---------------------------------------------------------------------------
# Hypothesis profile for the property tests: derandomized, so every run draws
# the same examples and a failure reproduces exactly; no example database and
# no deadline (a cold first call or a slow sanitizer build must not fail a
# test). HYPOTHESIS_PROFILE selects another registered profile.
import os as _os

from hypothesis import HealthCheck as _HealthCheck
from hypothesis import settings as _settings

_settings.register_profile(
    "libquorl",
    derandomize=True,
    database=None,
    deadline=None,
    print_blob=True,
    suppress_health_check=[_HealthCheck.too_slow, _HealthCheck.data_too_large],
)
_settings.load_profile(_os.environ.get("HYPOTHESIS_PROFILE", "libquorl"))


@pytest.fixture(scope="session")
def load_example():
    """Imports a script of examples/ as a module, by its file name without .py."""

    examples = Path(__file__).resolve().parent.parent / "examples"

    def load(name):
        found = importlib.util.spec_from_file_location(name, examples / f"{name}.py")
        module = importlib.util.module_from_spec(found)
        found.loader.exec_module(module)
        return module

    return load
