"""Reading a coded discourse log and turning its columns into the arrays the
module reads, with an error that names the column, the row and the fix for
every input that would otherwise be misread."""

from __future__ import annotations

import difflib
import os
import re
import zipfile
from collections.abc import Callable, Hashable, Iterable, Sequence
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.compute as pc

SHOWN_ROWS = 5  # row labels quoted in an error message
SHOWN_NAMES = 30  # column names or levels listed in one


def read_log(data, sheet: str | None = None) -> pd.DataFrame:
    """The log as a pandas DataFrame: ``data`` itself, or the .csv, .tsv,
    .xlsx or .parquet file, or the folder of Parquet files (as Dask and Spark
    write them), that it names; of a workbook, the sheet named ``sheet``
    (by default the first)."""
    path = Path(data).expanduser() if isinstance(data, (str, os.PathLike)) else None
    suffix = path.suffix.lower() if path is not None else ""
    if sheet is not None and suffix not in WORKBOOKS:
        raise ValueError(f"sheet: {sheet!r} is given, but the log is not an .xlsx workbook")
    if isinstance(data, pd.DataFrame):
        return data
    if path is not None:
        if not path.exists():
            where = "" if path.is_absolute() else f" in {os.getcwd()!r}"
            raise FileNotFoundError(f"data: no file or folder {str(path)!r}{where}; "
                                    f"check the path{nearby(path)}")
        parquet = suffix in PARQUET or path.is_dir()
        if not (suffix in TEXT_LOGS or suffix in WORKBOOKS or parquet):
            raise ValueError(f"data: cannot read {str(path)!r}; give a .csv, .tsv, .txt, .xlsx or "
                             ".parquet file, a folder of Parquet files, or a pandas DataFrame")
        if path.is_dir():
            return read_parquet(path)
        if suffix in TEXT_LOGS:
            return read_csv(path)
        if suffix in WORKBOOKS:
            return read_workbook(path, sheet)
        return read_parquet(path)
    raise TypeError(f"data: expected a pandas DataFrame or the path of a .csv, .tsv, .xlsx or "
                    f".parquet file, got {type(data).__name__}")


def nearby(path: Path) -> str:
    """"; did you mean 'log.csv'?" for a file or folder beside a missing
    path whose name is close to its name (a misspelt suffix, another case)."""
    try:
        names = [entry.name for entry in path.parent.iterdir()]
    except OSError:
        return ""
    close = close_matches(path.name, names, 2)
    return f"; did you mean {' or '.join(map(repr, close))}?" if close else ""


TEXT_LOGS = (".csv", ".tsv", ".txt")
WORKBOOKS = (".xlsx", ".xlsm")
PARQUET = (".parquet", ".pq")


def read_parquet(path: Path) -> pd.DataFrame:
    """A Parquet file, or a folder of them (as one table)."""
    if path.is_dir() and not any(p.is_file() for p in path.rglob("*")):
        raise ValueError(f"data: the folder {str(path)!r} holds no files; give a folder of "
                         "Parquet files")
    try:
        frame = pd.read_parquet(files_in_order(path) if path.is_dir() else path)
    except pa.ArrowException as error:
        kind = "a folder of Parquet files" if path.is_dir() else "a Parquet file"
        raise ValueError(f"data: cannot read {str(path)!r} as {kind}: {error}") from error
    # Files written part by part (as Dask writes them) each number their rows
    # from 0: such labels name no line of the whole log, so the lines are
    # labelled by their place in it instead.
    return frame if frame.index.is_unique else frame.reset_index(drop=True)


def files_in_order(folder: Path) -> list[str]:
    """The data files of a folder of Parquet files, in the order their parts
    were written: numbers in their names compare as numbers, so that part.10
    comes after part.9 (Arrow alone would list it after part.1)."""
    import pyarrow.dataset as ds

    def by_number(name: str) -> list:
        return [(int(piece), piece) if piece.isdigit() else piece
                for piece in re.split(r"(\d+)", name)]

    return sorted(ds.dataset(folder, format="parquet", partitioning="hive").files, key=by_number)


