"""Pictures of unit networks: codes as nodes, connections as edges as wide as
their weight.

``draw_network`` takes one unit's row of a ``connections`` table (or a mean or
a difference of rows), or any connection vector with its code names, and
draws it off-screen with matplotlib; the graph and its node layout come from
networkx. Directed networks get arrows from the ground code to the response
code, bent so that both directions of a pair stay visible; self-connections
are loops on the outside of their code; networks with negative weights
(differences) are drawn in two colours with a legend.

Needs the optional ``matplotlib`` and ``networkx`` (``pip install libquorl[plot]``).
"""

from __future__ import annotations

import math
import warnings
from collections.abc import Callable, Mapping, Sequence
from decimal import ROUND_HALF_UP, Decimal
from pathlib import Path

import numpy as np
import pandas as pd

from ._extras import PLOT, require
from .labels import pair_labels, unit_name
from .results import Networks

__all__ = ["LAYOUTS", "network_graph", "draw_network", "format_weight", "picture_decimals"]

# Connection layout name -> (ordered, diagonal) as pair_labels takes them.
LAYOUTS = {"unordered": (False, False), "diagonal": (False, True), "directed": (True, False)}
POSITIVE, NEGATIVE = "#2166ac", "#d95f02"  # blue and orange: told apart in colour blindness
UNSIGNED_NAMES = ("positive", "negative")
SAVE_FORMATS = (".png", ".svg", ".pdf")
# Directed edges bend by this much, so that A -> B and B -> A lie apart.
BEND = 0.14
# Points along an edge (0 at its start, 1 at its end) where its weight label may
# go, the middle first; the first spot that covers no other label or name wins.
LABEL_SPOTS = (0.5, 0.38, 0.62, 0.28, 0.72, 0.2, 0.8)
# Labels are plain decimals between these bounds, and have an exponent outside.
EXPONENT_BELOW, EXPONENT_FROM = 1e-4, 1e6
MOST_DECIMALS = 6  # three significant digits of the smallest plain decimal
NODE_SHARE = 0.7  # a node is at most this share of the way to its nearest neighbour wide
LOOP_GAP = 2.0  # pixels between a loop and its weight label
NAME_GAP = 0.04  # of the network's radius, between a code's name and what it stands past
ROOM_PER_CODE = 0.14  # inches of a new figure's side per code, past 75 codes


def format_weight(weight: float, decimals: int | None = None) -> str:
    """A weight rounded for a label: to ``decimals`` places, and for a weight
    that these do not write exactly, to as many more as it needs, up to two
    significant digits (so that 2.5 beside 123 is not written "2", nor 0.0144
    "0.01"); or by default whole numbers as they are and others to three
    significant digits. Weights below 0.0001 or from a million on, which would
    need a long row of zeros, are written to three significant digits with an
    exponent.

    >>> [format_weight(w) for w in (12.0, 41.6603, 0.0143939, -2.5, 1234.56, 999.7, 2200.4)]
    ['12', '41.7', '0.0144', '-2.5', '1235', '1000', '2200']
    >>> [format_weight(w, 1) for w in (41.6603, 3.0, 0.0143939, 2.5e-7, 3e9)]
    ['41.7', '3.0', '0.014', '2.5e-07', '3e+09']
    >>> [format_weight(w, 0) for w in (123.0, 2.5, 2.0, 0.5)]
    ['123', '2.5', '2', '0.5']
    """
    if weight != 0 and not EXPONENT_BELOW <= abs(weight) < EXPONENT_FROM:
        return f"{weight:.3g}"
    if weight == 0 or (decimals is None and weight == round(weight)):
        return f"{weight:.0f}"
    first_digit = -math.floor(math.log10(abs(weight)))
    if decimals is None:
        text = _rounded(weight, max(0, first_digit + 2))
        return text.rstrip("0").rstrip(".") if "." in text else text
    two_digits = max(decimals, first_digit + 1)
    while decimals < two_digits and Decimal(_rounded(weight, decimals)) != _decimal(weight):
        decimals += 1
    return _rounded(weight, decimals)


def _rounded(weight: float, decimals: int) -> str:
    """The weight as its shortest decimal rounds to ``decimals`` places, halves
    away from 0 as a reader rounds them (0.125 to "0.13", not "0.12")."""
    return str(_decimal(weight).quantize(Decimal(1).scaleb(-decimals), ROUND_HALF_UP))


