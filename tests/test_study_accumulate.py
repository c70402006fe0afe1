"""libquorl.accumulate gives the module's numbers, labelled, for whole logs."""

import datetime

import numpy as np
import pandas as pd
import pytest
import _libquorl

import libquorl
import libquorl._engine
from study_logs import SAMPLE, SAMPLE_CODES, code_names, coded_log, module_sums, tensor_cells


def assert_sums_equal(nets, sums, *, misses=False):
    """Every unit's row equals the module's sum bit for bit."""
    assert list(nets.connections.index) == sorted(sums)
    for unit, arrays in sums.items():
        pairs = [("connections", "connection_counts"), ("self_connections", "self_connection_counts")]
        if misses:
            pairs += [("misses", "miss_counts"), ("self_misses", "self_miss_counts")]
        for table, key in pairs:
            assert np.array_equal(getattr(nets, table).loc[unit].to_numpy(), arrays[key]), (unit, table)


def test_sample_log_gives_the_documented_strongest_connections():
    by_lines = libquorl.accumulate(SAMPLE, units="speaker", conversation="conversation",
                                   codes=SAMPLE_CODES, window=4)
    by_seconds = libquorl.accumulate(SAMPLE, units="speaker", conversation="conversation",
                                     codes=SAMPLE_CODES, time="time",
                                     window={"modality": {"voice": 20, "chat": 60}})
    ana = by_lines.strongest(5).loc["Ana"]
    assert list(ana["connection"]) == ["Claim & Evidence", "Question & Claim", "Question & Evidence",
                                       "Claim & Agreement", "Evidence & Agreement"]
    assert list(ana["value"]) == [28, 27, 26, 22, 21]
    lee = by_seconds.strongest(5).loc["Lee"]
    assert list(lee["value"]) == [45, 43, 38, 34, 33]
    assert lee["connection"].iloc[0] == "Question & Agreement"
    assert by_lines.units.loc["Lee"].to_dict() == {"lines": 96, "conversations": 5}
    with pytest.raises(ValueError, match="table: expected 'connections' or 'misses'"):
        by_lines.strongest(5, "self_connections")


def test_strongest_ranks_ties_in_layout_order_and_leaves_out_zeros():
    connections = pd.DataFrame([[1, 3, 3, 0], [0, 0, 0, 0], [2, 0, 5, 2]],
                               index=pd.Index(["b", "a", "c"], name="unit"),
                               columns=["A & B", "A & C", "B & C", "A & D"], dtype=float)
    empty = pd.DataFrame(index=connections.index)
    nets = libquorl.Networks(connections, empty, empty, empty, empty, empty)
    ranked = nets.strongest(10)
    assert list(ranked.index) == ["b", "b", "b", "c", "c", "c"]
    assert list(ranked["connection"]) == ["A & C", "B & C", "A & B", "B & C", "A & B", "A & D"]
    assert list(ranked["value"]) == [3, 3, 1, 5, 2, 2]
    assert list(nets.strongest(1)["connection"]) == ["A & C", "B & C"]
    for n, table, words in ((-1, "connections", "0 or more"), (2.5, "connections", "whole"),
                            (3, "misses", "misses=True")):
        with pytest.raises(ValueError, match=words):
            nets.strongest(n, table)


def test_code_names_that_are_numbers_name_every_table_alike():
    log = coded_log(seed=4)
    numbered = log.rename(columns={c: j for j, c in enumerate(code_names(log))})
    nets = libquorl.accumulate(numbered, units="speaker", conversation="conv",
                               codes=list(range(len(code_names(log)))), window=3, misses=True)
    assert nets.codes == ["0", "1", "2", "3", "4"]
    assert list(nets.self_connections.columns) == list(nets.self_misses.columns) == nets.codes
    assert nets.connections.columns[0] == "0 & 1"


def test_results_compare_equal_by_their_tables():
    log = coded_log(seed=4)
    options = dict(units="speaker", conversation="conv", codes=code_names(log), window=3)
    nets = libquorl.accumulate(log, **options)
    assert nets == libquorl.accumulate(log, **options, jobs=2)
    assert nets != libquorl.accumulate(log, **options | dict(window=2))
    assert nets != libquorl.accumulate(log, **options, per_line=True)


