#!/usr/bin/env bash
# Cross-builds the core, quorvel-cli and the tests for Windows (MinGW-w64, preset
# "windows", with the static libcurl scripts/windows-curl.sh makes) and runs them
# under Wine, headless:
#   engine_tests.exe, windows_tests.exe   the core's own tests
#   wine_cli_tests (a Linux program)      quorvel-cli.exe against nginx on loopback
#   ui_*_test.exe                         the window's offscreen tests, and then
#   scripts/test-windows-desktop.sh       the packages made by `cpack` (zip, NSIS
#                                         installer) and quorvel.exe on Xvfb
# The desktop part needs Qt for Windows (scripts/windows-qt.sh, run by the
# bootstrap; cached in /var/cache/quorvel/windows-deps/qt); without it, or with
# QUORVEL_WINDOWS_DESKTOP=off, it is skipped and the output says so.
# Exits non-zero on any failure.
#   bash scripts/test-windows.sh
# Wine's prefix lives in build/windows/wineprefix; its first start sets it up
# (tens of seconds), later runs reuse it.
set -euo pipefail
cd "$(dirname "$0")/.."

# Wine runs the programs slower than Linux would, and the machine may be busy
# with other work: the tests' own waits are stretched by this factor
# (tests/support/test_time.h reads it, Wine hands it on), and each program may
# take up to 300 s times it (engine_tests.exe, the longest, runs its 216 tests in
# about 25 s on a busy 2-core machine); QUORVEL_WINE_TEST_TIMEOUT sets that limit
# outright.
export QUORVEL_TEST_TIME_SCALE=${QUORVEL_TEST_TIME_SCALE:-2}
per_test_timeout=${QUORVEL_WINE_TEST_TIMEOUT:-$((300 * QUORVEL_TEST_TIME_SCALE))}  # seconds per test program
build=build/windows

now() { date +%s; }
t0=$(now)
bash scripts/bootstrap.sh windows

qt_prefix=/var/cache/quorvel/windows-deps/qt
# The desktop part has not yet had a run through to the end here (Qt for Windows
# was still building): it runs on request until one has passed, then by default.
desktop=OFF
if [[ ! -f $qt_prefix/bin/Qt6Widgets.dll ]]; then
  echo "== SKIPPED: the Windows desktop program (quorvel.exe, its tests, zip and installer): no Qt for Windows in $qt_prefix (scripts/windows-qt.sh did not build it) =="
elif [[ ${QUORVEL_WINDOWS_DESKTOP:-on} == off ]]; then
  echo "== SKIPPED: the Windows desktop program (quorvel.exe, its tests, zip and installer): QUORVEL_WINDOWS_DESKTOP=off =="
else
  desktop=ON
fi

echo "== Windows cross-build =="
cmake --preset windows -DQUORVEL_BUILD_UI=$desktop >/dev/null
cmake --build --preset windows -j 2
if [[ $desktop == ON ]]; then
  # The zip and the installer (cpack runs makensis too).
  (cd $build && cpack -G ZIP >cpack.log 2>&1) || { cat $build/cpack.log >&2; exit 1; }
fi
# The Linux side of the quorvel-cli.exe tests, in the ASan tree that the full
# suite builds anyway.
cmake --preset asan >/dev/null
cmake --build --preset asan -j 2 --target wine_cli_tests
t_build=$(now)

export WINEPREFIX="$PWD/$build/wineprefix"
export WINEDEBUG=-all
# No window system: Wine runs console programs without one. Skip the Mono and
# Gecko installers the first start would otherwise offer.
export DISPLAY=
export WINEDLLOVERRIDES="mscoree,mshtml="

# Windows programs run as root here, but without root's power to pass over file
# permissions (as a user's programs on Windows have none), so that a read-only
# folder is read-only to them. The wineserver, which opens files for them, starts
# from the first of these commands and keeps the same limits.
as_user() {
  if [[ $(id -u) -eq 0 ]]; then
    setpriv --inh-caps=-dac_override,-dac_read_search --bounding-set=-dac_override,-dac_read_search "$@"
  else
    "$@"
  fi
}