def _decimal(weight: float) -> Decimal:
    """The shortest decimal that reads back as the weight: 0.1, not 0.1000000000000000055."""
    return Decimal(repr(float(weight)))


def picture_decimals(weights) -> int:
    """Decimals for one picture's labels, so that they share one precision:
    enough to show the strongest weight to three significant digits, and no
    more than the weights need (none when every weight is whole)."""
    weights = np.abs(np.asarray(weights, dtype=float))
    weights = weights[weights > 0]
    if not weights.size:
        return 0
    # Weights written with an exponent need no decimals.
    most = min(max(0, 2 - math.floor(math.log10(weights.max()))), MOST_DECIMALS)
    return next(d for d in range(most + 1)
                if d == most or np.allclose(np.round(weights, d), weights, rtol=0, atol=1e-12))


def layout_of(n_entries: int, n_codes: int, layout: str | None = None) -> str:
    """The connection layout ('unordered', 'diagonal' or 'directed') of a vector
    of ``n_entries`` over ``n_codes`` codes; ``layout`` decides where the length
    fits two layouts (one code: one entry is both a diagonal and a directed
    network) and is checked against the length otherwise."""
    widths = {"unordered": n_codes * (n_codes - 1) // 2,
              "diagonal": n_codes * (n_codes + 1) // 2,
              "directed": n_codes * n_codes}
    if layout is not None:
        if layout not in widths:
            raise ValueError(f"layout must be one of {', '.join(widths)}, not {layout!r}")
        if widths[layout] != n_entries:
            raise ValueError(f"a {layout} network of {n_codes} codes has {widths[layout]} "
                             f"entries, not {n_entries}")
        return layout
    fits = [name for name, width in widths.items() if width == n_entries]
    if not fits:
        raise ValueError(f"{n_entries} entries fit no connection layout of {n_codes} codes "
                         f"({', '.join(f'{w} {name}' for name, w in widths.items())})")
    if len(fits) > 1:
        raise ValueError(f"{n_entries} entries of {n_codes} codes fit the {' and the '.join(fits)} "
                         "layouts: say which with layout=")
    return fits[0]


def _codes_from_labels(labels: list[str], known: list | None = None) -> tuple[list[str], str]:
    """(codes, layout) whose pair_labels are exactly ``labels``: the ``known``
    codes (those of a result's tables, which may hold " & " or " -> "
    themselves) where they label them, else the codes the labels spell."""
    if known is not None:
        for layout, (ordered, diagonal) in LAYOUTS.items():
            if pair_labels(known, ordered, diagonal) == labels:
                return list(known), layout
    for layout, (ordered, diagonal) in LAYOUTS.items():
        pairs = [label.split(" -> " if ordered else " & ") for label in labels]
        if not all(len(pair) == 2 for pair in pairs):
            continue
        codes = list(dict.fromkeys(code for pair in pairs for code in pair))
        if pair_labels(codes, ordered, diagonal) == labels:
            return codes, layout
    raise ValueError("the index of weights is not a list of connection labels in layout order "
                     "('A & B', ... or 'A -> A', 'B -> A', ...); pass the code names as codes=")


def _pairs(n_codes: int, layout: str) -> list[tuple[int, int]]:
    """(first, second) code numbers of each entry, in layout order: (ground,
    response) when directed, (i, j) with i < j (i <= j with diagonal) otherwise."""
    if layout == "directed":
        return [(g, r) for r in range(n_codes) for g in range(n_codes)]
    last = 1 if layout == "diagonal" else 0
    return [(i, j) for j in range(n_codes) for i in range(j + last)]


