"""Times programs by turns, one run of each per round, on the same inputs.

Usage: interleave.py MASTERS WORK ROUNDS OUT.json NAME=PROGRAM...

Before every run the inputs are laid out afresh in WORK from MASTERS/header
and MASTERS/body and flushed to disk, then the clock (CLOCK_MONOTONIC) runs
from the spawn of the program to its exit. The order of the programs turns
by one each round, so that none always follows the same neighbour. On a
noisy machine the ratio of two programs is best taken round by round, from
runs seconds apart, rather than from two series minutes apart.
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


def lay_out(masters, work):
    for entry in work.iterdir():
        entry.unlink()
    shutil.copyfile(masters / "header", work / HEADER)
    shutil.copyfile(masters / "body", work / BODY)
    # Written back now, not inside the run that comes next.
    os.sync()


def run_once(program):
    # stdout goes nowhere, as in hyperfine's runs; stderr stays for failures.
    actions = [(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)]
    start = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
    pid = os.posix_spawn(program, [program], os.environ, file_actions=actions)
    _, status = os.waitpid(pid, 0)
    elapsed = time.clock_gettime_ns(time.CLOCK_MONOTONIC) - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"interleave: {program} failed")
    return elapsed / 1e9


def check_result(masters, work, program, thorough):
    """The splice happened: the header file is gone, the result is whole."""
    result = work / BODY
    expected = (masters / "header").stat().st_size + (masters / "body").stat().st_size
    if (work / HEADER).exists() or result.stat().st_size != expected:
        sys.exit(f"interleave: {program} left the wrong files")
    if thorough:
        with open(result, "rb") as got:
            for part in ("header", "body"):
                with open(masters / part, "rb") as want:
                    while chunk := want.read(1 << 20):
                        if got.read(len(chunk)) != chunk:
                            sys.exit(f"interleave: {program} wrote the wrong bytes")


def main():
    masters, work = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()
    rounds = int(sys.argv[3])
    out = Path(sys.argv[4]).resolve()
    programs = [(name, os.path.abspath(program))
                for name, program in (arg.split("=", 1) for arg in sys.argv[5:])]
    work.mkdir(parents=True, exist_ok=True)
    os.chdir(work)
    times = {name: [] for name, _ in programs}
    gc.disable()
    for round_number in range(rounds):
        turn = round_number % len(programs)
        for name, program in programs[turn:] + programs[:turn]:
            lay_out(masters, work)
            times[name].append(run_once(program))
            check_result(masters, work, program, thorough=round_number == 0)
    out.write_text(json.dumps({"rounds": rounds, "times": times}, indent=1))


if __name__ == "__main__":
    main()
