#!/usr/bin/env python3
"""Start-up time and idle memory of Brightlore beside a bare Qt Quick window.

The times are taken from outside the programs: this script watches the X
server (XDamage) and times each start from just before its exec to the first
moment its top-level window is mapped and holds drawn pixels that are not one
flat colour, and reads every frame after it. The figure judged is the first
frame that shows the welcome page whole (its fields and buttons drawn, the
keyboard in the user name): once the program's own probe says the page is
up, the frames are followed for 3 s more, and the first frame that already
looked as the page then looks (either look of the blinking caret) is it. It
is set against the bare window's first frame, which is its whole look; the
aim is at most 1.2 times that. The bare window program (brightlore_startup_floor: a Material
ApplicationWindow with a Label, same Qt, same renderer, same fonts) and the
application are started in interleaved rounds (floor, app, app, floor, ...)
in one Xvfb session, and the medians are printed with the load average
beside each round.

The application runs on a fresh temporary home, data and temporary folder
against the project's stand-in backend (tests/support, started here), signs
in as the seeded student by typed keys and idles; its resident and
proportional memory (/proc/PID/smaps_rollup) are then compared with the bare
window's after the same idle time. The programs' own probe lines
(BRIGHTLORE_STARTUP_T0: the first frame as Qt swapped it, and the welcome
page's) are shown beside the observed times for reference.

Both programs share the home's cache folder, where Mesa keeps the machine
code of the shaders it compiled and Qt its linked shader programs. One
unmeasured start of each fills it, so both are measured with a warm cache, as
every start after the first one on a user's machine is; --cold-cache empties
it before every start.

    cmake --build build/test-release --target brightlore brightlore_startup_floor brightlore_standins
    scripts/measure-startup.py --build build/test-release [--runs 9] [--display 57]

Any Release build folder with the tests switched on will do (build/release
as scripts/run.sh configures it has them off).

--required-floor adds a third program to every round,
brightlore_startup_floor_required (build that target too): the bare window
drawn in the application's UI font that, after its first frame, hashes a
password and seals a record with OpenSSL, opens a database in write-ahead
mode with SQLite and sends one request to the stand-in with Qt Network. Its
memory is the part of the application's that any program signing in the same
way holds; the application's idle memory is printed against it as well.
"""
import argparse
import ctypes
import hashlib
import os
import queue
import re
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The welcome page drawn whole, at most this many times the bare window's
# first frame.
WHOLE_AIM = 1.2
PROBE = re.compile(r"^startup (?P<label>[a-z ]+): first frame (?P<ms>[0-9.]+) ms")


class XImage(ctypes.Structure):
    # The leading fields of Xlib's XImage, up to what is read here.
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


class XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("pad", ctypes.c_long * 24)]


