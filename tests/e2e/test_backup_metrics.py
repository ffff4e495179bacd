"""What an operator sees of backups without watching them: the log of a run
whose standard error is not a terminal (cron), and the metrics file every
backup run leaves for the node exporter (Debian's real prometheus-node-exporter
reads it here) and for `status`."""
import json
import os
import re
import shlex
import signal
import stat
import time

import pytest

from host.console_text import plain
from host.platform_data import seed
from host.sandbox import fast_clock, oxa_pid

DEFAULT_DIR = "/var/lib/prometheus/node-exporter"
DEFAULT_FILE = f"{DEFAULT_DIR}/oxa_ctl_backup.prom"
CRON_FILE = "/etc/cron.d/oxa_ctl-backup"
NODE_EXPORTER = "/usr/bin/prometheus-node-exporter"
GAUGES = ["oxa_ctl_backup_last_attempt_timestamp_seconds",
          "oxa_ctl_backup_last_success_timestamp_seconds", "oxa_ctl_backup_last_result",
          "oxa_ctl_backup_last_duration_seconds", "oxa_ctl_backup_last_size_bytes",
          "oxa_ctl_backup_last_part_included"]
LINE = re.compile(r"\d\d:\d\d:\d\d (.*)")
TOKENS_ONLY = ("--no-postgres", "--no-mongo")
ADVICE = "remove the link, or give a path whose directories only root can change"


def samples(text):
    """{name or name{labels}: value} of a Prometheus text file or page."""
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            key, value = line.rsplit(" ", 1)
            out[key] = float(value)
    return out


def part(name):
    return f'oxa_ctl_backup_last_part_included{{part="{name}"}}'


def backup(sb, *args, env=None):
    sb.install_oxa()
    return sb.run([sb.oxa_path, "backup", *args], env=env, timeout=600)


@pytest.fixture(scope="module")
def platform(sb):
    sb.start_postgres()
    install = sb.oxa("install", timeout=1200)
    assert install.returncode == 0, install.stderr[-4000:]
    seed(sb, bulk_rows=2000)
    return sb, install


@pytest.fixture(scope="module")
def succeeded(platform):
    """A backup without MongoDB into the default metrics file, which held an
    older run's metrics."""
    sb, _ = platform
    sb.write(DEFAULT_FILE, "oxa_ctl_backup_last_result 0\n")
    inode = os.stat(sb.path(DEFAULT_FILE)).st_ino
    path = "/var/backups/e2e-metrics/ok.tar.gz"
    before = time.time()
    r = backup(sb, "--no-mongo", path)
    after = time.time()
    assert r.returncode == 0, r.stderr
    return dict(text=sb.read(DEFAULT_FILE), before=before, after=after, path=path, inode=inode)


# ----- progress and the log off a terminal ----------------------------------------------


def test_install_counts_its_packages_in_whole_lines(platform):
    _, install = platform
    log = plain(install.stderr)
    assert "\r" not in log
    starts = re.findall(r"^\d\d:\d\d:\d\d ⠋ Installing (\S+) \(package (\d+) of (\d+)\)$", log,
                        re.M)
    oks = re.findall(r"^\d\d:\d\d:\d\d \[OK\]      Installing (\S+) \(package (\d+) of (\d+)\)$",
                     log, re.M)
    total = int(starts[0][2])
    assert total > 20
    assert [int(n) for _, n, _ in starts] == list(range(1, total + 1))
    assert {t for _, _, t in starts} == {str(total)}
    assert oks == starts
    # The line each package had before stays.
    for name, _, _ in starts:
        assert f"[OK]      Installed package: {name}\n" in log