def _read_network(weights, codes, layout):
    """(values, codes, layout) of a Series, one-row DataFrame or vector."""
    if isinstance(weights, Networks):
        raise TypeError("weights: give one unit's network (nets.connections.loc[unit]) or the "
                        "mean of several (mean_network), not the whole result")
    if isinstance(weights, pd.DataFrame):
        if len(weights) != 1:
            raise ValueError(f"weights has {len(weights)} rows: draw one unit at a time "
                             "(connections.loc[unit]) or a mean of several (mean_network)")
        weights = weights.iloc[0]
    labelled = isinstance(weights, pd.Series) and all(isinstance(k, str) for k in weights.index)
    if codes is None:
        if not labelled:
            raise TypeError("a bare connection vector needs its code names: codes=[...]")
        codes, found = _codes_from_labels(list(weights.index), weights.attrs.get("codes"))
        layout = layout_of(len(weights), len(codes), layout or found)
    codes = [str(code) for code in codes]
    if not codes:
        raise ValueError("codes is empty: a network needs at least one code")
    if len(set(codes)) != len(codes):
        raise ValueError(f"codes names a code twice: {codes}")
    values = np.asarray(weights, dtype=float)
    if values.ndim != 1:
        raise ValueError(f"weights must be one network (1-d), not of shape {values.shape}")
    layout = layout_of(len(values), len(codes), layout)
    if labelled and list(weights.index) != pair_labels(codes, *LAYOUTS[layout]):
        raise ValueError(f"the index of weights does not label a {layout} network of codes "
                         f"{codes} in layout order (see libquorl.pair_labels)")
    if np.isnan(values).any():
        raise ValueError("weights holds NaN; fill or drop those connections first")
    return values, codes, layout


def network_graph(weights, codes: Sequence[str] | None = None, *, layout: str | None = None,
                  self_connections=None):
    """The network as a networkx graph: every code a node, every non-zero
    connection an edge with attributes ``weight`` and ``label`` (its column
    label, e.g. ``"A & B"`` or ``"A -> B"``).

    ``weights``: a row of a ``connections`` table (a Series labelled as
    ``pair_labels`` labels them; the codes and the layout are read from the
    labels, or from the code names that a result's tables carry in
    ``attrs["codes"]``, for codes named with " & " or " -> "), or a 1-d vector with ``codes`` given, whose layout is told from
    its length (``layout`` decides where that is ambiguous).
    ``self_connections``: each code's self-connection (a row of the
    ``self_connections`` table, or a vector in code order), drawn as loops; the
    directed and diagonal layouts hold their own.

    Returns a ``networkx.DiGraph`` (ground -> response) for the directed
    layout, a ``networkx.Graph`` otherwise; self-connections are self-loops,
    and ``graph.graph["layout"]`` names the layout.
    """
    require(("networkx",), "plot", "network_graph needs")
    import networkx as nx

    values, codes, layout = _read_network(weights, codes, layout)
    graph = nx.DiGraph() if layout == "directed" else nx.Graph()
    graph.graph["layout"] = layout
    graph.add_nodes_from(codes)
    labels = pair_labels(codes, *LAYOUTS[layout])
    for (a, b), label, weight in zip(_pairs(len(codes), layout), labels, values):
        if weight != 0:
            graph.add_edge(codes[a], codes[b], weight=float(weight), label=label)
    if self_connections is not None:
        if layout != "unordered":
            raise ValueError(f"the {layout} layout holds its own self-connections; "
                             "self_connections is for unordered networks")
        selves = _same_units_selves(self_connections, weights)
        selves = selves.reindex(codes) if isinstance(selves, pd.Series) \
            else pd.Series(np.asarray(selves, dtype=float), index=None)
        if len(selves) != len(codes) or selves.isna().any():
            raise ValueError(f"self_connections needs one value for each of the {len(codes)} "
                             f"codes {codes}")
        for code, weight in zip(codes, selves.to_numpy(dtype=float)):
            if weight != 0:
                graph.add_edge(code, code, weight=float(weight), label=f"{code} & {code}")
    return graph


def _same_units_selves(self_connections, weights):
    """The self-connections as one network, refused where their rows are not
    those of the connections."""
    if isinstance(self_connections, pd.DataFrame):
        if len(self_connections) != 1:
            raise ValueError(f"self_connections has {len(self_connections)} rows: give the same "
                             "unit's row as the connections (self_connections.loc[unit])")
        self_connections = self_connections.iloc[0]
    if isinstance(weights, pd.DataFrame):
        weights = weights.iloc[0]
    names = [getattr(series, "name", None) for series in (weights, self_connections)]
    if None not in names and names[0] != names[1]:
        raise ValueError(f"self_connections are those of {names[1]!r}, the connections those "
                         f"of {names[0]!r}; give the same unit's rows")
    return self_connections


