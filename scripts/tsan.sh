#!/usr/bin/env bash
# Builds the tests whose work crosses threads (worker threads of the turn and
# the model client, the provider stand-in's server threads, course bundle
# workers, database writes on a second connection) with ThreadSanitizer and
# runs them; fails on any race it reports.
#
#   scripts/tsan.sh [-j N] [test names...]
#
# The build lives in build/tsan (RelWithDebInfo, so reports name the lines).
# Qt's own libraries are not built with the sanitizer: races inside them
# (atomics TSan cannot see) are not reported as ours, see tsan.supp.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS=2
if [[ ${1:-} == -j ]]; then
  JOBS=$2
  shift 2
fi
TESTS=("$@")
if [[ ${#TESTS[@]} -eq 0 ]]; then
  TESTS=(tst_session_turn tst_llm_service tst_llm_records tst_deep_model_answers tst_database_durability)
fi
BUILD="$ROOT/build/tsan"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DBRIGHTLORE_SHARED_CORE=ON -DBRIGHTLORE_QML_BYTECODE_ONLY=ON \
  -DBRIGHTLORE_UNITY_BATCHES=OFF -DBRIGHTLORE_BENCHMARKS=OFF -DBRIGHTLORE_TSAN=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
nice cmake --build "$BUILD" -j "$JOBS" --target "${TESTS[@]}"

export QT_QPA_PLATFORM=offscreen
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=0 second_deadlock_stack=1 suppressions=$ROOT/scripts/tsan.supp}"
regex=$(IFS='|'; echo "^(${TESTS[*]})\$")
cd "$BUILD"
status=0
# A report makes the test fail: TSan exits with 66 once the test has ended.
ctest --output-on-failure -R "$regex" -j 2 || status=1
exit "$status"