class Observer:
    """Watches the X server for the first drawn frame of a new top-level window."""

    CREATE_NOTIFY, DESTROY_NOTIFY, MAP_NOTIFY, CONFIGURE_NOTIFY = 16, 17, 19, 22
    SUBSTRUCTURE_NOTIFY_MASK = 1 << 19
    DAMAGE_REPORT_NON_EMPTY = 3
    Z_PIXMAP = 2

    def __init__(self):
        x11 = self.x11 = ctypes.CDLL("libX11.so.6")
        dmg = self.damage = ctypes.CDLL("libXdamage.so.1")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        x11.XConnectionNumber.argtypes = [ctypes.c_void_p]
        x11.XPending.argtypes = [ctypes.c_void_p]
        x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(XEvent)]
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        x11.XGetImage.restype = ctypes.POINTER(XImage)
        x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                  ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x11.XFree.argtypes = [ctypes.c_void_p]
        x11.XSetErrorHandler.restype = ctypes.c_void_p
        dmg.XDamageQueryExtension.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int),
                                              ctypes.POINTER(ctypes.c_int)]
        dmg.XDamageCreate.restype = ctypes.c_ulong
        dmg.XDamageCreate.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int]
        dmg.XDamageSubtract.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
        dmg.XDamageDestroy.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.display = x11.XOpenDisplay(None)
        if not self.display:
            raise SystemExit("cannot open the X display")
        event_base, error_base = ctypes.c_int(), ctypes.c_int()
        if not dmg.XDamageQueryExtension(self.display, ctypes.byref(event_base), ctypes.byref(error_base)):
            raise SystemExit("the X server has no DAMAGE extension")
        self.damage_notify = event_base.value
        # Windows that go away while they are looked at raise X errors; they
        # are ignored (the default handler would end this script).
        self._handler_type = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
        self._handler = self._handler_type(lambda display, error: 0)
        x11.XSetErrorHandler(self._handler)
        self.root = x11.XDefaultRootWindow(self.display)
        x11.XSelectInput(self.display, self.root, self.SUBSTRUCTURE_NOTIFY_MASK)
        x11.XSync(self.display, 1)

    @staticmethod
    def _ulong(event, index):
        return ctypes.cast(ctypes.byref(event), ctypes.POINTER(ctypes.c_ulong))[index]

    @staticmethod
    def _int_at(event, byte_offset):
        return ctypes.c_int.from_buffer_copy(bytes(event)[byte_offset:byte_offset + 4]).value

    def _digest(self, window, width, height):
        """A digest of the window's pixels, or None when it holds one colour."""
        image = self.x11.XGetImage(self.display, window, 0, 0, width, height, 0x00FFFFFF, self.Z_PIXMAP)
        if not image:
            return None
        img = image.contents
        step = img.bits_per_pixel // 8
        data = ctypes.string_at(img.data, img.bytes_per_line * img.height)
        self.x11.XFree(img.data)
        self.x11.XFree(image)
        if data == data[:step] * (len(data) // step):
            return None
        return hashlib.blake2b(data, digest_size=16).digest()

    @staticmethod
    def _settled(frames, end_ms):
        """Ms of the first frame showing a picture of the settled look: the
        last frame's, and those shown in the last 1.2 s before end_ms (a
        caret blinks once a second)."""
        look = {digest for ms, digest in frames if ms >= end_ms - 1200.0} | {frames[-1][1]}
        return next(ms for ms, digest in frames if digest in look)

    def launch(self, command, env, timeout=60.0, started=None, ready=None, settle=3.0):
        """Starts command; returns (process, ms to map, ms to the first drawn
        frame, ms to the first frame of its settled look).

        started(process) is called as soon as the process exists. With
        ready (a function), the frames go on being read after the first one
        until ready() is true and then for settle seconds more; the settled
        look is every picture shown in the last stretch of that time (a
        blinking caret shows two), and the first frame that showed one of them
        is the one the user first saw the window whole in. Without ready it
        is the first drawn frame."""
        x11 = self.x11
        event = XEvent()
        while x11.XPending(self.display):
            x11.XNextEvent(self.display, ctypes.byref(event))
        t0 = time.monotonic_ns()
        process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, text=True)
        if started:
            started(process)
        windows = {}  # window -> [damage, width, height, mapped]
        mapped_ms = None
        frames = []  # (ms, digest) of every frame read after the first drawn one
        ready_at = None
        fd = x11.XConnectionNumber(self.display)
        end = time.monotonic() + timeout
        try:
            while True:
                if frames and ready_at is None and ready():
                    ready_at = time.monotonic()
                if ready_at is not None and time.monotonic() - ready_at >= settle:
                    return process, mapped_ms, frames[0][0], self._settled(frames, (time.monotonic_ns() - t0) / 1e6)
                if not x11.XPending(self.display):
                    left = end - time.monotonic()
                    if left <= 0 or process.poll() is not None:
                        raise SystemExit(f"no {'settled' if frames else 'drawn'} frame from {command[0]} "
                                         f"(exit code {process.poll()})")
                    select.select([fd], [], [], min(left, 0.05))
                    continue
                x11.XNextEvent(self.display, ctypes.byref(event))
                now = time.monotonic_ns()
                kind = event.type
                # Event layouts (64-bit): type, serial, send_event, display,
                # then the window fields from the fifth long on.
                if kind == self.CREATE_NOTIFY:
                    parent, window = self._ulong(event, 4), self._ulong(event, 5)
                    if parent == self.root:
                        width, height = self._int_at(event, 56), self._int_at(event, 60)
                        damage = self.damage.XDamageCreate(self.display, window, self.DAMAGE_REPORT_NON_EMPTY)
                        windows[window] = [damage, width, height, False]
                        x11.XFlush(self.display)
                elif kind == self.CONFIGURE_NOTIFY:
                    window = self._ulong(event, 5)
                    if window in windows:
                        windows[window][1] = self._int_at(event, 56)
                        windows[window][2] = self._int_at(event, 60)
                elif kind == self.MAP_NOTIFY:
                    window = self._ulong(event, 5)
                    if window in windows:
                        windows[window][3] = True
                        if mapped_ms is None:
                            mapped_ms = (now - t0) / 1e6
                        # Drawn before the damage object existed: seen now.
                        _, width, height, _ = windows[window]
                        digest = self._digest(window, width, height)
                        if digest is not None:
                            if ready is None:
                                return process, mapped_ms, (now - t0) / 1e6, (now - t0) / 1e6
                            frames.append(((now - t0) / 1e6, digest))
                elif kind == self.DESTROY_NOTIFY:
                    windows.pop(self._ulong(event, 5), None)
                elif kind == self.damage_notify:
                    window = self._ulong(event, 4)
                    state = windows.get(window)
                    if state is None:
                        continue
                    self.damage.XDamageSubtract(self.display, state[0], 0, 0)
                    if not state[3]:
                        continue
                    digest = self._digest(window, state[1], state[2])
                    if digest is None or (frames and frames[-1][1] == digest):
                        continue
                    if ready is None:
                        return process, mapped_ms, (now - t0) / 1e6, (now - t0) / 1e6
                    frames.append(((now - t0) / 1e6, digest))
        finally:
            for damage, *_ in windows.values():
                self.damage.XDamageDestroy(self.display, damage)
            x11.XSync(self.display, 1)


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
        names = {"-": "minus", "_": "underscore", ".": "period"}
        code = self.x11.XKeysymToKeycode(self.display, self.x11.XStringToKeysym(names.get(name, name).encode()))
        if not code:
            raise SystemExit(f"no key for {name!r}")
        for down in (1, 0):
            self.xtst.XTestFakeKeyEvent(self.display, code, down, 0)
            self.x11.XFlush(self.display)
            time.sleep(0.03)

    def type(self, text):
        for ch in text:
            self.press(ch)

    def sign_in(self, user, password):
        """Types into the welcome page, whose focus starts in the user name."""
        self.type(user)
        self.press("Tab")
        self.type(password)
        self.press("Return")