def _circle(graph) -> dict:
    """Codes on a circle, the first at the top, then clockwise."""
    import networkx as nx

    # circular_layout starts on the right and runs anticlockwise; swapping x and
    # y mirrors that into starting at the top and running clockwise.
    return {node: np.array([y, x]) for node, (x, y) in nx.circular_layout(graph).items()}


def _on_edge(start, end, t, bend):
    """The point at t of matplotlib's 'arc3' curve from start to end (a
    quadratic Bezier whose control point is pushed sideways by ``bend``) and the
    curve's direction there in degrees, turned to read left to right."""
    start, end = np.asarray(start), np.asarray(end)
    (x1, y1), (x2, y2) = start, end
    control = np.array([(x1 + x2) / 2 + bend * (y2 - y1), (y1 + y2) / 2 - bend * (x2 - x1)])
    point = (1 - t) ** 2 * start + 2 * t * (1 - t) * control + t ** 2 * end
    dx, dy = 2 * (1 - t) * (control - start) + 2 * t * (end - control)
    angle = (math.degrees(math.atan2(dy, dx)) + 90) % 180 - 90  # upright
    # Along the edge, so that it shows which edge it belongs to; level on steep
    # edges, where turned digits would misread (a 6 for a 9).
    return point, angle if abs(angle) <= 50 else 0.0


class _Labeller:
    """Places texts where they cover no text or node placed before them."""

    def __init__(self, ax):
        self.ax = ax
        self.renderer = _renderer(ax.figure)
        self.taken = []

    def block(self, box):
        self.taken.append(box)

    def size(self, text, **style):
        """(width, height) in pixels of a level text."""
        artist = self.ax.text(0, 0, text, **style)
        box = artist.get_window_extent(self.renderer)
        artist.remove()
        return box.width, box.height

    def place(self, spots, text, **style):
        """A text at the first free spot ((x, y), angle), or None."""
        for (x, y), angle in spots:
            artist = self.ax.text(x, y, text, rotation=angle, rotation_mode="anchor", **style)
            box = artist.get_window_extent(self.renderer)
            if not any(box.overlaps(other) for other in self.taken):
                self.taken.append(box)
                return artist
            artist.remove()
        return None


