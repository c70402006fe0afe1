"""``accumulate`` on a dask DataFrame: each partition's conversations are
computed where the partition lies, and only one network row per unit and
conversation travels back to be summed in the same order as in-process."""

from __future__ import annotations

import numpy as np
import pandas as pd

from dataclasses import replace

from ._engine import UnitSums, group_units, run_conversations
from ._input import group_numbers
from .results import Networks
from .study import Silent, Study, networks, plan, prepare

LINE = "_libquorl_line"  # data order across partitions, kept through a regroup
PARTITION = "_libquorl_partition"
LINES = "_libquorl_lines"


def accumulate_dask(ddf, arguments: dict, *, partitioned: bool) -> Networks:
    import dask

    def levels_of(names):
        if not names:
            return {}
        found = dask.compute(*[ddf[name].unique() for name in names])
        return {name: pd.Index(values) for name, values in zip(names, found)}

    study = plan(list(ddf.columns), levels_of, **arguments)
    if study.options.per_line:
        raise ValueError("per_line: not available for a dask DataFrame, whose per-line results "
                         "would be as large as the log; compute them on a pandas DataFrame")
    keys = key_columns(study)
    if not partitioned:
        ddf = ddf.map_partitions(number_lines, meta={**ddf.dtypes.to_dict(), LINE: np.int64})
        ddf = ddf.shuffle(on=study.conversation)
    meta = result_meta(study)
    frame = ddf.map_partitions(partition_networks, study, meta=meta).compute()
    for column in keys:
        frame[column] = frame[column].astype(ddf.dtypes[column])
    check_one_partition(frame, study.conversation)
    if frame.empty:
        raise ValueError(f"units: no line has a value in {study.units!r}; the study has no unit")
    frame = frame.sort_values(study.conversation, kind="stable")
    units, unit_labels = group_numbers(frame, study.units)
    sums = UnitSums(len(unit_labels), study.widths())
    sums.fold(units, {key: frame[value_columns(key, width)].to_numpy()
                      for key, width in study.widths().items()})
    return networks(study, unit_labels, sums.tables,
                    np.bincount(units, weights=frame[LINES].to_numpy(), minlength=len(unit_labels)).astype(np.int64),
                    np.bincount(units, minlength=len(unit_labels)), None)


def key_columns(study: Study) -> list:
    return list(dict.fromkeys([*study.conversation, *study.units]))


def value_columns(key: str, width: int) -> list[str]:
    return [f"{key}/{i}" for i in range(width)]


def result_meta(study: Study) -> pd.DataFrame:
    """The columns of a partition's result: where it came from, the
    conversation and unit, the unit's line count, then every network."""
    columns = {PARTITION: np.int64, **{c: object for c in key_columns(study)}, LINES: np.int64}
    for key, width in study.widths().items():
        columns |= {name: np.float64 for name in value_columns(key, width)}
    return pd.DataFrame({name: pd.Series(dtype=dtype) for name, dtype in columns.items()})


def number_lines(frame: pd.DataFrame, partition_info=None) -> pd.DataFrame:
    """Tags each line with its place in the log, so that a regroup by
    conversation can restore the order of the lines."""
    first = (partition_info or {}).get("number", 0) << 40
    return frame.assign(**{LINE: first + np.arange(len(frame), dtype=np.int64)})


def partition_networks(frame: pd.DataFrame, study: Study, partition_info=None) -> pd.DataFrame:
    """One partition's network rows, one per unit and conversation."""
    meta = result_meta(study)
    if LINE in frame.columns:
        frame = frame.sort_values(LINE, kind="stable").drop(columns=LINE)
    if len(frame) == 0:
        return meta
    prepared = prepare(frame, study)
    grouping = group_units(prepared.lines, len(prepared.unit_labels), None)
    # Each (conversation, unit) pair gets a row of its own: numbered in turn,
    # each the first of its row.
    groups, numbered, start = [], [], 0
    for conversation in grouping.conversations:
        stop = start + len(conversation.units)
        groups.append(conversation)
        numbered.append(replace(conversation, units=np.arange(start, stop),
                                first=np.ones(stop - start, dtype=bool)))
        start = stop
    if not groups:
        return meta
    sums = UnitSums(start, study.widths())
    for _ in run_conversations(study.runner(sums), numbered, prepared.arrays, 1, Silent()):
        pass
    conv_numbers = np.repeat([c.number for c in groups], [len(c.units) for c in groups])
    keys = pd.concat([prepared.conversation_labels[conv_numbers].to_frame(index=False),
                      prepared.unit_labels[np.concatenate([c.units for c in groups])].to_frame(index=False)],
                     axis=1)
    values = {name: column for key, table in sums.tables.items()
              for name, column in zip(value_columns(key, table.shape[1]), table.T)}
    out = keys.loc[:, ~keys.columns.duplicated()].assign(
        **{PARTITION: (partition_info or {}).get("number", 0),
           LINES: np.concatenate([[len(rows) for rows in c.rows] for c in groups])}, **values)
    return out[meta.columns].astype(meta.dtypes.to_dict())


def check_one_partition(frame: pd.DataFrame, names: list) -> None:
    spread = frame.groupby(names, sort=True, observed=True)[PARTITION].nunique()
    split = spread[spread > 1]
    if len(split):
        raise ValueError(f"partitioned: conversation {split.index[0]!r} lies in more than one "
                         "partition; pass partitioned=False to regroup the lines by conversation")
