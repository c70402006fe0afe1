#!/usr/bin/env python3
"""Draw one unit's network to a PNG: codes as nodes, edges as wide as their weight.

Usage: python examples/network_picture.py SPEAKER [--out PNG] [--csv CSV] [--ordered] [--top N]

The speaker's lines in every conversation of the log (default: the bundled
sample) are the unit; each line connects back to the 3 lines before it
(default tensor [1, 4] over line positions), as in strongest_connections.py.
Unordered networks are drawn as lines between the codes, directed ones as
arrows from the ground code to the response code.

From Python, draw_network(counts, code_names, path) draws any connection
vector of the module in one of its three layouts (unordered, unordered with
diagonal, directed), told apart by its length. Needs matplotlib; the picture
is rendered off-screen (Agg), so no display is needed.
"""
import argparse
import math
import sys
from pathlib import Path

import numpy as np

SAMPLE = Path(__file__).resolve().parent.parent / "data" / "sample_discourse.csv"
EDGE_COLOUR = "#1f5f99"


def layout_of(n_entries, p):
    """'directed', 'unordered' or 'diagonal' for a vector of n_entries over p codes."""
    if n_entries == p * p:
        return "directed"
    if n_entries == p * (p - 1) // 2:
        return "unordered"
    if n_entries == p * (p + 1) // 2:
        return "diagonal"
    raise ValueError(f"{n_entries} entries fit no connection layout of {p} codes "
                     f"({p * (p - 1) // 2}, {p * (p + 1) // 2} or {p * p})")


def edges_and_selves(counts, p):
    """(layout, {(a, b): weight} for a != b, [self-connection of each code]).

    Unordered pairs come as (i, j) with i < j; directed ones as (ground, response).
    """
    kind = layout_of(len(counts), p)
    edges, selves = {}, [0.0] * p
    if kind == "directed":  # entry g + r p
        for k, w in enumerate(counts):
            g, r = k % p, k // p
            if g == r:
                selves[g] = float(w)
            else:
                edges[(g, r)] = float(w)
    else:  # {i, j} at j (j - 1) / 2 + i, or (i, j), i <= j, at j (j + 1) / 2 + i
        k = 0
        for j in range(p):
            for i in range(j + (kind == "diagonal")):
                if i == j:
                    selves[i] = float(counts[k])
                else:
                    edges[(i, j)] = float(counts[k])
                k += 1
    return kind, edges, selves


