"""accumulate on a dask DataFrame computes on the active client's cluster and
gives the in-process results."""

import pytest

pytest.importorskip("dask.dataframe", reason="dask is not installed (pip install 'dask[distributed]')")
pytest.importorskip("distributed", reason="distributed is not installed (pip install 'dask[distributed]')")

import dask.dataframe as dd  # noqa: E402

import libquorl  # noqa: E402
from study_logs import assert_same_networks, code_names, coded_log  # noqa: E402
from support import under_sanitizer  # noqa: E402

pytestmark = pytest.mark.skipif(under_sanitizer(), reason="worker processes would not load the "
                                                          "sanitizer runtimes")

LOG = coded_log(seed=15, n_conversations=8)
LOG.loc[LOG["conv"] == "c3", "speaker"] = None  # a conversation that is only ground
CODES = code_names(LOG)
BY_MODALITY = dict(units="speaker", conversation="conv", codes=CODES, time="time",
                   window={"modality": {"voice": 20, "chat": 60.5}}, misses=True)


@pytest.fixture(scope="module")
def client():
    from distributed import Client, LocalCluster

    with LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        yield client


# Per-line results stay on the workers.
UNIT_TABLES = ["connections", "self_connections", "misses", "self_misses", "units"]


def assert_same_values(got, expected):
    """Equal unit tables; unit labels read back from Parquet may carry
    another dtype than the in-process frame's."""
    assert_same_networks(got, expected, UNIT_TABLES, check_index_type=False)


def test_parquet_partitioned_by_conversation_gives_the_in_process_networks(client, tmp_path):
    LOG.to_parquet(tmp_path / "log", partition_cols=["conv"])
    ddf = dd.read_parquet(tmp_path / "log")
    assert ddf.npartitions == LOG["conv"].nunique()
    got = libquorl.accumulate(ddf, partitioned=True, **BY_MODALITY)
    assert_same_values(got, libquorl.accumulate(LOG, **BY_MODALITY))


@pytest.mark.parametrize("options", [BY_MODALITY, dict(BY_MODALITY, time=None, window=3, ordered=True)])
def test_lines_spread_over_partitions_are_regrouped_in_their_order(client, tmp_path, options):
    dd.from_pandas(LOG, npartitions=3, sort=False).to_parquet(tmp_path / "log")
    ddf = dd.read_parquet(tmp_path / "log")
    assert_same_values(libquorl.accumulate(ddf, **options), libquorl.accumulate(LOG, **options))
    with pytest.raises(ValueError, match="partitioned: conversation .* more than one partition"):
        libquorl.accumulate(ddf, partitioned=True, **options)


def test_units_of_categories_unknown_to_dask_keep_their_labels(client):
    # As dd.read_csv(..., dtype={"speaker": "category"}) gives them.
    ddf = dd.from_pandas(LOG, npartitions=3, sort=False).astype({"speaker": "category"})
    assert not ddf["speaker"].cat.known
    expected = libquorl.accumulate(LOG.astype({"speaker": "category"}), **BY_MODALITY)
    assert_same_networks(libquorl.accumulate(ddf, **BY_MODALITY), expected, UNIT_TABLES)


def test_a_conversation_whose_first_partition_is_only_ground_is_refused(client):
    log = LOG[LOG["conv"] == "c1"].reset_index(drop=True)
    log.loc[:1, "speaker"] = None
    ddf = dd.concat([dd.from_pandas(log.iloc[:2], npartitions=1),
                     dd.from_pandas(log.iloc[2:], npartitions=1)])
    with pytest.raises(ValueError, match="partitioned: conversation 'c1' lies in more than one"):
        libquorl.accumulate(ddf, partitioned=True, **BY_MODALITY)


def test_per_line_results_stay_in_process():
    with pytest.raises(ValueError, match="per_line: not available for a dask DataFrame"):
        libquorl.accumulate(dd.from_pandas(LOG, npartitions=2), per_line=True, **BY_MODALITY)


def test_missing_levels_are_named_by_partition_and_row(client):
    # Each partition counts its rows from 0, as a frame read from files does.
    log = LOG.reset_index(drop=True)
    log.loc[[3, len(log) - 1], "modality"] = None
    ddf = dd.from_pandas(log, npartitions=2, sort=False).map_partitions(
        lambda part: part.reset_index(drop=True))
    last = len(ddf.get_partition(1)) - 1
    with pytest.raises(ValueError, match=rf"column 'modality' has missing values in rows 3 of "
                                         rf"partition 0, {last} of partition 1; fill them"):
        libquorl.accumulate(ddf, **BY_MODALITY)
