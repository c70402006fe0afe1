"""Every input to libquorl.accumulate that would give wrong numbers is refused
with an error that names the column, argument or row and the fix."""

import importlib.util
import sys

import numpy as np
import pandas as pd
import pytest

import libquorl
import libquorl._engine
from study_logs import code_names, coded_log

LOG = coded_log(seed=11, n_conversations=3, n_codes=3, max_lines=12)
CODES = code_names(LOG)
BASE = dict(units="speaker", conversation="conv", codes=CODES, window=3)
FIRST = LOG.index[0]


def changed(**columns):
    return lambda log: log.assign(**columns)


def cell(column, value, row=FIRST):
    def change(log):
        log = log.copy()
        log[column] = log[column].astype(object)
        log.loc[row, column] = value
        return log
    return change


def one_as_number(column, number=1):
    """Text "1" on every line but the first, which holds the number."""
    text = pd.Series("1", index=LOG.index, dtype=object)
    return changed(**{column: text.where(text.index != FIRST, number)})


def swap_first_two_times(log):
    """Two lines of one conversation whose times go back."""
    log = log.copy()
    rows = log.index[log["conv"] == "c1"][:2]
    log.loc[rows, "time"] = [10.0, 5.0]
    return log


def restart_per_conversation(log):
    return log.assign(study="one")


def duplicate_label(log):
    return log.set_axis([log.index[1]] + list(log.index[1:]))


def as_is(log):
    return log


