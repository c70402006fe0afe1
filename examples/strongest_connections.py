#!/usr/bin/env python3
"""Print each speaker's strongest code connections in a coded discourse log,
side by side for two kinds of window.

Usage: python examples/strongest_connections.py [CSV]
(default: the bundled sample log)

CSV columns: conversation, line, time (seconds), speaker, role, modality
(voice or chat), then one 0/1 column per code; rows in order of time within
each conversation. Each speaker is a unit: their lines are its response lines,
an earlier line of the same conversation is ground while it is within the
window, and the counts are summed over conversations.
"""
import sys
from pathlib import Path

import pandas as pd

import libquorl

SAMPLE = Path(__file__).resolve().parent.parent / "data" / "sample_discourse.csv"
CONTEXT = ["conversation", "line", "time", "speaker", "role", "modality"]
TOP = 5


def studies(log):
    """Every speaker's networks within a window of 4 lines, and with an
    earlier spoken line in reach for 20 s and a chat line for 60 s."""
    study = dict(units="speaker", conversation="conversation",
                 codes=[c for c in log.columns if c not in CONTEXT])
    return {
        "window of 4 lines": libquorl.accumulate(log, **study, window=4),
        "voice 20 s, chat 60 s": libquorl.accumulate(
            log, **study, time="time", window={"modality": {"voice": 20, "chat": 60}}),
    }


def main(path=SAMPLE):
    log = pd.read_csv(path)
    runs = studies(log)
    strongest = [nets.strongest(TOP) for nets in runs.values()]
    roles = log.groupby("speaker")["role"].first()
    print("Lines in which two codes connect (one in the line, the other in it or in its window)")
    for speaker, counts in next(iter(runs.values())).units.iterrows():
        print(f"\n{speaker} ({roles[speaker]}): {counts['lines']} lines in "
              f"{counts['conversations']} conversations")
        print("  " + "".join(f"{title:<32}" for title in runs).rstrip())
        columns = [[f"{pair:<26}{value:4.0f}" for pair, value in
                    top[top.index == speaker].itertuples(index=False)] for top in strongest]
        for k in range(max(map(len, columns))):
            cells = [column[k] if k < len(column) else " " * 30 for column in columns]
            print("  " + "  ".join(cells).rstrip())


if __name__ == "__main__":
    main(*sys.argv[1:2])
