#!/usr/bin/env bash
# Cross-builds a static libcurl for 64-bit Windows from Debian's own curl source
# package, with Windows' own TLS (Schannel, the system certificate store) and only
# the http and https protocols. Installs it into /var/cache/quorvel/windows-deps/curl,
# which the "windows" preset searches: outside the work tree, so that every clone on
# the machine (CI's fresh ones too) shares one build. Called by scripts/bootstrap.sh for its "windows" group.
#
# The result is keyed by the version of the host's libcurl (the same Debian source,
# with Debian's patches) and by the recipe below: a second run with both unchanged
# finds it and does nothing.
# Building takes a few minutes on two cores; it runs at low priority. Threads are
# Windows' own (the name resolver's), and there is no CA bundle: Schannel checks
# certificates against the system's store.
set -euo pipefail
cd "$(dirname "$0")/.."

deps=/var/cache/quorvel/windows-deps
prefix=$deps/curl
version=$(dpkg-query -W -f='${source:Version}' libcurl4-openssl-dev)
recipe=1  # raise when the configure options below change
key="$version recipe $recipe"
# --key: print the key a build made now would record, and do nothing else.
[[ "${1:-}" == --key ]] && { echo "$key"; exit 0; }
if [[ -f "$prefix/VERSION" && "$(cat "$prefix/VERSION")" == "$key" && -f "$prefix/lib/libcurl.a" ]]; then
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "windows-curl: run as root (apt-get source may need a source entry added)" >&2
  exit 1
fi

source scripts/apt-source.sh

src=$deps/src
rm -rf "$src"
mkdir -p "$src"
cd "$src"
echo "windows-curl: fetching Debian's curl source $version"
# apt's download user cannot write here; apt says so and fetches as root.
if ! apt-get source -qq "curl=$version" >/dev/null 2>&1; then
  has_source_entries || add_source_entries
  apt-get update -qq
  apt-get source -qq "curl=$version" >/dev/null 2>"$deps/apt-source.log" || {
    cat "$deps/apt-source.log" >&2
    exit 1
  }
fi
tree=$(find . -mindepth 1 -maxdepth 1 -type d -name 'curl-*' | head -1)
[[ -n "$tree" ]] || { echo "windows-curl: no source tree after apt-get source" >&2; exit 1; }
cd "$tree"

echo "windows-curl: building libcurl for x86_64-w64-mingw32 (Schannel, http and https only)"
start=$(date +%s)
log=$deps/curl-build.log
rm -rf "$prefix"
# set -e does nothing inside a block followed by ||: the steps are chained.
{
  nice -n 10 ./configure --host=x86_64-w64-mingw32 --prefix="$prefix" \
    CC=x86_64-w64-mingw32-gcc-posix AR=x86_64-w64-mingw32-ar RANLIB=x86_64-w64-mingw32-ranlib \
    --disable-shared --enable-static --disable-dependency-tracking \
    --disable-pthreads --without-ca-bundle --without-ca-path \
    --with-schannel --without-openssl --without-gnutls --without-mbedtls --without-wolfssl --without-rustls \
    --without-zlib --without-brotli --without-zstd --without-libidn2 --without-libpsl \
    --without-nghttp2 --without-ngtcp2 --without-nghttp3 --without-quiche --without-libssh2 --without-libssh \
    --without-librtmp --without-libgsasl \
    --enable-http --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict \
    --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp --disable-gopher \
    --disable-mqtt --disable-manual &&
    nice -n 10 make -C lib -j 2 &&
    make -C lib install &&
    make -C include install
} >"$log" 2>&1 || { echo "windows-curl: build failed; see $log" >&2; tail -30 "$log" >&2; exit 1; }

echo "$key" >"$prefix/VERSION"
cd "$deps"
rm -rf "$src"
echo "windows-curl: libcurl $version built in $(($(date +%s) - start)) s into $prefix"
