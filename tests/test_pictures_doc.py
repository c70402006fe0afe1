"""docs/pictures.md runs from top to bottom, like a notebook, and the pictures
it shows are the ones its code writes.

LIBQUORL_WRITE_DOC_IMAGES=1 copies the pictures it writes into docs/images/,
which is how the committed ones are made.
"""
import os
import re
import shutil
from pathlib import Path

import pytest

from test_guide import python_blocks

pytest.importorskip("matplotlib", reason="pictures need matplotlib (pip install libquorl[plot])")
pytest.importorskip("networkx", reason="pictures need networkx (pip install libquorl[plot])")

ROOT = Path(__file__).resolve().parent.parent
DOC = ROOT / "docs" / "pictures.md"
IMAGES = ROOT / "docs" / "images"


def test_pictures_doc_runs_and_shows_what_it_draws(tmp_path, monkeypatch):
    (tmp_path / "data").symlink_to(ROOT / "data")
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": "pictures_doc"}
    for line, _, source in python_blocks(DOC):
        exec(compile("\n" * (line - 1) + source, str(DOC), "exec"), namespace)

    drawn = {path.name for path in tmp_path.glob("*.png")}
    shown = set(re.findall(r"!\[[^\]]*\]\(images/([^)]+)\)", DOC.read_text(encoding="utf-8")))
    assert drawn == shown
    if os.environ.get("LIBQUORL_WRITE_DOC_IMAGES"):
        for name in drawn:
            shutil.copyfile(tmp_path / name, IMAGES / name)
    missing = [name for name in shown if not (IMAGES / name).is_file()]
    assert not missing, f"not committed under docs/images: {missing}"
