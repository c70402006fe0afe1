"""The ``libquorl`` command: every unit's networks of a coded discourse log,
a short summary of each unit's strongest connections, and the networks
written to CSV, Parquet or a workbook."""

from __future__ import annotations

import argparse
import difflib
import os
import re
import sys
from functools import partial
from pathlib import Path

import pandas as pd

from . import __version__
from ._extras import PLOT, require
from ._input import (PARQUET, TEXT_LOGS, WORKBOOKS, close_names, counted, read_log,
                     require_columns)
from ._pictures import (add_picture_arguments, check_picture_flags, draw_pictures, picture_paths,
                        pictures_asked)
from .ground import exponential
from .labels import unit_name
from .study import accumulate, weight_model

EXAMPLES = """examples:
  libquorl log.csv --units speaker --conversation conversation --codes Question:Summary --window 4
  libquorl log.csv --units speaker --conversation conversation --codes Question: \\
      --time time --window modality:voice=20 --window modality:chat=60 --output networks.csv

The rows of a CSV file or workbook that an error names are numbered as a
spreadsheet numbers them: the header is row 1, the first line of the log row 2.
"""


class Parser(argparse.ArgumentParser):
    """Flags as argparse reads them, with the nearest flag suggested for a
    misspelt one."""

    def error(self, message: str):
        if message.startswith("unrecognized arguments: "):
            flags = [f for action in self._actions for f in action.option_strings]
            for word in message.removeprefix("unrecognized arguments: ").split():
                close = difflib.get_close_matches(word.split("=")[0], flags, n=1, cutoff=0.7)
                if word.startswith("--") and close:
                    message += f" (did you mean {close[0]}?)"
                    break
        elif "required: log" in message:
            message += "; give the log's path first, before the flags"
        super().error(message)


def build_parser() -> argparse.ArgumentParser:
    """The command's arguments, one group per topic."""
    parser = Parser(
        prog="libquorl", description="Every unit's code co-occurrence networks of a coded "
        "discourse log (one row per line, one column per code).",
        epilog=EXAMPLES, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("log", help="the log: a .csv, .tsv or .txt file (separated by commas, "
                                    "semicolons or tabs), an .xlsx workbook (its first sheet), a "
                                    ".parquet file or a folder of Parquet files")
    parser.add_argument("--version", action="version", version=f"libquorl {__version__}")
    parser.add_argument("--sheet", metavar="NAME",
                        help="the sheet of an .xlsx workbook to read (default: the first)")
    columns = parser.add_argument_group("columns")
    columns.add_argument("--units", nargs="+", required=True, metavar="COLUMN",
                         help="a unit is a distinct combination of these columns' values")
    columns.add_argument("--conversation", nargs="+", required=True, metavar="COLUMN",
                         help="lines of different conversations never connect")
    columns.add_argument("--codes", nargs="+", required=True, metavar="CODE",
                         help="the code columns, in order, separated by spaces; FIRST:LAST names "
                         "a range of columns (FIRST: up to the last column), leaving out the "
                         "columns that other flags name")
    columns.add_argument("--time", metavar="COLUMN",
                         help="time stamps (numbers, ISO 8601 date-times or durations such "
                              "as 01:02:05); windows then count in its units (seconds for "
                              "date-times and durations) instead of lines")
    ground = parser.add_argument_group("ground")
    ground.add_argument("--window", action="append", metavar="W|COLUMN:LEVEL=W",
                        help="how far back a line's ground reaches: W lines counting the line "
                        "itself (4: the line and the 3 before it), or with --time the lines less "
                        "than W earlier; one number, or one window per level of a context column "
                        "(repeat the flag for each level)")
    ground.add_argument("--line-weight", action="append", metavar="X|COLUMN:LEVEL=X",
                        help="each line's weight, as --window (default 1); the co-occurrences "
                        "within a line count with the whole part of its weight (2.7 as 2, 0.5 "
                        "as 0)")
    ground.add_argument("--receiver", nargs="+", metavar="COLUMN",
                        help="context columns read from the response line instead of the earlier one")
    ground.add_argument("--half-life", type=float, metavar="H",
                        help="instead of a window: every earlier line weighs 0.5 ** (distance / H) "
                        "(with --weight product unless another weight is given)")
    networks = parser.add_argument_group("networks")
    networks.add_argument("--ordered", action="store_true", help="directed networks (ground -> response)")
    networks.add_argument("--weight", type=str.lower, choices=["binary", "product", "sqrt", "log1p"],
                          help="how each line's counts are weighted before the sum (default: "
                          "binary, which counts the lines in which a pair connects; product "
                          "with --half-life)")
    networks.add_argument("--misses", action="store_true",
                          help="also count missed co-occurrences (shown with the connections, "
                          "and written beside --output as NAME-misses.csv, .parquet or .xlsx)")
    networks.add_argument("--diagonal", action="store_true", help="unordered networks with A & A entries")
    run = parser.add_argument_group("output and running")
    run.add_argument("--output", "-o", type=as_path, metavar="PATH",
                     help="write the unit networks to PATH (.csv, .parquet or .xlsx)")
    run.add_argument("--top", type=partial(whole_number, least=0), default=5, metavar="N",
                     help="strongest connections shown per unit (default: 5)")
    run.add_argument("--jobs", type=partial(whole_number, least=1), metavar="N",
                     help="threads (default: the cores this process may use)")
    run.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                     help="progress bar (default: only on a terminal)")
    add_picture_arguments(parser)
    return parser


