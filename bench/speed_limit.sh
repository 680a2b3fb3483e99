#!/usr/bin/env bash
# The shared speed limit: two parallel downloads under --limit 100 (KB/s) for
# 10 s; the bytes received, over the target of 1,024,000 bytes per 10 s.
#
# The total on disk is sampled every 0.05 s. Bytes may pass in bursts, so
# "bytes in 10 s" can depend on where the 10 s start. Two figures:
# - steady: the bytes of 10 consecutive windows (from just before one burst to
#   just before the burst 10 windows later) over the time they took, times 10 s;
# - worst 10 s: the most bytes seen in any 10 s span that starts just before a
#   burst (it catches the 11th burst when windows are shorter than 1 s).
# And how evenly the two shared the limit: the smaller download's bytes over
# the larger's at the end of the run (1.00 is an even split).
#
set -euo pipefail
source "$(dirname "$0")/nginx_lib.sh"
find_cli

LIMIT_KB=${LIMIT_KB:-100}
SECONDS_RUN=${SECONDS_RUN:-10}
TARGET=$((LIMIT_KB * 1024 * SECONDS_RUN))
WORK=$(mktemp -d /tmp/quorvel-bench-limit.XXXXXX)
nginx_stop_on_exit
chmod 755 "$WORK"  # nginx workers run as nobody
mkdir -p "$WORK/root"
# Each file far larger than the whole run can fetch.
for name in a b; do head -c $((TARGET * 2)) /dev/urandom >"$WORK/root/$name.bin"; done
nginx_start "$WORK/root"

# sample OUT PID T0: writes "microseconds_since_T0 total_bytes" lines until
# SECONDS_RUN + 3 s after the first byte, then stops PID.
sample() {
  local out=$1 pid=$2 t0=$3 now total first=""
  : >"$out"
  while kill -0 "$pid" 2>/dev/null; do
    now=$(date +%s%N)
    total=$(( $(stat -c %s "$WORK/out/a.bin.part" 2>/dev/null || echo 0) + $(stat -c %s "$WORK/out/b.bin.part" 2>/dev/null || echo 0) ))
    echo "$(( (now - t0) / 1000 )) $total" >>"$out"
    if [[ -z $first && $total -gt 0 ]]; then first=$now; fi
    if [[ -n $first && $(( (now - first) / 1000000 )) -gt $(( (SECONDS_RUN + 3) * 1000 )) ]]; then break; fi
    sleep 0.05
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# figures SAMPLES: "steady_bytes_per_run worst_bytes_in_run windows_per_s"
figures() {
  awk -v run="$SECONDS_RUN" '
    { t[NR] = $1 / 1e6; b[NR] = $2 }
    END {
      # A burst starts at a sample that rises after a flat one.
      n = 0
      for (i = 3; i <= NR; i++) if (b[i] > b[i - 1] && b[i - 1] == b[i - 2]) s[++n] = i
      # Skip the first burst: the first window is cut short by start-up.
      if (n < run + 2) { print "0 0 0"; exit }
      k = 2
      steady = (b[s[k + run] - 1] - b[s[k] - 1]) / (t[s[k + run]] - t[s[k]]) * run
      worst = 0
      for (j = 2; j <= n; j++) {
        from = t[s[j] - 1]; base = b[s[j] - 1]
        if (t[NR] < from + run) break
        for (i = s[j]; i <= NR && t[i] <= from + run; i++) last = b[i]
        if (last - base > worst) worst = last - base
      }
      printf "%.0f %.0f %.3f\n", steady, worst, run / (t[s[k + run]] - t[s[k]])
    }' "$1"
}

rows=()
run_case() {
  local name=$1
  shift
  rm -rf "$WORK/out"
  mkdir -p "$WORK/out"
  local t0
  t0=$(date +%s%N)
  "$@" &
  local pid=$!
  sample "$WORK/samples" "$pid" "$t0"
  [[ -n "${KEEP_SAMPLES:-}" ]] && cp "$WORK/samples" "$KEEP_SAMPLES"
  read -r steady worst per_s < <(figures "$WORK/samples")
  local a b
  a=$(stat -c %s "$WORK/out/a.bin.part" 2>/dev/null || echo 0)
  b=$(stat -c %s "$WORK/out/b.bin.part" 2>/dev/null || echo 0)
  rows+=("$(printf "| %s | %d | %s | %d | %s | %s | %s |" "$name" "$steady" "$(ratio "$steady" "$TARGET")" "$worst" \
    "$(ratio "$worst" "$TARGET")" "$per_s" "$(ratio "$((a < b ? a : b))" "$((a > b ? a : b))")")")
}

echo "running quorvel-cli for about $((SECONDS_RUN + 3)) s ..." >&2
run_case "quorvel-cli -j2 --limit $LIMIT_KB (shared)" \
  "$QUORVEL_CLI" --settings "$WORK/settings.json" -j 2 --limit "$LIMIT_KB" -d "$WORK/out" "$NGINX_URL/a.bin" "$NGINX_URL/b.bin" >/dev/null 2>&1

echo
echo "Two parallel downloads limited to $LIMIT_KB KB/s in all, target $TARGET bytes per $SECONDS_RUN s"
echo
echo "| run | steady: bytes per ${SECONDS_RUN} s | / target | worst ${SECONDS_RUN} s span | / target | windows per second | smaller / larger share |"
echo "|---|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
