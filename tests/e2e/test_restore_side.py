"""`oxa_ctl restore` loads each dump into a side database while the platform
runs, and switches only when every load succeeded: loads that fail half way
(SQL errors, a psql meta-command, PostgreSQL restarting, SIGINT and SIGTERM,
a full file system) change nothing; leftovers of a killed run are removed by
the next restore and never taken for platform databases; a failed
balo-oxa-vod load keeps the old one; a failed MongoDB restore gets its safety
dump back. Real PostgreSQL 15, fake MongoDB tools and services."""
import gzip
import os
import re
import signal
import time

import pytest
import yaml

from host.archive_craft import members, tar_gz
from host.console_text import plain
from host.platform_data import MAIN_DB, VOD_DB, psql, seed, table_checksums
from host.sandbox import oxa_pid
from host.services import PORTS, START_ORDER, TOKEN_STORE, unit

STEP, INFO, OK, WARN = "▸ ", "[INFO]    ", "[OK]      ", "[WARN]    "
PLATFORM_UNITS = [unit(n) for n in START_ORDER]
ARCHIVES = "/var/backups/e2e-restore-side"
SIDE = MAIN_DB + "~oxa_ctl-restoring"
META_MARK = "/tmp/e2e-restore-side-meta-ran"
TABLESPACE_DIR = "/var/lib/e2e-restore-side-space"
NOTHING_CHANGED = "nothing was changed"


# ----- helpers ---------------------------------------------------------------------


def oxa(sb, *args, timeout=900):
    sb.install_oxa()
    return sb.run(["sh", "-c", 'umask 022 && exec "$0" "$@"', sb.oxa_path, *args],
                  timeout=timeout)


def spawn_oxa(sb, *args):
    sb.install_oxa()
    return sb.spawn(["sh", "-c", 'umask 022 && exec "$0" "$@"', sb.oxa_path, *args])


def wait_for(predicate, what, timeout=120):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.05)


def verbs(sb, verb):
    """Platform units that got VERB, in call order."""
    words = [line.split() for line in sb.systemctl_calls()]
    return [w[3] for w in words if len(w) >= 4 and w[1] == verb and w[3] in PLATFORM_UNITS]


def running(sb):
    return set(sb.listening_ports()) >= set(PORTS.values())


def restore_databases(sb):
    """The side and retired databases that exist."""
    return sb.psql("SELECT datname FROM pg_database WHERE datname LIKE '%~oxa\\_ctl-%' "
                   "ORDER BY 1").split()


def pg_state(sb):
    return {db: table_checksums(sb, db) for db in (MAIN_DB, VOD_DB)}


def archived(sums):
    """What a dump keeps of a database: all but the rows of device_stat_channel."""
    return {t: v for t, v in sums.items() if t != "device_stat_channel"}


def sleeping_in(sb, database):
    """Whether a load sits in the pg_sleep of a crafted dump, in DATABASE."""
    return sb.psql("SELECT count(*) FROM pg_stat_activity WHERE datname = "
                   f"'{database}' AND query LIKE 'SELECT pg_sleep%'").strip() == "1"


def after_first_copy(dump, sql):
    """DUMP with SQL put after its first COPY block (the device rows)."""
    end = dump.index(b"\n\\.\n") + len(b"\n\\.\n")
    return dump[:end] + sql + dump[end:]


def crafted(sb, good, name, db, sql):
    """An archive like GOOD whose dump of DB runs SQL after its first COPY block."""
    entry = f"postgres/{db}.sql.gz"
    entries = good["entries"]
    dump = after_first_copy(gzip.decompress(dict(entries)[entry]), sql)
    path = f"{ARCHIVES}/{name}.tar.gz"
    sb.write(path, tar_gz([(n, gzip.compress(dump) if n == entry else d) for n, d in entries]),
             mode=0o600)
    return path


def final_error(text):
    """The error the run ended with, which may quote a tool's lines."""
    log = plain(text).rstrip("\n")
    return log[log.rindex("\nrestore failed: ") + 1:]


# ----- fixtures --------------------------------------------------------------------


