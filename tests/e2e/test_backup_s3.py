"""Backups to and restores from an S3 object store (Ceph's RADOS gateway in the
sandbox, which checks signatures): the round trip, --copy-to, verify-only by
an ordinary user, rotation in the store, and failures and interrupts that must
leave neither an object nor an unfinished upload."""
import contextlib
import os
import re
import secrets
import signal
import time

import pytest

from host.console_text import plain
from host.platform_data import seed
from host.sandbox import oxa_pid
from test_backup import (Archive, mutate, oxa, restorable, snapshot, spawn_oxa, staging_dirs,
                         wait_for)

WARN, OK = "[WARN]    ", "[OK]      "
METRICS = "/var/lib/e2e-s3/oxa_ctl_backup.prom"
STAMP = re.compile(r"oxa-backup-\d{8}-\d{6}\.tar\.gz")
CLEAR_WARNING = "The archive goes to the object store unencrypted"
HANG = 120


@pytest.fixture(scope="module")
def platform(sb, s3_store):
    sb.start_postgres()
    r = sb.oxa("install", timeout=1200)
    assert r.returncode == 0, r.stderr[-4000:]
    seed(sb, bulk_rows=5000)
    # Random text the gzip layers cannot shrink much: an archive of several
    # parts, so that a multipart upload is under way long enough to be hit.
    sb.mongo_put("content", "blobs",
                 [{"_id": i, "data": secrets.token_hex(512 * 1024)} for i in range(24)])
    s3_store.write_aws_files()
    sb.mkdir("/var/lib/e2e-s3")
    return sb


def objects(s3_store, bucket, prefix=""):
    return s3_store.list_objects(bucket, prefix, recursive=True)


def metrics_of(sb):
    out = {}
    for line in sb.read(METRICS).splitlines():
        if line and not line.startswith("#"):
            key, value = line.rsplit(" ", 1)
            out[key] = float(value)
    return out


def destination(kind, place):
    return f'oxa_ctl_backup_last_destination_ok{{kind="{kind}",place="{place}"}}'


@contextlib.contextmanager
def slow_loopback(sb, rate="16mbit"):
    """The sandbox's loopback (and with it every upload) limited to RATE."""
    sb.run(["tc", "qdisc", "add", "dev", "lo", "root", "tbf", "rate", rate, "burst", "256kb",
            "latency", "2s"]).check()
    try:
        yield
    finally:
        sb.run(["tc", "qdisc", "del", "dev", "lo", "root"])


def test_round_trip_through_the_store(platform, s3_store, s3_bucket):
    sb = platform
    state = snapshot(sb)
    r = oxa(sb, "backup", "--metrics-file", METRICS, f"s3://{s3_bucket}/daily/")
    assert r.returncode == 0, r.stderr
    log = plain(r.stderr)
    assert CLEAR_WARNING in log
    found = objects(s3_store, s3_bucket)
    assert len(found) == 1, found
    key = next(iter(found))
    assert key.startswith("daily/") and STAMP.fullmatch(key[len("daily/"):]), key
    assert s3_store.multipart_uploads(s3_bucket) == []
    assert found[key] > 8 << 20, "the archive should need several parts"
    assert f"{OK}Backup archive created: s3://{s3_bucket}/{key} (" in log
    archive = Archive(s3_store.get_object(s3_bucket, key))
    assert archive.manifest()["postgres_dbs"] == ["balo-oxa", "balo-oxa-vod"]
    assert staging_dirs(sb) == []
    m = metrics_of(sb)
    assert m["oxa_ctl_backup_last_result"] == 1
    assert m[destination("s3", s3_bucket)] == 1
    status = sb.oxa("status", "--metrics-file", METRICS)
    assert f"succeeded (to object store bucket {s3_bucket})" in plain(status.stderr)

    mutate(sb)
    r = oxa(sb, "restore", "--no-reset-authkeys", f"s3://{s3_bucket}/{key}")
    assert r.returncode == 0, r.stderr
    assert restorable(snapshot(sb)) == restorable(state)


