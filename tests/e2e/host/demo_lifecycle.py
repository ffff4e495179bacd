#!/usr/bin/python3
"""The whole life of a platform in one throwaway sandbox host, step by step.

  demo_lifecycle.py

install -> start-all-services -> enable-vod -> backup -> change data -> restore
-> setup-search (local, answers piped in) -> setup-search doctor
-> stop-all-services, each step's console output shown, then a summary of what
was checked. Needs root. The binary is $OXA_CTL, or build/oxa_ctl of this checkout.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from host.platform_data import MAIN_DB, psql, seed, table_checksums  # noqa: E402
from host.sandbox import Assets, Sandbox, SandboxError, support_problem  # noqa: E402
from host.services import START_ORDER, config_path, unit  # noqa: E402

ARCHIVE = "/var/backups/oxa/demo.tar.gz"
BALO_API = config_path("gateway-balo-oxa-balo-api")
# Local Elasticsearch: choice 1, continue, password twice, default heap and
# shard limit, proceed, rewrite the search service configuration.
# Backups leave out the rows of this statistics table by design.
NOT_BACKED_UP = "device_stat_channel"
SEARCH_ANSWERS = "1\ny\ndemo-secret-1\ndemo-secret-1\n\n\ny\ny\n"


def backed_up(sb):
    """Row counts and checksums of the main database's tables a backup holds."""
    return {t: v for t, v in table_checksums(sb, MAIN_DB).items() if t != NOT_BACKED_UP}


class Demo:
    def __init__(self, sb):
        self.sb = sb
        self.checks = []
        self.started = time.monotonic()

    def banner(self, text):
        print(f"\n\033[1m=== {text} ===\033[0m", file=sys.stderr, flush=True)

    def oxa(self, *args, input=None):
        shown = " ".join(args)
        print(f"$ oxa_ctl {shown}" + ("  (answers piped in)" if input else ""),
              file=sys.stderr, flush=True)
        r = self.sb.run([self.sb.oxa_path, *args], input=input, timeout=1200)
        sys.stderr.write(r.stdout + r.stderr)
        sys.stderr.flush()
        self.check(f"oxa_ctl {shown} exits 0", r.returncode == 0, f"exit {r.returncode}")
        return r

    def check(self, what, ok, detail=""):
        self.checks.append((what, ok, detail))
        mark = "ok" if ok else "FAILED"
        print(f"  -> {what}: {mark}{' (' + detail + ')' if detail and not ok else ''}",
              file=sys.stderr, flush=True)
        if not ok:
            raise SystemExit(self.summary())

    def summary(self):
        failed = [c for c in self.checks if not c[1]]
        minutes = (time.monotonic() - self.started) / 60
        self.banner("Summary")
        for what, ok, _ in self.checks:
            print(f"  {'✓' if ok else '✗'} {what}", file=sys.stderr)
        print(f"\n{len(self.checks) - len(failed)}/{len(self.checks)} checks passed "
              f"in {minutes:.1f} min", file=sys.stderr, flush=True)
        return 1 if failed else 0


def run(sb):
    d = Demo(sb)
    sb.start_postgres()
    sb.install_oxa()

    d.banner("1. install")
    d.oxa("install")
    d.check("the platform repository is configured",
            sb.exists("/etc/apt/sources.list.d/oxa.list"))

    d.banner("2. start-all-services")
    d.oxa("start-all-services")
    active = set(sb.active_units())
    d.check(f"all {len(START_ORDER)} platform services are active",
            all(unit(n) in active for n in START_ORDER))

    d.banner("3. enable-vod")
    d.oxa("enable-vod", input="y\n")
    d.check("the balo-api gateway has vod: true", "vod: true" in sb.read(BALO_API))

    d.banner("4. backup")
    seed(sb, bulk_rows=20_000)
    before = backed_up(sb)
    mongo_before = sb.mongo_dbs()
    d.oxa("backup", ARCHIVE)
    d.check("the archive exists", sb.exists(ARCHIVE))

    d.banner("5. change data")
    psql(sb, "DELETE FROM event_log WHERE id % 2 = 0; UPDATE device SET name = 'changed'")
    sb.mongo_drop("content")
    changed = backed_up(sb)
    print(f"$ psql: deleted half of event_log, renamed every device; dropped MongoDB content",
          file=sys.stderr)
    d.check("the data differs from the backup", changed != before)

    d.banner("6. restore")
    d.oxa("restore", "--no-reset-authkeys", ARCHIVE)
    d.check("PostgreSQL tables are back exactly (rows and checksums)",
            backed_up(sb) == before)
    d.check("MongoDB databases are back exactly", sb.mongo_dbs() == mongo_before)

    d.banner("7. setup-search (local Elasticsearch)")
    d.oxa("setup-search", input=SEARCH_ANSWERS)
    d.check("the search service is configured for the local Elasticsearch",
            'host: "127.0.0.1"' in sb.read(
                "/opt/balo-oxa/manager/manager-balo-oxa-search/application-prod.yml"))

    d.banner("8. setup-search doctor")
    d.oxa("setup-search", "doctor")

    d.banner("9. stop-all-services")
    d.oxa("stop-all-services")
    active = set(sb.active_units())
    d.check("no platform service is active", not any(unit(n) in active for n in START_ORDER))
    return d.summary()


def main():
    problem = support_problem()
    if problem:
        print(f"demo: {problem}", file=sys.stderr)
        return 2
    assets = Assets()
    try:
        with Sandbox(assets) as sb:
            return run(sb)
    except SandboxError as exc:
        print(f"demo: {exc}", file=sys.stderr)
        return 2
    finally:
        assets.close()


if __name__ == "__main__":
    sys.exit(main())
