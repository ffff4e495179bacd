"""`oxa_ctl backup` on an installed platform with real PostgreSQL and the fake
MongoDB tools: the archive as written (its log, entries, manifest and dumps),
the free-space warning, rotation, the default path, the cron file and its
line, and a host without the platform."""
import datetime
import gzip
import json
import os
import re
import stat
import time

import pytest

from host.archive_craft import tar_gz
from host.backup_scenario import full, platform  # noqa: F401 (fixtures)
from host.backup_scenario import (INFO, OK, STEP, Archive, listing, lock_held, oxa, size_text,
                                  staging_dirs)
from host.console_text import plain
from host.platform_data import MAIN_DB, VOD_DB, psql


CRON_FILE = "/etc/cron.d/oxa_ctl-backup"
CRON_LOG = "/var/log/oxa_ctl-backup.log"
CRON_HEAD = ("# Managed by oxa_ctl \u2014 do not edit by hand.\n"
             "# Use 'oxa_ctl backup --install-cron' to regenerate or --uninstall-cron to remove.\n"
             "SHELL=/bin/bash\n"
             "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n")

FULL_ENTRIES = [
    ("manifest.yaml", "file", 0o644),
    ("mongo", "dir", 0o755),
    ("mongo/content.archive.gz", "file", 0o644),
    ("mongo/images.archive.gz", "file", 0o644),
    ("postgres", "dir", 0o755),
    ("postgres/balo-oxa-vod.sql.gz", "file", 0o644),
    ("postgres/balo-oxa.sql.gz", "file", 0o644),
    ("tokens", "dir", 0o755),
    ("tokens/.oxa_ctl_tokens", "file", 0o600),
]
MANIFEST_KEYS = ["created_at", "oxa_ctl_version", "postgres_dbs", "mongo_dbs", "has_tokens",
                 "requested_postgres", "requested_mongo", "requested_tokens", "postgres_rows"]


# ----- backup ----------------------------------------------------------------------


def test_backup_logs_its_plan_and_each_part(full):
    log, path = full["log"], full["path"]
    expected = [
        STEP + "Executing backup command",
        INFO + "Backup plan: postgres=true mongo=true tokens=true",
        STEP + "Dumping PostgreSQL databases",
        OK + "Dumped balo-oxa",
        OK + "Dumped balo-oxa-vod",
        STEP + "Dumping MongoDB databases",
        OK + "Dumped mongo images",
        OK + "Dumped mongo content",
        STEP + "Copying tokens file",
        OK + "Tokens file included",
        STEP + "Packing archive",
    ]
    positions = [log.find(line + "\n") for line in expected]
    assert -1 not in positions, [e for e, p in zip(expected, positions) if p < 0]
    assert positions == sorted(positions)
    size = len(full["archive"].compressed)
    assert log.rstrip("\n").endswith(f"{OK}Backup archive created: {path} "
                                     f"({size / 1048576:.1f} MB)")
    assert "No backups older than" not in log  # no rotation without --keep-days
    assert "Free space" not in log  # room enough on both file systems


def test_archive_is_one_gzip_member_of_ustar_entries_in_walk_order(platform, full):
    sb, archive = platform, full["archive"]
    st = os.stat(sb.path(full["path"]))
    assert (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid) == (0o600, 0, 0)
    assert stat.S_IMODE(os.stat(sb.path("/var/backups/e2e/backups")).st_mode) == 0o755
    assert listing(sb, "/var/backups/e2e/backups") == ["full.tar.gz"]  # no temporary file left
    assert staging_dirs(sb) == []

    data = archive.compressed
    assert data[:3] == b"\x1f\x8b\x08" and data[8] == 0  # deflate, default level
    assert archive.trailing == b""  # one member
    assert archive.pax == {} and all(m.pax_headers == {} for m in archive.members)
    for m in archive.members:
        assert archive.raw[m.offset + 257:m.offset + 265] == b"ustar\x0000", m.name
    last = archive.members[-1]
    end = last.offset_data + (last.size + 511) // 512 * 512
    assert archive.raw[end:end + 1024] == bytes(1024)

    got = [(m.name, "dir" if m.isdir() else "file" if m.isfile() else m.type,
            stat.S_IMODE(m.mode)) for m in archive.members]
    assert got == FULL_ENTRIES
    before, after = full["window"]
    for m in archive.members:
        assert (m.uid, m.gid, m.uname, m.gname) == (0, 0, "root", "root"), m.name
        assert before - 1 <= m.mtime <= after + 1, m.name
        assert m.size == (len(archive.content[m.name]) if m.isfile() else 0)


