#!/usr/bin/env bash
# One large file from nginx on loopback: quorvel-cli against `curl -o`, in the
# same run, alternating. Wall time, CPU time (user+sys) and peak memory, each as
# a ratio to curl's (median of RUNS rounds); every output compared with cmp.
# quorvel-cli runs twice per round: plainly, and from a path where nginx sends the
# file's SHA-256 and size the way the model hub does ("X-Linked-Etag",
# "X-Linked-Size"), so the file is hashed while it streams and verified.
# curl runs a second time followed by an fsync of its file: quorvel-cli makes the
# finished file durable before it takes its final name (a power cut never leaves
# a full-size file of zeros), which on a 1 GiB file written at loopback speed is
# most of a second of flushing that plain `curl -o` leaves to the kernel.
# At loopback speed on a two-core machine nginx and the transfer use both cores,
# so the hash's own CPU time shows in full. Both quorvel-cli runs are therefore
# repeated with nginx sending each connection at LINK_RATE (nginx's limit_rate),
# as a fast real link would: there the hash keeps up, and what is left is the
# part hashed after the last byte.
# Then a run killed mid-way with SIGKILL and the same command run again with
# --tasks, which must end with an identical file.
#
# Usage: bench/single_file.sh      env: SIZE_MB (1024), RUNS (3), LINK_RATE (100m), QUORVEL_CLI
set -euo pipefail
source "$(dirname "$0")/nginx_lib.sh"
find_cli

SIZE_MB=${SIZE_MB:-1024}
RUNS=${RUNS:-3}
LINK_RATE=${LINK_RATE:-100m}
WORK=$(mktemp -d /tmp/quorvel-bench-single.XXXXXX)
nginx_stop_on_exit
chmod 755 "$WORK"  # nginx workers run as nobody
mkdir -p "$WORK/root" "$WORK/out"
echo "generating a ${SIZE_MB} MiB file ..." >&2
dd if=/dev/urandom of="$WORK/root/big.bin" bs=1M count="$SIZE_MB" status=none
SHA=$(sha256sum "$WORK/root/big.bin" | cut -d' ' -f1)
BYTES=$(stat -c %s "$WORK/root/big.bin")
HUB_HEADERS="add_header X-Linked-Etag '\"$SHA\"'; add_header X-Linked-Size $BYTES;"
NGINX_EXTRA="location /hashed/ { alias $WORK/root/; $HUB_HEADERS }
  location /paced/ { alias $WORK/root/; limit_rate $LINK_RATE; }
  location /paced-hashed/ { alias $WORK/root/; limit_rate $LINK_RATE; $HUB_HEADERS }"
nginx_start "$WORK/root"
URL=$NGINX_URL/big.bin
SETTINGS=$WORK/settings.json  # absent: default settings, nothing beside the build is read
OUT=$WORK/out/big.bin

declare -A wall cpu rss
for tool in curl curlsync quorvel hashed paced pacedhashed; do wall[$tool]=""; cpu[$tool]=""; rss[$tool]=""; done

run_one() {
  local tool=$1
  rm -f "$OUT" "$WORK/tasks.json"
  sync
  case $tool in
    curl) measure "$WORK/time" curl -sf -o "$OUT" "$URL" ;;
    curlsync) measure "$WORK/time" sh -c 'curl -sf -o "$1" "$2" && sync "$1"' sh "$OUT" "$URL" ;;
    quorvel) measure "$WORK/time" "$QUORVEL_CLI" --settings "$SETTINGS" -d "$WORK/out" "$URL" >/dev/null ;;
    paced) measure "$WORK/time" "$QUORVEL_CLI" --settings "$SETTINGS" -d "$WORK/out" "$NGINX_URL/paced/big.bin" >/dev/null ;;
    hashed | pacedhashed)
      local path=hashed
      [[ $tool == pacedhashed ]] && path=paced-hashed
      measure "$WORK/time" "$QUORVEL_CLI" --settings "$SETTINGS" -d "$WORK/out" "$NGINX_URL/$path/big.bin" >"$WORK/hashed.out"
      grep -q "^sha256 OK  $SHA  " "$WORK/hashed.out" || { echo "$tool: no verified hash reported" >&2; exit 1; }
      ;;
  esac
  cmp -s "$OUT" "$WORK/root/big.bin" || { echo "$tool: output differs" >&2; exit 1; }
  record "$tool"
}

for round in $(seq "$RUNS"); do
  echo "round $round/$RUNS ..." >&2
  run_one curl
  run_one curlsync
  run_one quorvel
  run_one hashed
  run_one paced
  run_one pacedhashed