class Run:
    """One started program, timed by the observer; its console read on a thread."""

    cold_cache = None  # set by main for --cold-cache

    def __init__(self, observer, command, env, whole_after=None):
        """whole_after: the probe label after which the window's look is
        complete; the frames are followed until it settles (whole_ms)."""
        if Run.cold_cache:
            shutil.rmtree(Run.cold_cache, ignore_errors=True)
        env = dict(env, BRIGHTLORE_STARTUP_T0=str(time.clock_gettime_ns(time.CLOCK_REALTIME)))
        self.lines = queue.Queue()
        self.log = []
        self.probe = {}
        self.seen = set()

        def started(process):
            self.process = process
            threading.Thread(target=self._read, daemon=True).start()

        ready = (lambda: whole_after in self.seen) if whole_after else None
        _, self.mapped_ms, self.drawn_ms, self.whole_ms = observer.launch(command, env, started=started, ready=ready)

    def _read(self):
        for line in self.process.stderr:
            self.log.append(line)
            match = PROBE.match(line)
            if match:
                self.seen.add(match["label"])
                self.lines.put((match["label"], float(match["ms"])))
        self.lines.put(None)

    def probe_line(self, label, timeout, required=True):
        """Milliseconds of the program's own probe line with that label;
        None when it did not come in time and is not required."""
        end = time.monotonic() + timeout
        while label not in self.probe:
            try:
                item = self.lines.get(timeout=max(0.0, end - time.monotonic()))
            except queue.Empty:
                item = None
            if item is None:
                if not required and self.process.poll() is None:
                    return None
                self.stop()
                raise SystemExit(f"no '{label}' line from {self.process.args[0]}:\n" + "".join(self.log[-20:]))
            self.probe.setdefault(item[0], item[1])
        return self.probe[label]

    def memory_mib(self):
        """Resident and proportional size."""
        figures = {}
        with open(f"/proc/{self.process.pid}/smaps_rollup") as rollup:
            for line in rollup:
                parts = line.split()
                if parts and parts[0] in ("Rss:", "Pss:"):
                    figures[parts[0][:-1]] = int(parts[1]) / 1024
        return figures["Rss"], figures["Pss"]

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def load():
    return os.getloadavg()[0]


