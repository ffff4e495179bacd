"""What the hostile-restore scenarios share: an installed platform with real
PostgreSQL, seeded data and COPY rows that look like psql meta-commands; one
complete backup of it and the PostgreSQL state it holds; helpers that swap an
archive's entries."""
import pytest
import yaml

from host.archive_craft import members
from host.platform_data import MAIN_DB, VOD_DB, psql, seed, table_checksums
from host.services import START_ORDER, unit

WARN = "[WARN]    "
PLATFORM_UNITS = {unit(n) for n in START_ORDER}
GOOD = "/var/backups/rh/good.tar.gz"
META_MARK = "/tmp/restore-hardening-meta-ran"
# Rows whose COPY lines start with a backslash: "\r" (a carriage return) makes
# "\restrict ...", a literal backslash makes "\\unrestrict ..." and "\\! ...".
EDGE_ROWS = ["\restrict KeyOfNobody", "\\unrestrict KeyOfNobody", "\\! id > " + META_MARK,
             "\\.", "plain"]


def oxa(sb, *args, timeout=600):
    sb.install_oxa()
    return sb.run(["sh", "-c", 'umask 022 && exec "$0" "$@"', sb.oxa_path, *args],
                  timeout=timeout)


def stopped_units(sb):
    return [line.split()[3] for line in sb.systemctl_calls()
            if len(line.split()) >= 4 and line.split()[1] == "stop"
            and line.split()[3] in PLATFORM_UNITS]


def mongo_restores(sb):
    return [c for c in sb.mongo_calls() if c[0] == "mongorestore"]


def postgres_state(sb):
    return {db: table_checksums(sb, db) for db in (MAIN_DB, VOD_DB)}


def archived(sums):
    """What a dump keeps of a database: all but the rows of device_stat_channel."""
    return {t: v for t, v in sums.items() if t != "device_stat_channel"}


def with_entry(entries, name, data):
    """ENTRIES with NAME's content replaced."""
    assert name in dict(entries)
    return [(n, data if n == name else d) for n, d in entries]


def with_mongo_entries(good, replaced, manifest_dbs=None):
    """GOOD's entries with the MongoDB archives of REPLACED ({label: bytes})
    in place of (or beside) its own, the manifest listing MANIFEST_DBS."""
    entries = [(n, replaced.get(n[len("mongo/"):-len(".archive.gz")], d)
                if n.startswith("mongo/") and d is not None else d) for n, d in good["entries"]]
    names = {n for n, _ in entries}
    entries += [(f"mongo/{label}.archive.gz", data) for label, data in replaced.items()
                if f"mongo/{label}.archive.gz" not in names]
    if manifest_dbs is not None:
        manifest = yaml.safe_load(dict(entries)["manifest.yaml"])
        manifest["mongo_dbs"] = manifest_dbs
        entries = with_entry(entries, "manifest.yaml",
                             yaml.safe_dump(manifest, sort_keys=False).encode())
    return entries


# ----- fixtures --------------------------------------------------------------------


@pytest.fixture(scope="module")
def platform(sb):
    sb.start_postgres()
    r = sb.oxa("install", timeout=1200)
    assert r.returncode == 0, r.stderr[-4000:]
    seed(sb, bulk_rows=2000)
    values = ", ".join("(" + "E'" + v.replace("\\", "\\\\").replace("\r", "\\r")
                       .replace("'", "''") + "')" for v in EDGE_ROWS)
    psql(sb, f"CREATE TABLE copy_edge (line text); INSERT INTO copy_edge VALUES {values};")
    return sb


@pytest.fixture(scope="module")
def good(platform):
    """A complete backup, its entries and the PostgreSQL state it holds."""
    sb = platform
    r = oxa(sb, "backup", GOOD)
    assert r.returncode == 0, r.stderr
    data = sb.read_bytes(GOOD)
    return dict(data=data, entries=members(data), state=postgres_state(sb))
