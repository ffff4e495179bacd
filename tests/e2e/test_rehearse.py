"""`oxa_ctl restore --rehearse` loads an archive beside the live data, compares
each table's rows with the counts the backup recorded, and drops its copies:
the live databases, the token store and the services are never touched; a
count that differs fails the run naming the table; interrupted or killed
runs leave nothing. Real PostgreSQL 15, fake MongoDB tools and services."""
import gzip
import os
import re
import signal

import pytest
import yaml

from host.archive_craft import members, tar_gz
from host.backup_scenario import oxa, side_databases, spawn_oxa, verbs, wait_for
from host.console_text import plain
from host.platform_data import MAIN_DB, VOD_DB, psql, seed, table_checksums
from host.sandbox import oxa_pid
from host.services import TOKEN_STORE

ARCHIVES = "/var/backups/e2e-rehearse"
SIDE = MAIN_DB + "~oxa_ctl-restoring"
COPY_LINE = re.compile(r"\[(?:INFO|ERROR)\] +(\S+) (.+?): archived (\S+), loaded ([^:\n]+)")


def live(sb):
    return dict(pg={db: table_checksums(sb, db) for db in (MAIN_DB, VOD_DB)},
                mongo=sb.mongo_dbs(), store=sb.read(TOKEN_STORE))


def reported(log):
    """{(db, table): (archived, loaded)} of the rehearsal's report."""
    return {(m[1], m[2]): (m[3], m[4]) for m in COPY_LINE.finditer(log)}


def rows_now(sb, db):
    """What count(*) says of every table of the public schema."""
    tables = psql(sb, "SELECT tablename FROM pg_tables WHERE schemaname = 'public' ORDER BY 1",
                  database=db).split()
    return {f"public.{t}": int(psql(sb, f'SELECT count(*) FROM "{t}"', database=db))
            for t in tables}


def crafted(sb, good, name, change_manifest=None, change_dump=None):
    """An archive like GOOD with its manifest (a dict) or its main dump (bytes)
    changed."""
    out = []
    for n, d in good["entries"]:
        if n == "manifest.yaml" and change_manifest:
            m = yaml.safe_load(d)
            change_manifest(m)
            d = yaml.safe_dump(m, sort_keys=False).encode()
        elif n == f"postgres/{MAIN_DB}.sql.gz" and change_dump:
            d = gzip.compress(change_dump(gzip.decompress(d)))
        out.append((n, d))
    path = f"{ARCHIVES}/{name}.tar.gz"
    sb.write(path, tar_gz(out), mode=0o600)
    return path


def without_first_row(dump):
    """DUMP with the first data row of its event_log table's COPY block removed."""
    start = dump.index(b"\nCOPY public.event_log ")
    first = dump.index(b"\n", start + 1) + 1
    return dump[:first] + dump[dump.index(b"\n", first) + 1:]


def with_sleep(dump):
    """DUMP that sleeps in its load after the first COPY block."""
    end = dump.index(b"\n\\.\n") + len(b"\n\\.\n")
    return dump[:end] + b"SELECT pg_sleep(120);\n" + dump[end:]


def sleeping(sb):
    return sb.psql("SELECT count(*) FROM pg_stat_activity WHERE datname = "
                   f"'{SIDE}' AND query LIKE 'SELECT pg_sleep%'").strip() == "1"


@pytest.fixture(scope="module")
def platform(sb):
    sb.start_postgres()
    r = sb.oxa("install", timeout=1200)
    assert r.returncode == 0, r.stderr[-4000:]
    seed(sb, bulk_rows=5_000)
    return sb


@pytest.fixture(scope="module")
def good(platform):
    """A backup, the row counts at its time, then changes to the live data."""
    sb = platform
    counts = {db: rows_now(sb, db) for db in (MAIN_DB, VOD_DB)}
    path = f"{ARCHIVES}/good.tar.gz"
    r = oxa(sb, "backup", path)
    assert r.returncode == 0, r.stderr
    psql(sb, "UPDATE device SET name = name || ' (later)' WHERE id % 2 = 0; "
             "DELETE FROM event_log WHERE id % 5 = 0; "
             "CREATE TABLE added_later (x int); INSERT INTO added_later VALUES (1);")
    psql(sb, "DELETE FROM vod_asset WHERE id > 100;", database=VOD_DB)
    sb.mongo_put("images", "image", [{"_id": "changed after the backup"}])
    return dict(path=path, entries=members(sb.read_bytes(path)), counts=counts)


@pytest.fixture
def rehearsing(platform, good):
    """The live state before the test; after it, nothing may have changed."""
    sb = platform
    sb.clear_systemctl_calls()
    sb.clear_mongo_calls()
    before = live(sb)
    yield before
    assert live(sb) == before
    assert side_databases(sb) == []
    assert verbs(sb, "stop") == [] and verbs(sb, "restart") == []


