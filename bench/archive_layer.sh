#!/usr/bin/env bash
# The archive layer alone, side by side with the system tools in one run:
#  1. outer gzip at level 6: the parallel writer (all cores, one core) against
#     one zlib stream, on already-gzipped data and on dump-like text;
#  2. packing a staged backup: archive_bench pack against `tar czf`;
#  3. the verification pass against the shell's gzip -t of archive and dump.
# Prints hyperfine tables (mean wall, user and system CPU) and peak RSS.
# Usage: bench/archive_layer.sh [build-dir] [work-dir] [size-MB]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
work=${2:-/tmp/oxa-archive-bench}
mb=${3:-300}
tool=$(realpath "$build/archive_bench")
command -v hyperfine >/dev/null || { echo "hyperfine is needed: apt-get install hyperfine" >&2; exit 1; }
mkdir -p "$work"
cd "$work"

if [ ! -f text.dat ] || [ "$(stat -c %s text.dat)" -lt $((mb * 1000000)) ]; then
  # COPY-like rows: numbers, words from a fixed vocabulary, time stamps.
  /usr/bin/python3 - "$mb" <<'PY'
import random, sys
random.seed(1)
target = int(sys.argv[1]) * 1000000
words = ["".join(random.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(random.randint(3, 10)))
         for _ in range(5000)]
with open("text.dat", "w") as f:
    size, i, rows = 0, 0, []
    while size < target:
        row = (f"{i}\t{random.randint(1, 10**9)}\t{random.choice(words)} {random.choice(words)}\t"
               f"2026-{random.randint(1, 12):02d}-{random.randint(1, 28):02d} "
               f"{random.randint(0, 23):02d}:{random.randint(0, 59):02d}:00+00\t{random.random():.6f}\n")
        rows.append(row); size += len(row); i += 1
        if len(rows) > 10000:
            f.write("".join(rows)); rows = []
    f.write("".join(rows))
PY
  truncate -s $((mb * 1000000)) text.dat
  rm -f gz.dat stage -r
fi
if [ ! -f gz.dat ]; then
  # Already-compressed input of the same size: gzip -6 output, repeated at
  # distances far beyond deflate's 32 KiB window.
  gzip -6 -c text.dat > part.gz
  while [ "$(stat -c %s gz.dat 2>/dev/null || echo 0)" -lt $((mb * 1000000)) ]; do cat part.gz >> gz.dat; done
  truncate -s $((mb * 1000000)) gz.dat
  rm -f part.gz
fi
if [ ! -d stage ]; then
  mkdir -p stage/postgres stage/mongo stage/tokens
  gzip -6 -c text.dat > stage/postgres/balo-oxa.sql.gz
  head -c 20000000 text.dat | gzip -6 > stage/postgres/balo-oxa-vod.sql.gz
  printf 'access=a\nrefresh=r\n' > stage/tokens/.oxa_ctl_tokens
  printf 'created_at: "2026-12-15T03:00:00Z"\noxa_ctl_version: 26.08.1\npostgres_dbs:\n  - balo-oxa\n  - balo-oxa-vod\nmongo_dbs: []\nhas_tokens: true\nrequested_postgres: true\nrequested_mongo: true\nrequested_tokens: true\n' > stage/manifest.yaml
fi

echo "nproc: $(nproc); load: $(cut -d' ' -f1-3 /proc/loadavg)"
for input in gz text; do
  echo "## outer gzip, ${mb} MB of ${input} input"
  hyperfine -N --runs 3 --style basic \
    "$tool gzip $input.dat out.gz zlib" \
    "$tool gzip $input.dat out.gz parallel 1" \
    "$tool gzip $input.dat out.gz parallel" 2>&1 | grep -E "^Benchmark|Time|Range"
  gzip -t out.gz
done

echo "## pack (staged dumps: $(du -sm stage | cut -f1) MB)"
hyperfine --runs 3 --style basic \
  "tar czf tar.tar.gz -C stage ." \
  "$tool pack stage oxa.tar.gz" 2>&1 | grep -E "^Benchmark|Time|Range"
echo "## verify"
hyperfine --runs 3 --style basic \
  "gzip -t oxa.tar.gz && gzip -dc oxa.tar.gz | tar -xOf - postgres/balo-oxa.sql.gz postgres/balo-oxa-vod.sql.gz | gzip -t" \
  "$tool verify oxa.tar.gz" 2>&1 | grep -E "^Benchmark|Time|Range" || true
echo "## peak RSS"
/usr/bin/time -f "pack: %M KiB" "$tool" pack stage oxa.tar.gz
/usr/bin/time -f "verify: %M KiB" "$tool" verify oxa.tar.gz
ls -l tar.tar.gz oxa.tar.gz