@pytest.fixture(scope="module")
def platform(sb):
    sb.start_postgres()
    r = sb.oxa("install", timeout=1200)
    assert r.returncode == 0, r.stderr[-4000:]
    seed(sb, bulk_rows=20_000)
    return sb


@pytest.fixture(scope="module")
def good(platform):
    """A complete backup and the state it holds; each test starts from a
    platform that has changed since."""
    sb = platform
    path = f"{ARCHIVES}/good.tar.gz"
    r = oxa(sb, "backup", path)
    assert r.returncode == 0, r.stderr
    data = sb.read_bytes(path)
    return dict(path=path, entries=members(data), pg=pg_state(sb), mongo=sb.mongo_dbs(),
                store=sb.read(TOKEN_STORE))


@pytest.fixture
def changed(platform, good):
    """The platform after changes a restore would undo; what it holds then."""
    sb = platform
    psql(sb, "UPDATE device SET name = name || ' (later)' WHERE id % 2 = 0; "
             "DELETE FROM event_log WHERE id % 5 = 0; "
             "CREATE TABLE IF NOT EXISTS added_later (x int); INSERT INTO added_later VALUES (1);")
    psql(sb, "UPDATE vod_asset SET seconds = seconds + 1;", database=VOD_DB)
    sb.mongo_put("images", "image", [{"_id": "changed after the backup"}])
    sb.mongo_put("content", "content", [{"_id": "changed too"}])
    sb.clear_systemctl_calls()
    sb.clear_mongo_calls()
    sb.clear_mongo_knobs()
    yield dict(pg=pg_state(sb), mongo=sb.mongo_dbs(), store=sb.read(TOKEN_STORE))
    sb.clear_mongo_knobs()
    if not running(sb):
        oxa(sb, "start-all-services")


# ----- loads that fail change nothing ---------------------------------------------


def _restart_postgres(sb):
    sb.stop_postgres()
    sb.start_postgres()


@pytest.mark.parametrize("kind", ["sql-error", "meta-command", "postgres-restarted",
                                  "sigint", "sigterm"])
def test_failed_load_changes_nothing(platform, good, changed, kind):
    sb = platform
    sb.remove(META_MARK)
    sql = {
        "sql-error": b"SELECT 1/0;\n",
        "meta-command": b"\\! id > " + META_MARK.encode() + b"\n",
    }.get(kind, b"SELECT pg_sleep(120);\n")
    path = crafted(sb, good, kind, MAIN_DB, sql)
    proc = spawn_oxa(sb, "restore", path)
    try:
        if kind in ("postgres-restarted", "sigint", "sigterm"):
            pid = oxa_pid(proc)
            wait_for(lambda: sleeping_in(sb, SIDE), "the load to reach its pg_sleep", 300)
            # Rows are in the side database (the load role's until the load
            # ends); the live one and the services have not been touched.
            assert psql(sb, "SELECT count(*) FROM device", database=SIDE,
                        user="postgres").strip() != "0"
            assert verbs(sb, "stop") == [] and running(sb)
            if kind == "postgres-restarted":
                _restart_postgres(sb)
            else:
                os.kill(pid, signal.SIGINT if kind == "sigint" else signal.SIGTERM)
        out, err = proc.communicate(timeout=300)
    finally:
        if proc.poll() is None:
            proc.kill()
    log = plain(err.decode())
    status = {"sigint": 130, "sigterm": 143}.get(kind, 1)
    assert proc.returncode == status, log
    if kind in ("sigint", "sigterm"):
        name = "interrupt" if kind == "sigint" else "terminated"
        assert re.search(rf"\[ERROR\]   Received {name}, stopping the restore before it changes "
                         r"anything\.\.\.\n", log), log
        assert log.rstrip("\n").endswith("[ERROR]   Restore interrupted: nothing was changed")
    else:
        assert final_error(log).startswith("restore failed: failed to restore postgres balo-oxa: "
                                           "psql load: "), log
        assert final_error(log).endswith("; " + NOTHING_CHANGED), log
        cause = {"sql-error": "division by zero",
                 "meta-command": "backslash commands are restricted",
                 "postgres-restarted": "terminating connection"}[kind]
        assert cause in log, log
    assert not sb.exists(META_MARK)
    assert "Restore completed" not in log and "Stopping OXA services" not in log
    assert pg_state(sb) == changed["pg"]
    assert restore_databases(sb) == []
    assert sb.mongo_dbs() == changed["mongo"] and sb.read(TOKEN_STORE) == changed["store"]
    assert verbs(sb, "stop") == [] and running(sb)


