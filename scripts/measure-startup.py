#!/usr/bin/env python3
"""Start-up time and idle memory of Brightlore beside a bare Qt Quick window.

Starts the bare window program (brightlore_startup_floor) and the application
alternately in one Xvfb session, reads the first-frame lines that both print
when BRIGHTLORE_STARTUP_T0 is set, signs in to the application as the local
administrator by typed keys, and prints the medians. The application runs on a
fresh temporary home, data and temporary folder, removed at the end.

Both programs share that home's cache folder, where Mesa keeps the machine
code of the shaders it compiled and Qt its linked shader programs. By default
one unmeasured start of each fills it, so both are measured with a warm cache,
as every start after the first one on a user's machine is; --cold-cache
empties it before every start of either program (the first start after an
install or a driver update).

    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIGHTLORE_TESTS=OFF
    cmake --build build/release --target brightlore brightlore_startup_floor
    scripts/measure-startup.py [--runs 5] [--build build/release]
"""
import argparse
import ctypes
import os
import queue
import re
import secrets
import shutil
import statistics
import string
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LINE = re.compile(r"^startup (?P<label>[a-z ]+): first frame (?P<ms>[0-9.]+) ms")


class Keyboard:
    """Key presses through the X server's XTEST extension."""

    def __init__(self):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XStringToKeysym.restype = ctypes.c_ulong
        self.x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.display = self.x11.XOpenDisplay(None)
        if not self.display:
            raise SystemExit("cannot open the X display")

    def press(self, name):
        code = self.x11.XKeysymToKeycode(self.display, self.x11.XStringToKeysym(name.encode()))
        if not code:
            raise SystemExit(f"no key for {name!r}")
        for down in (1, 0):
            self.xtst.XTestFakeKeyEvent(self.display, code, down, 0)
            self.x11.XFlush(self.display)
            time.sleep(0.03)

    def type(self, text):
        for ch in text:
            self.press(ch)


