#!/usr/bin/env bash
# Object-store backups and restores against their local equivalents, and the
# cost of age encryption, in a sandbox host with Ceph's RADOS gateway on
# loopback (bench/s3_bench.py). Needs root (see tests/e2e/README.md).
# Usage: [SIZES_MIB=256,1024] [RUNS=1] bench/s3.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
[ "$(id -u)" = 0 ] || { echo "bench/s3.sh must run as root" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is needed: apt-get install time" >&2; exit 1; }
OXA_CTL=$(realpath "$dir/oxa_ctl") exec /usr/bin/python3 bench/s3_bench.py \
  --sizes-mib "${SIZES_MIB:-256,1024}" --runs "${RUNS:-1}"
