"""`oxa_ctl backup` and `oxa_ctl restore` on an installed platform with real
PostgreSQL and the fake MongoDB tools: the archive as written, a restore that
brings back exactly what was archived, interrupts, damaged archives, full
disks, rotation and the cron schedule."""
import contextlib
import datetime
import gzip
import io
import json
import os
import re
import signal
import stat
import tarfile
import time
import zlib

import pytest
import yaml

from host.console_text import ANSI, plain
from host.platform_data import (AUDIT_DB, MAIN_DB, VOD_DB, database_exists, database_settings,
                                device_rows, psql, seed, seed_mongo, table_checksums)
from host.sandbox import oxa_pid
from host.services import PORTS, START_ORDER, TOKEN_STORE, WEBSOCKET_JSON, config_path, unit

STEP, INFO, OK, WARN = "▸ ", "[INFO]    ", "[OK]      ", "[WARN]    "
AUTH_CONFIG = "/opt/balo-oxa/manager/manager-balo-auth/application-prod.yml"
CRON_FILE = "/etc/cron.d/oxa_ctl-backup"
CRON_LOG = "/var/log/oxa_ctl-backup.log"
CRON_HEAD = ("# Managed by oxa_ctl \u2014 do not edit by hand.\n"
             "# Use 'oxa_ctl backup --install-cron' to regenerate or --uninstall-cron to remove.\n"
             "SHELL=/bin/bash\n"
             "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n")
FULL_ENTRIES = [
    ("manifest.yaml", "file", 0o644),
    ("mongo", "dir", 0o755),
    ("mongo/content.archive.gz", "file", 0o644),
    ("mongo/images.archive.gz", "file", 0o644),
    ("postgres", "dir", 0o755),
    ("postgres/balo-oxa-vod.sql.gz", "file", 0o644),
    ("postgres/balo-oxa.sql.gz", "file", 0o644),
    ("tokens", "dir", 0o755),
    ("tokens/.oxa_ctl_tokens", "file", 0o600),
]
MANIFEST_KEYS = ["created_at", "oxa_ctl_version", "postgres_dbs", "mongo_dbs", "has_tokens",
                 "requested_postgres", "requested_mongo", "requested_tokens"]
PLATFORM_UNITS = [unit(n) for n in START_ORDER]


def oxa(sb, *args, env=None, timeout=900):
    """oxa_ctl under umask 022, so that staged modes are predictable."""
    sb.install_oxa()
    return sb.run(["sh", "-c", 'umask 022 && exec "$0" "$@"', sb.oxa_path, *args], env=env,
                  timeout=timeout)


def spawn_oxa(sb, *args):
    sb.install_oxa()
    return sb.spawn(["sh", "-c", 'umask 022 && exec "$0" "$@"', sb.oxa_path, *args])


@contextlib.contextmanager
def lock_held(sb):
    """Another process holds the instance lock meanwhile."""
    pid = sb.sh("setsid flock -o /run/oxa_ctl.lock sleep 300 >/dev/null 2>&1 </dev/null & "
                "echo $!").check().stdout.strip()
    try:
        wait_for(lambda: sb.run(["flock", "-n", "/run/oxa_ctl.lock", "true"]).returncode != 0,
                 "the lock to be taken")
        yield
    finally:
        sb.run(["sh", "-c", f"pkill -P {pid}; kill {pid}"])
        wait_for(lambda: sb.run(["flock", "-n", "/run/oxa_ctl.lock", "true"]).returncode == 0,
                 "the lock to be released")


def wait_for(predicate, what, timeout=60):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.05)


def verbs(sb, verb):
    """Platform units that got VERB, in call order."""
    out = []
    for line in sb.systemctl_calls():
        words = line.split()
        if len(words) >= 4 and words[1] == verb and words[2] == "--system":
            out.append(words[3])
    return [u for u in out if u in PLATFORM_UNITS]


def staging_dirs(sb):
    return [n for n in os.listdir(sb.path("/tmp")) if n.startswith("oxa-backup-")]


