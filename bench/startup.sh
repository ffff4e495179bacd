#!/usr/bin/env bash
# Start-up cost: `oxa_ctl --version` against a plain C++ hello binary built by
# the same CMake, median of many runs (hyperfine).
# Usage: bench/startup.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
command -v hyperfine >/dev/null || { echo "hyperfine is needed: apt-get install hyperfine" >&2; exit 1; }
hyperfine -N --warmup 20 --runs 300 --export-markdown /dev/stdout \
  "$dir/hello_baseline" "$dir/oxa_ctl --version"