def test_manifest_lists_what_the_archive_holds(platform, full):
    sb, archive = platform, full["archive"]
    text = archive.content["manifest.yaml"].decode()
    assert re.findall(r"^(\w+):", text, re.M) == MANIFEST_KEYS
    created = re.search(r'^created_at: "([^"]+)"$', text, re.M)
    assert created, text
    stamp = datetime.datetime.fromisoformat(created[1].replace("Z", "+00:00"))
    # Taken during this run: a fixed bound after its start fails on a loaded machine.
    before, after = full["window"]
    assert before - 1 <= stamp.timestamp() <= after + 1
    offset = sb.run(["date", "+%:z"]).check().stdout.strip()
    assert created[1].endswith("Z" if offset == "+00:00" else offset)
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)", created[1])
    assert archive.manifest() == {
        "created_at": created[1],
        "oxa_ctl_version": sb.oxa("--version").stdout.strip(),
        "postgres_dbs": ["balo-oxa", "balo-oxa-vod"],
        "mongo_dbs": ["images", "content"],
        "has_tokens": True,
        "requested_postgres": True,
        "requested_mongo": True,
        "requested_tokens": True,
        "postgres_rows": archive.manifest()["postgres_rows"],
    }
    # Every table of both databases with its rows as the dump held them.
    rows = archive.manifest()["postgres_rows"]
    assert set(rows) == {"balo-oxa", "balo-oxa-vod"}
    assert all(isinstance(n, int) and n >= 0 for db in rows.values() for n in db.values())


def test_dumps_hold_the_data_without_owners_or_statistics(platform, full):
    sb, archive = platform, full["archive"]
    main = gzip.decompress(archive.content["postgres/balo-oxa.sql.gz"]).decode()
    assert "CREATE TABLE public.device_stat_channel" in main
    assert "COPY public.device_stat_channel" not in main
    assert "COPY public.event_log " in main and "COPY public.device " in main
    assert "OWNER TO" not in main and "ALTER DEFAULT PRIVILEGES" not in main
    vod = gzip.decompress(archive.content["postgres/balo-oxa-vod.sql.gz"]).decode()
    assert "COPY public.vod_asset " in vod
    assert archive.content["tokens/.oxa_ctl_tokens"].decode() == full["state"]["store"]

    # mongodump compressed each archive itself, one database each.
    staged = [c for c in full["mongo_calls"] if c[0] == "mongodump"]
    assert [c[:4] for c in staged] == [["mongodump", "--db", "images", "--gzip"],
                                       ["mongodump", "--db", "content", "--gzip"]]
    for call, name in zip(staged, ("images", "content")):
        assert len(call) == 5
        assert re.fullmatch(rf"--archive=/tmp/oxa-backup-[^/]+/mongo/{name}\.archive\.gz", call[4])
        body = json.loads(gzip.decompress(archive.content[f"mongo/{name}.archive.gz"]))
        assert body["dbs"] == {name: full["state"]["mongo"][name]}
    shells = [c for c in full["mongo_calls"] if c[0] in ("mongosh", "mongo")]
    # The free-space estimate asks once (the fake shell cannot answer it, so
    # it is left out), then each database is looked for.
    assert shells[0][:3] == ["mongosh", "--quiet", "--eval"] and "listDatabases" in shells[0][3]
    assert shells[1:] and all(c == ["mongosh", "--quiet", "--eval",
                                    "db.getMongo().getDBNames().join(',')"] for c in shells[1:])
    assert verbs_of(full["systemctl_calls"], "stop") == []  # a backup stops nothing


def verbs_of(lines, verb):
    return [line.split()[3] for line in lines if line.split()[1:3] == [verb, "--system"]]


# ----- free space --------------------------------------------------------------------


