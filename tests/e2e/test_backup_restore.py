"""`oxa_ctl restore` of a full backup on an installed platform with real
PostgreSQL and the fake MongoDB tools: a restore that brings back exactly
what was archived, archives or options that leave nothing to restore, the
token part, missing databases skipped and recreated."""
import os
import re

import pytest
import yaml

from host.archive_craft import tar_gz
from host.backup_scenario import full, platform, restored  # noqa: F401 (fixtures)
from host.backup_scenario import (AUTH_CONFIG, INFO, OK, PLATFORM_UNITS, STEP, WARN, Archive,
                                  configured_tokens, listing, mutate, oxa, snapshot, staging_dirs,
                                  tokens, verbs)
from host.console_text import plain
from host.platform_data import (AUDIT_DB, MAIN_DB, VOD_DB, database_exists, database_settings,
                                device_rows, psql, seed_mongo, table_checksums)
from host.services import PORTS, TOKEN_STORE


# ----- restore ---------------------------------------------------------------------


def test_restore_brings_back_exactly_the_archived_data(restored, full):
    sb, want = restored, full["state"]
    settings = {db: database_settings(sb, db) for db in (MAIN_DB, VOD_DB)}
    mutate(sb)
    audit_after_backup = table_checksums(sb, AUDIT_DB)
    sb.clear_systemctl_calls()
    sb.clear_mongo_calls()

    r = oxa(sb, "restore", full["path"])
    assert r.returncode == 0, r.stderr
    got = snapshot(sb)

    assert got["vod"] == want["vod"]
    for table in want["main"]:
        if table not in ("device", "device_stat_channel"):
            assert got["main"][table] == want["main"][table], table
    assert set(got["main"]) == set(want["main"])  # added_later is gone
    assert got["main"]["device_stat_channel"].startswith("0 ")
    assert [(i, name, None) for i, name, _ in want["devices"]] == got["devices"]
    assert got["audit"] == audit_after_backup  # not part of a backup: untouched
    assert got["mongo"]["images"] == want["mongo"]["images"]
    assert got["mongo"]["content"] == want["mongo"]["content"]
    assert got["mongo"]["scratch"] == {"notes": [{"_id": 2, "text": "changed after the backup"}]}
    assert got["store"] == want["store"]
    assert os.stat(sb.path(TOKEN_STORE)).st_mode & 0o777 == 0o600
    assert got["configs"] == want["configs"]
    access, refresh = tokens(sb)
    assert set(got["configs"].values()) == {(access, refresh)}

    assert verbs(sb, "stop") == list(reversed(PLATFORM_UNITS))
    assert verbs(sb, "start") == PLATFORM_UNITS
    calls = sb.systemctl_calls()
    last_stop = max(i for i, c in enumerate(calls) if c.split()[1] == "stop")
    first_start = min(i for i, c in enumerate(calls) if c.split()[1] == "start")
    assert last_stop < first_start
    assert set(sb.listening_ports()) >= set(PORTS.values())
    restores = [c for c in sb.mongo_calls() if c[0] == "mongorestore"]
    assert restores == [["mongorestore", "--gzip", "--archive", "--drop", "--nsInclude", f"{db}.*"]
                        for db in ("content", "images")]

    log = plain(r.stderr)
    manifest = full["archive"].manifest()
    expected = [
        STEP + "Executing restore command",
        INFO + f"Archive created at {manifest['created_at']} "
               f"(oxa_ctl {manifest['oxa_ctl_version']})",
        INFO + "Archive contents: postgres_dbs=[balo-oxa balo-oxa-vod] "
               "mongo_dbs=[images content] tokens=true",
        INFO + "Restore plan: postgres=true mongo=true tokens=true",
        STEP + "Loading PostgreSQL database balo-oxa-vod beside the live one",
        STEP + "Loading PostgreSQL database balo-oxa beside the live one",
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
        OK + "Tokens file restored",
        OK + "Reset device authkeys",
        OK + "Restore completed",
        STEP + "Starting OXA services",
    ]
    positions = [log.find(line + "\n") for line in expected]
    assert -1 not in positions, [e for e, p in zip(expected, positions) if p < 0]
    assert positions == sorted(positions)
    assert WARN not in log
    # Recreated as install made them: same encoding, collation and owner.
    assert {db: database_settings(sb, db) for db in (MAIN_DB, VOD_DB)} == settings