def test_backup_logged_to_a_file_has_lines_not_frames(platform):
    """As under cron: dumps that run 100 s each (the clock runs 40 times
    faster for oxa_ctl and the MongoDB tools) add a few progress lines, not a
    frame every 80 ms. (PostgreSQL's tools run as another account, which
    libfaketime's shared clock does not allow.)"""
    sb, _ = platform
    sb.install_oxa()
    sb.mongo_knob("mongodump", hang=100)
    log = "/var/log/e2e-metrics-quiet.log"
    try:
        r = sb.sh(f"{sb.oxa_path} backup --no-postgres /var/backups/e2e-metrics/quiet.tar.gz "
                  f">> {log} 2>&1", env=fast_clock(40), timeout=300)
    finally:
        sb.clear_mongo_knobs()
    text = sb.read(log)
    assert r.returncode == 0, text
    assert "\r" not in text
    lines = plain(text).splitlines()
    assert all(LINE.fullmatch(line) for line in lines), lines
    assert len(lines) <= 30, lines
    messages = [LINE.fullmatch(line)[1] for line in lines]
    # Each spinner: its start line, its progress lines, its end line.
    for db in ("images", "content"):
        start = messages.index(f"⠋ mongodump {db}")
        end = messages.index(f"[OK]      mongodump {db}")
        progress = messages[start + 1:end]
        assert 2 <= len(progress) <= 5, messages
        assert all(re.fullmatch(rf"⠋ mongodump {db}: \d+\.\d (KB|MB) written(, .*/s)?", m)
                   for m in progress), progress


# ----- the metrics file -----------------------------------------------------------------


def test_successful_backup_writes_every_gauge(platform, succeeded):
    sb, _ = platform
    text, got = succeeded["text"], samples(succeeded["text"])
    for name in GAUGES:
        assert f"# HELP {name} " in text
        assert f"# TYPE {name} gauge\n" in text
    attempt = got["oxa_ctl_backup_last_attempt_timestamp_seconds"]
    assert int(succeeded["before"]) <= attempt <= succeeded["after"]
    assert got["oxa_ctl_backup_last_success_timestamp_seconds"] == attempt
    assert got["oxa_ctl_backup_last_result"] == 1
    assert 0 < got["oxa_ctl_backup_last_duration_seconds"] <= \
        succeeded["after"] - succeeded["before"]
    assert got["oxa_ctl_backup_last_size_bytes"] == os.stat(sb.path(succeeded["path"])).st_size
    assert (got[part("postgres")], got[part("mongo")], got[part("tokens")]) == (1, 0, 1)
    # Replaced by a rename (a new inode), readable by the collector's account.
    st = os.stat(sb.path(DEFAULT_FILE))
    assert st.st_ino != succeeded["inode"]
    assert stat.S_IMODE(st.st_mode) == 0o644
    assert [n for n in os.listdir(sb.path(DEFAULT_DIR)) if n != "oxa_ctl_backup.prom"] == []


def test_failed_backup_keeps_the_last_success_and_sets_the_result_to_0(platform, succeeded):
    sb, _ = platform
    before = samples(succeeded["text"])
    sb.wrap_pg_tool("pg_dump", exit=1, stderr="pg_dump: error: connection refused")
    try:
        r = backup(sb, "/var/backups/e2e-metrics/failed.tar.gz")
    finally:
        sb.unwrap_pg_tool("pg_dump")
    assert r.returncode == 1
    assert "backup failed: failed to dump balo-oxa" in r.stderr
    got = samples(sb.read(DEFAULT_FILE))
    assert got["oxa_ctl_backup_last_result"] == 0
    assert got["oxa_ctl_backup_last_attempt_timestamp_seconds"] >= \
        before["oxa_ctl_backup_last_attempt_timestamp_seconds"]
    assert got["oxa_ctl_backup_last_success_timestamp_seconds"] == \
        before["oxa_ctl_backup_last_success_timestamp_seconds"]
    assert got["oxa_ctl_backup_last_size_bytes"] == 0
    assert (got[part("postgres")], got[part("mongo")], got[part("tokens")]) == (0, 0, 0)

    # A run the lock refuses is a failed run too: monitoring must see it.
    holder = sb.sh("setsid flock -o /run/oxa_ctl.lock sleep 300 >/dev/null 2>&1 </dev/null & "
                   "echo $!").check().stdout.strip()
    try:
        deadline = time.monotonic() + 30
        while sb.run(["flock", "-n", "/run/oxa_ctl.lock", "true"]).returncode == 0:
            assert time.monotonic() < deadline, "the lock was not taken"
            time.sleep(0.05)
        r = backup(sb, *TOKENS_ONLY, "/var/backups/e2e-metrics/locked.tar.gz")
    finally:
        sb.run(["sh", "-c", f"pkill -P {holder}; kill {holder}"])
    assert r.returncode == 1, r.stderr
    again = samples(sb.read(DEFAULT_FILE))
    assert again["oxa_ctl_backup_last_result"] == 0
    assert again["oxa_ctl_backup_last_success_timestamp_seconds"] == \
        before["oxa_ctl_backup_last_success_timestamp_seconds"]


