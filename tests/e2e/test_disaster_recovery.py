"""Disaster recovery across two hosts. Host A (which also runs the object
store) holds the platform with its data and backs it up encrypted, by its cron
job, to the store; it only ever holds the age public key. Host B is a fresh
host on a private wire to the store: installed, given the store's settings and
the identity file, then restored from the store as the README tells the
operator. B must end with A's rows, MongoDB data and tokens and a running
platform; no secret may show on a command line, in a log, in the cron line or
in the metrics on the way."""
import os
import re
import secrets
import subprocess

import pytest

from host.argv_watch import ArgvWatch, running_programs
from host.console_text import plain
from host.platform_data import MAIN_DB, VOD_DB, seed, table_checksums
from host.s3_store import unique_bucket
from host.sandbox import Sandbox
from host.services import PORTS, TOKEN_STORE
from host.backup_scenario import (PLATFORM_UNITS, configured_tokens, oxa, snapshot, staging_dirs,
                                  verbs, wait_for)
from test_backup_s3 import objects, slow_loopback
from test_backup_schedule import CRON_FILE, CRON_LOG, cron_daemon

IDENTITY = "/root/oxa-backup.key"
METRICS = "/var/lib/e2e-dr/oxa_ctl_backup.prom"
PREFIX = "host-a/"
ENCRYPTED = re.compile(r"oxa-backup-\d{8}-\d{6}\.tar\.gz\.age")
HANG = 600


def key_pair():
    """An age key pair made off both hosts (age-keygen writes it to stdout
    only): (identity file text, public key)."""
    r = subprocess.run(["age-keygen"], capture_output=True, text=True, timeout=60, check=True)
    public = re.search(r"^# public key: (age1[0-9a-z]+)$", r.stdout, re.M)[1]
    assert "AGE-SECRET-KEY-" in r.stdout
    return r.stdout, public


def secret_of(identity):
    return re.search(r"^(AGE-SECRET-KEY-[0-9A-Z]+)$", identity, re.M)[1]


def files_holding(sb, text):
    """Files anywhere the sandbox wrote (its overlays' upper layers and its
    tmpfs mounts) that contain TEXT."""
    places = [os.path.join(sb.state_dir, "upper"), sb.path("/tmp"), sb.path("/run")]
    r = subprocess.run(["grep", "-rlF", "--devices=skip", "--", text, *places],
                       capture_output=True, text=True, timeout=600)
    assert r.returncode in (0, 1), r.stderr
    return r.stdout.split()


@pytest.fixture(scope="module")
def host_a(sb, s3_store):
    sb.start_postgres()
    r = sb.oxa("install", timeout=1200)
    assert r.returncode == 0, r.stderr[-4000:]
    seed(sb, bulk_rows=5000)
    # Data gzip cannot shrink much: an archive of several parts.
    sb.mongo_put("content", "blobs",
                 [{"_id": i, "data": secrets.token_hex(512 * 1024)} for i in range(24)])
    s3_store.write_aws_files(endpoint=s3_store.https)
    sb.mkdir("/var/lib/e2e-dr")
    return sb


@pytest.fixture(scope="module")
def bucket(s3_store):
    name = s3_store.create_bucket(unique_bucket("disaster-recovery"))
    yield name
    s3_store.recover()
    s3_store.remove_bucket(name)


@pytest.fixture(scope="module")
def backed_up(host_a, s3_store, bucket):
    """A's state, and the scheduled encrypted backup of it in the store."""
    sb = host_a
    identity, public = key_pair()
    state = snapshot(sb)
    r = oxa(sb, "backup", "--install-cron", "--schedule", "@reboot", "--keep-days=30",
            "--encrypt-to", public, "--metrics-file", METRICS, f"s3://{bucket}/{PREFIX}")
    assert r.returncode == 0, r.stderr
    install_log = r.stdout + r.stderr
    if sb.exists(CRON_LOG):
        sb.remove(CRON_LOG)
    # cron runs an @reboot line as it starts, with cron's bare environment:
    # the store's settings can only come from root's ~/.aws files.
    with slow_loopback(sb, rate="100mbit"), ArgvWatch(sb) as watch, cron_daemon(sb):
        wait_for(lambda: sb.exists(CRON_LOG) and re.search(
            r"Backup archive created|backup failed", sb.read(CRON_LOG)), "the scheduled backup",
            timeout=HANG)
        wait_for(lambda: "oxa_ctl" not in running_programs(sb), "oxa_ctl to end", 120)
    found = objects(s3_store, bucket)
    return dict(identity=identity, public=public, state=state, objects=found,
                cron_log=sb.read(CRON_LOG), cron_line=sb.read(CRON_FILE).splitlines()[-1],
                install_log=install_log, metrics=sb.read(METRICS) if sb.exists(METRICS) else "",
                watch=watch, uploads=s3_store.multipart_uploads(bucket))


@pytest.fixture(scope="module")
def host_b(sandbox_assets, s3_store):
    """A fresh host with the platform installed (its own new tokens) that
    reaches the store over a private wire, by name of the store's address."""
    with Sandbox(sandbox_assets) as b:
        b.start_postgres()
        r = b.oxa("install", timeout=1200)
        assert r.returncode == 0, r.stderr[-4000:]
        _, https = s3_store.link(b)
        s3_store.write_aws_files(sb=b, endpoint=https)
        yield b


