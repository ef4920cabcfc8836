#!/usr/bin/env bash
# Development tool: starts the stand-in backend and model provider of
# tests/support on 127.0.0.1, seeded with an administrator, a teacher, a
# student and a small course, and prints the settings (environment lines)
# that point the application at them. Serves until Ctrl+C.
#
#   scripts/standins.sh [--sound] [--build DIR] [--transcript TEXT]
#                       [--transcription-delay MS]
#
# --sound                also starts scripts/virtual-sound.sh (a private
#                        PulseAudio with a virtual speaker and microphone) when
#                        it exists, and prints its environment with the rest.
# --build                the build folder to build the program in (default
#                        build/release).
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
    --build) BUILD="$2"; shift ;;
    --transcript|--transcription-delay)
      [ $# -ge 2 ] || { echo "$1 needs a value" >&2; exit 2; }
      PASS+=("$1" "$2"); shift ;;
    -h|--help) sed -n '2,19p' "$0"; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done

if [ ! -f "$BUILD/build.ninja" ] && [ ! -f "$BUILD/Makefile" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >&2
fi
cmake --build "$BUILD" --target brightlore_standins >&2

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
