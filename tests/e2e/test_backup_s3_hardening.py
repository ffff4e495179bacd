"""Backups to the object store as an unlucky operator meets them: an interrupt
after the archive was announced, a log reader that goes away."""
import contextlib
import os
import re
import secrets
import signal
import time

import pytest

from host.backup_scenario import oxa, spawn_oxa, staging_dirs, wait_for
from host.console_text import plain
from host.platform_data import seed
from host.sandbox import oxa_pid

STAMP = re.compile(r"oxa-backup-\d{8}-\d{6}\.tar\.gz")
HANG = 120


@pytest.fixture(scope="module")
def platform(sb, s3_store):
    sb.start_postgres()
    r = sb.oxa("install", timeout=1200)
    assert r.returncode == 0, r.stderr[-4000:]
    seed(sb, bulk_rows=200)
    # Random text the gzip layers cannot shrink much: an archive of several
    # parts, so that a multipart upload is under way long enough to be hit.
    sb.mongo_put("content", "blobs",
                 [{"_id": i, "data": secrets.token_hex(512 * 1024)} for i in range(24)])
    s3_store.write_aws_files()
    return sb


def plant_old_archives(sb, s3_store, bucket, prefix, count):
    """COUNT archives ten days old under PREFIX, in one s3cmd run."""
    local = f"{s3_store.dir}/tmp/old-{bucket}"
    sb.mkdir(local)
    start = time.time() - 10 * 86400
    for i in range(count):
        stamp = time.strftime("%Y%m%d-%H%M%S", time.localtime(start - i))
        sb.write(f"{local}/oxa-backup-{stamp}.tar.gz", b"x")
    r = s3_store.s3cmd("put", "--recursive", "--disable-multipart", f"{local}/",
                       f"s3://{bucket}/{prefix}")
    assert r.returncode == 0, r
    sb.run(["rm", "-rf", local]).check()


@pytest.mark.parametrize("sig,status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_an_interrupt_during_rotation_keeps_the_archive_it_announced(platform, s3_store,
                                                                    s3_bucket, sig, status):
    sb = platform
    plant_old_archives(sb, s3_store, s3_bucket, "r/", 300)
    before = set(s3_store.list_objects(s3_bucket, "r/"))
    sb.mkdir("/var/lib/e2e-s3h")
    metrics = f"/var/lib/e2e-s3h/{sig}.prom"
    proc = spawn_oxa(sb, "backup", "--no-postgres", "--no-mongo", "--keep-days=7",
                     "--metrics-file", metrics, f"s3://{s3_bucket}/r/")
    lines = []
    try:
        pid = oxa_pid(proc)
        for raw in proc.stderr:
            lines.append(plain(raw.decode()))
            if "Rotated old backup:" in lines[-1]:
                os.kill(pid, sig)
                break
        rest = proc.communicate(timeout=HANG)[1]
    finally:
        if proc.poll() is None:
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGKILL)
            proc.kill()
    log = "".join(lines) + plain(rest.decode())
    assert proc.returncode == status, log
    created = re.search(r"Backup archive created: s3://[^/]+/(r/\S+)", log)
    assert created, log
    assert created.group(1) not in before
    # The run said the archive exists: it still does, whole.
    left = s3_store.list_objects(s3_bucket, "r/")
    assert created.group(1) in left, log
    assert "The archive was complete before the interrupt and is kept" in log
    # Monitoring says so too.
    prom = sb.read(metrics)
    assert "oxa_ctl_backup_last_result 1\n" in prom, prom
    assert f'kind="s3",place="{s3_bucket}"}} 1' in prom, prom
    assert s3_store.multipart_uploads(s3_bucket) == []
    assert staging_dirs(sb) == []


@pytest.mark.parametrize("streams", ["head", "closed"])
def test_a_log_reader_that_goes_away_or_closed_streams_leave_a_whole_archive(
        platform, s3_store, s3_bucket, streams):
    sb = platform
    run = {"head": '"$0" backup s3://{b}/h/ 2>&1 | head -1',
           "closed": '"$0" backup s3://{b}/h/ <&- >&- 2>&-; echo $? >/tmp/e2e-closed-status'}
    sb.run(["sh", "-c", run[streams].format(b=s3_bucket), sb.oxa_path], timeout=HANG)
    wait_for(lambda: sb.run(["pgrep", "-x", "oxa_ctl"]).returncode != 0, "oxa_ctl to end", HANG)
    if streams == "closed":
        assert sb.read("/tmp/e2e-closed-status").strip() == "0"
    # Whatever the run did after its reader left, the store holds a whole
    # archive or none, and no upload is left open.
    left = s3_store.list_objects(s3_bucket, "h/")
    assert s3_store.multipart_uploads(s3_bucket) == []
    assert staging_dirs(sb) == []
    assert len(left) <= 1 and all(STAMP.fullmatch(k[2:]) for k in left), left
    if streams == "closed":
        assert len(left) == 1
    for key in left:
        r = oxa(sb, "restore", "--verify-only", f"s3://{s3_bucket}/{key}")
        assert r.returncode == 0, r.stderr