@pytest.mark.parametrize("options", [
    dict(),
    dict(ordered=True),
    dict(diagonal=True, weight="sqrt"),
    dict(misses=True, weight="product"),
    dict(ordered=True, misses=True, weight="log1p"),
])
def test_window_in_lines_equals_the_module_summed_over_conversations(options):
    log = coded_log(seed=1)
    codes = code_names(log)
    nets = libquorl.accumulate(log, units="speaker", conversation="conv", codes=codes, window=3,
                               jobs=1, **options)
    module_options = dict(ordered=False, weight="binary", misses=False, diagonal=False) | options
    sums = module_sums(log, units="speaker", conversation="conv", codes=codes, tensor=[1, 3],
                       dims=[2], **module_options)
    assert_sums_equal(nets, sums, misses=module_options["misses"])
    assert list(nets.connections.columns) == libquorl.pair_labels(
        codes, ordered=module_options["ordered"], diagonal=module_options["diagonal"])
    assert list(nets.self_connections.columns) == codes
    counted = log.dropna(subset=["speaker"]).groupby("speaker")
    assert nets.units["lines"].to_dict() == counted.size().to_dict()
    assert nets.units["conversations"].to_dict() == counted["conv"].nunique().to_dict()
    if not module_options["misses"]:
        assert nets.misses.shape == (len(sums), 0) and nets.self_misses.shape == (len(sums), 0)


@pytest.mark.parametrize("jobs", [1, 3])
def test_units_spread_over_many_blocks_sum_in_conversation_order(jobs, monkeypatch):
    monkeypatch.setattr(libquorl._engine, "BLOCK_LINES", 30)
    log = coded_log(seed=6, n_conversations=20)
    codes = code_names(log)
    options = dict(ordered=True, weight="log1p", misses=True, diagonal=False)
    nets = libquorl.accumulate(log, units="speaker", conversation="conv", codes=codes, window=5,
                               per_line=True, jobs=jobs, **options)
    sums = module_sums(log, units="speaker", conversation="conv", codes=codes, tensor=[1, 5],
                       dims=[2], **options)
    assert_sums_equal(nets, sums, misses=True)
    whole = libquorl.accumulate(log, units="speaker", conversation="conv", codes=codes, window=5,
                                per_line=True, **options)
    pd.testing.assert_frame_equal(nets.line_connections, whole.line_connections, check_exact=True)


TOP = 2**64 - 1  # unsigned 64-bit values above the largest signed one


@pytest.mark.parametrize("dtype, speakers, modalities, conversations", [
    # Values farther apart than a narrow integer type can subtract, unsorted.
    (np.int8, {"ann": 100, "bo": -100, "cy": 7, "di": -3, "ed": 0}, {"voice": 9, "chat": -4},
     lambda n: n.astype(np.int16) * -5),
    (np.uint64, {"ann": TOP, "bo": TOP - 200, "cy": TOP - 7, "di": TOP - 3, "ed": 2},
     {"voice": TOP, "chat": TOP - 9}, lambda n: np.uint64(TOP) - n.astype(np.uint64)),
])
def test_whole_number_columns_group_and_level_like_their_names(dtype, speakers, modalities,
                                                                conversations):
    log = coded_log(seed=7).dropna(subset=["speaker"])
    codes = code_names(log)
    numbered = log.assign(speaker=log["speaker"].map(speakers).astype(dtype),
                          conv=conversations(log["conv"].str[1:].astype(int)),
                          modality=log["modality"].map(modalities).astype(dtype))
    arguments = dict(units="speaker", conversation="conv", codes=codes, time="time")
    named = libquorl.accumulate(log, **arguments, window={"modality": {"voice": 20, "chat": 60}})
    got = libquorl.accumulate(numbered, **arguments, window={
        "modality": {modalities["voice"]: 20, modalities["chat"]: 60}})
    expected = named.connections.rename(index=speakers).sort_index()
    assert list(got.connections.index) == list(expected.index)
    assert np.array_equal(got.connections.to_numpy(), expected.to_numpy())


