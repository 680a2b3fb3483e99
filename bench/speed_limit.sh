#!/usr/bin/env bash
# The shared speed limit: two parallel downloads under --limit 100 (KB/s) for
# 10 s; the bytes received, over the target of 1,024,000 bytes per 10 s.
#
# The total on disk is sampled every 0.05 s. Two figures:
# - steady: the bytes of the SECONDS_RUN seconds that start 1 s after the first
#   byte, scaled to exactly SECONDS_RUN seconds;
# - worst: the most bytes seen in any span of SECONDS_RUN seconds from the first
#   byte on (start-up included).
# And how evenly the two shared the limit: the smaller download's bytes over
# the larger's at the end of the run (1.00 is an even split). a.bin is large
# enough to be fetched over several connections, b.bin over one: the limit is
# shared per download, not per connection.
#
# Bytes are counted as the blocks the partial files hold (a file fetched in
# pieces is sparse: its size says nothing).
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
head -c $((TARGET * 2 > 32 << 20 ? TARGET * 2 : 32 << 20)) /dev/urandom >"$WORK/root/a.bin"
head -c $((TARGET * 2)) /dev/urandom >"$WORK/root/b.bin"
# held NAME: bytes the partial file holds.
held() { local b; b=$(stat -c %b "$WORK/out/$1.part" 2>/dev/null || echo 0); echo $((b * 512)); }
nginx_start "$WORK/root"

# sample OUT PID T0: writes "microseconds_since_T0 total_bytes" lines until
# SECONDS_RUN + 3 s after the first byte, then stops PID.
sample() {
  local out=$1 pid=$2 t0=$3 now total first=""
  : >"$out"
  while kill -0 "$pid" 2>/dev/null; do
    now=$(date +%s%N)
    total=$(( $(held a.bin) + $(held b.bin) ))
    echo "$(( (now - t0) / 1000 )) $total" >>"$out"
    if [[ -z $first && $total -gt 0 ]]; then first=$now; fi
    if [[ -n $first && $(( (now - first) / 1000000 )) -gt $(( (SECONDS_RUN + 3) * 1000 )) ]]; then break; fi
    sleep 0.05
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# figures SAMPLES: "steady_bytes_per_run worst_bytes_in_run"
figures() {
  awk -v run="$SECONDS_RUN" '
    { t[NR] = $1 / 1e6; b[NR] = $2 }
    END {
      f = 0
      for (i = 1; i <= NR; i++) if (b[i] > 0) { f = i; break }
      if (f == 0) { print "0 0"; exit }
      i0 = 0
      for (i = f; i <= NR; i++) if (t[i] >= t[f] + 1) { i0 = i; break }
      i1 = 0
      if (i0) for (i = i0; i <= NR; i++) if (t[i] >= t[i0] + run) { i1 = i; break }
      steady = i1 ? (b[i1] - b[i0]) / (t[i1] - t[i0]) * run : 0
      worst = 0
      for (i = f - 1 > 0 ? f - 1 : 1; i <= NR && t[NR] >= t[i] + run; i++) {
        for (j = i; j < NR && t[j + 1] <= t[i] + run; j++) {}
        if (b[j] - b[i] > worst) worst = b[j] - b[i]
      }
      printf "%.0f %.0f\n", steady, worst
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
  read -r steady worst < <(figures "$WORK/samples")
  local a b
  a=$(held a.bin)
  b=$(held b.bin)
  rows+=("$(printf "| %s | %d | %s | %d | %s | %s |" "$name" "$steady" "$(ratio "$steady" "$TARGET")" "$worst" \
    "$(ratio "$worst" "$TARGET")" "$(ratio "$((a < b ? a : b))" "$((a > b ? a : b))")")")
}

echo "running quorvel-cli for about $((SECONDS_RUN + 3)) s ..." >&2
run_case "quorvel-cli -j2 --limit $LIMIT_KB (shared)" \
  "$QUORVEL_CLI" --settings "$WORK/settings.json" -j 2 --limit "$LIMIT_KB" -d "$WORK/out" "$NGINX_URL/a.bin" "$NGINX_URL/b.bin" >/dev/null 2>&1

echo
echo "Two parallel downloads limited to $LIMIT_KB KB/s in all, target $TARGET bytes per $SECONDS_RUN s"
echo
echo "| run | steady: bytes per ${SECONDS_RUN} s | / target | worst ${SECONDS_RUN} s span | / target | smaller / larger share |"
echo "|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
