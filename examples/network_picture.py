#!/usr/bin/env python3
"""Draw one speaker's network of a coded discourse log to a picture.

Usage: python examples/network_picture.py SPEAKER [--out PATH] [--csv CSV] [--ordered] [--top N]

Each speaker's lines are a unit, connecting back within a window of 4 lines
(the line itself and the 3 before it). The picture is a PNG, SVG or PDF by the
suffix of --out; directed networks (--ordered) are drawn with arrows from the
ground code to the response code. Needs matplotlib and networkx
(pip install libquorl[plot]).
"""
import argparse
from pathlib import Path

import pandas as pd

import libquorl
from libquorl.plot import draw_network

SAMPLE = Path(__file__).resolve().parent.parent / "data" / "sample_discourse.csv"
CONTEXT = ["conversation", "line", "time", "speaker", "role", "modality"]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("speaker")
    parser.add_argument("--out", help="picture file (default: network_SPEAKER.png)")
    parser.add_argument("--csv", default=str(SAMPLE), help="coded discourse log")
    parser.add_argument("--ordered", action="store_true", help="directed network")
    parser.add_argument("--top", type=int, help="draw only the TOP strongest connections")
    args = parser.parse_args(argv)
    log = pd.read_csv(args.csv)
    if args.speaker not in set(log["speaker"]):
        parser.error(f"no lines of {args.speaker!r}; speakers: {', '.join(sorted(set(log['speaker'])))}")
    nets = libquorl.accumulate(log, units="speaker", conversation="conversation",
                               codes=[c for c in log.columns if c not in CONTEXT], window=4,
                               ordered=args.ordered)
    out = args.out or f"network_{args.speaker}.png"
    # Unordered networks keep their self-connections in a table of their own.
    selves = None if args.ordered else nets.self_connections.loc[args.speaker]
    kind = "directed connections" if args.ordered else "lines in which two codes connect"
    draw_network(nets.connections.loc[args.speaker], self_connections=selves, top=args.top,
                 title=f"{args.speaker}: {kind} (window of 4 lines)", path=out)
    print(f"wrote {out}")


if __name__ == "__main__":
    main()
