#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
#   1. the engine and reliability tests under ThreadSanitizer;
#   2. the fuzz targets, each for a short fixed time (and over its kept crashers);
#   3. the core cross-built for Windows, its tests run under Wine;
#   4. the whole suite (engine, command line, interface on Qt's offscreen platform)
#      under AddressSanitizer and UndefinedBehaviorSanitizer;
#   5. the Debian package: built, installed with apt, started, removed.
# Each stage's wall time is printed at its end, and all of them again when the run
# ends, passed or not, so a slow run says where its time went.
# Run as root on Debian 12 (package installs need it): bash scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)
export QT_QPA_PLATFORM=offscreen
export CTEST_OUTPUT_ON_FAILURE=1

run_start=$(date +%s)
times=()
current=
summary() {
  local rc=$?
  [[ -n $current ]] && times+=("$(printf '%6d s  %s (stopped here, exit code %d)' $(($(date +%s) - stage_start)) "$current" "$rc")")
  echo "== stage times =="
  printf '%s\n' "${times[@]}"
  printf '%6d s  in all\n' $(($(date +%s) - run_start))
}
trap summary EXIT
# stage NAME COMMAND...: runs one stage, timed.
stage() {
  current=$1
  shift
  echo "== $current =="
  stage_start=$(date +%s)
  "$@"
  local seconds=$(($(date +%s) - stage_start))
  echo "== $current: done in $seconds s =="
  times+=("$(printf '%6d s  %s' "$seconds" "$current")")
  current=
}

stage "bootstrap" bash scripts/bootstrap.sh windows fuzz package

stage "ThreadSanitizer build" eval 'cmake --preset tsan >/dev/null &&
  cmake --build --preset tsan -j "$jobs" --target engine_tests engine_http_tests reliability_tests'
# fork() from a threaded process is outside what TSan supports; those tests run in step 4.
stage "engine under ThreadSanitizer" env TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --preset tsan -R '^(Engine|Reliability)\.' -E 'KilledWhileSaving|AFailedSaveLeaves|ReadOnlyProgramFolder' -j "$jobs" --timeout 600

stage "fuzzing" bash scripts/fuzz.sh

stage "Windows build under Wine" bash scripts/test-windows.sh

stage "AddressSanitizer build" eval 'cmake --preset asan >/dev/null && cmake --build --preset asan -j "$jobs"'
stage "full suite under AddressSanitizer and UndefinedBehaviorSanitizer" \
  ctest --preset asan -j "$jobs" --timeout 600

stage "Debian package" bash scripts/test-package.sh