class Run:
    """One started program whose console lines are read on a thread."""

    # Set by main for --cold-cache: the cache folder emptied before each start.
    cold_cache = None

    def __init__(self, command, env):
        if Run.cold_cache:
            shutil.rmtree(Run.cold_cache, ignore_errors=True)
        env = dict(env, BRIGHTLORE_STARTUP_T0=str(time.clock_gettime_ns(time.CLOCK_REALTIME)))
        self.process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.log = []
        self.frames = {}
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stderr:
            self.log.append(line)
            match = LINE.match(line)
            if match:
                self.lines.put((match["label"], float(match["ms"])))
        self.lines.put(None)

    def frame(self, label, timeout):
        """Milliseconds from launch to the first frame with that label."""
        end = time.monotonic() + timeout
        while label not in self.frames:
            try:
                item = self.lines.get(timeout=max(0.0, end - time.monotonic()))
            except queue.Empty:
                item = None
            if item is None:
                self.stop()
                raise SystemExit(f"no '{label}' frame from {self.process.args[0]}:\n" + "".join(self.log[-20:]))
            self.frames.setdefault(item[0], item[1])
        return self.frames[label]

    def resident_mib(self):
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
        raise SystemExit("no VmRSS")

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--runs", type=int, default=5, help="measured starts of each program")
    parser.add_argument("--idle", type=float, default=3.0, help="seconds idle before memory is read")
    parser.add_argument("--no-sign-in", action="store_true", help="read the memory on the welcome page")
    parser.add_argument("--cold-cache", action="store_true",
                        help="empty the shader caches before every start of either program")
    args = parser.parse_args()

    if not os.environ.get("DISPLAY"):
        # One Xvfb session for every start.
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1600x900x24", sys.executable] + sys.argv)

    floor = [os.path.join(args.build, "src", "brightlore_startup_floor")]
    app = [os.path.join(args.build, "src", "brightlore")]
    for program in (floor[0], app[0]):
        if not os.access(program, os.X_OK):
            raise SystemExit(f"{program} is missing; build the targets brightlore and brightlore_startup_floor")

    scratch = tempfile.mkdtemp(prefix="brightlore-startup-")
    password = "".join(secrets.choice(string.ascii_lowercase + string.digits) for _ in range(16))
    env = dict(os.environ)
    # MESA_SHADER_CACHE_*: Mesa's cache stays in the temporary home below.
    for name in [n for n in env if n.startswith(("BRIGHTLORE_", "XDG_", "QT_", "MESA_SHADER_CACHE"))]:
        del env[name]
    home = os.path.join(scratch, "home")
    env.update({
        # The documents folder, where the database lives, is below this home.
        "HOME": home,
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "XDG_RUNTIME_DIR": os.path.join(scratch, "runtime"),
        "TMPDIR": os.path.join(scratch, "tmp"),
        "BRIGHTLORE_INITIAL_ADMIN_PASSWORD": password,
        # Nothing answers here, so signing in falls to the local administrator.
        "BRIGHTLORE_BACKEND_URL": "http://127.0.0.1:9",
        # No session bus: the key store uses its file key at once.
        "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(scratch, "no-bus"),
    })
    if args.cold_cache:
        Run.cold_cache = env["XDG_CACHE_HOME"]
    for folder in ("home/Documents", "runtime", "tmp"):
        os.makedirs(os.path.join(scratch, folder), mode=0o700, exist_ok=True)

    keyboard = None if args.no_sign_in else Keyboard()
    results = {"floor": [], "spinner": [], "app": [], "floor_mem": [], "app_mem": []}
    try:
        # Unmeasured first starts: the application creates its database, both
        # fill the caches of the new home.
        for command, label in ((floor, "bare window"), (app, "welcome page")):
            run = Run(command, env)
            first = run.frame(label, 120)
            run.stop()
            print(f"first start {os.path.basename(command[0])}: {first:.0f} ms (not counted)")
        for i in range(args.runs):
            run = Run(floor, env)
            results["floor"].append(run.frame("bare window", 60))
            time.sleep(args.idle)
            results["floor_mem"].append(run.resident_mib())
            run.stop()

            run = Run(app, env)
            results["app"].append(run.frame("welcome page", 60))
            results["spinner"].append(run.frame("spinner", 1))
            if keyboard:
                time.sleep(0.5)
                # Focus starts in the user name field.
                keyboard.type("admin")
                keyboard.press("Tab")
                keyboard.type(password)
                keyboard.press("Return")
                run.frame("signed in", 60)
            time.sleep(args.idle)
            results["app_mem"].append(run.resident_mib())
            run.stop()
            print(f"run {i + 1}: bare window {results['floor'][-1]:.0f} ms {results['floor_mem'][-1]:.1f} MiB, "
                  f"spinner {results['spinner'][-1]:.0f} ms, "
                  f"welcome page {results['app'][-1]:.0f} ms, {results['app_mem'][-1]:.1f} MiB")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    floor_ms, app_ms = statistics.median(results["floor"]), statistics.median(results["app"])
    spinner_ms = statistics.median(results["spinner"])
    floor_mem, app_mem = statistics.median(results["floor_mem"]), statistics.median(results["app_mem"])
    where = "welcome page" if args.no_sign_in else "signed in"
    print("shader caches: " + ("emptied before every start" if args.cold_cache else "warm (filled by the first starts)"))
    print(f"median of {args.runs}: first frame: bare window {floor_ms:.0f} ms, spinner {spinner_ms:.0f} ms "
          f"({spinner_ms / floor_ms:.2f} times), welcome page {app_ms:.0f} ms ({app_ms / floor_ms:.2f} times)")
    print(f"median of {args.runs}: idle resident: bare window {floor_mem:.1f} MiB, app {where} {app_mem:.1f} MiB "
          f"({app_mem - floor_mem:+.1f} MiB)")


if __name__ == "__main__":
    main()
