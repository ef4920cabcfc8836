#!/usr/bin/env bash
# Times a CI run the way CI makes it: a clean clone of HEAD, `.ci/run` on the
# given CPUs, and splits the wall time of each of its two builds (sanitizers,
# Release) into configure, compile, link and test.
#
#   scripts/ci-timing.sh [--cold] [--cpus 0,1|all] [--keep] [--repeat N [--load K]]
#
# --cold   runs against an empty compiler cache of its own (the shared cache is
#          left alone); without it the run uses the cache as it is ("warm").
# --cpus   the CPUs to pin to with taskset (default 0,1: the 2-core CI machine);
#          "all" runs on every CPU without pinning.
# --keep   keeps the clone afterwards.
# --repeat after the CI run, runs the test phases N more times in the same
#          builds (ctest with twice as many jobs as CPUs, the sanitizer build
#          then the Release build), each beside K busy processes per CPU
#          (--load, default 2) pinned to the same CPUs; it fails if any of
#          them fails.
# The figures for the README table are printed at the end.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CPUS=0,1
COLD=0
KEEP=0
REPEAT=0
LOAD=2
while [[ $# -gt 0 ]]; do
  case "$1" in
    --cold) COLD=1 ;;
    --cpus) CPUS=$2; shift ;;
    --keep) KEEP=1 ;;
    --repeat) REPEAT=$2; shift ;;
    --load) LOAD=$2; shift ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done

if [[ $CPUS == all ]]; then
  CPUS="0-$(($(nproc) - 1))"
fi
# The number of CPUs in a taskset list such as 0,1 or 0-3,6.
NCPU=$(echo "$CPUS" | tr ',' '\n' | awk -F- '{ n += ($2 == "" ? 1 : $2 - $1 + 1) } END { print n }')

WORK="$(mktemp -d "${TMPDIR:-/tmp}/brightlore-ci-timing.XXXXXX")"
BUSY=()
cleanup() {
  [[ ${#BUSY[@]} -eq 0 ]] || kill "${BUSY[@]}" 2>/dev/null || true
  [[ $KEEP == 1 ]] || rm -rf "$WORK"
}
trap cleanup EXIT
git clone --quiet --no-hardlinks "$ROOT" "$WORK/clone"
if [[ $COLD == 1 ]]; then
  export CCACHE_DIR="$WORK/ccache"
fi

LOG="$WORK/run.log"
echo "Running .ci/run in $WORK/clone on CPUs $CPUS (log: $LOG)"
start=$(date +%s)
status=0
/usr/bin/time -o "$WORK/time.txt" -f "%e %U %S" taskset -c "$CPUS" bash "$WORK/clone/.ci/run" >"$LOG" 2>&1 || status=$?
total=$(($(date +%s) - start))
# time(1) puts "Command exited with non-zero status N" before its figures.
read -r _ user sys < <(tail -n 1 "$WORK/time.txt") || true

phase_of() { awk -v p="$1" '$1 == "ci-phase" && $2 == p { s = $3 } END { print s + 0 }' "$LOG"; }
# .ninja_log (v5): start ms, end ms, mtime, output, hash. Compile steps make
# objects and precompiled headers; link steps make libraries and programs;
# the rest (moc, rcc, qmlcachegen, type registration) is code generation.
split_of() {
  awk 'NR > 1 && !seen[$5]++ {
      d = $2 - $1
      if ($4 ~ /\.(o|gch)$/) c += d
      else if ($4 ~ /(\.so(\.[0-9.]+)?|\.a|\/tst_[^\/]*|\/bench_[^\/]*|\/brightlore[^\/.]*)$/) l += d
      else g += d
    } END { printf "%.0f %.0f %.0f", c / 1000, l / 1000, g / 1000 }' "$WORK/clone/build/$1/.ninja_log" 2>/dev/null ||
    echo "0 0 0"
}
# One build's lines: its phases are named configure, build and test, each
# followed by SUFFIX.
build_summary() {
  local title=$1 dir=$2 suffix=$3 compile_s link_s gen_s
  read -r compile_s link_s gen_s <<<"$(split_of "$dir")"
  cat <<EOF
  $title (build/$dir)
    configure           $(phase_of "configure$suffix") s
    build               $(phase_of "build$suffix") s
      compile steps     $compile_s s (summed over the parallel jobs)
      link steps        $link_s s (summed)
      code generation   $gen_s s (summed: moc, rcc, qmlcachegen)
    test                $(phase_of "test$suffix") s
EOF
}
phases=0
for p in configure build test configure-release build-release include-check test-release; do
  phases=$((phases + $(phase_of "$p")))
done

cat <<EOF

Result (exit status $status), CPUs $CPUS, cache $([[ $COLD == 1 ]] && echo cold || echo warm):
  total wall            $total s   (CPU: user ${user:-?} s, system ${sys:-?} s)
  install-deps + rest   $((total - phases)) s
EOF
build_summary "Debug, AddressSanitizer and UndefinedBehaviorSanitizer" test ""
build_summary "Release" test-release "-release"
echo "  include check         $(phase_of include-check) s (every source and header alone, -fsyntax-only)"
if grep -qE '^ *[0-9]+/[0-9]+ Test' "$LOG"; then
  echo "  slowest tests (either build):"
  grep -E '^ *[0-9]+/[0-9]+ Test' "$LOG" | sed -E 's/.* Test +#[0-9]+: ([^ ]+) .* ([0-9.]+) sec/\2 \1/' |
    sort -rn | head -8 | awk '{ printf "    %-40s %s s\n", $2, $1 }'
fi

if [[ $REPEAT -gt 0 && $status -eq 0 ]]; then
  echo
  echo "Repeating the test phases $REPEAT times, ctest -j $((NCPU * 2)) beside $((LOAD * NCPU)) busy processes on CPUs $CPUS:"
  for _ in $(seq $((LOAD * NCPU))); do
    taskset -c "$CPUS" sh -c 'while :; do :; done' &
    BUSY+=($!)
  done
  failed_runs=0
  for run in $(seq "$REPEAT"); do
    for dir in test test-release; do
      run_log="$WORK/repeat-$run-$dir.log"
      run_start=$(date +%s)
      run_status=0
      (cd "$WORK/clone/build/$dir" &&
        QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
          taskset -c "$CPUS" ctest --output-on-failure -j "$((NCPU * 2))") >"$run_log" 2>&1 || run_status=$?
      summary=$(grep -E 'tests passed|tests failed' "$run_log" | tail -n 1)
      echo "  run $run, build/$dir: exit $run_status in $(($(date +%s) - run_start)) s: ${summary:-no summary} (log: $run_log)"
      if [[ $run_status -ne 0 ]]; then
        failed_runs=$((failed_runs + 1))
        grep -E '\*\*\*(Failed|Timeout)|FAIL!' "$run_log" | head -n 12 | sed 's/^/      /'
      fi
    done
  done
  kill "${BUSY[@]}" 2>/dev/null || true
  BUSY=()
  echo "  $((REPEAT * 2 - failed_runs)) of $((REPEAT * 2)) repeated test phases passed"
  [[ $failed_runs -eq 0 ]] || status=1
fi
exit "$status"