def listing(sb, directory):
    return sorted(os.listdir(sb.path(directory)))


def tokens(sb):
    m = re.fullmatch(r"access=(.*)\nrefresh=(.*)\n", sb.read(TOKEN_STORE))
    return m[1], m[2]


def configured_tokens(sb):
    """{service: (access, refresh)} as the service configurations hold them, and
    the websocket gateway's JSON file."""
    out = {}
    for name in START_ORDER:
        text = sb.read(config_path(name))
        access = re.search(r"^  access-token-secret: '(.*)'$", text, re.M)
        refresh = re.search(r"^  refresh-token-secret: '(.*)'$", text, re.M)
        out[name] = (access and access[1], refresh and refresh[1])
    ws = json.loads(sb.read(WEBSOCKET_JSON))
    out["websocket.json"] = (ws["access_token_secret"], ws["refresh_token_secret"])
    return out


def set_tokens(sb, access, refresh):
    """Put other tokens into the store and every configuration, as a later
    reinstall would."""
    sb.write(TOKEN_STORE, f"access={access}\nrefresh={refresh}\n", mode=0o600)
    for name in START_ORDER:
        path = config_path(name)
        text = re.sub(r"^  access-token-secret: .*$", f"  access-token-secret: '{access}'",
                      sb.read(path), flags=re.M)
        text = re.sub(r"^  refresh-token-secret: .*$", f"  refresh-token-secret: '{refresh}'",
                      text, flags=re.M)
        sb.write(path, text)
    ws = json.loads(sb.read(WEBSOCKET_JSON))
    ws.update(access_token_secret=access, refresh_token_secret=refresh)
    sb.write(WEBSOCKET_JSON, json.dumps(ws, indent=2))


def snapshot(sb):
    """Everything a restore may change."""
    return {
        "main": table_checksums(sb, MAIN_DB),
        "vod": table_checksums(sb, VOD_DB),
        "audit": table_checksums(sb, AUDIT_DB),
        "devices": device_rows(sb),
        "mongo": sb.mongo_dbs(),
        "store": sb.read(TOKEN_STORE),
        "configs": configured_tokens(sb),
    }


def mutate(sb):
    """Changes a restore must undo (all but the audit database's)."""
    psql(sb, "UPDATE device SET name = name || ' (renamed)', authkey = 'changed' "
             "WHERE id % 3 = 0;\n"
             "DELETE FROM device_stat_channel WHERE id > 1000;\n"
             "INSERT INTO device (name, authkey, created) VALUES ('new device', 'k', now());\n"
             "INSERT INTO device_stat_channel (device_id, channel, bytes) VALUES (1, 'later', 1);\n"
             "DELETE FROM event_log WHERE id % 10 = 0;\n"
             "UPDATE event_log SET kind = 'rewritten' WHERE id % 7 = 0;\n"
             "CREATE TABLE added_later (x int); INSERT INTO added_later VALUES (1);\n")
    psql(sb, "DROP TABLE vod_asset; CREATE TABLE vod_other (y text);", database=VOD_DB)
    psql(sb, "INSERT INTO audit_entry (what) VALUES ('after the backup');", database=AUDIT_DB)
    sb.mongo_put("images", "image", [{"_id": "only-one"}])
    sb.mongo_drop("content")
    sb.mongo_put("scratch", "notes", [{"_id": 2, "text": "changed after the backup"}])
    set_tokens(sb, "A" * 32, "B" * 32)


def restorable(state):
    """The part of a snapshot that a restore with --no-reset-authkeys puts back."""
    main = {t: v for t, v in state["main"].items() if t != "device_stat_channel"}
    mongo = {db: state["mongo"].get(db) for db in ("images", "content")}
    return dict(main=main, vod=state["vod"], devices=state["devices"], mongo=mongo,
                store=state["store"], configs=state["configs"])


# ----- archives as files ---------------------------------------------------------


