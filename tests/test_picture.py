"""examples/network_picture.py: one unit's network drawn to a PNG."""
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("matplotlib", reason="matplotlib is not installed (pip install matplotlib)")
from matplotlib.patches import FancyArrowPatch  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
EXAMPLE = ROOT / "examples" / "network_picture.py"
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


@pytest.fixture(scope="module")
def picture(load_example):
    return load_example("network_picture")


def drawn_edges(fig):
    """(arrow style, line width) of every edge patch of the figure."""
    patches = [p for p in fig.axes[0].patches if isinstance(p, FancyArrowPatch)]
    return [(type(p.get_arrowstyle()).__name__, p.get_linewidth()) for p in patches]


NAMES = ["A", "B", "C"]


@pytest.mark.parametrize("counts, ordered, weights", [
    # unordered: A & B 3, A & C 0 (not drawn), B & C 1
    ([3, 0, 1], False, [3, 1]),
    # with diagonal: A & A 5 (a self-connection, not an edge), A & B 2, B & C 4
    ([5, 2, 0, 0, 4, 0], False, [4, 2]),
    # directed, entry g + 3 r: B -> A 1, A -> B 4, C -> B 2, and the self-connection A -> A 7
    ([7, 1, 0, 4, 0, 2, 0, 0, 0], True, [4, 2, 1]),
])
def test_edges_follow_the_weights(picture, counts, ordered, weights):
    edges = drawn_edges(picture.network_figure(np.array(counts, float), NAMES))
    styles = {style for style, _ in edges}
    assert styles == ({"CurveFilledB"} if ordered else {"Curve"})  # arrows only when directed
    widths = [width for _, width in edges]
    assert len(widths) == len(weights)
    # Widths are proportional to the weights (down to a minimum).
    assert np.allclose(sorted(widths, reverse=True), np.array(weights) / weights[0] * widths[0])


def test_strongest_edges_only(picture):
    counts = np.arange(9, dtype=float)  # directed over 3 codes: 6 edges off the diagonal
    edges = drawn_edges(picture.network_figure(counts, NAMES, max_edges=2))
    assert len(edges) == 2


def test_vector_that_fits_no_layout(picture):
    with pytest.raises(ValueError, match="fit no connection layout of 3 codes"):
        picture.network_figure(np.zeros(4), NAMES)


def test_draw_network_writes_a_png(picture, tmp_path):
    import matplotlib.image

    out = picture.draw_network(np.array([3.0, 0.0, 1.0]), NAMES, tmp_path / "unit.png")
    assert out.read_bytes()[:8] == PNG_SIGNATURE
    image = matplotlib.image.imread(out)
    assert image.shape[0] > 500 and image.shape[1] > 500
    assert image[..., :3].std() > 0.05  # not a blank page


@pytest.mark.parametrize("extra", [[], ["--ordered", "--top", "5"]])
def test_command_line_draws_a_speaker_of_the_sample(tmp_path, extra):
    out = tmp_path / "lee.png"
    done = subprocess.run([sys.executable, str(EXAMPLE), "Lee", "--out", str(out), *extra],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert out.read_bytes()[:8] == PNG_SIGNATURE


def test_command_line_rejects_an_unknown_speaker(tmp_path):
    done = subprocess.run([sys.executable, str(EXAMPLE), "Nobody", "--out",
                           str(tmp_path / "x.png")], capture_output=True, text=True, timeout=120)
    assert done.returncode != 0 and "no lines of 'Nobody'" in done.stderr
    assert not (tmp_path / "x.png").exists()
