#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds Brightlore (Release) and starts it.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/install-deps.sh"
BUILD="$ROOT/build/release"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIGHTLORE_TESTS=OFF
# BRIGHTLORE_DRY_RUN=1 (scripts/readme-commands.sh --check): configure, check
# the build's plan, start nothing.
if [ "${BRIGHTLORE_DRY_RUN:-0}" = 1 ]; then
  exec cmake --build "$BUILD" --target brightlore -- -n >/dev/null
fi
cmake --build "$BUILD" --target brightlore
"$ROOT/scripts/ensure-install-conf.sh" "$BUILD/src/brightlore.conf"
# BRIGHTLORE_BUILD_ONLY=1 (scripts/readme-commands.sh): built, not started.
[ "${BRIGHTLORE_BUILD_ONLY:-0}" = 1 ] && exit 0
exec "$BUILD/src/brightlore" "$@"