def as_path(text: str) -> Path:
    """A path as the shell would give it, '~' expanded where it was quoted."""
    return Path(text).expanduser()


def whole_number(text: str, least: int) -> int:
    try:
        number = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
    if number < least:
        raise argparse.ArgumentTypeError(f"expected {least} or more, got {text}")
    return number


def code_columns(names: list[str], columns: list, named_elsewhere: set) -> list:
    """Code names, with FIRST:LAST ranges of the log's columns expanded. A
    range leaves out the columns that other flags name, which cannot be
    codes: a Parquet folder partitioned by conversation, for one, gives its
    conversation column last, inside an open range."""
    out = []
    for name in names:
        if name in columns or ":" not in name:
            out.append(name)
            continue
        first, last = name.split(":", 1)
        for end in (first, last):
            if end and end not in columns:
                raise ValueError(f"--codes: no column {end!r} for the range {name!r}; "
                                 f"{close_names(end, columns)}")
        start = columns.index(first) if first else 0
        stop = columns.index(last) + 1 if last else len(columns)
        if stop <= start:
            raise ValueError(f"--codes: {last!r} comes before {first!r} in the log; give the "
                             "range as FIRST:LAST in the order of its columns")
        out.extend(c for c in columns[start:stop] if c not in named_elsewhere)
    require_columns(columns, out, "--codes")
    return out


def named_elsewhere(args: argparse.Namespace) -> set:
    """The columns that flags other than --codes name."""
    levels = [value.partition(":")[0] for value in (args.window or []) + (args.line_weight or [])
              if ":" in value]
    return {*args.units, *args.conversation, args.time, *(args.receiver or []), *levels}


