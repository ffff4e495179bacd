"""`restore --rehearse --latest` proves the newest archive of a directory or
an object-store prefix, picked by the time stamp in its name (plain or age
encrypted); a place without one is a clear error that rehearses nothing."""
import re

import pytest

from host.backup_scenario import oxa, side_databases
from host.console_text import plain
from host.platform_data import seed

KEY = "/root/oxa-rehearse.key"
DIR = "/var/backups/e2e-latest"
# What an older run or a hand-made copy left: never picked over the newest.
DECOYS = ("oxa-backup-20000101-000000.tar.gz", "oxa-backup-20000102-000000.tar.gz.age",
          "oxa-backup-manual.tar.gz")


@pytest.fixture(scope="module")
def platform(sb, s3_store):
    sb.start_postgres()
    r = sb.oxa("install", timeout=1200)
    assert r.returncode == 0, r.stderr[-4000:]
    seed(sb, bulk_rows=500)
    s3_store.write_aws_files()
    return sb


@pytest.fixture(scope="module")
def recipient(platform):
    r = platform.run(["age-keygen", "-o", KEY]).check()
    return re.search(r"(age1[0-9a-z]+)", r.stderr)[1]


def newest_line(log):
    return re.search(r"Newest archive: (\S+)", log)[1]


def test_latest_in_a_directory(platform):
    sb = platform
    for name in DECOYS:
        sb.write(f"{DIR}/{name}", "not an archive\n", mode=0o600)
    r = oxa(sb, "backup", f"{DIR}/")
    assert r.returncode == 0, r.stderr
    made = sorted(n for n in sb.run(["ls", DIR]).check().stdout.split() if n not in DECOYS)
    assert len(made) == 1
    for place in (DIR, f"{DIR}/"):
        r = oxa(sb, "restore", "--rehearse", "--latest", "--no-mongo", place)
        log = plain(r.stderr)
        assert r.returncode == 0, log
        assert newest_line(log) == f"{DIR}/{made[0]}"
        assert "Rehearsal passed" in log
    assert side_databases(sb) == []


def test_planted_names_are_skipped(platform):
    """A shared directory: names another account planted, newer than the real
    archive, are neither loaded as root nor hide it."""
    sb = platform
    shared = "/var/backups/e2e-latest-shared"
    sb.run(["mkdir", "-m", "1777", "-p", shared]).check()
    r = oxa(sb, "backup", f"{shared}/")
    assert r.returncode == 0, r.stderr
    real = sb.run(["ls", shared]).check().stdout.split()[0]
    sb.write(f"{shared}/oxa-backup-29990101-000000.tar.gz", "planted\n", mode=0o644)
    sb.run(["chown", "nobody", f"{shared}/oxa-backup-29990101-000000.tar.gz"]).check()
    sb.run(["mkdir", f"{shared}/oxa-backup-29990102-000000.tar.gz"]).check()
    r = oxa(sb, "restore", "--rehearse", "--latest", "--no-mongo", shared)
    log = plain(r.stderr)
    assert r.returncode == 0, log
    assert newest_line(log) == f"{shared}/{real}"
    assert "skipping" in log


def test_latest_in_the_store_encrypted(platform, s3_store, s3_bucket, recipient):
    sb = platform
    for name in DECOYS:
        s3_store.put_object(s3_bucket, f"p/{name}", b"not an archive\n")
    # An archive below the prefix is not at it.
    s3_store.put_object(s3_bucket, "p/deeper/oxa-backup-29991231-000000.tar.gz", b"x")
    r = oxa(sb, "backup", "--encrypt-to", recipient, f"s3://{s3_bucket}/p/")
    assert r.returncode == 0, r.stderr
    made = [k for k in s3_store.list_objects(s3_bucket, "p/")
            if k.startswith("p/oxa-backup-2") and k.endswith(".age") and k[2:] not in DECOYS]
    assert len(made) == 1, made
    r = oxa(sb, "restore", "--rehearse", "--latest", "--identity", KEY, f"s3://{s3_bucket}/p/")
    log = plain(r.stderr)
    assert r.returncode == 0, log
    assert newest_line(log) == f"s3://{s3_bucket}/{made[0]}"
    assert "Rehearsal passed" in log
    assert side_databases(sb) == []


@pytest.mark.parametrize("where", ["empty-dir", "empty-prefix"])
def test_a_place_without_archives_is_an_error(platform, s3_store, s3_bucket, where):
    sb = platform
    if where == "empty-dir":
        place = "/var/backups/e2e-none"
        sb.write(f"{place}/oxa-backup-manual.tar.gz", "x", mode=0o600)
    else:
        place = f"s3://{s3_bucket}/none/"
    r = oxa(sb, "restore", "--rehearse", "--latest", place)
    assert r.returncode == 1
    assert "no backup archive" in r.stderr and "run a backup there first" in r.stderr, r.stderr
    assert "Rehearsing a restore" not in r.stderr


def test_latest_needs_rehearse(platform):
    r = oxa(platform, "restore", "--latest", DIR)
    assert r.returncode == 1 and "use it with --rehearse" in r.stderr, r.stderr