@pytest.mark.parametrize("window, line_weight, receiver, columns", [
    ({"modality": {"voice": 20, "chat": 60}}, 1, None, ["modality"]),
    ({"modality": {"chat": 60, "voice": 20}}, {"role": {"student": 1, "teacher": 3}}, None,
     ["modality", "role"]),
    (pd.Series([20.0, 60.0, 35.5, 90.0], index=pd.MultiIndex.from_product(
        [["voice", "chat"], ["student", "teacher"]], names=["modality", "role"])),
     {"modality": {"voice": 2.5, "chat": 1}}, "role", ["modality", "role"]),
    (pd.Series({"voice": 12.5, "chat": np.inf}).rename_axis("modality"), 1, "modality",
     ["modality"]),
])
def test_windows_and_weights_by_level_equal_the_module_with_its_tensor(window, line_weight,
                                                                       receiver, columns):
    log = coded_log(seed=2)
    codes = code_names(log)
    nets = libquorl.accumulate(log, units="speaker", conversation="conv", codes=codes, time="time",
                               window=window, line_weight=line_weight, receiver=receiver, misses=True)

    def value(given, named):
        if not isinstance(given, (dict, pd.Series)):
            return given
        if isinstance(given, dict):
            (column, levels), = given.items()
            return levels[named[column]]
        key = tuple(named[c] for c in given.index.names)
        return given[key if len(key) > 1 else key[0]]

    levels = {c: sorted(log[c].unique()) for c in columns}  # another level order than the package's
    tensor, dims = tensor_cells(levels, columns, lambda named: value(window, named),
                                lambda named: value(line_weight, named))
    receivers = [columns.index(receiver)] if receiver else []
    sums = module_sums(log, units="speaker", conversation="conv", codes=codes, tensor=tensor,
                       dims=dims, lookup_columns=columns, levels=levels, time="time",
                       dims_receiver=receivers, misses=True)
    assert_sums_equal(nets, sums, misses=True)


@pytest.mark.parametrize("window, line_weight", [(2.5, 1), (12, 0.5), (np.inf, 1), (5, 2)])
def test_one_window_in_time_units_keeps_its_fraction(window, line_weight):
    log = coded_log(seed=3)
    codes = code_names(log)
    nets = libquorl.accumulate(log, units="speaker", conversation="conv", codes=codes, time="time",
                               window=window, line_weight=line_weight)
    # The two-cell tensor truncates; one context level of one cell keeps fractions.
    log = log.assign(one="all")
    tensor, dims = tensor_cells({"one": ["all"]}, ["one"], lambda _: window, lambda _: line_weight)
    sums = module_sums(log, units="speaker", conversation="conv", codes=codes, tensor=tensor,
                       dims=dims, lookup_columns=["one"], levels={"one": ["all"]}, time="time")
    assert_sums_equal(nets, sums)


def test_several_unit_and_conversation_columns_index_by_their_values():
    log = coded_log(seed=4).assign(group=lambda d: d["conv"].str[-1].astype(int) % 2)
    codes = code_names(log)
    nets = libquorl.accumulate(log, units=["role", "speaker"], conversation=["group", "conv"],
                               codes=codes, window=4)
    assert nets.connections.index.names == ["role", "speaker"]
    log = log.assign(unit=log["role"] + "/" + log["speaker"])
    sums = module_sums(log, units="unit", conversation="conv", codes=codes, tensor=[1, 4], dims=[2])
    for unit, arrays in sums.items():
        role, speaker = unit.split("/")
        assert np.array_equal(nets.connections.loc[(role, speaker)].to_numpy(),
                              arrays["connection_counts"])


