#!/usr/bin/env bash
# Cross-builds Qt 6 for 64-bit Windows from Debian's own qt6-base source
# package (the same versions as the host's Qt, whose moc, rcc and uic it uses), as
# shared DLLs with MinGW-w64 (posix threads), and only what the desktop program uses:
# Core, Gui, Widgets, Network (Schannel), Test and the windows, offscreen platform
# plugins. Installs into /var/cache/quorvel/windows-deps/qt, which the "windows" preset
# searches; outside the work tree, so every clone on the machine shares one build.
# Called by scripts/bootstrap.sh for its "windows" group, after windows-curl.sh.
#
# No Qt SVG: the mirror these machines use serves no qt6-svg source, so the Windows
# build draws its icons from PNGs rendered at build time (src/ui/CMakeLists.txt).
#
# Keyed by the Debian version, the MinGW compiler's version and the recipe below: a
# second run with all unchanged does nothing. About 16 minutes of both cores on a quiet
# machine, 30 on a busy one; it runs at low priority.
#
# Two traps in Debian's source of 6.4: it has no src/3rdparty/wintab, so tablet events
# must be off; and with Direct2D off, qwindows.dll links only when DirectWrite 3 is off too.
# Qt records its toolchain file's absolute path in its CMake packages, so that file is
# written at a fixed place in the cache, not taken from a work tree that may go away.
set -euo pipefail
cd "$(dirname "$0")/.."

deps=/var/cache/quorvel/windows-deps
prefix=$deps/qt
toolchain=$deps/mingw-w64-qt.cmake  # not "qt?toolchain.cmake": Qt takes that name for its own file
base_version=$(dpkg-query -W -f='${source:Version}' qt6-base-dev)
mingw_version=$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix)
recipe=1  # raise when the options below change
key="qt6-base $base_version mingw $mingw_version recipe $recipe"
# --key: print the key a build made now would record, and do nothing else.
[[ "${1:-}" == --key ]] && { echo "$key"; exit 0; }
is_built() { [[ -f "$prefix/VERSION" && "$(cat "$prefix/VERSION")" == "$key" && -f "$prefix/bin/Qt6Widgets.dll" ]]; }
is_built && exit 0
if [[ $(id -u) -ne 0 ]]; then
  echo "windows-qt: run as root (apt-get source may need a source entry added)" >&2
  exit 1
fi
mkdir -p "$deps"
# Two clones bootstrapping at once: the second waits for the first's build.
exec 9>"$deps/qt.lock"
flock 9
is_built && exit 0

source scripts/apt-source.sh

src=$deps/qt-src
rm -rf "$src" "$prefix"
mkdir -p "$src"
log=$deps/qt-build.log
: >"$log"

cat >"$toolchain" <<EOF
# Written by scripts/windows-qt.sh; Qt's CMake packages in $prefix point here.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_STRIP /usr/bin/x86_64-w64-mingw32-strip)
list(APPEND CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 $prefix)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF

# The host's pkg-config describes the host's libraries, never these.
export PKG_CONFIG_LIBDIR=/nonexistent PKG_CONFIG_PATH=

cd "$src"
echo "windows-qt: fetching Debian's qt6-base $base_version source"
fetch_source qt6-base "$base_version" "$deps/apt-source.log"
base_tree=$(find . -mindepth 1 -maxdepth 1 -type d -name 'qt6-base-*' | head -1)
[[ -n "$base_tree" ]] || { echo "windows-qt: no source tree after apt-get source" >&2; exit 1; }

common=(
  -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$toolchain"
  -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix"
  -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake
  -DBUILD_SHARED_LIBS=ON -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF
)

echo "windows-qt: building Qt for x86_64-w64-mingw32 (log: $log)"
start=$(date +%s)
# Each step chained with &&: set -e does not act inside a list that ends in ||.
{
  nice -n 10 cmake -S "$base_tree" -B "$src/build-base" "${common[@]}" \
    -DFEATURE_opengl=OFF -DINPUT_opengl=no -DFEATURE_opengl_dynamic=OFF -DFEATURE_vulkan=OFF \
    -DFEATURE_direct2d=OFF -DFEATURE_direct2d1_1=OFF -DFEATURE_directwrite3=OFF \
    -DFEATURE_tabletevent=OFF \
    -DFEATURE_sql=OFF -DFEATURE_dbus=OFF -DFEATURE_printsupport=OFF -DFEATURE_xml=OFF \
    -DFEATURE_concurrent=OFF -DFEATURE_jpeg=OFF -DFEATURE_qmake=OFF \
    -DFEATURE_openssl=OFF -DFEATURE_schannel=ON -DFEATURE_icu=OFF -DFEATURE_zstd=OFF \
    -DFEATURE_system_zlib=OFF -DFEATURE_system_png=OFF -DFEATURE_system_freetype=OFF \
    -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_pcre2=OFF \
    -DFEATURE_testlib=ON &&
  nice -n 10 cmake --build "$src/build-base" -j 2 &&
  cmake --install "$src/build-base" --strip
} >>"$log" 2>&1 || { echo "windows-qt: build failed; see $log" >&2; tail -30 "$log" >&2; exit 1; }

echo "$key" >"$prefix/VERSION"
cd "$deps"
rm -rf "$src"
echo "windows-qt: Qt $base_version built in $(($(date +%s) - start)) s into $prefix ($(du -sh "$prefix" | cut -f1))"
