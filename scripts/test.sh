#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds Brightlore twice and runs every
# test in both builds: Debug with AddressSanitizer and UndefinedBehaviorSanitizer
# (memory errors, undefined behaviour), and Release, the build users run,
# where the memory, size and speed bounds are checked as users meet them.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/install-deps.sh"
BUILD="$ROOT/build/test"
RELEASE_BUILD="$ROOT/build/test-release"
# The compiler cache must hold both builds whole to help the next run; a
# larger size set for the machine is kept (a smaller one would make this run
# evict what other builds there stored).
if [[ -z ${CCACHE_MAXSIZE:-} ]] && command -v ccache >/dev/null; then
  # "40.0G", "1.0T", "500.0M": whole GB, at least 15 when the size is kept.
  size=$(ccache -k max_size 2>/dev/null || true)
  case "$size" in
    *T) ;;
    *G) [[ ${size%%.*} =~ ^[0-9]+$ ]] && ((${size%%.*} >= 15)) || export CCACHE_MAXSIZE=15G ;;
    *) export CCACHE_MAXSIZE=15G ;;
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

OPTIONS=(-G Ninja -DBRIGHTLORE_SHARED_CORE=ON -DBRIGHTLORE_QML_BYTECODE_ONLY=ON -DBRIGHTLORE_UNITY_BATCHES=ON)
phase configure cmake -S "$ROOT" -B "$BUILD" "${OPTIONS[@]}" -DCMAKE_BUILD_TYPE=Debug -DBRIGHTLORE_SANITIZE=ON
phase build cmake --build "$BUILD"
phase configure-release cmake -S "$ROOT" -B "$RELEASE_BUILD" "${OPTIONS[@]}" -DCMAKE_BUILD_TYPE=Release
phase build-release cmake --build "$RELEASE_BUILD"
# Every source (core, tests, benchmarks) and every header compiled on its own
# (-fsyntax-only): a missing include that the batches hide fails here, not
# first in a build of the default configuration.
phase include-check cmake --build "$RELEASE_BUILD" --target include_check

export QT_QPA_PLATFORM=offscreen
# Qt's own libraries are not built with the sanitizer; leaks inside them are not ours to fix.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
# Twice as many tests as cores: many of them spend part of their time waiting
# on timers and local servers (on two cores: 151 s instead of 231 s). Both
# runs go to the end, so one log shows what failed in either.
status=0
(cd "$BUILD" && phase test ctest --output-on-failure -j "$(($(nproc) * 2))") || status=1
(cd "$RELEASE_BUILD" && phase test-release ctest --output-on-failure -j "$(($(nproc) * 2))") || status=1
exit "$status"
