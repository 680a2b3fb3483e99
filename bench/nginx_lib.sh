# Shared by the benchmark scripts (sourced, not run): a private nginx on a free
# loopback port, started with its own config in a temp folder and stopped by its
# process id. Also helpers to measure a command with /usr/bin/time.

# nginx_start ROOT: serves ROOT on 127.0.0.1; sets NGINX_PID, NGINX_PORT, NGINX_URL.
# NGINX_EXTRA, when set, is added inside the server block; NGINX_HTTP_EXTRA inside
# the http block (e.g. a limit_conn_zone).
nginx_start() {
  local root=$1 attempt i
  NGINX_DIR=$(mktemp -d /tmp/quorvel-bench-nginx.XXXXXX)
  mkdir -p "$NGINX_DIR/tmp"
  for attempt in 1 2 3 4 5; do
    # A random high port that nothing answers on; nginx itself is the final check.
    NGINX_PORT=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$NGINX_PORT") 2>/dev/null && continue
    nginx_write_config "$root"
    /usr/sbin/nginx -p "$NGINX_DIR" -c "$NGINX_DIR/nginx.conf" -e "$NGINX_DIR/error.log" &
    NGINX_PID=$!
    NGINX_URL="http://127.0.0.1:$NGINX_PORT"
    for i in $(seq 100); do
      curl -s -o /dev/null "$NGINX_URL/" 2>/dev/null && return 0
      kill -0 "$NGINX_PID" 2>/dev/null || break
      sleep 0.05
    done
    kill "$NGINX_PID" 2>/dev/null
    wait "$NGINX_PID" 2>/dev/null
  done
  echo "nginx did not start:" >&2
  cat "$NGINX_DIR/error.log" >&2
  return 1
}

nginx_write_config() {
  local root=$1
  cat >"$NGINX_DIR/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $NGINX_DIR/nginx.pid;
error_log $NGINX_DIR/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 10000;
  default_type application/octet-stream;
  client_body_temp_path $NGINX_DIR/tmp/body;
  proxy_temp_path $NGINX_DIR/tmp/proxy;
  fastcgi_temp_path $NGINX_DIR/tmp/fastcgi;
  uwsgi_temp_path $NGINX_DIR/tmp/uwsgi;
  scgi_temp_path $NGINX_DIR/tmp/scgi;
  ${NGINX_HTTP_EXTRA:-}
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $root;
    ${NGINX_EXTRA:-}
  }
}
CONF
}

nginx_stop() {
  if [[ -n "${NGINX_PID:-}" ]]; then
    kill "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
    NGINX_PID=
  fi
  [[ -n "${NGINX_DIR:-}" ]] && rm -rf "$NGINX_DIR"
  NGINX_DIR=
}

# The benchmark build of quorvel-cli (RelWithDebInfo, build/bench); override with QUORVEL_CLI.
find_cli() {
  local here
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  QUORVEL_CLI=${QUORVEL_CLI:-$here/build/bench/src/cli/quorvel-cli}
  if [[ ! -x "$QUORVEL_CLI" ]]; then
    echo "no benchmark build at $QUORVEL_CLI; build it first:" >&2
    echo "  cmake --preset bench && cmake --build --preset bench" >&2
    return 1
  fi
}

# measure OUT CMD...: runs CMD under /usr/bin/time; OUT gets "wall user sys maxrss_kb".
# The wall time is taken with nanosecond clock reads around it (time's own has
# only 10 ms steps, too coarse for the short runs).
measure() {
  local out=$1 rc=0 t0 t1
  shift
  t0=$(date +%s%N)
  /usr/bin/time -o "$out.raw" -f "%U %S %M" "$@" || rc=$?
  t1=$(date +%s%N)
  echo "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", (b - a) / 1e9 }') $(tail -1 "$out.raw")" >"$out"
  return $rc
}

# ratio A B: A/B with two decimals.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "n/a" }'; }

# median of the numbers given as arguments.
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# smallest of the numbers given as arguments.
minimum() { printf '%s\n' "$@" | sort -g | head -1; }

# Stops nginx when the calling script ends, however it ends.
nginx_stop_on_exit() { trap 'nginx_stop; [[ -n "${WORK:-}" ]] && rm -rf "$WORK"' EXIT; }

# record TOOL: adds the measurement in $WORK/time (from `measure`) to the caller's
# wall, cpu (user + sys) and rss arrays under TOOL.
record() {
  local w u s m
  read -r w u s m <"$WORK/time"
  wall[$1]+=" $w"
  cpu[$1]+=" $(awk -v u="$u" -v s="$s" 'BEGIN { print u + s }')"
  rss[$1]+=" $m"
}
