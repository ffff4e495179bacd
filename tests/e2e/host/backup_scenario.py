"""What the backup and restore scenarios share: an installed platform with
real PostgreSQL, seeded data and the fake MongoDB tools; one full backup of it
and the state it holds; oxa_ctl run under a fixed umask; snapshots of
everything a restore may change; archives read as an independent tool would."""
import contextlib
import io
import json
import os
import re
import tarfile
import time
import zlib

import pytest
import yaml

from host.console_text import plain
from host.platform_data import (AUDIT_DB, MAIN_DB, VOD_DB, device_rows, psql, seed,
                                table_checksums)
from host.services import START_ORDER, TOKEN_STORE, WEBSOCKET_JSON, config_path, unit

STEP, INFO, OK, WARN = "▸ ", "[INFO]    ", "[OK]      ", "[WARN]    "
AUTH_CONFIG = "/opt/balo-oxa/manager/manager-balo-auth/application-prod.yml"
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


def size_text(n):
    return f"{n / 1048576:.1f} MB" if n >= 1048576 else f"{n / 1024:.1f} KB"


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


def side_databases(sb):
    """The PostgreSQL databases a restore or a rehearsal makes beside the live
    ones, and the MongoDB copies a rehearsal makes, that exist."""
    pg = sb.psql("SELECT datname FROM pg_database WHERE datname LIKE '%~oxa\\_ctl-%' "
                 "ORDER BY 1").split()
    return pg + sorted(db for db in sb.mongo_dbs() if "~oxa_ctl-" in db)