def test_full_file_system_under_the_side_database_changes_nothing(platform, good, changed):
    sb = platform
    # A table big enough that the side copy runs out of room half way through
    # its rows, not while createdb copies the template.
    psql(sb, "CREATE TABLE bulk_fill AS SELECT g AS id, md5(g::text) || md5((g * 3)::text) AS v "
             "FROM generate_series(1, 150000) g;")
    path = f"{ARCHIVES}/bulky.tar.gz"
    r = oxa(sb, "backup", "--no-mongo", "--no-tokens", path)
    assert r.returncode == 0, r.stderr
    sb.mkdir(TABLESPACE_DIR, mode=0o700)
    sb.run(["mount", "-t", "tmpfs", "-o", "size=256m", "tmpfs", TABLESPACE_DIR]).check()
    sb.run(["chown", "postgres:postgres", TABLESPACE_DIR]).check()
    try:
        sb.psql(f"CREATE TABLESPACE e2e_small LOCATION '{TABLESPACE_DIR}'")
        sb.psql(f'ALTER DATABASE "{MAIN_DB}" SET TABLESPACE e2e_small')
        # Taken while there is room: the checksums' sorts spill to files there.
        before = pg_state(sb)
        size = int(sb.psql(f"SELECT pg_database_size('{MAIN_DB}')"))
        bulk = int(psql(sb, "SELECT pg_total_relation_size('bulk_fill')"))
        used = int(sb.run(["df", "-B1", "--output=used", TABLESPACE_DIR]).check()
                   .stdout.split()[-1])
        # Room for the live database and a second copy without half the bulk rows.
        room = used + size - bulk // 2
        sb.run(["mount", "-o", f"remount,size={room}", TABLESPACE_DIR]).check()
        r = oxa(sb, "restore", "--no-mongo", "--no-tokens", path)
        log = plain(r.stderr)
        assert r.returncode == 1, log
        free = re.search(r"\[WARN\]    Free space may be short for the side databases: "
                         rf"{TABLESPACE_DIR} has ([\d.]+ [KMG]B) free, the databases to "
                         r"restore take ([\d.]+ [KMG]B) now", log)
        assert free, log
        assert log.index("Free space may be short") < log.index("Loading PostgreSQL database")
        assert final_error(log).startswith("restore failed: failed to restore postgres balo-oxa: "
                                           "psql load: "), log
        # PostgreSQL words it "No space left on device" or, for a page half
        # written, "wrote only 4096 of 8192 bytes".
        assert "could not extend file" in final_error(log), log
        assert final_error(log).endswith("; " + NOTHING_CHANGED)
        assert restore_databases(sb) == []
        # The side copy's files went with it.
        left = int(sb.run(["df", "-B1", "--output=used", TABLESPACE_DIR]).check()
                   .stdout.split()[-1])
        assert left <= used + (1 << 20)
        sb.run(["mount", "-o", "remount,size=256m", TABLESPACE_DIR]).check()
        assert pg_state(sb) == before
        assert verbs(sb, "stop") == [] and running(sb)
    finally:
        sb.psql(f"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = "
                f"'{MAIN_DB}'")
        sb.psql(f'ALTER DATABASE "{MAIN_DB}" SET TABLESPACE pg_default')
        sb.psql("DROP TABLESPACE e2e_small")
        sb.run(["umount", TABLESPACE_DIR]).check()
        psql(sb, "DROP TABLE bulk_fill;")


# ----- the switch ----------------------------------------------------------------