def read_workbook(path: Path, sheet: str | None = None) -> pd.DataFrame:
    """A sheet of a spreadsheet workbook (the first unless named), its first
    row naming the columns. Cells formatted as clock times come as Python
    times, which a time column reads as durations, like the text "01:02:05"
    of a CSV file."""
    try:
        import openpyxl  # noqa: F401  (pandas reads workbooks through it)
    except ImportError:
        raise ImportError(f"data: reading {path.name!r} needs openpyxl: pip install "
                          "'libquorl[excel]', or save the sheet as a CSV file") from None
    try:
        book = pd.ExcelFile(path)
    except (ValueError, zipfile.BadZipFile):  # pandas' reasons speak of engines and zip files
        raise ValueError(f"data: {path.name!r} is not an .xlsx workbook, whatever its name says; "
                         "save it from the spreadsheet as .xlsx or as a CSV file") from None
    with book:
        if sheet is not None and sheet not in book.sheet_names:
            raise ValueError(f"sheet: {path.name!r} has no sheet {sheet!r}; its sheets are "
                             f"{', '.join(map(repr, book.sheet_names))}")
        name = book.sheet_names[0] if sheet is None else sheet
        frame = pd.read_excel(book, sheet_name=name)
        header = pd.read_excel(book, sheet_name=name, header=None, nrows=1)
    return as_in_the_file(named_as_written(frame, header))


# Separators that spreadsheets write, by how often they appear in the header.
SEPARATORS = (",", ";", "\t")


def read_csv(path: Path) -> pd.DataFrame:
    """A CSV file separated by commas, semicolons or tabs, whichever the
    header line holds most of. Semicolons are what spreadsheets write where
    the comma is the decimal mark, so such a file's numbers are read with
    decimal commas (a number with a decimal point stays text, and the
    columns that must be numbers convert it)."""
    with open(path, newline="", encoding="utf-8-sig", errors="replace") as file:
        header = file.readline()
    sep = max(SEPARATORS, key=header.count)
    try:
        # index_col=False: a separator at the end of every line (which some
        # programs write) would otherwise shift the columns onto the index.
        frame = pd.read_csv(path, sep=sep, decimal="," if sep == ";" else ".", index_col=False)
        written = pd.read_csv(path, sep=sep, header=None, nrows=1, index_col=False, dtype=str)
    except pd.errors.EmptyDataError:
        raise ValueError(f"data: {path.name!r} is empty; give a log whose first line names its "
                         "columns") from None
    except UnicodeDecodeError:
        if is_workbook(path):
            raise ValueError(f"data: {path.name!r} is a spreadsheet workbook, whatever its name "
                             "says; name it .xlsx, or save the sheet as a CSV file") from None
        raise ValueError(f"data: {path.name!r} is not UTF-8 text{first_non_utf8(path)}; save it "
                         "as UTF-8 ('CSV UTF-8' in a spreadsheet), or read it with "
                         "pandas.read_csv(path, encoding=...) and pass the DataFrame") from None
    return as_in_the_file(named_as_written(frame, written))


def is_workbook(path: Path) -> bool:
    """An .xlsx workbook is a zip archive."""
    with open(path, "rb") as file:
        return file.read(4) == b"PK\x03\x04"


def named_as_written(frame: pd.DataFrame, header: pd.DataFrame) -> pd.DataFrame:
    """The frame with a name that its file's header gives several columns
    restored to each of them: pandas would call them "Claim", "Claim.1", ...,
    names that the file does not hold, and a range of columns would take the
    renamed ones in without a word. A column named twice is then refused by
    name wherever it is used."""
    written = header.iloc[0].tolist() if len(header) else []
    if len(written) != len(frame.columns):
        return frame
    repeated = {name for name in written if isinstance(name, str) and written.count(name) > 1}
    if repeated:
        frame.columns = [w if w in repeated else c for w, c in zip(written, frame.columns)]
    return frame


# pandas' name for a column whose header cell is empty.
UNNAMED = re.compile(r"Unnamed: \d+")


def as_in_the_file(frame: pd.DataFrame) -> pd.DataFrame:
    """A CSV file's or sheet's columns as the file shows them. A column with
    neither a name nor a value (from a separator at the end of every line,
    or an empty column of a sheet) is left out, so that a range of columns
    does not take it in. Whole numbers in a column with empty cells stay
    whole numbers: pandas reads such a column as floats, which would make
    participant 101 the unit 101.0."""
    # By position: a header may name several columns alike.
    empty = [i for i, name in enumerate(frame.columns) if isinstance(name, str)
             and UNNAMED.fullmatch(name) and frame.iloc[:, i].isna().all()]
    frame = frame.drop(columns=frame.columns[empty])
    for i in range(frame.shape[1]):
        if is_whole_with_gaps(frame.iloc[:, i]):
            frame.isetitem(i, frame.iloc[:, i].astype("Int64"))
    return frame