def by_level(values: list[str] | None, flag: str, log: pd.DataFrame):
    """A number, or {column: {level: number}} from COLUMN:LEVEL=X flags, with
    each level read as a value of its column."""
    if not values:
        return None
    if len(values) == 1 and not re.search("[:=]", values[0]):
        return number(values[0], flag, "; give one number, or one COLUMN:LEVEL=NUMBER per level"
                      + in_seconds_hint(values[0], flag))
    levels: dict = {}
    for value in values:
        column, sep, rest = value.partition(":")
        level, eq, amount = rest.partition("=")
        if not (sep and eq):
            raise ValueError(f"{flag}: {value!r} is not COLUMN:LEVEL=NUMBER; give one number, or "
                             f"one COLUMN:LEVEL=NUMBER per level{in_seconds_hint(value, flag)}")
        require_columns(log.columns, [column], flag)
        if levels and column not in levels:
            raise ValueError(f"{flag}: levels of one column only ({next(iter(levels))!r}); "
                             "use the Python function for combinations of columns")
        if column not in levels:
            levels[column] = {}
            present = log[column].dropna().unique().tolist()
        key = level_value(level, present)
        if key in levels[column]:
            raise ValueError(f"{flag}: level {level!r} of column {column!r} is given twice; give "
                             "each level once")
        levels[column][key] = number(amount, flag, f" in {value!r}; give COLUMN:LEVEL=NUMBER"
                                     + in_seconds_hint(amount, flag))
    return levels


def in_seconds_hint(text: str, flag: str) -> str:
    """Advice for a window written as a clock time or with a unit (01:30,
    20s): a window in time is a plain number of the time column's units."""
    if flag == "--window" and re.fullmatch(r"\s*[\d.]+(:[\d.]+)+\s*|\s*[\d.]+\s*[a-zA-Z]+\s*", text):
        return (", and a window in time is a plain number in the time column's units, "
                "seconds for date-times (20, not 20s or 00:00:20)")
    return ""


def level_value(text: str, present: list):
    """A level as typed, read as the value of the column that it writes
    ("True", "2" for 2 or 2.0, "chat"); the text itself when no line has such
    a value, for the error that names it."""
    for value in present:
        if str(value) == text:
            return value
    try:
        amount = float(text)
    except ValueError:
        return text
    return next((value for value in present
                 if isinstance(value, (int, float)) and not isinstance(value, bool)
                 and value == amount), text)


def one_if_none(value):
    return 1.0 if value is None else value


def number(text: str, flag: str, advice: str = "") -> int | float:
    try:
        return int(text) if text.strip().lstrip("+-").isdigit() else float(text)
    except ValueError:
        raise ValueError(f"{flag}: {text!r} is not a number{advice}") from None


def check_extras(args: argparse.Namespace) -> None:
    """Before any work: the optional packages that pictures and a workbook
    need, with the extra that installs them."""
    pictures = picture_paths(args)
    if pictures:
        require(PLOT, "plot", f"{pictures[0][0]}: pictures need")
    if args.output and args.output.suffix.lower() in WORKBOOKS:
        require(("openpyxl",), "excel", "--output: writing a workbook needs")


def summary(nets, top: int, misses: bool = False) -> str:
    """Each unit's lines and conversations, then its strongest connections
    (and missed co-occurrences)."""
    strongest = by_unit(nets.strongest(top))
    missed = by_unit(nets.strongest(top, "misses")) if misses else None
    lines = []
    counts = nets.units
    for i, (unit, n_lines, n_conversations) in enumerate(zip(counts.index, counts["lines"],
                                                           counts["conversations"])):
        lines.append(f"{unit_name(unit)}: {counted(n_lines, 'line')} in "
                     f"{counted(n_conversations, 'conversation')}")
        shown = strongest.get(unit, [])
        lines += aligned(shown, "  ") + tied_beyond(shown, nets.connections.iloc[i], "  ")
        if missed is not None:
            shown = missed.get(unit, [])
            lines += ["  missed:", *(aligned(shown, "    ") or ["    none"]),
                      *tied_beyond(shown, nets.misses.iloc[i], "    ")]
    return "\n".join(lines)


def tied_beyond(shown: list, row: pd.Series, indent: str) -> list[str]:
    """A line for the connections left out by --top that tie the last one shown."""
    if not shown:
        return []
    last = shown[-1][1]
    more = int((row.to_numpy() == last).sum()) - sum(value == last for _, value in shown)
    return [f"{indent}(and {more} more at {last:g})"] if more else []


