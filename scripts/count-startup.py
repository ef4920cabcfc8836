#!/usr/bin/env python3
"""The work of a start, which a loaded machine does not stretch: CPU time
(all threads, `perf stat -e task-clock`) of Brightlore from exec to the frame
that first shows the welcome page, beside the bare window's up to its first
frame, in interleaved rounds. Instruction counts are read as well where the
machine has the hardware counters (a virtual machine often has none).

Both programs end at that frame (BRIGHTLORE_STARTUP_EXIT), so their
tear-down is not counted. The home, the stand-in backend and the X server are
set up as measure-startup.py sets them up; one unmeasured start of each fills
the caches and creates the database.

    cmake --build build/test-release --target brightlore brightlore_startup_floor brightlore_standins
    scripts/count-startup.py --build build/test-release [--runs 7] [--before DIR]

--before DIR adds a third program to every round: DIR/brightlore with the
libraries beside it (a copy of an earlier build's src folder), so that a
change is measured against what it replaces in the same rounds.
"""
import argparse
import importlib.util
import os
import shutil
import statistics
import subprocess
import sys
import time

# Nothing is left beside the scripts.
sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
_found = importlib.util.spec_from_file_location("measure_startup", os.path.join(HERE, "measure-startup.py"))
measure = importlib.util.module_from_spec(_found)
_found.loader.exec_module(measure)


def count(command, env, label, extra_env=None):
    """(CPU ms, instructions or None, the program's own ms to the frame)."""
    env = dict(env, BRIGHTLORE_STARTUP_EXIT="1", **(extra_env or {}))
    env["BRIGHTLORE_STARTUP_T0"] = str(time.clock_gettime_ns(time.CLOCK_REALTIME))
    result = subprocess.run(["perf", "stat", "-x,", "-e", "task-clock,instructions:u"] + command, env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            text=True, timeout=300)
    cpu = instructions = own = None
    for line in result.stderr.splitlines():
        match = measure.PROBE.match(line)
        if match and match["label"] == label:
            own = float(match["ms"])
        fields = line.split(",")
        if len(fields) > 2 and fields[2].startswith("task-clock"):
            cpu = float(fields[0])
        if len(fields) > 2 and fields[2].startswith("instructions") and fields[0].replace(".", "").isdigit():
            instructions = float(fields[0])
    if cpu is None or own is None:
        raise SystemExit(f"no '{label}' frame from {command[0]}:\n{result.stderr[-2000:]}")
    return cpu, instructions, own


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(measure.ROOT, "build", "test-release"))
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--before", help="a folder holding an earlier brightlore and its libraries")
    parser.add_argument("--display", type=int, help="the Xvfb display number (default: a free one)")
    args = parser.parse_args()
    if not shutil.which("perf"):
        raise SystemExit("perf is missing (package linux-perf)")

    measure.under_xvfb(args.display)
    programs = {"floor": ([os.path.join(args.build, "src", "brightlore_startup_floor")], "bare window", None),
                "app": ([os.path.join(args.build, "src", "brightlore")], "welcome page", None)}
    if args.before:
        before = os.path.abspath(args.before)
        programs["before"] = ([os.path.join(before, "brightlore")], "welcome page", {"LD_LIBRARY_PATH": before})
    for command, _, _ in programs.values():
        if not os.access(command[0], os.X_OK):
            raise SystemExit(f"{command[0]} is missing")

    scratch, env = measure.scratch_home()
    standins, settings = measure.start_standins(os.path.abspath(args.build), env)
    env.update({k: v for k, v in settings.items() if k.startswith("BRIGHTLORE_")})
    names = list(programs)
    rows = []
    try:
        for name in names:
            count(programs[name][0], env, programs[name][1], programs[name][2])
        for i in range(args.runs):
            row = {"load": measure.load()}
            # The order turns every round, so a load that rises or falls
            # through a round weighs on each alike.
            for name in names[i % len(names):] + names[:i % len(names)]:
                row[name] = count(programs[name][0], env, programs[name][1], programs[name][2])
            rows.append(row)
            print(f"round {i + 1} (load {row['load']:.1f}): " + "; ".join(
                f"{name} {row[name][0]:.0f} ms CPU, frame at {row[name][2]:.0f} ms" for name in names), flush=True)
    finally:
        standins.terminate()
        standins.wait()
        shutil.rmtree(scratch, ignore_errors=True)

    def median(name, index):
        values = [row[name][index] for row in rows if row[name][index] is not None]
        return statistics.median(values) if values else None

    loads = [row["load"] for row in rows]
    print(f"load average (1 min) at the rounds' starts: {min(loads):.1f} to {max(loads):.1f} on {os.cpu_count()} cores")
    floor_cpu, floor_own, floor_ins = median("floor", 0), median("floor", 2), median("floor", 1)
    for name in names:
        cpu, ins, own = median(name, 0), median(name, 1), median(name, 2)
        text = (f"median of {len(rows)}, {name}: CPU {cpu:.0f} ms ({cpu / floor_cpu:.2f}x the bare window), "
                f"own frame time {own:.0f} ms ({own / floor_own:.2f}x)")
        if ins is not None and floor_ins:
            text += f", {ins / 1e6:.0f} M instructions ({ins / floor_ins:.2f}x)"
        print(text)


if __name__ == "__main__":
    main()