def test_restore_keeps_auth_keys_when_asked(restored, full):
    sb, want = restored, full["state"]
    psql(sb, "UPDATE device SET authkey = NULL; DELETE FROM event_log WHERE id < 100;")
    r = oxa(sb, "restore", "--no-reset-authkeys", "--no-mongo", "--no-tokens", full["path"])
    assert r.returncode == 0, r.stderr
    log = plain(r.stderr)
    assert INFO + "Skipping authkey reset (--no-reset-authkeys)\n" in log
    assert "Reset device authkeys" not in log
    assert INFO + "Restore plan: postgres=true mongo=false tokens=false\n" in log
    assert device_rows(sb) == want["devices"]
    assert table_checksums(sb, MAIN_DB) == want["main"] | {
        "device_stat_channel": table_checksums(sb, MAIN_DB)["device_stat_channel"]}
    assert "Restoring MongoDB" not in log and "Restoring tokens" not in log


# An archive whose MongoDB part found neither database and that holds nothing
# else, as versions that still wrote empty archives left them.
EMPTY_MONGO_ARCHIVE = [
    ("manifest.yaml", b'created_at: "2026-01-01T03:00:00Z"\noxa_ctl_version: 26.08.1\n'
                      b"postgres_dbs: []\nmongo_dbs: []\nhas_tokens: false\n"
                      b"requested_postgres: false\nrequested_mongo: true\n"
                      b"requested_tokens: false\n"),
    ("mongo", None)]


@pytest.mark.parametrize("backup_args,restore_args,warnings", [
    # Only tokens in the archive, and tokens not wanted.
    (["--no-postgres", "--no-mongo"], ["--no-tokens"],
     ["Archive contains no postgres dumps \u2014 skipping postgres restore",
      "Archive contains no mongo dumps \u2014 skipping mongo restore"]),
    # Only MongoDB in the archive, and it holds nothing.
    (None, [],
     ["Archive contains no postgres dumps \u2014 skipping postgres restore",
      "Archive contains no mongo dumps \u2014 skipping mongo restore",
      "Archive contains no tokens file \u2014 skipping tokens restore"]),
], ids=["tokens-only-archive-without-tokens", "empty-mongo-archive"])
def test_nothing_to_restore_stops_nothing(platform, backup_args, restore_args, warnings):
    sb = platform
    path = "/var/backups/e2e/partial/part.tar.gz"
    if backup_args is None:
        sb.write(path, tar_gz(EMPTY_MONGO_ARCHIVE), mode=0o600)
    else:
        r = oxa(sb, "backup", *backup_args, path)
        assert r.returncode == 0, r.stderr
        archive = Archive.load(sb, path)
        assert archive.names() == ["manifest.yaml", "tokens", "tokens/.oxa_ctl_tokens"]
        manifest = archive.manifest()
        assert (manifest["postgres_dbs"], manifest["mongo_dbs"]) == ([], [])
        assert re.search(r"^postgres_dbs: \[\]$", archive.content["manifest.yaml"].decode(),
                         re.M)

    sb.clear_systemctl_calls()
    r = oxa(sb, "restore", *restore_args, path)
    assert r.returncode == 1
    log = plain(r.stderr)
    for w in warnings:
        assert WARN + w + "\n" in log
    assert r.stderr.endswith("restore failed: nothing to restore \u2014 archive is empty or all "
                             "parts excluded\n")
    assert sb.systemctl_calls() == []