CASES = [
    # (change to the log, arguments, exception, words the message must hold)
    (as_is, dict(units="who"), ValueError, ["units", "'who'", "its columns are"]),
    (as_is, dict(conversation=["conv", "session"]), ValueError, ["conversation", "'session'"]),
    (as_is, dict(codes=["K0", "K9"]), ValueError, ["codes", "'K9'"]),
    (as_is, dict(time="clock"), ValueError, ["time", "'clock'"]),
    (as_is, dict(codes=["K0", "K0"]), ValueError, ["codes", "'K0' is named twice"]),
    (as_is, dict(codes=["K0", "conv"]), ValueError, ["codes", "'conv'", "leave it out"]),
    (as_is, dict(codes=["K0", "time"], time="time"), ValueError,
     ["codes", "'time' is the time column", "leave it out"]),
    # A name that several columns bear, wherever it is used.
    (lambda log: pd.concat([log, log[["K1"]]], axis=1), {}, ValueError,
     ["codes", "2 columns named 'K1'", "rename"]),
    (lambda log: pd.concat([log, log[["speaker"]]], axis=1), {}, ValueError,
     ["units", "2 columns named 'speaker'"]),
    (lambda log: pd.concat([log, log[["modality"]]], axis=1),
     dict(window={"modality": {"voice": 20, "chat": 60}}), ValueError,
     ["window", "2 columns named 'modality'"]),
    (as_is, dict(codes=["K0"]), ValueError, ["codes", "at least two codes", "ordered=True"]),
    (cell("K1", "yes"), {}, ValueError,
     ["codes", "'K1'", "'yes'", repr(FIRST), "1 where the code applies"]),
    (changed(K1=lambda d: pd.date_range("2024-01-01", periods=len(d), freq="min")), {},
     ValueError, ["codes", "'K1'", "date-times or durations"]),
    (as_is, dict(codes=np.array(CODES + ["K9"])), ValueError, ["codes", "'K9'"]),
    (as_is, dict(codes=set(CODES)), TypeError, ["codes", "no order", "list"]),
    (as_is, dict(codes=["k0 ", "K1"]), ValueError, ["codes", "no column 'k0 '", "did you mean 'K0'?"]),
    (as_is, dict(codes=["K0,K1"]), ValueError, ["codes", "name each column on its own"]),
    (as_is, dict(units=LOG["speaker"]), TypeError, ["units", "Series", "its name"]),
    (as_is, dict(codes=[CODES]), TypeError, ["codes", "list", "name one column"]),
    (as_is, dict(time=["time"]), TypeError, ["time", "list", "name one column"]),
    (cell("K2", np.nan), {}, ValueError, ["codes", "'K2'", "missing", repr(FIRST), "fill it with 0"]),
    (cell("K2", np.inf), {}, ValueError, ["codes", "'K2'", "infinite", repr(FIRST)]),
    (changed(K0=lambda d: d["K0"].astype("Int64").where(d.index != FIRST)), {}, ValueError,
     ["'K0'", repr(FIRST)]),
    (swap_first_two_times, dict(time="time"), ValueError,
     ["time", "goes back in conversation 'c1'", "at 10, then row", "at 5", "sort_values"]),
    (lambda log: swap_first_two_times(log.set_axis(range(len(log)))), dict(time="time"), ValueError,
     ["row {} at 10, then row {} at 5".format(*np.flatnonzero(LOG["conv"] == "c1")[:2])]),
    (restart_per_conversation, dict(time="time", conversation="study"), ValueError,
     ["goes back in conversation 'one'", "check the conversation column"]),
    (cell("time", np.nan), dict(time="time"), ValueError, ["time", "'time'", repr(FIRST)]),
    (changed(time=lambda d: pd.Categorical(np.where(d.index == FIRST, None, 0), categories=[0])),
     dict(time="time"),
     ValueError, ["time", "'time'", "missing", repr(FIRST)]),
    (changed(K0=lambda d: pd.Categorical(np.where(d.index == FIRST, None, d["K0"]), categories=[0, 1])),
     {}, ValueError, ["codes", "'K0'", "missing", repr(FIRST), "fill it with 0"]),
    (changed(time=lambda d: np.where(d.index == FIRST, -2**63, 2**63 - 1)), dict(time="time"),
     ValueError, ["time", "2**63"]),
    (changed(time=lambda d: ["0,5"] + [str(t) for t in range(1, len(d))]), dict(time="time"),
     ValueError, ["time", f"('0,5' in row {FIRST!r})", "with a decimal point"]),
    (cell("time", "soon"), dict(time="time"), ValueError,
     ["time", "'time'", "'soon'", repr(FIRST), "ISO 8601 date-times"]),
    (changed(time=lambda d: ["00:00:01"] * (len(d) - 1) + ["10:00"]), dict(time="time"), ValueError,
     ["time", "'10:00'", repr(LOG.index[-1]), "durations ('01:02:05')"]),
    (changed(time=lambda d: ["0 days 00:00:01"] * (len(d) - 1) + ["5"]), dict(time="time"), ValueError,
     ["time", "'5'", repr(LOG.index[-1]), "one kind in a column"]),
    (cell("modality", None), dict(time="time", window={"modality": {"voice": 20, "chat": 60}}),
     ValueError, ["window", "'modality'", "missing values in row " + repr(FIRST), "fill them"]),
    (duplicate_label, {}, ValueError, ["index label ", repr(LOG.index[1]), "reset_index"]),
    (changed(voiced=lambda d: (d["modality"] == "voice").astype(int)),
     dict(time="time", window={"voiced": {"1": 20, "0": 60}}), ValueError,
     ["window", "no line has level '1' of column 'voiced'", "give it as 1, the column's value"]),
    (cell("conv", None), {}, ValueError, ["conversation", "'conv'", repr(FIRST), "every line"]),
    (one_as_number("conv"), {}, ValueError, ["conversation", "'conv' holds", "read alike", "one kind"]),
    (one_as_number("speaker"), {}, ValueError, ["units", "'speaker' holds", "read alike"]),
    (one_as_number("speaker", 1.0), {}, ValueError, ["units", "'speaker' holds 1.0 and '1'"]),
    (changed(speaker=None), {}, ValueError, ["units", "no unit"]),
    (lambda log: log.iloc[:0], {}, ValueError, ["data", "no lines"]),
    (as_is, dict(window=None), ValueError, ["window", "decay="]),
    (as_is, dict(window=-1), ValueError, ["window", "-1", "0 or more"]),
    (as_is, dict(window=np.nan), ValueError, ["window", "nan"]),
    (as_is, dict(window="4"), TypeError, ["window", "number"]),
    (as_is, dict(line_weight=-0.5), ValueError, ["line_weight", "-0.5"]),
    (as_is, dict(line_weight=np.inf), ValueError, ["line_weight", "below 2**31"]),
    (as_is, dict(line_weight={"role": {"student": 1, "teacher": 2.0**31}}), ValueError,
     ["line_weight", "'teacher'", "below 2**31"]),
    (as_is, dict(window={"modality": {"voice": 20, "chat": -3}}), ValueError,
     ["window", "-3", "'chat'"]),
    (as_is, dict(window={"modality": {"voice": 20, "chat": np.nan}}), ValueError,
     ["window", "'chat'"]),
    (as_is, dict(window={"modality": {"voice": 20}}), ValueError,
     ["window", "no value for level 'chat'", "'modality'"]),
    (changed(chat=lambda d: d["modality"] == "chat"), dict(window={"chat": {True: 20}}),
     ValueError, ["window", "no value for level False of column 'chat'"]),
    (as_is, dict(window={"modality": {"voice": 20, "chat": 60, "video": 5}}), ValueError,
     ["window", "no line has level 'video'", "check the spelling"]),
    (as_is, dict(line_weight={"mode": {"voice": 1}}), ValueError, ["line_weight", "'mode'"]),
    (as_is, dict(window={"modality": {"voice": 20, "chat": 60}, "role": {"student": 1}}), ValueError,
     ["window", "MultiIndex"]),
    (as_is, dict(window=pd.Series({"voice": 20, "chat": 60})), ValueError,
     ["window", "rename_axis"]),
    (as_is, dict(window=pd.Series([1.0, 2.0, 3.0], index=pd.MultiIndex.from_tuples(
        [("voice", "student"), ("voice", "teacher"), ("chat", "student")],
        names=["modality", "role"]))), ValueError, ["window", "('chat', 'teacher')", "every combination"]),
    (as_is, dict(window=pd.Series(1.0, index=pd.MultiIndex.from_product(
        [["voice", "chat", np.nan], ["student", "teacher"]], names=["modality", "role"]))),
     ValueError, ["window", "no line has level nan", "'modality'"]),
    (cell("modality", None), dict(window={"modality": {"voice": 20, "chat": 60}}), ValueError,
     ["window", "'modality'", "missing"]),
    (as_is, dict(receiver="role"), ValueError, ["receiver", "'role'", "window= or line_weight="]),
    (as_is, dict(receiver="rol"), ValueError, ["receiver", "no column 'rol'", "did you mean 'role'"]),
    (as_is, dict(window=pd.DataFrame({"modality": ["voice", "chat"], "window": [20, 60]})),
     TypeError, ["window", "set_index('modality')['window']"]),
    (as_is, dict(decay=libquorl.exponential(2), window=None, misses=True), ValueError,
     ["misses", "decay"]),
    (as_is, dict(decay=libquorl.exponential(2)), ValueError, ["window", "decay"]),
    (as_is, dict(decay="exponential", window=None), TypeError, ["decay", "callable"]),
    *[(as_is, dict(decay=libquorl.exponential(2), window=None, weight=binary), ValueError,
       ["weight: binary weights count a connection once", "would undo decay=", "product"])
      for binary in ("binary", True)],
    (as_is, dict(decay=lambda d: np.ones(len(d) - 1), window=None), ValueError,
     ["decay", "one weight per distance"]),
    (as_is, dict(decay=lambda d: np.where(d > 0, 1.0, np.inf), window=None), ValueError,
     ["decay", "finite"]),
    (as_is, dict(decay=lambda d: None, window=None), TypeError, ["decay", "returned None"]),
    (as_is, dict(decay=lambda d: 1 - d / 2, window=None), ValueError,
     ["decay", "returned -", "0 or more"]),
    (as_is, dict(decay=lambda d: ["x"] * len(d), window=None), TypeError,
     ["decay", "returned ['x'", "one number per distance"]),
    (as_is, dict(decay=lambda d: 1.0, window=None), ValueError, ["decay", "shape ()"]),
    (as_is, dict(window=pd.Timedelta("3s")), ValueError, ["window", "duration", "time=", "in lines"]),
    (as_is, dict(decay=libquorl.exponential, window=None), TypeError,
     ["decay", "exponential(3)", "not exponential itself"]),
    (as_is, dict(decay=lambda d: np.where(d == 1, np.nan, 1.0), window=None), ValueError,
     ["decay", "returned nan for distance 1", "finite"]),
    (as_is, dict(decay=lambda d: np.where(d > 0, 2.0, np.inf), window=None), ValueError,
     ["decay", "returned inf for distance 0", "response line's own", "finite"]),
    (as_is, dict(window="20s"), TypeError, ["window", "number or a duration", "'20s'"]),
    (changed(time=lambda d: [f"2024-03-01 10:{t // 60:02.0f}:{t % 60:04.1f}"
                             + ("+01:00" if row == FIRST else "")
                             for row, t in d["time"].items()]),
     dict(time="time"), ValueError,
     ["time", "'time' mixes date-times with a UTC offset", f"row {FIRST!r}", "its offset, or none"]),
    (as_is, dict(time="time", window=pd.Timedelta("3s")), ValueError,
     ["window", "'time' holds plain numbers", "as a number in that unit"]),
    (as_is, dict(time="time", window=None, decay=libquorl.exponential(pd.Timedelta("3s"))),
     ValueError, ["decay", "'time' holds plain numbers", "the half-life as a number"]),
    (as_is, dict(time="time", window={"modality": {"voice": pd.Timedelta("20s"), "chat": 60}}),
     ValueError, ["window", "durations and some as numbers"]),
    (as_is, dict(line_weight=pd.Timedelta("2s")), TypeError, ["line_weight", "number"]),
    (as_is, dict(weight="linear"), ValueError, ["weight", "unknown weight model 'linear'"]),
    (as_is, dict(weight=1), TypeError, ["weight", "expected 'binary'"]),
    (as_is, dict(ordered=1), TypeError, ["ordered", "True or False"]),
    (as_is, dict(progress="no"), TypeError, ["progress", "True or False"]),
    (as_is, dict(jobs=0), ValueError, ["jobs", "1 or more"]),
    (as_is, dict(jobs=2.5), ValueError, ["jobs"]),
]