def test_an_interrupted_backup_is_a_failed_run(platform, succeeded):
    sb, _ = platform
    sb.install_oxa()
    sb.write(DEFAULT_FILE, succeeded["text"])
    sb.clear_mongo_calls()
    sb.mongo_knob("mongodump", hang=60)
    proc = sb.spawn([sb.oxa_path, "backup", "--no-postgres",
                     "/var/backups/e2e-metrics/interrupted.tar.gz"])
    try:
        pid = oxa_pid(proc)
        deadline = time.monotonic() + 60
        while not any(call[0] == "mongodump" for call in sb.mongo_calls()):
            assert time.monotonic() < deadline, "mongodump did not start"
            time.sleep(0.05)
        os.kill(pid, signal.SIGTERM)
        _, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
        sb.clear_mongo_knobs()
    assert proc.returncode == 143, err.decode()
    got, before = samples(sb.read(DEFAULT_FILE)), samples(succeeded["text"])
    assert got["oxa_ctl_backup_last_result"] == 0
    assert got["oxa_ctl_backup_last_success_timestamp_seconds"] == \
        before["oxa_ctl_backup_last_success_timestamp_seconds"]
    assert got["oxa_ctl_backup_last_attempt_timestamp_seconds"] >= \
        before["oxa_ctl_backup_last_attempt_timestamp_seconds"]


def scrape(sb, textfile_dir, port):
    """The node exporter's /metrics with only its textfile collector, reading
    TEXTFILE_DIR, listening on the sandbox's loopback."""
    proc = sb.spawn([NODE_EXPORTER, f"--web.listen-address=127.0.0.1:{port}",
                     "--collector.disable-defaults", "--collector.textfile",
                     f"--collector.textfile.directory={textfile_dir}"])
    try:
        sb.wait_port(port)
        r = sb.run(["curl", "-sS", "--max-time", "10", f"http://127.0.0.1:{port}/metrics"])
        assert r.returncode == 0, r.stderr
        return r.stdout
    finally:
        proc.kill()
        proc.wait()


def test_the_node_exporter_reads_what_a_backup_wrote(platform, succeeded):
    sb, _ = platform
    page = scrape(sb, DEFAULT_DIR, 9101)
    assert re.search(r"^node_textfile_scrape_error 0$", page, re.M), page
    got = samples(page)
    on_disk = samples(sb.read(DEFAULT_FILE))
    for key, value in on_disk.items():
        assert got[key] == value, key
    assert "# HELP oxa_ctl_backup_last_result 1 if the last oxa_ctl backup run succeeded" in page
    assert "# TYPE oxa_ctl_backup_last_part_included gauge" in page

    # A host whose backups never succeeded: no success time at all, and the
    # collector still takes the file.
    sb.mkdir("/var/lib/e2e-prom-never")
    sb.wrap_pg_tool("pg_dump", exit=1, stderr="down")
    try:
        r = backup(sb, "--metrics-file", "/var/lib/e2e-prom-never/oxa.prom",
                   "/var/backups/e2e-metrics/never.tar.gz")
    finally:
        sb.unwrap_pg_tool("pg_dump")
    assert r.returncode == 1
    page = scrape(sb, "/var/lib/e2e-prom-never", 9102)
    assert re.search(r"^node_textfile_scrape_error 0$", page, re.M), page
    got = samples(page)
    assert got["oxa_ctl_backup_last_result"] == 0
    assert "oxa_ctl_backup_last_success_timestamp_seconds" not in got


