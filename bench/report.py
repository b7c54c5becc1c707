# SPDX-License-Identifier: MIT
"""Turns bench/run's results into one Markdown table.

Usage: report.py [--page] RESULTS SIZE...

With --page, the table comes as the page bench/last-run.md: when and on what
machine it was measured, and what its columns mean.

Per size and program: hyperfine's median over fresh inputs and its ratios to
the bare durable splice's and the durable shell peer's; the median of the
runs by turns (bench/interleave.py), with the same ratios and the difference
from the bare splice taken round by round; for a dynamically linked program,
its cost over its static twin, round by round too; peak memory.
"""
import datetime
import json
import re
import statistics
import sys
from pathlib import Path

args = sys.argv[1:]
page = bool(args) and args[0] == "--page"
if page:
    args = args[1:]
results = Path(args[0])
sizes = args[1:]

# Rows in this order; a program that a run left out is skipped.
PROGRAMS = [
    ("tool", "tool"),
    ("tool-dynamic", "tool, dynamically linked"),
    ("bare", "bare durable splice"),
    ("bare-dynamic", "bare, dynamically linked"),
    ("durable-shell", "durable shell: cat, sync, mv, rm"),
    ("plain-shell", "plain shell: no sync"),
    ("byte-copy", "one-byte copy (old design)"),
]
STATIC_TWIN = {"tool-dynamic": "tool", "bare-dynamic": "bare"}


def fmt_ms(seconds):
    if seconds is None:
        return "-"
    ms = seconds * 1e3
    return f"{ms:.2f}" if ms < 10 else f"{ms:.1f}" if ms < 100 else f"{ms:.0f}"


def fmt_ratio(value):
    return "-" if value is None else f"{value:.2f}"


def hyperfine_medians(size):
    data = json.loads((results / f"{size}.json").read_text())
    return {r["command"]: r["median"] for r in data["results"]}


def turns(size, kind=""):
    path = results / f"{size}-interleaved{kind}.json"
    return json.loads(path.read_text())["times"] if path.exists() else {}


def paired(times, name, other, combine):
    """The median, over rounds, of combine(name's run, other's run)."""
    if name not in times or other not in times:
        return None
    return statistics.median(combine(a, b) for a, b in zip(times[name], times[other]))


def peak_rss_kib(size, name):
    path = results / f"{size}-{name}.rss"
    if not path.exists():
        return "-"
    match = re.search(r"Maximum resident set size \(kbytes\): (\d+)", path.read_text())
    return match.group(1) if match else "-"


def ratio(a, b):
    return a / b if a and b else None


if page:
    today = datetime.datetime.now(datetime.timezone.utc).date().isoformat()
    print("# The benchmark's last run\n")
    print(f"Written by `bench/run {' '.join(sizes)}` on {today}; run it again to replace this "
          "page (CONTRIBUTING.md says how it measures).\n")
    print("Machine:\n")
    for line in (results / "machine.txt").read_text().splitlines():
        print(f"- {line}")
    print("""
Times are medians in milliseconds. "hyperfine" are hyperfine's runs, each
program's in one block, its inputs written and synced before each run; "by
turns" are bench/interleave.py's rounds, one run of every program per round,
and its ratios and differences are taken round by round, so they hold on a
busy machine where the blocks do not: with "fresh" inputs only written before
each run (as a build step leaves them, up to 64 MiB), and with inputs "on
disk", written and synced. The durable
shell's time leaves out the start of its shell. "Static twin" is the same
program linked statically. Ratios below 1 mean faster than the bare durable
splice (bench/bare_splice.cpp) or the durable shell.
""")
print("| body size | program | hyperfine: median (ms) | ÷ bare | ÷ durable shell "
      "| by turns, fresh: median (ms) | ÷ bare, paired "
      "| by turns, on disk: median (ms) | ÷ bare, paired | ÷ durable shell, paired "
      "| − bare, paired (ms) | − static twin, paired (ms) | peak RSS (KiB) |")
print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
for size in sizes:
    fresh = hyperfine_medians(size)
    by_turns = turns(size)
    fresh_turns = turns(size, "-fresh")
    for name, label in PROGRAMS:
        if name not in fresh and name not in by_turns:
            continue
        median = fresh.get(name)
        turn_times = by_turns.get(name)
        twin = STATIC_TWIN.get(name)
        cells = [
            size,
            label,
            fmt_ms(median),
            fmt_ratio(ratio(median, fresh.get("bare"))),
            fmt_ratio(ratio(median, fresh.get("durable-shell"))),
            fmt_ms(statistics.median(fresh_turns[name]) if name in fresh_turns else None),
            fmt_ratio(paired(fresh_turns, name, "bare", lambda a, b: a / b)),
            fmt_ms(statistics.median(turn_times) if turn_times else None),
            fmt_ratio(paired(by_turns, name, "bare", lambda a, b: a / b)),
            fmt_ratio(paired(by_turns, name, "durable-shell", lambda a, b: a / b)),
            fmt_ms(paired(by_turns, name, "bare", lambda a, b: a - b)),
            fmt_ms(paired(by_turns, name, twin, lambda a, b: a - b) if twin else None),
            peak_rss_kib(size, name),
        ]
        print("| " + " | ".join(cells) + " |")
