"""Each rehearsal leaves its own metrics file beside the backup's, which the
real node exporter reads and `status` shows under the last backup: a passing
rehearsal, then a failing and an interrupted one that keep the last success
and the archive it proved. Real PostgreSQL 15, fake MongoDB tools."""
import datetime
import json
import os
import re
import time

import pytest
import yaml

from host.archive_craft import members, tar_gz
from host.backup_scenario import oxa, spawn_oxa, wait_for
from host.console_text import plain
from host.platform_data import MAIN_DB, seed
from host.sandbox import oxa_pid

ARCHIVES = "/var/backups/e2e-rehearse-metrics"
PROM_DIR = "/srv/e2e-rehearse-prom"
BACKUP_PROM = f"{PROM_DIR}/oxa_ctl_backup.prom"
REHEARSE_PROM = f"{PROM_DIR}/oxa_ctl_rehearse.prom"
DEFAULT_REHEARSE_PROM = "/var/lib/prometheus/node-exporter/oxa_ctl_rehearse.prom"
NODE_EXPORTER = "/usr/bin/prometheus-node-exporter"
P = "oxa_ctl_rehearsal_"


def samples(text):
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            key, value = line.rsplit(" ", 1)
            out[key] = float(value)
    return out


def scrape(sb, port):
    proc = sb.spawn([NODE_EXPORTER, f"--web.listen-address=127.0.0.1:{port}",
                     "--collector.disable-defaults", "--collector.textfile",
                     f"--collector.textfile.directory={PROM_DIR}"])
    try:
        sb.wait_port(port)
        r = sb.run(["curl", "-sS", "--max-time", "10", f"http://127.0.0.1:{port}/metrics"])
        assert r.returncode == 0, r.stderr
        assert re.search(r"^node_textfile_scrape_error 0$", r.stdout, re.M), r.stdout
        return samples(r.stdout)
    finally:
        proc.kill()
        proc.wait()


def status_json(sb):
    r = sb.oxa("status", "--json", "--metrics-file", BACKUP_PROM)
    return json.loads(r.stdout)["rehearsal"]


def status_line(sb):
    r = sb.oxa("status", "--metrics-file", BACKUP_PROM)
    return [line for line in plain(r.stderr + r.stdout).splitlines()
            if "Last rehearsal:" in line][0]


def rehearse(sb, path, *args):
    return oxa(sb, "restore", "--rehearse", f"--metrics-file={REHEARSE_PROM}", *args, path)


def crafted(sb, good, name, change_manifest=None, change_dump=None):
    import gzip
    out = []
    for n, d in members(sb.read_bytes(good)):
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


def with_sleep(dump):
    end = dump.index(b"\n\\.\n") + len(b"\n\\.\n")
    return dump[:end] + b"SELECT pg_sleep(120);\n" + dump[end:]


@pytest.fixture(scope="module")
def good(sb):
    sb.start_postgres()
    r = sb.oxa("install", timeout=1200)
    assert r.returncode == 0, r.stderr[-4000:]
    seed(sb, bulk_rows=2_000)
    sb.mkdir(PROM_DIR)
    path = f"{ARCHIVES}/oxa-backup-20270101-000000.tar.gz"
    r = oxa(sb, "backup", "--metrics-file", BACKUP_PROM, path)
    assert r.returncode == 0, r.stderr
    manifest = yaml.safe_load(dict(members(sb.read_bytes(path)))["manifest.yaml"])
    created = datetime.datetime.fromisoformat(str(manifest["created_at"])).timestamp()
    rows = sum(sum(t.values()) for t in manifest["postgres_rows"].values())
    return sb, path, int(created), rows


def test_rehearsal_metrics_through_the_node_exporter_and_status(good):
    sb, path, created, rows = good
    assert status_json(sb)["state"] == "missing"
    assert "Last rehearsal: unknown (no metrics file" in status_line(sb)

    before = time.time()
    r = rehearse(sb, path)
    assert r.returncode == 0, plain(r.stderr)
    got = scrape(sb, 9111)
    assert got[P + "last_result"] == 1
    attempt = got[P + "last_attempt_timestamp_seconds"]
    assert before - 1 <= attempt <= time.time()
    assert got[P + "last_success_timestamp_seconds"] == attempt
    assert got[P + "archive_created_timestamp_seconds"] == created
    assert got[P + "rows_compared"] == rows > 0
    assert got[P + "duration_seconds"] > 0
    assert got["oxa_ctl_backup_last_result"] == 1  # the backup's file beside it is untouched
    assert status_json(sb) == {
        "metrics_file": REHEARSE_PROM, "state": "read", "last_attempt": int(attempt),
        "last_success": int(attempt), "last_result": "success", "archive_created": created}
    assert re.search(r"Last rehearsal: .*, succeeded \(archive of .*\)", status_line(sb))

    # A count that differs: failed, the last success and its archive kept.
    def miscount(m):
        m["postgres_rows"][MAIN_DB]["public.event_log"] += 1
    bad = crafted(sb, path, "oxa-backup-20270101-010000", change_manifest=miscount)
    time.sleep(1.1)
    r = rehearse(sb, bad)
    assert r.returncode == 1, plain(r.stderr)
    failed = scrape(sb, 9112)
    assert failed[P + "last_result"] == 0
    assert failed[P + "last_attempt_timestamp_seconds"] > attempt
    assert failed[P + "last_success_timestamp_seconds"] == attempt
    assert failed[P + "archive_created_timestamp_seconds"] == created
    doc = status_json(sb)
    assert (doc["last_result"], doc["last_success"]) == ("failure", int(attempt))
    assert re.search(r"Last rehearsal: .*, failed; last success: ", status_line(sb))


def test_an_interrupted_rehearsal_is_a_failed_one(good):
    sb, path, created, _ = good
    assert rehearse(sb, path).returncode == 0
    success = samples(sb.read(REHEARSE_PROM))[P + "last_success_timestamp_seconds"]
    slow = crafted(sb, path, "oxa-backup-20270101-020000", change_dump=with_sleep)
    proc = spawn_oxa(sb, "restore", "--rehearse", f"--metrics-file={REHEARSE_PROM}", slow)
    try:
        pid = oxa_pid(proc)
        wait_for(lambda: sb.psql(
            "SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'SELECT pg_sleep%'"
        ).strip() == "1", "the load to reach its pg_sleep", 300)
        os.kill(pid, 15)
        proc.communicate(timeout=300)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 143
    got = samples(sb.read(REHEARSE_PROM))
    assert got[P + "last_result"] == 0
    assert got[P + "last_success_timestamp_seconds"] == success
    assert got[P + "archive_created_timestamp_seconds"] == created


def test_the_default_file_sits_beside_the_backups(good):
    sb, path, _, _ = good
    r = oxa(sb, "restore", "--rehearse", path)
    assert r.returncode == 0, plain(r.stderr)
    assert samples(sb.read(DEFAULT_REHEARSE_PROM))[P + "last_result"] == 1
    assert os.stat(sb.path(DEFAULT_REHEARSE_PROM)).st_mode & 0o777 == 0o644