class _Picture:
    """One network being drawn into one Axes: sizes that follow the number of
    codes, the node positions, and the style of each edge."""

    def __init__(self, graph, ax, positions):
        self.graph, self.ax = graph, ax
        self.codes = list(graph.nodes)
        self.directed = graph.is_directed()
        p = len(self.codes)
        self.widest = (10.0 if p <= 10 else 7.0 if p <= 20 else 5.0) * (0.75 if self.directed else 1)
        self.font = 11 if p <= 10 else 9 if p <= 20 else 8
        if positions is None:
            self.pos = _circle(graph)
        elif callable(positions):
            self.pos = {node: np.asarray(xy, dtype=float) for node, xy in positions(graph).items()}
        else:
            unplaced = [node for node in self.codes if node not in positions]
            if unplaced:
                raise ValueError(f"positions: no position for code {unplaced[0]!r}; give one "
                                 "(x, y) for every code")
            self.pos = {node: np.asarray(positions[node], dtype=float) for node in self.codes}
        points = np.array(list(self.pos.values()))
        self.centre = points.mean(axis=0)
        self.span = max(float(np.abs(points - self.centre).max()), 1e-9)
        self.outward = {node: _unit(self.pos[node] - self.centre) for node in self.codes}
        (x, y), r = self.centre, 1.42 * self.span
        ax.set_xlim(x - r, x + r)
        ax.set_ylim(y - r, y + r)
        ax.apply_aspect()  # so that data-to-pixel sizes below are the drawn ones
        self.pixels_per_unit = ax.transData.transform((1, 0))[0] - ax.transData.transform((0, 0))[0]
        # node_size is a node's area in points²; many codes make nodes smaller,
        # so that neighbours stay apart.
        self.node_size = min(700 if p <= 10 else 450 if p <= 20 else 260,
                             (NODE_SHARE * self.nearest_pixels() / ax.figure.dpi * 72) ** 2)
        self.node_pixels = math.sqrt(self.node_size) / 2 / 72 * ax.figure.dpi
        self.node_radius = self.node_pixels / self.pixels_per_unit  # in data units
        # A loop sticks out of its node on the side away from the centre.
        self.loop_radius = 0.8 * self.node_radius
        self.loop_lines = {}  # code: its loop's line width in pixels
        self.loop_label_sizes = {}  # code: (width, height) of its loop's label in pixels
        self.strongest = self.full_width = 0.0

    def nearest_pixels(self):
        """The room of a node: the distance in pixels to its nearest
        neighbour, the median over the nodes."""
        if len(self.codes) < 2:
            return math.inf
        points = np.array([self.pos[node] for node in self.codes]) * self.pixels_per_unit
        apart = np.hypot(*np.moveaxis(points[:, None] - points[None], 2, 0))
        np.fill_diagonal(apart, np.inf)
        return float(np.median(apart.min(axis=1)))

    def style(self, weight):
        """(colour, line width, opacity) of an edge of this weight."""
        share = min(1.0, abs(weight) / self.full_width)
        colour = NEGATIVE if weight < 0 else POSITIVE
        return colour, max(0.6, self.widest * share), 0.3 + 0.7 * share

    def draw_edges(self, edges, scale):
        import networkx as nx
        from matplotlib.patches import Circle

        self.strongest = max((abs(d["weight"]) for _, _, d in edges), default=0.0)
        self.full_width = scale or self.strongest
        links = [(u, v, d) for u, v, d in edges if u != v]
        if links:
            colours, widths, alphas = zip(*(self.style(d["weight"]) for _, _, d in links))
            patches = nx.draw_networkx_edges(
                self.graph, self.pos, edgelist=[(u, v) for u, v, _ in links], ax=self.ax,
                arrows=True, arrowstyle="-|>" if self.directed else "-", width=list(widths),
                edge_color=list(colours), alpha=list(alphas), node_size=self.node_size,
                arrowsize=[8 + 1.6 * w for w in widths] if self.directed else 10,
                connectionstyle=f"arc3,rad={self.bend}", hide_ticks=False)
            for patch, (_, _, d) in zip(patches, links):
                patch.set_gid(d["label"])
                patch.set_zorder(1 + abs(d["weight"]) / self.strongest)  # strong ones on top
        for u, v, d in edges:
            if u == v:
                colour, width, alpha = self.style(d["weight"])
                self.ax.add_patch(Circle(self.loop_centre(u), self.loop_radius, fill=False,
                                         edgecolor=colour, linewidth=width, alpha=alpha,
                                         zorder=2, gid=d["label"]))
                self.loop_lines[u] = width / 72 * self.ax.figure.dpi

    @property
    def bend(self):
        return BEND if self.directed else 0.0

    def loop_centre(self, node):
        return self.pos[node] + self.outward[node] * self.node_radius

    def loop_label_spot(self, node, turn=0):
        """The centre of a loop's weight label, just clear of the loop's line:
        straight out from the node, or turned by ``turn`` degrees."""
        direction = _turn(self.outward[node], turn)
        size = self.loop_label_sizes[node]
        out = self.loop_lines[node] / 2 + LOOP_GAP + _half_extent(direction, size)
        return self.loop_centre(node) + direction * (self.loop_radius + out / self.pixels_per_unit)

    def name_gap(self, node):
        """How far out from its node's centre a code's name starts: past the
        node, its loop and the loop's weight label."""
        if node in self.loop_label_sizes:
            half = _half_extent(self.outward[node], self.loop_label_sizes[node])
            reach = float(np.hypot(*(self.loop_label_spot(node) - self.pos[node])))
            reach += half / self.pixels_per_unit
        elif node in self.loop_lines:
            reach = (self.node_radius + self.loop_radius
                     + self.loop_lines[node] / 2 / self.pixels_per_unit)
        else:
            reach = self.node_radius
        return reach + NAME_GAP * self.span

    def weight_labels(self, edges, most):
        """(u, v, text, style) of the weights written on the ``most`` strongest
        edges, the strongest first, all to one precision."""
        decimals = picture_decimals([d["weight"] for _, _, d in edges])
        labels = []
        for u, v, d in edges[:most]:
            colour, _, _ = self.style(d["weight"])
            labels.append((u, v, format_weight(d["weight"], decimals), dict(
                fontsize=max(6.5, self.font - 2.5), ha="center", va="center", color=colour,
                zorder=4, gid=f"weight {d['label']}",
                bbox=dict(boxstyle="round,pad=0.12", fc="white", ec=colour, lw=0.5, alpha=0.9))))
        return labels

    def draw_nodes_and_names(self, labeller, labels):
        """Nodes, and each code's name outside its node (and past its loop and
        the loop's label, which ``labels`` holds); the labeller then keeps
        further texts off both."""
        import networkx as nx
        from matplotlib.transforms import Bbox

        nx.draw_networkx_nodes(self.graph, self.pos, ax=self.ax, node_size=self.node_size,
                               node_color="#f2c078", edgecolors="#6b4a12", linewidths=1.2,
                               hide_ticks=False).set_zorder(3)
        r = self.node_pixels
        for node in self.codes:
            x, y = self.ax.transData.transform(self.pos[node])
            labeller.block(Bbox.from_extents(x - r, y - r, x + r, y + r))
        self.loop_label_sizes = {u: labeller.size(text, **style)
                                 for u, v, text, style in labels if u == v}
        names = [self.write_name(node, radial=False) for node in self.codes]
        boxes = [name.get_window_extent(labeller.renderer) for name in names]
        if _any_overlap(boxes):  # level names run into each other: turn them outwards
            for name in names:
                name.remove()
            names = [self.write_name(node, radial=True) for node in self.codes]
            boxes = [name.get_window_extent(labeller.renderer) for name in names]
        for box in boxes:
            labeller.block(box.expanded(1.05, 1.1))

    def write_name(self, node, radial):
        """A code's name past its node: level, or along the line out from the
        centre (turned to read left to right), which leaves each name only a
        line's height of room beside its neighbours'."""
        dx, dy = self.outward[node]
        x, y = self.pos[node] + self.outward[node] * self.name_gap(node)
        style = dict(fontsize=self.font, zorder=5, gid=f"code {node}")
        if radial:
            angle = math.degrees(math.atan2(dy, dx))
            return self.ax.text(x, y, node, rotation=angle if dx >= 0 else angle - 180,
                                rotation_mode="anchor", ha="left" if dx >= 0 else "right",
                                va="center", **style)
        return self.ax.text(x, y, node, **style,
                            ha="center" if abs(dx) < 0.3 else ("left" if dx > 0 else "right"),
                            va="center" if abs(dy) < 0.3 else ("bottom" if dy > 0 else "top"))

    def write_weights(self, labels, labeller):
        """Each weight on its edge, along it, the strongest first; returns how
        many found no free spot."""
        unwritten = 0
        for u, v, text, style in labels:
            if u == v:  # past the loop, or beside it
                spots = [(self.loop_label_spot(u, turn), 0.0) for turn in (0, 70, -70)]
            else:
                spots = [_on_edge(self.pos[u], self.pos[v], t, self.bend) for t in LABEL_SPOTS]
            unwritten += labeller.place(spots, text, **style) is None
        return unwritten


