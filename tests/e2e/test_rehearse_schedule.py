"""The rehearsal's schedule under Debian's real cron daemon: the place and the
identity file reach the program unchanged, a due line rehearses the newest
archive and logs it, and what a scheduled run would refuse is refused when it
is installed, writing nothing. Real PostgreSQL 15, fake MongoDB tools."""
import json
import re

import pytest

from host.backup_scenario import oxa as run_oxa
from host.console_text import plain
from host.platform_data import seed
from test_backup_schedule import ARGV_RECORD, STAND_IN, cron_daemon, oxa, wait_for

CRON_FILE = "/etc/cron.d/oxa_ctl-rehearse"
CRON_LOG = "/var/log/oxa_ctl-rehearse.log"
BACKUP_CRON_FILE = "/etc/cron.d/oxa_ctl-backup"


@pytest.fixture(scope="module")
def platform(sb):
    sb.start_postgres()
    r = sb.oxa("install", timeout=1200)
    assert r.returncode == 0, r.stderr[-4000:]
    seed(sb, bulk_rows=300)
    return sb


def install(sb, *args):
    r = oxa(sb, "restore", "--rehearse", "--latest", "--install-cron", *args)
    assert r.returncode == 0, r.stderr
    return sb.read(CRON_FILE).splitlines()[-1]


def keygen(sb, path):
    sb.run(["age-keygen", "-o", path]).check()


def test_place_and_identity_reach_the_program_unchanged(platform):
    sb = platform
    place = "/var/backups/re hearse/50%\\%d $HOME `id` it's"
    identity = "/root/key 'x'%.txt"
    metrics = "/srv/prom 'x'%/oxa_ctl_rehearse.prom"
    sb.mkdir(place)
    sb.mkdir("/srv/prom 'x'%")
    keygen(sb, identity)
    line = install(sb, "--schedule", "@reboot", "--no-mongo", "--identity", identity,
                   "--metrics-file", metrics, place)
    assert line.startswith("@reboot root test -x ")
    assert line.endswith(f" >> {CRON_LOG} 2>&1")
    # The key file's path only, never the secret it holds.
    assert "AGE-SECRET-KEY" not in sb.read(CRON_FILE)
    if sb.exists(ARGV_RECORD):
        sb.remove(ARGV_RECORD)
    sb.write(sb.oxa_path, STAND_IN, mode=0o755)
    with cron_daemon(sb):
        wait_for(lambda: sb.exists(ARGV_RECORD) and sb.read(ARGV_RECORD), "the scheduled command")
    assert json.loads(sb.read(ARGV_RECORD)) == [
        "restore", "--rehearse", "--latest", place, "--no-mongo", f"--identity={identity}",
        f"--metrics-file={metrics}"]
    sb.install_oxa()


def test_due_rehearsal_proves_the_newest_archive(platform):
    sb = platform
    d = "/var/backups/e2e-sched-rehearse"
    r = run_oxa(sb, "backup", "--no-mongo", f"{d}/")
    assert r.returncode == 0, r.stderr
    line = install(sb, "--no-mongo", d)
    assert line.startswith("30 5 * * * root ")
    if sb.exists(CRON_LOG):
        sb.remove(CRON_LOG)
    with cron_daemon(sb, at="2026-08-03 05:29:58"):
        wait_for(lambda: sb.exists(CRON_LOG) and re.search(
            r"Rehearsal passed|rehearsal failed", sb.read(CRON_LOG)), "the rehearsal", timeout=120)
    log = plain(sb.read(CRON_LOG))
    assert "Rehearsal passed" in log, log
    assert re.search(rf"Newest archive: {d}/oxa-backup-\d{{8}}-\d{{6}}\.tar\.gz", log), log


@pytest.mark.parametrize("args,message", [
    (("--schedule", "0 3 * * *\n* * * * * root id",), "control characters"),
    (("--schedule", "61 3 * * *"), "bad minute field"),
    (("--identity", "/root/no-such.key"), "no-such.key"),
    (("--no-postgres", "--no-mongo"), "nothing to rehearse"),
    (("/var/backups/line\nbreak",), "must not contain control characters"),
    (("--metrics-file", "/no/such/dir/r.prom"), "directory /no/such/dir does not exist"),
], ids=["line-feed", "bad-minute", "missing-identity", "nothing", "control-in-place",
        "metrics-dir-missing"])
def test_refused_schedule_writes_nothing(platform, args, message):
    sb = platform
    if sb.exists(CRON_FILE):
        sb.remove(CRON_FILE)
    r = oxa(sb, "restore", "--rehearse", "--latest", "--install-cron", *args)
    assert r.returncode == 1 and message in r.stderr, r.stderr
    assert not sb.exists(CRON_FILE)


def test_install_needs_latest_and_rehearse_and_uninstall_removes_only_its_file(platform):
    sb = platform
    r = oxa(sb, "restore", "--rehearse", "--install-cron", "/var/backups/x.tar.gz")
    assert r.returncode == 1 and "add --latest" in r.stderr, r.stderr
    r = oxa(sb, "restore", "--install-cron", "/var/backups")
    assert r.returncode == 1 and "with --rehearse --latest" in r.stderr, r.stderr
    assert not sb.exists(CRON_FILE)
    # Before the first backup: installed, with a warning that it fails until then.
    r = oxa(sb, "restore", "--rehearse", "--latest", "--install-cron", "/var/backups/empty/")
    assert r.returncode == 0, r.stderr
    assert "fails until there is one" in r.stderr
    sb.write(BACKUP_CRON_FILE, "# the backup's\n", mode=0o644)
    r = oxa(sb, "restore", "--rehearse", "--uninstall-cron")
    assert r.returncode == 0, r.stderr
    assert not sb.exists(CRON_FILE) and sb.exists(BACKUP_CRON_FILE)
    r = oxa(sb, "restore", "--rehearse", "--uninstall-cron")
    assert r.returncode == 0 and "does not exist" in r.stderr, r.stderr
    sb.remove(BACKUP_CRON_FILE)
