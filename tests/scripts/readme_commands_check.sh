#!/usr/bin/env bash
# scripts/readme-commands.sh --check on small READMEs of its own, against the
# build folder CTest runs in (given as the one argument): a target its build
# knows and a program an earlier command builds pass; an unknown target, a
# folder given as a program and a program nothing builds fail, each named.
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="$(realpath --relative-to="$ROOT" "$1")"
case "$BUILD" in
  build/*) ;;
  *) echo "FAIL: the build folder must lie in build/ below the source root, not $BUILD"; exit 1 ;;
esac
FIXTURES="$(mktemp -d)"
trap 'rm -rf "$FIXTURES"' EXIT
failed=0

# check NAME STATUS TEXT COMMAND...: a README whose block holds the commands;
# the check must end with STATUS (0 or 1) and print TEXT.
check() {
  local name=$1 want=$2 text=$3 file="$FIXTURES/$1.md" out status
  shift 3
  { printf '# Fixture\n\nCommands:\n\n'; printf '    %s\n' "$@"; } >"$file"
  out="$(cd "$ROOT" && bash scripts/readme-commands.sh --check --readme "$file" 2>&1)"
  status=$?
  if [[ $status != "$want" || $out != *"$text"* ]]; then
    echo "FAIL: $name: exit $status (wanted $want), no \"$text\" in:"
    echo "$out"
    failed=1
  else
    echo "PASS: $name"
  fi
}

check "known target" 0 "Every README command worked" \
  "cmake --build $BUILD --target brightlore_standins"
check "unknown target" 1 "no such target in $BUILD: no_such_target" \
  "cmake --build $BUILD --target brightlore_standins no_such_target"
check "program built by an earlier command" 0 "Every README command worked" \
  "cmake --build $BUILD --target brightlore_standins" "$BUILD/tests/brightlore_standins --help"
check "folder given as a program" 1 "a folder, not a program: $BUILD/tests" \
  "$BUILD/tests --help"
check "program nothing builds" 1 "no earlier command builds $BUILD/tests/no_such_program" \
  "$BUILD/tests/no_such_program"
exit "$failed"
