"""The object store of the end-to-end suite itself: a real gateway that checks
what a client sends, as the scenarios of backups to object storage rely on.
A store that took any signature, listed no unfinished upload or ignored its
quota would let those scenarios pass on a broken product."""
import os
import re
import signal
import time

import pytest

from host.s3_store import S3Store, unique_bucket

OLD = "oxa-backup-20200101-000000.tar.gz"


def test_store_takes_its_credentials_and_refuses_any_other(s3_store, s3_bucket):
    s3_store.put_object(s3_bucket, f"p/{OLD}", b"old archive")
    assert s3_store.get_object(s3_bucket, f"p/{OLD}") == b"old archive"
    assert s3_store.signed_status(f"/{s3_bucket}/p/{OLD}") == "200"

    wrong = s3_store.wrong_secret()
    assert wrong.access_key == s3_store.credentials.access_key
    assert s3_store.signed_status(f"/{s3_bucket}/p/{OLD}", credentials=wrong) == "403"
    refused = s3_store.s3cmd("ls", f"s3://{s3_bucket}", credentials=wrong)
    assert refused.returncode != 0 and "SignatureDoesNotMatch" in refused.stderr, refused
    # Anonymous: the bucket is not open to the world.
    assert s3_store.curl_status(f"{s3_store.http.url}/{s3_bucket}/p/{OLD}") == "403"
    # Another user's keys are valid but do not reach this user's bucket.
    other = s3_store.create_user(f"other-{os.getpid()}")
    assert s3_store.signed_status(f"/{s3_bucket}/p/{OLD}", credentials=other) == "403"


def test_listing_sees_prefixes_and_unfinished_uploads(s3_store, s3_bucket):
    for key in (f"p/{OLD}", "p/notes.txt", "p/sub/oxa-backup-20200102-000000.tar.gz",
                "q/other"):
        s3_store.put_object(s3_bucket, key, key.encode())
    assert s3_store.list_objects(s3_bucket, "p/", recursive=False) == \
        {f"p/{OLD}": len(f"p/{OLD}"), "p/notes.txt": 11}
    assert set(s3_store.list_objects(s3_bucket, "p/")) == \
        {f"p/{OLD}", "p/notes.txt", "p/sub/oxa-backup-20200102-000000.tar.gz"}

    assert s3_store.multipart_uploads(s3_bucket) == []
    s3_store.start_multipart_upload(s3_bucket, "p/half.tar.gz")
    [(key, upload_id)] = s3_store.multipart_uploads(s3_bucket)
    assert key == "p/half.tar.gz" and upload_id
    assert "p/half.tar.gz" not in s3_store.list_objects(s3_bucket)

    s3_store.delete_object(s3_bucket, "q/other")
    assert "q/other" not in s3_store.list_objects(s3_bucket)
    s3_store.remove_bucket(s3_bucket)
    assert not s3_store.bucket_exists(s3_bucket)
    missing = s3_store.s3cmd("ls", f"s3://{s3_bucket}")
    assert missing.returncode != 0 and "NoSuchBucket" in missing.stderr, missing


def test_https_verifies_with_the_test_ca_and_refuses_a_self_signed_certificate(
        s3_store, s3_bucket):
    assert s3_store.curl_status(s3_store.https.url) == "200"
    assert s3_store.signed_status(f"/{s3_bucket}/", endpoint=s3_store.https) == "200"
    s3_store.put_object(s3_bucket, "over-tls", b"x")
    assert "over-tls" in s3_store.list_objects(s3_bucket)
    assert s3_store.s3cmd("ls", f"s3://{s3_bucket}", endpoint=s3_store.https).returncode == 0

    untrusted = s3_store.untrusted_endpoint()
    refused = s3_store.sb.run(["curl", "-sS", "-o", "/dev/null", "--max-time", "30",
                               untrusted.url])
    assert refused.returncode == 60, refused  # the peer's certificate cannot be verified
    # The same gateway data behind it: only the certificate differs.
    assert s3_store.curl_status(untrusted.url, insecure=True) == "200"


def test_a_full_store_refuses_uploads_until_reset(s3_store, s3_bucket):
    s3_store.fill()
    try:
        refused = s3_store.s3cmd("put", "--disable-multipart", "/etc/hostname",
                                 f"s3://{s3_bucket}/big")
        assert refused.returncode != 0 and "QuotaExceeded" in refused.stderr, refused
        assert s3_store.list_objects(s3_bucket) == {}
    finally:
        s3_store.reset_quota()
    s3_store.put_object(s3_bucket, "big", b"y" * 4096)
    assert s3_store.list_objects(s3_bucket) == {"big": 4096}


