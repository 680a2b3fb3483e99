#!/usr/bin/env bash
# Several connections per file, two measurements against nginx on loopback.
#
# 1. A mirror that caps every connection: a SIZE_MB file served with
#    `limit_rate 4m` (each connection at most 4 MiB/s). quorvel-cli with default
#    settings against aria2c with four connections, and quorvel-cli
#    --connections 1 to show what the extra connections gain. Wall time, CPU
#    time (user+sys) and peak memory, median of RUNS rounds run alternating;
#    every output compared with cmp.
#    aria2c runs twice: as `aria2c -x4 -s4`, and with `-k 1M` added. Its default
#    smallest piece is 20 MiB and it never splits a range below twice that, so on
#    a 64 MiB file plain -x4 -s4 opens only two connections; with -k 1M it opens
#    all four. The ratios are taken against the four-connection run.
# 1b. Uneven connections: the same file where one accepted connection in three
#    (those whose nginx serial number ends in 1, 4 or 7) crawls at 256 KB/s and
#    the others get 4 MiB/s, as real CDNs and links are: quorvel-cli with
#    default settings against aria2c -x4 -s4 -k 1M.
# 2. Memory with many connections: a BIG_MB file over uncapped loopback,
#    quorvel-cli --connections 16 against `curl -o`, peak RSS (the "maximum
#    resident set size" of /usr/bin/time) against the goal of GOAL_MB.
#
# Usage: bench/connections.sh
# env: SIZE_MB (64), BIG_MB (1024; 0 skips part 2), RUNS (3), GOAL_MB (30), QUORVEL_CLI
set -euo pipefail
source "$(dirname "$0")/nginx_lib.sh"
find_cli

SIZE_MB=${SIZE_MB:-64}
BIG_MB=${BIG_MB:-1024}
RUNS=${RUNS:-3}
GOAL_MB=${GOAL_MB:-30}
command -v aria2c >/dev/null || { echo "aria2c is missing: bash scripts/bootstrap.sh bench" >&2; exit 1; }
WORK=$(mktemp -d /tmp/quorvel-bench-conn.XXXXXX)
nginx_stop_on_exit
chmod 755 "$WORK"  # nginx workers run as nobody
mkdir -p "$WORK/root" "$WORK/out"
echo "generating a ${SIZE_MB} MiB file ..." >&2
dd if=/dev/urandom of="$WORK/root/capped.bin" bs=1M count="$SIZE_MB" status=none
if ((BIG_MB > 0)); then
  echo "generating a ${BIG_MB} MiB file ..." >&2
  dd if=/dev/urandom of="$WORK/root/big.bin" bs=1M count="$BIG_MB" status=none
fi
# The same folder twice: capped per connection under /capped/, at full speed elsewhere.
NGINX_HTTP_EXTRA='map $connection $conn_rate { ~[147]$ 256k; default 4m; }'
NGINX_EXTRA="location /capped/ { alias $WORK/root/; limit_rate 4m; }
    location /uneven/ { alias $WORK/root/; limit_rate \$conn_rate; }"
nginx_start "$WORK/root"
SETTINGS=$WORK/settings.json  # absent: default settings, nothing beside the build is read

declare -A wall cpu rss

# run_one TOOL FILE URL: one download into $WORK/out/FILE, measured and checked.
run_one() {
  local tool=$1 file=$2 url=$3
  rm -f "$WORK/out/$file" "$WORK/out/$file.aria2"
  sync
  case $tool in
    quorvel) measure "$WORK/time" "$QUORVEL_CLI" --settings "$SETTINGS" -d "$WORK/out" "$url" >/dev/null ;;
    quorvel1) measure "$WORK/time" "$QUORVEL_CLI" --settings "$SETTINGS" --connections 1 -d "$WORK/out" "$url" >/dev/null ;;
    big_quorvel16)
      measure "$WORK/time" "$QUORVEL_CLI" --settings "$SETTINGS" --connections 16 -d "$WORK/out" "$url" >/dev/null
      ;;
    uneven_quorvel) measure "$WORK/time" "$QUORVEL_CLI" --settings "$SETTINGS" -d "$WORK/out" "$url" >/dev/null ;;
    aria2 | aria2k | uneven_aria2k)
      local split=()
      [[ $tool != aria2 ]] && split=(-k 1M)
      measure "$WORK/time" aria2c --no-conf -q -x4 -s4 "${split[@]}" --allow-overwrite=true \
        --auto-file-renaming=false -d "$WORK/out" -o "$file" "$url"
      ;;
    big_curl) measure "$WORK/time" curl -sf -o "$WORK/out/$file" "$url" ;;
  esac
  cmp -s "$WORK/out/$file" "$WORK/root/$file" || { echo "$tool: output differs" >&2; exit 1; }
  record "$tool"
}

