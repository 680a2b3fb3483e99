#!/usr/bin/env bash
# Cross-builds the core and its tests for Windows (MinGW-w64, preset "windows")
# and runs the test programs under Wine, headless. Exits non-zero on any failure.
#   bash scripts/test-windows.sh
# Wine's prefix lives in build/windows/wineprefix; its first start sets it up
# (tens of seconds), later runs reuse it.
set -euo pipefail
cd "$(dirname "$0")/.."

per_test_timeout=${QUORVEL_WINE_TEST_TIMEOUT:-300}  # seconds per test program
build=build/windows

now() { date +%s; }
t0=$(now)
bash scripts/bootstrap.sh windows

echo "== Windows cross-build =="
cmake --preset windows >/dev/null
cmake --build --preset windows -j 2
t_build=$(now)

export WINEPREFIX="$PWD/$build/wineprefix"
export WINEDEBUG=-all
# No window system: Wine runs console programs without one. Skip the Mono and
# Gecko installers the first start would otherwise offer.
export DISPLAY=
export WINEDLLOVERRIDES="mscoree,mshtml="

# One wineserver for all programs, ended when we leave.
stop_wineserver() { wineserver -k >/dev/null 2>&1 || true; }
trap stop_wineserver EXIT

echo "== Wine prefix =="
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  echo "first start: setting up $WINEPREFIX"
fi
timeout 300 wine wineboot --init >/dev/null 2>&1 || { echo "Wine did not start" >&2; exit 1; }
t_wine=$(now)

echo "== Windows tests under Wine =="
failed=()
total_passed=0
for exe in engine_tests windows_tests; do
  log="$build/$exe.log"
  start=$(now)
  set +e
  timeout "$per_test_timeout" wine "$build/bin/$exe.exe" >"$log" 2>&1
  rc=$?
  set -e
  seconds=$(($(now) - start))
  passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\..*/\1/p' "$log" | tail -1)
  total_passed=$((total_passed + ${passed:-0}))
  if [[ $rc -eq 0 ]]; then
    echo "[       OK ] $exe.exe: ${passed:-0} tests passed (${seconds} s)"
  else
    [[ $rc -eq 124 ]] && echo "[  TIMEOUT ] $exe.exe after ${per_test_timeout} s"
    echo "[  FAILED  ] $exe.exe (exit code $rc, ${seconds} s); full output in $log"
    grep -E '^\[  FAILED  \]|Failure$|^Expected|^  Actual|Which is|Unhandled' "$log" | head -60 || true
    failed+=("$exe")
  fi
done
t_end=$(now)

echo "[==========] Windows: $total_passed tests passed; build $((t_build - t0)) s, Wine start $((t_wine - t_build)) s, tests $((t_end - t_wine)) s"
if ((${#failed[@]})); then
  echo "[  FAILED  ] ${failed[*]}"
  exit 1
fi
echo "[  PASSED  ] all Windows test programs"