def is_whole_with_gaps(column: pd.Series) -> bool:
    """Floats that are whole numbers (exactly, as int64 holds them) but for
    some missing values."""
    if column.dtype != np.float64:
        return False
    values = column.to_numpy()
    missing = np.isnan(values)
    if not missing.any() or missing.all():
        return False
    present = values[~missing]
    return bool(np.all((present == np.trunc(present)) & (np.abs(present) <= 2.0**53)))


def first_non_utf8(path: Path) -> str:
    """Where a file stops being UTF-8, for a message: its byte and line."""
    content = path.read_bytes()
    try:
        content.decode("utf-8")
    except UnicodeDecodeError as error:
        line = content.count(b"\n", 0, error.start) + 1
        return f" (byte {content[error.start]:#04x} in line {line})"
    return ""


def column_names(value, argument: str, *, allow_empty: bool = False) -> list[Hashable]:
    """A column argument given as one name or a list of names, as a list."""
    if isinstance(value, (pd.Series, pd.DataFrame)):
        raise TypeError(f"{argument}: expected a column name or a list of names, got the "
                        f"{type(value).__name__} itself; give its name instead")
    if isinstance(value, (set, frozenset)):
        raise TypeError(f"{argument}: a set of names has no order; give them as a list")
    if value is None:
        names = []
    elif isinstance(value, (list, tuple, pd.Index, np.ndarray)):
        names = value.tolist() if isinstance(value, (pd.Index, np.ndarray)) else list(value)
    elif isinstance(value, (str, bytes)) or not isinstance(value, Iterable):
        names = [value]
    else:  # a generator, dict keys and the like
        names = list(value)
    for name in names:
        one_name(name, argument)
    if not names and not allow_empty:
        raise ValueError(f"{argument}: give at least one column name")
    if len(set(names)) != len(names):
        repeated = sorted({str(n) for n in names if names.count(n) > 1})
        raise ValueError(f"{argument}: column {repeated[0]!r} is named twice; name each column once")
    return names


def one_name(name, argument: str) -> Hashable:
    """A single column name: anything a column can be named by."""
    if not isinstance(name, Hashable):
        raise TypeError(f"{argument}: expected a column name, got a {type(name).__name__} "
                        f"({name!r}); name one column")
    return name


def require_columns(frame_columns, names: Sequence[Hashable], argument: str) -> None:
    """Every named column exists in the log, once."""
    frame_columns = list(frame_columns)
    present = set(frame_columns)
    for name in names:
        if name not in present:
            raise ValueError(f"{argument}: no column {name!r} in data; "
                             f"{close_names(name, frame_columns)}")
    if len(present) < len(frame_columns):
        for name in names:
            if (times := frame_columns.count(name)) > 1:
                raise ValueError(f"{argument}: the log has {times} columns named {name!r}; "
                                 "rename all but one, so that the name says which")


def close_names(name, columns: list, listing: str = "its columns are") -> str:
    """The log's columns (or other names, after ``listing``) for a message,
    led by those whose names are close to ``name`` (another case, a space too
    many, a list typed as one name)."""
    if not columns:
        return "it has no columns"
    text = {str(column): column for column in columns}
    close = close_matches(str(name).strip(), list(text), 3)
    listed = f"{listing} {some_of(columns, repr)}"
    if "," in str(name) and all(part.strip() in text for part in str(name).split(",")):
        return f"name each column on its own, not {str(name)!r} as one name; {listed}"
    if close:
        return f"did you mean {' or '.join(repr(text[c]) for c in close)}? {listed}"
    return listed


def close_matches(name: str, names: list[str], most: int) -> list[str]:
    """Up to ``most`` of ``names`` close to ``name`` (a typing slip), then
    those that differ from it only in case."""
    close = difflib.get_close_matches(name, names, n=most, cutoff=0.8)
    return close + [n for n in names if n.casefold() == name.casefold() and n not in close]


def is_count(value) -> bool:
    """A whole number, 1 or more (not a bool)."""
    return not isinstance(value, bool) and isinstance(value, (int, np.integer)) and value >= 1


