"""libquorl.plot: what a network picture holds (edges, their widths, signs and
arrows, loops, labels and legend), not its pixels."""
import subprocess
import sys
import warnings
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("matplotlib", reason="pictures need matplotlib (pip install libquorl[plot])")
pytest.importorskip("networkx", reason="pictures need networkx (pip install libquorl[plot])")
from matplotlib.patches import Circle, FancyArrowPatch  # noqa: E402

import libquorl  # noqa: E402
from libquorl import pair_labels, plot  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
SAMPLE = ROOT / "data" / "sample_discourse.csv"
CODES = ["A", "B", "C"]


def edges(ax):
    """{label: patch} of every edge drawn (loops included)."""
    return {p.get_gid(): p for p in ax.patches if isinstance(p, (FancyArrowPatch, Circle))}


def texts(ax, prefix):
    """{label: text} of the texts whose gid starts with prefix."""
    return {t.get_gid()[len(prefix):]: t.get_text() for t in ax.texts
            if (t.get_gid() or "").startswith(prefix)}


def arrow(patch):
    return type(patch.get_arrowstyle()).__name__


@pytest.mark.parametrize("values, layout, drawn, loops", [
    # unordered: A & B 3, A & C 0 (not drawn), B & C 1
    ([3, 0, 1], "unordered", {"A & B": 3, "B & C": 1}, {}),
    # with diagonal: A & A 5 is a loop, A & B 2, B & C 4
    ([5, 2, 0, 0, 4, 0], "diagonal", {"A & B": 2, "B & C": 4}, {"A & A": 5}),
    # directed, entry g + 3 r: B -> A 1, A -> B 4, C -> B 2, and the loop A -> A 7
    ([7, 1, 0, 4, 0, 2, 0, 0, 0], "directed", {"B -> A": 1, "A -> B": 4, "C -> B": 2}, {"A -> A": 7}),
])
def test_edges_follow_the_weights(values, layout, drawn, loops):
    ax = plot.draw_network(np.array(values, float), CODES)  # layout told from the length
    found = edges(ax)
    assert set(found) == set(drawn) | set(loops)
    links = {label: found[label] for label in drawn}
    assert {arrow(p) for p in links.values()} == ({"CurveFilledB"} if layout == "directed" else {"Curve"})
    assert all(isinstance(found[label], Circle) for label in loops)
    # Widths in proportion to the weights (the strongest is the widest).
    weights = {**drawn, **loops}
    top = max(weights.values())
    widest = max(p.get_linewidth() for p in found.values())
    for label, patch in found.items():
        assert patch.get_linewidth() == pytest.approx(max(0.6, widest * weights[label] / top))
    assert texts(ax, "weight ") == {label: str(w) for label, w in weights.items()}
    assert set(texts(ax, "code ")) == set(CODES)
    assert ax.get_legend() is None  # not signed


def test_both_directions_of_a_pair_are_drawn_apart():
    values = np.zeros(9)
    values[[3, 1]] = [4, 1]  # A -> B 4, B -> A 1
    ax = plot.draw_network(values, CODES)
    ax.figure.canvas.draw()
    forward, back = edges(ax)["A -> B"], edges(ax)["B -> A"]
    middle = [patch.get_path().vertices.mean(axis=0) for patch in (forward, back)]
    assert np.hypot(*(middle[0] - middle[1])) > 0.1  # the two curves bend apart
    assert "ground code to the response code" in texts(ax, "note")[""]


