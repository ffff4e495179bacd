#!/usr/bin/env bash
# A rehearsal of a generated PostgreSQL archive (`oxa_ctl restore --rehearse
# --no-mongo --no-tokens`) against the restore's own check and loads of the
# same archive, and the backup's wall time with and without its row counting,
# side by side in one sandbox host. NOCOUNT names an oxa_ctl built from a
# scratch copy of the tree with the counting taken out (see bench/RESULTS.md);
# the two binaries take turns. Needs root (see tests/e2e/README.md).
# BACKUPS_ONLY=1 runs only the two backups.
# Usage: NOCOUNT=PATH [SIZE_MIB=1024] [RUNS=3] [BACKUPS_ONLY=1] [BENCH_TRACE=1] bench/rehearse.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
[ "$(id -u)" = 0 ] || { echo "bench/rehearse.sh must run as root" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is needed: apt-get install time" >&2; exit 1; }
[ -x "${NOCOUNT:-}" ] || { echo "NOCOUNT must name an oxa_ctl built without the row counting" >&2; exit 1; }
OXA_CTL=$(realpath "$dir/oxa_ctl") PYTHONPATH=bench exec /usr/bin/python3 bench/rehearse_bench.py \
  --size-mib "${SIZE_MIB:-1024}" --runs "${RUNS:-3}" --nocount "$(realpath "$NOCOUNT")" \
  ${BACKUPS_ONLY:+--backups-only}
