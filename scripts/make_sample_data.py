#!/usr/bin/env python3
"""Generate the bundled sample: a small, synthetic, coded discourse log.

Five small-group conversations, each led by the same teacher with three of
five students, mixing spoken turns and typed chat. Every line carries seven
binary codes (Question, Claim, Evidence, Agreement, Challenge, Planning,
Summary) drawn from probabilities that depend on the speaker's role, on the
codes of the line before and on how far the conversation has got, so that
the usual patterns of a discussion show up: questions draw claims, claims
draw evidence, agreement or a challenge, planning comes early and summaries
late. Nothing in it comes from real people.

The output is fixed by the seed: running the script again gives the same
file byte for byte. Only uniform draws of NumPy's PCG64 generator are used
(their stream is stable across NumPy releases) and every number is written
with a fixed format.

Usage: python scripts/make_sample_data.py [OUTPUT_CSV]
(default: data/sample_discourse.csv in the repository)
"""
import csv
import math
import sys
from pathlib import Path

import numpy as np

SEED = 20240611
DEFAULT_OUTPUT = Path(__file__).resolve().parent.parent / "data" / "sample_discourse.csv"

CODES = ["Question", "Claim", "Evidence", "Agreement", "Challenge", "Planning", "Summary"]
TEACHER = "Lee"
GROUPS = {  # conversation -> the three students taking part
    "C1": ["Ana", "Ben", "Chloe"],
    "C2": ["Dev", "Eve", "Ana"],
    "C3": ["Ben", "Chloe", "Dev"],
    "C4": ["Eve", "Ana", "Ben"],
    "C5": ["Chloe", "Dev", "Eve"],
}

# Chance of each code on a line, by role, before the context adjusts it.
BASE = {
    "teacher": {"Question": 0.45, "Claim": 0.08, "Evidence": 0.05, "Agreement": 0.15,
                "Challenge": 0.10, "Planning": 0.20, "Summary": 0.12},
    "student": {"Question": 0.12, "Claim": 0.30, "Evidence": 0.15, "Agreement": 0.12,
                "Challenge": 0.10, "Planning": 0.08, "Summary": 0.03},
}
# Extra chance of a code on a line when the previous line had another code.
AFTER = {
    "Question": {"Claim": 0.30, "Evidence": 0.10},
    "Claim": {"Evidence": 0.15, "Agreement": 0.12, "Challenge": 0.20, "Question": 0.05},
    "Evidence": {"Agreement": 0.15, "Claim": 0.10},
    "Challenge": {"Evidence": 0.20, "Claim": 0.15},
    "Planning": {"Agreement": 0.15, "Planning": 0.10},
    "Summary": {"Agreement": 0.20, "Planning": 0.10},
}


class Draws:
    """Uniform draws from a seeded generator, with the few shapes we need."""

    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)

    def uniform(self):
        return float(self.rng.random())

    def chance(self, p):
        return self.uniform() < p

    def pick(self, items):
        return items[min(int(self.uniform() * len(items)), len(items) - 1)]

    def exponential(self, mean):
        return -mean * math.log(1.0 - self.uniform())


def code_probabilities(role, previous_codes, progress):
    """Chance of each code on the next line; progress runs from 0 to 1."""
    p = dict(BASE[role])
    for code in previous_codes:
        for follower, extra in AFTER.get(code, {}).items():
            p[follower] += extra
    p["Planning"] += 0.25 * max(0.0, 0.3 - progress) / 0.3   # plans are made early
    p["Summary"] += 0.35 * max(0.0, progress - 0.75) / 0.25  # and wrapped up late
    return p


def draw_codes(draws, p):
    """Draw the codes of one line in a fixed order, with links within the line."""
    present = set()
    for code in CODES:
        q = p[code]
        if code == "Evidence" and "Claim" in present:
            q += 0.25  # a claim is often backed in the same breath
        if code == "Agreement" and "Challenge" in present:
            q *= 0.3   # rarely agree and challenge at once
        if code == "Challenge" and "Agreement" in present:
            q *= 0.3
        if draws.chance(min(max(q, 0.02), 0.9)):
            present.add(code)
    return present


def conversation_lines(draws, conversation, students):
    """The lines of one conversation as dicts, in order of time."""
    n_lines = 80 + int(draws.uniform() * 40)
    time, modality, speaker, codes = 0.0, "voice", None, set()
    lines = []
    for number in range(1, n_lines + 1):
        progress = (number - 1) / (n_lines - 1)
        teacher_share = 0.45 if progress < 0.1 or progress > 0.9 else 0.25
        if speaker != TEACHER and draws.chance(teacher_share):
            speaker = TEACHER
        else:
            speaker = draws.pick([s for s in students if s != speaker])
        role = "teacher" if speaker == TEACHER else "student"
        if number > 1:
            switch = 0.18 if modality == "voice" else 0.35
            if draws.chance(switch):
                modality = "chat" if modality == "voice" else "voice"
            # Spoken turns follow each other quickly, typing takes longer.
            gap = 1.5 + draws.exponential(4.0 if modality == "voice" else 9.0)
            time = round(time + gap, 1)
        codes = draw_codes(draws, code_probabilities(role, codes, progress))
        line = {"conversation": conversation, "line": number, "time": f"{time:.1f}",
                "speaker": speaker, "role": role, "modality": modality}
        line.update({code: int(code in codes) for code in CODES})
        lines.append(line)
    return lines


def main(output=DEFAULT_OUTPUT):
    draws = Draws(SEED)
    output = Path(output)
    output.parent.mkdir(parents=True, exist_ok=True)
    columns = ["conversation", "line", "time", "speaker", "role", "modality"] + CODES
    with open(output, "w", newline="", encoding="utf-8") as f:
        writer = csv.DictWriter(f, fieldnames=columns, lineterminator="\n")
        writer.writeheader()
        for conversation, students in GROUPS.items():
            writer.writerows(conversation_lines(draws, conversation, students))


if __name__ == "__main__":
    main(*sys.argv[1:2])
