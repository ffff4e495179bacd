"""Backups to and restores from the object store over HTTPS: the gateway's
certificate signed by the harness's test CA (which the sandbox's CA store
trusts) works; one the CA did not sign is refused before anything is sent or
changed; and an https:// endpoint never falls back to plain HTTP."""
import re

import pytest

from host.argv_watch import ArgvWatch
from host.console_text import plain
from host.platform_data import seed
from host.s3_store import HTTP_PORT, STORE_DIR, Endpoint
from host.backup_scenario import mutate, oxa, restorable, snapshot, staging_dirs
from test_backup_s3 import METRICS, destination, metrics_of, objects, slow_loopback


@pytest.fixture(scope="module")
def platform(sb, s3_store):
    sb.start_postgres()
    r = sb.oxa("install", timeout=1200)
    assert r.returncode == 0, r.stderr[-4000:]
    seed(sb, bulk_rows=5000)
    # Root's shared AWS files name the HTTPS endpoint, as an operator's would.
    s3_store.write_aws_files(endpoint=s3_store.https)
    sb.mkdir("/var/lib/e2e-s3")
    return sb


def backup_to(sb, bucket, prefix, *args, env=None):
    r = oxa(sb, "backup", "--metrics-file", METRICS, *args, f"s3://{bucket}/{prefix}", env=env)
    return r


def only_key(s3_store, bucket):
    found = objects(s3_store, bucket)
    assert len(found) == 1, found
    return next(iter(found))


def assert_secret_unseen(s3_store, *texts, watch=None):
    secret = s3_store.credentials.secret_key
    for text in texts:
        assert secret not in text
    if watch is not None:
        assert watch.holding(secret) == []


def test_backup_and_restore_over_https_with_the_test_ca(platform, s3_store, s3_bucket):
    sb = platform
    state = snapshot(sb)
    # Slowed, so that the samples see the upload's whole life.
    with slow_loopback(sb, rate="200mbit"), ArgvWatch(sb) as watch:
        r = backup_to(sb, s3_bucket, "tls/")
    assert r.returncode == 0, r.stderr
    key = only_key(s3_store, s3_bucket)
    assert s3_store.multipart_uploads(s3_bucket) == []
    assert f"Backup archive created: s3://{s3_bucket}/{key} (" in plain(r.stderr)
    assert metrics_of(sb)[destination("s3", s3_bucket)] == 1
    assert "oxa_ctl" in watch.programs() and watch.samples > 10, watch.seen
    assert_secret_unseen(s3_store, r.stdout, r.stderr, sb.read(METRICS), watch=watch)

    mutate(sb)
    with ArgvWatch(sb) as watch:
        r = oxa(sb, "restore", "--no-reset-authkeys", f"s3://{s3_bucket}/{key}")
    assert r.returncode == 0, r.stderr
    assert restorable(snapshot(sb)) == restorable(state)
    assert {"oxa_ctl", "psql"} <= watch.programs(), watch.programs()
    assert_secret_unseen(s3_store, r.stdout, r.stderr, watch=watch)


CERTIFICATE = re.compile(r"(?i)certificate")


def refused_everywhere(sb, s3_store, bucket, key, endpoint, why):
    """Backup, restore and verify-only through ENDPOINT all fail, naming it and
    WHY, and change nothing: no object, no unfinished upload, no data."""
    env = {"AWS_ENDPOINT_URL": endpoint.url}
    before_objects = objects(s3_store, bucket)
    r = backup_to(sb, bucket, "refused/", env=env)
    assert r.returncode == 1, r.stderr
    last = r.stderr.rstrip("\n").splitlines()[-1]
    assert last.startswith("backup failed: "), r.stderr
    assert endpoint.host_port in r.stderr and why.search(r.stderr), r.stderr
    assert objects(s3_store, bucket) == before_objects
    assert s3_store.multipart_uploads(bucket) == []
    assert staging_dirs(sb) == []
    m = metrics_of(sb)
    assert m["oxa_ctl_backup_last_result"] == 0 and m[destination("s3", bucket)] == 0
    assert_secret_unseen(s3_store, r.stderr)

    state = snapshot(sb)
    sb.clear_systemctl_calls()
    r = oxa(sb, "restore", f"s3://{bucket}/{key}", env=env)
    assert r.returncode == 1, r.stderr
    assert "restore failed: " in r.stderr, r.stderr
    assert endpoint.host_port in r.stderr and why.search(r.stderr), r.stderr
    assert snapshot(sb) == state
    assert sb.systemctl_calls() == []
    r = oxa(sb, "restore", "--verify-only", f"s3://{bucket}/{key}", env=env)
    assert r.returncode == 1, r.stderr
    assert "archive verification failed: " in r.stderr, r.stderr
    assert why.search(r.stderr), r.stderr
    assert_secret_unseen(s3_store, r.stderr)


def test_a_certificate_the_ca_did_not_sign_is_refused(platform, s3_store, s3_bucket):
    sb = platform
    r = backup_to(sb, s3_bucket, "good/", "--no-mongo")
    assert r.returncode == 0, r.stderr
    key = only_key(s3_store, s3_bucket)
    # The same gateway data behind a self-signed certificate.
    untrusted = s3_store.untrusted_endpoint()
    refused_everywhere(sb, s3_store, s3_bucket, key, untrusted, CERTIFICATE)


def test_an_https_endpoint_never_falls_back_to_plain_http(platform, s3_store, s3_bucket):
    sb = platform
    r = backup_to(sb, s3_bucket, "good/", "--no-mongo")
    assert r.returncode == 0, r.stderr
    key = only_key(s3_store, s3_bucket)
    # https:// on the port that speaks plain HTTP: a client that retried
    # without TLS there would succeed.
    plain_port = Endpoint(f"https://127.0.0.1:{HTTP_PORT}")
    refused_everywhere(sb, s3_store, s3_bucket, key, plain_port,
                       re.compile(r"(?i)ssl|tls|handshake|wrong version"))
    # Plain HTTP is what the URL says http:// for.
    r = oxa(sb, "restore", "--verify-only", f"s3://{s3_bucket}/{key}",
            env={"AWS_ENDPOINT_URL": s3_store.http.url})
    assert r.returncode == 0, r.stderr
    assert f"Archive verified: s3://{s3_bucket}/{key} (" in plain(r.stderr)


def test_a_store_with_its_own_ca_works_once_named_as_the_refusal_says(platform, s3_store,
                                                                      s3_bucket):
    sb = platform
    untrusted = s3_store.untrusted_endpoint()
    # Self-signed: the certificate is its own CA.
    bundle = f"{STORE_DIR}/rgw-untrusted.crt"
    r = backup_to(sb, s3_bucket, "own-ca/", "--no-mongo",
                  env={"AWS_ENDPOINT_URL": untrusted.url, "AWS_CA_BUNDLE": bundle})
    assert r.returncode == 0, r.stderr
    key = only_key(s3_store, s3_bucket)
    # The same through root's ~/.aws/config, as a cron job would need it.
    s3_store.write_aws_files(endpoint=untrusted)
    try:
        config = "/root/.aws/config"
        text = sb.read(config).replace("region = ", f"ca_bundle = {bundle}\nregion = ", 1)
        sb.write(config, text, mode=0o600)
        r = oxa(sb, "restore", "--verify-only", f"s3://{s3_bucket}/{key}")
    finally:
        s3_store.write_aws_files(endpoint=s3_store.https)
    assert r.returncode == 0, r.stderr
    assert f"Archive verified: s3://{s3_bucket}/{key} (" in plain(r.stderr)