def test_manifest_records_the_rows_each_table_had(platform, good):
    manifest = yaml.safe_load(dict(good["entries"])["manifest.yaml"])
    recorded = manifest["postgres_rows"]
    for db in (MAIN_DB, VOD_DB):
        # The dump leaves out the rows of device_stat_channel.
        want = {t: n for t, n in good["counts"][db].items() if t != "public.device_stat_channel"}
        assert recorded[db] == want


def test_rehearsal_loads_counts_and_drops_while_the_live_data_stays(platform, good, rehearsing):
    sb = platform
    r = oxa(sb, "restore", "--rehearse", good["path"])
    log = plain(r.stderr)
    assert r.returncode == 0, log
    report = reported(log)
    recorded = yaml.safe_load(dict(good["entries"])["manifest.yaml"])["postgres_rows"]
    for db, tables in recorded.items():
        for table, n in tables.items():
            assert report[(db, table)] == (str(n), str(n)), log
    assert "DIFFERENT" not in log
    for db in (MAIN_DB, VOD_DB, "images", "content"):
        assert re.search(rf"\] +(postgres|mongo) {re.escape(db)}: [0-9.]+ MB on disk, loaded in ",
                         log), log
    assert re.search(r"images image: loaded 40 documents", log), log
    assert "Rehearsal passed" in log
    # The MongoDB copies went to their own names.
    restores = [c for c in sb.mongo_calls() if c[0] == "mongorestore"]
    assert restores and all("--nsTo" in c for c in restores)
    assert all(c[c.index("--nsTo") + 1].split(".")[0].endswith("~oxa_ctl-rehearsing")
               for c in restores)


@pytest.mark.parametrize("kind", ["manifest-differs", "row-removed"])
def test_a_count_that_differs_fails_naming_the_table(platform, good, rehearsing, kind):
    sb = platform

    def more_events(m):
        m["postgres_rows"][MAIN_DB]["public.event_log"] += 1

    path = crafted(sb, good, kind, change_manifest=more_events if kind == "manifest-differs"
                   else None, change_dump=without_first_row if kind == "row-removed" else None)
    r = oxa(sb, "restore", "--rehearse", path)
    log = plain(r.stderr)
    assert r.returncode == 1, log
    last = log.rstrip("\n").splitlines()[-1]
    assert last.endswith("row counts differ from the backup's in balo-oxa public.event_log"), log
    n = good["counts"][MAIN_DB]["public.event_log"]
    want = (str(n + 1), str(n)) if kind == "manifest-differs" else (str(n), str(n - 1))
    assert reported(log)[(MAIN_DB, "public.event_log")] == want


def test_archive_without_counts_rehearses_and_says_it_could_not_compare(platform, good,
                                                                         rehearsing):
    sb = platform
    path = crafted(sb, good, "older", change_manifest=lambda m: m.pop("postgres_rows"))
    r = oxa(sb, "restore", "--rehearse", "--no-mongo", path)
    log = plain(r.stderr)
    assert r.returncode == 0, log
    assert "the counts could not be compared with the backup's" in log
    assert reported(log)[(MAIN_DB, "public.device")] == \
        ("?", str(good["counts"][MAIN_DB]["public.device"]))


@pytest.mark.parametrize("sig,status", [(signal.SIGINT, 130), (signal.SIGTERM, 143),
                                        (signal.SIGHUP, 129)])
def test_interrupted_rehearsal_leaves_nothing(platform, good, rehearsing, sig, status):
    sb = platform
    path = crafted(sb, good, "slow", change_dump=with_sleep)
    proc = spawn_oxa(sb, "restore", "--rehearse", path)
    try:
        pid = oxa_pid(proc)
        wait_for(lambda: sleeping(sb), "the load to reach its pg_sleep", 300)
        os.kill(pid, sig)
        _, err = proc.communicate(timeout=300)
    finally:
        if proc.poll() is None:
            proc.kill()
    log = plain(err.decode())
    assert proc.returncode == status, log
    assert log.rstrip("\n").endswith("Rehearsal interrupted: the live data was not touched"), log


def test_killed_rehearsal_is_cleaned_up_by_the_next(platform, good, rehearsing):
    sb = platform
    path = crafted(sb, good, "killed", change_dump=with_sleep)
    proc = spawn_oxa(sb, "restore", "--rehearse", path)
    try:
        pid = oxa_pid(proc)
        wait_for(lambda: sleeping(sb), "the load to reach its pg_sleep", 300)
        os.kill(pid, signal.SIGKILL)
        proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
    # A MongoDB copy as a rehearsal killed while counting it leaves.
    sb.mongo_put("content~oxa_ctl-rehearsing", "content", [{"_id": 1}])
    assert SIDE in side_databases(sb)
    r = oxa(sb, "restore", "--rehearse", good["path"])
    log = plain(r.stderr)
    assert r.returncode == 0, log
    assert f'Dropped database "{SIDE}", left by an interrupted restore' in log
    assert 'Dropped MongoDB database "content~oxa_ctl-rehearsing", left by an interrupted ' \
           'rehearsal' in log