def test_backup_that_would_hold_nothing_fails_and_writes_nothing(platform):
    """PostgreSQL and the tokens left out, and MongoDB holding neither
    database: no archive that a restore would only find empty, and monitoring
    sees a failed run."""
    sb = platform
    directory = "/var/backups/e2e/empty"
    metrics = f"{directory}/oxa.prom"
    sb.mkdir(directory)
    sb.mongo_drop()
    try:
        r = oxa(sb, "backup", "--no-postgres", "--no-tokens", "--metrics-file", metrics,
                f"{directory}/nothing.tar.gz")
    finally:
        seed_mongo(sb)
    assert r.returncode == 1
    log = plain(r.stderr)
    assert INFO + "Mongo database images does not exist, skipping\n" in log
    assert INFO + "Mongo database content does not exist, skipping\n" in log
    assert r.stderr.endswith(
        "backup failed: nothing to back up: PostgreSQL is excluded, no MongoDB database was "
        "dumped, the tokens are excluded; no archive was written\n")
    assert "Backup archive created" not in log
    assert listing(sb, directory) == ["oxa.prom"]
    assert "oxa_ctl_backup_last_result 0\n" in sb.read(metrics)
    assert staging_dirs(sb) == []


def test_restore_with_every_part_excluded_reads_nothing(platform):
    sb = platform
    sb.clear_systemctl_calls()
    r = oxa(sb, "restore", "--no-postgres", "--no-mongo", "--no-tokens",
            "/var/backups/e2e/does-not-exist.gz")
    assert r.returncode == 1
    assert r.stderr.endswith("all parts are excluded, nothing to restore\n")
    assert sb.systemctl_calls() == []
    r = oxa(sb, "backup", "--no-postgres", "--no-mongo", "--no-tokens",
            "/var/backups/e2e/never.tar.gz")
    assert r.returncode == 1
    assert r.stderr.endswith("all parts are excluded, nothing to back up\n")
    assert not sb.exists("/var/backups/e2e/never.tar.gz")


# ----- tokens ----------------------------------------------------------------------


def test_token_part_without_a_store(restored):
    sb = restored
    store = sb.read(TOKEN_STORE)
    auth = sb.read(AUTH_CONFIG)
    access, refresh = tokens(sb)
    sb.remove(TOKEN_STORE)
    try:
        r = oxa(sb, "backup", "--no-postgres", "--no-mongo", "/var/backups/e2e/tok/synth.tar.gz")
        assert r.returncode == 0, r.stderr
        assert OK + f"Tokens file synthesized from {AUTH_CONFIG}\n" in plain(r.stderr)
        archive = Archive.load(sb, "/var/backups/e2e/tok/synth.tar.gz")
        assert archive.content["tokens/.oxa_ctl_tokens"] == \
            f"access={access}\nrefresh={refresh}\n".encode()
        assert archive.members[-1].mode & 0o777 == 0o600
        assert archive.manifest()["has_tokens"] is True
        assert not sb.exists(TOKEN_STORE)  # the host's store is not created by this

        sb.write(AUTH_CONFIG, auth.replace(f"'{access}'", "unsetPrimaryValue"))
        r = oxa(sb, "backup", "--no-postgres", "/var/backups/e2e/tok/none.tar.gz")
        assert r.returncode == 0, r.stderr
        assert WARN + f"Tokens not included: no usable tokens found in {AUTH_CONFIG}\n" \
            in plain(r.stderr)
        archive = Archive.load(sb, "/var/backups/e2e/tok/none.tar.gz")
        assert [n for n in archive.names() if not n.startswith("mongo")] == ["manifest.yaml"]
        assert archive.manifest()["has_tokens"] is False

        # With the tokens as the only part, there is nothing to back up.
        r = oxa(sb, "backup", "--no-postgres", "--no-mongo", "/var/backups/e2e/tok/only.tar.gz")
        assert r.returncode == 1
        assert r.stderr.endswith("backup failed: nothing to back up: PostgreSQL is excluded, "
                                 "MongoDB is excluded, the tokens could not be included; no "
                                 "archive was written\n")
        assert not sb.exists("/var/backups/e2e/tok/only.tar.gz")
    finally:
        sb.write(TOKEN_STORE, store, mode=0o600)
        sb.write(AUTH_CONFIG, auth)