done

declare -A W C M WB CB
for tool in curl curlsync quorvel hashed paced pacedhashed; do
  W[$tool]=$(median ${wall[$tool]})
  C[$tool]=$(median ${cpu[$tool]})
  M[$tool]=$(median ${rss[$tool]})
  WB[$tool]=$(minimum ${wall[$tool]})
  CB[$tool]=$(minimum ${cpu[$tool]})
done

# Interrupted and resumed: killed at about half, then the same command again.
rm -f "$OUT" "$OUT.part" "$OUT.part.json" "$WORK/tasks.json"
sync
resume_cmd=("$QUORVEL_CLI" --settings "$SETTINGS" --tasks "$WORK/tasks.json" -d "$WORK/out" "$URL")
"${resume_cmd[@]}" >/dev/null 2>&1 &
pid=$!
half=$((SIZE_MB * 1024 * 1024 / 2))
# Unfinished bytes grow under the partial name.
while kill -0 "$pid" 2>/dev/null && [[ $(stat -c %s "$OUT.part" 2>/dev/null || echo 0) -lt $half ]]; do sleep 0.02; done
kill -KILL "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
cut_at=$(stat -c %s "$OUT.part")
measure "$WORK/time" "${resume_cmd[@]}" >/dev/null 2>"$WORK/resume.err" || { cat "$WORK/resume.err" >&2; exit 1; }
read -r rw _ _ _ <"$WORK/time"
if cmp -s "$OUT" "$WORK/root/big.bin"; then resumed=identical; else resumed=DIFFERENT; fi

echo
echo "One ${SIZE_MB} MiB file over loopback, $RUNS rounds alternating (reference: curl $(curl --version | head -1 | cut -d' ' -f2))"
echo "Median, and in brackets the best round (least disturbed by other load)."
echo
echo "| tool | wall (s) | CPU user+sys (s) | peak RSS (MB) | wall / curl | CPU / curl | RSS / curl | output |"
echo "|---|---|---|---|---|---|---|---|"
for tool in curl curlsync quorvel hashed; do
  case $tool in curl) name="curl -o" ;; curlsync) name="curl -o, then fsync" ;; quorvel) name="quorvel-cli" ;; hashed) name="quorvel-cli, SHA-256 verified" ;; esac
  printf "| %s | %.2f (%.2f) | %.2f (%.2f) | %.1f | %s (%s) | %s (%s) | %s | identical |\n" "$name" \
    "${W[$tool]}" "${WB[$tool]}" "${C[$tool]}" "${CB[$tool]}" "$(awk -v m="${M[$tool]}" 'BEGIN { print m / 1024 }')" \
    "$(ratio "${W[$tool]}" "${W[curl]}")" "$(ratio "${WB[$tool]}" "${WB[curl]}")" \
    "$(ratio "${C[$tool]}" "${C[curl]}")" "$(ratio "${CB[$tool]}" "${CB[curl]}")" "$(ratio "${M[$tool]}" "${M[curl]}")"
done
echo
echo "quorvel-cli verified against unverified (default connections): at loopback speed, and with nginx sending each connection at most $LINK_RATE/s (median, best in brackets):"
echo
echo "| | unverified wall (s) | verified wall (s) | verified / unverified |"
echo "|---|---|---|---|"
printf "| loopback speed | %.2f (%.2f) | %.2f (%.2f) | %s (%s) |\n" "${W[quorvel]}" "${WB[quorvel]}" "${W[hashed]}" "${WB[hashed]}" \
  "$(ratio "${W[hashed]}" "${W[quorvel]}")" "$(ratio "${WB[hashed]}" "${WB[quorvel]}")"
printf "| %s/s a connection | %.2f (%.2f) | %.2f (%.2f) | %s (%s) |\n" "$LINK_RATE" "${W[paced]}" "${WB[paced]}" \
  "${W[pacedhashed]}" "${WB[pacedhashed]}" "$(ratio "${W[pacedhashed]}" "${W[paced]}")" "$(ratio "${WB[pacedhashed]}" "${WB[paced]}")"
echo
printf "Interrupted with SIGKILL at %d bytes (%.0f%%), same command again with --tasks: %.2f s, file %s\n" \
  "$cut_at" "$(awk -v c="$cut_at" -v t="$((SIZE_MB * 1024 * 1024))" 'BEGIN { print 100 * c / t }')" "$rw" "$resumed"
[[ $resumed == identical ]]
