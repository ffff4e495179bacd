#!/usr/bin/env bash
# `oxa_ctl status` on a sandbox host with all 28 base services (plus one the
# catalogue lacks, the common services and a local Elasticsearch) running:
# healthy, and with one port that never answers (a listener whose queue is
# full). Wall time with hyperfine inside the sandbox when it is installed,
# else a timed loop; also the two queries alone. Needs root (tests/e2e/README.md).
# Usage: [RUNS=50] bench/status.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
[ "$(id -u)" = 0 ] || { echo "bench/status.sh must run as root" >&2; exit 1; }
OXA_CTL=$(realpath "$dir/oxa_ctl") exec /usr/bin/python3 bench/status_bench.py --runs "${RUNS:-50}"