class Archive:
    """A backup archive read the way an independent tool would."""

    def __init__(self, data):
        self.compressed = data
        inflater = zlib.decompressobj(zlib.MAX_WBITS | 16)
        self.raw = inflater.decompress(data) + inflater.flush()
        self.trailing = inflater.unused_data  # a second gzip member would be here
        with tarfile.open(fileobj=io.BytesIO(self.raw), mode="r:") as tar:
            self.members = tar.getmembers()
            self.pax = tar.pax_headers
            self.content = {m.name: tar.extractfile(m).read() for m in self.members if m.isfile()}

    @classmethod
    def load(cls, sb, path):
        return cls(sb.read_bytes(path))

    def names(self):
        return [m.name for m in self.members]

    def manifest(self):
        return yaml.safe_load(self.content["manifest.yaml"])


def tar_gz(entries, level=6):
    """gzip(ustar) of ENTRIES: (name, bytes) for files, (name, None) for directories."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:", format=tarfile.USTAR_FORMAT) as tar:
        for name, data in entries:
            info = tarfile.TarInfo(name)
            info.mtime = int(time.time())
            if data is None:
                info.type, info.mode = tarfile.DIRTYPE, 0o755
                tar.addfile(info)
            else:
                info.size, info.mode = len(data), 0o644
                tar.addfile(info, io.BytesIO(data))
    return gzip.compress(buf.getvalue(), level)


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


# ----- fixtures --------------------------------------------------------------------


@pytest.fixture(scope="module")
def platform(sb):
    sb.start_postgres()
    r = sb.oxa("install", timeout=1200)
    assert r.returncode == 0, r.stderr[-4000:]
    seed(sb)
    return sb


@pytest.fixture(scope="module")
def full(platform):
    """A complete backup into a directory that does not exist yet, and the state it holds."""
    sb = platform
    path = "/var/backups/e2e/backups/full.tar.gz"
    state = snapshot(sb)
    sb.clear_mongo_calls()
    sb.clear_systemctl_calls()
    before = time.time()
    r = oxa(sb, "backup", path)
    after = time.time()
    assert r.returncode == 0, r.stderr
    return dict(path=path, result=r, log=plain(r.stderr), state=state, window=(before, after),
                archive=Archive.load(sb, path), mongo_calls=sb.mongo_calls(),
                systemctl_calls=sb.systemctl_calls())


@pytest.fixture
def restored(platform, full):
    """After the test: the platform holds the full backup's data again."""
    yield platform
    sb = platform
    sb.unwrap_pg_tool("psql")
    sb.unwrap_pg_tool("pg_dump")
    sb.clear_mongo_knobs()
    sb.restore_mongo_tools()
    if restorable(snapshot(sb)) != restorable(full["state"]):
        r = oxa(sb, "restore", "--no-reset-authkeys", full["path"])
        assert r.returncode == 0, r.stderr


# ----- backup ----------------------------------------------------------------------


def test_backup_logs_its_plan_and_each_part(full):
    log, path = full["log"], full["path"]
    expected = [
        STEP + "Executing backup command",
        INFO + "Backup plan: postgres=true mongo=true tokens=true",
        STEP + "Dumping PostgreSQL databases",
        OK + "Dumped balo-oxa",
        OK + "Dumped balo-oxa-vod",
        STEP + "Dumping MongoDB databases",
        OK + "Dumped mongo images",
        OK + "Dumped mongo content",
        STEP + "Copying tokens file",
        OK + "Tokens file included",
        STEP + "Packing archive",
    ]
    positions = [log.find(line + "\n") for line in expected]
    assert -1 not in positions, [e for e, p in zip(expected, positions) if p < 0]
    assert positions == sorted(positions)
    size = len(full["archive"].compressed)
    assert log.rstrip("\n").endswith(f"{OK}Backup archive created: {path} "
                                     f"({size / 1048576:.1f} MB)")
    assert "No backups older than" not in log  # no rotation without --keep-days
    assert "Free space" not in log  # room enough on both file systems