def test_signed_network_has_two_colours_and_a_legend():
    from matplotlib.colors import to_hex

    diff = pd.Series([0.25, -0.5, 0.0], index=pair_labels(CODES), name="Lee - Ben")
    diff.attrs["sign_names"] = ("stronger for Lee", "stronger for Ben")
    ax = plot.draw_network(diff)
    colours = {label: to_hex(p.get_edgecolor()) for label, p in edges(ax).items()}
    assert colours == {"A & B": plot.POSITIVE, "A & C": plot.NEGATIVE}
    assert texts(ax, "weight ") == {"A & B": "0.25", "A & C": "-0.50"}  # one precision
    legend = [t.get_text() for t in ax.get_legend().get_texts()]
    assert legend == ["stronger for Lee (weight > 0)", "stronger for Ben (weight < 0)"]
    assert ax.get_title() == "Lee - Ben"


def test_scale_sets_the_weight_at_full_width():
    half = plot.draw_network(np.array([1.0, 2.0, 0.0]), CODES, scale=4.0)
    full = plot.draw_network(np.array([4.0, 8.0, 0.0]), CODES, scale=4.0)
    widths = [{label: p.get_linewidth() for label, p in edges(ax).items()} for ax in (half, full)]
    assert widths[0]["A & C"] == pytest.approx(widths[1]["A & B"] / 2)  # 2 of 4, and 4 of 4
    assert widths[1]["A & C"] == widths[1]["A & B"]  # 8 is beyond the scale: full width too
    assert "full width at 4" in texts(half, "note")[""]


def test_sign_names_mark_a_network_signed_even_when_every_weight_is_positive():
    ax = plot.draw_network(np.array([1.0, 2.0, 3.0]), CODES, sign_names=("first", "second"))
    assert [t.get_text() for t in ax.get_legend().get_texts()][0].startswith("first")


@pytest.mark.parametrize("ordered", [False, True])
def test_labels_of_a_dense_network_never_cover_each_other(ordered):
    codes = [f"Code{k}" for k in range(16)]
    rng = np.random.default_rng(3)
    labels = pair_labels(codes, ordered)
    weights = pd.Series(1 + rng.random(len(labels)) * 49, index=labels)
    ax = plot.draw_network(weights)
    renderer = ax.figure.canvas.get_renderer()
    boxes = [t.get_window_extent(renderer) for t in ax.texts
             if (t.get_gid() or "").startswith(("weight ", "code "))]
    written = len(texts(ax, "weight "))
    assert written > 100
    assert not any(a.overlaps(b) for k, a in enumerate(boxes) for b in boxes[k + 1:])
    if written < len(labels):
        note = texts(ax, "note")[""]
        assert f"{len(labels) - written} weights are not written" in note
    # Every value is written to one precision: three digits of the strongest.
    assert all(len(text.split(".")[1]) == 1 for text in texts(ax, "weight ").values())


@pytest.mark.parametrize("options, n_edges, n_written", [
    (dict(labels=False), 6, 0),
    (dict(labels=2), 6, 2),
    (dict(top=3), 3, 3),
])
def test_fewer_labels_or_edges(options, n_edges, n_written):
    # Directed: B -> A 1, C -> A 2, A -> B 3, the loop B -> B 4, C -> B 5, A -> C 6.
    values = np.array([0, 1, 2, 3, 4, 5, 6, 0, 0], float)
    ax = plot.draw_network(values, CODES, **options)
    assert len(edges(ax)) == n_edges and len(texts(ax, "weight ")) == n_written
    note = texts(ax, "note")[""]
    if "top" in options:
        assert set(edges(ax)) == {"A -> C", "C -> B", "B -> B"}
        assert "Only the 3 strongest of 6 connections" in note
    if options.get("labels"):
        assert "Only the 2 strongest weights are written." in note
    assert "to keep the labels apart" not in note


def test_labels_never_misstate_a_weight_beside_a_much_stronger_one():
    ax = plot.draw_network(np.array([123.0, 2.5, 0.125]), CODES)
    assert texts(ax, "weight ") == {"A & B": "123", "A & C": "2.5", "B & C": "0.13"}


