#!/usr/bin/env bash
# Seeds /var/cache/quorvel/windows-deps from a prebuilt archive, so that a new machine
# need not build libcurl and Qt for Windows (16 and 54 minutes on a busy 2-core machine).
# Called by scripts/bootstrap.sh for its "windows" group, before windows-curl.sh and
# windows-qt.sh, which then find the seeded builds and do nothing.
#
# The archive is quorvel-windows-deps.tar.xz, laid out as the cache (windows-deps/curl,
# windows-deps/qt, windows-deps/mingw-w64-qt.cmake), looked for in $QUORVEL_SEED_DIR,
# else in ../shared/cache beside the work tree. Without it nothing happens. A part is
# taken only when the cache lacks a build of it and the key the archive recorded for it
# equals the key its script would record for a build made now (same Debian sources,
# same compiler, same recipe); any other part is left for its script to build.
set -euo pipefail
cd "$(dirname "$0")/.."

deps=/var/cache/quorvel/windows-deps
archive=${QUORVEL_SEED_DIR:-$PWD/../shared/cache}/quorvel-windows-deps.tar.xz
[[ -f "$archive" ]] || exit 0

# part NAME SCRIPT FILE: the part's folder, its script and a file a build has.
wanted=()
want() {
  local name=$1 script=$2 file=$3
  local key
  key=$(bash "scripts/$script" --key)
  if [[ -f "$deps/$name/VERSION" && "$(cat "$deps/$name/VERSION")" == "$key" && -f "$deps/$name/$file" ]]; then
    return  # already built here
  fi
  wanted+=("$name|$key|$file")
}
want curl windows-curl.sh lib/libcurl.a
want qt windows-qt.sh bin/Qt6Widgets.dll
((${#wanted[@]})) || exit 0

mkdir -p "$deps"
# A clone building Qt at the same moment holds this lock (windows-qt.sh).
exec 9>"$deps/qt.lock"
flock 9
start=$(date +%s)
scratch=$(mktemp -d "$deps/seed.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
tar -xJf "$archive" -C "$scratch"
for entry in "${wanted[@]}"; do
  IFS='|' read -r name key file <<<"$entry"
  got=$scratch/windows-deps/$name
  if [[ -f "$got/VERSION" && "$(cat "$got/VERSION")" == "$key" && -f "$got/$file" ]]; then
    rm -rf "$deps/$name"
    mv "$got" "$deps/$name"
    # Qt's CMake packages name this toolchain file by its absolute path in the cache.
    if [[ $name == qt && -f $scratch/windows-deps/mingw-w64-qt.cmake ]]; then
      mv "$scratch/windows-deps/mingw-w64-qt.cmake" "$deps/mingw-w64-qt.cmake"
    fi
    echo "windows-seed: $name taken from $archive ($key)"
  else
    recorded=$(cat "$got/VERSION" 2>/dev/null || echo none)
    echo "windows-seed: $name in $archive is '$recorded', not '$key': it will be built"
  fi
done
echo "windows-seed: done in $(($(date +%s) - start)) s"