@pytest.mark.parametrize("store", [
    "access=it's\nrefresh=" + "r" * 32 + "\n",
    "access=" + "a" * 32 + "\nrefresh=back\\slash\n",
    "access=\nrefresh=" + "r" * 32 + "\n",
], ids=["quote", "backslash", "empty"])
def test_restore_refuses_tokens_that_would_break_the_configurations(restored, full, store):
    sb = restored
    manifest = dict(full["archive"].manifest(), postgres_dbs=[], mongo_dbs=[],
                    has_tokens=True)
    path = "/var/backups/e2e/tok/bad.tar.gz"
    sb.write(path, tar_gz([("manifest.yaml", yaml.safe_dump(manifest, sort_keys=False).encode()),
                           ("tokens", None), ("tokens/.oxa_ctl_tokens", store.encode())]))
    before_store, before_configs = sb.read(TOKEN_STORE), configured_tokens(sb)
    r = oxa(sb, "restore", path)
    assert r.returncode == 1, r.stderr
    assert re.fullmatch(r"restore failed: not every part was restored: failed to restore tokens: "
                        r".*; the token store and every service configuration were left as they "
                        r"were",
                        plain(r.stderr).rstrip("\n").splitlines()[-1]), r.stderr
    assert sb.read(TOKEN_STORE) == before_store
    assert configured_tokens(sb) == before_configs
    assert OK + "Restore completed\n" not in plain(r.stderr)


# ----- missing databases and MongoDB shells -------------------------------------------


def test_missing_databases_are_skipped_and_a_restore_recreates_them(restored, full):
    sb = restored
    sb.psql(f'DROP DATABASE "{VOD_DB}"')
    sb.mongo_drop("images")
    sb.remove_mongo_tool("mongosh")
    sb.clear_mongo_calls()
    r = oxa(sb, "backup", "/var/backups/e2e/missing/b.tar.gz")
    assert r.returncode == 0, r.stderr
    log = plain(r.stderr)
    assert INFO + "Database balo-oxa-vod does not exist, skipping\n" in log
    assert INFO + "Mongo database images does not exist, skipping\n" in log
    assert {c[0] for c in sb.mongo_calls()} == {"mongo", "mongodump"}  # mongo, not mongosh
    archive = Archive.load(sb, "/var/backups/e2e/missing/b.tar.gz")
    assert archive.manifest()["postgres_dbs"] == ["balo-oxa"]
    assert archive.manifest()["mongo_dbs"] == ["content"]

    # MongoDB as the only part, and no client to ask it: nothing to back up.
    sb.remove_mongo_tool("mongo")
    try:
        r = oxa(sb, "backup", "--no-postgres", "--no-tokens", "/var/backups/e2e/missing/c.tar.gz")
    finally:
        sb.restore_mongo_tools()
    assert r.returncode == 1
    assert WARN + "Cannot check mongo images existence: neither mongosh nor mongo CLI found\n" \
        in plain(r.stderr)
    assert r.stderr.endswith("backup failed: nothing to back up: PostgreSQL is excluded, no "
                             "MongoDB database was dumped, the tokens are excluded; no archive "
                             "was written\n")
    assert not sb.exists("/var/backups/e2e/missing/c.tar.gz")

    # The full archive brings the dropped database back.
    r = oxa(sb, "restore", "--no-reset-authkeys", full["path"])
    assert r.returncode == 0, r.stderr
    assert database_exists(sb, VOD_DB)
    assert table_checksums(sb, VOD_DB) == full["state"]["vod"]
    assert sb.mongo_dbs()["images"] == full["state"]["mongo"]["images"]
