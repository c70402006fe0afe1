"""examples/scale_out_dask.py: a study on a Dask cluster equals the in-process
run, whose numbers are the module's."""
import subprocess
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from study_logs import SAMPLE, SAMPLE_CODES, module_sums, tensor_cells

pytest.importorskip("distributed", reason="dask.distributed is not installed "
                                          "(pip install 'dask[distributed]')")

ROOT = Path(__file__).resolve().parent.parent
EXAMPLE = ROOT / "examples" / "scale_out_dask.py"


@pytest.fixture(scope="module")
def scale_out(load_example):
    return load_example("scale_out_dask")


def parquet_by_conversation(folder):
    """The sample log as Parquet files, each holding whole conversations."""
    log = pd.read_csv(SAMPLE)
    folder.mkdir()
    for k, names in enumerate([["C1", "C2"], ["C3"], ["C4", "C5"]]):
        log[log["conversation"].isin(names)].to_parquet(folder / f"part.{k}.parquet")
    return folder


@pytest.mark.parametrize("how", ["csv", "parquet"])
def test_local_cluster_matches_the_in_process_run(how, tmp_path):
    if how == "csv":  # two blocks of the file, regrouped by conversation
        args = [SAMPLE, "--blocksize", "8KB", "--ordered"]
    else:
        args = [parquet_by_conversation(tmp_path / "parts"), "--partitioned"]
    done = subprocess.run([sys.executable, str(EXAMPLE), *map(str, args), "--workers", "2"],
                          cwd=ROOT, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    n_units = pd.read_csv(SAMPLE)["speaker"].nunique()
    assert f"units: {n_units}\n" in done.stdout
    assert "2 partitions" in done.stdout if how == "csv" else "3 partitions" in done.stdout
    assert f"check: all {n_units} units equal the in-process run exactly" in done.stdout


def test_the_study_gives_the_module_summed_over_conversations(scale_out):
    log = pd.read_csv(SAMPLE)
    nets = scale_out.study(log, SAMPLE_CODES, ordered=False, jobs=1)
    levels = {"modality": ["voice", "chat"]}
    tensor, dims = tensor_cells(levels, ["modality"],
                                lambda level: {"voice": 20, "chat": 60}[level["modality"]],
                                lambda level: 1.0)
    sums = module_sums(log, units="speaker", conversation="conversation", codes=SAMPLE_CODES,
                       tensor=tensor, dims=dims, lookup_columns=["modality"], levels=levels,
                       time="time", misses=True)
    assert sorted(sums) == list(nets.connections.index)
    for speaker, arrays in sums.items():
        for table, key in [("connections", "connection_counts"), ("misses", "miss_counts"),
                           ("self_connections", "self_connection_counts"),
                           ("self_misses", "self_miss_counts")]:
            assert np.array_equal(getattr(nets, table).loc[speaker].to_numpy(), arrays[key])


def test_check_reports_every_table_that_differs(scale_out):
    log = pd.read_csv(SAMPLE)
    nets = scale_out.study(log, SAMPLE_CODES, ordered=False, jobs=1)
    again = scale_out.study(log, SAMPLE_CODES, ordered=False, jobs=2)
    assert scale_out.differences(nets, again) == []
    again.connections.iloc[0, 0] += 1e-12  # exact equality: the slightest change counts
    again.units = again.units.rename(index={"Lee": "Leo"})  # a unit under another label
    assert scale_out.differences(nets, again) == ["connections", "units"]