def test_archive_is_one_gzip_member_of_ustar_entries_in_walk_order(platform, full):
    sb, archive = platform, full["archive"]
    st = os.stat(sb.path(full["path"]))
    assert (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid) == (0o600, 0, 0)
    assert stat.S_IMODE(os.stat(sb.path("/var/backups/e2e/backups")).st_mode) == 0o755
    assert listing(sb, "/var/backups/e2e/backups") == ["full.tar.gz"]  # no temporary file left
    assert staging_dirs(sb) == []

    data = archive.compressed
    assert data[:3] == b"\x1f\x8b\x08" and data[8] == 0  # deflate, default level
    assert archive.trailing == b""  # one member
    assert archive.pax == {} and all(m.pax_headers == {} for m in archive.members)
    for m in archive.members:
        assert archive.raw[m.offset + 257:m.offset + 265] == b"ustar\x0000", m.name
    last = archive.members[-1]
    end = last.offset_data + (last.size + 511) // 512 * 512
    assert archive.raw[end:end + 1024] == bytes(1024)

    got = [(m.name, "dir" if m.isdir() else "file" if m.isfile() else m.type,
            stat.S_IMODE(m.mode)) for m in archive.members]
    assert got == FULL_ENTRIES
    before, after = full["window"]
    for m in archive.members:
        assert (m.uid, m.gid, m.uname, m.gname) == (0, 0, "root", "root"), m.name
        assert before - 1 <= m.mtime <= after + 1, m.name
        assert m.size == (len(archive.content[m.name]) if m.isfile() else 0)


def test_manifest_lists_what_the_archive_holds(platform, full):
    sb, archive = platform, full["archive"]
    text = archive.content["manifest.yaml"].decode()
    assert re.findall(r"^(\w+):", text, re.M) == MANIFEST_KEYS
    created = re.search(r'^created_at: "([^"]+)"$', text, re.M)
    assert created, text
    stamp = datetime.datetime.fromisoformat(created[1].replace("Z", "+00:00"))
    # Taken during this run: a fixed bound after its start fails on a loaded machine.
    before, after = full["window"]
    assert before - 1 <= stamp.timestamp() <= after + 1
    offset = sb.run(["date", "+%:z"]).check().stdout.strip()
    assert created[1].endswith("Z" if offset == "+00:00" else offset)
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)", created[1])
    assert archive.manifest() == {
        "created_at": created[1],
        "oxa_ctl_version": sb.oxa("--version").stdout.strip(),
        "postgres_dbs": ["balo-oxa", "balo-oxa-vod"],
        "mongo_dbs": ["images", "content"],
        "has_tokens": True,
        "requested_postgres": True,
        "requested_mongo": True,
        "requested_tokens": True,
    }


def test_dumps_hold_the_data_without_owners_or_statistics(platform, full):
    sb, archive = platform, full["archive"]
    main = gzip.decompress(archive.content["postgres/balo-oxa.sql.gz"]).decode()
    assert "CREATE TABLE public.device_stat_channel" in main
    assert "COPY public.device_stat_channel" not in main
    assert "COPY public.event_log " in main and "COPY public.device " in main
    assert "OWNER TO" not in main and "ALTER DEFAULT PRIVILEGES" not in main
    vod = gzip.decompress(archive.content["postgres/balo-oxa-vod.sql.gz"]).decode()
    assert "COPY public.vod_asset " in vod
    assert archive.content["tokens/.oxa_ctl_tokens"].decode() == full["state"]["store"]

    # mongodump compressed each archive itself, one database each.
    staged = [c for c in full["mongo_calls"] if c[0] == "mongodump"]
    assert [c[:4] for c in staged] == [["mongodump", "--db", "images", "--gzip"],
                                       ["mongodump", "--db", "content", "--gzip"]]
    for call, name in zip(staged, ("images", "content")):
        assert len(call) == 5
        assert re.fullmatch(rf"--archive=/tmp/oxa-backup-[^/]+/mongo/{name}\.archive\.gz", call[4])
        body = json.loads(gzip.decompress(archive.content[f"mongo/{name}.archive.gz"]))
        assert body["dbs"] == {name: full["state"]["mongo"][name]}
    shells = [c for c in full["mongo_calls"] if c[0] in ("mongosh", "mongo")]
    # The free-space estimate asks once (the fake shell cannot answer it, so
    # it is left out), then each database is looked for.
    assert shells[0][:3] == ["mongosh", "--quiet", "--eval"] and "listDatabases" in shells[0][3]
    assert shells[1:] and all(c == ["mongosh", "--quiet", "--eval",
                                    "db.getMongo().getDBNames().join(',')"] for c in shells[1:])
    assert verbs_of(full["systemctl_calls"], "stop") == []  # a backup stops nothing


