"""The libquorl command's pictures: a unit, a group's mean and a difference."""
from argparse import Namespace
from pathlib import Path

import pandas as pd
import pytest

pytest.importorskip("matplotlib", reason="pictures need matplotlib (pip install libquorl[plot])")
pytest.importorskip("networkx", reason="pictures need networkx (pip install libquorl[plot])")

import libquorl  # noqa: E402
from libquorl._pictures import (difference_title, group_title, pictures_asked, scaled,  # noqa: E402
                                unit_labels)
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
    (["--draw", "Zed", "x.png"], "--draw: no unit 'Zed'; the units are 'Ana', 'Ben'"),
    # Nor is a table written before every picture's units are found.
    (["--output", "out.csv", "--draw", "Zed", "x.png"], "--draw: no unit 'Zed'"),
    (["--draw", "lee", "x.png"], "--draw: no unit 'lee'; did you mean 'Lee'? the units are"),
    # Every unit named is found before anything is drawn.
    (["--draw", "Lee", "lee.png", "--draw-difference", "Lee", "Zed", "x.png"],
     "--draw-difference: no unit 'Zed'"),
    (["--draw-difference", "Ana, Ben", "Ben,Ana", "x.png"], "are the same units"),
    (["--draw", "Lee", "x.png", "--draw-difference", "Lee", "Ben", "./x.png"],
     "--draw-difference: './x.png' is asked for by two pictures"),
    (["--draw", "Lee", "x.gif"], "--draw: cannot draw 'x.gif'; give a .png, .svg or .pdf path"),
    (["--normalize", "lines"], "--normalize: it scales the networks that --draw"),
    (["--normalize", "size"], "invalid choice"),
])
def test_picture_mistakes(tmp_path, capsys, monkeypatch, extra, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(SystemExit):
        main([*STUDY, *extra])
    assert message in capsys.readouterr().err
    assert not list(tmp_path.iterdir())


def test_a_picture_that_cannot_be_written_names_its_flag(tmp_path, capsys):
    (tmp_path / "lee.png").mkdir()
    with pytest.raises(SystemExit):
        main([*STUDY, "--draw", "Lee", str(tmp_path / "lee.png")])
    assert f"--draw: cannot write '{tmp_path / 'lee.png'}': Is a directory" in capsys.readouterr().err


UNITS = pd.Index(["Lopez, Ana", "Ana", "Ben", "Lee"])


@pytest.mark.parametrize("text, units", [
    ("Lopez, Ana", ["Lopez, Ana"]),
    ("Lopez, Ana,Ben", ["Lopez, Ana", "Ben"]),
    ("Ben, Lopez, Ana", ["Ben", "Lopez, Ana"]),
    ("Ana, Ben", ["Ana", "Ben"]),
    ("Lee, Lee", ["Lee"]),
])
def test_a_unit_whose_name_holds_a_comma_is_read_whole(text, units):
    assert unit_labels(UNITS, text, "--draw") == units


def test_names_of_units_are_quoted_in_a_message():
    with pytest.raises(ValueError, match="no unit 'Lopez'; the units are 'Lopez, Ana', 'Ana', "):
        unit_labels(UNITS, "Lopez", "--draw")


STUDENTS = [f"Student {k}" for k in range(1, 9)]


@pytest.mark.parametrize("first, second, title", [
    (["Lee"], None, "Lee"),
    (["Ana", "Ben", "Chloe", "Dev", "Eve"], None, "mean of Ana, Ben, Chloe, Dev, Eve"),
    (STUDENTS, None, "mean of Student 1, Student 2, Student 3 and 5 more"),
    (["Lopez, Ana", "Berg, Ben"], None, "mean of Lopez, Ana; Berg, Ben"),
    (["Lee"], ["Ana", "Ben"], "Lee minus mean of Ana, Ben"),
    (["Ana", "Ben", "Chloe"], STUDENTS,
     "mean of Ana, Ben, Chloe\nminus mean of Student 1, Student 2, Student 3 and 5 more"),
])
def test_titles_name_the_units(first, second, title):
    assert (group_title(first) if second is None else difference_title(first, second)) == title


@pytest.mark.parametrize("normalize, titles", [
    (None, ["Lee", "Lee minus Ben"]),
    ("lines", ["Lee\n(per line)", "Lee minus Ben\n(per line)"]),
    ("length", ["Lee\n(scaled to length 1)",
                "Lee minus Ben\n(scaled to length 1)"]),
])
def test_titles_say_how_the_networks_were_scaled(normalize, titles):
    nets = libquorl.accumulate(SAMPLE, units="speaker", conversation="conversation",
                               codes=["Question", "Claim", "Evidence"], window=4)
    args = Namespace(draw=[("Lee", "a.png")], draw_difference=[("Lee", "Ben", "b.png")],
                     normalize=normalize)
    assert [picture["title"] for _, _, picture in pictures_asked(nets, args)] == titles


@pytest.mark.parametrize("by", ["lines", "length"])
def test_loops_are_scaled_as_the_diagonal_layout_scales_them(by):
    # The diagonal layout holds the self-connections among the connections, so
    # an unordered picture's loops must come out as its A & A entries do.
    study = dict(units="speaker", conversation="conversation",
                 codes=["Question", "Claim", "Evidence"], window=4)
    links, selves = scaled(libquorl.accumulate(SAMPLE, **study), by)
    diagonal = libquorl.normalize(libquorl.accumulate(SAMPLE, diagonal=True, **study), by)
    pd.testing.assert_frame_equal(links, diagonal[links.columns])
    pd.testing.assert_frame_equal(selves, diagonal[[f"{c} & {c}" for c in selves.columns]]
                                  .set_axis(selves.columns, axis=1))