def draw_network(weights, codes: Sequence[str] | None = None, *, layout: str | None = None,
                 self_connections=None, ax=None, path: str | Path | None = None,
                 title: str | None = None, labels: bool | int = True, top: int | None = None,
                 positions: Mapping | Callable | None = None,
                 sign_names: tuple[str, str] | None = None, scale: float | None = None):
    """Draw one network and return its matplotlib Axes (``ax.figure`` is the figure).

    ``weights``, ``codes``, ``layout``, ``self_connections``: as for
    ``network_graph``. Edge width and opacity grow with the absolute weight.

    - ``ax``: draw into these Axes; by default a new figure is made (off-screen,
      no display needed), sized for the number of codes. Nodes shrink where
      they would crowd each other, and code names that would run into each
      other are turned to point away from the centre.
    - ``path``: also save the figure there, as PNG, SVG or PDF by the suffix.
    - ``title``: by default the name of the Series (the unit).
    - ``labels``: write each edge's weight along it (a loop's just past it),
      all to one precision (``picture_decimals``) but for weights that it would
      not write exactly, which get up to two significant digits
      (``format_weight``); a number writes at most that many, the strongest
      first, and False none. A label that would cover another label, a node or
      a code name is left out; the note under the picture says how many are.
    - ``top``: draw only the ``top`` strongest connections (by absolute weight).
    - ``scale``: the weight drawn at full width (stronger ones are drawn at it
      too); by default the strongest. Give pictures that are to be compared
      side by side the same scale.
    - ``positions``: {code: (x, y)}, or a networkx layout function such as
      ``networkx.spring_layout``; by default the codes sit on a circle, the
      first at the top and the rest clockwise, the same in every picture of the
      same codes.
    - ``sign_names``: legend names of positive and negative weights, e.g.
      ``("stronger for Lee", "stronger for Ben")``; giving them (or a Series
      whose ``attrs["sign_names"]`` holds them, as ``difference`` returns) marks
      the network as signed. A network with a negative weight is always drawn
      signed, in two colours with a legend.
    """
    require(PLOT, "plot", "draw_network needs")
    graph = network_graph(weights, codes, layout=layout, self_connections=self_connections)
    if sign_names is None and isinstance(weights, pd.Series):
        sign_names = weights.attrs.get("sign_names")
    edges = sorted(graph.edges(data=True), key=lambda e: -abs(e[2]["weight"]))
    not_finite = [(u, v) for u, v, d in edges if not math.isfinite(d["weight"])]
    if not_finite:
        u, v = not_finite[0]
        raise ValueError(f"weights: the connection of {u!r} and {v!r} is "
                         f"{graph.edges[u, v]['weight']}; a picture needs finite weights")
    signed = sign_names is not None or any(d["weight"] < 0 for _, _, d in edges)
    total = len(edges)
    if top is not None:
        edges = edges[:top]
    if title is None and isinstance(weights, pd.Series) and weights.name is not None:
        title = unit_name(weights.name)

    if scale is not None and not scale > 0:
        raise ValueError(f"scale must be a weight above 0, not {scale!r}")
    # A character that no font in use has draws as a box: the note says so
    # once, in place of matplotlib's warning for every glyph and every draw.
    lacking = _lacking_glyphs([*graph.nodes, title or "", *(sign_names or ())])
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message=r"Glyph \d+ .*missing from font")
        ax = ax if ax is not None else _new_axes(graph.number_of_nodes())
        ax.set_aspect("equal")
        ax.axis("off")
        picture = _Picture(graph, ax, positions)
        picture.draw_edges(edges, scale)
        most = 0 if labels is False else len(edges) if labels is True else int(labels)
        written = picture.weight_labels(edges, most)
        labeller = _Labeller(ax)
        picture.draw_nodes_and_names(labeller, written)
        crowded = picture.write_weights(written, labeller)

        # Names turned outwards may reach past the Axes: what goes above and
        # below the network goes past them.
        bottom, top = _reach(ax, labeller.taken)
        if signed:
            _legend(ax, sign_names or UNSIGNED_NAMES, top)
        if title:
            ax.set_title(title, fontsize=13, pad=24 if signed else 6, y=top)
        ax.text(0.5, bottom, _note(graph, picture.strongest, scale, len(edges), total,
                                   most if 0 < most < len(edges) else None, crowded, signed,
                                   bool(picture.loop_lines), lacking),
                transform=ax.transAxes, ha="center", va="top", fontsize=8.5, color="#444444",
                gid="note")
        if path is not None:
            _save(ax.figure, path)
        return ax


