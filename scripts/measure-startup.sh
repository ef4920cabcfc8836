#!/usr/bin/env bash
# Start-up figures for the README, measured under Xvfb in one run: time from
# exec to the first painted frame of the welcome page, beside a bare Qt Quick
# window of the same style, and resident memory when idle (the application
# after signing in as the administrator). Run it inside
#   xvfb-run -a -s "-screen 0 1600x900x24" scripts/measure-startup.sh [runs]
# after building build/release (targets brightlore and brightlore_startup_floor).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build/release}"
RUNS="${1:-7}"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
export HOME="$WORK/home" XDG_DOCUMENTS_DIR="$WORK/home/Documents"
mkdir -p "$HOME/Documents" "$WORK/tmp"
# Its own temporary folder, so the one-instance lock is not shared with
# anything else running on the machine.
export TMPDIR="$WORK/tmp"
export BRIGHTLORE_INITIAL_ADMIN_PASSWORD=measure-pw BRIGHTLORE_BACKEND_URL=http://127.0.0.1:9

# Starts a program, waits for its report line, prints "<ms> <kB>" and leaves
# it running as $PID.
start_timed() {
    local program="$1" label="$2"
    local log="$WORK/$label.log"
    : > "$log"
    BRIGHTLORE_STARTUP_T0="$(date +%s%N)" "$program" 2> "$log" &
    PID=$!
    for _ in $(seq 600); do
        if grep -q "startup $label:" "$log"; then
            sed -n "s/.*startup $label: first frame \([0-9.]*\) ms, resident \([0-9]*\) kB.*/\1 \2/p" "$log" | head -1
            return
        fi
        sleep 0.05
    done
    echo "no report from $program" >&2; cat "$log" >&2; exit 1
}
stop() { kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

# The first start creates the database and the administrator: not timed.
start_timed "$BUILD/src/brightlore" "welcome page" > /dev/null; stop

: > "$WORK/floor.txt"; : > "$WORK/app.txt"
for _ in $(seq "$RUNS"); do
    start_timed "$BUILD/src/brightlore_startup_floor" "bare window" | cut -d' ' -f1 >> "$WORK/floor.txt"; stop
    start_timed "$BUILD/src/brightlore" "welcome page" | cut -d' ' -f1 >> "$WORK/app.txt"; stop
done
floor=$(median < "$WORK/floor.txt"); app=$(median < "$WORK/app.txt")
echo "exec to first frame, median of $RUNS: bare window $floor ms, welcome page $app ms" \
     "(ratio $(awk -v a="$app" -v f="$floor" 'BEGIN {printf "%.2f", a / f}'))"

# Idle memory: the bare window, and the application signed in.
start_timed "$BUILD/src/brightlore_startup_floor" "bare window" > /dev/null
sleep 5; floor_kb=$(rss_kb "$PID"); stop
start_timed "$BUILD/src/brightlore" "welcome page" > /dev/null
sleep 1
"$ROOT/scripts/xkeys.py" admin "<Tab>" measure-pw "<Return>"
sleep 8; app_kb=$(rss_kb "$PID"); stop
echo "resident memory when idle: bare window $((floor_kb / 1024)) MB," \
     "application signed in $((app_kb / 1024)) MB (+$(((app_kb - floor_kb) / 1024)) MB)"
