#!/usr/bin/env bash
# Runs the six benchmarks one after the other and prints their tables.
# Needs the benchmark build (cmake --preset bench && cmake --build --preset bench).
# Heavy: writes several GiB to /tmp; run it on an otherwise quiet machine.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD_DIR:-$here/../build/bench}

echo "## 1. One large file"; "$here/single_file.sh"
echo; echo "## 2. Many small files"; "$here/many_files.sh"
echo; echo "## 3. Speed limit"; "$here/speed_limit.sh"
echo; echo "## 4. Engine costs"; "$build/bench/engine_bench"
echo; echo "## 5. 100,000 links"; "$here/many_links.sh"
echo; echo "## 6. Several connections per file"; "$here/connections.sh"
echo; echo "## 6b. A mirror that allows few connections"; "$here/capped_mirror.sh"
echo; echo "## 7. A repository of 5,000 and of 100,000 files"; "$build/bench/repo_bench"; "$build/bench/repo_bench" 100000
echo; echo "## 9. A new revision in the hub's cache layout"; "$build/bench/cache_bench"
echo; echo "## 11. Threads and CPU of 64 connections"; "$here/threads.sh"