def test_copy_to_writes_one_archive_to_both(platform, s3_store, s3_bucket):
    sb = platform
    path = "/var/backups/e2e-s3/copy/oxa-backup-20260102-030405.tar.gz"
    r = oxa(sb, "backup", "--no-mongo", "--metrics-file", METRICS, path, "--copy-to",
            f"s3://{s3_bucket}/host-a/")
    assert r.returncode == 0, r.stderr
    assert objects(s3_store, s3_bucket) == {
        "host-a/oxa-backup-20260102-030405.tar.gz": len(sb.read_bytes(path))}
    assert s3_store.get_object(s3_bucket, "host-a/oxa-backup-20260102-030405.tar.gz") == \
        sb.read_bytes(path)
    m = metrics_of(sb)
    assert m[destination("local", "/var/backups/e2e-s3/copy")] == 1
    assert m[destination("s3", s3_bucket)] == 1

    # A prefix only: the object takes the local name.
    r = oxa(sb, "backup", "--no-mongo", path, "--copy-to", f"s3://{s3_bucket}/x.tar.gz")
    assert r.returncode == 1
    assert "--copy-to names a prefix (end it with '/')" in r.stderr


def test_copy_to_that_fails_in_the_store_keeps_no_local_archive(platform, s3_store):
    sb = platform
    d = "/var/backups/e2e-s3/copy-fails"
    sb.write(f"{d}/oxa-backup-20260102-030405.tar.gz", b"older archive\n")
    r = oxa(sb, "backup", "--no-mongo", f"{d}/oxa-backup-20260102-030405.tar.gz", "--copy-to",
            "s3://no-such-bucket-e2e/p/")
    assert r.returncode == 1, r.stderr
    assert "NoSuchBucket" in r.stderr, r.stderr
    assert sorted(os.listdir(sb.path(d))) == ["oxa-backup-20260102-030405.tar.gz"]
    assert sb.read_bytes(f"{d}/oxa-backup-20260102-030405.tar.gz") == b"older archive\n"


def test_verify_only_by_an_ordinary_user_with_credentials(platform, s3_store, s3_bucket):
    sb = platform
    r = oxa(sb, "backup", "--no-mongo", f"s3://{s3_bucket}/v/")
    assert r.returncode == 0, r.stderr
    key = next(iter(objects(s3_store, s3_bucket)))
    user = "e2emonitor"
    if not sb.exists(f"/home/{user}"):
        sb.run(["useradd", "--create-home", user]).check()
    s3_store.write_aws_files(user=user)
    sb.clear_systemctl_calls()
    r = sb.run([sb.oxa_path, "restore", "--verify-only", f"s3://{s3_bucket}/{key}"], user=user)
    assert r.returncode == 0, r.stderr
    assert f"Archive verified: s3://{s3_bucket}/{key} (" in plain(r.stderr)
    assert sb.systemctl_calls() == []
    # Without credentials of its own the account is refused, and says so.
    r = sb.run([sb.oxa_path, "restore", "--verify-only", f"s3://{s3_bucket}/{key}"],
               user="nobody")
    assert r.returncode == 1
    assert r.stderr.startswith("archive verification failed: archive not accessible: ") or \
        "archive verification failed: archive not accessible: " in r.stderr, r.stderr


def test_restore_of_a_missing_object_changes_nothing(platform, s3_store, s3_bucket):
    sb = platform
    before = snapshot(sb)
    sb.clear_systemctl_calls()
    r = oxa(sb, "restore", f"s3://{s3_bucket}/none/oxa-backup-20200101-000000.tar.gz")
    assert r.returncode == 1
    assert "restore failed: archive not accessible: " in r.stderr, r.stderr
    assert snapshot(sb) == before
    assert sb.systemctl_calls() == []


