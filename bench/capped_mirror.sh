#!/usr/bin/env bash
# A mirror that allows only so many connections at once per client (nginx
# limit_conn: the rest are answered 503 without Retry-After) and caps each
# connection's speed (limit_rate). A SIZE_MB file, with:
#   - --connections 16 against a limit of one connection,
#   - the default four against a limit of two,
# each next to quorvel-cli --connections 1 on the same location, and aria2c
# -x4 -s4 -k 1M against the limit of two as a reference. Wall time, median of
# RUNS rounds run alternating; every output compared with cmp.
#
# Usage: bench/capped_mirror.sh
# env: SIZE_MB (40), RATE (20m: each connection's cap, nginx syntax), RUNS (3), QUORVEL_CLI
set -euo pipefail
source "$(dirname "$0")/nginx_lib.sh"
find_cli

SIZE_MB=${SIZE_MB:-40}
RATE=${RATE:-20m}
RUNS=${RUNS:-3}
command -v aria2c >/dev/null || { echo "aria2c is missing: bash scripts/bootstrap.sh bench" >&2; exit 1; }
WORK=$(mktemp -d /tmp/quorvel-bench-capped.XXXXXX)
nginx_stop_on_exit
chmod 755 "$WORK"  # nginx workers run as nobody
mkdir -p "$WORK/root" "$WORK/out"
dd if=/dev/urandom of="$WORK/root/f.bin" bs=1M count="$SIZE_MB" status=none
NGINX_HTTP_EXTRA="limit_conn_zone \$binary_remote_addr zone=perip:1m; limit_conn_status 503;"
NGINX_EXTRA="location /one/ { alias $WORK/root/; limit_conn perip 1; limit_rate $RATE; }
    location /two/ { alias $WORK/root/; limit_conn perip 2; limit_rate $RATE; }"
nginx_start "$WORK/root"
SETTINGS=$WORK/settings.json  # absent: default settings

declare -A wall cpu rss

# run_one NAME: one download of f.bin, measured and checked. Each quorvel-cli
# run is a new process, so nothing is remembered between runs.
run_one() {
  local name=$1
  rm -f "$WORK/out/f.bin" "$WORK/out/f.bin.aria2"
  case $name in
    q16_one) measure "$WORK/time" "$QUORVEL_CLI" --settings "$SETTINGS" --connections 16 -d "$WORK/out" "$NGINX_URL/one/f.bin" >/dev/null ;;
    q1_one) measure "$WORK/time" "$QUORVEL_CLI" --settings "$SETTINGS" --connections 1 -d "$WORK/out" "$NGINX_URL/one/f.bin" >/dev/null ;;
    q4_two) measure "$WORK/time" "$QUORVEL_CLI" --settings "$SETTINGS" -d "$WORK/out" "$NGINX_URL/two/f.bin" >/dev/null ;;
    q1_two) measure "$WORK/time" "$QUORVEL_CLI" --settings "$SETTINGS" --connections 1 -d "$WORK/out" "$NGINX_URL/two/f.bin" >/dev/null ;;
    aria2_two)
      measure "$WORK/time" aria2c --no-conf -q -x4 -s4 -k 1M --allow-overwrite=true --auto-file-renaming=false \
        -d "$WORK/out" -o f.bin "$NGINX_URL/two/f.bin"
      ;;
  esac
  cmp -s "$WORK/out/f.bin" "$WORK/root/f.bin" || { echo "$name: output differs" >&2; exit 1; }
  record "$name"
}

names=(q16_one q1_one q4_two q1_two aria2_two)
for name in "${names[@]}"; do wall[$name]=""; cpu[$name]=""; rss[$name]=""; done
for round in $(seq "$RUNS"); do
  echo "round $round/$RUNS ..." >&2
  for name in "${names[@]}"; do run_one "$name"; done
done
declare -A W
for name in "${names[@]}"; do W[$name]=$(median ${wall[$name]}); done

echo
echo "One ${SIZE_MB} MiB file from nginx allowing N connections per client (limit_conn, 503 for the rest)"
echo "and $RATE per connection (limit_rate); median wall time of $RUNS rounds, alternating."
echo
echo "| run | limit | wall (s) | / --connections 1 on the same limit |"
echo "|---|---|---|---|"
printf "| quorvel-cli --connections 16 | 1 | %.2f | %s |\n" "${W[q16_one]}" "$(ratio "${W[q16_one]}" "${W[q1_one]}")"
printf "| quorvel-cli --connections 1 | 1 | %.2f | 1.00 |\n" "${W[q1_one]}"
printf "| quorvel-cli (four connections) | 2 | %.2f | %s |\n" "${W[q4_two]}" "$(ratio "${W[q4_two]}" "${W[q1_two]}")"
printf "| quorvel-cli --connections 1 | 2 | %.2f | 1.00 |\n" "${W[q1_two]}"
printf "| aria2c -x4 -s4 -k 1M | 2 | %.2f | %s |\n" "${W[aria2_two]}" "$(ratio "${W[aria2_two]}" "${W[q1_two]}")"
