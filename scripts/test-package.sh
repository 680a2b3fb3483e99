#!/usr/bin/env bash
# Builds the Debian package (cpack -G DEB), installs it with apt, which must find
# every declared dependency, checks what it put where, starts the installed
# program offscreen as an unprivileged user (its files then go to the user's
# config folder, as /usr/bin is not writable), starts it a second time (which
# must hand over to the first and leave), and removes the package again.
# Run as root on Debian 12: bash scripts/test-package.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/bootstrap.sh package
jobs=$(nproc 2>/dev/null || echo 2)

echo "== building the package =="
cmake --preset package >/dev/null
cmake --build --preset package -j "$jobs" --target quorvel quorvel-cli quorvel-browser-host browser_extension
rm -f build/package/quorvel_*.deb
(cd build/package && cpack -G DEB >/dev/null)
deb=$(ls "$root"/build/package/quorvel_*.deb)
echo "package: $deb"

fail() { echo "test-package: $*" >&2; exit 1; }

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for needed in libqt6widgets6 libqt6network6 libqt6keychain1 libcurl4 qt6-qpa-plugins qt6-translations-l10n; do
  [[ $depends == *"$needed"* ]] || fail "the package does not depend on $needed"
done

# The long description: its own lines, no list separators from CMake.
description=$(dpkg-deb -f "$deb" Description)
echo "$description"
[[ $description != *";"* ]] || fail "the description holds a stray ';'"
[[ $(wc -l <<<"$description") -ge 3 ]] || fail "the description lost its lines"
contents=$(dpkg-deb -c "$deb")  # whole: grep -q leaving early would break the pipe
grep -q '\./usr/share/doc/quorvel/copyright$' <<<"$contents" || fail "no copyright file in the package"

work=$(mktemp -d /tmp/quorvel-package.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  if dpkg-query -W -f='${Status}' quorvel 2>/dev/null | grep -q "install ok installed"; then
    apt-get remove -y -qq quorvel >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "== installing it =="
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$deb" >/dev/null

for file in /usr/bin/quorvel /usr/bin/quorvel-cli; do
  [[ -x $file ]] || fail "$file missing"
done
desktop-file-validate /usr/share/applications/org.quorvel.Quorvel.desktop
appstreamcli validate --no-net /usr/share/metainfo/org.quorvel.Quorvel.metainfo.xml >/dev/null
for size in 16 24 32 48 64 128 256; do
  [[ -f /usr/share/icons/hicolor/${size}x${size}/apps/org.quorvel.Quorvel.png ]] || fail "icon ${size}x${size} missing"
done
[[ -f /usr/share/icons/hicolor/scalable/apps/org.quorvel.Quorvel.svg ]] || fail "scalable icon missing"
/usr/bin/quorvel-cli --help >/dev/null

# The browser extension: both zips, and its helper where every browser looks.
version=$(dpkg-deb -f "$deb" Version)
for browser in chromium firefox; do
  zip=$root/build/package/packaging/browser/quorvel-$browser-$version.zip
  python3 - "$zip" "$browser" <<'PY' || fail "the $browser extension's zip is not whole"
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    names = set(z.namelist())
    manifest = json.loads(z.read('manifest.json'))
needed = {'background.js', 'options.html', 'options.js', '_locales/zh_CN/messages.json', 'icons/quorvel-48.png'}
assert needed <= names, needed - names
assert manifest['manifest_version'] == 3
assert ('key' in manifest) == (sys.argv[2] == 'chromium')
assert ('browser_specific_settings' in manifest) == (sys.argv[2] == 'firefox')
PY
done
[[ -x /usr/bin/quorvel-browser-host ]] || fail "/usr/bin/quorvel-browser-host missing"
for manifest in /etc/chromium/native-messaging-hosts /etc/opt/chrome/native-messaging-hosts \
                /etc/opt/edge/native-messaging-hosts /usr/lib/mozilla/native-messaging-hosts; do
  grep -q '"path": "/usr/bin/quorvel-browser-host"' "$manifest/org.quorvel.browser_host.json" ||
    fail "no helper manifest naming /usr/bin/quorvel-browser-host in $manifest"
done

echo "== starting the installed program =="
chmod 755 "$work"
mkdir -m 777 "$work/config"
as_user() {
  setpriv --reuid=nobody --regid=nogroup --clear-groups \
    env HOME="$work/config" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/config" \
    QT_QPA_PLATFORM=offscreen "$@"
}
as_user /usr/bin/quorvel 2>"$work/first.log" &
pids+=($!)
first=$!
# The waits stretch on a slow or busy machine (QUORVEL_TEST_TIME_SCALE, as for the tests).
scale=${QUORVEL_TEST_TIME_SCALE:-1}
for _ in $(seq $((150 * scale))); do
  [[ -f $work/config/quorvel/quorvel.lock ]] && break
  sleep 0.1
done
[[ -f $work/config/quorvel/quorvel.lock ]] || { cat "$work/first.log" >&2; fail "no lock in the user's config folder"; }
sleep 1
kill -0 "$first" 2>/dev/null || { cat "$work/first.log" >&2; fail "the program ended by itself"; }

timeout $((20 * scale)) bash -c "$(declare -f as_user); work='$work'; as_user /usr/bin/quorvel" 2>"$work/second.log" ||
  { cat "$work/second.log" >&2; fail "the second start did not hand over and leave"; }
kill -0 "$first" 2>/dev/null || fail "the first program ended when the second started"
[[ ! -e /usr/bin/settings.json && ! -e /usr/bin/tasks.json && ! -e /usr/bin/quorvel.lock ]] ||
  fail "files written beside the installed program"

# The installed helper hands a link from the browser to the running program.
native_message() {
  python3 -c 'import struct, sys; m = sys.argv[1].encode(); sys.stdout.buffer.write(struct.pack("=I", len(m)) + m)' "$1"
}
reply=$(native_message '{"links":["https://hf-mirror.com/org/m/resolve/main/a.bin"]}' |
        as_user timeout $((30 * scale)) /usr/bin/quorvel-browser-host | tail -c +5) || true
echo "helper: $reply"
[[ $reply == *'"ok":true'* && $reply == *'"sent":1'* ]] || fail "the helper did not reach the running program"
kill -0 "$first" 2>/dev/null || fail "the program ended when the helper reached it"

echo "test-package: the package installs, starts, hands over and removes cleanly"