@pytest.mark.parametrize("ordered", [False, True])
def test_every_weight_of_a_units_picture_is_written_loops_included(ordered):
    # Per line, the loops' labels are as wide as the connections'; those of the
    # codes at the far left and right once ran into the codes' names.
    codes = ["Question", "Claim", "Evidence", "Agreement", "Challenge", "Planning", "Summary"]
    nets = libquorl.accumulate(SAMPLE, units="speaker", conversation="conversation",
                               codes=codes, window=4, ordered=ordered)
    selves = None if ordered else libquorl.normalize(nets.self_connections, "lines",
                                                     units=nets.units).loc["Lee"]
    ax = plot.draw_network(libquorl.normalize(nets, "lines").loc["Lee"], self_connections=selves)
    loops = {label for label, p in edges(ax).items() if isinstance(p, Circle)}
    assert len(loops) == len(codes)
    assert set(texts(ax, "weight ")) == set(edges(ax))
    assert "not written" not in texts(ax, "note")[""]
    renderer = ax.figure.canvas.get_renderer()
    boxes = [t.get_window_extent(renderer) for t in ax.texts
             if (t.get_gid() or "").startswith(("weight ", "code "))]
    assert not any(a.overlaps(b) for k, a in enumerate(boxes) for b in boxes[k + 1:])


def outline(text, renderer):
    """The corners, in pixels, of a text's box turned as the text is."""
    angle = text.get_rotation()
    text.set_rotation(0)
    box = text.get_window_extent(renderer)
    text.set_rotation(angle)
    anchor = text.get_transform().transform(text.get_position())
    a = np.radians(angle)
    turn = np.array([[np.cos(a), -np.sin(a)], [np.sin(a), np.cos(a)]])
    corners = np.array([[box.x0, box.y0], [box.x1, box.y0], [box.x1, box.y1], [box.x0, box.y1]])
    return (corners - anchor) @ turn.T + anchor


def cover(a, b):
    """Whether two convex outlines overlap: no side of either parts them."""
    for corners in (a, b):
        for k in range(len(corners)):
            x, y = corners[k - 1] - corners[k]
            along_a, along_b = a @ (-y, x), b @ (-y, x)
            if along_a.max() <= along_b.min() or along_b.max() <= along_a.min():
                return False
    return True


