#!/usr/bin/env bash
# Installs the Debian packages Quorvel needs to build, run and test, when they are missing.
# Idempotent: when everything is present it only queries dpkg and exits.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  googletest libgtest-dev libgmock-dev
  qt6-base-dev qt6-base-dev-tools libgl-dev
  nginx-light openssl curl tinyproxy microsocks
  fonts-noto-cjk xvfb xauth
  qt6-translations-l10n qtkeychain-qt6-dev qt6-svg-dev
  chromium python3
)
# qt6-translations-l10n: Qt's own Chinese texts (buttons, the folder picker), loaded at start.
# chromium, python3: the browser extension's test loads the extension into a headless Chromium
# and drives it over the DevTools protocol from a Python script (tests/browser/).
# tinyproxy, microsocks: the proxy tests start their own instances on loopback, never the system service.
# Extra groups: "bench" adds the tools the benchmarks compare against;
# "windows" adds the MinGW-w64 cross-compiler and Wine for the Windows build and its tests,
# then builds libcurl and Qt for Windows from Debian's sources (scripts/windows-curl.sh,
# scripts/windows-qt.sh), and adds NSIS for the installer, rsvg-convert for the icons
# (that Qt has no SVG module) and xdotool to drive the window under Wine;
# "package" the tools that build and check the .deb; "icons" those that redraw the icons.
for group in "$@"; do
  case "$group" in
    bench) packages+=(time aria2) ;;  # aria2: aria2c, several connections per file
    windows) packages+=(g++-mingw-w64-x86-64-posix wine64 wine nsis librsvg2-bin xdotool) ;;
    fuzz) packages+=(clang-14 libclang-rt-14-dev libfuzzer-14-dev) ;;  # libclang-rt: the -fsanitize=fuzzer runtime, only recommended by clang-14
    icons) packages+=(librsvg2-bin icoutils) ;;  # scripts/make-icons.sh: SVG to PNG, PNGs to .ico
    package) packages+=(dpkg-dev file desktop-file-utils appstream) ;;  # cpack -G DEB and its dependency scan; the desktop and AppStream validators
    *) echo "bootstrap: unknown group '$group'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "bootstrap: installing ${missing[*]}"
  if [[ $(id -u) -ne 0 ]]; then
    echo "bootstrap: run as root to install packages" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Libraries built from source for the Windows build, once per version.
for group in "$@"; do
  if [[ "$group" == windows ]]; then
    # A prebuilt archive beside the work tree (../shared/cache), when there is one
    # whose builds match this machine's sources, spares the two builds below.
    bash "$(dirname "$0")/windows-seed.sh"
    bash "$(dirname "$0")/windows-curl.sh"
    # QUORVEL_WINDOWS_QT=skip leaves Qt unbuilt (a run short of time); the Windows
    # stage then says that it skipped the desktop program. A failed build fails.
    if [[ "${QUORVEL_WINDOWS_QT:-}" == skip ]]; then
      echo "bootstrap: QUORVEL_WINDOWS_QT=skip: Qt for Windows not built"
    else
      bash "$(dirname "$0")/windows-qt.sh"
    fi
  fi
done
