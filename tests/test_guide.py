"""The user guide's examples run, each on its own, so they never go stale."""
from pathlib import Path

import pytest

import _libquorl

GUIDE = Path(__file__).resolve().parent.parent / "docs" / "guide.md"


def python_blocks():
    """(line number, section heading, source) of every python block."""
    blocks, heading, fence, source = [], "", None, []
    for number, line in enumerate(GUIDE.read_text(encoding="utf-8").splitlines(), 1):
        if fence is None and line.startswith("```"):
            fence = (number + 1, line == "```python")
            source = []
        elif fence is not None and line == "```":
            if fence[1]:
                blocks.append((fence[0], heading, "\n".join(source) + "\n"))
            fence = None
        elif fence is not None:
            source.append(line)
        elif line.startswith("#"):
            heading = line.lstrip("#").strip()
    return blocks


BLOCKS = python_blocks()


def test_guide_has_examples_for_every_function():
    used = "\n".join(source for _, _, source in BLOCKS)
    functions = [name for name in dir(_libquorl) if not name.startswith("_")]
    missing = [name for name in functions if f"_libquorl.{name}(" not in used]
    assert functions and not missing, f"no runnable example calls {missing}"


@pytest.mark.parametrize(
    "line, source",
    [pytest.param(line, source, id=f"line{line}-{heading}") for line, heading, source in BLOCKS],
)
def test_guide_block_runs(line, source):
    # Padding the source makes a traceback point at the guide's own line numbers.
    code = compile("\n" * (line - 1) + source, str(GUIDE), "exec")
    exec(code, {"__name__": "guide_example"})  # a fresh namespace: blocks stand alone