def verbs_of(lines, verb):
    return [line.split()[3] for line in lines if line.split()[1:3] == [verb, "--system"]]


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


def size_text(n):
    return f"{n / 1048576:.1f} MB" if n >= 1048576 else f"{n / 1024:.1f} KB"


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


# ----- free space --------------------------------------------------------------------


@pytest.mark.parametrize("where", ["archive", "staging directory"])
def test_short_free_space_warns_with_both_figures_and_the_backup_goes_on(platform, full, where):
    sb = platform
    small = "/var/backups/e2e/tight"
    sb.mkdir(small)
    # Room for the compressed dumps and the archive, not for the databases' raw size.
    room = 2 * len(full["archive"].compressed) + (1 << 20)
    need = int(psql(sb, "SELECT sum(pg_database_size(datname)) FROM pg_database "
                        f"WHERE datname IN ('{MAIN_DB}', '{VOD_DB}')", database="postgres"))
    assert room < need
    sb.run(["mount", "-t", "tmpfs", "-o", f"size={room}", "tmpfs", small]).check()
    try:
        fs = os.statvfs(sb.path(small))
        free = fs.f_bavail * fs.f_frsize
        if where == "archive":
            path, env = f"{small}/b.tar.gz", None
        else:
            path, env = "/var/backups/e2e/roomy/b.tar.gz", {"TMPDIR": small}
        r = oxa(sb, "backup", path, env=env)
        assert r.returncode == 0, r.stderr
        log = plain(r.stderr)
        warnings = re.findall(r"\[WARN\]    Free space may be short for the (.*): (.*) has "
                              r"([\d.]+ [KMG]B) free, the databases to back up take "
                              r"([\d.]+) MB\n", log)
        assert len(warnings) == 1, log
        role, directory, shown_free, shown_need = warnings[0]
        assert (role, directory, shown_free) == (where, small, size_text(free))
        assert abs(float(shown_need) - need / 1048576) < 0.05 * need / 1048576
        # Warned before anything was written.
        assert log.index("Free space may be short") < log.index("Dumping PostgreSQL databases")
        assert Archive.load(sb, path).names() == full["archive"].names()
    finally:
        sb.run(["umount", small]).check()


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


# ----- rotation --------------------------------------------------------------------


