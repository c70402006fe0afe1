"""The libquorl command runs accumulate on a log file, prints each unit's
strongest connections and writes the unit networks."""

import importlib.util
import subprocess
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import libquorl
from libquorl.cli import main
from study_logs import SAMPLE, SAMPLE_CODES

STUDY = [str(SAMPLE), "--units", "speaker", "--conversation", "conversation", "--codes", "Question:"]
ARGUMENTS = dict(units="speaker", conversation="conversation", codes=SAMPLE_CODES)
XLSX = pytest.param(".xlsx", marks=pytest.mark.skipif(
    importlib.util.find_spec("openpyxl") is None,
    reason="workbooks need openpyxl (pip install libquorl[excel])"))


@pytest.mark.parametrize("flags, options", [
    (["--window", "4"], dict(window=4)),
    (["--time", "time", "--window", "modality:voice=20", "--window", "modality:chat=60", "--misses"],
     dict(time="time", window={"modality": {"voice": 20, "chat": 60}}, misses=True)),
    (["--half-life", "3", "--weight", "product", "--ordered"],
     dict(decay=libquorl.exponential(3), weight="product", ordered=True)),
    (["--half-life", "3"], dict(decay=libquorl.exponential(3), weight="product")),
    (["--window", "3", "--line-weight", "role:student=1", "--line-weight", "role:teacher=2",
      "--receiver", "role", "--diagonal", "--weight", "SQRT"],
     dict(window=3, line_weight={"role": {"student": 1, "teacher": 2}}, receiver="role",
          diagonal=True, weight="sqrt")),
])
@pytest.mark.parametrize("suffix", [".csv", ".parquet", XLSX])
def test_command_writes_the_unit_networks_of_accumulate(tmp_path, capsys, flags, options, suffix):
    out = tmp_path / f"networks{suffix}"
    assert main([*STUDY, *flags, "--jobs", "2", "--output", str(out)]) == 0
    expected = libquorl.accumulate(SAMPLE, **ARGUMENTS, **options)
    tables = {out: expected.connections}
    if options.get("misses"):  # written beside the networks
        tables[tmp_path / f"networks-misses{suffix}"] = expected.misses
    shown = capsys.readouterr().out
    for path, table in tables.items():
        written = {".csv": lambda: pd.read_csv(path, index_col=0),
                   ".parquet": lambda: pd.read_parquet(path),
                   ".xlsx": lambda: pd.read_excel(path, index_col=0)}[suffix]()
        assert list(written.index) == list(table.index)
        assert list(written.columns) == list(table.columns)
        np.testing.assert_allclose(written.to_numpy(), table.to_numpy(), rtol=1e-15)
        assert f"wrote {path}" in shown
    assert len(list(tmp_path.iterdir())) == len(tables)


# Levels typed as text read as the values of their column: bools, whole
# numbers as categories (as a Parquet folder partitioned by them gives them),
# and floats typed as whole numbers.
@pytest.mark.parametrize("column, make, typed", [
    ("chat", lambda log: log["modality"] == "chat", {"True": True, "False": False}),
    ("mode", lambda log: (log["modality"] == "chat").astype(int).astype("category"),
     {"1": 1, "0": 0}),
    ("pace", lambda log: np.where(log["modality"] == "chat", 2.0, 0.5), {"2": 2.0, "0.5": 0.5}),
])
def test_levels_typed_on_the_command_line_read_as_their_columns_values(tmp_path, capsys, column,
                                                                       make, typed):
    log = pd.read_csv(SAMPLE)
    log.insert(0, column, make(log))  # before the codes, which run to the last column
    log.to_parquet(tmp_path / "log.parquet")
    windows = dict(zip(typed, (20, 60)))
    flags = [f"{column}:{text}={w}" for text, w in windows.items()]
    main([str(tmp_path / "log.parquet"), *STUDY[1:], "--time", "time",
          *[arg for flag in flags for arg in ("--window", flag)], "--output", str(tmp_path / "o.csv")])
    expected = libquorl.accumulate(log, **ARGUMENTS, time="time",
                                   window={column: {typed[t]: w for t, w in windows.items()}})
    written = pd.read_csv(tmp_path / "o.csv", index_col=0)
    np.testing.assert_array_equal(written.to_numpy(), expected.connections.to_numpy())


def test_summary_shows_each_units_strongest_connections(capsys):
    main([*STUDY, "--codes", "Question:Summary", "--window", "4", "--top", "2"])
    shown = capsys.readouterr().out
    assert "461 response lines, 6 units" in shown
    assert "Ana: 72 lines in 3 conversations\n  Claim & Evidence  28\n  Question & Claim  27\n" in shown
    assert "Lee: 96 lines in 5 conversations\n  Question & Claim      43\n" in shown


