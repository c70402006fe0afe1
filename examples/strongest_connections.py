#!/usr/bin/env python3
"""Print each speaker's strongest code connections in a coded discourse log.

Usage: python examples/strongest_connections.py [CSV] [--draw UNIT PATH]
(default CSV: the bundled sample; --draw also writes UNIT's network as a PNG)

CSV columns: conversation, line, time (seconds), speaker, role, modality, then one 0/1
column per code; rows in order of time within each conversation. Each speaker is a unit:
their lines are its response rows, any earlier line of the same conversation can be
ground, and counts are summed over conversations.
"""
import argparse
import csv
import sys
from pathlib import Path

import numpy as np
import _libquorl

try:
    from tqdm import tqdm
except ImportError:  # progress bars are optional
    def tqdm(iterable, **_):
        return iterable

SAMPLE = Path(__file__).resolve().parent.parent / "data" / "sample_discourse.csv"
CONTEXT = ["conversation", "line", "time", "speaker", "role", "modality"]
WINDOW_SECONDS = {"voice": 20.0, "chat": 60.0}  # speech fades sooner than a chat line
TOP = 5


def read_log(path):
    """Code names, and the lines grouped by conversation in file order."""
    with open(path, newline="", encoding="utf-8") as f:
        reader = csv.DictReader(f)
        code_names = [c for c in reader.fieldnames if c not in CONTEXT]
        conversations = {}
        for line in reader:
            conversations.setdefault(line["conversation"], []).append(line)
    return code_names, conversations


def conversation_arrays(lines, code_names, roles, modalities):
    """Code matrix, times in seconds and context lookup (role, modality)."""
    codes = np.array([[float(line[c]) for c in code_names] for line in lines])
    seconds = np.array([float(line["time"]) for line in lines])
    lookup = np.array([[roles.index(line["role"]), modalities.index(line["modality"])]
                       for line in lines], dtype=np.int32)
    return codes, seconds, lookup


def modality_tensor(roles, modalities):
    """Axes role x modality x (weight, window): weight 1, window by the earlier
    line's modality. The module reads it flat in column-major order (order="F")."""
    tensor = np.ones((len(roles), len(modalities), 2), order="F")
    for m, modality in enumerate(modalities):
        tensor[:, m, 1] = WINDOW_SECONDS.get(modality, 30.0)
    return tensor.ravel(order="F"), list(tensor.shape)


def speaker_counts(conversations, arrays, speaker, tensor, dims, in_seconds, ordered=False):
    """Connection counts of one speaker, summed over conversations."""
    total = 0
    for name, lines in conversations.items():
        rows = [i for i, line in enumerate(lines) if line["speaker"] == speaker]
        codes, seconds, lookup = arrays[name]
        # Line positions as times make the window a number of lines.
        times = seconds if in_seconds else np.arange(len(lines), dtype=np.float64)
        result = _libquorl.accumulate_unit_networks(
            tensor, dims, [], [], [], lookup, rows, codes, times, ordered=ordered, misses=False)
        total = total + result["connection_counts"]
    return total


def main(path=SAMPLE, draw=None):
    code_names, conversations = read_log(path)
    lines = [line for conv in conversations.values() for line in conv]
    roles = sorted({line["role"] for line in lines})
    modalities = sorted({line["modality"] for line in lines})
    arrays = {name: conversation_arrays(conv, code_names, roles, modalities)
              for name, conv in conversations.items()}
    # Unordered layout: the pair {i, j}, i < j, sits at position j*(j-1)/2 + i.
    pairs = [f"{code_names[i]} & {code_names[j]}"
             for j in range(len(code_names)) for i in range(j)]
    # Default tensor [weight 1, window 4] over line positions: a line and the 3
    # lines before it. Then the tensor over role and modality, in seconds.
    runs = [("window of 4 lines", np.array([1.0, 4.0]), [2], False),
            ("voice 20 s, chat 60 s", *modality_tensor(roles, modalities), True)]
    speakers = sorted({line["speaker"] for line in lines})
    if draw and draw[0] not in speakers:
        sys.exit(f"--draw: no lines of {draw[0]!r}; speakers: {', '.join(speakers)}")
    print("Lines in which two codes connect (one in the line, the other in it or in its window)")
    for speaker in tqdm(speakers, desc="speakers", unit="speaker", leave=False, disable=None):
        own = [line for line in lines if line["speaker"] == speaker]
        n_convs = len({line["conversation"] for line in own})
        print(f"\n{speaker} ({own[0]['role']}): {len(own)} lines in {n_convs} conversations")
        print("  " + "".join(f"{title:<32}" for title, *_ in runs).rstrip())
        columns = []
        for _, tensor, dims, in_seconds in runs:
            counts = speaker_counts(conversations, arrays, speaker, tensor, dims, in_seconds)
            top = np.argsort(-counts, kind="stable")[:TOP]
            columns.append([f"{pairs[k]:<26}{counts[k]:4.0f}" for k in top if counts[k] > 0])
        for k in range(max(len(column) for column in columns)):
            cells = [column[k] if k < len(column) else " " * 30 for column in columns]
            print("  " + "  ".join(cells).rstrip())


    if draw:
        from network_picture import draw_network  # needs matplotlib
        speaker, png = draw
        title, tensor, dims, in_seconds = runs[0]
        counts = speaker_counts(conversations, arrays, speaker, tensor, dims, in_seconds)
        draw_network(counts, code_names, png, title=f"{speaker}: {title}")
        print(f"\nwrote {png}")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("csv", nargs="?", default=SAMPLE, help="coded discourse log")
    parser.add_argument("--draw", nargs=2, metavar=("UNIT", "PATH"),
                        help="also draw UNIT's network (window of 4 lines) to the PNG file PATH")
    args = parser.parse_args()
    main(args.csv, args.draw)