def test_services_run_while_the_side_database_loads(platform, good, changed):
    sb = platform
    path = crafted(sb, good, "slow", MAIN_DB, b"SELECT pg_sleep(3);\n")
    proc = spawn_oxa(sb, "restore", path)
    try:
        wait_for(lambda: sleeping_in(sb, SIDE), "the load to reach its pg_sleep", 300)
        assert verbs(sb, "stop") == [] and running(sb)
        out, err = proc.communicate(timeout=600)
    finally:
        if proc.poll() is None:
            proc.kill()
    log = plain(err.decode())
    assert proc.returncode == 0, log
    expected = [
        STEP + "Verifying archive",
        INFO + "Restore plan: postgres=true mongo=true tokens=true",
        STEP + "Loading PostgreSQL database balo-oxa-vod beside the live one",
        OK + "Loaded balo-oxa-vod into balo-oxa-vod~oxa_ctl-restoring",
        STEP + "Loading PostgreSQL database balo-oxa beside the live one",
        OK + "Loaded balo-oxa into balo-oxa~oxa_ctl-restoring",
        OK + "Archive verified",
        STEP + "Stopping OXA services",
        STEP + "Switching PostgreSQL databases",
        OK + "Restored balo-oxa-vod",
        OK + "Restored balo-oxa",
        STEP + "Restoring MongoDB database content",
        OK + "Restored mongo content",
        STEP + "Restoring MongoDB database images",
        OK + "Restored mongo images",
        STEP + "Restoring tokens file",
        OK + "Reset device authkeys",
        OK + "Restore completed",
        STEP + "Starting OXA services",
        STEP + "Dropping the replaced databases",
        OK + "Dropped balo-oxa-vod~oxa_ctl-replaced",
        OK + "Dropped balo-oxa~oxa_ctl-replaced",
    ]
    positions = [log.find(line + "\n") for line in expected]
    assert -1 not in positions, [e for e, p in zip(expected, positions) if p < 0]
    assert positions == sorted(positions)
    assert WARN not in log
    # Stopped only around the switch: every stop after the loads, every
    # start after the stops.
    calls = sb.systemctl_calls()
    stops = [i for i, c in enumerate(calls) if c.split()[1:2] == ["stop"]]
    starts = [i for i, c in enumerate(calls) if c.split()[1:2] == ["start"]]
    assert verbs(sb, "stop") == list(reversed(PLATFORM_UNITS))
    assert verbs(sb, "start") == PLATFORM_UNITS
    assert max(stops) < min(starts) and running(sb)
    got = pg_state(sb)
    assert got[VOD_DB] == good["pg"][VOD_DB]
    # The auth keys were reset: the device rows differ in that column only.
    keyless = {t: v for t, v in archived(good["pg"][MAIN_DB]).items() if t != "device"}
    assert {t: v for t, v in archived(got[MAIN_DB]).items() if t != "device"} == keyless
    assert psql(sb, "SELECT count(*), count(authkey) FROM device").strip() == \
        good["pg"][MAIN_DB]["device"].split()[0] + "|0"
    assert restore_databases(sb) == []
    assert {db: sb.mongo_dbs()[db] for db in ("images", "content")} == \
        {db: good["mongo"][db] for db in ("images", "content")}


WATCH = "SELECT pg_sleep(300)"


