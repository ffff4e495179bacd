#!/usr/bin/python3
"""Backup and restore of a generated PostgreSQL database: oxa_ctl against the
shell pipeline an operator would write, side by side in one sandbox host.

Run through bench/backup.sh (root). Prints a Markdown report on stdout and
progress on stderr.
"""
import argparse
import os
import re
import shlex
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from host.sandbox import Assets, Sandbox, support_problem  # noqa: E402

WORK = "/var/backups/bench"
STAGE = "/tmp/bench-stage"
DUMP = f"{STAGE}/postgres/balo-oxa.sql.gz"
PG_DUMP = "pg_dump --no-owner --exclude-table-data=device_stat_channel"
LOAD = "psql -U balo-oxa -q -v ON_ERROR_STOP=on"

# Polls the own high-water mark of the command's process (not its children)
# while it runs (/usr/bin/time -v reports the largest of the whole tree), and
# stamps each line of its stderr with the seconds since the start.
MEASURE = r'''
import os, subprocess, sys, threading, time
start = time.monotonic()
proc = subprocess.Popen(sys.argv[1:], stderr=subprocess.PIPE)
def stamp():
    for line in proc.stderr:
        sys.stderr.write(f"@@ {time.monotonic() - start:.3f} " + line.decode(errors="replace"))
reader = threading.Thread(target=stamp)
reader.start()
hwm = 0
while proc.poll() is None:
    try:
        with open(f"/proc/{proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    hwm = max(hwm, int(line.split()[1]))
    except OSError:
        pass
    time.sleep(0.01)
reader.join()
print(f"OWN_HWM_KB {hwm}", file=sys.stderr)
sys.exit(proc.returncode)
'''


def log(text):
    print(f"[bench {time.strftime('%H:%M:%S')}] {text}", file=sys.stderr, flush=True)


def psql(sb, sql, database="balo-oxa", timeout=3600):
    command = f"psql -XAtq -v ON_ERROR_STOP=1 -U balo-oxa -d {shlex.quote(database)} -f -"
    return sb.run(["su", "postgres", "-c", command], input=sql, timeout=timeout).check().stdout