@pytest.mark.parametrize("where", ["archive", "staging directory"])
def test_short_free_space_warns_with_both_figures_and_the_backup_goes_on(platform, full, where):
    sb = platform
    small = "/var/backups/e2e/tight"
    sb.mkdir(small)
    # Room for the compressed dumps and the archive, not for the databases' raw size.
    room = 2 * len(full["archive"].compressed) + (1 << 20)
    need = int(psql(sb, "SELECT sum(pg_database_size(datname)) FROM pg_database "
                        f"WHERE datname IN ('{MAIN_DB}', '{VOD_DB}')", database="postgres"))
    assert room < need
    sb.run(["mount", "-t", "tmpfs", "-o", f"size={room}", "tmpfs", small]).check()
    try:
        fs = os.statvfs(sb.path(small))
        free = fs.f_bavail * fs.f_frsize
        if where == "archive":
            path, env = f"{small}/b.tar.gz", None
        else:
            path, env = "/var/backups/e2e/roomy/b.tar.gz", {"TMPDIR": small}
        r = oxa(sb, "backup", path, env=env)
        assert r.returncode == 0, r.stderr
        log = plain(r.stderr)
        warnings = re.findall(r"\[WARN\]    Free space may be short for the (.*): (.*) has "
                              r"([\d.]+ [KMG]B) free, the databases to back up take "
                              r"([\d.]+) MB\n", log)
        assert len(warnings) == 1, log
        role, directory, shown_free, shown_need = warnings[0]
        assert (role, directory, shown_free) == (where, small, size_text(free))
        assert abs(float(shown_need) - need / 1048576) < 0.05 * need / 1048576
        # Warned before anything was written.
        assert log.index("Free space may be short") < log.index("Dumping PostgreSQL databases")
        assert Archive.load(sb, path).names() == full["archive"].names()
    finally:
        sb.run(["umount", small]).check()


# ----- rotation --------------------------------------------------------------------


def test_rotation_removes_archives_at_or_before_the_cut_off(platform):
    sb = platform
    d = "/var/backups/e2e/rotate"
    days = 3
    now = time.time()
    cut = now - days * 86400
    files = {
        "oxa-backup-20200101-000000.tar.gz": cut - 86400,      # long gone
        "oxa-backup-at-cutoff.tar.gz": cut - 5,                # a few seconds before: removed
        "oxa-backup-recent.tar.gz": cut + 60,                  # a minute after: kept
        "oxa-backup-today.tar.gz": now - 60,
        "other-backup.tar.gz": cut - 86400,                    # not the pattern
        "oxa-backup-old.tar": cut - 86400,
        "oxa-backup-20200101-000000.tar.gz.part": cut - 86400,
    }
    for name, mtime in files.items():
        sb.write(f"{d}/{name}", b"x")
        os.utime(sb.path(f"{d}/{name}"), (mtime, mtime))
    elsewhere = "/var/backups/oxa/oxa-backup-19990101-000000.tar.gz"
    sb.write(elsewhere, b"x")
    os.utime(sb.path(elsewhere), (cut - 86400, cut - 86400))
    # What cannot be removed or examined is reported; the backup still succeeds.
    sb.mkdir(f"{d}/oxa-backup-dir.tar.gz")
    sb.write(f"{d}/oxa-backup-dir.tar.gz/inside", b"x")
    os.utime(sb.path(f"{d}/oxa-backup-dir.tar.gz"), (cut - 86400, cut - 86400))
    sb.symlink("/nowhere", f"{d}/oxa-backup-dangling.tar.gz")

    r = oxa(sb, "backup", "--no-postgres", "--no-mongo", f"--keep-days={days}",
            f"{d}/oxa-backup-new.tar.gz")
    assert r.returncode == 0, r.stderr
    assert time.time() - now < 55, "too slow for the one-minute margin"
    log = plain(r.stderr)
    assert listing(sb, d) == sorted([
        "oxa-backup-recent.tar.gz", "oxa-backup-today.tar.gz", "other-backup.tar.gz",
        "oxa-backup-old.tar", "oxa-backup-20200101-000000.tar.gz.part", "oxa-backup-dir.tar.gz",
        "oxa-backup-dangling.tar.gz", "oxa-backup-new.tar.gz"])
    assert sb.exists(elsewhere)
    assert INFO + f"Rotated old backup: {d}/oxa-backup-20200101-000000.tar.gz\n" in log
    assert INFO + f"Rotated old backup: {d}/oxa-backup-at-cutoff.tar.gz\n" in log
    assert OK + f"Rotated 2 old backup(s) older than {days} days\n" in log
    warning = re.search(r"\[WARN\]    Rotation had errors: (.*)\n", log)
    assert warning, log
    problems = warning[1].split("; ")
    assert len(problems) == 2
    assert problems[0].startswith(f"stat {d}/oxa-backup-dangling.tar.gz: ")
    assert problems[1].startswith(f"remove {d}/oxa-backup-dir.tar.gz: ")

    # Nothing old enough: one info line.
    r = oxa(sb, "backup", "--no-postgres", "--no-mongo", "--keep-days=30",
            "/var/backups/e2e/rotate2/oxa-backup-a.tar.gz")
    assert r.returncode == 0, r.stderr
    assert INFO + "No backups older than 30 days to rotate\n" in plain(r.stderr)


