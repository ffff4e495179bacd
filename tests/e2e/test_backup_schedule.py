"""The backup schedule under Debian's real cron daemon (the paths and schedules
it must hand over unchanged), --keep-days values that mean "keep everything",
an archive path that is a symlink onto another file system, and the temporary
files a killed packing leaves behind.

Backups here hold only the token store, so a platform package and a store are
all the host needs."""
import contextlib
import io
import json
import os
import stat
import tarfile
import time

import pytest

from host.console_text import plain
from host.sandbox import FAKETIME_LIB
from host.services import TOKEN_STORE

INFO, WARN = "[INFO]    ", "[WARN]    "
CRON_FILE = "/etc/cron.d/oxa_ctl-backup"
CRON_LOG = "/var/log/oxa_ctl-backup.log"
CRON_PID = "/run/crond.pid"
REBOOT_MARK = "/run/crond.reboot"  # cron runs @reboot lines only while this is missing
ARGV_RECORD = "/run/oxa-schedule-argv.json"
DAY = 86400
# Records its arguments in place of the program, so a test sees what the shell
# that cron started passed on.
STAND_IN = ("#!/usr/bin/python3\nimport json, sys\n"
            f"with open({ARGV_RECORD!r}, 'w') as f:\n    json.dump(sys.argv[1:], f)\n")


@pytest.fixture(scope="module")
def platform(sb):
    sb.apt_install("manager-balo-auth")
    sb.write(TOKEN_STORE, "access=schedule-access\nrefresh=schedule-refresh\n", mode=0o600)
    sb.install_oxa()
    return sb


def oxa(sb, *args, cwd="/"):
    sb.install_oxa()
    return sb.run(["sh", "-c", 'umask 022 && exec "$0" "$@"', sb.oxa_path, *args], timeout=300,
                  cwd=cwd)


def wait_for(predicate, what, timeout=20):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.1)


@contextlib.contextmanager
def cron_daemon(sb, at=None):
    """Debian's cron in the foreground; with AT ("YYYY-MM-DD HH:MM:SS") its
    clock starts there (libfaketime), so a schedule comes due in seconds. The
    jobs it starts get cron's own environment, without the fake clock."""
    if sb.exists(REBOOT_MARK):
        sb.remove(REBOOT_MARK)
    env = {"LD_PRELOAD": FAKETIME_LIB, "FAKETIME": "@" + at} if at else None
    proc = sb.spawn(["/usr/sbin/cron", "-f"], env=env)
    try:
        wait_for(lambda: sb.exists(CRON_PID) and sb.read(CRON_PID).strip(), "cron to start")
        yield proc
    finally:
        sb.run(["kill", sb.read(CRON_PID).strip()])
        proc.communicate(timeout=30)
        sb.remove(CRON_PID)


def install_cron(sb, *args, cwd="/"):
    r = oxa(sb, "backup", "--install-cron", *args, cwd=cwd)
    assert r.returncode == 0, r.stderr
    return sb.read(CRON_FILE).splitlines()[-1]


def run_line_with_stand_in(sb):
    """Starts cron with the stand-in in the program's place; the arguments it got."""
    if sb.exists(ARGV_RECORD):
        sb.remove(ARGV_RECORD)
    sb.write(sb.oxa_path, STAND_IN, mode=0o755)
    with cron_daemon(sb):
        wait_for(lambda: sb.exists(ARGV_RECORD) and sb.read(ARGV_RECORD), "the scheduled command")
    return json.loads(sb.read(ARGV_RECORD))


# ----- paths through the real cron -------------------------------------------------


@pytest.mark.parametrize("path,argv", [
    ("/var/backups/sched/my backups/b.tar.gz", None),
    ("/var/backups/sched/50%.tar.gz", None),
    ("/var/backups/sched/nightly\\%d.tar.gz", None),
    ("/var/backups/sched/a\\\\%%b.tar.gz", None),
    ("/var/backups/sched/ends-in\\", None),
    ("/var/backups/sched/it's \"quoted\".tar.gz", None),
    ("/var/backups/sched/$HOME-${PATH}.tar.gz", None),
    ("/var/backups/sched/`id`$(id).tar.gz", None),
    ("/var/backups/sched/#1;|&<>*?[a]{b}~.tar.gz", None),
    # Made absolute (the tool runs in /), so no longer read as an option.
    ("-looks-like-an-option.tar.gz", ["backup", "/-looks-like-an-option.tar.gz",
                                      "--keep-days=2"]),
], ids=["blank", "percent", "backslash-percent", "backslashes-percents", "trailing-backslash",
        "quotes", "dollar", "backticks", "shell-specials", "leading-dash"])
def test_cron_hands_the_path_over_unchanged(platform, path, argv):
    sb = platform
    install_cron(sb, "--schedule", "@reboot", "--keep-days=2", "--", path)
    assert run_line_with_stand_in(sb) == (argv or ["backup", path, "--keep-days=2"])


