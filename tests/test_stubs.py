"""The type stubs installed with the module: complete, and usable by mypy."""
import ast
import importlib.util
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import _libquorl
from module_table import FUNCTIONS, REQUIRED

# Every function with its parameters and defaults, in positional order
# (REQUIRED marks a parameter without a default).
SIGNATURES = {f.name: {p.name: p.default for p in f.params} for f in FUNCTIONS}


def site_dir():
    return Path(importlib.util.find_spec("_libquorl").origin).parent


def stub_paths():
    """The stub beside the extension (editors) and the stub package (mypy)."""
    return [site_dir() / "_libquorl.pyi", site_dir() / "_libquorl-stubs" / "__init__.pyi"]


@pytest.fixture(scope="module")
def stub_functions():
    texts = []
    for path in stub_paths():
        assert path.is_file(), f"{path} is not installed"
        texts.append(path.read_text(encoding="utf-8"))
    assert texts[0] == texts[1], "the two installed stubs differ"
    tree = ast.parse(texts[0])
    return {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}


def stub_parameters(node):
    args = node.args
    assert not (args.vararg or args.kwarg or args.kwonlyargs or args.posonlyargs)
    defaults = [REQUIRED] * (len(args.args) - len(args.defaults)) + [
        ast.literal_eval(d) for d in args.defaults]
    return {a.arg: d for a, d in zip(args.args, defaults)}


def test_stubs_declare_exactly_the_module_functions(stub_functions):
    public = {name for name in dir(_libquorl) if not name.startswith("_")}
    assert set(stub_functions) == public == set(SIGNATURES)


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_stub_parameters_defaults_and_docstring(stub_functions, name):
    node = stub_functions[name]
    params = stub_parameters(node)
    expected = SIGNATURES[name]
    assert list(params) == list(expected)
    # Compare types too: True must not pass for 1, nor 1 for 1.0.
    typed = {p: d if d is REQUIRED else (type(d), d) for p, d in params.items()}
    assert typed == {p: d if d is REQUIRED else (type(d), d) for p, d in expected.items()}
    # The docstring is the function's own, without the signature line that
    # nanobind puts in front of it at run time.
    runtime_doc = getattr(_libquorl, name).__doc__.split("\n\n", 1)[1]
    assert ast.get_docstring(node, clean=True) == textwrap.dedent(runtime_doc).strip()


GOOD_CALLER = '''
import numpy as np
import numpy.typing as npt
import _libquorl

codes: npt.NDArray[np.float64] = np.zeros((4, 3))
times = np.arange(4, dtype=np.float64)
lookup = np.zeros((4, 0), dtype=np.int32)
tensor = np.array([1.0, 2.0])

m: npt.NDArray[np.float64] = _libquorl.connection_matrix(codes[0], codes[1], 0.5, ordered=False)
k: int = _libquorl.flat_index((1, 2), [3, 4])
s = _libquorl.accumulate_stanza(codes, window_back=2, binary=False)
nets = _libquorl.accumulate_unit_networks(tensor, [2], [], [], [], lookup, range(4), codes, times,
                                          weight="sqrt", diagonal=True)
rows = _libquorl.apply_tensor_unit(tensor, [2], [], [], [], lookup, [1, 2], codes, times)
unit = _libquorl.aggregate_row_connections(rows["row_connection_counts"], 3, weight=True)
total: float = float(_libquorl.accumulate_unit(codes, [1, 2], lambda d: 0.5 ** d).sum())
'''

BAD_CALLER = '''
import numpy as np
import _libquorl

codes = np.zeros((4, 3))
name: str = _libquorl.flat_index([1], [2])
_libquorl.row_connections(codes, binary=1)
_libquorl.rolling_window_sum(codes, window=2)
_libquorl.accumulate_stanza()
_libquorl.aggregate_self_connections(codes, 3, weight=None)
'''
# line of BAD_CALLER -> the mypy error code that it must raise
BAD_LINES = {6: "assignment", 7: "arg-type", 8: "call-arg", 9: "call-arg", 10: "arg-type"}


def test_mypy_checks_callers_against_the_installed_stubs(tmp_path):
    if importlib.util.find_spec("mypy") is None:
        pytest.skip("mypy is not installed (pip install mypy, or -r requirements-dev.txt)")
    (tmp_path / "good.py").write_text(GOOD_CALLER)
    (tmp_path / "bad.py").write_text(BAD_CALLER)
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--strict", "--no-error-summary",
         "--show-error-codes", "good.py", "bad.py"],
        cwd=tmp_path, capture_output=True, text=True, timeout=300)
    errors = done.stdout.splitlines()
    assert not [e for e in errors if e.startswith("good.py")], done.stdout + done.stderr
    reported = {}
    for error in errors:
        if error.startswith("bad.py:") and ": error: " in error:
            line = int(error.split(":")[1])
            reported.setdefault(line, []).append(error)
    for line, code in BAD_LINES.items():
        assert any(f"[{code}]" in e for e in reported.get(line, [])), (line, code, done.stdout)
    assert set(reported) == set(BAD_LINES), done.stdout