@pytest.mark.parametrize("change, arguments, error, words", CASES)
def test_wrong_input_is_refused_with_a_clear_error(change, arguments, error, words):
    with pytest.raises(error) as caught:
        libquorl.accumulate(change(LOG), **(BASE | arguments))
    for word in words:
        assert word in str(caught.value), str(caught.value)


@pytest.mark.parametrize("data, error, words", [
    (np.zeros((3, 3)), TypeError, ["data", "DataFrame", "ndarray"]),
])
def test_data_that_is_no_log_is_refused(data, error, words):
    with pytest.raises(error) as caught:
        libquorl.accumulate(data, **BASE)
    for word in words:
        assert word in str(caught.value)


def empty_folder(path):
    path.mkdir()


def folder_with_text(path):
    path.mkdir()
    (path / "notes.txt").write_text("not a table")


@pytest.mark.parametrize("name, make, error, words", [
    ("log.csv", None, FileNotFoundError, ["data: no file or folder", "log.csv", "check the path"]),
    # A misspelt suffix is above all a file that is not there.
    ("log.cvs", lambda path: path.with_suffix(".csv").write_text("a\n1\n"), FileNotFoundError,
     ["data: no file or folder", "log.cvs", "check the path; did you mean 'log.csv'?"]),
    ("log.json", lambda path: path.write_text("{}"), ValueError,
     ["data: cannot read", "log.json'", ".csv, .tsv, .txt, .xlsx or .parquet",
      "a folder of Parquet files"]),
    ("parts", empty_folder, ValueError, ["data: the folder", "parts", "holds no files"]),
    ("parts", folder_with_text, ValueError,
     ["data: cannot read", "as a folder of Parquet files", "notes.txt"]),
    ("log.parquet", lambda path: path.write_text("not Parquet"), ValueError,
     ["data: cannot read", "log.parquet", "as a Parquet file"]),
    ("log.csv", lambda path: path.write_text(""), ValueError, ["data: 'log.csv' is empty"]),
    ("log.csv", folder_with_text, ValueError, ["as a folder of Parquet files", "notes.txt"]),
    ("log.csv", lambda path: path.write_bytes(b"PK\x03\x04\x14\x00\x06\x00\xa8\xd3"), ValueError,
     ["data: 'log.csv' is a spreadsheet workbook", "name it .xlsx"]),
    pytest.param("log.xlsx", lambda path: path.write_text("a,b\n1,2\n"), ValueError,
                 ["data: 'log.xlsx' is not an .xlsx workbook", "save it"],
                 marks=pytest.mark.skipif(importlib.util.find_spec("openpyxl") is None,
                                          reason="workbooks need openpyxl")),
])
def test_a_log_file_that_is_missing_or_not_parquet_is_named(tmp_path, name, make, error, words):
    path = tmp_path / name
    if make:
        make(path)
    with pytest.raises(error) as caught:
        libquorl.accumulate(path, **BASE)
    for word in words:
        assert word in str(caught.value), str(caught.value)


