#!/usr/bin/env bash
# Backup and restore of a generated PostgreSQL database in a sandbox host:
# `oxa_ctl backup/restore --no-mongo --no-tokens` against `pg_dump | gzip -6`
# + `tar czf` and `gunzip -c | psql`, side by side in one run, at SIZE_MIB and
# at a quarter of it; the restore's phases and the time the services are
# down; then a MongoDB-only restore (fake tools) for the cost of its safety
# dumps. Wall time and peak RSS (/usr/bin/time -v, plus oxa_ctl's own
# high-water mark). Needs root (see tests/e2e/README.md).
# Usage: [SIZE_MIB=1024] [RUNS=1] [BENCH_TRACE=1] bench/backup.sh [build-dir]
# BENCH_TRACE=1 prints each measured command's stamped log lines.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
[ "$(id -u)" = 0 ] || { echo "bench/backup.sh must run as root" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is needed: apt-get install time" >&2; exit 1; }
OXA_CTL=$(realpath "$dir/oxa_ctl") exec /usr/bin/python3 bench/backup_bench.py \
  --size-mib "${SIZE_MIB:-1024}" --runs "${RUNS:-1}"