def _legend(ax, sign_names, top):
    from matplotlib.lines import Line2D

    handles = [Line2D([], [], color=colour, lw=4, label=f"{name} (weight {sign} 0)")
               for colour, name, sign in ((POSITIVE, sign_names[0], ">"),
                                          (NEGATIVE, sign_names[1], "<"))]
    # Above the network, under the title: a corner is too narrow for long names.
    ax.legend(handles=handles, loc="lower center", bbox_to_anchor=(0.5, top), ncol=2,
              fontsize=9, frameon=False, handlelength=1.5, columnspacing=1.5)


def _reach(ax, boxes):
    """(bottom, top) of the Axes in Axes fractions, stretched to take in the
    boxes (in pixels)."""
    heights = ax.transAxes.inverted().transform([(0, y) for box in boxes for y in (box.y0, box.y1)])
    return min(0.0, *heights[:, 1]), max(1.0, *heights[:, 1])


def _renderer(fig):
    """The figure's renderer, to measure texts before the figure is drawn; an
    off-screen one for a figure without a canvas of its own."""
    if hasattr(fig.canvas, "get_renderer"):
        return fig.canvas.get_renderer()
    from matplotlib.backends.backend_agg import RendererAgg

    return RendererAgg(fig.bbox.width, fig.bbox.height, fig.dpi)


