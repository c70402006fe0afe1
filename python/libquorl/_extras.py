"""Optional packages: refused before any work, with the extra that installs
them, instead of a bare ModuleNotFoundError from deep inside a call."""

from __future__ import annotations

import importlib.util


def require(modules: tuple[str, ...], extra: str, what: str) -> None:
    """Raises ImportError "<what> <missing modules>: pip install 'libquorl[<extra>]'"
    when any of ``modules`` cannot be imported."""
    missing = [name for name in modules if importlib.util.find_spec(name) is None]
    if missing:
        raise ImportError(f"{what} {' and '.join(missing)}: pip install 'libquorl[{extra}]'")


PLOT = ("matplotlib", "networkx")
