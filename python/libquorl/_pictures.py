"""The ``libquorl`` command's pictures: a unit's or a group's network, and
the difference of two groups."""

from __future__ import annotations

import argparse
from pathlib import Path

import pandas as pd

from ._input import close_names
from .compare import difference, mean_network, normalize, to_length_one
from .labels import unit_name
from .plot import SAVE_FORMATS

__all__ = ["add_picture_arguments", "check_picture_flags", "draw_pictures", "picture_paths",
           "pictures_asked"]

# Characters of unit names in a title and in a legend entry; the units past
# them are counted ("Ana, Ben and 3 more").
TITLE_NAMES, LEGEND_NAMES = 40, 24
# A difference's title goes on two lines past this many characters.
TITLE_LINE = 50


def add_picture_arguments(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group(
        "pictures (need matplotlib and networkx)",
        "UNITS is a unit, or several separated by commas; a unit's name that holds a comma "
        "is read whole. A unit of several columns is written as its values joined by ' / ', "
        "as in the summary.")
    group.add_argument("--draw", nargs=2, action="append", default=[], metavar=("UNITS", "PATH"),
                       help="draw a unit's network, or the mean network of several units, to PATH "
                       "(.png, .svg or .pdf)")
    group.add_argument("--draw-difference", nargs=3, action="append", default=[],
                       metavar=("FIRST", "SECOND", "PATH"),
                       help="draw the mean network of the units FIRST minus that of SECOND, "
                       "positive and negative connections in two colours")
    group.add_argument("--normalize", choices=["lines", "length"],
                       help="scale each unit's network before it is drawn (needs --draw or "
                       "--draw-difference): per line of the unit, or to length 1, its "
                       "self-connections counted with its connections")


# What --normalize did to the weights, under each picture's title.
SCALED = {"lines": "per line", "length": "scaled to length 1"}


def picture_paths(args: argparse.Namespace) -> list[tuple[str, str]]:
    """(flag, path) of every picture asked for."""
    return ([("--draw", path) for _, path in args.draw]
            + [("--draw-difference", path) for *_, path in args.draw_difference])


def check_picture_flags(args: argparse.Namespace) -> None:
    """The picture flags' mistakes that need no log: --normalize without a
    picture, a path that is not a picture's, two pictures to one path."""
    if args.normalize and not (args.draw or args.draw_difference):
        raise ValueError("--normalize: it scales the networks that --draw and --draw-difference "
                         "draw, and no picture is asked for; add one, or leave --normalize out")
    drawn = set()
    for flag, path in picture_paths(args):
        if Path(path).suffix.lower() not in SAVE_FORMATS:
            raise ValueError(f"{flag}: cannot draw {path!r}; give a .png, .svg or .pdf path")
        resolved = Path(path).resolve()
        if resolved in drawn:
            raise ValueError(f"{flag}: {path!r} is asked for by two pictures, and the second "
                             "would write over the first; give each picture a path of its own")
        drawn.add(resolved)


def unit_labels(index: pd.Index, text: str, flag: str) -> list:
    """The index labels of the units that ``text`` names, separated by commas.
    A name that holds commas itself is read whole: of the comma-separated
    parts, the longest run that names a unit is taken first."""
    by_name = {unit_name(label): label for label in index}
    parts = text.split(",")
    found, unknown, start = [], [], 0
    while start < len(parts):
        end = next((end for end in range(len(parts), start, -1)
                    if ",".join(parts[start:end]).strip() in by_name), None)
        if end is None:
            unknown += [parts[start].strip()] if parts[start].strip() else []
            start += 1
        else:
            found.append(by_name[",".join(parts[start:end]).strip()])
            start = end
    if unknown or not found:
        raise ValueError(f"{flag}: {no_unit(unknown or [text], list(by_name))}")
    return list(dict.fromkeys(found))


def no_unit(unknown: list[str], names: list[str]) -> str:
    """Which names are no unit's, and the units, led by those close to the
    first of them (another case, a typing slip)."""
    return (f"no unit {', '.join(map(repr, unknown))}; "
            f"{close_names(unknown[0], names, 'the units are')}")


def group_name(labels: list, most: int) -> str:
    """A group's units for a title or legend: their names, as many as fit in
    ``most`` characters (at least one), and a count of the rest; separated by
    semicolons where a name holds a comma."""
    names = [unit_name(label) for label in labels]
    between = "; " if any("," in name for name in names) else ", "
    shown = names[:1]
    for name in names[1:]:
        if len(between.join([*shown, name])) > most:
            break
        shown.append(name)
    rest = len(names) - len(shown)
    return between.join(shown) + (f" and {rest} more" if rest else "")


def group_title(labels: list) -> str:
    """"Lee", or "mean of Ana, Ben and 3 more"."""
    return group_name(labels, TITLE_NAMES) if len(labels) == 1 \
        else f"mean of {group_name(labels, TITLE_NAMES)}"


def difference_title(first: list, second: list) -> str:
    title = f"{group_title(first)} minus {group_title(second)}"
    return title if len(title) <= TITLE_LINE else title.replace(" minus ", "\nminus ", 1)


def scaled(nets, by: str | None) -> tuple[pd.DataFrame, pd.DataFrame | None]:
    """Each unit's connections and self-connections as --normalize asks
    (the self-connections None where the connections hold them, as directed
    and diagonal ones do). Both are scaled by the same factor, so that the
    loops compare with the lines as they do in the layouts that hold both:
    the unit's lines, or the length of the two together."""
    links = nets.connections
    selves = None if nets.ordered or nets.diagonal else nets.self_connections
    if by is None:
        return links, selves
    if selves is None:
        return normalize(nets, by), None
    if by == "lines":
        return normalize(nets, "lines"), normalize(selves, "lines", units=nets.units)
    return tuple(to_length_one(links, selves))


def mean_picture(links, selves, group: list) -> dict:
    """draw_network's arguments for a group's mean network."""
    return dict(weights=mean_network(links, group),
                self_connections=None if selves is None else mean_network(selves, group),
                title=group_title(group))


def difference_picture(links, selves, first: list, second: list, text: tuple[str, str]) -> dict:
    """draw_network's arguments for the mean network of ``first`` minus that
    of ``second``, groups of different units."""
    if set(first) == set(second):
        raise ValueError(f"--draw-difference: {text[0]!r} and {text[1]!r} are the same units, "
                         "whose difference is 0 everywhere; give two different groups")
    names = (group_name(first, LEGEND_NAMES), group_name(second, LEGEND_NAMES))
    return dict(weights=difference(links, first, second, names=names),
                self_connections=None if selves is None
                else difference(selves, first, second, names=names),
                title=difference_title(first, second))


def pictures_asked(nets, args: argparse.Namespace) -> list[tuple[str, str, dict]]:
    """(flag, path, draw_network's arguments) of what --draw and
    --draw-difference ask for: every unit named is found, and every group
    checked, before anything is drawn or written."""
    links, selves = scaled(nets, args.normalize)
    pictures = [("--draw", path,
                 mean_picture(links, selves, unit_labels(links.index, text, "--draw")))
                for text, path in args.draw]
    pictures += [("--draw-difference", path, difference_picture(
        links, selves, unit_labels(links.index, first, "--draw-difference"),
        unit_labels(links.index, second, "--draw-difference"), (first, second)))
        for first, second, path in args.draw_difference]
    if args.normalize:
        for _, _, picture in pictures:
            picture["title"] += f"\n({SCALED[args.normalize]})"
    return pictures


def draw_pictures(pictures: list[tuple[str, str, dict]]) -> list[str]:
    """Draws the pictures of ``pictures_asked``; returns their paths."""
    if not pictures:
        return []
    from .plot import draw_network

    for flag, path, picture in pictures:
        try:
            draw_network(**picture, path=path)
        except OSError as error:
            raise ValueError(f"{flag}: cannot write {path!r}: {error.strerror or error}; give a "
                             "path in a folder you may write to") from None
    return [path for _, path, _ in pictures]