def test_summary_counts_the_connections_that_tie_the_last_one_shown(capsys):
    main([*STUDY, "--window", "4", "--top", "1"])
    shown = capsys.readouterr().out
    assert "Chloe: 70 lines in 3 conversations\n  Claim & Evidence  32\n  (and 1 more at 32)\n" in shown
    assert "Ana: 72 lines in 3 conversations\n  Claim & Evidence  28\nBen" in shown


def test_summary_shows_each_units_strongest_misses_under_its_connections(capsys):
    main([*STUDY, "--codes", "Question:Evidence", "--window", "4", "--top", "1", "--misses"])
    shown = capsys.readouterr().out
    assert ("Ana: 72 lines in 3 conversations\n  Claim & Evidence  28\n"
            "  missed:\n    Question & Claim  48\n") in shown


@pytest.mark.parametrize("flags, words", [
    (["--window", "modality:voice"], "--window: 'modality:voice' is not COLUMN:LEVEL=NUMBER"),
    (["--window", "x"], "--window: 'x' is not a number"),
    (["--window", "modality"],
     "--window: 'modality' is not a number; give one number, or one COLUMN:LEVEL=NUMBER per level"),
    (["--time", "time", "--window", "modality:voice=", "--window", "modality:chat=60"],
     "--window: '' is not a number in 'modality:voice='; give COLUMN:LEVEL=NUMBER"),
    (["--window", "mode:voice=2"], "--window: no column 'mode'"),
    (["--window", "4", "--codes", "Question:Nothing"], "--codes: no column 'Nothing'"),
    (["--window", "4", "--codes", "Summary:Question"], "'Question' comes before 'Summary'"),
    (["--window", "4", "--top", "-1"], "argument --top: expected 0 or more, got -1"),
    (["--window", "4", "--jobs", "1.5"], "argument --jobs: expected a whole number, got '1.5'"),
    (["--window", "4", "--halflife", "2"], "(did you mean --half-life?)"),
    (["--window", "modality=20"], "--window: 'modality=20' is not COLUMN:LEVEL=NUMBER"),
    (["--time", "time", "--window", "00:00:20"],
     "a window in time is a plain number in the time column's units, seconds for date-times"),
    (["--time", "time", "--window", "20s"], "'20s' is not a number; give one number, or one "
     "COLUMN:LEVEL=NUMBER per level, and a window in time is a plain number"),
    (["--time", "time", "--window", "modality:voice=20s", "--window", "modality:chat=60"],
     "'20s' is not a number in 'modality:voice=20s'; give COLUMN:LEVEL=NUMBER, and a window"),
    (["--time", "time", "--window", "modality:voice=20", "--window", "modality:voice=60"],
     "--window: level 'voice' of column 'modality' is given twice"),
    (["--window", "4", "--codes", "question:"], "no column 'question' for the range 'question:'; "
                                                "did you mean 'Question'?"),
    (["--half-life", "2", "--weight", "binary"],
     "--weight: binary weights count a connection once however far back its line lies, so they "
     "would undo --half-life; give another weight (product, sqrt or log1p)"),
    (["--window", "4", "--output", str(SAMPLE)], f"--output: {str(SAMPLE)!r} is the log itself"),
    # accumulate's advice, in flags
    (["--window", "4", "--codes", "Claim"], "two codes, or --ordered or --diagonal"),
    ([], "(--window 4 for the line and the 3 lines before it), or a --half-life instead"),
    (["--window", "4", "--half-life", "2"],
     "--window: not used with --half-life, which weighs every earlier line; leave out --window "
     "or --half-life"),
    (["--time", "time", "--window", "4", "--receiver", "role"], "in --window or --line-weight,"),
    (["--window", "4", "--output", "out.txt"],
     "--output: cannot write 'out.txt'; give a .csv, .parquet or .xlsx"),
    (["--window", "4", "--output", "nodir/out.csv"], "--output: the folder 'nodir' does not exist"),
    (["--window", "4", "--draw", "Ana", "nodir/a.png"], "--draw: the folder 'nodir' does not exist"),
    (["--time", "time", "--window", "modality:voice=20"], "no value for level 'chat'"),
    (["--half-life", "0"], "--half-life: 0.0 is not allowed"),
    (["--window", "4", "--sheet", "Coded"], "sheet: 'Coded' is given, but the log is not an .xlsx"),
])
def test_wrong_flags_exit_with_the_error(capsys, flags, words):
    with pytest.raises(SystemExit) as caught:
        main([*STUDY, *flags])
    assert caught.value.code == 2
    assert words in capsys.readouterr().err