def shown(value) -> str:
    """A value as a message quotes it: NumPy scalars (as pandas hands out
    labels) as the Python values they hold, 1 rather than np.int64(1)."""
    if isinstance(value, tuple):
        return repr(tuple(v.item() if isinstance(v, np.generic) else v for v in value))
    return repr(value.item() if isinstance(value, np.generic) else value)


def as_written(cell) -> str:
    """A cell as a message writes it: numbers plainly (10, 2.5), date-times
    and durations as pandas writes them, text quoted."""
    if isinstance(cell, (pd.Timestamp, pd.Timedelta)):
        return str(cell)
    if isinstance(cell, np.generic):
        cell = cell.item()
    if isinstance(cell, float):
        return f"{cell:g}"
    return repr(cell)


def counted(n: int, noun: str) -> str:
    """"1 line", "2 lines"."""
    return f"{n} {noun}" if n == 1 else f"{n} {noun}s"


def some_of(values, show: Callable[[object], str] = shown, most: int = SHOWN_NAMES) -> str:
    """The first few values for a message, with a count of the rest."""
    values = list(values)
    more = len(values) - most
    return ", ".join(map(show, values[:most])) + (f" and {more} more" if more > 0 else "")


def row_list(labels, show: Callable[[object], str] = shown, noun: str = "row") -> str:
    """A few row labels of ``data`` for a message, with a count of the rest:
    "row 4", "rows 4, 7 and 3 more"."""
    labels = list(labels)
    return (f"{noun} " if len(labels) == 1 else f"{noun}s ") + some_of(labels, show, SHOWN_ROWS)


def check_unique_index(data: pd.DataFrame) -> None:
    """Per-line results are labelled by the rows of ``data``, so each label
    must name one row."""
    if not data.index.is_unique:
        repeated = data.index[data.index.duplicated()].unique()
        verb = "names" if len(repeated) == 1 else "name"
        raise ValueError(f"data: the index {row_list(repeated, noun='label')} {verb} more than "
                         "one row; give each row its own label (data.reset_index(drop=True))")


# What a code cell holds, for the errors.
CODE_CELLS = " (1 where the code applies, 0 where it does not)"


def numeric_values(column: pd.Series, argument: str, *, finite: bool = True) -> np.ndarray:
    """A column as float64, converting bool, nullable and categorical dtypes;
    refuses text and (unless ``finite`` is False, for a caller that checks
    later) missing or infinite values, naming the first rows."""
    name = column.name
    column = without_categories(column)
    if is_temporal(column.dtype):
        raise ValueError(f"{argument}: column {name!r} holds date-times or durations, not "
                         "numbers; give numbers in every cell")
    if not (pd.api.types.is_numeric_dtype(column.dtype) or pd.api.types.is_bool_dtype(column.dtype)):
        as_number = whole_numbers_in_text(column)
        if as_number is None:
            as_number = pd.to_numeric(column, errors="coerce")
            # Finding the missing cells of text is a pass as slow as the
            # conversion: it is made only where some value did not convert.
            unread = as_number.isna().to_numpy()
            bad = column.index[unread & column.notna().to_numpy()] if unread.any() else []
            if len(bad):
                raise ValueError(f"{argument}: column {name!r} holds a value that is not a "
                                 f"number ({shown(column[bad[0]])} in row {shown(bad[0])}); give "
                                 f"a number in every cell{CODE_CELLS if argument == 'codes' else ''}")
        column = as_number
    # NumPy dtypes mark a missing value only by NaN, so they convert without a
    # copy (a float64 column is read where it lies); extension dtypes need one.
    values = (column.to_numpy(dtype=np.float64) if isinstance(column.dtype, np.dtype)
              else column.to_numpy(dtype=np.float64, na_value=np.nan))
    if finite:
        check_finite(values, column.index, name, argument)
    return values


# Whole numbers that float64 holds exactly.
WHOLE_NUMBER = r"^-?\d{1,15}$"