def test_default_path_uses_local_time(platform):
    sb = platform
    before = datetime.datetime.now(datetime.timezone.utc)
    r = oxa(sb, "backup", "--no-postgres", "--no-mongo", env={"TZ": "Asia/Kolkata"})
    after = datetime.datetime.now(datetime.timezone.utc)
    assert r.returncode == 0, r.stderr
    m = re.search(r"\[WARN\]    No path specified, using default: "
                  r"(/var/backups/oxa/oxa-backup-(\d{8}-\d{6})\.tar\.gz)\n", plain(r.stderr))
    assert m, r.stderr
    assert INFO + "To specify a custom path, run: oxa_ctl backup /path/to/backup.tar.gz\n" \
        in plain(r.stderr)
    assert plain(r.stderr).index("No path specified") < plain(r.stderr).index("Backup plan")
    ist = datetime.timezone(datetime.timedelta(hours=5, minutes=30))
    named = datetime.datetime.strptime(m[2], "%Y%m%d-%H%M%S").replace(tzinfo=ist)
    assert before - datetime.timedelta(seconds=1) <= named <= after
    created = Archive.load(sb, m[1]).manifest()["created_at"]
    assert created.endswith("+05:30")
    sb.remove(m[1])


# ----- cron ------------------------------------------------------------------------


def cron_command(line):
    """What cron runs for LINE: the command after the five time fields and the
    user, with \\% turned into % (a bare % would end the command)."""
    fields = line.split(None, 6)
    command = fields[6]
    out, i = "", 0
    while i < len(command):
        if command.startswith("\\%", i):
            out, i = out + "%", i + 2
            continue
        assert command[i] != "%", f"bare % in the cron command: {line!r}"
        out, i = out + command[i], i + 1
    return fields[:6], out


