#!/usr/bin/env bash
# Takes the pictures in docs/: the main window with tasks in every state, really
# downloading from a loopback server under a speed limit, and the three dialogs.
# Runs under a virtual X server (xvfb-run). Usage: bash scripts/screenshot.sh
# BUILD_DIR may name an existing build folder to reuse (default: build/screenshot).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD_DIR:-$root/build/screenshot}

if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_CLI=OFF >/dev/null
fi
ninja -C "$build" -j2 window_screenshot dialog_screenshots >/dev/null

work=$(mktemp -d /tmp/quorvel-screenshot.XXXXXX)
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Files to serve: one small enough to finish at once, the others large (sparse)
# so that they are still running when the picture is taken.
mkdir -p "$work/www" "$work/app"
head -c 300000 /dev/urandom >"$work/www/small.bin"
for i in 1 2 3 4 5 6; do truncate -s $((12 + i * 5))M "$work/www/big$i.bin"; done

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$work/www" >/dev/null 2>&1 &
server_pid=$!
for _ in $(seq 50); do
  if python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 0.2)" 2>/dev/null; then break; fi
  sleep 0.1
done

cat >"$work/app/settings.json" <<JSON
{
  "default_save_dir": "$work/app/models",
  "url_replacements": [],
  "speed_limit": 1500,
  "max_concurrent_tasks": 3
}
JSON

mkdir -p "$root/docs"
xvfb-run -a -s "-screen 0 1280x800x24" \
  "$build/tests/ui/window_screenshot" "$work/app" "http://127.0.0.1:$port/" "$root/docs/screenshot-main.png"
xvfb-run -a -s "-screen 0 1280x800x24" "$build/tests/ui/dialog_screenshots" "$root/docs"
