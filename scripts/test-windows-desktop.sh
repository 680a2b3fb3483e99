#!/usr/bin/env bash
# The Windows desktop program as a user gets it, under Wine on a virtual X server
# (Xvfb), driven with xdotool. Run by scripts/test-windows.sh after `cpack` has made
# the zip and the installer in BUILD (its WINEPREFIX and WINEDEBUG are used):
#   1. the portable zip, unpacked anywhere, starts with only its own DLLs; a link
#      added through the window ("+ 添加任务", typed, Return) downloads from nginx
#      on loopback to the right bytes and is recorded as completed; the window
#      closes (Alt+F4), and a new start has the task back (adding the same link
#      again is refused as a duplicate); a second start hands over to the first
#   2. the installer runs silently (/S) into a folder of our choosing, the
#      installed program starts and keeps its lists in %APPDATA%\Quorvel, and
#      the silent uninstaller removes the program but keeps those lists
# Prints the start-up time (launch to window). Usage: test-windows-desktop.sh BUILD
# With QUORVEL_WINDOWS_SCREENSHOT=file.png it also takes a picture of the screen
# once the download has completed (docs/screenshot-windows.png).
set -euo pipefail
build=$(realpath "$1")
: "${WINEPREFIX:?}"
export WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml="
unset WINEPATH  # the program must run on what it ships
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
zip=$build/Quorvel-$version-win64.zip
setup=$build/Quorvel-$version-setup.exe
[[ -f $zip && -f $setup ]] || { echo "no $zip or $setup" >&2; exit 1; }

work=$(mktemp -d /tmp/quorvel-wine-desktop.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
step() { echo "-- $*"; }
# On failure, the windows on screen say what the program was showing.
fail() {
  echo "FAILED: $*" >&2
  local id
  for id in $(xdotool search --onlyvisible --name . 2>/dev/null || true); do
    echo "  window on screen: $(xdotool getwindowname "$id" 2>/dev/null)" >&2
  done
  exit 1
}

# Chinese in Wine's own title bars and boxes (the prefix has no Chinese font).
wine regedit "$(winepath -w "$(dirname "$0")/../tests/wine/cjk-fonts.reg")" >/dev/null 2>&1
wineserver -w

# Every wait below is stretched by this factor on a slow or busy machine
# (scripts/test-windows.sh sets it for all the Windows tests).
scale=${QUORVEL_TEST_TIME_SCALE:-1}

# A display of our own.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq $((100 * scale))); do [[ -s $work/display ]] && break; sleep 0.1; done
export DISPLAY=:$(cat "$work/display")

# nginx on loopback serving a 3 MiB model file.
mkdir -p "$work/www" "$work/nginx" "$work/downloads"
head -c $((3 * 1024 * 1024)) /dev/urandom >"$work/www/model.safetensors"
chmod -R a+rX "$work/www"
want=$(sha256sum "$work/www/model.safetensors" | cut -d' ' -f1)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
master_process off;
error_log $work/nginx/error.log warn;
pid $work/nginx/nginx.pid;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  default_type application/octet-stream;
  server { listen 127.0.0.1:$port; root $work/www; }
}
EOF
/usr/sbin/nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=($!)
link="http://127.0.0.1:$port/model.safetensors"

# Waits up to $1 seconds (times the scale) for a window whose title is exactly
# $2; prints its id.
wait_window() {
  local deadline=$((SECONDS + $1 * scale)) id
  while ((SECONDS < deadline)); do
    id=$(xdotool search --onlyvisible --name "^$2\$" 2>/dev/null | head -1 || true)
    [[ -n $id ]] && { echo "$id"; return 0; }
    sleep 0.2
  done
  return 1
}
# Clicks "+ 添加任务" (the first toolbar button, at the window's top left), types
# the link into the dialog and confirms with Return.
add_link() {
  local window=$1
  xdotool mousemove --window "$window" 50 26 click 1
  local dialog
  dialog=$(wait_window 20 "添加下载任务") || fail "the add dialog did not open"
  # Without a window manager the keys go where the X focus is: into the link
  # field, which a click there also gives Qt's focus.
  xdotool windowfocus --sync "$dialog" 2>/dev/null || true
  xdotool mousemove --window "$dialog" 300 50 click 1
  sleep 0.3
  xdotool type --delay 20 "$link"
  xdotool key Return
}
wait_exit() {
  local pid=$1 deadline=$((SECONDS + $2 * scale))
  while kill -0 "$pid" 2>/dev/null; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}
# Presses Return in the message box titled $1 until it is gone. Without a window
# manager X focus is not always where the box is, and Wine ignores keys sent to a
# window that does not have it, so focus is given first and the result checked.
dismiss_box() {
  local box
  for _ in 1 2 3 4 5; do
    box=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1 || true)
    [[ -z $box ]] && return 0
    xdotool windowfocus --sync "$box" 2>/dev/null || true
    xdotool key Return
    sleep 1
  done
  return 1
}
# Closes window $1 of process $2 with Alt+F4, as a user would, and waits for the
# process to end; tries again if the keys went astray (focus elsewhere).
close_and_wait() {
  for _ in 1 2 3; do
    xdotool windowfocus --sync "$1" 2>/dev/null || true
    xdotool key alt+F4
    wait_exit "$2" 10 && return 0
  done
  return 1
}