def test_a_session_in_a_side_database_does_not_fail_the_switch(platform, good, changed):
    sb = platform
    vod_side = VOD_DB + "~oxa_ctl-restoring"
    path = crafted(sb, good, "watched", MAIN_DB, b"SELECT pg_sleep(6);\n")
    proc = spawn_oxa(sb, "restore", "--no-mongo", "--no-tokens", path)
    watcher = None
    try:
        wait_for(lambda: sleeping_in(sb, SIDE), "the load to reach its pg_sleep", 300)
        # A monitoring agent that visits every database is in the loaded
        # balo-oxa-vod copy when the switch comes.
        watcher = sb.spawn(["su", "postgres", "-c", f"psql -X -d '{vod_side}' -c '{WATCH}'"])
        wait_for(lambda: sb.psql("SELECT count(*) FROM pg_stat_activity WHERE datname = "
                                 f"'{vod_side}' AND query = '{WATCH}'").strip() == "1",
                 "the watcher to connect", 60)
        out, err = proc.communicate(timeout=600)
    finally:
        if proc.poll() is None:
            proc.kill()
        sb.psql(f"SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                f"WHERE query = '{WATCH}'")
        if watcher is not None:
            watcher.communicate(timeout=60)
    log = plain(err.decode())
    assert proc.returncode == 0, log
    got = pg_state(sb)
    assert got[VOD_DB] == good["pg"][VOD_DB]
    assert restore_databases(sb) == []


def test_leftovers_of_a_killed_restore_are_removed_by_the_next_and_never_backed_up(
        platform, good, changed):
    sb = platform
    path = crafted(sb, good, "killed", MAIN_DB, b"SELECT pg_sleep(120);\n")
    proc = spawn_oxa(sb, "restore", "--no-mongo", "--no-tokens", path)
    try:
        pid = oxa_pid(proc)
        wait_for(lambda: sleeping_in(sb, SIDE), "the load to reach its pg_sleep", 300)
        os.kill(pid, signal.SIGKILL)
        proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
    # A run killed after its switch leaves the replaced database too.
    retired = VOD_DB + "~oxa_ctl-replaced"
    sb.run(["su", "postgres", "-c", f"createdb -O balo-oxa '{retired}'"]).check()
    # balo-oxa-vod had loaded before the kill, balo-oxa was loading.
    leftovers = sorted([VOD_DB + "~oxa_ctl-restoring", SIDE, retired])
    assert restore_databases(sb) == leftovers
    assert pg_state(sb) == changed["pg"]

    backup = f"{ARCHIVES}/with-leftovers.tar.gz"
    r = oxa(sb, "backup", "--no-mongo", backup)
    assert r.returncode == 0, r.stderr
    names = [n for n, _ in members(sb.read_bytes(backup))]
    assert [n for n in names if n.startswith("postgres/")] == \
        ["postgres/balo-oxa-vod.sql.gz", "postgres/balo-oxa.sql.gz"]
    manifest = dict(members(sb.read_bytes(backup)))["manifest.yaml"].decode()
    assert yaml.safe_load(manifest)["postgres_dbs"] == [MAIN_DB, VOD_DB]
    assert "oxa_ctl-" not in manifest

    r = oxa(sb, "restore", "--no-mongo", "--no-tokens", "--no-reset-authkeys", good["path"])
    log = plain(r.stderr)
    assert r.returncode == 0, log
    for name in leftovers:
        assert WARN + f'Dropped database "{name}", left by an interrupted restore\n' in log
    assert log.index("left by an interrupted restore") < log.index("Loading PostgreSQL")
    assert restore_databases(sb) == []
    assert archived(table_checksums(sb, MAIN_DB)) == archived(good["pg"][MAIN_DB])


# ----- parts that keep their previous data -------------------------------------


def test_vod_load_failure_keeps_the_old_vod_and_fails_the_run(platform, good, changed):
    sb = platform
    path = crafted(sb, good, "vod-error", VOD_DB, b"SELECT 1/0;\n")
    r = oxa(sb, "restore", "--no-reset-authkeys", path)
    log = plain(r.stderr)
    assert r.returncode == 1, log
    assert re.search(r"\[WARN\]    Failed to restore postgres balo-oxa-vod: psql load: exit status "
                     r"3 \(stderr: .*division by zero.*\) \u2014 keeping the current "
                     r"balo-oxa-vod\n", log, re.S), log
    got = pg_state(sb)
    assert got[VOD_DB] == changed["pg"][VOD_DB]
    assert got[MAIN_DB] == good["pg"][MAIN_DB] | {
        "device_stat_channel": got[MAIN_DB]["device_stat_channel"]}
    assert {db: sb.mongo_dbs()[db] for db in ("images", "content")} == \
        {db: good["mongo"][db] for db in ("images", "content")}
    assert sb.read(TOKEN_STORE) == good["store"]
    assert "Restore completed" not in log
    assert log.index("Starting OXA services") < log.index("Kept their previous data")
    assert INFO + "Restored: postgres balo-oxa, mongo content, mongo images, tokens\n" in log
    assert WARN + "Kept their previous data: postgres balo-oxa-vod\n" in log
    assert final_error(log).startswith("restore failed: not every part was restored: failed to "
                                       "restore postgres balo-oxa-vod: psql load: exit status 3")
    assert restore_databases(sb) == [] and running(sb)


@pytest.mark.parametrize("existed", [True, False], ids=["existing", "missing"])
def test_failed_mongo_restore_gets_the_safety_dump_back(platform, good, changed, existed):
    sb = platform
    if not existed:
        sb.mongo_drop("content")
    before = sb.mongo_dbs()
    # content comes first in the archive: its restore writes one collection,
    # then fails; the knob is gone for the rest of the run.
    sb.mongo_knob("mongorestore", partial=1, exit=1, once=True,
                  stderr="Failed: content.playlist: error restoring from archive\n")
    sb.clear_mongo_calls()
    r = oxa(sb, "restore", "--no-postgres", "--no-tokens", good["path"])
    log = plain(r.stderr)
    assert r.returncode == 1, log
    undone = "put its previous content back" if existed else \
        "dropped it again, as it did not exist before"
    assert re.search(r"\[WARN\]    Failed to restore mongo content: exit status 1 \(stderr: .*\) "
                     rf"\u2014 {undone}\n", log, re.S), log
    got = sb.mongo_dbs()
    assert got.get("content") == before.get("content")
    assert got["images"] == good["mongo"]["images"]
    assert got["scratch"] == before["scratch"]
    calls = [c[:3] for c in sb.mongo_calls() if c[0] in ("mongodump", "mongorestore")]
    safety = [["mongodump", "--db", "content"]] if existed else []
    assert calls == safety + [["mongorestore", "--gzip", "--archive"]] * (2 if existed else 1) + \
        [["mongodump", "--db", "images"], ["mongorestore", "--gzip", "--archive"]]
    assert WARN + "Kept their previous data: mongo content\n" in log
    assert final_error(log).startswith("restore failed: not every part was restored: failed to "
                                       "restore mongo content: ")
    assert final_error(log).endswith("; its previous content was put back" if existed else
                                     "; it was dropped again, as it did not exist before")
    assert not [n for n in os.listdir(sb.path("/tmp")) if n.startswith("oxa-restore-")]
    assert running(sb)


def test_mongo_put_back_that_fails_prints_the_command_that_loads_the_kept_dump(
        platform, good, changed):
    sb = platform
    sb.mongo_knob_calls("mongorestore",
                        {"partial": 1, "exit": 1, "stderr": "Failed: content.playlist\n"},
                        {"exit": 1, "stderr": "Failed: connection reset\n"})
    r = oxa(sb, "restore", "--no-postgres", "--no-tokens", good["path"])
    log = plain(r.stderr)
    assert r.returncode == 1, log
    staging = [n for n in os.listdir(sb.path("/tmp")) if n.startswith("oxa-restore-")]
    assert len(staging) == 1, log
    dump = f"/tmp/{staging[0]}/safety-1.archive.gz"
    assert re.search(r"\[ERROR\]   Failed to restore mongo content: exit status 1 \(stderr: .*"
                     r"\); putting its previous content back failed too: exit status 1 "
                     r"\(stderr: Failed: connection reset\)\n", log, re.S), log
    m = re.search(rf"\[ERROR\]   Its previous content is in the safety dump {re.escape(dump)}, "
                  r"kept; load it with: (.*)\n", log)
    assert m, log
    assert final_error(log).endswith(f"; its safety dump is {dump}")
    assert "content" not in sb.mongo_dbs()
    r = sb.sh(m[1])
    assert r.returncode == 0, r.stdout + r.stderr
    assert sb.mongo_dbs()["content"] == changed["mongo"]["content"]
    assert sb.mongo_dbs()["images"] == good["mongo"]["images"]
    sb.remove(f"/tmp/{staging[0]}")