def test_relative_paths_reach_cron_as_the_files_the_operator_meant(platform):
    """cron runs the line from root's home directory, not from where the
    operator stood."""
    sb = platform
    sb.mkdir("/srv/e2e-sched/rel")
    sb.install_oxa()
    r = sb.run(["sh", "-c", 'cd /srv/e2e-sched && exec "$0" "$@"', sb.oxa_path, "backup",
                "--install-cron", "--schedule", "@reboot", "--metrics-file", "rel/oxa.prom",
                "rel/x.tar.gz"])
    assert r.returncode == 0, r.stderr
    assert run_line_with_stand_in(sb) == [
        "backup", "/srv/e2e-sched/rel/x.tar.gz", "--metrics-file=/srv/e2e-sched/rel/oxa.prom"]


def test_scheduled_backup_runs_at_its_time_with_a_backslash_before_percent(platform):
    """The reported case: "\\%" in the path ended the command inside the quotes
    and the backup never ran. Here cron's clock reaches 03:00 in two seconds."""
    sb = platform
    path = "/var/backups/sched/run/nightly\\%d 'x'.tar.gz"
    sb.mkdir("/var/backups/sched/run")
    line = install_cron(sb, "--no-postgres", "--no-mongo", path)
    assert line.startswith("0 3 * * * root ")
    if sb.exists(CRON_LOG):
        sb.remove(CRON_LOG)
    with cron_daemon(sb, at="2026-08-03 02:59:58"):
        wait_for(lambda: sb.exists(CRON_LOG) and "Backup archive created" in sb.read(CRON_LOG),
                 "the scheduled backup", timeout=60)
    assert f"Backup archive created: {path}" in sb.read(CRON_LOG)
    with tarfile.open(fileobj=io.BytesIO(sb.read_bytes(path)), mode="r:gz") as tar:
        assert "tokens/.oxa_ctl_tokens" in tar.getnames()


# ----- schedules --------------------------------------------------------------------

ACCEPTED = ["0 3 * * *", " */15 2\t* * 1-5 ", "0 3 1-5/2 * *", "0 3 * * *,1", "59 23 31 12 7",
            "0 3 * * 0-7", "0 3 * * mon-fri", "0 3 * JAN-jun/2 SUN", "@reboot", "@yearly",
            "@annually", "@monthly", "@weekly", "@daily", "@midnight", "@hourly"]


def test_every_accepted_schedule_is_read_by_cron(platform):
    """cron ignores a whole file when one line does not parse: each line we
    write goes into a file of its own beside an @reboot marker, all read by
    one cron start."""
    sb = platform
    for i, schedule in enumerate(ACCEPTED):
        line = install_cron(sb, "--schedule", schedule, "/var/backups/sched/s.tar.gz")
        assert line.startswith(" ".join(schedule.split()) + " root ")
        sb.write(f"/etc/cron.d/oxa-probe-{i}",
                 sb.read(CRON_FILE) + f"@reboot root touch /run/oxa-probe-{i}\n")
    sb.remove(CRON_FILE)
    sb.write(sb.oxa_path, STAND_IN, mode=0o755)  # an @reboot line runs it
    try:
        with cron_daemon(sb):
            wait_for(lambda: all(sb.exists(f"/run/oxa-probe-{i}") for i in range(len(ACCEPTED))),
                     "every probe", timeout=15)
    finally:
        for i in range(len(ACCEPTED)):
            sb.remove(f"/etc/cron.d/oxa-probe-{i}")


@pytest.mark.parametrize("schedule,message", [
    ("@hourly nobody /bin/sh -c id",
     '--schedule: @hourly must stand alone, got: "@hourly nobody /bin/sh -c id"'),
    ("5/10 * * * *", '--schedule: bad minute field "5/10": a step needs \'*\' or a range before '
                     'it, as in */10 or 0-59/10; got: "5/10 * * * *"'),
    ("0 3 * * 8", '--schedule: bad day-of-week field "8": 8 is outside 0-7; got: "0 3 * * 8"'),
    ("@REBOOT", None),
], ids=["keyword-with-user-and-command", "step-without-range", "out-of-range", "keyword-case"])
def test_refused_schedule_writes_nothing(platform, schedule, message):
    sb = platform
    before = install_cron(sb, "/var/backups/sched/keep.tar.gz")
    r = oxa(sb, "backup", "--install-cron", "--schedule", schedule, "/var/backups/sched/x.tar.gz")
    assert r.returncode == 1
    if message:
        assert r.stderr.endswith(message + "\n"), r.stderr
    assert "Installed cron file" not in r.stderr
    assert sb.read(CRON_FILE).splitlines()[-1] == before
    sb.remove(CRON_FILE)
    r = oxa(sb, "backup", "--install-cron", "--schedule", schedule)
    assert r.returncode == 1 and not sb.exists(CRON_FILE)