@pytest.mark.parametrize("n_codes", [30, 100])
def test_many_codes_keep_their_nodes_and_names_apart(n_codes):
    codes = [f"code{k}" for k in range(n_codes)]
    weights = np.random.default_rng(0).poisson(2.0, n_codes * (n_codes - 1) // 2)
    ax = plot.draw_network(weights, codes, top=50)
    renderer = ax.figure.canvas.get_renderer()
    names = [outline(t, renderer) for t in ax.texts if (t.get_gid() or "").startswith("code ")]
    assert len(names) == n_codes
    assert not any(cover(a, b) for k, a in enumerate(names) for b in names[k + 1:])
    (collection,) = [c for c in ax.collections if len(c.get_offsets()) == n_codes]
    centres = ax.transData.transform(collection.get_offsets())
    diameter = np.sqrt(collection.get_sizes()[0]) / 72 * ax.figure.dpi
    apart = np.hypot(*(centres - np.roll(centres, 1, axis=0)).T)
    assert apart.min() > diameter

    nets = libquorl.accumulate(SAMPLE, units="speaker", conversation="conversation",
                               codes=["Question", "Claim", "Evidence"], window=4)
    ax = plot.draw_network(nets.connections.loc["Lee"],
                           self_connections=nets.self_connections.loc["Lee"])
    loops = {label for label, p in edges(ax).items() if isinstance(p, Circle)}
    assert loops == {f"{c} & {c}" for c in ["Question", "Claim", "Evidence"]
                     if nets.self_connections.loc["Lee", c] > 0}
    assert ax.get_title() == "Lee"


def test_draws_into_given_axes_and_returns_them():
    from matplotlib.figure import Figure

    fig = Figure()
    left, right = fig.subplots(1, 2)
    assert plot.draw_network(np.array([1.0, 2.0, 0.0]), CODES, ax=right) is right
    assert not left.patches and len(edges(right)) == 2


@pytest.mark.parametrize("suffix, signature", [
    (".png", b"\x89PNG\r\n\x1a\n"), (".svg", b"<?xml"), (".pdf", b"%PDF"),
])
def test_saves_png_svg_and_pdf(tmp_path, suffix, signature):
    path = tmp_path / f"unit{suffix}"
    plot.draw_network(np.array([1.0, 2.0, 0.0]), CODES, path=path)
    assert path.read_bytes().startswith(signature)


@pytest.mark.parametrize("weights, codes, options, error, message", [
    (np.zeros(4), CODES, {}, ValueError, "4 entries fit no connection layout of 3 codes"),
    (np.zeros(1), ["A"], {}, ValueError, "fit the diagonal and the directed layouts: say which"),
    (np.zeros(3), CODES, dict(layout="directed"), ValueError, "directed network of 3 codes has 9"),
    (np.zeros(3), CODES, dict(layout="square"), ValueError, "layout must be one of"),
    (np.zeros(3), None, {}, TypeError, "needs its code names"),
    (np.zeros(3), ["A", "A", "B"], {}, ValueError, "names a code twice"),
    (np.array([1.0, np.nan, 0.0]), CODES, {}, ValueError, "NaN"),
    (np.array([1.0, -np.inf, 0.0]), CODES, {}, ValueError, "is -inf; a picture needs finite"),
    (np.ones(3), CODES, dict(positions={"A": (0, 0), "B": (1, 0)}), ValueError,
     "no position for code 'C'"),
    (pd.Series([1.0, 2.0, 3.0], index=["x", "y", "z"]), None, {}, ValueError, "not a list of connection labels"),
    (pd.Series([1.0, 2.0, 3.0], index=pair_labels(CODES)), ["A", "C", "B"], {}, ValueError,
     "does not label a unordered network"),
    (pd.DataFrame(np.zeros((2, 3)), columns=pair_labels(CODES)), None, {}, ValueError, "one unit at a time"),
    (np.zeros(9), CODES, dict(self_connections=[1, 2, 3]), ValueError, "holds its own self-connections"),
    (np.zeros(3), CODES, dict(self_connections=[1, 2]), ValueError, "one value for each of the 3"),
    (np.zeros(3), CODES, dict(path="unit.jpg"), ValueError, "not '.jpg'"),
    (np.ones(3), CODES, dict(scale=0), ValueError, "scale must be a weight above 0"),
])
def test_mistakes_are_named(weights, codes, options, error, message):
    with pytest.raises(error, match=message):
        plot.draw_network(weights, codes, **options)


@pytest.mark.parametrize("draw, error, message", [
    (lambda nets: plot.draw_network(nets), TypeError, "one unit's network .* not the whole result"),
    (lambda nets: plot.draw_network(nets.connections.loc["Lee"],
                                    self_connections=nets.self_connections),
     ValueError, "self_connections has 6 rows"),
    (lambda nets: plot.draw_network(nets.connections.loc["Lee"],
                                    self_connections=nets.self_connections.loc["Ben"]),
     ValueError, "self_connections are those of 'Ben', the connections those of 'Lee'"),
])
def test_a_result_drawn_whole_or_with_another_units_loops_is_refused(draw, error, message):
    nets = libquorl.accumulate(SAMPLE, units="speaker", conversation="conversation",
                               codes=["Question", "Claim", "Evidence"], window=4)
    with pytest.raises(error, match=message):
        draw(nets)


def test_a_row_of_several_unit_columns_is_titled_as_the_command_names_it():
    nets = libquorl.accumulate(SAMPLE, units=["role", "speaker"], conversation="conversation",
                               codes=["Question", "Claim", "Evidence"], window=4)
    ax = plot.draw_network(nets.connections.loc[("teacher", "Lee")])
    assert ax.get_title() == "teacher / Lee"


def test_explicit_layout_settles_one_code():
    graph = plot.network_graph(np.array([2.0]), ["A"], layout="directed")
    assert graph.is_directed() and list(graph.edges(data="weight")) == [("A", "A", 2.0)]


@pytest.mark.parametrize("weight, decimals, text", [
    (12.0, None, "12"), (41.6603, None, "41.7"), (0.0143939, None, "0.0144"),
    (-2.5, None, "-2.5"), (1234.56, None, "1235"), (0.0, None, "0"),
    # Whole numbers keep their zeros: 999.7 rounds to 1000, not to "1".
    (999.7, None, "1000"), (-2200.4, None, "-2200"),
    (41.6603, 1, "41.7"), (3.0, 1, "3.0"), (-0.004, 2, "-0.004"),
    # A weight that the picture's precision does not write exactly gets up to
    # two significant digits, halves rounded away from 0.
    (2.5, 0, "2.5"), (2.25, 0, "2.3"), (2.0, 0, "2"), (0.0143939, 1, "0.014"), (0.125, 2, "0.13"),
    (-0.125, 3, "-0.125"),
    (1e300, None, "1e+300"), (-2.345e-300, 6, "-2.35e-300"), (999999.0, None, "999999"),
])
def test_format_weight(weight, decimals, text):
    assert plot.format_weight(weight, decimals) == text


@pytest.mark.parametrize("weights, decimals", [
    ([3, 1, 12], 0), ([41.66, 0.0144], 1), ([0.0634, -0.001], 4), ([2.5, -7.25], 2),
    ([0.25, -0.5], 2), ([0.5, 0.0], 1), ([0.0, 0.0], 0), ([1e-300, 3e-300], 0),
])
def test_picture_decimals(weights, decimals):
    assert plot.picture_decimals(weights) == decimals


@pytest.mark.parametrize("speaker, extra, done_ok", [
    ("Lee", ["--ordered", "--top", "12"], True),
    ("Nobody", [], False),
])
def test_picture_example(tmp_path, speaker, extra, done_ok):
    out = tmp_path / "unit.svg"
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "network_picture.py"), speaker,
                           "--out", str(out), *extra], capture_output=True, text=True, timeout=300)
    assert (done.returncode == 0) == done_ok, done.stderr
    assert out.exists() == done_ok
    if not done_ok:
        assert "no lines of 'Nobody'; speakers: Ana, Ben" in done.stderr