@pytest.mark.parametrize("flags, absent, words", [
    (["--draw", "Lee", "lee.png"], "networkx",
     "--draw: pictures need networkx: pip install 'libquorl[plot]'"),
    (["--draw-difference", "Lee", "Ben", "d.svg"], "matplotlib",
     "--draw-difference: pictures need matplotlib: pip install 'libquorl[plot]'"),
    (["--output", "networks.xlsx"], "openpyxl",
     "--output: writing a workbook needs openpyxl: pip install 'libquorl[excel]'"),
])
def test_a_missing_optional_package_is_named_with_its_extra_before_any_work(
        tmp_path, capsys, monkeypatch, flags, absent, words):
    import libquorl.cli as cli
    find_spec = importlib.util.find_spec
    monkeypatch.setattr(importlib.util, "find_spec",
                        lambda name, *rest: None if name == absent else find_spec(name, *rest))
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(cli, "read_log", lambda *a: pytest.fail("the log was read"))
    with pytest.raises(SystemExit) as caught:
        main([*STUDY, "--window", "4", *flags])
    assert caught.value.code == 2
    assert words in capsys.readouterr().err
    assert not list(tmp_path.iterdir())


def test_a_missing_log_file_is_named_as_the_commands_log(tmp_path, capsys):
    with pytest.raises(SystemExit):
        main([str(tmp_path / "nofile.csv"), *STUDY[1:], "--window", "4"])
    assert "error: log: no file or folder '" in capsys.readouterr().err


# The file's 5th and 12th rows, the header being the 1st; the advice leaves
# out pandas code.
@pytest.mark.parametrize("column, value, flags, words", [
    ("Claim", None, [], "column 'Claim' has a missing or infinite value in rows 5, 12; if an "
                        "empty cell means that the code is absent, fill it with 0, or drop"),
    ("Claim", "yes", [], "('yes' in row 5); give a number in every cell (1 where the code "
                         "applies, 0 where it does not)\n"),
    ("time", 1e6, ["--time", "time"], "row 5 at 1e+06, then row 6 at 26.4 (2 such steps in 1 "
                                      "conversation); sort the lines of each conversation by "
                                      "time, or check"),
])
def test_errors_name_the_rows_of_a_log_file_as_a_spreadsheet_numbers_them(tmp_path, capsys, column,
                                                                          value, flags, words):
    log = pd.read_csv(SAMPLE)
    log[column] = log[column].astype(object)
    log.loc[[3, 10], column] = value
    log.to_csv(tmp_path / "gaps.csv", index=False)
    with pytest.raises(SystemExit):
        main([str(tmp_path / "gaps.csv"), *STUDY[1:], "--window", "4", *flags])
    assert words in capsys.readouterr().err


def test_ranges_of_codes_take_no_column_that_is_not_a_code(tmp_path, capsys):
    log = pd.read_csv(SAMPLE)
    # A separator at the end of every line adds a column without a name or a
    # value; a folder partitioned by conversation gives that column last.
    lines = log.to_csv(index=False).splitlines()
    (tmp_path / "trailing.csv").write_text("\n".join([lines[0] + ",", *(f"{x}," for x in lines[1:])]))
    log.to_parquet(tmp_path / "by_conversation", partition_cols=["conversation"], index=False)
    expected = libquorl.accumulate(log, **ARGUMENTS, window=4).connections
    for data in (tmp_path / "trailing.csv", tmp_path / "by_conversation"):
        out = tmp_path / f"{data.stem}-out.csv"
        assert main([str(data), *STUDY[1:], "--window", "4", "--output", str(out)]) == 0
        written = pd.read_csv(out, index_col=0)
        assert list(written.columns) == list(expected.columns)
        assert np.array_equal(written.to_numpy(), expected.to_numpy())


def test_lines_without_a_unit_are_counted_as_ground_in_the_summary(tmp_path, capsys):
    log = pd.read_csv(SAMPLE)
    log.loc[[0, 5], "speaker"] = None
    log.to_csv(tmp_path / "log.csv", index=False)
    assert main([str(tmp_path / "log.csv"), *STUDY[1:], "--window", "4"]) == 0
    assert "459 response lines, 6 units; strongest connections (weight: binary)\n(2 lines " \
           "without a value in --units count only as ground)\n" in capsys.readouterr().out


