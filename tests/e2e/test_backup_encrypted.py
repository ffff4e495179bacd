"""Encrypted backups (age): to a file and to the object store, opened by hand
with `age -d`, and restores that are refused, changing nothing, without the
identity or with another one."""
import re

import pytest

from host.console_text import plain
from host.platform_data import seed
from test_backup import Archive, mutate, oxa, restorable, snapshot

KEY = "/root/oxa-backup.key"
OTHER_KEY = "/root/other.key"


@pytest.fixture(scope="module")
def platform(sb, s3_store):
    sb.start_postgres()
    r = sb.oxa("install", timeout=1200)
    assert r.returncode == 0, r.stderr[-4000:]
    seed(sb, bulk_rows=2000)
    s3_store.write_aws_files()
    return sb


def keygen(sb, path):
    r = sb.run(["age-keygen", "-o", path]).check()
    return re.search(r"(age1[0-9a-z]+)", r.stderr)[1]


@pytest.fixture(scope="module")
def recipient(platform):
    keygen(platform, OTHER_KEY)
    return keygen(platform, KEY)


def test_encrypted_to_a_file_and_the_store_round_trip(platform, s3_store, s3_bucket, recipient):
    sb = platform
    state = snapshot(sb)
    d = "/var/backups/e2e-age"
    r = oxa(sb, "backup", "--encrypt-to", recipient, f"{d}/", "--copy-to",
            f"s3://{s3_bucket}/enc/")
    assert r.returncode == 0, r.stderr
    log = plain(r.stderr)
    assert "unencrypted" not in log
    names = sb.run(["ls", d]).check().stdout.split()
    assert len(names) == 1 and re.fullmatch(r"oxa-backup-\d{8}-\d{6}\.tar\.gz\.age", names[0])
    path = f"{d}/{names[0]}"
    data = sb.read_bytes(path)
    assert data.startswith(b"age-encryption.org/v1\n")
    assert s3_store.get_object(s3_bucket, f"enc/{names[0]}") == data
    # The standard tool opens it: the plaintext is the ordinary archive.
    plain_copy = "/root/opened.tar.gz"
    sb.run(["age", "-d", "-i", KEY, "-o", plain_copy, path]).check()
    assert Archive(sb.read_bytes(plain_copy)).manifest()["has_tokens"] is True
    # No secret on the command line of age or in the log.
    assert sb.read(KEY).split("AGE-SECRET-KEY-")[1].strip() not in log

    mutate(sb)
    changed = snapshot(sb)
    for args, message in [
        ((), "is encrypted (age): give the identity file"),
        (("--identity", OTHER_KEY), "cannot decrypt"),
    ]:
        sb.clear_systemctl_calls()
        r = oxa(sb, "restore", *args, f"s3://{s3_bucket}/enc/{names[0]}")
        assert r.returncode == 1
        assert message in r.stderr, r.stderr
        assert snapshot(sb) == changed
        assert sb.systemctl_calls() == []
        r = oxa(sb, "restore", "--verify-only", *args, path)
        assert r.returncode == 1 and message in r.stderr, r.stderr

    r = oxa(sb, "restore", "--verify-only", "--identity", KEY, path)
    assert r.returncode == 0, r.stderr
    r = oxa(sb, "restore", "--no-reset-authkeys", "--identity", KEY,
            f"s3://{s3_bucket}/enc/{names[0]}")
    assert r.returncode == 0, r.stderr
    assert restorable(snapshot(sb)) == restorable(state)


def test_bad_recipients_and_a_missing_age_fail_before_anything_is_written(platform, recipient):
    sb = platform
    d = "/var/backups/e2e-age-bad"
    r = oxa(sb, "backup", "--encrypt-to", "age1notakey", f"{d}/")
    assert r.returncode == 1
    assert "age1notakey" in r.stderr
    assert not sb.exists(d)
    sb.run(["mv", "/usr/bin/age", "/usr/bin/age.away"]).check()
    try:
        r = oxa(sb, "backup", "--encrypt-to", recipient, f"{d}/")
    finally:
        sb.run(["mv", "/usr/bin/age.away", "/usr/bin/age"]).check()
    assert r.returncode == 1
    assert "age" in r.stderr.splitlines()[-1], r.stderr
    assert not sb.exists(d)


def test_install_cron_with_the_store_and_encryption(platform, s3_store, recipient):
    sb = platform
    r = oxa(sb, "backup", "--install-cron", "--keep-days=9", "--encrypt-to", recipient,
            "s3://nightly/host a/")
    assert r.returncode == 0, r.stderr
    line = sb.read("/etc/cron.d/oxa_ctl-backup").splitlines()[-1]
    assert f"backup 's3://nightly/host a/' --keep-days=9 --encrypt-to={recipient} >>" in line
    assert s3_store.credentials.secret_key not in line
    # Credentials only in the environment: a cron job would not have them.
    sb.run(["mv", "/root/.aws", "/root/.aws.away"]).check()
    try:
        r = oxa(sb, "backup", "--install-cron", "s3://nightly/p/", env=s3_store.env())
    finally:
        sb.run(["mv", "/root/.aws.away", "/root/.aws"]).check()
    assert r.returncode == 1
    assert "AWS_* environment variables, which a cron job does not have" in r.stderr, r.stderr
    # A credentials file others can read is named.
    s3_store.write_aws_files(mode=0o644)
    try:
        r = oxa(sb, "backup", "--install-cron", "s3://nightly/p/")
    finally:
        s3_store.write_aws_files()
    assert r.returncode == 0, r.stderr
    assert "/root/.aws/credentials" in plain(r.stderr), r.stderr
    sb.oxa("backup", "--uninstall-cron").check()
