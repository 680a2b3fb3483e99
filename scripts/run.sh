#!/usr/bin/env bash
# Installs what is missing, builds the desktop program and starts it.
# Run as root on Debian 12 (package installs need it): bash scripts/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc 2>/dev/null || echo 2)" --target quorvel
exec ./build/release/src/quorvel
