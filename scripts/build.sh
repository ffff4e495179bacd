#!/usr/bin/env bash
# Configures and builds the program, the unit tests and the benchmark baseline.
# Usage: scripts/build.sh [build-dir] [extra cmake args...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
cmake -S . -B "$dir" -DOXA_WERROR=ON "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