capped_tools=(aria2k aria2 quorvel quorvel1)
uneven_tools=(uneven_aria2k uneven_quorvel)
big_tools=(big_curl big_quorvel16)
tools=("${capped_tools[@]}" "${uneven_tools[@]}")
if ((BIG_MB > 0)); then tools+=("${big_tools[@]}"); fi
for tool in "${tools[@]}"; do wall[$tool]=""; cpu[$tool]=""; rss[$tool]=""; done

for round in $(seq "$RUNS"); do
  echo "round $round/$RUNS ..." >&2
  for tool in "${capped_tools[@]}"; do run_one "$tool" capped.bin "$NGINX_URL/capped/capped.bin"; done
  for tool in "${uneven_tools[@]}"; do run_one "$tool" capped.bin "$NGINX_URL/uneven/capped.bin"; done
  if ((BIG_MB > 0)); then
    for tool in "${big_tools[@]}"; do run_one "$tool" big.bin "$NGINX_URL/big.bin"; done
  fi
done

declare -A W C M WB
for tool in "${tools[@]}"; do
  W[$tool]=$(median ${wall[$tool]})
  WB[$tool]=$(minimum ${wall[$tool]})
  C[$tool]=$(median ${cpu[$tool]})
  M[$tool]=$(median ${rss[$tool]})
done
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

echo
echo "One ${SIZE_MB} MiB file, nginx capping each connection at 4 MiB/s (limit_rate 4m), $RUNS rounds alternating"
echo "(reference: $(aria2c --version | head -1)). Median, and in brackets the best round."
echo
echo "| tool | wall (s) | CPU user+sys (s) | peak RSS (MB) | wall / aria2 4 conn. | CPU / aria2 4 conn. | RSS / aria2 4 conn. | output |"
echo "|---|---|---|---|---|---|---|---|"
for tool in "${capped_tools[@]}"; do
  case $tool in
    aria2k) name="aria2c -x4 -s4 -k 1M (four connections)" ;;
    aria2) name="aria2c -x4 -s4 (20 MiB pieces: two connections on 64 MiB)" ;;
    quorvel) name="quorvel-cli, default settings" ;;
    quorvel1) name="quorvel-cli --connections 1" ;;
  esac
  printf "| %s | %.2f (%.2f) | %.2f | %s | %s (%s) | %s | %s | identical |\n" "$name" "${W[$tool]}" "${WB[$tool]}" \
    "${C[$tool]}" "$(mb "${M[$tool]}")" "$(ratio "${W[$tool]}" "${W[aria2k]}")" "$(ratio "${WB[$tool]}" "${WB[aria2k]}")" \
    "$(ratio "${C[$tool]}" "${C[aria2k]}")" "$(ratio "${M[$tool]}" "${M[aria2k]}")"
done
echo
echo "Gain of the default over one connection: $(ratio "${W[quorvel1]}" "${W[quorvel]}") x faster (median wall)."
echo
echo "The same file with uneven connections: one accepted connection in three at 256 KB/s, the rest at 4 MiB/s."
echo
echo "| tool | wall (s) | CPU user+sys (s) | wall / aria2 | output |"
echo "|---|---|---|---|---|"
for tool in "${uneven_tools[@]}"; do
  case $tool in
    uneven_aria2k) name="aria2c -x4 -s4 -k 1M" ;;
    uneven_quorvel) name="quorvel-cli, default settings" ;;
  esac
  printf "| %s | %.2f (%.2f) | %.2f | %s (%s) | identical |\n" "$name" "${W[$tool]}" "${WB[$tool]}" "${C[$tool]}" \
    "$(ratio "${W[$tool]}" "${W[uneven_aria2k]}")" "$(ratio "${WB[$tool]}" "${WB[uneven_aria2k]}")"
done

if ((BIG_MB > 0)); then
  goal_kb=$((GOAL_MB * 1024))
  echo
  echo "One ${BIG_MB} MiB file over uncapped loopback, $RUNS rounds (reference: curl $(curl --version | head -1 | cut -d' ' -f2))."
  echo "Peak RSS is the median of the rounds' maximum resident set size; the goal is under $GOAL_MB MB."
  echo
  echo "| tool | wall (s) | CPU user+sys (s) | peak RSS (MB) | RSS / curl | under $GOAL_MB MB | output |"
  echo "|---|---|---|---|---|---|---|"
  for tool in "${big_tools[@]}"; do
    case $tool in
      big_curl) name="curl -o" ;;
      big_quorvel16) name="quorvel-cli --connections 16" ;;
    esac
    under=$(awk -v m="${M[$tool]}" -v g="$goal_kb" 'BEGIN { print (m < g) ? "yes" : "NO" }')
    printf "| %s | %.2f (%.2f) | %.2f | %s | %s | %s | identical |\n" "$name" "${W[$tool]}" "${WB[$tool]}" \
      "${C[$tool]}" "$(mb "${M[$tool]}")" "$(ratio "${M[$tool]}" "${M[big_curl]}")" "$under"
  done
fi
