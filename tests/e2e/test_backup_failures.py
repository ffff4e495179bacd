"""Backups and restores that cannot go as planned: a damaged archive refused
before anything stops, `restore --verify-only` run by an ordinary user while
the lock is held (naming the damage or summarising a good archive), a signal
during a dump or a restore's load, dumps that fail, a disk that fills while
packing."""
import os
import re
import signal
import zlib

import pytest

from host.archive_craft import tar_gz
from host.backup_scenario import full, platform, restored  # noqa: F401 (fixtures)
from host.backup_scenario import (OK, STEP, Archive, listing, lock_held, mutate, oxa, size_text,
                                  snapshot, spawn_oxa, staging_dirs, verbs, wait_for)
from host.console_text import plain
from host.platform_data import MAIN_DB, VOD_DB
from host.sandbox import oxa_pid
from host.services import PORTS


# ----- damaging a good archive -------------------------------------------------


def entries_of(archive):
    return [(m.name, archive.content[m.name] if m.isfile() else None) for m in archive.members]


def flip_byte_in_the_middle(data):
    middle = len(data) // 2
    return data[:middle] + bytes([data[middle] ^ 0xFF]) + data[middle + 1:]


def truncated_inside(archive, entry):
    """The compressed archive cut so that its stream ends inside ENTRY's data."""
    member = next(m for m in archive.members if m.name == entry)
    lo, hi = member.offset_data + 512, member.offset_data + member.size - 512
    assert lo < hi, f"{entry} is too small to cut inside"
    for cut in range(len(archive.compressed) - 1, 0, -max(1, len(archive.compressed) // 2000)):
        inflater = zlib.decompressobj(zlib.MAX_WBITS | 16)
        available = len(inflater.decompress(archive.compressed[:cut]))
        if lo <= available <= hi:
            return archive.compressed[:cut]
    raise AssertionError(f"no cut lands inside {entry}")


# ----- damaged archives ---------------------------------------------------------


def _damaged(kind, archive):
    if kind == "cut-inside-main-dump":
        return truncated_inside(archive, "postgres/balo-oxa.sql.gz")
    if kind == "gzip-trailer-missing":
        return archive.compressed[:-8]
    entries = entries_of(archive)
    if kind in ("corrupt-vod-dump", "corrupt-mongo-archive"):
        target = {"corrupt-vod-dump": "postgres/balo-oxa-vod.sql.gz",
                  "corrupt-mongo-archive": "mongo/images.archive.gz"}[kind]
        return tar_gz([(n, flip_byte_in_the_middle(d) if n == target else d) for n, d in entries])
    if kind == "listed-dump-missing":
        return tar_gz([(n, d) for n, d in entries if n != "postgres/balo-oxa-vod.sql.gz"])
    if kind == "no-manifest":
        return tar_gz([(n, d) for n, d in entries if n != "manifest.yaml"])
    if kind == "not-gzip":
        return archive.raw[:4096]  # a bare tar
    raise AssertionError(kind)


@pytest.mark.parametrize("kind,message", [
    ("cut-inside-main-dump", "postgres/balo-oxa.sql.gz"),
    ("gzip-trailer-missing", None),
    ("corrupt-vod-dump", "postgres/balo-oxa-vod.sql.gz"),
    ("corrupt-mongo-archive", "mongo/images.archive.gz"),
    ("listed-dump-missing", "balo-oxa-vod"),
    ("no-manifest", "restore failed: failed to read manifest: manifest.yaml not found in archive"),
    ("not-gzip", "restore failed: failed to read manifest: gzip reader: "),
    ("missing", "restore failed: archive not accessible: "),
])
def test_damaged_archive_is_refused_before_anything_stops(platform, full, kind, message):
    sb = platform
    path = f"/var/backups/e2e/damaged/{kind}.tar.gz"
    if kind != "missing":
        sb.write(path, _damaged(kind, full["archive"]), mode=0o600)
    before = snapshot(sb)
    sb.clear_systemctl_calls()
    sb.clear_mongo_calls()
    r = oxa(sb, "restore", path)
    assert r.returncode == 1
    last = r.stderr.rstrip("\n").splitlines()[-1]
    assert last.startswith("restore failed: "), r.stderr
    if message:
        assert message in last, r.stderr
    assert verbs(sb, "stop") == [] and verbs(sb, "start") == []
    assert [c for c in sb.mongo_calls() if c[0] == "mongorestore"] == []
    assert snapshot(sb) == before
    assert "Restore completed" not in r.stderr


# ----- restore --verify-only -----------------------------------------------------


def verify_only(sb, path, *options, user="nobody"):
    """restore --verify-only as an ordinary user while another oxa_ctl holds
    the lock; it must neither touch a service nor run a database tool."""
    sb.install_oxa()
    sb.clear_systemctl_calls()
    sb.clear_mongo_calls()
    with lock_held(sb):
        r = sb.run([sb.oxa_path, "restore", "--verify-only", *options, path], user=user)
    assert sb.systemctl_calls() == [] and sb.mongo_calls() == []
    return r


def test_verify_only_summarises_a_good_archive_and_changes_nothing(platform, full):
    sb = platform
    path = "/var/backups/e2e/verify/good.tar.gz"
    # Readable by the group only, as an operator would share it with a monitor.
    sb.write(path, full["archive"].compressed, mode=0o640, owner="root:nogroup")
    before = snapshot(sb)
    r = verify_only(sb, path)
    assert r.returncode == 0, r.stderr
    m = full["archive"].manifest()
    lines = plain(r.stderr).splitlines()
    assert len(lines) == 5, r.stderr
    assert lines[0].endswith(STEP + "Executing restore command")
    assert lines[1].endswith(STEP + "Verifying archive")
    # The spinner of the pass, in whole lines off a terminal.
    assert lines[2].endswith("⠋ Reading the whole archive")
    assert lines[3].endswith(OK + "Reading the whole archive")
    assert lines[4].endswith(
        f"{OK}Archive verified: {path} ({size_text(len(full['archive'].compressed))}), "
        f"created {m['created_at']} by oxa_ctl {m['oxa_ctl_version']}; "
        "postgres: 2 databases [balo-oxa balo-oxa-vod]; mongo: 2 databases [images content]; "
        "tokens: included"), r.stderr
    assert snapshot(sb) == before
    assert sb.read_bytes(path) == full["archive"].compressed


@pytest.mark.parametrize("kind,message", [
    ("cut-inside-main-dump",
     'archive is truncated or damaged in entry "postgres/balo-oxa.sql.gz": '),
    ("gzip-trailer-missing", "archive is truncated or damaged: "),
    ("corrupt-vod-dump", 'archive entry "postgres/balo-oxa-vod.sql.gz" is damaged: '),
    ("corrupt-mongo-archive", 'archive entry "mongo/images.archive.gz" is damaged: '),
    ("listed-dump-missing", 'manifest lists postgres database "balo-oxa-vod" but the archive '
                            'has no entry "postgres/balo-oxa-vod.sql.gz"'),
    ("no-manifest", "failed to read manifest: manifest.yaml not found in archive"),
    ("not-gzip", "failed to read manifest: gzip reader: "),
])
def test_verify_only_names_the_damage(platform, full, kind, message):
    sb = platform
    path = f"/var/backups/e2e/verify/{kind}.tar.gz"
    sb.write(path, _damaged(kind, full["archive"]), mode=0o644)
    r = verify_only(sb, path)
    assert r.returncode == 1
    last = r.stderr.rstrip("\n").splitlines()[-1]
    assert last.startswith("archive verification failed: " + message), r.stderr
    assert "Archive verified" not in r.stderr


def test_verify_only_needs_read_access_and_no_restore_options(platform, full):
    sb = platform
    path = "/var/backups/e2e/verify/private.tar.gz"
    sb.write(path, full["archive"].compressed, mode=0o600)
    r = verify_only(sb, path)
    assert r.returncode == 1
    assert r.stderr.endswith("archive verification failed: failed to read manifest: "
                             f"open {path}: Permission denied\n"), r.stderr
    r = verify_only(sb, "/var/backups/e2e/verify/none.tar.gz")
    assert r.returncode == 1
    assert r.stderr.endswith("archive verification failed: archive not accessible: stat "
                             "/var/backups/e2e/verify/none.tar.gz: No such file or directory\n")
    r = verify_only(sb, path, "--no-mongo", user="root")
    assert r.returncode == 1
    assert r.stderr.endswith(
        "--verify-only checks the whole archive and restores nothing; it cannot be combined "
        "with --no-postgres, --no-mongo, --no-tokens or --no-reset-authkeys\n"), r.stderr


# ----- interrupts ----------------------------------------------------------------


# Bound on waits for events: reached only when something hangs, however busy
# the machine (the dumps of other databases come first; the interrupted
# backup ends within seconds).
HANG = 300


def test_sigint_during_a_dump_leaves_nothing_and_keeps_the_older_file(restored, full):
    sb = restored
    path = "/var/backups/e2e/interrupted/oxa-backup-same-name.tar.gz"
    old = b"an older archive at the same path\n"
    sb.write(path, old, mode=0o640)
    old_stat = os.stat(sb.path(path))
    sb.wrap_pg_tool("pg_dump", sleep=60, when=MAIN_DB)
    proc = spawn_oxa(sb, "backup", path)
    try:
        pid = oxa_pid(proc)
        wait_for(lambda: sb.pg_tool_started("pg_dump"), "pg_dump of balo-oxa to start", HANG)
        assert staging_dirs(sb), "no staging directory while dumping"
        os.kill(pid, signal.SIGINT)
        out, err = proc.communicate(timeout=HANG)
    finally:
        if proc.poll() is None:
            proc.kill()
        sb.kill_wrapped_pg_tool("pg_dump")
    log = plain(err.decode())
    assert proc.returncode == 130, log
    assert re.search(r"\[ERROR\]   Received \S+, cleaning up backup artifacts\.\.\.\n", log), log
    assert "Removed partial archive" not in log
    assert staging_dirs(sb) == []
    assert listing(sb, "/var/backups/e2e/interrupted") == ["oxa-backup-same-name.tar.gz"]
    assert sb.read_bytes(path) == old
    now_stat = os.stat(sb.path(path))
    assert (now_stat.st_mtime_ns, now_stat.st_mode) == (old_stat.st_mtime_ns, old_stat.st_mode)


def test_sigterm_during_a_restore_load_stops_it_before_anything_changed(restored, full):
    sb = restored
    mutate(sb)
    before = snapshot(sb)
    sb.wrap_pg_tool("psql", sleep=60, when="ON_ERROR_STOP=on")
    sb.clear_systemctl_calls()
    proc = spawn_oxa(sb, "restore", full["path"])
    try:
        pid = oxa_pid(proc)
        wait_for(lambda: sb.pg_tool_started("psql"), "the first load to start", timeout=300)
        # The loads go into side databases while the platform runs.
        assert verbs(sb, "stop") == []
        assert set(sb.listening_ports()) >= set(PORTS.values())
        os.kill(pid, signal.SIGTERM)
        out, err = proc.communicate(timeout=300)
    finally:
        if proc.poll() is None:
            proc.kill()
        sb.kill_wrapped_pg_tool("psql")
    log = plain(err.decode())
    assert proc.returncode == 143, log
    assert re.search(r"\[ERROR\]   Received terminated, stopping the restore before it changes "
                     r"anything\.\.\.\n", log), log
    assert "Restore completed" not in log
    assert verbs(sb, "stop") == [] and verbs(sb, "start") == []
    assert set(sb.listening_ports()) >= set(PORTS.values())
    assert snapshot(sb) == before


# ----- failures while backing up ---------------------------------------------


def test_failed_main_dump_fails_the_backup_and_leaves_no_file(restored):
    sb = restored
    path = "/var/backups/e2e/failed/b.tar.gz"
    sb.mkdir("/var/backups/e2e/failed")
    sb.wrap_pg_tool("pg_dump", when=MAIN_DB, exit=1, after_bytes=20000,
                    stderr="pg_dump: error: query failed: server closed the connection\n")
    r = oxa(sb, "backup", path)
    assert r.returncode == 1
    assert r.stderr.rstrip("\n").splitlines()[-1].startswith(
        "backup failed: failed to dump balo-oxa: ")
    assert "pg_dump: error: query failed: server closed the connection" in r.stderr
    assert "[FAIL]    pg_dump balo-oxa" in plain(r.stderr)
    assert listing(sb, "/var/backups/e2e/failed") == []
    assert staging_dirs(sb) == []


def test_optional_dumps_that_fail_are_left_out(restored):
    sb = restored
    path = "/var/backups/e2e/optional/b.tar.gz"
    sb.wrap_pg_tool("pg_dump", when=VOD_DB, exit=1, after_bytes=500,
                    stderr="pg_dump: error: permission denied\n")
    sb.mongo_knob("mongodump", exit=1, stderr="Failed: error connecting to db server\n")
    r = oxa(sb, "backup", path)
    assert r.returncode == 0, r.stderr
    log = plain(r.stderr)
    assert re.search(r"\[WARN\]    Failed to dump balo-oxa-vod: .*permission denied", log)
    assert re.search(r"\[WARN\]    Failed to dump mongo images: .*error connecting to db server"
                     r".* \u2014 skipping\n", log, re.S)
    archive = Archive.load(sb, path)
    assert archive.names() == ["manifest.yaml", "mongo", "postgres", "postgres/balo-oxa.sql.gz",
                               "tokens", "tokens/.oxa_ctl_tokens"]
    assert archive.manifest()["postgres_dbs"] == ["balo-oxa"]
    assert archive.manifest()["mongo_dbs"] == []


def test_full_disk_while_packing_leaves_no_file(restored):
    sb = restored
    target = "/var/backups/e2e/small"
    sb.mkdir(target)
    sb.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", target]).check()
    try:
        old = b"older archive\n" * 100
        sb.write(f"{target}/oxa-backup-x.tar.gz", old, mode=0o600)
        r = oxa(sb, "backup", f"{target}/oxa-backup-x.tar.gz")
        assert r.returncode == 1
        last = r.stderr.rstrip("\n").splitlines()[-1]
        assert last.startswith("backup failed: failed to pack archive: "), r.stderr
        assert "No space left on device" in last
        assert listing(sb, target) == ["oxa-backup-x.tar.gz"]
        assert sb.read_bytes(f"{target}/oxa-backup-x.tar.gz") == old
        assert staging_dirs(sb) == []
    finally:
        sb.run(["umount", target]).check()
