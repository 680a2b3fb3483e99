#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
#   1. the engine tests under ThreadSanitizer;
#   2. the whole suite (engine, command line, interface on Qt's offscreen platform).
# Run as root on Debian 12 (package installs need it): bash scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh

jobs=$(nproc 2>/dev/null || echo 2)
export QT_QPA_PLATFORM=offscreen
export CTEST_OUTPUT_ON_FAILURE=1

echo "== engine under ThreadSanitizer =="
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target engine_tests
# The pre-forking crash test is not meaningful under TSan (fork in a threaded process).
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --preset tsan -R '^Engine\.' -E 'KilledWhileSaving' -j "$jobs" --timeout 300

echo "== full suite =="
cmake --preset debug >/dev/null
cmake --build --preset debug -j "$jobs"
ctest --preset debug -j "$jobs" --timeout 600