@pytest.fixture(scope="module")
def recovered(backed_up, host_b, s3_store, bucket):
    """B restored from A's archive the way the README walks an operator through."""
    b = host_b
    assert len(backed_up["objects"]) == 1, (backed_up["objects"], backed_up["cron_log"])
    key = next(iter(backed_up["objects"]))
    before = dict(store=b.read(TOKEN_STORE), configs=configured_tokens(b))
    b.write(IDENTITY, backed_up["identity"], mode=0o600)
    verified = oxa(b, "restore", "--verify-only", "--identity", IDENTITY, f"s3://{bucket}/{key}")
    b.clear_systemctl_calls()
    b.clear_mongo_calls()
    with ArgvWatch(b) as watch:
        r = oxa(b, "restore", "--identity", IDENTITY, f"s3://{bucket}/{key}", timeout=HANG)
    return dict(key=key, before=before, verified=verified, result=r, watch=watch)


def test_the_scheduled_backup_leaves_one_encrypted_object(backed_up, s3_store, bucket):
    log = plain(backed_up["cron_log"])
    assert "Backup archive created: " in log, log
    [(key, size)] = backed_up["objects"].items()
    assert key.startswith(PREFIX) and ENCRYPTED.fullmatch(key[len(PREFIX):]), key
    assert size > 8 << 20, "the archive should need several parts"
    assert backed_up["uploads"] == []
    data = s3_store.get_object(bucket, key)
    assert data.startswith(b"age-encryption.org/v1\n")
    assert b"balo-oxa" not in data  # nothing of the archive in clear
    assert "unencrypted" not in log
    assert "oxa_ctl_backup_last_result 1\n" in backed_up["metrics"], backed_up["metrics"]


def test_host_a_never_holds_the_identity(backed_up, host_a):
    assert files_holding(host_a, secret_of(backed_up["identity"])) == []
    assert f"--encrypt-to={backed_up['public']}" in backed_up["cron_line"]


def test_host_b_keeps_the_identity_only_where_the_operator_put_it(recovered, backed_up, host_b):
    assert recovered["result"].returncode == 0, recovered["result"].stderr
    # No decrypted copy, no copy of the key in a staging or temporary place.
    assert files_holding(host_b, secret_of(backed_up["identity"])) == \
        [os.path.join(host_b.state_dir, "upper", IDENTITY.lstrip("/"))]
    assert staging_dirs(host_b) == []


def test_host_b_ends_with_host_a_s_data(recovered, backed_up, host_b):
    b, want = host_b, backed_up["state"]
    assert recovered["verified"].returncode == 0, recovered["verified"].stderr
    r = recovered["result"]
    assert r.returncode == 0, r.stderr
    # B's own install made other tokens: they are A's now, everywhere.
    assert recovered["before"]["store"] != want["store"]
    got = snapshot(b)
    assert got["vod"] == want["vod"]
    assert table_checksums(b, VOD_DB) == want["vod"]
    for table, checksum in want["main"].items():
        if table not in ("device", "device_stat_channel"):
            assert got["main"][table] == checksum, table
    assert set(got["main"]) == set(want["main"])
    # The channel statistics are never archived; the restore resets the
    # devices' auth keys, so that every device authenticates with B anew.
    assert got["main"]["device_stat_channel"].startswith("0 ")
    assert got["devices"] == [(i, name, None) for i, name, _ in want["devices"]]
    for db in ("images", "content"):
        assert got["mongo"][db] == want["mongo"][db], db
    assert got["store"] == want["store"]
    assert got["configs"] == want["configs"]
    assert table_checksums(b, MAIN_DB)["event_log"] == want["main"]["event_log"]


def test_host_b_runs_the_platform_after_the_restore(recovered, host_b):
    b = host_b
    assert recovered["result"].returncode == 0, recovered["result"].stderr
    assert verbs(b, "start") == PLATFORM_UNITS
    assert set(PLATFORM_UNITS) <= set(b.active_units()), b.systemctl_calls()
    assert set(b.listening_ports()) >= set(PORTS.values())
    log = plain(recovered["result"].stderr)
    assert "Restore completed" in log and "Starting OXA services" in log, log


def test_no_secret_on_a_command_line_in_a_log_the_cron_line_or_the_metrics(
        backed_up, recovered, s3_store):
    aws_secret = s3_store.credentials.secret_key
    age_secret = secret_of(backed_up["identity"])
    texts = {"backup install output": backed_up["install_log"],
             "cron log": backed_up["cron_log"], "cron line": backed_up["cron_line"],
             "metrics": backed_up["metrics"],
             "verify-only output": recovered["verified"].stdout + recovered["verified"].stderr,
             "restore output": recovered["result"].stdout + recovered["result"].stderr}
    for what, text in texts.items():
        assert aws_secret not in text, what
        assert age_secret not in text, what
    backup, restore = backed_up["watch"], recovered["watch"]
    # The samples did see the runs and their children, encryption included.
    assert {"oxa_ctl", "age"} <= backup.programs(), backup.programs()
    assert {"oxa_ctl", "age", "psql"} <= restore.programs(), restore.programs()
    assert any("--decrypt" in argv or "-d" in argv for argv in restore.seen
               if os.path.basename(argv[0]) == "age"), restore.seen
    for watch in (backup, restore):
        assert watch.holding(aws_secret, age_secret) == []