def by_unit(strongest: pd.DataFrame) -> dict:
    """The rows of ``Networks.strongest`` as (connection, value) lists by unit."""
    rows: dict = {}
    for unit, connection, value in zip(strongest.index, strongest["connection"], strongest["value"]):
        rows.setdefault(unit, []).append((connection, value))
    return rows


def aligned(rows: list, indent: str) -> list[str]:
    """A unit's strongest connections, names and values aligned."""
    values = [f"{v:g}" for _, v in rows]
    width = max([len(c) for c, _ in rows], default=0)
    digits = max(map(len, values), default=0)
    return [f"{indent}{c:<{width}}  {v:>{digits}}" for (c, _), v in zip(rows, values)]


def numbered_as_in_a_spreadsheet(log: pd.DataFrame, path: str) -> pd.DataFrame:
    """A text or workbook log's rows labelled as a spreadsheet numbers them
    (the header is row 1), so that the rows an error names can be found in
    the file."""
    if Path(path).suffix.lower() in TEXT_LOGS + WORKBOOKS:
        log.index = pd.RangeIndex(2, len(log) + 2)
    return log


def misses_path(path: Path) -> Path:
    """Where the missed co-occurrences go: beside the unit networks."""
    return path.with_name(f"{path.stem}-misses{path.suffix}")


# How the unit networks are written, by the output's suffix.
# A workbook repeats each unit's values on its every row, as a CSV file
# does, so that its rows sort and filter.
WRITERS = {".csv": pd.DataFrame.to_csv, ".xlsx": partial(pd.DataFrame.to_excel, merge_cells=False),
           **dict.fromkeys(PARQUET, pd.DataFrame.to_parquet)}


def check_writable(path: Path, flag: str, log: str) -> None:
    """Before any work: a path that can be written, in a folder that exists,
    and not the log itself."""
    log = Path(log).expanduser()
    if path.exists() and log.exists() and os.path.samefile(path, log):
        raise ValueError(f"{flag}: {str(path)!r} is the log itself; give another path, so that "
                         "the log is not written over")
    if flag == "--output" and path.suffix.lower() not in WRITERS:
        raise ValueError(f"--output: cannot write {str(path)!r}; give a .csv, .parquet or .xlsx path")
    folder = path.parent
    if not folder.is_dir():
        raise ValueError(f"{flag}: the folder {str(folder)!r} does not exist; create it, or give "
                         "a path in a folder that does")


def paths_written(args: argparse.Namespace) -> list[tuple[str, Path]]:
    """Every path the command is asked to write, with its flag."""
    paths = [("--output", args.output)] if args.output else []
    if args.output and args.misses:
        paths.append(("--output", misses_path(args.output)))
    return paths + [(flag, Path(path)) for flag, path in picture_paths(args)]


def write(table: pd.DataFrame, path: Path) -> None:
    try:
        WRITERS[path.suffix.lower()](table, path)
    except OSError as error:
        raise ValueError(f"--output: cannot write {str(path)!r}: "
                         f"{error.strerror or error}") from None


def as_flag(name: str) -> str:
    return "--" + name.replace("_", "-")


# accumulate's advice in Python, as the command's flags give it; examples of
# pandas code are left out.
AS_FLAGS = ((r"^data: ", "log: "), (r" in data\b", " in the log"),
            (r"^(units|conversation|codes|time|window|line_weight|receiver|weight|misses|jobs|"
             r"half_life|sheet): ", lambda found: f"{as_flag(found[1])}: "),
            (r"leave out (\w+) or decay", lambda found: f"leave out {as_flag(found[1])} or decay"),
            (r"ordered=True", "--ordered"), (r"diagonal=True", "--diagonal"),
            (r"\(window=4 ", "(--window 4 "), (r"\bdecay\b=?", "--half-life"),
            (r"\bwindow= or line_weight=", "--window or --line-weight"),
            (r", e\.g\. (?:data|pd)\.\w+\(.*?\)(?=, or |; |$)", ""),
            (r", or read it with pandas\.read_csv\(.*?\) and pass the DataFrame", ""),
            (r",? or a pandas DataFrame", ""),
            (r", or a positive duration such as pd\.Timedelta\('30s'\)", ""))


