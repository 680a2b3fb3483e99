#!/usr/bin/env bash
# A list of COUNT links (default 100,000) given to quorvel-cli with --tasks, -j3,
# against nginx on loopback that answers every name with one small file, slowly
# (so three transfers keep running and the rest wait). Measured:
#   - the time to add the list (quorvel-cli's own "added N links ... in X s");
#   - peak memory (max RSS) and CPU time of the whole run;
#   - how long SIGTERM takes to end it: while adding, while running, and while
#     running from the saved list (which it loads first); each must end with
#     exit status 130 and a task file that loads back whole;
#   - the size of the task file.
#
# Usage: bench/many_links.sh      env: COUNT (100000), RUNS (3), QUORVEL_CLI
set -euo pipefail
source "$(dirname "$0")/nginx_lib.sh"
find_cli

COUNT=${COUNT:-100000}
RUNS=${RUNS:-3}
WORK=$(mktemp -d /tmp/quorvel-bench-links.XXXXXX)
nginx_stop_on_exit
chmod 755 "$WORK"  # nginx workers run as nobody
mkdir -p "$WORK/root"
head -c 262144 /dev/urandom >"$WORK/root/one.bin"
NGINX_EXTRA="location / { try_files /one.bin =404; limit_rate 16k; }"
nginx_start "$WORK/root"
SETTINGS=$WORK/settings.json  # absent: default settings
awk -v n="$COUNT" -v u="$NGINX_URL" \
  'BEGIN { for (i = 0; i < n; i++) printf "%s/org/model-%d/resolve/main/shard-%06d.safetensors\n", u, int(i / 8), i }' \
  >"$WORK/links.txt"

# start_cli TASKS [ARGS...]: starts quorvel-cli under /usr/bin/time in the
# background; sets TIME_PID and CLI_PID.
start_cli() {
  local tasks=$1 i
  shift
  /usr/bin/time -o "$WORK/time.raw" -f "%U %S %M" \
    "$QUORVEL_CLI" --settings "$SETTINGS" --tasks "$tasks" -j3 "$@" >"$WORK/out.log" 2>"$WORK/err.log" &
  TIME_PID=$!
  for i in $(seq 500); do
    CLI_PID=$(pgrep -P "$TIME_PID" || true)
    [[ -n "$CLI_PID" ]] && return 0
    sleep 0.01
  done
  echo "quorvel-cli did not start" >&2
  exit 1
}

# wait_for PATTERN: waits (bounded) until the run's standard error holds PATTERN.
wait_for() {
  local i
  for i in $(seq 6000); do
    grep -q "$1" "$WORK/err.log" && return 0
    kill -0 "$CLI_PID" 2>/dev/null || break
    sleep 0.01
  done
  echo "never saw '$1':" >&2
  cat "$WORK/err.log" >&2
  exit 1
}

# terminate: SIGTERM now; sets TERM_S to the seconds until the process has ended.
# (Not in a subshell: only this shell can wait for its child.)
terminate() {
  local t0 t1 rc=0
  t0=$(date +%s%N)
  kill -TERM "$CLI_PID"
  wait "$TIME_PID" || rc=$?
  t1=$(date +%s%N)
  [[ $rc -eq 130 ]] || { echo "exit status $rc, not 130:" >&2; cat "$WORK/err.log" >&2; exit 1; }
  TERM_S=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
}

# tasks_in FILE: the number of tasks the file holds (it must parse).
tasks_in() { python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1]))["tasks"]))' "$1"; }

declare -a add_s rss_mb cpu_s term_running term_adding term_loaded
for round in $(seq "$RUNS"); do
  echo "round $round/$RUNS ..." >&2
  rm -rf "$WORK/out" "$WORK"/tasks*.json*
  sync

  # Added, then running for two seconds, then SIGTERM.
  start_cli "$WORK/tasks.json" -d "$WORK/out" -i "$WORK/links.txt"
  wait_for "^added $COUNT links"
  sleep 2
  terminate
  term_running+=("$TERM_S")
  add_s+=("$(sed -n "s/^added $COUNT links .* in \([0-9.]*\) s$/\1/p" "$WORK/err.log")")
  read -r u s m < <(tail -1 "$WORK/time.raw")
  cpu_s+=("$(awk -v u="$u" -v s="$s" 'BEGIN { print u + s }')")
  rss_mb+=("$(awk -v m="$m" 'BEGIN { printf "%.1f", m / 1024 }')")
  saved=$(tasks_in "$WORK/tasks.json")
  [[ $saved -eq $COUNT ]] || { echo "task file holds $saved tasks, not $COUNT" >&2; exit 1; }
  file_mb=$(awk -v b="$(stat -c %s "$WORK/tasks.json")" 'BEGIN { printf "%.1f", b / 1048576 }')

  # The same list run again: loads the saved list first, then runs; SIGTERM.
  start_cli "$WORK/tasks.json"
  sleep 3
  terminate
  term_loaded+=("$TERM_S")
  read -r _ _ m2 < <(tail -1 "$WORK/time.raw")
  loaded_rss_mb=$(awk -v m="$m2" 'BEGIN { printf "%.1f", m / 1024 }')

  # SIGTERM while the list is being added (after its first progress line).
  start_cli "$WORK/tasks-adding.json" -d "$WORK/out" -i "$WORK/links.txt"
  wait_for "^adding links: "
  terminate
  term_adding+=("$TERM_S")
  partial=$(tasks_in "$WORK/tasks-adding.json")
  [[ $partial -gt 0 && $partial -le $COUNT ]] || { echo "interrupted add saved $partial tasks" >&2; exit 1; }
done

echo
echo "$COUNT links to nginx on loopback, quorvel-cli --tasks -j3 -i LIST, $RUNS rounds; median (best)"
echo
echo "| measure | median | best |"
echo "|---|---|---|"
printf "| adding %d links (quorvel-cli's own count) | %.2f s | %.2f s |\n" "$COUNT" "$(median "${add_s[@]}")" "$(minimum "${add_s[@]}")"
printf "| peak RSS of a run: add, run 2 s, SIGTERM and save | %.1f MB | %.1f MB |\n" "$(median "${rss_mb[@]}")" "$(minimum "${rss_mb[@]}")"
printf "| CPU user+sys of that run | %.2f s | %.2f s |\n" "$(median "${cpu_s[@]}")" "$(minimum "${cpu_s[@]}")"
printf "| SIGTERM to exit while running (includes the final save) | %.3f s | %.3f s |\n" "$(median "${term_running[@]}")" "$(minimum "${term_running[@]}")"
printf "| SIGTERM to exit while adding (includes the final save) | %.3f s | %.3f s |\n" "$(median "${term_adding[@]}")" "$(minimum "${term_adding[@]}")"
printf "| SIGTERM to exit, run from the saved list | %.3f s | %.3f s |\n" "$(median "${term_loaded[@]}")" "$(minimum "${term_loaded[@]}")"
echo
echo "Task file: $file_mb MB for $COUNT tasks; the run from the saved list peaked at $loaded_rss_mb MB (last round)."
