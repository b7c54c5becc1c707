# SPDX-License-Identifier: MIT
"""Times programs by turns, one run of each per round, on the same inputs.

Usage: interleave.py [--fresh] MASTERS WORK ROUNDS OUT.json NAME=PROGRAM... [NAME=sh:COMMAND...]

Before every run the inputs are laid out afresh in WORK from MASTERS/header
and MASTERS/body and flushed to disk (with --fresh they are only written, as
a build step that has just made them leaves them, so that their write-back
may fall into the run), then the clock (CLOCK_MONOTONIC) runs
from the spawn of the program to its exit. The order of the programs turns
by one each round, so that none always follows the same neighbour. On a
noisy machine the ratio of two programs is best taken round by round, from
runs seconds apart, rather than from two series minutes apart.

A shell peer (sh:COMMAND) runs as `sh -c COMMAND`. As with hyperfine, the
start of the shell is not counted: each round also times `sh -c :`, and
that is taken off the peer's time of the same round.
"""
import gc
import json
import os
import shutil
import sys
import time
from pathlib import Path

HEADER = "logo_no_compressed_header.bin"
BODY = "logo_compressed.bin"
SHELL_START = "shell-start"


def lay_out(masters, work, flush):
    for entry in work.iterdir():
        entry.unlink()
    shutil.copyfile(masters / "header", work / HEADER)
    shutil.copyfile(masters / "body", work / BODY)
    if flush:
        # Written back now, not inside the run that comes next.
        os.sync()


def run_once(argv):
    # stdout goes nowhere, as in hyperfine's runs; stderr stays for failures.
    actions = [(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)]
    start = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=actions)
    _, status = os.waitpid(pid, 0)
    elapsed = time.clock_gettime_ns(time.CLOCK_MONOTONIC) - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"interleave: {' '.join(argv)} failed")
    return elapsed / 1e9


def check_result(masters, work, name, thorough):
    """The splice happened: the header file is gone, the result is whole."""
    result = work / BODY
    expected = (masters / "header").stat().st_size + (masters / "body").stat().st_size
    if (work / HEADER).exists() or result.stat().st_size != expected:
        sys.exit(f"interleave: {name} left the wrong files")
    if thorough:
        with open(result, "rb") as got:
            for part in ("header", "body"):
                with open(masters / part, "rb") as want:
                    while chunk := want.read(1 << 20):
                        if got.read(len(chunk)) != chunk:
                            sys.exit(f"interleave: {name} wrote the wrong bytes")


def command_line(given):
    if given.startswith("sh:"):
        return ["/bin/sh", "-c", given[3:]], True
    return [os.path.abspath(given)], False


def main():
    args = sys.argv[1:]
    fresh = bool(args) and args[0] == "--fresh"
    if fresh:
        args = args[1:]
    masters, work = Path(args[0]).resolve(), Path(args[1]).resolve()
    rounds = int(args[2])
    out = Path(args[3]).resolve()
    programs = []
    for arg in args[4:]:
        name, given = arg.split("=", 1)
        programs.append((name, *command_line(given)))
    if any(in_shell for _, _, in_shell in programs):
        programs.append((SHELL_START, ["/bin/sh", "-c", ":"], False))
    work.mkdir(parents=True, exist_ok=True)
    os.chdir(work)
    raw = {name: [] for name, _, _ in programs}
    gc.disable()
    for round_number in range(rounds):
        turn = round_number % len(programs)
        for name, argv, _ in programs[turn:] + programs[:turn]:
            lay_out(masters, work, flush=not fresh)
            raw[name].append(run_once(argv))
            if name != SHELL_START:
                check_result(masters, work, name, thorough=round_number == 0)
    times = {}
    for name, _, in_shell in programs:
        times[name] = raw[name]
        if in_shell:
            times[name] = [t - s for t, s in zip(raw[name], raw[SHELL_START])]
    out.write_text(json.dumps({"rounds": rounds, "times": times}, indent=1))


if __name__ == "__main__":
    main()