def start_standins(build, env):
    program = os.path.join(build, "tests", "brightlore_standins")
    if not os.access(program, os.X_OK):
        raise SystemExit(f"{program} is missing; build the target brightlore_standins")
    process = subprocess.Popen([program], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
    settings = {}
    for line in process.stdout:
        if line.startswith("export "):
            name, _, value = line[len("export "):].strip().partition("=")
            settings[name] = value
        if line.startswith("# Accounts"):
            break
    if "BRIGHTLORE_BACKEND_URL" not in settings:
        process.terminate()
        raise SystemExit("the stand-ins printed no backend address")
    return process, settings


def under_xvfb(display):
    """Runs this script again inside Xvfb when there is no display: one X
    session for every start, with a black root, so that a window that has not
    drawn yet reads as one flat colour."""
    if not os.environ.get("DISPLAY"):
        number = ["-n", str(display)] if display is not None else ["-a"]
        os.execvp("xvfb-run", ["xvfb-run"] + number + ["-s", "-screen 0 1600x900x24 -br -nolisten tcp",
                                                         sys.executable] + sys.argv)


def scratch_home():
    """A fresh temporary home, data and temporary folder, and the environment
    that points a program there; returns (folder, environment)."""
    scratch = tempfile.mkdtemp(prefix="brightlore-startup-")
    env = dict(os.environ)
    for name in [n for n in env if n.startswith(("BRIGHTLORE_", "XDG_", "QT_", "MESA_SHADER_CACHE", "OPENAI_"))]:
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
        # No session bus: the key store uses its file key at once.
        "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(scratch, "no-bus"),
    })
    for folder in ("home/Documents", "runtime", "tmp"):
        os.makedirs(os.path.join(scratch, folder), mode=0o700, exist_ok=True)
    return scratch, env


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--runs", type=int, default=9, help="measured starts of each program")
    parser.add_argument("--idle", type=float, default=5.0, help="seconds idle before memory is read")
    parser.add_argument("--display", type=int, help="the Xvfb display number (default: a free one)")
    parser.add_argument("--no-sign-in", action="store_true", help="read the memory on the welcome page")
    parser.add_argument("--required-floor", action="store_true",
                        help="also measure the bare window with the font and libraries signing in needs")
    parser.add_argument("--cold-cache", action="store_true",
                        help="empty the shader caches before every start of either program")
    args = parser.parse_args()

    under_xvfb(args.display)

    floor = [os.path.join(args.build, "src", "brightlore_startup_floor")]
    app = [os.path.join(args.build, "src", "brightlore")]
    required = [os.path.join(args.build, "src", "brightlore_startup_floor_required")] if args.required_floor else None
    for program in (floor[0], app[0]) + ((required[0],) if required else ()):
        if not os.access(program, os.X_OK):
            raise SystemExit(f"{program} is missing; build the targets brightlore and {os.path.basename(program)}")

    scratch, env = scratch_home()
    if args.cold_cache:
        Run.cold_cache = env["XDG_CACHE_HOME"]

    standins, settings = start_standins(os.path.abspath(args.build), env)
    env.update({k: v for k, v in settings.items() if k.startswith("BRIGHTLORE_")})
    observer = Observer()
    keyboard = None if args.no_sign_in else Keyboard()
    rows = []
    try:
        # Unmeasured first starts: the application creates its database, both
        # fill the caches of the new home.
        for command, label in ((floor, "bare window"), (app, "welcome page")) + (
                ((required, "bare window"),) if required else ()):
            run = Run(observer, command, env)
            run.probe_line(label, 120)
            print(f"first start {os.path.basename(command[0])}: {run.drawn_ms:.0f} ms (not counted)")
            run.stop()
        for i in range(args.runs):
            row = {"load": load()}
            # Interleaved, the order turned every round: a load that rises or
            # falls through a round weighs on both alike.
            order = ("floor", "app") if i % 2 == 0 else ("app", "floor")
            if required:
                order = (order[0], "required", order[1]) if i % 2 == 0 else order + ("required",)
            for which in order:
                if which == "floor":
                    run = Run(observer, floor, env, whole_after="bare window")
                    row["floor"] = run.drawn_ms
                    row["floor_whole"] = run.whole_ms
                    row["floor_own"] = run.probe_line("bare window", 60)
                    time.sleep(args.idle)
                    row["floor_rss"], row["floor_pss"] = run.memory_mib()
                elif which == "required":
                    run = Run(observer, required, env)
                    run.probe_line("bare window", 60)
                    time.sleep(args.idle)
                    row["required_rss"], row["required_pss"] = run.memory_mib()
                else:
                    run = Run(observer, app, env, whole_after="welcome page")
                    row["app"] = run.drawn_ms
                    row["app_whole"] = run.whole_ms
                    row["app_own"] = run.probe_line("first frame", 60)
                    row["welcome"] = run.probe_line("welcome page", 60)
                    signed_in = True
                    if keyboard:
                        time.sleep(1.0)
                        # Focus starts in the user name field. A key lost on
                        # a busy machine fails the sign-in: that round's
                        # memory is left out.
                        keyboard.sign_in("student", "student-pass")
                        signed_in = run.probe_line("signed in", 30, required=False) is not None
                    time.sleep(args.idle)
                    row["app_rss"], row["app_pss"] = run.memory_mib() if signed_in else (None, None)
                run.stop()
            row["load_end"] = load()
            rows.append(row)
            memory = (f"resident {row['floor_rss']:.1f} / {row['app_rss']:.1f} MiB, "
                      f"proportional {row['floor_pss']:.1f} / {row['app_pss']:.1f} MiB"
                      if row["app_rss"] is not None else "the sign-in failed, no memory figures")
            if required:
                memory += (f"; with the required parts {row['required_rss']:.1f} MiB resident, "
                           f"{row['required_pss']:.1f} MiB proportional")
            print(f"round {i + 1} (load {row['load']:.1f} -> {row['load_end']:.1f}): "
                  f"bare window {row['floor']:.0f} ms (own probe {row['floor_own']:.0f}), "
                  f"app {row['app']:.0f} ms (own probe {row['app_own']:.0f}; {row['app'] / row['floor']:.2f}x); "
                  f"welcome page whole {row['app_whole']:.0f} ms ({row['app_whole'] / row['floor']:.2f}x the bare "
                  f"window; own probe {row['welcome']:.0f}), bare window settled {row['floor_whole']:.0f} ms; "
                  f"{memory}", flush=True)
    finally:
        standins.terminate()
        standins.wait()
        shutil.rmtree(scratch, ignore_errors=True)

    def median(key):
        # Memory medians over the rounds whose sign-in worked.
        kept = [row for row in rows if row["app_rss"] is not None] if key.endswith(("_rss", "_pss")) else rows
        if not kept:
            raise SystemExit("no round signed in")
        return statistics.median(row[key] for row in kept)

    where = "on the welcome page" if args.no_sign_in else "signed in as a student"
    print("shader caches: " + ("emptied before every start" if args.cold_cache else "warm (filled by the first starts)"))
    loads = [r["load"] for r in rows] + [r["load_end"] for r in rows]
    print(f"load average (1 min) over the rounds: {min(loads):.1f} to {max(loads):.1f} on {os.cpu_count()} cores")
    whole = median('app_whole') / median('floor')
    print(f"median of {len(rows)}: the welcome page drawn whole (outside observer): {median('app_whole'):.0f} ms "
          f"against the bare window's first frame {median('floor'):.0f} ms: {whole:.2f}x (median of the rounds' "
          f"ratios {statistics.median(r['app_whole'] / r['floor'] for r in rows):.2f}x; aim at most "
          f"{WHOLE_AIM:.1f}x: {'met' if whole <= WHOLE_AIM else 'not met'})")
    print(f"median of {len(rows)}: first drawn frame (outside observer): bare window {median('floor'):.0f} ms, "
          f"app {median('app'):.0f} ms ({median('app') / median('floor'):.2f}x; median of the rounds' ratios "
          f"{statistics.median(r['app'] / r['floor'] for r in rows):.2f}x); welcome page (own probe) "
          f"{median('welcome'):.0f} ms")
    signed = sum(row["app_rss"] is not None for row in rows)
    print(f"median of {signed}: idle after {args.idle:.0f} s, app {where}: resident {median('floor_rss'):.1f} / "
          f"{median('app_rss'):.1f} MiB ({median('app_rss') - median('floor_rss'):+.1f} MiB), proportional "
          f"{median('floor_pss'):.1f} / {median('app_pss'):.1f} MiB ({median('app_pss') - median('floor_pss'):+.1f} MiB)")
    if required:
        print(f"median of {signed}: the bare window with the font and libraries signing in needs: resident "
              f"{median('required_rss'):.1f} MiB ({median('required_rss') - median('floor_rss'):+.1f} over the bare "
              f"window; the app {median('app_rss') - median('required_rss'):+.1f} over it), proportional "
              f"{median('required_pss'):.1f} MiB ({median('required_pss') - median('floor_pss'):+.1f}; the app "
              f"{median('app_pss') - median('required_pss'):+.1f})")


if __name__ == "__main__":
    main()