def test_a_killed_gateway_restarts_with_its_objects(s3_store, s3_bucket):
    s3_store.put_object(s3_bucket, OLD, b"kept")
    before = s3_store.gateway_pid()
    s3_store.kill_gateway()
    assert s3_store.gateway_pid() is None
    assert s3_store.curl_status(s3_store.http.url) == "000"  # connection refused
    s3_store.start_gateway()
    assert s3_store.gateway_pid() not in (None, before)
    assert s3_store.get_object(s3_bucket, OLD) == b"kept"
    # The dead gateway's leftovers in the cluster must not stall what follows
    # (they did: 10 s per try on every bucket change, until the OSD forgot it).
    t0 = time.monotonic()
    bucket = s3_store.create_bucket(unique_bucket("after-restart"))
    s3_store.put_object(bucket, OLD, b"new")
    s3_store.remove_bucket(bucket)
    assert time.monotonic() - t0 < 8


def test_a_second_host_reaches_the_store_over_the_wire(s3_store, s3_bucket, make_sandbox):
    host_b = make_sandbox()
    http, https = s3_store.link(host_b)
    s3_store.put_object(s3_bucket, OLD, b"from A")
    assert s3_store.signed_status(f"/{s3_bucket}/{OLD}", endpoint=http, sb=host_b) == "200"
    assert s3_store.signed_status(f"/{s3_bucket}/{OLD}", endpoint=https, sb=host_b) == "200"
    # What the product reads on B: root's shared AWS files for that endpoint.
    creds, config = s3_store.write_aws_files(sb=host_b, endpoint=http)
    assert f"endpoint_url = {http.url}\n" in host_b.read(config)
    assert oct(os.stat(host_b.path(creds)).st_mode & 0o777) == "0o600"


def _processes_of(sb):
    ns = sb.mnt_ns
    found = []
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and os.readlink(f"/proc/{entry}/ns/mnt") == ns:
                with open(f"/proc/{entry}/comm") as f:
                    found.append(f.read().strip())
        except OSError:
            pass
    return found


def test_bluestore_store_works_and_closing_gives_everything_back(make_sandbox):
    box = make_sandbox()
    store = S3Store(box, objectstore="bluestore")
    with store:
        bucket = store.create_bucket(unique_bucket("bluestore"))
        data = os.urandom(6 * 1024 * 1024)
        store.put_object(bucket, OLD, data)
        assert store.get_object(bucket, OLD) == data
        assert set(store.rss_kib()) == {"mon.a", "osd.0", "client.rgw.a"}
        assert {"ceph-mon", "ceph-osd", "radosgw"} <= set(_processes_of(box))
    left = [c for c in _processes_of(box) if c.startswith(("ceph", "radosgw"))]
    assert left == []
    assert store.rss_kib() == {}


def test_start_up_time_and_memory(s3_store, s3_bucket, record_property):
    """Not a bound: the figures for the README, under whatever load runs beside."""
    rss = s3_store.rss_kib()
    record_property("start_s", round(s3_store.started_in, 2))
    record_property("rss_mib", {k: v // 1024 for k, v in rss.items()})
    print(f"store started in {s3_store.started_in:.2f} s; RSS MiB "
          + ", ".join(f"{k} {v // 1024}" for k, v in rss.items()))
    assert s3_store.started_in > 0 and rss


def test_a_store_that_cannot_start_says_why_and_leaves_nothing_running(make_sandbox):
    box = make_sandbox()
    # Something else holds the gateway's port.
    squatter = box.spawn(["python3", "-c", "import socket,time; s=socket.socket(); "
                          "s.bind(('127.0.0.1', 7480)); s.listen(); time.sleep(600)"])
    box.wait_port(7480)
    store = S3Store(box)
    t0 = time.monotonic()
    with pytest.raises(Exception) as failed:
        store.start()
    message = str(failed.value)
    assert "client.rgw.a" in message and "client.rgw.a.log" in message, message
    assert re.search(r"(?i)address already in use|bind", message), message
    assert time.monotonic() - t0 < 20  # not the half minute the gateway takes to exit
    assert [c for c in _processes_of(box) if c.startswith(("ceph", "radosgw"))] == []
    os.killpg(squatter.pid, signal.SIGKILL)  # nsenter and the listener it forked
    squatter.communicate()
