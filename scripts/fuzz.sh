#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-14 (ASan + UBSan) and runs each one
# briefly: first over its kept crashers (tests/fuzz/regressions/TARGET, each must
# now pass), then fuzzing from its seed corpus for a fixed time. Exits non-zero on
# any crash, leak, sanitizer report or broken invariant.
#   bash scripts/fuzz.sh            # FUZZ_SECONDS=20 per target by default
# New inputs found during a run go to a scratch folder, never into the repository.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-20}
build=${FUZZ_BUILD_DIR:-build/fuzz}
bash scripts/bootstrap.sh fuzz
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S tests/fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build "$build" -j "$jobs"

# The targets write and fsync small files on every input; tmpfs keeps that cheap.
scratch=$(mktemp -d "${FUZZ_TMPDIR:-/dev/shm}/quorvel-fuzz-run.XXXXXX" 2>/dev/null || mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
for target in settings filename task_file response_head; do
  bin="$build/${target}_fuzz"
  regressions="tests/fuzz/regressions/$target"
  if [[ -d "$regressions" ]] && compgen -G "$regressions/*" >/dev/null; then
    echo "== $target: kept crashers"
    if ! "$bin" "$regressions"/* >"$scratch/$target-regressions.log" 2>&1; then
      tail -40 "$scratch/$target-regressions.log"
      status=1
      continue
    fi
  fi
  echo "== $target: fuzzing ${seconds}s"
  mkdir -p "$scratch/$target-corpus" "$scratch/$target-artifacts"
  # The time allowed for one input stretches on a busy machine (tests/support/test_time.h).
  if ! "$bin" -max_total_time="$seconds" -runs=2000000 -timeout=$((25 * ${QUORVEL_TEST_TIME_SCALE:-3})) \
      -rss_limit_mb=2048 \
      -artifact_prefix="$scratch/$target-artifacts/" "$scratch/$target-corpus" "tests/fuzz/corpus/$target" \
      >"$scratch/$target.log" 2>&1; then
    tail -60 "$scratch/$target.log"
    mkdir -p "$build/artifacts"
    cp "$scratch/$target-artifacts/"* "$build/artifacts/" 2>/dev/null || true
    echo "fuzz: $target failed; the input is kept in $build/artifacts/" >&2
    status=1
    continue
  fi
  grep -E '^Done|^#[0-9]+.*DONE' "$scratch/$target.log" | tail -1 || true
done
exit $status