def test_install_cron_writes_the_exact_file_and_its_line_runs(platform):
    sb = platform
    path = "/var/backups/e2e/my backups/b%1.tar.gz"
    # No lock is needed: another instance may be running.
    with lock_held(sb):
        r = oxa(sb, "backup", "--install-cron", "--no-mongo", "--keep-days=7",
                "--schedule", "*/5 2 * * 1-5", path)
    assert r.returncode == 0, r.stderr
    log = plain(r.stderr)
    assert OK + f"Installed cron file: {CRON_FILE}\n" in log
    assert INFO + f"Logs will be written to {CRON_LOG}\n" in log
    line = ("*/5 2 * * 1-5 root test -x /usr/sbin/oxa_ctl && /usr/sbin/oxa_ctl backup "
            "'/var/backups/e2e/my backups/b\\%1.tar.gz' "
            f"--no-mongo --keep-days=7 >> {CRON_LOG} 2>&1\n")
    assert sb.read_bytes(CRON_FILE) == (CRON_HEAD + line).encode()
    assert stat.S_IMODE(os.stat(sb.path(CRON_FILE)).st_mode) == 0o644
    assert not sb.exists(path)  # --install-cron does not back up

    # Run the line as cron would.
    schedule, command = cron_command(line.rstrip("\n"))
    assert schedule == ["*/5", "2", "*", "*", "1-5", "root"]
    cron_env = {"SHELL": "/bin/bash",
                "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}
    with lock_held(sb):  # a run that meets another instance says so in its log
        r = sb.run(["/bin/bash", "-c", command], cwd="/root", env=cron_env)
    assert r.returncode == 1 and (r.stdout, r.stderr) == ("", "")
    assert sb.read(CRON_LOG).endswith("another instance of oxa_ctl is already running\n")
    r = sb.run(["/bin/bash", "-c", command], cwd="/root", timeout=600, env=cron_env)
    assert r.returncode == 0, sb.read(CRON_LOG)
    assert Archive.load(sb, path).manifest()["requested_mongo"] is False
    assert "Backup archive created: /var/backups/e2e/my backups/b%1.tar.gz" in sb.read(CRON_LOG)

    # Once the program is gone (package removed, not purged) the line does nothing.
    log_before = sb.read(CRON_LOG)
    gone = command.replace("/usr/sbin/oxa_ctl", "/usr/sbin/oxa_ctl-removed")
    r = sb.run(["/bin/bash", "-c", gone], cwd="/root", env=cron_env)
    assert (r.stdout, r.stderr) == ("", "") and sb.read(CRON_LOG) == log_before

    # Installing again replaces the line; plain paths stay bare.
    r = oxa(sb, "backup", "--install-cron", "/var/backups/e2e/b.tar.gz")
    assert r.returncode == 0, r.stderr
    assert sb.read(CRON_FILE) == CRON_HEAD + (
        "0 3 * * * root test -x /usr/sbin/oxa_ctl && /usr/sbin/oxa_ctl backup "
        f"/var/backups/e2e/b.tar.gz >> {CRON_LOG} 2>&1\n")


@pytest.mark.parametrize("args,message", [
    (["--schedule", "0 3 * *"], '--schedule must have 5 fields, got: "0 3 * *"'),
    (["--schedule", "daily"], '--schedule must have 5 fields, got: "daily"'),
    (["--schedule", "   "], "--schedule must not be empty"),
    (["--schedule", "0 3 * *\n*"], None),            # five fields, but two lines
    (["--schedule", "0 3 * * *\n"], None),
    (["/var/backups/e2e/b\nx.tar.gz"], None),                    # a path holding a newline
    (["--uninstall-cron"], "--install-cron and --uninstall-cron are mutually exclusive"),
    (["--keep-days=-1"], "--keep-days must be >= 0"),
], ids=["four-fields", "one-word", "blank", "newline-inside", "trailing-newline",
        "path-newline", "both", "negative-days"])
def test_install_cron_rejects_bad_input_and_keeps_the_file(platform, args, message):
    sb = platform
    good = oxa(sb, "backup", "--install-cron", "/var/backups/e2e/keep.tar.gz")
    assert good.returncode == 0, good.stderr
    before = sb.read_bytes(CRON_FILE)
    r = oxa(sb, "backup", "--install-cron", *args)
    assert r.returncode == 1
    if message:
        assert r.stderr.endswith(message + "\n"), r.stderr
    assert "Installed cron file" not in r.stderr
    assert sb.read_bytes(CRON_FILE) == before
    assert [n for n in os.listdir(sb.path("/etc/cron.d")) if n != "oxa_ctl-backup"
            and "oxa" in n] == []


def test_uninstall_cron(platform):
    sb = platform
    assert oxa(sb, "backup", "--install-cron").returncode == 0
    r = oxa(sb, "backup", "--uninstall-cron")
    assert r.returncode == 0, r.stderr
    assert OK + f"Removed cron file: {CRON_FILE}\n" in plain(r.stderr)
    assert not sb.exists(CRON_FILE)
    r = oxa(sb, "backup", "--uninstall-cron")
    assert r.returncode == 0, r.stderr
    assert INFO + f"Cron file {CRON_FILE} does not exist, nothing to remove\n" in plain(r.stderr)


# ----- a host without the platform ------------------------------------------------


def test_host_without_the_platform(make_sandbox):
    bare = make_sandbox()
    r = oxa(bare, "backup", "/var/backups/e2e/b.tar.gz")
    assert r.returncode == 1
    assert r.stderr.endswith("OXA is not installed. Use 'install' command first\n")
    r = oxa(bare, "backup", "--install-cron")
    assert r.stderr.endswith("OXA is not installed. Use 'install' command first\n")
    r = oxa(bare, "restore", "/var/backups/e2e/b.tar.gz")
    assert r.stderr.endswith(
        "OXA is not installed. Use 'install' command first, then retry restore\n")
    assert not bare.exists("/var/backups/e2e/b.tar.gz") and not bare.exists("/var/backups/oxa")
    assert not bare.exists(CRON_FILE)
    # Removing the schedule needs no platform.
    bare.write(CRON_FILE, CRON_HEAD + "0 3 * * * root /usr/sbin/oxa_ctl backup\n")
    r = oxa(bare, "backup", "--uninstall-cron")
    assert r.returncode == 0, r.stderr
    assert not bare.exists(CRON_FILE)
    # Checking an archive needs no platform either.
    manifest = (b'created_at: "2026-08-01T03:00:00Z"\noxa_ctl_version: 26.08.1\n'
                b"postgres_dbs: []\nmongo_dbs: []\nhas_tokens: true\n")
    data = tar_gz([("manifest.yaml", manifest), ("tokens", None),
                   ("tokens/.oxa_ctl_tokens", b"access=a\nrefresh=r\n")])
    bare.write("/var/backups/e2e/t.tar.gz", data, mode=0o644)
    r = oxa(bare, "restore", "--verify-only", "/var/backups/e2e/t.tar.gz")
    assert r.returncode == 0, r.stderr
    assert plain(r.stderr).endswith(
        f"{OK}Archive verified: /var/backups/e2e/t.tar.gz ({size_text(len(data))}), created "
        "2026-08-01T03:00:00Z by oxa_ctl 26.08.1; postgres: none; mongo: none; "
        "tokens: included\n")
    assert bare.systemctl_calls() == [] and bare.mongo_calls() == []