def _turn(vector, degrees):
    a = math.radians(degrees)
    return np.array([vector[0] * math.cos(a) - vector[1] * math.sin(a),
                     vector[0] * math.sin(a) + vector[1] * math.cos(a)])


def _half_extent(direction, size):
    """Half the reach of a level box of ``size`` (width, height) along a unit
    ``direction``."""
    return (abs(direction[0]) * size[0] + abs(direction[1]) * size[1]) / 2


def _any_overlap(boxes) -> bool:
    """Whether any two of the boxes overlap."""
    x0, y0, x1, y1 = np.array([box.extents for box in boxes]).T
    apart = ((x1[:, None] <= x0[None]) | (x1[None] <= x0[:, None])
             | (y1[:, None] <= y0[None]) | (y1[None] <= y0[:, None]))
    np.fill_diagonal(apart, True)
    return not apart.all()


def _unit(vector):
    length = float(np.hypot(*vector))
    return vector / length if length > 0 else np.array([0.0, 1.0])


def _new_axes(n_codes):
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    side = 6.5 if n_codes <= 10 else 8.5 if n_codes <= 20 else max(10.5, ROOM_PER_CODE * n_codes)
    fig = Figure(figsize=(side, side + 0.6), dpi=100)
    FigureCanvasAgg(fig)
    return fig.add_axes((0.02, 0.06, 0.96, 0.88))


def _note(graph, strongest, scale, shown, total, written_most, crowded, signed, loops,
          lacking=""):
    """What the picture shows, under it."""
    # The characters themselves would show as boxes here too.
    boxes = (f"\nThe font has no glyph for {len(lacking)} of the names' characters, which show "
             "as boxes; set matplotlib.rcParams['font.family'] to a font that has them."
             if lacking else "")
    if not total:
        return "No connections: every weight is 0." + boxes
    what = ("Arrows run from the ground code to the response code." if graph.is_directed()
            else "Lines join codes that connect.")
    if loops:
        what += " Loops are self-connections."
    lines = [f"{what} Width by {'absolute ' if signed else ''}weight; "
             f"strongest {format_weight(strongest)}"
             + (f", full width at {format_weight(scale)}." if scale else ".")]
    if shown < total:
        lines.append(f"Only the {shown} strongest of {total} connections are drawn.")
    if written_most:
        lines.append(f"Only the {written_most} strongest weights are written.")
    if crowded:
        lines.append(f"{crowded} weight is not written: wherever it could go on its edge, it "
                     "would cover a node, a code name or a stronger weight's label." if crowded == 1
                     else f"{crowded} weights are not written: wherever they could go on their "
                     "edges, they would cover a node, a code name or a stronger weight's label.")
    return "\n".join(lines) + boxes


# matplotlib's generic font families, each standing for a list of fonts.
GENERIC_FAMILIES = ("serif", "sans-serif", "cursive", "fantasy", "monospace")


def _lacking_glyphs(texts) -> str:
    """The characters of ``texts`` that none of the fonts that matplotlib
    would draw them with has."""
    import matplotlib
    from matplotlib.font_manager import FontProperties, findfont, get_font

    rc = matplotlib.rcParams
    fonts = []
    for family in rc["font.family"]:
        for name in rc[f"font.{family}"] if family in GENERIC_FAMILIES else [family]:
            try:
                fonts.append(get_font(findfont(FontProperties(family=name),
                                               fallback_to_default=False)))
            except ValueError:  # not on this machine
                continue
    chars = {c for text in texts for c in str(text) if not c.isspace()}
    return "".join(sorted(c for c in chars if all(f.get_char_index(ord(c)) == 0 for f in fonts)))


def _save(fig, path):
    path = Path(path)
    if path.suffix.lower() not in SAVE_FORMATS:
        raise ValueError(f"save as {', '.join(SAVE_FORMATS)}, not {path.suffix or 'no suffix'!r}")
    fig.savefig(path, dpi=150, bbox_inches="tight")
