#!/usr/bin/env bash
# Threads and CPU of many connections: 4 files at once with 16 connections each,
# once under a shared limit of LIMIT_KB (default 100) KB/s for SECONDS_RUN
# (default 10) seconds, once unlimited (4 files of SIZE_MB, default 128, MiB).
# aria2c with the same numbers (-j4 -x16 -s16 -k1M) runs side by side as the
# reference: one thread whatever the number of connections.
# Sampled from /proc every 0.1 s: the most threads seen, and CPU (user + sys of
# every thread).
#   bench/threads.sh     (RUNS, LIMIT_KB, SECONDS_RUN, SIZE_MB, QUORVEL_CLI)
set -euo pipefail
source "$(dirname "$0")/nginx_lib.sh"
find_cli
command -v aria2c >/dev/null || { echo "aria2c is missing: bash scripts/bootstrap.sh bench" >&2; exit 1; }

LIMIT_KB=${LIMIT_KB:-100}
SECONDS_RUN=${SECONDS_RUN:-10}
SIZE_MB=${SIZE_MB:-128}
RUNS=${RUNS:-3}
WORK=$(mktemp -d /tmp/quorvel-bench-threads.XXXXXX)
nginx_stop_on_exit
chmod 755 "$WORK"  # nginx workers run as nobody
mkdir -p "$WORK/root"
for i in 1 2 3 4; do head -c $((SIZE_MB << 20)) /dev/urandom >"$WORK/root/f$i.bin"; done
nginx_start "$WORK/root"
urls=()
for i in 1 2 3 4; do urls+=("$NGINX_URL/f$i.bin"); done
printf '%s\n' "${urls[@]}" >"$WORK/list.txt"
tick=$(getconf CLK_TCK)

# cpu_ticks PID: user + sys of the whole process so far.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
threads_of() { awk '/^Threads:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }

# watch PID LIMIT_SECONDS: samples until the process ends or LIMIT_SECONDS pass
# (then stops it); prints "seconds cpu_seconds most_threads".
watch_run() {
  local pid=$1 limit=$2 t0 now most=0 n cpu=0 c
  t0=$(date +%s%N)
  while kill -0 "$pid" 2>/dev/null; do
    n=$(threads_of "$pid")
    ((n > most)) && most=$n
    c=$(cpu_ticks "$pid")
    ((c > cpu)) && cpu=$c
    now=$(date +%s%N)
    if [[ $limit != 0 ]] && (((now - t0) / 1000000 >= limit * 1000)); then
      kill "$pid" 2>/dev/null || true
      break
    fi
    sleep 0.1
  done
  wait "$pid" 2>/dev/null || true
  now=$(date +%s%N)
  awk -v w="$(((now - t0) / 1000000))" -v c="$cpu" -v t="$tick" -v m="$most" \
    'BEGIN { printf "%.2f %.2f %d\n", w / 1000, c / t, m }'
}

run_tool() {
  local tool=$1 limit_kb=$2 limit_s=$3
  rm -rf "$WORK/out"
  mkdir -p "$WORK/out"
  sync
  case $tool in
    quorvel)
      local args=(--settings "$WORK/settings.json" -j 4 --connections 16 -d "$WORK/out" -i "$WORK/list.txt")
      [[ $limit_kb != 0 ]] && args+=(--limit "$limit_kb")
      "$QUORVEL_CLI" "${args[@]}" >/dev/null 2>&1 &
      ;;
    aria2)
      local args=(-q -j4 -x16 -s16 -k1M --file-allocation=none --allow-overwrite=true -d "$WORK/out" -i "$WORK/list.txt")
      [[ $limit_kb != 0 ]] && args+=("--max-overall-download-limit=${limit_kb}K")
      aria2c "${args[@]}" >/dev/null 2>&1 &
      ;;
  esac
  watch_run $! "$limit_s"
}

declare -A cpu_l threads_l cpu_u wall_u threads_u
for tool in quorvel aria2; do cpu_l[$tool]=""; threads_l[$tool]=""; cpu_u[$tool]=""; wall_u[$tool]=""; threads_u[$tool]=""; done
for round in $(seq "$RUNS"); do
  echo "round $round/$RUNS ..." >&2
  for tool in quorvel aria2; do
    read -r w c m < <(run_tool "$tool" "$LIMIT_KB" "$SECONDS_RUN")
    cpu_l[$tool]+=" $(awk -v c="$c" -v w="$w" 'BEGIN { printf "%.1f", 1000 * c / w }')"
    threads_l[$tool]+=" $m"
    read -r w c m < <(run_tool "$tool" 0 0)
    for i in 1 2 3 4; do cmp -s "$WORK/out/f$i.bin" "$WORK/root/f$i.bin" || { echo "$tool: f$i.bin differs" >&2; exit 1; }; done
    wall_u[$tool]+=" $w"
    cpu_u[$tool]+=" $c"
    threads_u[$tool]+=" $m"
  done
done

echo
echo "4 files x 16 connections. Limited: $LIMIT_KB KB/s shared, CPU ms per second of wall time over"
echo "$SECONDS_RUN s. Unlimited: 4 x $SIZE_MB MiB. Medians of $RUNS rounds; most threads seen."
echo
echo "| tool | limited: CPU ms/s | threads | unlimited: wall (s) | CPU (s) | threads | CPU / aria2c (limited, unlimited) |"
echo "|---|---|---|---|---|---|---|"
for tool in quorvel aria2; do
  name=$([[ $tool == quorvel ]] && echo "quorvel-cli -j4 --connections 16" || echo "aria2c -j4 -x16 -s16 -k1M")
  # shellcheck disable=SC2086
  printf '| %s | %s | %s | %s | %s | %s | %s, %s |\n' "$name" "$(median ${cpu_l[$tool]})" "$(median ${threads_l[$tool]})" \
    "$(median ${wall_u[$tool]})" "$(median ${cpu_u[$tool]})" "$(median ${threads_u[$tool]})" \
    "$(ratio "$(median ${cpu_l[$tool]})" "$(median ${cpu_l[aria2]})")" \
    "$(ratio "$(median ${cpu_u[$tool]})" "$(median ${cpu_u[aria2]})")"
done
