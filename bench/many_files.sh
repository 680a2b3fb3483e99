#!/usr/bin/env bash
# Many small files, three at once: quorvel-cli -j3 against one curl process
# over the same list, run sequentially (it reuses its connection) and with
# --parallel --parallel-max 3, that followed by an fsync of each file, and
# aria2c -j3. Runs alternate between the tools; median and best of RUNS
# rounds; outputs compared.
#
# Usage: bench/many_files.sh      env: COUNT (200), SIZE_KB (64), RUNS (3), QUORVEL_CLI
set -euo pipefail
source "$(dirname "$0")/nginx_lib.sh"
find_cli
command -v aria2c >/dev/null || { echo "aria2c is missing: bash scripts/bootstrap.sh bench" >&2; exit 1; }

COUNT=${COUNT:-200}
SIZE_KB=${SIZE_KB:-64}
RUNS=${RUNS:-3}
WORK=$(mktemp -d /tmp/quorvel-bench-many.XXXXXX)
nginx_stop_on_exit
chmod 755 "$WORK"  # nginx workers run as nobody
mkdir -p "$WORK/root"
for i in $(seq -w 1 "$COUNT"); do
  head -c $((SIZE_KB * 1024)) /dev/urandom >"$WORK/root/shard-$i.bin"
done
nginx_start "$WORK/root"

: >"$WORK/list.txt"
curl_args=()
for f in "$WORK"/root/*.bin; do
  name=$(basename "$f")
  echo "$NGINX_URL/$name" >>"$WORK/list.txt"
  curl_args+=("$NGINX_URL/$name" -o "$WORK/out/$name")
done

declare -A wall cpu rss
tools=(curl_seq curl_par curl_par_sync aria2 quorvel)
for tool in "${tools[@]}"; do wall[$tool]=""; cpu[$tool]=""; rss[$tool]=""; done

run_one() {
  local tool=$1
  rm -rf "$WORK/out"
  mkdir -p "$WORK/out"
  sync
  case $tool in
    curl_seq) measure "$WORK/time" curl -sf "${curl_args[@]}" ;;
    curl_par) measure "$WORK/time" curl -sf --parallel --parallel-max 3 "${curl_args[@]}" 2>/dev/null ;;
    # The same, then each file flushed to disk (coreutils sync with file names
    # fsyncs each), as quorvel-cli makes every finished file durable.
    curl_par_sync) measure "$WORK/time" sh -c 'curl -sf --parallel --parallel-max 3 "$@" 2>/dev/null && sync "$0"/out/*' \
                     "$WORK" "${curl_args[@]}" ;;
    aria2) measure "$WORK/time" aria2c --no-conf -q -j3 --allow-overwrite=true --auto-file-renaming=false \
             -d "$WORK/out" -i "$WORK/list.txt" ;;
    quorvel) measure "$WORK/time" "$QUORVEL_CLI" --settings "$WORK/settings.json" -j 3 -d "$WORK/out" -i "$WORK/list.txt" >/dev/null ;;
  esac
  diff -rq "$WORK/out" "$WORK/root" >/dev/null || { echo "$tool: outputs differ" >&2; exit 1; }
  record "$tool"
}

for round in $(seq "$RUNS"); do
  echo "round $round/$RUNS ..." >&2
  for tool in "${tools[@]}"; do run_one "$tool"; done
done

declare -A W C M WB
for tool in "${tools[@]}"; do
  W[$tool]=$(median ${wall[$tool]})
  WB[$tool]=$(minimum ${wall[$tool]})
  C[$tool]=$(median ${cpu[$tool]})
  M[$tool]=$(median ${rss[$tool]})
done

echo
echo "$COUNT files of $SIZE_KB KiB over loopback, $RUNS rounds (reference: curl $(curl --version | head -1 | cut -d' ' -f2), $(aria2c --version | head -1))"
echo "Median, and in brackets the best round (least disturbed by other load)."
echo
echo "| tool | wall (s) | CPU user+sys (s) | peak RSS (MB) | wall / curl parallel | wall / aria2c -j3 | output |"
echo "|---|---|---|---|---|---|---|"
for tool in "${tools[@]}"; do
  case $tool in
    curl_seq) name="curl, one process, sequential" ;;
    curl_par) name="curl --parallel --parallel-max 3" ;;
    curl_par_sync) name="curl --parallel --parallel-max 3, then fsync each file" ;;
    aria2) name="aria2c -j3" ;;
    quorvel) name="quorvel-cli -j3" ;;
  esac
  printf "| %s | %.3f (%.3f) | %.2f | %.1f | %s (%s) | %s (%s) | identical |\n" "$name" "${W[$tool]}" "${WB[$tool]}" \
    "${C[$tool]}" "$(awk -v m="${M[$tool]}" 'BEGIN { print m / 1024 }')" \
    "$(ratio "${W[$tool]}" "${W[curl_par]}")" "$(ratio "${WB[$tool]}" "${WB[curl_par]}")" \
    "$(ratio "${W[$tool]}" "${W[aria2]}")" "$(ratio "${WB[$tool]}" "${WB[aria2]}")"
done