def test_rotation_removes_archives_at_or_before_the_cut_off(platform):
    sb = platform
    d = "/var/backups/e2e/rotate"
    days = 3
    now = time.time()
    cut = now - days * 86400
    files = {
        "oxa-backup-20200101-000000.tar.gz": cut - 86400,      # long gone
        "oxa-backup-at-cutoff.tar.gz": cut - 5,                # a few seconds before: removed
        "oxa-backup-recent.tar.gz": cut + 60,                  # a minute after: kept
        "oxa-backup-today.tar.gz": now - 60,
        "other-backup.tar.gz": cut - 86400,                    # not the pattern
        "oxa-backup-old.tar": cut - 86400,
        "oxa-backup-20200101-000000.tar.gz.part": cut - 86400,
    }
    for name, mtime in files.items():
        sb.write(f"{d}/{name}", b"x")
        os.utime(sb.path(f"{d}/{name}"), (mtime, mtime))
    elsewhere = "/var/backups/oxa/oxa-backup-19990101-000000.tar.gz"
    sb.write(elsewhere, b"x")
    os.utime(sb.path(elsewhere), (cut - 86400, cut - 86400))
    # What cannot be removed or examined is reported; the backup still succeeds.
    sb.mkdir(f"{d}/oxa-backup-dir.tar.gz")
    sb.write(f"{d}/oxa-backup-dir.tar.gz/inside", b"x")
    os.utime(sb.path(f"{d}/oxa-backup-dir.tar.gz"), (cut - 86400, cut - 86400))
    sb.symlink("/nowhere", f"{d}/oxa-backup-dangling.tar.gz")

    r = oxa(sb, "backup", "--no-postgres", "--no-mongo", f"--keep-days={days}",
            f"{d}/oxa-backup-new.tar.gz")
    assert r.returncode == 0, r.stderr
    assert time.time() - now < 55, "too slow for the one-minute margin"
    log = plain(r.stderr)
    assert listing(sb, d) == sorted([
        "oxa-backup-recent.tar.gz", "oxa-backup-today.tar.gz", "other-backup.tar.gz",
        "oxa-backup-old.tar", "oxa-backup-20200101-000000.tar.gz.part", "oxa-backup-dir.tar.gz",
        "oxa-backup-dangling.tar.gz", "oxa-backup-new.tar.gz"])
    assert sb.exists(elsewhere)
    assert INFO + f"Rotated old backup: {d}/oxa-backup-20200101-000000.tar.gz\n" in log
    assert INFO + f"Rotated old backup: {d}/oxa-backup-at-cutoff.tar.gz\n" in log
    assert OK + f"Rotated 2 old backup(s) older than {days} days\n" in log
    warning = re.search(r"\[WARN\]    Rotation had errors: (.*)\n", log)
    assert warning, log
    problems = warning[1].split("; ")
    assert len(problems) == 2
    assert problems[0].startswith(f"stat {d}/oxa-backup-dangling.tar.gz: ")
    assert problems[1].startswith(f"remove {d}/oxa-backup-dir.tar.gz: ")

    # Nothing old enough: one info line.
    r = oxa(sb, "backup", "--no-postgres", "--no-mongo", "--keep-days=30",
            "/var/backups/e2e/rotate2/oxa-backup-a.tar.gz")
    assert r.returncode == 0, r.stderr
    assert INFO + "No backups older than 30 days to rotate\n" in plain(r.stderr)


def test_default_path_uses_local_time(platform):
    sb = platform
    before = datetime.datetime.now(datetime.timezone.utc)
    r = oxa(sb, "backup", "--no-postgres", "--no-mongo", env={"TZ": "Asia/Kolkata"})
    after = datetime.datetime.now(datetime.timezone.utc)
    assert r.returncode == 0, r.stderr
    m = re.search(r"\[WARN\]    No path specified, using default: "
                  r"(/var/backups/oxa/oxa-backup-(\d{8}-\d{6})\.tar\.gz)\n", plain(r.stderr))
    assert m, r.stderr
    assert INFO + "To specify a custom path, run: oxa_ctl backup /path/to/backup.tar.gz\n" \
        in plain(r.stderr)
    assert plain(r.stderr).index("No path specified") < plain(r.stderr).index("Backup plan")
    ist = datetime.timezone(datetime.timedelta(hours=5, minutes=30))
    named = datetime.datetime.strptime(m[2], "%Y%m%d-%H%M%S").replace(tzinfo=ist)
    assert before - datetime.timedelta(seconds=1) <= named <= after
    created = Archive.load(sb, m[1]).manifest()["created_at"]
    assert created.endswith("+05:30")
    sb.remove(m[1])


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


# ----- cron ------------------------------------------------------------------------


