#!/usr/bin/python3
"""Backups to and restores from an S3 object store (Ceph's RADOS gateway on
loopback in a sandbox host), side by side with the local equivalents in one
run: a backup straight to the store against a local backup followed by an
upload of the file (s3cmd put), a restore from the store against one from a
local file of the same archive, and a local backup with and without age
encryption.

Run through bench/s3.sh (root). Prints a Markdown report on stdout and
progress on stderr.
"""
import argparse
import os
import shlex
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from backup_bench import generate, log, measured, own_rss_of_exec, row  # noqa: E402
from host.s3_store import S3Store  # noqa: E402
from host.sandbox import Assets, Sandbox, support_problem  # noqa: E402

WORK = "/var/backups/bench"
BUCKET = "bench"
PARTS = "--no-mongo --no-tokens"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes-mib", default="256,1024")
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
            log("starting the object store (bluestore)")
            store = S3Store(sb, objectstore="bluestore").start()
            try:
                store.create_bucket(BUCKET)
                report = run_sizes(sb, store, opts)
            finally:
                store.close()
            print_report(report, opts)
    finally:
        assets.close()


def run_sizes(sb, store, opts):
    oxa = sb.oxa_path
    env = " ".join(f"{k}={shlex.quote(v)}" for k, v in store.env().items())
    s3cfg = store._s3cmd_config(store.credentials, store.http)
    keys = sb.run(["sh", "-c", f"age-keygen -o {WORK}/id.txt 2>&1"]).check().stdout
    recipient = next(w for w in keys.split() if w.startswith("age1"))
    report = []
    for mib in [int(s) for s in opts.sizes_mib.split(",")]:
        log(f"generating {mib} MiB of table data")
        rows, heap, total = generate(sb, mib)
        sb.run(["su", "-c", "pg_dump balo-oxa > /dev/null", "postgres"], timeout=7200).check()
        results = {k: [] for k in ("backup to the store", "local backup, then s3cmd put",
                                   "local backup", "local backup, encrypted",
                                   "restore from the store", "restore from a local file")}
        for run in range(opts.runs):
            tag = f"{mib}-{run}"
            log(f"run {run + 1}: backup straight to the store")
            results["backup to the store"].append(own_rss_of_exec(
                sb, f"env {env} {oxa} backup {PARTS} s3://{BUCKET}/direct-{tag}/"))
            log(f"run {run + 1}: local backup, then s3cmd put")
            results["local backup, then s3cmd put"].append(measured(
                sb, f"{oxa} backup {PARTS} {WORK}/oxa.tar.gz && s3cmd -c {s3cfg} "
                    f"--no-mime-magic --no-preserve --no-progress put {WORK}/oxa.tar.gz "
                    f"s3://{BUCKET}/copied-{tag}/oxa.tar.gz > /dev/null"))
            log(f"run {run + 1}: local backup")
            results["local backup"].append(own_rss_of_exec(
                sb, f"{oxa} backup {PARTS} {WORK}/oxa.tar.gz"))
            log(f"run {run + 1}: local backup, encrypted")
            results["local backup, encrypted"].append(own_rss_of_exec(
                sb, f"{oxa} backup {PARTS} --encrypt-to {recipient} {WORK}/oxa.tar.gz.age"))
            sb.run(["rm", "-f", f"{WORK}/oxa.tar.gz.age"]).check()
            log(f"run {run + 1}: restore from the store")
            results["restore from the store"].append(own_rss_of_exec(
                sb, f"env {env} {oxa} restore {PARTS} s3://{BUCKET}/copied-{tag}/oxa.tar.gz"))
            log(f"run {run + 1}: restore from a local file")
            results["restore from a local file"].append(own_rss_of_exec(
                sb, f"{oxa} restore {PARTS} {WORK}/oxa.tar.gz"))
            store.s3cmd("rm", "--recursive", "--force", f"s3://{BUCKET}/")
        archive = os.path.getsize(sb.path(f"{WORK}/oxa.tar.gz")) / 1048576
        report.append((f"{mib} MiB requested: {rows} rows, heap {heap / 1048576:.0f} MiB, "
                       f"database {total / 1048576:.0f} MiB; archive {archive:.0f} MiB",
                       [row(name, samples) for name, samples in results.items()]))
    return report


def print_report(report, opts):
    for title, rows in report:
        print(f"\n#### {title}; runs: {opts.runs}\n")
        print("| what | s (median) | peak RSS, whole tree MiB | peak RSS, oxa_ctl MiB |")
        print("|---|---:|---:|---:|")
        walls = {}
        for name, wall, tree, own in rows:
            walls[name] = wall
            print(f"| {name} | {wall:.1f} | {tree:.1f} | {own:.1f} |")
        print(f"\nbackup to the store / local backup then upload = "
              f"{walls['backup to the store'] / walls['local backup, then s3cmd put']:.2f}x; "
              f"restore from the store / from a local file = "
              f"{walls['restore from the store'] / walls['restore from a local file']:.2f}x; "
              f"encrypted / plain local backup = "
              f"{walls['local backup, encrypted'] / walls['local backup']:.2f}x")


if __name__ == "__main__":
    main()