def test_rotation_in_the_store_keeps_what_is_young_or_not_an_archive(platform, s3_store,
                                                                    s3_bucket):
    sb = platform
    now = time.time()
    old = time.strftime("%Y%m%d-%H%M%S", time.localtime(now - 10 * 86400))
    young = time.strftime("%Y%m%d-%H%M%S", time.localtime(now - 2 * 86400))
    planted = {
        f"p/oxa-backup-{old}.tar.gz": False,          # removed
        f"p/oxa-backup-{old}.tar.gz.age": False,      # removed
        f"p/oxa-backup-{young}.tar.gz": True,
        "p/oxa-backup-mine.tar.gz": True,              # no time stamp
        f"p/oxa-backup-{old}.tar.gz.part": True,       # not the pattern
        "p/notes.txt": True,
        f"p/below/oxa-backup-{old}.tar.gz": True,     # not directly in the prefix
        f"other/oxa-backup-{old}.tar.gz": True,
    }
    for key in planted:
        s3_store.put_object(s3_bucket, key, b"x")
    r = oxa(sb, "backup", "--no-postgres", "--no-mongo", "--keep-days=7", f"s3://{s3_bucket}/p/")
    assert r.returncode == 0, r.stderr
    left = objects(s3_store, s3_bucket)
    for key, kept in planted.items():
        assert (key in left) == kept, (key, left)
    new = [k for k in left if k not in planted]
    assert len(new) == 1 and STAMP.fullmatch(new[0][2:]), left
    assert f"Rotated 2 old backup(s) older than 7 days" in plain(r.stderr)


def assert_nothing_left(sb, s3_store, bucket, before):
    assert objects(s3_store, bucket) == before
    assert s3_store.multipart_uploads(bucket) == []
    assert staging_dirs(sb) == []
    assert metrics_of(sb)["oxa_ctl_backup_last_result"] == 0
    assert metrics_of(sb)[destination("s3", bucket)] == 0


@pytest.mark.parametrize("fault", ["wrong-secret", "missing-bucket", "full-store", "refused"])
def test_a_store_that_refuses_leaves_no_object(platform, s3_store, s3_bucket, fault):
    sb = platform
    bucket, env = s3_bucket, None
    if fault == "wrong-secret":
        creds = s3_store.wrong_secret()
        env = s3_store.env(credentials=creds)
    elif fault == "missing-bucket":
        bucket = s3_bucket + "-none"
    elif fault == "refused":
        env = {"AWS_ENDPOINT_URL": "http://127.0.0.1:7481"}
    try:
        if fault == "full-store":
            s3_store.fill(max_bytes=1 << 20)
        r = oxa(sb, "backup", "--metrics-file", METRICS, f"s3://{bucket}/f/", env=env)
    finally:
        if fault == "full-store":
            s3_store.reset_quota()
    assert r.returncode == 1, r.stderr
    last = r.stderr.rstrip("\n").splitlines()[-1]
    assert last.startswith("backup failed: "), r.stderr
    assert {"wrong-secret": "SignatureDoesNotMatch", "missing-bucket": "NoSuchBucket",
            "full-store": "QuotaExceeded", "refused": "127.0.0.1:7481"}[fault] in r.stderr
    assert creds_never_shown(r.stderr, s3_store)
    if fault != "missing-bucket":
        assert_nothing_left(sb, s3_store, s3_bucket, {})


def creds_never_shown(text, s3_store):
    return s3_store.credentials.secret_key not in text


@pytest.mark.parametrize("sig,status", [(signal.SIGINT, 130), (signal.SIGTERM, 143),
                                        (signal.SIGHUP, 129), ("gateway", 1)])
def test_interrupt_or_dead_gateway_mid_upload_leaves_no_object(platform, s3_store, s3_bucket,
                                                               sig, status):
    sb = platform
    with slow_loopback(sb):
        proc = spawn_oxa(sb, "backup", "--metrics-file", METRICS, f"s3://{s3_bucket}/i/")
        try:
            pid = oxa_pid(proc)
            wait_for(lambda: s3_store.multipart_uploads(s3_bucket), "the upload to start", HANG)
            if sig == "gateway":
                s3_store.kill_gateway()
            else:
                os.kill(pid, sig)
            out, err = proc.communicate(timeout=HANG)
        finally:
            if proc.poll() is None:
                # A run that hangs fails the test instead of stalling the suite.
                with contextlib.suppress(OSError):
                    os.kill(pid, signal.SIGKILL)
                proc.kill()
            if sig == "gateway":
                s3_store.start_gateway()
    log = plain(err.decode())
    assert proc.returncode == status, log
    if sig == "gateway":
        # The store is back: the abort the run could not send is left for
        # the operator, with the command that sends it.
        for key, upload in s3_store.multipart_uploads(s3_bucket):
            assert upload in log, log
            s3_store.s3cmd("abortmp", f"s3://{s3_bucket}/{key}", upload)
    assert_nothing_left(sb, s3_store, s3_bucket, {})
