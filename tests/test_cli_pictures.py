"""The libquorl command's pictures: a unit, a group's mean and a difference."""
from pathlib import Path

import pandas as pd
import pytest

pytest.importorskip("matplotlib", reason="pictures need matplotlib (pip install libquorl[plot])")
pytest.importorskip("networkx", reason="pictures need networkx (pip install libquorl[plot])")

from libquorl.cli import main  # noqa: E402

SAMPLE = Path(__file__).resolve().parent.parent / "data" / "sample_discourse.csv"
STUDY = [str(SAMPLE), "--units", "speaker", "--conversation", "conversation",
         "--codes", "Question:", "--window", "4", "--top", "1"]


def test_unit_group_and_difference_pictures(tmp_path, capsys):
    unit, group, diff = tmp_path / "lee.png", tmp_path / "students.svg", tmp_path / "diff.pdf"
    assert main([*STUDY, "--normalize", "lines", "--draw", "Lee", str(unit),
                 "--draw", "Ana, Ben", str(group), "--draw-difference", "Lee", "Ben", str(diff)]) == 0
    out = capsys.readouterr().out
    assert all(f"drew {path}" in out for path in (unit, group, diff))
    assert unit.read_bytes().startswith(b"\x89PNG")
    assert group.read_text().startswith("<?xml")
    assert diff.read_bytes().startswith(b"%PDF")


@pytest.mark.parametrize("layout", [[], ["--ordered"], ["--diagonal"]])
def test_codes_named_with_the_labels_separators_are_drawn(tmp_path, layout):
    log = pd.read_csv(SAMPLE).rename(columns={"Question": "Q & A", "Claim": "Claim -> Warrant"})
    log.to_csv(tmp_path / "log.csv", index=False)
    assert main([str(tmp_path / "log.csv"), *STUDY[1:5], "--codes", "Q & A:", "--window", "4",
                 *layout, "--draw", "Lee", str(tmp_path / "lee.png"),
                 "--draw-difference", "Lee", "Ben", str(tmp_path / "diff.png")]) == 0
    assert (tmp_path / "diff.png").read_bytes().startswith(b"\x89PNG")


@pytest.mark.parametrize("extra, message", [
    (["--draw", "Zed", "x.png"], "no unit 'Zed'; the units are Ana, Ben"),
    # Every unit named is found before anything is drawn.
    (["--draw", "Lee", "lee.png", "--draw-difference", "Lee", "Zed", "x.png"], "no unit 'Zed'"),
    (["--draw", "Lee", "x.gif"], "not '.gif'"),
    (["--normalize", "size"], "invalid choice"),
])
def test_picture_mistakes(tmp_path, capsys, monkeypatch, extra, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(SystemExit):
        main([*STUDY, *extra])
    assert message in capsys.readouterr().err
    assert not list(tmp_path.iterdir())
