"""The bundled sample data and the example that reads it."""
import csv
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
SAMPLE = ROOT / "data" / "sample_discourse.csv"
GENERATOR = ROOT / "scripts" / "make_sample_data.py"
EXAMPLE = ROOT / "examples" / "strongest_connections.py"
PAIR = re.compile(r"(\w+ & \w+) +(\d+)")


def run_example(*args):
    done = subprocess.run([sys.executable, str(EXAMPLE), *map(str, args)], cwd=ROOT,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout


def speaker_tables(output):
    """{speaker header: [[(pair, count), ...] per column]} parsed from the output."""
    tables, columns = {}, None
    for row in output.splitlines():
        if re.match(r"\S+ \(\w+\): \d+ lines", row):
            columns = tables.setdefault(row, [[], []])
        elif columns is not None:
            for match in PAIR.finditer(row):
                column = 0 if match.start() < 34 else 1  # 2 + 30 + 2: second column
                columns[column].append((match.group(1), int(match.group(2))))
    return tables


def test_generator_reproduces_the_committed_sample(tmp_path):
    out = tmp_path / "sample.csv"
    subprocess.run([sys.executable, str(GENERATOR), str(out)], check=True, timeout=120)
    assert out.read_bytes() == SAMPLE.read_bytes()


def test_example_prints_every_speaker_with_named_pairs():
    with open(SAMPLE, newline="") as f:
        reader = csv.DictReader(f)
        code_names = reader.fieldnames[6:]
        lines = list(reader)
    tables = speaker_tables(run_example())

    speakers = {line["speaker"] for line in lines}
    assert {header.split()[0] for header in tables} == speakers
    for header, columns in tables.items():
        n_lines = sum(line["speaker"] == header.split()[0] for line in lines)
        assert f": {n_lines} lines" in header
        for column in columns:
            assert len(column) == 5
            counts = [count for _, count in column]
            assert counts == sorted(counts, reverse=True) and 0 < counts[0] <= n_lines
            for pair, _ in column:
                first, second = pair.split(" & ")
                assert code_names.index(first) < code_names.index(second)


def test_example_counts_a_small_log_of_its_own(tmp_path):
    # In the 4-line window, line 3 reaches back to line 1 and line 4 to line 1
    # (Fact). By seconds, line 3 (t = 45) still reaches the chat line at t = 0
    # (60 s window) but not the spoken line at t = 10 (20 s), and line 4 reaches
    # nothing.
    rows = [
        ["conversation", "line", "time", "speaker", "role", "modality", "Idea", "Fact", "Doubt"],
        ["c", "1", "0", "P", "student", "chat", "1", "1", "0"],
        ["c", "2", "10", "Q", "teacher", "voice", "0", "0", "1"],
        ["c", "3", "45", "P", "student", "voice", "1", "0", "0"],
        ["c", "4", "200", "Q", "teacher", "voice", "0", "0", "1"],
    ]
    path = tmp_path / "log.csv"
    with open(path, "w", newline="") as f:
        csv.writer(f).writerows(rows)

    tables = speaker_tables(run_example(path))
    assert tables == {
        "P (student): 2 lines in 1 conversations": [
            [("Idea & Fact", 2), ("Idea & Doubt", 1)],
            [("Idea & Fact", 2)],
        ],
        "Q (teacher): 2 lines in 1 conversations": [
            [("Idea & Doubt", 2), ("Fact & Doubt", 2)],
            [("Idea & Doubt", 1), ("Fact & Doubt", 1)],
        ],
    }


def test_draw_option_writes_the_speakers_network(tmp_path):
    pytest.importorskip("matplotlib", reason="drawing needs the optional matplotlib")
    png = tmp_path / "lee.png"
    out = run_example("--draw", "Lee", png)
    assert f"wrote {png}" in out
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_draw_option_names_the_speakers_when_the_unit_is_unknown(tmp_path):
    done = subprocess.run([sys.executable, str(EXAMPLE), "--draw", "Nobody", str(tmp_path / "x.png")],
                          cwd=ROOT, capture_output=True, text=True, timeout=300)
    assert done.returncode != 0
    assert "Lee" in done.stderr and not (tmp_path / "x.png").exists()
