#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds Brightlore with AddressSanitizer and
# UndefinedBehaviorSanitizer (Debug) and runs every test.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/install-deps.sh"
BUILD="$ROOT/build/test"
# The compiler cache must hold one whole sanitizer build to help the next run;
# a larger size set for the machine is kept (a smaller one would make this run
# evict what other builds there stored).
if [[ -z ${CCACHE_MAXSIZE:-} ]] && command -v ccache >/dev/null; then
  case "$(ccache -k max_size 2>/dev/null)" in
    *T | [1-9][0-9]*G | [1-9][0-9].*G) ;;
    *) export CCACHE_MAXSIZE=10G ;;
  esac
fi

# Each phase's wall time goes to the log; scripts/ci-timing.sh reads these lines.
phase() {
  local name=$1 start=$SECONDS status=0
  shift
  "$@" || status=$?
  echo "ci-phase $name $((SECONDS - start)) s"
  return "$status"
}

phase configure cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRIGHTLORE_SANITIZE=ON -DBRIGHTLORE_SHARED_CORE=ON -DBRIGHTLORE_QML_BYTECODE_ONLY=ON -DBRIGHTLORE_UNITY_BATCHES=ON
phase build cmake --build "$BUILD"
export QT_QPA_PLATFORM=offscreen
# Qt's own libraries are not built with the sanitizer; leaks inside them are not ours to fix.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
cd "$BUILD"
# Twice as many tests as cores: many of them spend part of their time waiting
# on timers and local servers (on two cores: 151 s instead of 231 s).
phase test ctest --output-on-failure -j "$(($(nproc) * 2))"