def test_a_csv_file_that_is_not_utf8_names_its_line(tmp_path):
    # As a spreadsheet on Windows saves a plain CSV file: in its own code page.
    LOG.assign(speaker=LOG["speaker"].where(LOG.index != LOG.index[4], "Zoë")).to_csv(
        tmp_path / "log.csv", index=False, encoding="cp1252")
    with pytest.raises(ValueError, match=r"data: 'log.csv' is not UTF-8 text \(byte 0xeb in "
                                         r"line 6\); save it as UTF-8"):
        libquorl.accumulate(tmp_path / "log.csv", **BASE)


def test_a_workbook_without_openpyxl_says_what_to_install(tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "openpyxl", None)  # as if it were not installed
    (tmp_path / "log.xlsx").write_bytes(b"")
    with pytest.raises(ImportError, match=r"'log.xlsx' needs openpyxl: pip install 'libquorl\[excel\]'"):
        libquorl.accumulate(tmp_path / "log.xlsx", **BASE)


def test_half_life_must_be_positive():
    for half_life in (0, -1, np.inf, np.nan, "3", pd.Timedelta(0), pd.Timedelta("-3s")):
        with pytest.raises(ValueError, match="half_life: .* give a positive finite number"):
            libquorl.exponential(half_life)


@pytest.mark.parametrize("jobs", [1, 2])
def test_a_missing_code_anywhere_names_the_first_such_column(jobs, monkeypatch):
    # Code cells are checked block by block; whichever block finds a missing
    # value, the error names the first code column that has one, with its rows.
    monkeypatch.setattr(libquorl._engine, "BLOCK_LINES", 10)
    log = coded_log(seed=15, n_conversations=8, max_lines=30).astype({"K0": float, "K2": float})
    first_conv, last_conv = log.index[log["conv"] == "c0"], log.index[log["conv"] == "c7"]
    log.loc[first_conv[0], "K2"] = np.nan
    log.loc[last_conv[-2:], "K0"] = np.inf
    with pytest.raises(ValueError) as caught:
        libquorl.accumulate(log, **BASE, jobs=jobs)
    message = str(caught.value)
    assert "'K0'" in message and all(repr(row) in message for row in last_conv[-2:])