def test_per_line_results_are_labelled_by_the_rows_of_data():
    log = coded_log(seed=5)
    codes = code_names(log)
    nets = libquorl.accumulate(log, units="speaker", conversation="conv", codes=codes, window=3,
                               per_line=True, diagonal=True)
    answering = log[log["speaker"].notna()]
    assert list(nets.line_connections.index) == list(answering.index)
    assert list(nets.line_connections.columns) == libquorl.pair_labels(codes, diagonal=True)
    for conv, lines in log.groupby("conv"):
        codes_array = np.array(lines[codes], dtype=np.float64)
        rows = np.flatnonzero(lines["speaker"].notna()).tolist()
        result = _libquorl.accumulate_unit_networks(
            np.array([1.0, 3.0]), [2], [], [], [], np.zeros((len(lines), 0), np.int32), rows,
            codes_array, np.arange(len(lines), dtype=np.float64), diagonal=True)
        # Per-line results do not depend on the unit a line belongs to.
        assert np.array_equal(nets.line_connections.loc[lines.index[rows]].to_numpy(),
                              result["row_connection_counts"])


def exponential_by_hand(half_life):
    return lambda distances: 0.5 ** (distances / half_life)


@pytest.mark.parametrize("time", [None, "time"])
def test_decay_weighs_every_earlier_line_of_the_conversation(time):
    log = coded_log(seed=6)
    codes = code_names(log)
    seen = []

    def decay(distances):
        seen.append(distances.copy())
        return 0.5 ** (distances / 3.0)

    nets = libquorl.accumulate(log, units="speaker", conversation="conv", codes=codes, time=time,
                               decay=decay, weight="product", ordered=True, jobs=1)
    builtin = libquorl.accumulate(log, units="speaker", conversation="conv", codes=codes, time=time,
                                  decay=libquorl.exponential(3), weight="product", ordered=True)
    pd.testing.assert_frame_equal(nets.connections, builtin.connections, rtol=1e-14)
    expected = {}
    for conv, lines in sorted(log.groupby("conv"), key=lambda item: item[0]):
        codes_array = np.array(lines[codes], dtype=np.float64)
        stamps = (np.arange(len(lines), dtype=np.float64) if time is None
                  else np.array(lines["time"], dtype=np.float64))
        for unit in lines["speaker"].dropna().unique():
            rows = np.flatnonzero((lines["speaker"] == unit).to_numpy()).tolist()
            for row in rows:  # the distances the decay was handed, line by line
                assert any(np.array_equal(d, stamps[row] - stamps[:row + 1]) for d in seen)
            result = _libquorl.accumulate_unit_with_rows(
                codes_array, rows, lambda row, ground: 0.5 ** ((stamps[row] - stamps[ground]) / 3.0),
                ordered=True)
            expected[unit] = expected.get(unit, 0) + result["networks"]
    for unit, network in expected.items():
        np.testing.assert_allclose(nets.connections.loc[unit].to_numpy(), network, rtol=1e-12)


def read_only_weights(distances):
    weights = 0.5 ** (distances / 3.0)
    weights.flags.writeable = False
    return weights


@pytest.mark.parametrize("decay", [
    lambda d: pd.Series(0.5 ** (d / 3.0)),  # pandas 3 hands out its values read-only
    read_only_weights,
    lambda d: (0.5 ** (d / 3.0)).tolist(),
    lambda d: np.asfortranarray(0.5 ** (d / 3.0))[::-1][::-1],
], ids=["series", "read-only", "list", "reversed-view"])
def test_decay_weights_of_any_array_kind_count_as_the_array(decay):
    log = coded_log(seed=8, n_conversations=3, max_lines=15)
    study = dict(units="speaker", conversation="conv", codes=code_names(log), weight="product",
                 per_line=True, jobs=1)
    nets = libquorl.accumulate(log, **study, decay=decay)
    expected = libquorl.accumulate(log, **study, decay=lambda d: 0.5 ** (d / 3.0))
    assert nets == expected