def test_command_cron_would_drop_is_refused(platform):
    sb = platform
    sb.remove(CRON_FILE) if sb.exists(CRON_FILE) else None
    r = oxa(sb, "backup", "--install-cron", "/var/backups/sched/" + "d" * 200 + "/" + "a" * 800)
    assert r.returncode == 1
    assert "cron reads (it would ignore the whole file); choose a shorter backup path\n" \
        in r.stderr
    assert not sb.exists(CRON_FILE)


# ----- --keep-days ------------------------------------------------------------------


def age(sb, path, seconds):
    t = time.time() - seconds
    os.utime(sb.path(path), (t, t), follow_symlinks=False)


def listing(sb, directory):
    return sorted(os.listdir(sb.path(directory)))


@pytest.mark.parametrize("days", [200000, 365000, 999999, 2147483647])
def test_huge_keep_days_keeps_every_older_archive(platform, days):
    sb = platform
    d = f"/var/backups/sched/keep-{days}"
    older = {"oxa-backup-20250101-030000.tar.gz": 200 * DAY,
             "oxa-backup-20160101-030000.tar.gz": 3650 * DAY,
             "oxa-backup-19700102-000000.tar.gz": time.time() - DAY}
    for name, seconds in older.items():
        sb.write(f"{d}/{name}", b"x")
        age(sb, f"{d}/{name}", seconds)
    r = oxa(sb, "backup", "--no-postgres", "--no-mongo", f"--keep-days={days}",
            f"{d}/oxa-backup-new.tar.gz")
    assert r.returncode == 0, r.stderr
    assert listing(sb, d) == sorted([*older, "oxa-backup-new.tar.gz"])
    assert INFO + f"No backups older than {days} days to rotate\n" in plain(r.stderr)
    # The cron line carries the value as it is.
    assert f" --keep-days={days} " in install_cron(sb, f"--keep-days={days}")


def test_keep_days_beyond_an_int_is_refused_before_anything(platform):
    sb = platform
    d = "/var/backups/sched/keep-overflow"
    sb.write(f"{d}/oxa-backup-20160101-030000.tar.gz", b"x")
    age(sb, f"{d}/oxa-backup-20160101-030000.tar.gz", 3650 * DAY)
    r = oxa(sb, "backup", "--no-postgres", "--no-mongo", "--keep-days=2147483648",
            f"{d}/oxa-backup-new.tar.gz")
    assert r.returncode == 1
    assert "invalid argument for flag `--keep-days' (expected int): \"2147483648\"" in r.stderr
    assert listing(sb, d) == ["oxa-backup-20160101-030000.tar.gz"]


# ----- temporaries of killed packings -----------------------------------------------


def test_rotation_removes_temporaries_of_killed_packings(platform):
    sb = platform
    d = "/var/backups/sched/leftovers"
    stale = [".oxa-backup-20260101-030000.tar.gz.tmpAb3xY9", ".nightly.tar.gz.tmpQ1w2E3"]
    young = ".oxa-backup-20260102-030000.tar.gz.tmpZz9Yy8"  # a packing may still run
    foreign = ".other.tar.gz.tmpAb3xY9"                     # not one of ours
    for name in [*stale, young, foreign]:
        sb.write(f"{d}/{name}", b"half an archive")
        age(sb, f"{d}/{name}", DAY + 60 if name != young else DAY - 3600)
    r = oxa(sb, "backup", "--no-postgres", "--no-mongo", "--keep-days=7", f"{d}/nightly.tar.gz")
    assert r.returncode == 0, r.stderr
    log = plain(r.stderr)
    for name in stale:
        assert INFO + f"Removed the temporary file of an interrupted backup: {d}/{name}\n" in log
    assert listing(sb, d) == sorted([young, foreign, "nightly.tar.gz"])


# ----- an archive path that is a symlink --------------------------------------------


def test_symlinked_archive_path_is_written_on_its_target(platform):
    """The link points onto another file system (a tmpfs standing in for a
    mounted share): the archive must land there, the link must stay, and no
    temporary file may be left on either side."""
    sb = platform
    share, local = "/mnt/oxa-share", "/var/backups/sched/linked"
    sb.mkdir(share)
    sb.run(["mount", "-t", "tmpfs", "-o", "size=16m", "oxa-share", share]).check()
    sb.mkdir(f"{share}/oxa")
    sb.symlink(f"{share}/oxa/latest.tar.gz", f"{local}/latest.tar.gz")
    for attempt in range(2):  # creates the target, then replaces it
        r = oxa(sb, "backup", "--no-postgres", "--no-mongo", "--keep-days=3",
                f"{local}/latest.tar.gz")
        assert r.returncode == 0, r.stderr
        assert stat.S_ISLNK(os.lstat(sb.path(f"{local}/latest.tar.gz", follow=False)).st_mode)
        assert listing(sb, local) == ["latest.tar.gz"]
        assert listing(sb, f"{share}/oxa") == ["latest.tar.gz"]
        target = sb.path(f"{share}/oxa/latest.tar.gz")
        assert stat.S_IMODE(os.stat(target).st_mode) == 0o600
        with tarfile.open(target, mode="r:gz") as tar:
            assert "manifest.yaml" in tar.getnames()
