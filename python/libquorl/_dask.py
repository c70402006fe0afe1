"""``accumulate`` on a dask DataFrame: each partition's conversations are
computed where the partition lies, and only one network row per unit and
conversation travels back to be summed in the same order as in-process."""

from __future__ import annotations

import dask
import numpy as np
import pandas as pd

from ._engine import GroupRows, UnitSums, group_units, run_conversations
from ._input import group_numbers, row_list, shown
from .results import Networks
from .study import Silent, Study, networks, plan, prepare

LINE = "_libquorl_line"  # data order across partitions, kept through a regroup
PARTITION = "_libquorl_partition"
LINES = "_libquorl_lines"


def accumulate_dask(ddf, arguments: dict, *, partitioned: bool) -> Networks:
    def levels_of(names):
        """Distinct values per column, reduced on the workers partition by
        partition (no shuffle)."""
        if not names:
            return {}
        found = ddf[names].map_partitions(pd.DataFrame.drop_duplicates).compute()
        return {name: pd.Index(found[name].unique()) for name in names}

    def missing_rows(name):
        """The rows without a value in a column, by partition: each
        partition's index may count its rows from 0 again."""
        found = ddf[[name]].map_partitions(rows_without_value, name,
                                           meta={PARTITION: np.int64, "row": object}).compute()
        return row_list((f"{row!r} of partition {part}"
                         for part, row in zip(found[PARTITION], found["row"])), show=str)

    study = plan(list(ddf.columns), levels_of, **arguments, missing_rows=missing_rows)
    if study.options.per_line:
        raise ValueError("per_line: not available for a dask DataFrame, whose per-line results "
                         "would be as large as the log; compute them on a pandas DataFrame")
    keys = key_columns(study)
    if not partitioned:
        ddf = ddf.map_partitions(number_lines, meta={**ddf.dtypes.to_dict(), LINE: np.int64})
        ddf = ddf.shuffle(on=study.conversation)
    # Each partition's rows come back as they are and are put together here:
    # dask's own concatenation on a worker, then the transfer of its result,
    # took about a sixth of the time of a study on a local cluster.
    parts = dask.compute(*ddf.map_partitions(networks_or_error, study, meta=result_meta(study),
                                             enforce_metadata=False).to_delayed())
    for part in parts:
        if isinstance(part, Exception):
            raise part
    frame = pd.concat(parts, ignore_index=True)
    check_one_partition(frame, study.conversation)
    frame = frame[frame[LINES] > 0].reset_index(drop=True)  # without the rows of ground only
    for column in keys:
        frame[column] = frame[column].astype(label_dtype(ddf[column]))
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
    return result_frame(study, np.zeros(0, dtype=np.int64),
                        pd.DataFrame({c: pd.Series(dtype=object) for c in key_columns(study)}),
                        np.zeros(0, dtype=np.int64),
                        {key: np.zeros((0, width)) for key, width in study.widths().items()})


def result_frame(study: Study, partition, keys: pd.DataFrame, lines, tables: dict) -> pd.DataFrame:
    """Network rows in the columns of ``result_meta``, built in one piece
    (the networks are hundreds of columns)."""
    values = pd.DataFrame(np.hstack(list(tables.values())),
                          columns=[name for key, table in tables.items()
                                   for name in value_columns(key, table.shape[1])])
    keys = keys.loc[:, ~keys.columns.duplicated()].astype(object)
    counts = pd.DataFrame({PARTITION: partition, LINES: lines}, dtype=np.int64)
    return pd.concat([counts[[PARTITION]], keys, counts[[LINES]], values], axis=1)


def rows_without_value(frame: pd.DataFrame, name, partition_info=None) -> pd.DataFrame:
    """A partition's rows without a value in column ``name``, with the
    partition's number."""
    rows = frame.index[frame[name].isna().to_numpy()]
    return pd.DataFrame({PARTITION: np.full(len(rows), (partition_info or {}).get("number", 0)),
                         "row": pd.Series(list(rows), dtype=object)})


def number_lines(frame: pd.DataFrame, partition_info=None) -> pd.DataFrame:
    """Tags each line with its place in the log, so that a regroup by
    conversation can restore the order of the lines."""
    first = (partition_info or {}).get("number", 0) << 40
    return frame.assign(**{LINE: first + np.arange(len(frame), dtype=np.int64)})


def networks_or_error(frame: pd.DataFrame, study: Study, partition_info=None):
    """``partition_networks``, or the error that refuses the partition's
    lines: it travels back as a value and is raised here, so that it is not
    also logged by every worker and shuffle it passes through."""
    try:
        return partition_networks(frame, study, partition_info)
    except (ValueError, TypeError) as error:
        return error


def partition_networks(frame: pd.DataFrame, study: Study, partition_info=None) -> pd.DataFrame:
    """One partition's network rows, one per unit and conversation, and a row
    of no lines (no unit, networks of 0) for each conversation whose lines
    here are only ground, so that every conversation's partitions show."""
    if LINE in frame.columns:
        frame = frame.sort_values(LINE, kind="stable").drop(columns=LINE)
    if len(frame) == 0:
        return result_meta(study)
    prepared = prepare(frame, study)
    grouping = group_units(prepared.lines, len(prepared.unit_labels), None)
    # Each (conversation, unit) pair gets a row of its own, as the module returns it.
    parts = list(run_conversations(study.compute(prepared.arrays), GroupRows(study.widths()), grouping,
                                   prepared.arrays, 1, Silent()))
    blocks = [block for block, _ in parts]
    conversations = np.concatenate([block.conversations for block in blocks] + [[]]).astype(np.intp)
    ground_only = np.setdiff1d(np.arange(len(prepared.conversation_labels)), conversations)
    units = prepared.unit_labels[np.concatenate([block.units for block in blocks] + [[]])
                                 .astype(np.intp)].to_frame(index=False)
    keys = pd.concat([prepared.conversation_labels[np.r_[conversations, ground_only]]
                      .to_frame(index=False),
                      units.reindex(range(len(conversations) + len(ground_only)))], axis=1)
    tables = {key: np.vstack([networks[key] for _, networks in parts]
                             + [np.zeros((len(ground_only), width))])
              for key, width in study.widths().items()}
    lines = np.concatenate([np.diff(block.cuts) for block in blocks]
                           + [np.zeros(len(ground_only), dtype=np.int64)])
    return result_frame(study, np.full(len(lines), (partition_info or {}).get("number", 0)), keys,
                        lines, tables)


def label_dtype(column):
    """The dtype in which a key column's values come back: the column's own,
    except that categories unknown to dask (a placeholder, until computed)
    are those of the values."""
    dtype = column.dtype
    if isinstance(dtype, pd.CategoricalDtype) and not column.cat.known:
        return "category"
    return dtype


def check_one_partition(frame: pd.DataFrame, names: list) -> None:
    spread = frame.groupby(names, sort=True, observed=True)[PARTITION].nunique()
    split = spread[spread > 1]
    if len(split):
        raise ValueError(f"partitioned: conversation {shown(split.index[0])} lies in more than one "
                         "partition; pass partitioned=False to regroup the lines by conversation")