@pytest.mark.parametrize("weight", ["sqrt", "product"])
def test_a_large_weight_at_distance_zero_leaves_the_earlier_lines_their_weight(weight):
    # Line 0 holds B; line 1 answers with B and C. A power law kept finite at
    # distance 0 weighs the response line 1e18: the earlier line's 1 must
    # not round away next to it.
    log = pd.DataFrame({"conv": 1, "speaker": ["ann", "bo"], "A": [0, 0], "B": [1, 1], "C": [0, 1]})
    study = dict(units="speaker", conversation="conv", codes=["A", "B", "C"], weight=weight,
                 per_line=True, jobs=1)
    nets = libquorl.accumulate(log, **study, decay=lambda d: (d + 1e-9) ** -2.0)
    # B & C: ground B (weight 1 - 2e-9), response B and C.
    assert nets.line_connections.loc[1].tolist() == pytest.approx([0.0, 0.0, 2.0], rel=1e-8)
    assert nets.self_connections.loc["bo", "B"] == pytest.approx(1.0, rel=1e-8)


def test_decay_with_a_weight_model_weighs_each_line_first():
    log = coded_log(seed=7)
    study = dict(units="speaker", conversation="conv", codes=code_names(log),
                 decay=libquorl.exponential(2))
    raw = libquorl.accumulate(log, **study, weight="product", per_line=True)
    rooted = libquorl.accumulate(log, **study, weight="sqrt")
    lines = raw.line_connections
    summed = np.sqrt(lines).groupby(log.loc[lines.index, "speaker"]).sum()
    pd.testing.assert_frame_equal(rooted.connections, summed, check_names=False, rtol=1e-12)
    # Binary weights would count a line once however little it weighs:
    # a decay keeps its weights by default.
    assert libquorl.accumulate(log, **study) == libquorl.accumulate(log, **study, weight="product")


def nullable(column):
    return column.astype("Int64")


def categorical(column):
    return column.astype("category")


def read_only(column):
    values = column.to_numpy(dtype=np.float64).copy()
    values.flags.writeable = False
    return pd.Series(values, index=column.index)


def strided(column):
    wide = np.repeat(column.to_numpy(dtype=np.float64)[:, None], 3, axis=1)
    return pd.Series(wide[:, 1], index=column.index)


@pytest.mark.parametrize("convert", [nullable, categorical, read_only, strided,
                                     lambda c: c.astype(bool), lambda c: c.astype("boolean"),
                                     lambda c: c.astype("float32"),
                                     # numbers as text: whole (read by Arrow), as objects, decimal
                                     lambda c: c.astype(int).astype(str),
                                     lambda c: c.astype(int).astype(str).astype(object),
                                     lambda c: c.astype(str)])
def test_code_columns_of_any_numeric_kind_give_the_same_networks(convert):
    log = coded_log(seed=8)
    codes = code_names(log)
    expected = libquorl.accumulate(log, units="speaker", conversation="conv", codes=codes, window=3)
    converted = log.assign(**{c: convert(log[c]) for c in codes})
    got = libquorl.accumulate(converted, units="speaker", conversation="conv", codes=codes, window=3)
    pd.testing.assert_frame_equal(got.connections, expected.connections, check_exact=True)


@pytest.mark.parametrize("order", [
    lambda codes: codes,                       # the float block's rows in order: one 2-D view
    lambda codes: codes[::2] + codes[1::2],    # not evenly spaced: column by column
    lambda codes: codes[::-1],                 # reversed
    lambda codes: codes[1::2],                 # every other row of the block
])
def test_float_code_columns_gather_like_any_other(order):
    log = coded_log(seed=9, n_codes=6)
    codes = order(code_names(log))
    expected = libquorl.accumulate(log, units="speaker", conversation="conv", codes=codes,
                                   window=3, per_line=True)
    # Built from a dict, pandas keeps the float columns in one 2-D block,
    # with a float column that is not a code between them.
    floats = pd.DataFrame({"conv": log["conv"], "speaker": log["speaker"], "other": np.nan,
                           **{c: log[c].astype(float) for c in code_names(log)}}, index=log.index)
    got = libquorl.accumulate(floats, units="speaker", conversation="conv", codes=codes,
                              window=3, per_line=True)
    pd.testing.assert_frame_equal(got.connections, expected.connections, check_exact=True)
    pd.testing.assert_frame_equal(got.line_connections, expected.line_connections, check_exact=True)


