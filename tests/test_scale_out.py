"""examples/scale_out_dask.py: every unit's networks on a Dask cluster equal the serial run."""
import csv
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("distributed", reason="dask.distributed is not installed "
                                          "(pip install 'dask[distributed]')")

ROOT = Path(__file__).resolve().parent.parent
EXAMPLE = ROOT / "examples" / "scale_out_dask.py"
SAMPLE = ROOT / "data" / "sample_discourse.csv"


@pytest.fixture(scope="module")
def scale_out(load_example):
    return load_example("scale_out_dask")


def sample_units():
    """{"conversation/speaker": number of lines}, counted straight from the CSV."""
    units = {}
    with open(SAMPLE, newline="", encoding="utf-8") as f:
        for line in csv.DictReader(f):
            key = f"{line['conversation']}/{line['speaker']}"
            units[key] = units.get(key, 0) + 1
    return units


@pytest.mark.parametrize("extra", [[], ["--ordered"]])
def test_local_cluster_matches_the_serial_run(extra):
    done = subprocess.run([sys.executable, str(EXAMPLE), "--workers", "2", "--quiet", *extra],
                          cwd=ROOT, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    n_units = len(sample_units())
    assert f"units: {n_units} in 5 conversations" in done.stdout
    assert re.search(r"^speed-up: \d+\.\d+x with 2 workers", done.stdout, re.MULTILINE)
    assert f"check: all {n_units} units equal the serial run exactly" in done.stdout


def test_units_are_the_speakers_of_each_conversation(scale_out):
    conversations, tensor_args, _ = scale_out.read_csv(SAMPLE)
    units = {name: len(rows) for *_, by_unit in conversations for name, rows in by_unit.items()}
    assert units == sample_units()
    for codes, times, lookup, by_unit in conversations:
        assert len(codes) == len(times) == len(lookup)
    tensor, dims = tensor_args[:2]
    assert len(tensor) == np.prod(dims) and dims[-1] == 2


def test_batches_split_the_work_without_losing_a_conversation(scale_out):
    conversations, _, _ = scale_out.read_csv(SAMPLE)
    for n in (1, 2, 3, 10):
        batches = scale_out.batches(conversations, n)
        assert len(batches) == min(n, len(conversations))
        flat = [id(c) for batch in batches for c in batch]
        assert sorted(flat) == sorted(id(c) for c in conversations)


def test_check_reports_every_kind_of_difference(scale_out):
    conversations, tensor_args, _ = scale_out.read_csv(SAMPLE)
    options = dict(ordered=False, weight="binary", misses=True)
    serial = scale_out.run_serial(conversations, tensor_args, options, progress=False)
    assert scale_out.differences(serial, dict(serial)) == []

    names = sorted(serial)
    changed = {unit: dict(arrays) for unit, arrays in serial.items()}
    counts = changed[names[0]]["connection_counts"].copy()
    counts[0] += 1e-12  # exact equality: the slightest change counts
    changed[names[0]]["connection_counts"] = counts
    del changed[names[1]]  # a unit lost on the way
    del changed[names[2]]["miss_counts"]  # an array lost on the way
    assert scale_out.differences(serial, changed) == sorted(names[:3])