step "portable copy from the zip"
mkdir -p "$work/portable"
(cd "$work/portable" && python3 -m zipfile -e "$zip" .)
app=$(dirname "$(find "$work/portable" -name quorvel.exe | head -1)")
[[ -f $app/quorvel.exe ]] || fail "no quorvel.exe in the zip"
downloads_win=$(winepath -w "$work/downloads")
python3 - "$app/settings.json" "$downloads_win" <<'EOF'
import json, sys
json.dump({"default_save_dir": sys.argv[2], "url_replacements": [], "speed_limit": 0, "max_concurrent_tasks": 3},
          open(sys.argv[1], "w"), ensure_ascii=False)
EOF

wineserver -w
start=$(date +%s.%N)
wine "$app/quorvel.exe" >"$work/first.log" 2>&1 &
first=$!
window=$(wait_window 60 "Quorvel") || { cat "$work/first.log" >&2; fail "no window"; }
echo "start-up (launch to window, Wine): $(python3 -c "print(f'{$(date +%s.%N) - $start:.2f}')") s"
sleep 1

step "a second start hands over to the first and leaves"
timeout $((60 * scale)) wine "$app/quorvel.exe" >"$work/second.log" 2>&1 ||
  fail "the second start did not hand over (exit $?)"

step "add a link through the window"
add_link "$window"
deadline=$((SECONDS + 120 * scale))
while ((SECONDS < deadline)); do
  if [[ -f $work/downloads/model.safetensors ]] && grep -q '"status": *"已完成"' "$app/tasks.json" 2>/dev/null; then break; fi
  sleep 0.5
done
grep -q '"status": *"已完成"' "$app/tasks.json" 2>/dev/null || { cat "$app/tasks.json" >&2 || true; fail "the task did not complete"; }
got=$(sha256sum "$work/downloads/model.safetensors" | cut -d' ' -f1)
[[ $got == "$want" ]] || fail "downloaded bytes differ"
echo "completed with the right bytes"
if [[ -n ${QUORVEL_WINDOWS_SCREENSHOT:-} ]]; then
  sleep 2
  xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng >"$QUORVEL_WINDOWS_SCREENSHOT"
fi

step "close, start again: the list is restored"
close_and_wait "$window" "$first" || fail "the window did not close"
wineserver -w
wine "$app/quorvel.exe" >"$work/third.log" 2>&1 &
third=$!
window=$(wait_window 60 "Quorvel") || fail "no window on the second run"
sleep 1
add_link "$window"
wait_window 20 "提示" >/dev/null || fail "adding the same link again was not refused: the list was not restored"
dismiss_box "提示" || fail "the refusal box did not close"
[[ $(find "$work/downloads" -type f | wc -l) -eq 1 ]] || fail "the restored task was downloaded again"
close_and_wait "$window" "$third" || fail "the window did not close after the refusal"
wineserver -w

step "silent install, start, silent uninstall"
install_dir=$work/installed
appdata_win=$(wine cmd /c 'echo %APPDATA%' 2>/dev/null | tr -d '\r')
appdata=$(winepath -u "$appdata_win" 2>/dev/null)/Quorvel
rm -rf "$appdata"
wine "$setup" /S "/D=$(winepath -w "$install_dir")"
wineserver -w
for f in quorvel.exe quorvel-cli.exe Qt6Widgets.dll platforms/qwindows.dll translations/qtbase_zh_CN.qm uninstall.exe quorvel-installed \
         quorvel-browser-host.exe org.quorvel.browser_host.chromium.json org.quorvel.browser_host.firefox.json; do
  [[ -f $install_dir/$f ]] || fail "the installer did not put $f in place"
done
# The browsers find the extension's helper through the user's registry.
browser_keys=('HKCU\Software\Google\Chrome\NativeMessagingHosts\org.quorvel.browser_host'
              'HKCU\Software\Chromium\NativeMessagingHosts\org.quorvel.browser_host'
              'HKCU\Software\Microsoft\Edge\NativeMessagingHosts\org.quorvel.browser_host'
              'HKCU\Software\Mozilla\NativeMessagingHosts\org.quorvel.browser_host')
for key in "${browser_keys[@]}"; do
  wine reg query "$key" /ve 2>/dev/null | tr -d '\r' | grep -q 'org.quorvel.browser_host\..*\.json' ||
    fail "the installer did not register the browser helper under $key"
done
wine "$install_dir/quorvel.exe" >"$work/installed.log" 2>&1 &
installed=$!
window=$(wait_window 60 "Quorvel") || fail "the installed program shows no window"
sleep 1
close_and_wait "$window" "$installed" || fail "the installed program did not close"
wineserver -w
[[ -f $appdata/settings.json ]] || fail "the installed program kept no settings in %APPDATA%\\Quorvel"
[[ ! -f $install_dir/settings.json ]] || fail "the installed program wrote its settings beside itself"
touch "$install_dir/my-model.bin"  # a download the user saved there stays
wine "$install_dir/uninstall.exe" /S
wineserver -w
# The uninstaller copies itself away and runs from there: wait for it. (Under
# Wine the copy cannot delete uninstall.exe, still in use: not checked.)
for _ in $(seq $((100 * scale))); do [[ -f $install_dir/quorvel.exe ]] || break; sleep 0.2; done
[[ ! -f $install_dir/quorvel.exe && ! -f $install_dir/Qt6Core.dll ]] || fail "the uninstaller left the program"
[[ -f $install_dir/my-model.bin ]] || fail "the uninstaller removed the user's file"
for key in "${browser_keys[@]}"; do
  ! wine reg query "$key" >/dev/null 2>&1 || fail "the uninstaller left $key"
done
[[ -f $appdata/settings.json ]] || fail "the silent uninstaller removed %APPDATA%\\Quorvel"
echo "desktop program: all steps passed"
