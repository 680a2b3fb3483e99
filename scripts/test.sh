#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
#   1. the engine and reliability tests under ThreadSanitizer;
#   2. the fuzz targets, each for a short fixed time (and over its kept crashers);
#   3. the core cross-built for Windows, its tests run under Wine;
#   4. the whole suite (engine, command line, interface on Qt's offscreen platform)
#      under AddressSanitizer and UndefinedBehaviorSanitizer;
#   5. the Debian package: built, installed with apt, started, removed.
# Run as root on Debian 12 (package installs need it): bash scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh windows

jobs=$(nproc 2>/dev/null || echo 2)
export QT_QPA_PLATFORM=offscreen
export CTEST_OUTPUT_ON_FAILURE=1

echo "== engine under ThreadSanitizer =="
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target engine_tests engine_http_tests reliability_tests
# fork() from a threaded process is outside what TSan supports; those tests run in step 4.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --preset tsan -R '^(Engine|Reliability)\.' -E 'KilledWhileSaving|AFailedSaveLeaves|ReadOnlyProgramFolder' -j "$jobs" --timeout 600

echo "== fuzzing =="
bash scripts/fuzz.sh

echo "== Windows build under Wine =="
bash scripts/test-windows.sh

echo "== full suite under AddressSanitizer and UndefinedBehaviorSanitizer =="
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs" --timeout 600

echo "== Debian package =="
bash scripts/test-package.sh