def whole_numbers_in_text(column: pd.Series) -> pd.Series | None:
    """Text of whole numbers only, without a missing cell (codes as a log read
    as text holds them), as int64, read by Arrow: pandas reads text one value
    at a time, several times slower. None for any other column."""
    if column.dtype == object and len(column) and not isinstance(column.iloc[0], str):
        return None  # Python numbers as objects, which pandas reads fast
    try:
        text = pa.array(column.array, from_pandas=True)
    except (pa.ArrowException, TypeError, ValueError):
        return None
    if (not (pa.types.is_string(text.type) or pa.types.is_large_string(text.type))
            or text.null_count
            or not pc.all(pc.match_substring_regex(text, WHOLE_NUMBER)).as_py()):
        return None
    return pd.Series(pc.cast(text, pa.int64()).to_numpy(), index=column.index, name=column.name)


def without_categories(column: pd.Series) -> pd.Series:
    """A categorical column as a column of its categories' kind."""
    if isinstance(column.dtype, pd.CategoricalDtype):
        kind = column.cat.categories.dtype
        if column.hasnans and isinstance(kind, np.dtype) and kind.kind in "iu":
            # NumPy's whole numbers hold no missing value; pandas' nullable ones do.
            return column.astype("Int64" if kind.kind == "i" else "UInt64")
        return column.astype(kind)
    return column


def is_temporal(dtype) -> bool:
    """Date-times, durations or periods, in NumPy's, pandas' or Arrow's kinds."""
    if isinstance(dtype, pd.ArrowDtype):
        return pa.types.is_temporal(dtype.pyarrow_dtype)
    return (pd.api.types.is_datetime64_any_dtype(dtype) or pd.api.types.is_timedelta64_dtype(dtype)
            or isinstance(dtype, pd.PeriodDtype))


def check_finite(values: np.ndarray, index: pd.Index, name: Hashable, argument: str) -> None:
    """No missing or infinite value in a column's values (labelled by ``index``)."""
    # The sum is finite unless a value is missing or infinite (or the sum
    # overflows): one pass without a mask in the usual case.
    if not np.isfinite(np.add.reduce(values)) and (bad := ~np.isfinite(values)).any():
        fill = (f"if an empty cell means that the code is absent, fill it with 0, e.g. "
                f"data.fillna({{{name!r}: 0}}), or drop those rows" if argument == "codes"
                else "fill or drop those rows first")
        raise ValueError(f"{argument}: column {name!r} has a missing or infinite value in "
                         f"{row_list(index[bad])}; {fill}")


@dataclass
class CodeColumns:
    """The code columns as float64 arrays in data order. They are gathered
    into the module's row-major matrix block by block where the blocks are
    computed, and each block is checked there for missing and infinite
    values, while it is in cache."""

    values: list[np.ndarray]
    names: list[Hashable]
    index: pd.Index
    matrix: np.ndarray | None = None

    def refuse_non_finite(self) -> None:
        """Names the first column with a missing or infinite value and its rows."""
        for values, name in zip(self.values, self.names):
            check_finite(values, self.index, name, "codes")


def code_columns(frame: pd.DataFrame, names: list[Hashable]) -> CodeColumns:
    """The code columns, converted by ``numeric_values``."""
    values = [numeric_values(frame[name], "codes", finite=False) for name in names]
    return CodeColumns(values, names, frame.index, lines_by_columns(values))


def lines_by_columns(columns: list[np.ndarray]) -> np.ndarray | None:
    """The columns as one (lines x columns) view, when they are evenly spaced
    rows of one 2-D array (as pandas keeps the float columns of a frame), so
    that a block of lines is gathered in one copy instead of one per column;
    None otherwise."""
    whole = columns[0].base
    if not (isinstance(whole, np.ndarray) and whole.ndim == 2 and whole.dtype == np.float64
            and whole.strides[1] == 8 and whole.strides[0] > 0):
        return None
    start = whole.__array_interface__["data"][0]
    rows = []
    for column in columns:
        if column.base is not whole or column.strides != (8,) or len(column) != whole.shape[1]:
            return None
        row, within = divmod(column.__array_interface__["data"][0] - start, whole.strides[0])
        if within or not 0 <= row < whole.shape[0]:
            return None
        rows.append(row)
    step = rows[1] - rows[0] if len(rows) > 1 else 1
    if step < 1 or rows != list(range(rows[0], rows[0] + step * len(rows), step)):
        return None
    return whole[rows[0]:rows[-1] + 1:step].T


# Ticks of a second in the int64 stamps of date-times and durations.
NS_PER_SECOND = 1_000_000_000


