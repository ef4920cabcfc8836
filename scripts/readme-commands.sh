#!/usr/bin/env bash
# Runs the commands the README shows (its indented command blocks, a line
# ending in "\" joined to the next), in the order it shows them, from the
# root of the clone, and fails if one fails (a run stops at the first).
#
#   scripts/readme-commands.sh [--check] [--list] [--readme FILE]
#
# --list   prints the commands and what is done with each, and runs nothing.
# --check  the cheap run that CI makes after scripts/test.sh: configure
#          commands run as shown; each target a build names must be one its
#          folder knows (an unknown target fails), and the build runs as a
#          dry run (`ninja -n`, nothing is compiled); scripts/run.sh and
#          scripts/standins.sh configure and dry-run their builds
#          (BRIGHTLORE_DRY_RUN=1); a program run must be a program file
#          there already or be built by an earlier command (scripts/test.sh
#          builds all of build/test and build/test-release, a test there is
#          a CTest entry).
# --readme the file to read the commands from (default README.md; the
#          check's own test reads small fixtures).
# Without --check every command runs as shown, with these exceptions:
# scripts/test.sh and scripts/ci-timing.sh are skipped (they are CI's run
# and its timing), a command that serves or shows a window (scripts/run.sh,
# scripts/standins.sh, the application) counts as working when it is still
# running after 60 s (the build inside scripts/run.sh and scripts/standins.sh
# runs first, as long as it takes: BRIGHTLORE_BUILD_ONLY=1), and virtual
# sound commands that name a file of yours (say, listen) are skipped.
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT" || exit 1
MODE=run
LIST=0
README=README.md
while [[ $# -gt 0 ]]; do
  case "$1" in
    --check) MODE=check ;;
    --list) LIST=1 ;;
    --readme) [[ $# -ge 2 ]] || { echo "--readme needs a file" >&2; exit 2; }; README=$2; shift ;;
    -h|--help) sed -n '2,27p' "$0"; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done

# The commands: lines indented by four spaces or more after a blank line or
# another such line (a list item's continuation is indented by two), but for
# a note in parentheses.
mapfile -t COMMANDS < <(awk '
  /^    / && (prev_blank || in_block) {
    line = $0
    sub(/^ +/, "", line)
    if (line ~ /^\(/) next # a note in the block: "(the same with ...)"
    if (joined != "") line = joined " " line
    if (line ~ /\\$/) { joined = substr(line, 1, length(line) - 1); in_block = 1; next }
    joined = ""
    print line
    in_block = 1
    next
  }
  { in_block = 0; prev_blank = ($0 ~ /^[ \t]*$/) }
' "$README")

# The path of the first word that names something in a build folder.
program_of() {
  local word
  for word in $1; do
    case "$word" in
      build/*) echo "$word"; return ;;
    esac
  done
}

# What earlier commands build: "DIR:TARGET" words, and folders built whole.
BUILT=" "
BUILT_WHOLE=" "
# Calls FN DIR TARGET for each target a `cmake --build DIR --target A B`
# command names; fails when any call failed.
each_target() {
  local fn=$1 dir="" word targets=0 status=0
  set -- $2
  while [[ $# -gt 0 ]]; do
    word=$1
    shift
    case "$word" in
      --build) dir=${1%/}; shift ;;
      --target) targets=1 ;;
      --*|\#*) targets=0 ;;
      *) if [[ $targets == 1 && -n $dir ]]; then "$fn" "$dir" "$word" || status=1; fi ;;
    esac
  done
  return "$status"
}

note_target() { BUILT+="$1:$2 "; }

# Whether DIR's build knows TARGET (ninja's plan alone would stop at a re-run
# of CMake and never look at the targets).
known_target() {
  ninja -C "$1" -t query "$2" >/dev/null 2>&1 && return 0
  echo "no such target in $1: $2"
  return 1
}

# Whether PROGRAM (build/DIR/...) is there, or an earlier command builds it.
program_known() {
  local program=$1 dir rest name
  if [[ -d $program ]]; then
    echo "a folder, not a program: $program"
    return 1
  fi
  [[ -f $program && -x $program ]] && return 0
  dir=$(echo "$program" | cut -d/ -f1-2)
  rest=${program#"$dir"/}
  name=${program##*/}
  if [[ $BUILT_WHOLE == *" $dir "* ]]; then
    ctest --test-dir "$dir" -N -R "^$name\$" 2>/dev/null | grep -q 'Total Tests: 1' && return 0
  elif [[ $BUILT != *" $dir:$name "* ]]; then
    echo "no earlier command builds $program"
    return 1
  fi
  [[ -f $dir/build.ninja ]] && ninja -C "$dir" -t query "$rest" >/dev/null 2>&1 \
    && ! ninja -C "$dir" -t targets all 2>/dev/null | grep -q "^$rest: phony" && return 0
  echo "no such program in its build: $program"
  return 1
}

failed=0
index=0
for command in "${COMMANDS[@]}"; do
  index=$((index + 1))
  action=run
  case "$command" in
    *scripts/test.sh*|*scripts/ci-timing.sh*) action=skip ;;
    *"virtual-sound.sh say"*|*"virtual-sound.sh listen"*) action=skip ;;
    scripts/run.sh*|scripts/standins.sh*) action=serve ;;
    *src/brightlore|*src/brightlore\ *) action=serve ;;
  esac
  if [[ $MODE == check && $action != skip ]]; then
    if [[ $command == *"cmake --build"* ]]; then
      action=dry-build
    elif [[ $command == scripts/run.sh* || $command == scripts/standins.sh* ]]; then
      action=dry-script
    elif [[ $command == *"cmake -S"* ]]; then
      action=run
    elif [[ $command == scripts/* ]]; then
      action=exists
    elif [[ -n $(program_of "$command") ]]; then
      action=known
    elif [[ $command == *scripts/* ]]; then
      action=exists
    fi
  fi
  if [[ $LIST == 1 ]]; then
    printf '%3d %-10s %s\n' "$index" "$action" "$command"
    continue
  fi
  echo "==> [$index, $action] $command"
  case "$command" in
    *scripts/test.sh*) BUILT_WHOLE+="build/test build/test-release " ;;
    scripts/run.sh*) BUILT+="build/release:brightlore " ;;
    scripts/standins.sh*) BUILT+="build/release:brightlore_standins " ;;
    *"cmake --build"*) each_target note_target "$command" ;;
  esac
  status=0
  case "$action" in
    skip) continue ;;
    run) bash -c "set -e; $command" || status=$? ;;
    serve)
      # The scripts' own build first, however long it takes; then 60 s of serving.
      if [[ $command == scripts/run.sh* || $command == scripts/standins.sh* ]]; then
        BRIGHTLORE_BUILD_ONLY=1 bash -c "$command" || status=$?
      fi
      [[ $status == 0 ]] && { timeout --kill-after=10 60 bash -c "$command" >"/tmp/readme-command-$index.log" 2>&1 || status=$?; }
      # Still serving (or showing its window) when the time was up.
      [[ $status == 124 ]] && status=0
      [[ $status == 0 ]] || tail -n 20 "/tmp/readme-command-$index.log" ;;
    dry-build)
      each_target known_target "$command" || status=1
      [[ $status == 0 ]] && { bash -c "set -e; $command -- -n >/dev/null" || status=$?; } ;;
    dry-script) BRIGHTLORE_DRY_RUN=1 bash -c "$command" || status=$? ;;
    known)
      program=$(program_of "$command")
      program_known "$program" || status=1 ;;
    exists)
      script=$(grep -o 'scripts/[A-Za-z0-9_.-]*' <<<"$command" | head -n 1)
      [[ -x $script ]] || { echo "no such script: $script"; status=1; } ;;
  esac
  if [[ $status != 0 ]]; then
    echo "FAILED (exit $status): $command"
    failed=$((failed + 1))
    # A check goes on, to name every command that fails; a run stops.
    [[ $MODE == check ]] || break
  fi
done
[[ $LIST == 1 ]] && exit 0
if [[ $failed == 0 ]]; then
  echo "Every README command worked, in order ($MODE)."
fi
exit $((failed > 0))