def test_files_and_context_kinds_are_read_as_the_data_frame(tmp_path):
    log = coded_log(seed=9)
    codes = code_names(log)
    options = dict(units="speaker", conversation="conv", codes=codes, time="time",
                   window={"modality": {"voice": 20, "chat": 60}})
    expected = libquorl.accumulate(log.reset_index(drop=True), **options)
    log.to_csv(tmp_path / "log.csv", index=False)
    # As spreadsheets write them where the comma is the decimal mark, and
    # separated by tabs.
    log.to_csv(tmp_path / "semicolons.csv", sep=";", decimal=",", index=False)
    log.to_csv(tmp_path / "tabs.tsv", sep="\t", index=False)
    log.to_parquet(tmp_path / "log.parquet", index=False)
    # A folder of Parquet files, one per conversation, as Dask and Spark write them.
    log.to_parquet(tmp_path / "by_conversation", partition_cols=["conv"], index=False)
    # Numbered parts that split conversations, each numbering its rows from 0,
    # as Dask writes them: part.10 follows part.9, not part.1.
    (tmp_path / "parts").mkdir()
    cuts = np.linspace(0, len(log), 13).astype(int)
    for k, (a, b) in enumerate(zip(cuts, cuts[1:])):
        log.iloc[a:b].reset_index(drop=True).to_parquet(tmp_path / "parts" / f"part.{k}.parquet")
    # A separator at the end of every line, as some programs write.
    lines = log.to_csv(index=False).splitlines()
    (tmp_path / "trailing.csv").write_text("\n".join([lines[0], *(f"{x}," for x in lines[1:])]))
    categorical = log.reset_index(drop=True).astype({"modality": "category", "speaker": "category"})
    for data in (tmp_path / "log.csv", tmp_path / "semicolons.csv", tmp_path / "tabs.tsv",
                 str(tmp_path / "log.parquet"), tmp_path / "by_conversation",
                 tmp_path / "parts", tmp_path / "trailing.csv", categorical):
        got = libquorl.accumulate(data, **options)
        assert list(got.connections.index) == list(expected.connections.index)
        assert np.array_equal(got.connections.to_numpy(), expected.connections.to_numpy())


def test_whole_numbers_with_empty_cells_are_read_from_a_file_as_whole_numbers(tmp_path):
    # pandas reads such a column as floats, which would make participant 101
    # the unit 101.0.
    log = coded_log(seed=9).reset_index(drop=True)
    ids = {name: 101 + k for k, name in enumerate(sorted(log["speaker"].dropna().unique()))}
    log["speaker"] = log["speaker"].map(ids).astype("Int64")
    log.loc[2, "speaker"] = pd.NA
    log.to_csv(tmp_path / "log.csv", index=False)
    options = dict(units="speaker", conversation="conv", codes=code_names(log), window=3)
    got = libquorl.accumulate(tmp_path / "log.csv", **options)
    assert got.connections.index.tolist() == sorted(ids.values())
    pd.testing.assert_frame_equal(got.connections, libquorl.accumulate(log, **options).connections)


def test_a_workbook_is_read_with_its_clock_times(tmp_path):
    pytest.importorskip("openpyxl", reason="workbooks need openpyxl (pip install libquorl[excel])")
    log = coded_log(seed=9).reset_index(drop=True)
    options = dict(units="speaker", conversation="conv", codes=code_names(log), time="time",
                   window={"modality": {"voice": 20, "chat": 60}})
    expected = libquorl.accumulate(log, **options)
    # Times as a spreadsheet holds them in cells formatted as clock times.
    clock = (pd.Timestamp("2000-01-01") + pd.to_timedelta(log["time"], unit="s")).dt.time
    log.assign(time=clock).to_excel(tmp_path / "log.xlsx", index=False)
    got = libquorl.accumulate(tmp_path / "log.xlsx", **options)
    pd.testing.assert_frame_equal(got.connections, expected.connections, rtol=1e-12)


