#!/usr/bin/env python3
"""Writes cmake/startup-order.txt: the program's functions that start-up and
signing in run, in the order they first ran.

Release builds lay these functions out together at the front of the program's
code (cmake/StartupOrder.cmake), so that the pages the kernel maps around the
ones start-up touches hold start-up code, not the rest of the program.

The list comes from a build that records every function entered
(BRIGHTLORE_FUNCTION_TRACE). The program is started as measure-startup.py
starts it (its own Xvfb, a fresh home, the stand-in backend), once to create
its database, then once per role: it signs in as the seeded student, teacher
and administrator in turn, idles, and is asked (SIGUSR1) for the functions it
ran. Each role adds what the ones before did not run.

    cmake -S . -B build/profile -G Ninja -DCMAKE_BUILD_TYPE=Release \\
          -DBRIGHTLORE_TESTS=OFF -DBRIGHTLORE_BENCHMARKS=OFF -DBRIGHTLORE_FUNCTION_TRACE=ON
    cmake --build build/profile --target brightlore
    cmake --build build/test-release --target brightlore_standins
    scripts/startup-order.py --build build/profile --standins build/test-release/tests/brightlore_standins \
          --release build/release/src/brightlore build/test-release/src/libbrightlore_core.so

The optimiser copies some functions into specialised clones (".constprop.0",
".isra.0", ".part.0") that the recording build, which keeps every function
whole, does not have; --release names built programs or cores whose clones of
the listed functions are listed after them.

With --check FILE it checks instead that a built program or core (FILE) has
the listed functions it holds at the front of its code (a test of the
Release build).
"""
import argparse
import importlib.util
import os
import re
import shutil
import signal
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CLONE = re.compile(r"(\.(constprop|isra|part)\.[0-9]+)+$")
ROLES = (("student", "student-pass"), ("teacher", "teacher-pass"), ("admin", "admin-pass"))


def measure_startup():
    found = importlib.util.spec_from_file_location("measure_startup", os.path.join(ROOT, "scripts", "measure-startup.py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def functions_of(path):
    """The file's functions: {address: [size, names]}."""
    functions = {}
    listing = subprocess.run(["nm", "-S", "--defined-only", path], check=True, capture_output=True, text=True).stdout
    for line in listing.splitlines():
        parts = line.split()
        if len(parts) in (3, 4) and parts[-2] in "TtWwi":
            size = int(parts[1], 16) if len(parts) == 4 else 0
            functions.setdefault(int(parts[0], 16), [size, []])[1].append(parts[-1])
    return functions


def traced(path, timeout=30.0):
    """(file, offset) of each function the program ran, in order, once the
    program has written its list."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if os.path.exists(path):
            with open(path) as trace:
                lines = trace.read().splitlines()
            if lines and lines[-1] == "end":
                return [(f, int(o, 16)) for f, o in (line.split("\t") for line in lines[:-1])]
        time.sleep(0.2)
    raise SystemExit("the program wrote no function list; was it built with BRIGHTLORE_FUNCTION_TRACE?")


def check(path, listing):
    """Exit status 0 when the functions of the list that the file holds fill
    the front of its code: nearly all of them lie within 1.1 times their own
    size from its first function."""
    with open(listing) as names:
        wanted = {line.strip() for line in names if line.strip() and not line.startswith("#")}
    functions = functions_of(path)
    listed = [(address, size) for address, (size, names) in functions.items() if wanted.intersection(names)]
    if len(listed) < 1000:
        print(f"{path} holds only {len(listed)} of the {len(wanted)} listed functions: is the list stale?")
        return 1
    front = min(functions) + 1.1 * sum(size for _, size in listed)
    ahead = sum(address + size <= front for address, size in listed)
    print(f"{ahead} of the {len(listed)} listed functions {path} holds lie at the front of its code")
    return 0 if ahead >= 0.95 * len(listed) else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "profile"))
    parser.add_argument("--standins", help="the stand-ins program (default: the build's own)")
    parser.add_argument("--idle", type=float, default=4.0, help="seconds idle after signing in")
    parser.add_argument("--output", default=os.path.join(ROOT, "cmake", "startup-order.txt"))
    parser.add_argument("--display", type=int)
    parser.add_argument("--release", nargs="*", default=[], help="Release programs or cores whose clones to add")
    parser.add_argument("--check", metavar="FILE", help="check the layout of a built program or core")
    args = parser.parse_args()
    if args.check:
        sys.exit(check(args.check, args.output))
    ms = measure_startup()
    ms.under_xvfb(args.display)
    program = os.path.abspath(os.path.join(args.build, "src", "brightlore"))
    standins = os.path.abspath(args.standins or os.path.join(args.build, "tests", "brightlore_standins"))
    scratch, env = ms.scratch_home()
    trace = os.path.join(scratch, "functions.txt")
    env["BRIGHTLORE_FUNCTION_TRACE"] = trace
    server, settings = ms.start_standins(os.path.dirname(os.path.dirname(standins)), env)
    env.update({k: v for k, v in settings.items() if k.startswith("BRIGHTLORE_")})
    observer = ms.Observer()
    keyboard = ms.Keyboard()
    order, listed = [], set()
    files = {}
    try:
        # The first start creates the database: not the start users see.
        run = ms.Run(observer, [program], env)
        run.probe_line("welcome page", 120)
        run.stop()
        for user, password in ROLES:
            run = ms.Run(observer, [program], env)
            run.probe_line("welcome page", 120)
            time.sleep(1.0)
            keyboard.sign_in(user, password)
            if run.probe_line("signed in", 60, required=False) is None:
                run.stop()
                raise SystemExit(f"signing in as {user} failed; run again on a quieter machine")
            time.sleep(args.idle)
            if os.path.exists(trace):
                os.remove(trace)
            run.process.send_signal(signal.SIGUSR1)
            ran = traced(trace)
            run.stop()
            added = 0
            for path, offset in ran:
                if not os.path.isabs(path):
                    path = program  # the program itself, as it was started
                if path not in files:
                    files[path] = functions_of(path)
                # One name of each function will do: aliases share its code.
                names = files[path].get(offset, [0, []])[1]
                if names and not listed.intersection(names):
                    listed.add(names[0])
                    order.append(names[0])
                    added += 1
            print(f"{user}: {len(ran)} functions ran, {added} added")
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(scratch, ignore_errors=True)

    clones = {}
    for path in args.release:
        for _, names in functions_of(path).values():
            for name in names:
                base = CLONE.sub("", name)
                if base != name and base in listed:
                    clones.setdefault(base, set()).add(name)
    order = [name for base in order for name in [base] + sorted(clones.get(base, ()))]
    print(f"{sum(map(len, clones.values()))} clones added")
    with open(args.output, "w") as out:
        out.write("# Written by scripts/startup-order.py: the functions start-up and signing in\n"
                  "# run, in the order they first ran (cmake/StartupOrder.cmake).\n")
        out.writelines(name + "\n" for name in order)
    print(f"{len(order)} functions written to {os.path.relpath(args.output, ROOT)}")


if __name__ == "__main__":
    main()