def network_figure(counts, code_names, title=None, max_edges=None):
    """A matplotlib Figure of the network.

    Edge width is proportional to the weight (the strongest edge is 12 points
    wide, 8 when directed) and weaker edges are paler. max_edges keeps only
    that many of the strongest edges, for dense directed networks.
    """
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    from matplotlib.patches import Circle, FancyArrowPatch

    p = len(code_names)
    kind, edges, selves = edges_and_selves(np.asarray(counts, dtype=float), p)
    fig = Figure(figsize=(7, 7.4), dpi=110)
    FigureCanvasAgg(fig)
    ax = fig.add_axes([0.02, 0.02, 0.96, 0.88])
    ax.set_xlim(-1.5, 1.5)
    ax.set_ylim(-1.5, 1.5)
    ax.set_aspect("equal")
    ax.axis("off")

    # Codes on a circle, the first at the top, clockwise; names outside it.
    angle = [math.pi / 2 - 2 * math.pi * i / max(p, 1) for i in range(p)]
    xy = [(math.cos(a), math.sin(a)) for a in angle]
    nodes = [Circle(c, 0.07, facecolor="#e8a33d", edgecolor="#5a3d10", lw=1.2, zorder=3)
             for c in xy]

    shown = sorted(((w, e) for e, w in edges.items() if w > 0), reverse=True)
    if max_edges is not None:
        shown = shown[:max_edges]
    top = shown[0][0] if shown else 0.0
    rad = 0.18 if kind == "directed" else 0.0  # both directions of a pair bend apart
    labelled = []
    for w, (a, b) in shown:
        share = w / top
        if kind == "directed":  # thinner lines, so that the heads stand out
            width = max(0.5, 8.0 * share)
            style = dict(arrowstyle="-|>", mutation_scale=10 + 2.0 * width)
        else:
            width = max(0.5, 12.0 * share)
            style = dict(arrowstyle="-")
        ax.add_patch(FancyArrowPatch(xy[a], xy[b], patchA=nodes[a], patchB=nodes[b],
                                     connectionstyle=f"arc3,rad={rad}", lw=width,
                                     color=EDGE_COLOUR, alpha=0.25 + 0.75 * share, zorder=2,
                                     **style))
        dx, dy = xy[b][0] - xy[a][0], xy[b][1] - xy[a][1]
        mx = (xy[a][0] + xy[b][0]) / 2 + rad * dy / 2  # the middle of the curve
        my = (xy[a][1] + xy[b][1]) / 2 - rad * dx / 2
        # Numbers on the dozen strongest edges, where they do not cover another.
        if len(labelled) < 12 and all(math.dist((mx, my), q) > 0.14 for q in labelled):
            labelled.append((mx, my))
            ax.text(mx, my, f"{w:g}", ha="center", va="center", fontsize=8, zorder=4,
                    bbox=dict(boxstyle="round,pad=0.15", fc="white", ec="none", alpha=0.85))

    for i, (node, name) in enumerate(zip(nodes, code_names)):
        ax.add_patch(node)
        x, y = xy[i]
        label = name
        if kind != "unordered" and selves[i]:
            # Self-connection: the same code in the ground and in the response.
            label += f"\nself {selves[i]:g}"
        ax.text(1.17 * x, 1.17 * y, label, fontsize=10 if p <= 10 else 8, zorder=4,
                ha="center" if abs(x) < 0.3 else ("left" if x > 0 else "right"),
                va="center" if abs(y) < 0.3 else ("bottom" if y > 0 else "top"))

    what = {"directed": "Directed: arrows from the ground code to the response code",
            "unordered": "Unordered network",
            "diagonal": "Unordered network with self-connections"}[kind]
    note = f"edge width by weight, strongest {top:g}"
    if max_edges is not None and len(shown) < sum(w > 0 for w in edges.values()):
        note += f"; only the {len(shown)} strongest edges shown"
    fig.suptitle(title or "Connection network", fontsize=13, y=0.975)
    fig.text(0.5, 0.905, f"{what}\n{note}", ha="center", fontsize=9, color="#444444",
             linespacing=1.4)
    return fig


def draw_network(counts, code_names, path, title=None, max_edges=None):
    """Draw a connection vector over code_names to the PNG file `path`."""
    fig = network_figure(counts, code_names, title, max_edges)
    fig.savefig(path, format="png")
    return Path(path)


def speaker_network(path, speaker, ordered=False):
    """(code names, the speaker's connection counts summed over conversations),
    with the main example's window of 4 lines."""
    from strongest_connections import conversation_arrays, read_log, speaker_counts

    code_names, conversations = read_log(path)
    lines = [line for conv in conversations.values() for line in conv]
    if not any(line["speaker"] == speaker for line in lines):
        raise SystemExit(f"no lines of {speaker!r} in {path}")
    roles = sorted({line["role"] for line in lines})
    modalities = sorted({line["modality"] for line in lines})
    arrays = {name: conversation_arrays(conv, code_names, roles, modalities)
              for name, conv in conversations.items()}
    counts = speaker_counts(conversations, arrays, speaker, np.array([1.0, 4.0]), [2],
                            in_seconds=False, ordered=ordered)
    return code_names, counts


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("speaker")
    parser.add_argument("--out", help="PNG file (default: network_SPEAKER.png)")
    parser.add_argument("--csv", default=str(SAMPLE), help="coded discourse log")
    parser.add_argument("--ordered", action="store_true", help="directed network")
    parser.add_argument("--top", type=int, help="draw only the TOP strongest edges")
    args = parser.parse_args(argv)
    try:
        import matplotlib  # noqa: F401 - only to say what is missing
    except ImportError:
        sys.exit("this example needs matplotlib: pip install matplotlib")
    code_names, counts = speaker_network(args.csv, args.speaker, args.ordered)
    out = args.out or f"network_{args.speaker}.png"
    kind = "directed connections" if args.ordered else "lines in which two codes connect"
    draw_network(counts, code_names, out, title=f"{args.speaker}: {kind} (window of 4 lines)",
                 max_edges=args.top)
    print(f"wrote {out}")


if __name__ == "__main__":
    main()