def test_a_full_disk_leaves_the_previous_metrics_whole(platform, succeeded):
    sb, _ = platform
    small = "/var/lib/e2e-prom-full"
    sb.mkdir(small)
    assert sb.run(["mount", "-t", "tmpfs", "-o", "size=16k", "tmpfs", small]).returncode == 0
    try:
        sb.write(f"{small}/oxa.prom", succeeded["text"])
        sb.run(["sh", "-c", f"cat /dev/zero > {small}/filler"])  # fails once the disk is full
        r = backup(sb, *TOKENS_ONLY, "--metrics-file", f"{small}/oxa.prom",
                   "/var/backups/e2e-metrics/full-disk.tar.gz")
        assert r.returncode == 0, r.stderr  # the backup itself is fine
        assert f"Failed to write the backup metrics file {small}/oxa.prom" in plain(r.stderr)
        assert sb.read(f"{small}/oxa.prom") == succeeded["text"]
        assert sorted(os.listdir(sb.path(small))) == ["filler", "oxa.prom"]
    finally:
        sb.run(["umount", small])


def test_without_the_exporters_directory_no_file_is_written(platform, succeeded):
    sb, _ = platform
    assert sb.run(["mv", DEFAULT_DIR, DEFAULT_DIR + ".away"]).returncode == 0
    try:
        r = backup(sb, *TOKENS_ONLY, "/var/backups/e2e-metrics/no-exporter.tar.gz")
        assert r.returncode == 0, r.stderr
        assert not sb.exists(DEFAULT_DIR)
        assert "metrics file" not in r.stderr
    finally:
        sb.run(["mv", DEFAULT_DIR + ".away", DEFAULT_DIR])


def test_status_reads_the_file_a_backup_was_told_to_write(platform, succeeded):
    sb, _ = platform
    sb.mkdir("/srv/e2e-metrics")
    r = backup(sb, *TOKENS_ONLY, "--metrics-file=/srv/e2e-metrics/oxa.prom",
               "/var/backups/e2e-metrics/elsewhere.tar.gz")
    assert r.returncode == 0, r.stderr
    written = samples(sb.read("/srv/e2e-metrics/oxa.prom"))
    status = sb.oxa("status", "--json", "--metrics-file", "/srv/e2e-metrics/oxa.prom")
    doc = json.loads(status.stdout)
    assert doc["backup"] == {
        "metrics_file": "/srv/e2e-metrics/oxa.prom", "state": "read",
        "last_attempt": int(written["oxa_ctl_backup_last_attempt_timestamp_seconds"]),
        "last_success": int(written["oxa_ctl_backup_last_success_timestamp_seconds"]),
        "last_result": "success",
        "destinations": [{"kind": "local", "place": "/var/backups/e2e-metrics", "reached": True}]}


def test_install_cron_carries_the_metrics_file(platform):
    sb, _ = platform
    sb.install_oxa()
    sb.mkdir("/root/e2e prom")
    try:
        r = sb.run([sb.oxa_path, "backup", "--install-cron", "--metrics-file", "e2e prom/oxa.prom"],
                   cwd="/root")
        assert r.returncode == 0, r.stderr
        line = sb.read(CRON_FILE).splitlines()[-1]
        assert line.startswith("0 3 * * * root ")
        words = shlex.split(line[len("0 3 * * * root "):])
        at = words.index("backup")
        assert words[at + 1] == "--metrics-file=/root/e2e prom/oxa.prom", line

        # A directory that is not there is refused before cron gets the line.
        r = sb.run([sb.oxa_path, "backup", "--install-cron", "--metrics-file",
                    "/nonexistent/oxa.prom"])
        assert r.returncode == 1
        assert r.stderr.endswith(
            "--metrics-file \"/nonexistent/oxa.prom\": directory /nonexistent does not exist\n")
        assert sb.read(CRON_FILE).splitlines()[-1] == line
    finally:
        sb.run([sb.oxa_path, "backup", "--uninstall-cron"])


# ----- other accounts' directories ----------------------------------------------------


def account(sb, name):
    """The sandbox's NAME account, created when the host has none."""
    if sb.run(["getent", "passwd", name]).returncode != 0:
        sb.run(["useradd", "--system", "--no-create-home", name]).check()
    return sb._passwd(name)


