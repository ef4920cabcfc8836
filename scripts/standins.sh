#!/usr/bin/env bash
# Development tool: starts the stand-in backend and model provider of
# tests/support on 127.0.0.1, seeded with an administrator, a teacher, a
# student and a small course, and prints the settings (environment lines)
# that point the application at them. Serves until Ctrl+C.
#
#   scripts/standins.sh [--sound] [--build DIR] [--backend-port PORT]
#                       [--provider-port PORT] [--transcript TEXT]
#                       [--transcription-delay MS]
#
# --sound                also starts scripts/virtual-sound.sh (a private
#                        PulseAudio with a virtual speaker and microphone) when
#                        it exists, and prints its environment with the rest.
# --build                the build folder to build the program in (default
#                        build/release, where scripts/run.sh builds; it is
#                        configured as there when it is not yet).
# --backend-port         the backend's port (default: a free one).
# --provider-port        the model provider's port (default: a free one).
# --transcript           what every dictation is transcribed as.
# --transcription-delay  milliseconds a transcription takes (default 800).
#
# In another shell: eval "$(grep '^export ' FILE)" with the printed lines
# saved to FILE, then start build/release/src/brightlore.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build/release"
SOUND=0
PASS=()
while [ $# -gt 0 ]; do
  case "$1" in
    --sound) SOUND=1 ;;
    --build|--backend-port|--provider-port|--transcript|--transcription-delay)
      [ $# -ge 2 ] || { echo "$1 needs a value" >&2; exit 2; }
      if [ "$1" = --build ]; then BUILD="$2"; else PASS+=("$1" "$2"); fi
      shift ;;
    -h|--help) sed -n '2,25p' "$0"; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done

# A folder not configured yet is configured as scripts/run.sh configures it;
# one configured without the tests and the benchmarks (which bring the
# program) gets the tests switched on.
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIGHTLORE_TESTS=OFF >&2
else
  # Read whole: a reader that stops at the first match would fail the pipe.
  targets="$(cmake --build "$BUILD" --target help 2>/dev/null || true)"
  case "$targets" in
    *brightlore_standins*) ;;
    *) cmake -S "$ROOT" -B "$BUILD" -DBRIGHTLORE_TESTS=ON >&2 ;;
  esac
fi
# BRIGHTLORE_DRY_RUN=1 (scripts/readme-commands.sh --check): configure, check
# the build's plan, start nothing.
if [ "${BRIGHTLORE_DRY_RUN:-0}" = 1 ]; then
  exec cmake --build "$BUILD" --target brightlore_standins -- -n >/dev/null
fi
cmake --build "$BUILD" --target brightlore_standins >&2
# BRIGHTLORE_BUILD_ONLY=1 (scripts/readme-commands.sh): built, not started.
[ "${BRIGHTLORE_BUILD_ONLY:-0}" = 1 ] && exit 0

if [ "$SOUND" = 1 ]; then
  if [ -x "$ROOT/scripts/virtual-sound.sh" ]; then
    # Its output is environment lines; they reach this shell and the printout.
    SOUND_ENV="$("$ROOT/scripts/virtual-sound.sh" start)"
    echo "$SOUND_ENV"
    eval "$SOUND_ENV"
  else
    echo "# --sound: scripts/virtual-sound.sh is not there; no virtual sound devices." >&2
  fi
fi

exec "$BUILD/tests/brightlore_standins" "${PASS[@]}"
