"""The bundled sample data and the example that prints its strongest connections."""
import csv
import re
import subprocess
import sys
from pathlib import Path

import pandas as pd

import libquorl
from study_logs import SAMPLE_CODES, module_sums, tensor_cells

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


def test_example_prints_each_speakers_strongest_module_sums():
    log = pd.read_csv(SAMPLE)
    study = dict(units="speaker", conversation="conversation", codes=SAMPLE_CODES, misses=False)
    by_lines = module_sums(log, **study, tensor=[1, 4], dims=[2])
    levels = {"modality": ["voice", "chat"]}
    tensor, dims = tensor_cells(levels, ["modality"],
                                lambda level: {"voice": 20, "chat": 60}[level["modality"]],
                                lambda level: 1.0)
    by_seconds = module_sums(log, **study, tensor=tensor, dims=dims, lookup_columns=["modality"],
                             levels=levels, time="time")
    labels = libquorl.pair_labels(SAMPLE_CODES)
    tables = speaker_tables(run_example())

    assert {header.split()[0] for header in tables} == set(log["speaker"])
    for header, columns in tables.items():
        speaker = header.split()[0]
        assert f": {(log['speaker'] == speaker).sum()} lines" in header
        for column, sums in zip(columns, (by_lines, by_seconds)):
            counts = sums[speaker]["connection_counts"]
            # Strongest first, ties in layout order (a stable sort).
            top = sorted((k for k in range(len(labels)) if counts[k] > 0), key=lambda k: -counts[k])[:5]
            assert column == [(labels[k], int(counts[k])) for k in top]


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