def test_characters_the_font_lacks_are_named_once_in_the_note(tmp_path):
    """A name in a script that no font in use has draws as boxes: the note
    says so, in place of one warning per glyph at every draw."""
    lacking = "\ue000\ue001"  # private-use characters, in no font's glyphs
    weights = pd.Series([3.0, 1.0, 2.0], name=f"unit {lacking}",
                        index=[f"A{lacking} & B", f"A{lacking} & C", "B & C"])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ax = plot.draw_network(weights, path=tmp_path / "boxes.png")
    assert "no glyph for 2 of the names' characters, which show as boxes" in texts(ax, "note")[""]


@pytest.mark.parametrize("draw, absent, message", [
    (plot.network_graph, "networkx", "network_graph needs networkx: pip install 'libquorl\\[plot\\]'"),
    (plot.draw_network, "matplotlib", "draw_network needs matplotlib: pip install 'libquorl\\[plot\\]'"),
])
def test_a_missing_plotting_package_is_named_with_its_extra(monkeypatch, draw, absent, message):
    import libquorl._extras as extras
    find_spec = extras.importlib.util.find_spec
    monkeypatch.setattr(extras.importlib.util, "find_spec",
                        lambda name, *rest: None if name == absent else find_spec(name, *rest))
    with pytest.raises(ImportError, match=message):
        draw([1.0, 2.0, 3.0], ["A", "B", "C"])