def test_the_exporters_account_cannot_point_the_default_file_elsewhere(platform, succeeded):
    """/var/lib/prometheus belongs to the exporter's account, which can put a
    directory of its own in place of node-exporter/. Its symlink is not
    followed; its directory without one still gets our file."""
    sb, _ = platform
    prom = account(sb, "prometheus")
    parent = os.path.dirname(DEFAULT_DIR)
    sb.run(["chown", "prometheus:", parent]).check()
    victim = "/etc/e2e-metrics-victim.conf"
    sb.write(victim, "precious\n")
    # The account may rename the directory away; the sandbox's overlay would
    # copy it instead (a directory of the lower layer), which it may not, so
    # root moves it on its behalf.
    sb.run(["mv", DEFAULT_DIR, DEFAULT_DIR + ".real"]).check()
    sb.run(["sh", "-c", f"mkdir {DEFAULT_DIR} && ln -s {victim} {DEFAULT_FILE}"],
           user="prometheus").check()
    try:
        r = backup(sb, *TOKENS_ONLY, "/var/backups/e2e-metrics/swapped.tar.gz")
        assert r.returncode == 0, r.stderr  # the backup itself is fine
        assert (f"Failed to write the backup metrics file {DEFAULT_FILE}: refusing to follow "
                f"{DEFAULT_FILE}: a symlink in a directory owned by uid {prom.pw_uid} "
                f"(prometheus); {ADVICE}\n") in plain(r.stderr)
        assert sb.read(victim) == "precious\n"
        assert os.path.islink(sb.path(DEFAULT_FILE, follow=False))
        assert os.listdir(sb.path(DEFAULT_DIR)) == ["oxa_ctl_backup.prom"]

        # Without the link: the file lands in that directory, as root's.
        sb.run(["rm", DEFAULT_FILE], user="prometheus").check()
        r = backup(sb, *TOKENS_ONLY, "/var/backups/e2e-metrics/swapped.tar.gz")
        assert r.returncode == 0, r.stderr
        assert "metrics file" not in r.stderr
        assert samples(sb.read(DEFAULT_FILE))["oxa_ctl_backup_last_result"] == 1
        st = os.lstat(sb.path(DEFAULT_FILE, follow=False))
        assert (stat.S_ISREG(st.st_mode), st.st_uid, stat.S_IMODE(st.st_mode)) == (True, 0, 0o644)
    finally:
        sb.run(["rm", "-rf", DEFAULT_DIR]).check()
        sb.run(["mv", DEFAULT_DIR + ".real", DEFAULT_DIR]).check()
    assert sb.read(victim) == "precious\n"


@pytest.mark.parametrize("mode,owner,reason", [
    (0o777, "root", "a symlink in a directory every account can write to"),
    (0o755, "nobody", "a symlink in a directory owned by uid 65534 (nobody)"),
    (0o1777, "root", "a symlink of uid 65534 (nobody) in a directory anyone can write to"),
], ids=["world-writable", "owned-by-nobody", "sticky"])
def test_a_metrics_directory_another_account_can_change_gets_no_write_through_its_link(
        platform, mode, owner, reason):
    sb, _ = platform
    directory = f"/srv/e2e-prom-{owner}-{mode:o}"
    victim = "/etc/e2e-metrics-victim-2.conf"
    sb.write(victim, "precious\n")
    sb.mkdir(directory, mode=mode)
    sb.run(["chown", f"{owner}:", directory]).check()
    sb.run(["ln", "-s", victim, f"{directory}/oxa.prom"], user="nobody").check()
    r = backup(sb, *TOKENS_ONLY, "--metrics-file", f"{directory}/oxa.prom",
               "/var/backups/e2e-metrics/hostile.tar.gz")
    assert r.returncode == 0, r.stderr
    assert (f"Failed to write the backup metrics file {directory}/oxa.prom: refusing to follow "
            f"{directory}/oxa.prom: {reason}; {ADVICE}\n") in plain(r.stderr)
    assert sb.read(victim) == "precious\n"
    assert os.listdir(sb.path(directory)) == ["oxa.prom"]