def time_values(column: pd.Series) -> tuple[np.ndarray, int | None]:
    """Time stamps and the ticks per unit they count in: int64 nanoseconds
    (``NS_PER_SECOND``) for date-times and durations, the column's own whole
    numbers (1) for integers, float64 (None) for other numbers, so that
    differences of whole stamps stay exact where float64 would round them
    (epoch nanoseconds, say). Text, as a CSV file gives it, may hold numbers,
    ISO 8601 date-times or durations."""
    column = without_categories(column)
    if isinstance(column.dtype, pd.ArrowDtype) and pa.types.is_duration(column.dtype.pyarrow_dtype):
        column = column.astype("timedelta64[ns]")  # as NumPy's durations, read below
    if is_text(column.dtype):
        column = parsed_times(column)
    if isinstance(column.dtype, pd.PeriodDtype):
        column = column.dt.to_timestamp()  # each period by its start
    temporal = (pd.api.types.is_datetime64_any_dtype(column.dtype)
                or pd.api.types.is_timedelta64_dtype(column.dtype))
    if temporal or is_integer(column.dtype):
        missing = column.isna().to_numpy()
        if missing.any():
            raise ValueError(f"time: column {column.name!r} has a missing value in "
                             f"{row_list(column.index[missing])}; fill or drop those rows first")
    if pd.api.types.is_timedelta64_dtype(column.dtype):
        return column.to_numpy(dtype="timedelta64[ns]").view(np.int64), NS_PER_SECOND
    if temporal:
        if column.dt.tz is not None:
            column = column.dt.tz_convert(None)
        return column.to_numpy(dtype="datetime64[ns]").view(np.int64), NS_PER_SECOND
    if is_integer(column.dtype):
        return from_smallest(column.to_numpy(dtype=np.uint64 if column.dtype.kind == "u"
                                             else np.int64), column.name), 1
    return numeric_values(column, "time"), None


def from_smallest(stamps: np.ndarray, name: Hashable) -> np.ndarray:
    """Whole-number stamps as int64 counts from the smallest, exactly, so that
    no difference of two of them overflows."""
    if stamps.dtype.kind == "i":
        stamps = stamps.view(np.uint64) ^ np.uint64(1 << 63)  # the same order, unsigned
    counts = stamps - stamps.min()
    if counts.max() >= np.uint64(1 << 63):
        raise ValueError(f"time: column {name!r} spans 2**63 or more between its earliest and "
                         "latest stamps; give stamps that lie closer together")
    return counts.view(np.int64)


def is_integer(dtype) -> bool:
    """Whole numbers in NumPy's, pandas' nullable or Arrow's kinds."""
    return pd.api.types.is_integer_dtype(dtype) and not pd.api.types.is_bool_dtype(dtype)


def is_text(dtype) -> bool:
    return pd.api.types.is_object_dtype(dtype) or pd.api.types.is_string_dtype(dtype)


def parsed_times(column: pd.Series) -> pd.Series:
    """Text time stamps as numbers, date-times ('2024-03-01 10:15:02', with or
    without a UTC offset) or durations ('01:02:05.5'): the kind that reads
    the first stamp reads every one, or the first row it cannot read is
    refused. A bare number is never read as a date-time or a duration (pandas
    would read "5" as 5 ns), so that a column does not mix units."""
    present = column.notna().to_numpy()
    text = pa.chunked_array([pa.array(column.astype(pd.StringDtype("pyarrow")).array)])
    # ISO 8601 allows a decimal comma in the seconds ("10:15:02,5"), as
    # spreadsheets that write decimal commas write clock times.
    text = pc.replace_substring_regex(text, r"(:\d\d),(\d)", r"\1.\2")
    read = next((read for read in (read_numbers, read_date_times, read_durations)
                 if present.any() and read(text[int(np.argmax(present)):][:1]).notna().all()),
                read_numbers)
    times = read(text)
    unread = present & times.isna().to_numpy()
    if unread.any():
        row = column.index[unread][0]
        point = ("; write numbers with a decimal point and no thousands separator ('0.5', "
                 "'1000')" if re.fullmatch(r"\s*[-+]?\d+(,\d+)+\s*", str(column[row])) else "")
        raise ValueError(f"time: column {column.name!r} holds a value that is not a time stamp "
                         f"({shown(column[row])} in row {shown(row)}); give numbers (seconds, say), ISO "
                         "8601 date-times ('2024-03-01 10:15:02') or durations ('01:02:05') in "
                         f"every cell, one kind in a column{point}")
    if read is read_date_times:
        check_offsets_alike(column, text, present)
    return pd.Series(times.array, index=column.index, name=column.name)


