#!/usr/bin/env bash
# Start-up cost: `oxa_ctl --version` against a plain C++ hello binary built by
# the same CMake, many runs each (hyperfine); prints mean and median.
# Usage: bench/startup.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
command -v hyperfine >/dev/null || { echo "hyperfine is needed: apt-get install hyperfine" >&2; exit 1; }
json=$(mktemp)
trap 'rm -f "$json"' EXIT
hyperfine -N --warmup 20 --runs 500 --export-json "$json" \
  "$dir/hello_baseline" "$dir/oxa_ctl --version" >/dev/null
/usr/bin/python3 - "$json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
base = r[0]["median"]
print("| command | mean ms | median ms | median vs hello |")
print("|---|---:|---:|---:|")
for x in r:
    print(f"| `{x['command']}` | {x['mean']*1e3:.2f} | {x['median']*1e3:.2f} | {x['median']/base:.2f}x |")
PY
