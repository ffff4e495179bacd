#!/usr/bin/python3
"""A rehearsal of a generated PostgreSQL archive against the restore's own
check and loads of the same archive, and the backup's wall time with and
without its row counting, side by side in one sandbox host.

Run through bench/rehearse.sh (root). Prints a Markdown report on stdout and
progress on stderr.
"""
import argparse
import os
import statistics
import sys

from backup_bench import (WORK, Assets, Sandbox, generate, log, measured,  # noqa: E402
                          own_rss_of_exec, phases, row, support_problem)

# The second binary, built without the row counting, beside the first.
NOCOUNT = "/usr/sbin/oxa_ctl-nocount"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--nocount", required=True, help="oxa_ctl built without the counting")
    parser.add_argument("--backups-only", action="store_true",
                        help="only the two backups, for more runs of them in the same time")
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
            with open(opts.nocount, "rb") as f:
                sb.write(NOCOUNT, f.read(), mode=0o755)
            oxa = sb.oxa_path
            log(f"generating {opts.size_mib} MiB of table data")
            rows, heap, total = generate(sb, opts.size_mib)
            log(f"{rows} rows, heap {heap / 1048576:.0f} MiB, database "
                f"{total / 1048576:.0f} MiB; warming the cache")
            backup = "backup --no-mongo --no-tokens"
            sb.run(["bash", "-c", f"{oxa} {backup} {WORK}/oxa.tar.gz"], timeout=7200).check()
            results = {k: [] for k in ("backup, counting", "backup, no counting",
                                       "restore", "rehearsal")}
            for run in range(opts.runs):
                # Alternate which binary goes first, so that a drift in the
                # machine's load falls on both.
                pair = [("backup, counting", oxa), ("backup, no counting", NOCOUNT)]
                for name, binary in pair if run % 2 == 0 else reversed(pair):
                    log(f"run {run + 1}: {name}")
                    out = "oxa.tar.gz" if binary == oxa else "nocount.tar.gz"
                    results[name].append(own_rss_of_exec(sb, f"{binary} {backup} {WORK}/{out}"))
                if opts.backups_only:
                    continue
                log(f"run {run + 1}: restore")
                results["restore"].append(own_rss_of_exec(
                    sb, f"{oxa} restore --no-mongo --no-tokens {WORK}/oxa.tar.gz"))
                log(f"run {run + 1}: rehearsal")
                results["rehearsal"].append(own_rss_of_exec(
                    sb, f"{oxa} restore --rehearse --no-mongo --no-tokens {WORK}/oxa.tar.gz"))
            archive = os.path.getsize(sb.path(f"{WORK}/oxa.tar.gz")) / 1048576
            print_report(opts, rows, heap, total, archive, results)
    finally:
        assets.close()


def print_report(opts, rows, heap, total, archive, results):
    print(f"\n#### {opts.size_mib} MiB requested: {rows} rows, heap {heap / 1048576:.0f} MiB, "
          f"database {total / 1048576:.0f} MiB; archive {archive:.0f} MiB; runs: {opts.runs}\n")
    print("| what | s (median) | each run s | peak RSS, whole tree MiB | "
          "peak RSS, oxa_ctl MiB |")
    print("|---|---:|---:|---:|---:|")
    walls = {}
    for name, samples in results.items():
        if not samples:
            continue
        _, wall, tree, own = row(name, samples)
        walls[name] = wall
        each = ", ".join(f"{s[0]:.1f}" for s in samples)
        print(f"| {name} | {wall:.1f} | {each} | {tree:.1f} | {own:.1f} |")
    counting = walls["backup, counting"] / walls["backup, no counting"] - 1
    print(f"\nthe row counting costs the backup {counting * 100:+.1f} % of its wall time")
    if not results["restore"]:
        return
    loads = [phases(s[3], s[0])["verify pass and loads (platform up)"]
             for s in results["restore"]]
    check = statistics.median(loads)
    print(f"| - restore's check and loads (\"Verifying archive\" to \"Archive verified\") | "
          f"{check:.1f} | {', '.join(f'{x:.1f}' for x in loads)} | | |")
    print(f"\nrehearsal / restore's check and loads = {walls['rehearsal'] / check:.2f}x")


if __name__ == "__main__":
    main()