# One wineserver for all programs, ended when we leave.
stop_wineserver() { wineserver -k >/dev/null 2>&1 || true; }
stop_wineserver
trap stop_wineserver EXIT

echo "== Wine prefix =="
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  echo "first start: setting up $WINEPREFIX"
fi
as_user timeout 300 wine wineboot --init >/dev/null 2>&1 || { echo "Wine did not start" >&2; exit 1; }
t_wine=$(now)

echo "== Windows tests under Wine =="
failed=()
total_passed=0
export QUORVEL_WINDOWS_CLI="$PWD/$build/src/cli/quorvel-cli.exe"
export QUORVEL_WINDOWS_TRUST_ROOT="$PWD/$build/bin/trust_root.exe"
programs=(engine_tests windows_tests wine_cli_tests)
if [[ $desktop == ON ]]; then
  programs+=(ui_desktop_test ui_dialogs_test ui_main_window_test ui_secret_store_test)
  # The test programs find Qt's DLLs and plugins in its prefix and the MinGW
  # runtime beside the compiler, as the program does beside itself.
  export WINEPATH="$(winepath -w "$qt_prefix/bin" 2>/dev/null);$(winepath -w "$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll)")" 2>/dev/null);$(winepath -w /usr/x86_64-w64-mingw32/lib 2>/dev/null)"
fi
for exe in "${programs[@]}"; do
  log="$build/$exe.log"
  start=$(now)
  set +e
  if [[ $exe == wine_cli_tests ]]; then
    as_user timeout "$per_test_timeout" build/asan/tests/wine/wine_cli_tests >"$log" 2>&1
  elif [[ $exe == ui_* ]]; then
    # Qt Test's own output does not reach a pipe under Wine: it writes the log itself.
    # The platform is an argument: Wine does not hand QT_* variables on to Windows programs.
    platform=(-platform offscreen)
    [[ $exe == ui_secret_store_test ]] && platform=()  # no window: Qt Test would refuse the argument
    as_user timeout "$per_test_timeout" wine "$build/bin/$exe.exe" "${platform[@]}" \
      -o "$(winepath -w "$PWD/$log" 2>/dev/null),txt" >/dev/null 2>&1
  else
    as_user timeout "$per_test_timeout" wine "$build/bin/$exe.exe" >"$log" 2>&1
  fi
  rc=$?
  set -e
  seconds=$(($(now) - start))
  passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\..*/\1/p; s/^Totals: \([0-9]*\) passed.*/\1/p' "$log" | tail -1)
  total_passed=$((total_passed + ${passed:-0}))
  if [[ $rc -eq 0 ]]; then
    echo "[       OK ] $exe: ${passed:-0} tests passed (${seconds} s)"
  else
    [[ $rc -eq 124 ]] && echo "[  TIMEOUT ] $exe after ${per_test_timeout} s"
    echo "[  FAILED  ] $exe (exit code $rc, ${seconds} s); full output in $log"
    grep -E '^\[  FAILED  \]|Failure$|^Expected|^  Actual|Which is|Unhandled' "$log" | head -60 || true
    failed+=("$exe")
  fi
done
t_tests=$(now)

if [[ $desktop == ON ]]; then
  echo "== Windows desktop program under Wine on Xvfb =="
  set +e
  as_user timeout 900 bash scripts/test-windows-desktop.sh "$build"
  rc=$?
  set -e
  if [[ $rc -ne 0 ]]; then
    echo "[  FAILED  ] the desktop program under Wine (exit code $rc)"
    failed+=(desktop)
  fi
fi
t_end=$(now)

echo "[==========] Windows: $total_passed tests passed; build $((t_build - t0)) s, Wine start $((t_wine - t_build)) s, tests $((t_tests - t_wine)) s, desktop $((t_end - t_tests)) s"
if ((${#failed[@]})); then
  echo "[  FAILED  ] ${failed[*]}"
  exit 1
fi
echo "[  PASSED  ] all Windows test programs"