def cron_command(line):
    """What cron runs for LINE: the command after the five time fields and the
    user, with \\% turned into % (a bare % would end the command)."""
    fields = line.split(None, 6)
    command = fields[6]
    out, i = "", 0
    while i < len(command):
        if command.startswith("\\%", i):
            out, i = out + "%", i + 2
            continue
        assert command[i] != "%", f"bare % in the cron command: {line!r}"
        out, i = out + command[i], i + 1
    return fields[:6], out


def test_install_cron_writes_the_exact_file_and_its_line_runs(platform):
    sb = platform
    path = "/var/backups/e2e/my backups/b%1.tar.gz"
    # No lock is needed: another instance may be running.
    with lock_held(sb):
        r = oxa(sb, "backup", "--install-cron", "--no-mongo", "--keep-days=7",
                "--schedule", "*/5 2 * * 1-5", path)
    assert r.returncode == 0, r.stderr
    log = plain(r.stderr)
    assert OK + f"Installed cron file: {CRON_FILE}\n" in log
    assert INFO + f"Logs will be written to {CRON_LOG}\n" in log
    line = ("*/5 2 * * 1-5 root test -x /usr/sbin/oxa_ctl && /usr/sbin/oxa_ctl backup "
            "'/var/backups/e2e/my backups/b\\%1.tar.gz' "
            f"--no-mongo --keep-days=7 >> {CRON_LOG} 2>&1\n")
    assert sb.read_bytes(CRON_FILE) == (CRON_HEAD + line).encode()
    assert stat.S_IMODE(os.stat(sb.path(CRON_FILE)).st_mode) == 0o644
    assert not sb.exists(path)  # --install-cron does not back up

    # Run the line as cron would.
    schedule, command = cron_command(line.rstrip("\n"))
    assert schedule == ["*/5", "2", "*", "*", "1-5", "root"]
    cron_env = {"SHELL": "/bin/bash",
                "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}
    with lock_held(sb):  # a run that meets another instance says so in its log
        r = sb.run(["/bin/bash", "-c", command], cwd="/root", env=cron_env)
    assert r.returncode == 1 and (r.stdout, r.stderr) == ("", "")
    assert sb.read(CRON_LOG).endswith("another instance of oxa_ctl is already running\n")
    r = sb.run(["/bin/bash", "-c", command], cwd="/root", timeout=600, env=cron_env)
    assert r.returncode == 0, sb.read(CRON_LOG)
    assert Archive.load(sb, path).manifest()["requested_mongo"] is False
    assert "Backup archive created: /var/backups/e2e/my backups/b%1.tar.gz" in sb.read(CRON_LOG)

    # Once the program is gone (package removed, not purged) the line does nothing.
    log_before = sb.read(CRON_LOG)
    gone = command.replace("/usr/sbin/oxa_ctl", "/usr/sbin/oxa_ctl-removed")
    r = sb.run(["/bin/bash", "-c", gone], cwd="/root", env=cron_env)
    assert (r.stdout, r.stderr) == ("", "") and sb.read(CRON_LOG) == log_before

    # Installing again replaces the line; plain paths stay bare.
    r = oxa(sb, "backup", "--install-cron", "/var/backups/e2e/b.tar.gz")
    assert r.returncode == 0, r.stderr
    assert sb.read(CRON_FILE) == CRON_HEAD + (
        "0 3 * * * root test -x /usr/sbin/oxa_ctl && /usr/sbin/oxa_ctl backup "
        f"/var/backups/e2e/b.tar.gz >> {CRON_LOG} 2>&1\n")


@pytest.mark.parametrize("args,message", [
    (["--schedule", "0 3 * *"], '--schedule must have 5 fields, got: "0 3 * *"'),
    (["--schedule", "daily"], '--schedule must have 5 fields, got: "daily"'),
    (["--schedule", "   "], "--schedule must not be empty"),
    (["--schedule", "0 3 * *\n*"], None),            # five fields, but two lines
    (["--schedule", "0 3 * * *\n"], None),
    (["/var/backups/e2e/b\nx.tar.gz"], None),                    # a path holding a newline
    (["--uninstall-cron"], "--install-cron and --uninstall-cron are mutually exclusive"),
    (["--keep-days=-1"], "--keep-days must be >= 0"),
], ids=["four-fields", "one-word", "blank", "newline-inside", "trailing-newline",
        "path-newline", "both", "negative-days"])
def test_install_cron_rejects_bad_input_and_keeps_the_file(platform, args, message):
    sb = platform
    good = oxa(sb, "backup", "--install-cron", "/var/backups/e2e/keep.tar.gz")
    assert good.returncode == 0, good.stderr
    before = sb.read_bytes(CRON_FILE)
    r = oxa(sb, "backup", "--install-cron", *args)
    assert r.returncode == 1
    if message:
        assert r.stderr.endswith(message + "\n"), r.stderr
    assert "Installed cron file" not in r.stderr
    assert sb.read_bytes(CRON_FILE) == before
    assert [n for n in os.listdir(sb.path("/etc/cron.d")) if n != "oxa_ctl-backup"
            and "oxa" in n] == []


def test_uninstall_cron(platform):
    sb = platform
    assert oxa(sb, "backup", "--install-cron").returncode == 0
    r = oxa(sb, "backup", "--uninstall-cron")
    assert r.returncode == 0, r.stderr
    assert OK + f"Removed cron file: {CRON_FILE}\n" in plain(r.stderr)
    assert not sb.exists(CRON_FILE)
    r = oxa(sb, "backup", "--uninstall-cron")
    assert r.returncode == 0, r.stderr
    assert INFO + f"Cron file {CRON_FILE} does not exist, nothing to remove\n" in plain(r.stderr)


# ----- a host without the platform ------------------------------------------------


def test_host_without_the_platform(make_sandbox):
    bare = make_sandbox()
    r = oxa(bare, "backup", "/var/backups/e2e/b.tar.gz")
    assert r.returncode == 1
    assert r.stderr.endswith("OXA is not installed. Use 'install' command first\n")
    r = oxa(bare, "backup", "--install-cron")
    assert r.stderr.endswith("OXA is not installed. Use 'install' command first\n")
    r = oxa(bare, "restore", "/var/backups/e2e/b.tar.gz")
    assert r.stderr.endswith(
        "OXA is not installed. Use 'install' command first, then retry restore\n")
    assert not bare.exists("/var/backups/e2e/b.tar.gz") and not bare.exists("/var/backups/oxa")
    assert not bare.exists(CRON_FILE)
    # Removing the schedule needs no platform.
    bare.write(CRON_FILE, CRON_HEAD + "0 3 * * * root /usr/sbin/oxa_ctl backup\n")
    r = oxa(bare, "backup", "--uninstall-cron")
    assert r.returncode == 0, r.stderr
    assert not bare.exists(CRON_FILE)
    # Checking an archive needs no platform either.
    manifest = (b'created_at: "2026-08-01T03:00:00Z"\noxa_ctl_version: 26.08.1\n'
                b"postgres_dbs: []\nmongo_dbs: []\nhas_tokens: true\n")
    data = tar_gz([("manifest.yaml", manifest), ("tokens", None),
                   ("tokens/.oxa_ctl_tokens", b"access=a\nrefresh=r\n")])
    bare.write("/var/backups/e2e/t.tar.gz", data, mode=0o644)
    r = oxa(bare, "restore", "--verify-only", "/var/backups/e2e/t.tar.gz")
    assert r.returncode == 0, r.stderr
    assert plain(r.stderr).endswith(
        f"{OK}Archive verified: /var/backups/e2e/t.tar.gz ({size_text(len(data))}), created "
        "2026-08-01T03:00:00Z by oxa_ctl 26.08.1; postgres: none; mongo: none; "
        "tokens: included\n")
    assert bare.systemctl_calls() == [] and bare.mongo_calls() == []