def generate(sb, mib):
    """A bulk table of MIB MiB of heap (plus index), and a small device table."""
    psql(sb, "DROP TABLE IF EXISTS bench_event, device_stat_channel, device;\n"
             "CREATE TABLE device (id serial PRIMARY KEY, name text, authkey text);\n"
             "INSERT INTO device (name, authkey) SELECT 'd' || g, md5(g::text) "
             "FROM generate_series(1, 1000) g;\n"
             "CREATE TABLE device_stat_channel (id bigserial PRIMARY KEY, device_id int, "
             "bytes bigint);\n"
             "INSERT INTO device_stat_channel (device_id, bytes) SELECT g % 1000, g "
             "FROM generate_series(1, 100000) g;\n"
             "CREATE TABLE bench_event (id bigint PRIMARY KEY, device_id int NOT NULL, "
             "kind text NOT NULL, payload text NOT NULL, at timestamptz NOT NULL);\n")
    target, start, batch = mib * 1048576, 0, 1_000_000
    while True:
        size = int(psql(sb, "SELECT pg_relation_size('bench_event')").strip())
        if size >= target:
            break
        rows = batch if target - size > batch * 130 else max(10_000, (target - size) // 130)
        psql(sb, "INSERT INTO bench_event SELECT g, g % 1000, "
                 "(ARRAY['login','logout','stream','error'])[1 + g % 4], "
                 "md5(g::text) || md5((g * 7)::text) || substr(md5((g * 13)::text), 1, g % 17), "
                 "'2024-01-01'::timestamptz + g * interval '1 second' "
                 f"FROM generate_series({start + 1}, {start + rows}) g;\n")
        start += rows
    psql(sb, "VACUUM ANALYZE bench_event;")
    heap = int(psql(sb, "SELECT pg_relation_size('bench_event')").strip())
    total = int(psql(sb, "SELECT pg_database_size('balo-oxa')").strip())
    return start, heap, total


def measured(sb, shell, timeout=7200):
    """Wall seconds, tree peak RSS (KiB, /usr/bin/time -v) and own peak RSS of the
    first process (KiB) of SHELL, run by bash under umask 022."""
    r = sb.run(["/usr/bin/time", "-v", "/usr/bin/python3", "-c", MEASURE,
                "bash", "-c", "umask 022; " + shell], timeout=timeout)
    if r.returncode != 0:
        raise RuntimeError(f"failed: {shell}\n{r.stderr[-3000:]}")
    wall = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (\S+)", r.stderr)[1]
    seconds = 0.0
    for part in wall.split(":"):
        seconds = seconds * 60 + float(part)
    tree = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", r.stderr)[1])
    own = int(re.search(r"OWN_HWM_KB (\d+)", r.stderr)[1])
    stamps = [(float(t), re.sub(r"\x1b\[[0-9;]*m", "", text))
              for t, text in re.findall(r"^@@ (\S+) (.*)$", r.stderr, re.M)]
    if os.environ.get("BENCH_TRACE"):
        # Every stamped line of the command, for finding where its time goes.
        for t, text in stamps:
            print(f"    {t:8.3f} {text}", file=sys.stderr)
        cpu = [re.search(rf"{k} time \(seconds\): (\S+)", r.stderr)[1] for k in ("User", "System")]
        print(f"    wall {seconds:.1f} s, CPU of the tree: user {cpu[0]} s, sys {cpu[1]} s",
              file=sys.stderr)
    return seconds, tree, own, stamps


def phases(stamps, wall):
    """Seconds of an oxa_ctl restore's phases, from the stamped log lines. The
    platform is down from the stop of the first service to the start of the
    last (the line after StartAllInstalled returns)."""
    def at(text):
        return next(t for t, line in stamps if text in line)
    verify, verified = at("Verifying archive"), at("Archive verified")
    stop, switch = at("Stopping OXA services"), at("Switching PostgreSQL databases")
    start, started = at("Starting OXA services"), at("Dropping the replaced databases")
    down = started - stop
    stopping, starting = switch - stop, started - start
    return {"verify pass and loads (platform up)": verified - verify,
            "services down": down,
            "services down, their own stop and start aside": down - stopping - starting,
            "restore without the services' stop and start": wall - stopping - starting}


def mongo_phases(stamps):
    """Seconds of a MongoDB-only restore: each database's safety dump (from its
    step line to the dump's ok line) and its restore (from there to the
    restore's ok line), and the time the services are down."""
    safety = restores = 0.0
    mark = None
    for t, line in stamps:
        if "Restoring MongoDB database" in line:
            mark = t
        elif mark is not None and "[OK]" in line and "mongodump " in line:
            safety += t - mark
            mark = t
        elif mark is not None and "[OK]" in line and "mongorestore" in line:
            restores += t - mark
            mark = None

    def at(text):
        return next(t for t, line in stamps if text in line)
    return {"MongoDB safety dumps": safety, "MongoDB restores": restores,
            "services down until their start begins":
                at("Starting OXA services") - at("Stopping OXA services")}


def own_rss_of_exec(sb, shell, timeout=7200):
    """Like measured(), but SHELL is exec'd so that the polled process is the program."""
    return measured(sb, "exec " + shell, timeout)


def pipeline_backup():
    return (f"rm -rf {STAGE} && mkdir -p {STAGE}/postgres && "
            f"su -c \"{PG_DUMP} 'balo-oxa'\" postgres | gzip -6 > {DUMP} && "
            f"su -c \"{PG_DUMP} 'balo-oxa-vod'\" postgres | gzip -6 > "
            f"{STAGE}/postgres/balo-oxa-vod.sql.gz && "
            f"printf 'postgres_dbs:\\n  - balo-oxa\\n  - balo-oxa-vod\\n' > {STAGE}/manifest.yaml && "
            f"tar czf {WORK}/pipeline.tar.gz -C {STAGE} .")


def pipeline_restore():
    # Both databases its backup dumped, as oxa_ctl restores both.
    steps = []
    for db in ("balo-oxa", "balo-oxa-vod"):
        steps.append(f"su -c \"psql -q -d postgres -c 'DROP DATABASE IF EXISTS \\\"{db}\\\"' && "
                     f"createdb -O balo-oxa {db}\" postgres && "
                     f"gunzip -c {STAGE}/postgres/{db}.sql.gz | su -c \"{LOAD} {db}\" postgres")
    return " && ".join(steps)


def pipeline_beside():
    # The same loads into new databases while the live ones stay, as oxa_ctl
    # loads its side databases; dropped again outside the measured time.
    steps = []
    for db in ("balo-oxa", "balo-oxa-vod"):
        side = f"{db}-beside"
        steps.append(f"su -c \"createdb -O balo-oxa {side}\" postgres && "
                     f"gunzip -c {STAGE}/postgres/{db}.sql.gz | su -c \"{LOAD} {side}\" postgres")
    return " && ".join(steps)


def drop_beside(sb):
    for db in ("balo-oxa", "balo-oxa-vod"):
        sb.run(["su", "-c", f"psql -q -d postgres -c 'DROP DATABASE IF EXISTS \"{db}-beside\"'",
                "postgres"], timeout=600).check()


def phase_rows(samples, of=phases):
    per = [of(s[3], s[0]) if of is phases else of(s[3]) for s in samples]
    return [(f"- {k}", statistics.median(p[k] for p in per), None, None) for k in per[0]]


def row(name, samples):
    wall = statistics.median(s[0] for s in samples)
    tree = max(s[1] for s in samples) / 1024
    own = max(s[2] for s in samples) / 1024
    return name, wall, tree, own


def seed_mongo(sb, docs):
    """The fake MongoDB server's images and content, DOCS documents each."""
    sb.mongo_put("images", "image", [{"_id": f"img{i}", "path": f"/img/{i}.png",
                                      "size": i * 1024} for i in range(docs)])
    sb.mongo_put("content", "content", [{"_id": i, "title": f"Content {i}", "tags": ["a", "b"]}
                                        for i in range(docs)])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--runs", type=int, default=1)
    opts = parser.parse_args()
    problem = support_problem()
    if problem:
        sys.exit(f"bench: {problem}")

    assets = Assets()
    try:
        with Sandbox(assets) as sb:
            sb.start_postgres()
            log("installing the platform")
            sb.oxa("install", timeout=1800).check()
            sb.mkdir(WORK)
            oxa = sb.oxa_path
            report = []
            for mib in (opts.size_mib, max(1, opts.size_mib // 4)):
                log(f"generating {mib} MiB of table data")
                rows, heap, total = generate(sb, mib)
                sizes = dict(rows=rows, heap=heap / 1048576, db=total / 1048576)
                log(f"{rows} rows, heap {sizes['heap']:.0f} MiB, database "
                    f"{sizes['db']:.0f} MiB; warming the cache")
                sb.run(["su", "-c", f"{PG_DUMP} balo-oxa > /dev/null", "postgres"],
                       timeout=7200).check()
                results = {k: [] for k in ("oxa backup", "pipeline backup", "oxa restore",
                                           "pipeline restore", "pipeline load beside")}
                for run in range(opts.runs):
                    log(f"run {run + 1}: oxa_ctl backup")
                    results["oxa backup"].append(own_rss_of_exec(
                        sb, f"{oxa} backup --no-mongo --no-tokens {WORK}/oxa.tar.gz"))
                    log(f"run {run + 1}: pipeline backup")
                    results["pipeline backup"].append(measured(sb, pipeline_backup()))
                    log(f"run {run + 1}: oxa_ctl restore")
                    results["oxa restore"].append(own_rss_of_exec(
                        sb, f"{oxa} restore --no-mongo --no-tokens {WORK}/oxa.tar.gz"))
                    log(f"run {run + 1}: pipeline restore")
                    results["pipeline restore"].append(measured(sb, pipeline_restore()))
                    log(f"run {run + 1}: pipeline load beside the live database")
                    results["pipeline load beside"].append(measured(sb, pipeline_beside()))
                    drop_beside(sb)
                archive = os.path.getsize(sb.path(f"{WORK}/oxa.tar.gz")) / 1048576
                pipe = os.path.getsize(sb.path(f"{WORK}/pipeline.tar.gz")) / 1048576
                rows = []
                for name, samples in results.items():
                    rows.append(row(name, samples))
                    if name == "oxa restore":
                        rows.extend(phase_rows(samples))
                report.append((f"{mib} MiB requested: {sizes['rows']} rows, heap "
                               f"{sizes['heap']:.0f} MiB, database {sizes['db']:.0f} MiB; "
                               f"archive {archive:.0f} MiB (pipeline's {pipe:.0f} MiB)", rows))

            # MongoDB cannot be switched: its safety dump and restore happen
            # with the platform down. The fake tools stand in for MongoDB, so
            # the figures show the shape of that cost, not MongoDB's own.
            docs = 100_000
            log(f"MongoDB: {docs} documents in each of images and content")
            seed_mongo(sb, docs)
            sb.oxa("backup", "--no-postgres", "--no-tokens", f"{WORK}/mongo.tar.gz",
                   timeout=1800).check()
            archive = os.path.getsize(sb.path(f"{WORK}/mongo.tar.gz")) / 1048576
            samples = []
            for run in range(opts.runs):
                log(f"run {run + 1}: oxa_ctl restore --no-postgres --no-tokens")
                samples.append(own_rss_of_exec(
                    sb, f"{oxa} restore --no-postgres --no-tokens {WORK}/mongo.tar.gz"))
            report.append((f"MongoDB only (fake tools): {docs} documents in each of 2 "
                           f"databases; archive {archive:.1f} MiB",
                           [row("oxa restore", samples)] + phase_rows(samples, mongo_phases)))
            print_report(report, opts)
    finally:
        assets.close()


def print_report(report, opts):
    for title, rows in report:
        print(f"\n#### {title}; runs: {opts.runs}\n")
        print("| what | s (median) | peak RSS, whole tree MiB | peak RSS, first process MiB |")
        print("|---|---:|---:|---:|")
        walls = {name: wall for name, wall, _, _ in rows}
        for name, wall, tree, own in rows:
            rss = f"{tree:.1f} | {own:.1f}" if tree is not None else "| "
            print(f"| {name} | {wall:.1f} | {rss} |")
        if "pipeline backup" in walls:
            data = walls["- restore without the services' stop and start"]
            print(f"\nbackup: oxa_ctl / pipeline = "
                  f"{walls['oxa backup'] / walls['pipeline backup']:.2f}x; restore without the "
                  f"services' stop and start, verify pass included: "
                  f"{data / walls['pipeline restore']:.2f}x the pipeline; services down "
                  f"{walls['- services down']:.1f} s, of which "
                  f"{walls['- services down, their own stop and start aside']:.1f} s besides "
                  f"their own stop and start; the pipeline loading beside the live databases "
                  f"{walls['pipeline load beside']:.1f} s "
                  f"({data / walls['pipeline load beside']:.2f}x)")


if __name__ == "__main__":
    main()
