"""Backups to the object store as an unlucky operator meets them: an interrupt
after the archive was announced, a log reader that goes away."""
import contextlib
import os
import re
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
    proc = spawn_oxa(sb, "backup", "--no-postgres", "--no-mongo", "--keep-days=7",
                     f"s3://{s3_bucket}/r/")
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
    assert s3_store.multipart_uploads(s3_bucket) == []
    assert staging_dirs(sb) == []


def test_a_log_reader_that_goes_away_leaves_no_upload(platform, s3_store, s3_bucket):
    sb = platform
    r = sb.run(["sh", "-c", f'"$0" backup s3://{s3_bucket}/h/ 2>&1 | head -1; '
                'echo "status=${PIPESTATUS:-?}"', sb.oxa_path])
    # Whatever the run did after its reader left, the store holds a whole
    # archive or none, and no upload is left open.
    wait_for(lambda: sb.run(["pgrep", "-x", "oxa_ctl"]).returncode != 0, "oxa_ctl to end", HANG)
    left = s3_store.list_objects(s3_bucket, "h/")
    assert s3_store.multipart_uploads(s3_bucket) == []
    assert all(STAMP.fullmatch(k[2:]) for k in left), left
    assert staging_dirs(sb) == []
