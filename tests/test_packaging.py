"""The source distribution builds a wheel that installs and imports in a fresh venv.

Slow (a full build from the sdist, about a minute and a half on two cores), and
skipped when the build tools or the package index are out of reach.
"""
import importlib.util
import os
import shutil
import subprocess
import sys
import tarfile
from email.parser import Parser
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
BUILD_TOOLS = ["scikit_build_core", "nanobind"]


def missing_build_tools():
    missing = [name for name in BUILD_TOOLS if importlib.util.find_spec(name) is None]
    if shutil.which("cmake") is None and importlib.util.find_spec("cmake") is None:
        missing.append("cmake")
    if not any(shutil.which(cxx) for cxx in ("c++", "g++", "clang++")):
        missing.append("a C++ compiler")
    if not any(Path(d, "armadillo").exists() for d in ("/usr/include", "/usr/local/include")):
        missing.append("Armadillo headers (apt-get install libarmadillo-dev)")
    return missing


def run(*args, **kwargs):
    kwargs.setdefault("timeout", 600)
    done = subprocess.run([str(a) for a in args], capture_output=True, text=True, **kwargs)
    assert done.returncode == 0, f"{args}\n{done.stdout[-3000:]}\n{done.stderr[-3000:]}"
    return done.stdout


@pytest.fixture(scope="module")
def sdist(tmp_path_factory):
    missing = missing_build_tools()
    if missing:
        pytest.skip(f"build tools missing: {', '.join(missing)}")
    out = tmp_path_factory.mktemp("sdist")
    # The build backend's own sdist hook: what `python -m build --sdist` runs.
    run(sys.executable, "-c",
        f"from scikit_build_core.build import build_sdist; build_sdist({str(out)!r})", cwd=ROOT)
    (path,) = out.glob("libquorl-*.tar.gz")
    return path


def test_sdist_holds_the_sources_and_the_metadata(sdist):
    with tarfile.open(sdist) as tar:
        names = tar.getnames()
        top = names[0].split("/")[0]
        pkg_info = Parser().parsestr(tar.extractfile(f"{top}/PKG-INFO").read().decode())
    files = {name.split("/", 1)[1] for name in names if "/" in name}

    needed = {"pyproject.toml", "CMakeLists.txt", "LICENSE", "README.md"}
    for folder in ("bindings", "src"):
        needed |= {str(p.relative_to(ROOT)) for p in (ROOT / folder).rglob("*")
                   if p.suffix in (".cpp", ".h")}
    assert needed <= files, sorted(needed - files)
    # Local environments, build trees and caches stay out.
    strays = [f for f in files if f.split("/")[0] in ("build", "dist", ".pytest_cache")
              or f.startswith(".venv") or "__pycache__" in f]
    assert not strays, strays[:10]

    assert pkg_info["License-Expression"] == "MIT"
    assert pkg_info.get_all("License-File") == ["LICENSE"]
    assert pkg_info["Requires-Python"] == ">=3.11"
    requires = [req.replace(" ", "") for req in pkg_info.get_all("Requires-Dist")]
    assert any(req.startswith("numpy>=") for req in requires), requires


def index_reachable(python):
    """True when pip can reach the package index (numpy comes from it)."""
    done = subprocess.run([python, "-m", "pip", "index", "versions", "numpy"],
                          capture_output=True, text=True, timeout=120)
    return done.returncode == 0


def test_wheel_from_the_sdist_installs_and_imports_in_a_fresh_venv(sdist, tmp_path):
    if not index_reachable(sys.executable):
        pytest.skip("the package index is unreachable, so numpy cannot be installed")
    wheels = tmp_path / "wheels"
    # The build tools of this environment build it; no network needed for them.
    run(sys.executable, "-m", "pip", "wheel", "--no-deps", "--no-build-isolation",
        "-w", wheels, sdist)
    (wheel,) = wheels.glob("libquorl-*.whl")

    venv = tmp_path / "venv"
    run(sys.executable, "-m", "venv", venv)
    python = venv / "bin" / "python"
    run(python, "-m", "pip", "install", "--disable-pip-version-check", "-q", wheel)

    # From an empty folder, so that nothing from the source tree is picked up.
    check = """
import importlib.metadata as md, pathlib, sys
import numpy as np
import _libquorl
site = pathlib.Path(_libquorl.__file__).parent
assert site.is_relative_to(pathlib.Path(sys.prefix)), _libquorl.__file__
assert _libquorl.flat_index([1, 2], [3, 4]) == 7
m = _libquorl.connection_matrix(np.array([1.0, 0.0, 2.0]), np.array([0.0, 1.0, 1.0]))
assert m.tolist() == [[0, 1, 1], [0, 0, 0.5], [0, 2.5, 2]]
assert (site / "_libquorl.pyi").is_file() and (site / "_libquorl-stubs" / "__init__.pyi").is_file()
from libquorl._groups import accumulate_groups  # the package's own extension
dist = md.distribution("libquorl")
assert any(r.startswith("numpy") for r in dist.requires), dist.requires
assert dist.metadata["License-Expression"] == "MIT"
print("ok", dist.version)
"""
    empty = tmp_path / "elsewhere"
    empty.mkdir()
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    assert run(python, "-c", check, cwd=empty, env=env).startswith("ok 0.1.0")