def test_a_workbooks_sheet_is_read_by_name(tmp_path, capsys):
    pytest.importorskip("openpyxl", reason="workbooks need openpyxl (pip install libquorl[excel])")
    book = tmp_path / "book.xlsx"
    with pd.ExcelWriter(book) as sheets:
        pd.DataFrame({"note": ["codebook 2"]}).to_excel(sheets, sheet_name="About", index=False)
        pd.read_csv(SAMPLE).to_excel(sheets, sheet_name="Coded lines", index=False)
    flags = [str(book), *STUDY[1:], "--window", "4", "--top", "1"]
    assert main([*flags, "--sheet", "Coded lines"]) == 0
    assert "Ana: 72 lines in 3 conversations\n  Claim & Evidence  28" in capsys.readouterr().out
    with pytest.raises(SystemExit):
        main([*flags, "--sheet", "Lines"])
    assert "'book.xlsx' has no sheet 'Lines'; its sheets are 'About', 'Coded lines'" in capsys.readouterr().err


def test_python_dash_m_and_the_installed_script_run_the_command():
    done = subprocess.run([sys.executable, "-m", "libquorl", *STUDY, "--window", "4", "--top", "1"],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "Ana: 72 lines in 3 conversations\n  Claim & Evidence  28" in done.stdout
    script = Path(sys.executable).parent / "libquorl"
    if not script.exists():
        pytest.skip("the package is not installed in this environment (pip install .)")
    done = subprocess.run([str(script), "--help"], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 and "--window" in done.stdout
    done = subprocess.run([str(script), "--version"], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 and done.stdout == f"libquorl {libquorl.__version__}\n"
    assert libquorl.__version__[0].isdigit()


def test_a_log_written_after_the_flags_is_read_as_the_log(capsys):
    assert main([*STUDY[1:], "--window", "4", "--top", "1", STUDY[0]]) == 0
    assert "Ana: 72 lines in 3 conversations\n  Claim & Evidence  28" in capsys.readouterr().out


def test_a_header_that_names_a_column_twice_is_refused_where_the_name_is_used(tmp_path, capsys):
    """pandas would read the second 'Claim' as 'Claim.1', which a range of
    codes then takes in as a code the file does not name."""
    lines = SAMPLE.read_text().splitlines()
    header = lines[0].replace("Summary", "Claim")
    (tmp_path / "twice.csv").write_text("\n".join([header, *lines[1:]]) + "\n")
    log = [str(tmp_path / "twice.csv"), *STUDY[1:-1]]
    with pytest.raises(SystemExit):
        main([*log, "Question:", "--window", "4"])
    assert "--codes: the log has 2 columns named 'Claim'; rename" in capsys.readouterr().err
    assert main([*log, "Question", "Evidence", "--window", "4"]) == 0


def test_a_workbook_repeats_each_units_values_on_every_row(tmp_path):
    pytest.importorskip("openpyxl", reason="workbooks need openpyxl (pip install libquorl[excel])")
    out = tmp_path / "networks.xlsx"
    assert main([*STUDY, "--units", "speaker", "modality", "--window", "4", "-o", str(out)]) == 0
    written = pd.read_excel(out)
    assert written[["speaker", "modality"]].notna().all().all()
    expected = libquorl.accumulate(SAMPLE, **{**ARGUMENTS, "units": ["speaker", "modality"]}, window=4)
    assert list(zip(written["speaker"], written["modality"])) == list(expected.connections.index)


@pytest.mark.parametrize("output", [
    lambda log: log.parent / "." / log.name,
    lambda log: "~/log.csv",  # quoted, so that the shell did not expand it
    lambda log: log.parent / "link.csv",
    lambda log: log.parent / "hard.csv",
], ids=["dot", "home", "symbolic link", "hard link"])
def test_the_log_is_never_written_over(tmp_path, capsys, monkeypatch, output):
    log = tmp_path / "log.csv"
    log.write_bytes(SAMPLE.read_bytes())
    (tmp_path / "link.csv").symlink_to(log)
    (tmp_path / "hard.csv").hardlink_to(log)
    monkeypatch.setenv("HOME", str(tmp_path))
    with pytest.raises(SystemExit):
        main([str(log), *STUDY[1:], "--window", "4", "--output", str(output(log))])
    assert "is the log itself" in capsys.readouterr().err
    assert log.read_bytes() == SAMPLE.read_bytes()


def test_a_unit_of_several_columns_takes_no_value_of_lines_without_a_unit(tmp_path):
    """A line whose speaker is 1 but whose role is missing makes no unit, so
    its 1 does not clash with the text '1' of another line."""
    log = pd.read_csv(SAMPLE)
    log["speaker"] = log["speaker"].astype(object)
    log.loc[log["speaker"] == "Lee", "speaker"] = "1"
    log.loc[0, ["speaker", "role"]] = [1, None]
    nets = libquorl.accumulate(log, **{**ARGUMENTS, "units": ["speaker", "role"]}, window=4)
    assert ("1", "teacher") in nets.connections.index