# A clock time followed by a UTC offset: "10:15:02Z", "10:15:02.5+01:00".
WITH_OFFSET = r"\d:\d\d(:\d\d([.,]\d*)?)?\s*([zZ]|[-+]\d\d(:?\d\d)?)\s*$"


def check_offsets_alike(column: pd.Series, text: pa.ChunkedArray, present: np.ndarray) -> None:
    """Date-times either all carry a UTC offset or none does: a stamp without
    one would be read as UTC, hours away from the others if it is local."""
    offset = matching(text, WITH_OFFSET).to_numpy() & present
    if offset.any() and not offset[present].all():
        a, b = np.argmax(offset), np.argmax(present & ~offset)  # by position: labels may repeat
        raise ValueError(f"time: column {column.name!r} mixes date-times with a UTC offset "
                         f"({as_written(column.iloc[a])} in row {shown(column.index[a])}) and "
                         f"without one ({as_written(column.iloc[b])} in row "
                         f"{shown(column.index[b])}); give every stamp its offset, or none")


BARE_NUMBER = r"^\s*[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?\s*$"
# Bare numbers, and digits with decimal commas or thousands separators.
NUMBER_LIKE = r"^\s*[-+]?(\d[\d.,]*|[.,]\d+)([eE][-+]?\d+)?\s*$"
# hours:minutes:seconds, with up to 9 decimals of a second, after a number
# of days as pandas writes durations ("1 days 02:03:04.500000"). Days and
# hours have few enough digits that their nanoseconds fit in 64 bits; longer
# ones are left to pandas.
CLOCK = (r"^\s*(?P<sign>-?)(?:(?P<d>\d{1,4}) days? )?(?P<h>\d{1,6}):(?P<m>[0-5]?\d)"
         r":(?P<s>[0-5]?\d)(?:\.(?P<f>\d{1,9}))?\s*$")


def as_series(values: pa.ChunkedArray) -> pd.Series:
    return pd.Series(values.to_numpy(zero_copy_only=False))


def read_numbers(text: pa.ChunkedArray) -> pd.Series:
    return pd.to_numeric(as_series(text), errors="coerce")


def read_date_times(text: pa.ChunkedArray) -> pd.Series:
    times = pd.to_datetime(as_series(text), format="ISO8601", utc=True, errors="coerce")
    return times.mask(matching(text, BARE_NUMBER))


def read_durations(text: pa.ChunkedArray) -> pd.Series:
    """Clock durations are read by Arrow (pandas parses text durations one by
    one, several seconds a million); any other form pandas reads is read by
    pandas."""
    times = pd.Series(clock_nanoseconds(text).to_numpy().view("timedelta64[ns]"))
    # pandas would read digits with commas ("0,5") as nanoseconds.
    rest = (times.isna() & ~as_series(text.is_null())
            & ~matching(text, NUMBER_LIKE)).to_numpy()
    if rest.any():
        times[rest] = pd.to_timedelta(as_series(text)[rest], errors="coerce").to_numpy()
    return times


def matching(text: pa.ChunkedArray, pattern: str) -> pd.Series:
    """Whether each stamp matches ``pattern`` (a missing one does not)."""
    return as_series(pc.fill_null(pc.match_substring_regex(text, pattern), False))


def clock_nanoseconds(text: pa.ChunkedArray) -> pa.ChunkedArray:
    """Durations in the clock form as int64 nanoseconds, NaT's value where a
    stamp is not in that form."""
    parts = pc.extract_regex(text, CLOCK)

    def whole(name: str) -> pa.ChunkedArray:
        # A group that took no part reads "" (a row that did not match, null).
        digits = pc.struct_field(parts, name)
        zero = pa.scalar("0", type=digits.type)
        return pc.cast(pc.binary_join_element_wise(zero, digits, pa.scalar("", type=digits.type)),
                       pa.int64())

    hours = pc.add(pc.multiply(whole("d"), 24), whole("h"))
    seconds = pc.add(pc.multiply(pc.add(pc.multiply(hours, 60), whole("m")), 60), whole("s"))
    fraction = pc.cast(pc.utf8_rpad(pc.coalesce(pc.struct_field(parts, "f"), ""), 9, "0"),
                       pa.int64())
    ns = pc.add(pc.multiply(seconds, 1_000_000_000), fraction)
    ns = pc.if_else(pc.equal(pc.struct_field(parts, "sign"), "-"), pc.negate(ns), ns)
    return pc.fill_null(ns, np.iinfo(np.int64).min)