def as_the_command_says(message: str) -> str:
    for python, flags in AS_FLAGS:
        message = re.sub(python, flags, message)
    return message


def log_first(argv: list[str]) -> list[str]:
    """The arguments with the log's path first, where it was written after
    the flags: after a flag that takes several names (--codes A B log.csv)
    argparse would read it as one more name. It is known by its suffix and
    by being there."""
    if not argv or not argv[0].startswith("-"):
        return argv
    logs = [i for i, word in enumerate(argv) if i and not is_output_flag(argv[i - 1])
            and Path(word).suffix.lower() in TEXT_LOGS + WORKBOOKS + PARQUET
            and as_path(word).exists()]
    if len(logs) != 1:
        return argv
    return [argv[logs[0]], *argv[:logs[0]], *argv[logs[0] + 1:]]


def is_output_flag(word: str) -> bool:
    """-o or --output, or --output shortened as argparse allows (--out)."""
    return word == "-o" or (len(word) > 4 and "--output".startswith(word))


def main(argv: list[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(log_first(sys.argv[1:] if argv is None else list(argv)))
    # Picture paths come with their units, so argparse cannot expand them.
    args.draw = [[units, os.path.expanduser(path)] for units, path in args.draw]
    args.draw_difference = [[*groups, os.path.expanduser(path)]
                            for *groups, path in args.draw_difference]
    try:
        check_picture_flags(args)
        for flag, path in paths_written(args):
            check_writable(path, flag, args.log)
        check_extras(args)
        weight = weight_model(args.weight, args.half_life is not None, args.ordered)
        log = numbered_as_in_a_spreadsheet(read_log(args.log, args.sheet), args.log)
        nets = accumulate(
            log, units=args.units, conversation=args.conversation,
            codes=code_columns(args.codes, list(log.columns), named_elsewhere(args)), time=args.time,
            window=by_level(args.window, "--window", log),
            line_weight=one_if_none(by_level(args.line_weight, "--line-weight", log)),
            receiver=args.receiver,
            decay=None if args.half_life is None else exponential(args.half_life),
            ordered=args.ordered, weight=weight, misses=args.misses, diagonal=args.diagonal,
            jobs=args.jobs, progress=args.progress)
        asked = pictures_asked(nets, args)
        tables = {}
        if args.output:
            tables[args.output] = nets.connections
            if args.misses:
                tables[misses_path(args.output)] = nets.misses
        for path, table in tables.items():
            write(table, path)
        pictures = draw_pictures(asked)
    except (ValueError, TypeError, OSError, ImportError) as error:
        # Not a mistake in the flags' form: the usage would bury the message.
        parser.exit(2, f"{parser.prog}: error: {as_the_command_says(str(error))}\n")
    try:
        report(args, len(log), nets, weight, list(tables), pictures)
    except BrokenPipeError:
        # A reader that stopped early (| head): the rest goes nowhere, quietly.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    return 0


def report(args: argparse.Namespace, n_lines: int, nets, weight: str, tables: list,
           pictures: list) -> None:
    """The summary, and the files written."""
    answering = int(nets.units["lines"].sum())
    kept = ", which keeps a directed network's counts" if args.ordered and weight == "binary" else ""
    print(f"{args.log}: {answering} response lines, {len(nets.units)} units; "
          f"strongest connections (weight: {weight}{kept})")
    if answering < n_lines:
        print(f"({counted(n_lines - answering, 'line')} without a value in --units "
              f"{'counts' if n_lines - answering == 1 else 'count'} only as ground)")
    print(summary(nets, args.top, args.misses))
    if tables or pictures:
        print()
    for path in tables:
        print(f"wrote {path}")
    for path in pictures:
        print(f"drew {path}")
