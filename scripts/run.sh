#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds Brightlore (Release) and starts it.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/install-deps.sh"
BUILD="$ROOT/build/release"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIGHTLORE_TESTS=OFF
cmake --build "$BUILD" --target brightlore
"$ROOT/scripts/ensure-install-conf.sh" "$BUILD/src/brightlore.conf"
exec "$BUILD/src/brightlore" "$@"