def environments_seen(root_pid, until):
    """{(pid, uid, command): environment} of ROOT_PID's descendants while UNTIL() is false."""
    seen = {}
    while not until():
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                if int(fields[1]) not in ({root_pid} | {p for p, _, _ in seen}):
                    continue
                uid = os.stat(f"/proc/{pid}").st_uid
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    cmd = f.read().split(b"\0")[0].decode(errors="replace")
                with open(f"/proc/{pid}/environ", "rb") as f:
                    env = f.read()
            except (OSError, IndexError):
                continue
            seen[(int(pid), uid, cmd)] = env
        time.sleep(0.005)
    return seen


def test_the_stores_secrets_never_reach_the_children(platform, s3_store, s3_bucket):
    """The dumps run as the database's account, which may read its own
    processes' environment: the store's secret must not be there."""
    sb = platform
    r = sb.run(["age-keygen", "-o", "/root/e2e-env.key"]).check()
    recipient = re.search(r"(age1[0-9a-z]+)", r.stderr)[1]
    sb.install_oxa()
    proc = sb.spawn(["sh", "-c", 'umask 022 && exec "$0" "$@"', sb.oxa_path, "backup",
                     "--encrypt-to", recipient, f"s3://{s3_bucket}/e/"], env=s3_store.env())
    try:
        pid = oxa_pid(proc)
        seen = environments_seen(pid, lambda: proc.poll() is not None)
        out, err = proc.communicate(timeout=HANG)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 0, err.decode()[-3000:]
    commands = {cmd.rsplit("/", 1)[-1] for _, _, cmd in seen}
    assert commands & {"su", "pg_dump", "age"}, commands
    secret = s3_store.credentials.secret_key.encode()
    holders = [(uid, cmd) for (_, uid, cmd), environment in seen.items() if secret in environment]
    assert holders == []


@contextlib.contextmanager
def slow_loopback(sb, rate="16mbit"):
    sb.run(["tc", "qdisc", "add", "dev", "lo", "root", "tbf", "rate", rate, "burst", "256kb",
            "latency", "2s"]).check()
    try:
        yield
    finally:
        sb.run(["tc", "qdisc", "del", "dev", "lo", "root"])


def test_after_a_killed_upload_the_next_rotation_keeps_young_uploads_and_succeeds(
        platform, s3_store, s3_bucket):
    """A run killed outright cannot abort its upload; the next one must not
    abort an upload that may still be another run's, nor fail over it."""
    sb = platform
    with slow_loopback(sb):
        proc = spawn_oxa(sb, "backup", f"s3://{s3_bucket}/k/")
        try:
            pid = oxa_pid(proc)
            wait_for(lambda: s3_store.multipart_uploads(s3_bucket), "the upload to start", HANG)
            os.kill(pid, signal.SIGKILL)
            proc.communicate(timeout=HANG)
        finally:
            if proc.poll() is None:
                proc.kill()
    orphans = s3_store.multipart_uploads(s3_bucket)
    assert len(orphans) == 1
    r = oxa(sb, "backup", "--no-mongo", "--keep-days=7", f"s3://{s3_bucket}/k/")
    assert r.returncode == 0, r.stderr
    assert "Rotation had errors" not in r.stderr, r.stderr
    assert s3_store.multipart_uploads(s3_bucket) == orphans
    for key, upload in orphans:
        s3_store.s3cmd("abortmp", f"s3://{s3_bucket}/{key}", upload)


def test_copy_to_with_a_local_disk_that_fills_keeps_no_lone_object(platform, s3_store, s3_bucket):
    sb = platform
    # Room for more than one part: the upload is under way when the disk fills.
    sb.mkdir("/mnt/e2e-small")
    sb.run(["mount", "-t", "tmpfs", "-o", "size=10m", "tmpfs", "/mnt/e2e-small"]).check()
    try:
        r = oxa(sb, "backup", "/mnt/e2e-small/", "--copy-to", f"s3://{s3_bucket}/c/")
        local = sb.run(["ls", "-A", "/mnt/e2e-small"]).check().stdout.split()
    finally:
        sb.run(["umount", "/mnt/e2e-small"])
    log = plain(r.stderr)
    assert r.returncode == 1, log
    assert "No space left on device" in log, log
    assert local == []
    assert s3_store.list_objects(s3_bucket, "c/") == {}
    assert s3_store.multipart_uploads(s3_bucket) == []
    assert "Backup archive created" not in log


@pytest.mark.parametrize("sig,status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_an_interrupt_while_the_last_parts_are_in_flight_ends_the_run(platform, s3_store,
                                                                      s3_bucket, sig, status):
    """Packing outruns a slow link: the run waits for its parts in flight
    when the interrupt comes, and must still end, aborting the upload."""
    sb = platform
    with slow_loopback(sb, rate="8mbit"):
        proc = spawn_oxa(sb, "backup", "--no-postgres", f"s3://{s3_bucket}/w/")
        try:
            pid = oxa_pid(proc)
            wait_for(lambda: s3_store.multipart_uploads(s3_bucket), "the upload to start", HANG)
            time.sleep(3)
            os.kill(pid, sig)
            err = proc.communicate(timeout=HANG)[1]
        finally:
            if proc.poll() is None:
                with contextlib.suppress(OSError):
                    os.kill(pid, signal.SIGKILL)
                proc.kill()
    assert proc.returncode == status, plain(err.decode())
    assert s3_store.list_objects(s3_bucket, "w/") == {}
    assert s3_store.multipart_uploads(s3_bucket) == []