def test_date_times_count_in_seconds():
    log = coded_log(seed=10)
    codes = code_names(log)
    # Each conversation starts at its own hour, so that seconds since the
    # earliest stamp of the log would round differently.
    start = pd.Timestamp("2026-01-05 09:00", tz="Europe/Paris") + pd.to_timedelta(
        log["conv"].str[1:].astype(int), unit="h")
    stamped = log.assign(time=start + pd.to_timedelta(log["time"], unit="s"))
    durations = log.assign(time=pd.to_timedelta(log["time"], unit="s"))
    # As a CSV file gives them: ISO 8601 text with its UTC offset, and clock
    # durations ("00:00:05.300000").
    as_text = [frame.assign(time=frame["time"].astype(str)) for frame in (stamped, durations)]
    clock = durations["time"].dt.components
    as_text.append(log.assign(time=[f"{h:02d}:{m:02d}:{s:02d}.{ms:03d}{us:03d}{ns:03d}" for h, m, s, ms, us, ns
                                    in zip(clock.hours, clock.minutes, clock.seconds, clock.milliseconds,
                                           clock.microseconds, clock.nanoseconds)]))
    # With decimal commas, as spreadsheets write them where the comma is the
    # decimal mark; as categories; and as Arrow's durations.
    as_text += [frame.assign(time=frame["time"].str.replace(".", ",", regex=False))
                for frame in (as_text[0], as_text[-1])]
    as_text += [as_text[-1].astype({"time": "category"}),
                durations.astype({"time": "duration[ns][pyarrow]"})]
    arguments = dict(units="speaker", conversation="conv", codes=codes, time="time")
    # Windows and half-lives in seconds, or as durations.
    by_level = {"modality": {"voice": 9.5, "chat": 21}}
    as_durations = {"modality": {level: pd.Timedelta(seconds=s)
                                 for level, s in by_level["modality"].items()}}
    for options, in_durations in (
            (dict(window=15.3), dict(window=datetime.timedelta(seconds=15.3))),
            (dict(window=by_level), dict(window=as_durations)),
            (dict(decay=libquorl.exponential(7.1), weight="product"),
             dict(decay=libquorl.exponential(np.timedelta64(7100, "ms")), weight="product"))):
        by_seconds = libquorl.accumulate(log, **arguments, **options)
        for data in (stamped, durations, *as_text):
            for given in (options, in_durations):
                got = libquorl.accumulate(data, **arguments, **given)
                pd.testing.assert_frame_equal(got.connections, by_seconds.connections, rtol=1e-12)


@pytest.mark.parametrize("to_stamps", [
    lambda tenths: tenths + 2**53 + 1,
    lambda tenths: tenths + 1_700_000_000_000_000_000,  # epoch nanoseconds
    lambda tenths: tenths + np.int64(-2**63),
    lambda tenths: tenths.astype(np.uint64) + np.uint64(2**64 - 10**6),
    lambda tenths: pd.array(tenths + 2**60, dtype="Int64"),
    lambda tenths: pd.Series(tenths + 2**60).astype("int64[pyarrow]").array,
], ids=["past 2**53", "epoch ns", "lowest int64", "highest uint64", "nullable", "arrow"])
def test_whole_number_stamps_count_exactly_however_large(to_stamps):
    """float64 holds whole numbers exactly only up to 2**53: beyond, stamps a
    tenth apart would round together and fall into one another's windows."""
    log = coded_log(seed=12)
    tenths = np.round(log["time"].to_numpy() * 10).astype(np.int64)
    arguments = dict(units="speaker", conversation="conv", codes=code_names(log), time="time",
                     per_line=True)
    for options in (dict(window=37), dict(decay=libquorl.exponential(25), weight="product")):
        expected = libquorl.accumulate(log.assign(time=tenths), **arguments, **options)
        got = libquorl.accumulate(log.assign(time=to_stamps(tenths)), **arguments, **options)
        assert got == expected
