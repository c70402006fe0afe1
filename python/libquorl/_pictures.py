"""The ``libquorl`` command's pictures: a unit's or a group's network, and
the difference of two groups."""

from __future__ import annotations

import argparse

import pandas as pd

from .compare import difference, mean_network, normalize
from .labels import unit_name

__all__ = ["add_picture_arguments", "write_pictures"]


def add_picture_arguments(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group(
        "pictures (need matplotlib and networkx)",
        "UNITS is a unit, or several separated by commas; a unit of several columns is "
        "written as its values joined by ' / ', as in the summary.")
    group.add_argument("--draw", nargs=2, action="append", default=[], metavar=("UNITS", "PATH"),
                       help="draw a unit's network, or the mean network of several units, to PATH "
                       "(.png, .svg or .pdf)")
    group.add_argument("--draw-difference", nargs=3, action="append", default=[],
                       metavar=("FIRST", "SECOND", "PATH"),
                       help="draw the mean network of the units FIRST minus that of SECOND, "
                       "positive and negative connections in two colours")
    group.add_argument("--normalize", choices=["lines", "length"],
                       help="scale each unit's network before it is drawn: per line of the unit, "
                       "or to length 1")


def unit_labels(index: pd.Index, text: str) -> list:
    """The index labels that the comma-separated unit names in ``text`` name."""
    by_name = {unit_name(label): label for label in index}
    names = [name.strip() for name in text.split(",")]
    unknown = [name for name in names if name not in by_name]
    if unknown:
        shown = list(by_name)[:10]
        raise ValueError(f"no unit {', '.join(map(repr, unknown))}; the units are "
                         f"{', '.join(shown)}{' ...' if len(by_name) > 10 else ''}")
    return [by_name[name] for name in names]


def write_pictures(nets, args: argparse.Namespace) -> list[str]:
    """Draws what --draw and --draw-difference ask for; returns the paths."""
    if not (args.draw or args.draw_difference):
        return []
    from .plot import draw_network

    links, selves = nets.connections, nets.self_connections
    if args.normalize:
        links = normalize(nets, args.normalize)
        # A unit's self-connections scale with its lines too; scaled to length
        # 1 on their own they would not compare with the connections.
        selves = normalize(selves, "lines", units=nets.units) if args.normalize == "lines" else None
    with_loops = selves is not None and not (nets.ordered or nets.diagonal)
    # Every unit named is found before anything is drawn.
    draws = [(unit_labels(links.index, units), path) for units, path in args.draw]
    differences = [(unit_labels(links.index, first), unit_labels(links.index, second), path)
                   for first, second, path in args.draw_difference]
    for group, path in draws:
        mean = mean_network(links, group)
        draw_network(mean, self_connections=mean_network(selves, group) if with_loops else None,
                     path=path, title=mean.name if len(group) == 1 else f"mean of {mean.name}")
    for first, second, path in differences:
        draw_network(difference(links, first, second),
                     self_connections=difference(selves, first, second) if with_loops else None,
                     path=path)
    return [path for *_, path in draws + differences]