def group_numbers(frame: pd.DataFrame, names: list[Hashable]) -> tuple[np.ndarray, pd.Index]:
    """A group number per row (sorted by the groups' values; -1 where a value
    is missing) and the groups' labels (a MultiIndex for several columns)."""
    if len(names) == 1:
        column = frame[names[0]]
        if isinstance(column.dtype, np.dtype) and column.dtype.kind in "iu" and len(column):
            if column.is_monotonic_increasing:
                return runs_of_equal(column.to_numpy(), names[0])
            values = column.to_numpy()
            counted = span_offsets(values, 4 * len(values) + 1)
            if counted is not None:
                return ranks_of_values(values, *counted, names[0])
        numbers, labels = pd.factorize(column, sort=True)
        return numbers.astype(np.int64), pd.Index(labels, name=names[0])
    grouped = frame[names].groupby(names, sort=True, dropna=True, observed=True)
    return grouped.ngroup().fillna(-1).to_numpy(dtype=np.int64), grouped.size().index


def run_starts(values: np.ndarray) -> np.ndarray:
    """Where each run of equal values begins (0 first, for values that are
    not empty)."""
    change = np.empty(len(values), dtype=bool)
    change[:1] = True
    np.not_equal(values[1:], values[:-1], out=change[1:])
    return np.flatnonzero(change)


def runs_of_equal(values: np.ndarray, name: Hashable) -> tuple[np.ndarray, pd.Index]:
    """Group numbers of sorted whole numbers (a log in conversation order):
    each run of equal values is the next group, without hashing."""
    starts = run_starts(values)
    numbers = np.repeat(np.arange(len(starts)), np.diff(starts, append=len(values)))
    return numbers, pd.Index(values[starts], name=name)


def span_offsets(values: np.ndarray, most: int) -> tuple[np.ndarray, np.generic, np.ndarray] | None:
    """Whole numbers that span at most ``most`` values, as each one's offset
    from the smallest, that smallest, and which offsets occur, so that they
    can be counted instead of hashed; None for values that span more."""
    low, high = values.min(), values.max()
    if int(high) - int(low) >= most:
        return None
    # The offsets are taken in one pass, as index numbers: every difference
    # inside the span fits one, and unsigned values above the largest index
    # number wrap around to the same differences.
    if low == 0:
        offsets = values.astype(np.intp, copy=False)
    else:
        offsets = np.subtract(values, low, dtype=np.intp)
    present = np.zeros(int(high) - int(low) + 1, dtype=bool)
    present[offsets] = True  # faster than counting them
    return offsets, low, present


def values_from_offsets(offsets: np.ndarray, low, dtype: np.dtype) -> np.ndarray:
    """``low + offsets`` as values of ``dtype``, exactly: summed in 64 bits of
    the values' kind (NumPy would sum signed offsets and an unsigned 64-bit
    ``low`` in floating point)."""
    wide = np.uint64 if dtype.kind == "u" else np.int64
    return (offsets.astype(wide) + wide(low)).astype(dtype)


def ranks_of_values(values: np.ndarray, offsets: np.ndarray, low, present: np.ndarray,
                    name: Hashable) -> tuple[np.ndarray, pd.Index]:
    """Group numbers of whole numbers from their offsets (``span_offsets``):
    each value's rank among the distinct values."""
    labels = values_from_offsets(np.flatnonzero(present), low, values.dtype)
    return (np.cumsum(present) - 1)[offsets], pd.Index(labels, name=name)


def check_no_missing(frame: pd.DataFrame, names: list[Hashable], argument: str) -> None:
    """No missing value in the columns that tell lines apart."""
    for name in names:
        missing = frame[name].isna().to_numpy()
        if missing.any():
            raise ValueError(f"{argument}: column {name!r} has a missing value in "
                             f"{row_list(frame.index[missing])}; every line needs one")
