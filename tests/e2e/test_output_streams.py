"""What oxa_ctl does with output streams it does not control: a load whose
psql prints without end costs no memory and its error keeps the first and
last lines; a reader of the log that goes away (`| sed .../q`, `| head -1`)
does not end a restore or a backup half way; closed standard descriptors do
not let the log into the lock file. Real PostgreSQL 15, fake services."""
import gzip
import os
import re
import subprocess
import tempfile
import time

import pytest

from host.archive_craft import members, tar_gz
from host.console_text import plain
from host.platform_data import MAIN_DB, psql, seed
from host.sandbox import oxa_pid
from host.services import PORTS

ARCHIVES = "/var/backups/e2e-output-streams"
LOCK = "/var/run/oxa_ctl.lock"
METRICS = "/var/lib/prometheus/node-exporter/oxa_ctl_backup.prom"
# Far below what holding 128 MB of a child's output costs, far above a
# restore's own peak.
SMALL_RSS_KB = 32 * 1024


# ----- helpers ---------------------------------------------------------------------


def oxa(sb, *args, timeout=900):
    sb.install_oxa()
    return sb.run(["sh", "-c", 'umask 022 && exec "$0" "$@"', sb.oxa_path, *args],
                  timeout=timeout)


def oxa_shell(sb, line, timeout=900):
    """LINE in bash, with {oxa} standing for the binary; its result and the
    exit status of the first command of its pipeline."""
    sb.install_oxa()
    status = "/run/e2e-output-streams.status"
    sb.remove(status)
    r = sb.run(["bash", "-c", f"umask 022; {line.format(oxa=sb.oxa_path)}; "
                f"echo ${{PIPESTATUS[0]}} > {status}"], timeout=timeout)
    return r, int(sb.read(status))


def own_peak_kb(pid, proc):
    """The high-water mark of PID's resident memory, children left out (the
    rusage of a wait counts psql's in): sampled until it exits."""
    peak = 0
    while proc.poll() is None:
        try:
            with open(f"/proc/{pid}/status") as f:
                m = re.search(r"^VmHWM:\s+(\d+) kB$", f.read(), re.M)
        except OSError:
            break
        if not m:
            break  # a zombie: its memory is gone
        peak = max(peak, int(m[1]))
        time.sleep(0.02)
    return peak


def running(sb):
    return set(sb.listening_ports()) >= set(PORTS.values())


def lock_free(sb):
    return sb.run(["flock", "-n", LOCK, "true"]).returncode == 0


def restore_databases(sb):
    return sb.psql("SELECT datname FROM pg_database WHERE datname LIKE '%~oxa\\_ctl-%'").split()


def staging_dirs(sb):
    return [n for n in os.listdir(sb.path("/tmp")) if n.startswith("oxa-backup-")]


def crafted(sb, good, name, sql):
    """An archive like GOOD whose balo-oxa dump runs SQL after its first COPY block."""
    entry = f"postgres/{MAIN_DB}.sql.gz"
    entries = good["entries"]
    dump = gzip.decompress(dict(entries)[entry])
    end = dump.index(b"\n\\.\n") + len(b"\n\\.\n")
    dump = dump[:end] + sql + dump[end:]
    path = f"{ARCHIVES}/{name}.tar.gz"
    sb.write(path, tar_gz([(n, gzip.compress(dump, 1) if n == entry else d)
                           for n, d in entries]), mode=0o600)
    return path


def added_later(sb):
    """A change the restore of GOOD undoes."""
    psql(sb, "CREATE TABLE IF NOT EXISTS added_later (x int);")


def has_added_later(sb):
    return sb.psql("SELECT to_regclass('public.added_later')", database=MAIN_DB).strip() != ""


# ----- fixtures --------------------------------------------------------------------


@pytest.fixture(scope="module")
def platform(sb):
    sb.start_postgres()
    r = sb.oxa("install", timeout=1200)
    assert r.returncode == 0, r.stderr[-4000:]
    seed(sb, bulk_rows=200)
    return sb


@pytest.fixture(scope="module")
def good(platform):
    sb = platform
    path = f"{ARCHIVES}/good.tar.gz"
    r = oxa(sb, "backup", "--no-mongo", path)
    assert r.returncode == 0, r.stderr
    return dict(path=path, entries=members(sb.read_bytes(path)))


@pytest.fixture
def after(platform):
    """Each test leaves the platform running for the next."""
    yield platform
    if not running(platform):
        oxa(platform, "start-all-services")


# ----- a child that prints without end -----------------------------------------------


def test_a_load_printing_a_hundred_megabytes_costs_no_memory(platform, good, after):
    """psql prints 64 MB of notices on stderr and 64 MB of rows on stdout,
    then fails: oxa_ctl's peak stays small, and the error keeps the first
    notices, says how much was left out, and ends with psql's error."""
    sb = platform
    sql = (b"SET client_min_messages = notice;\n"
           b"DO $$ BEGIN FOR i IN 1..65536 LOOP RAISE NOTICE 'n%: %', i, repeat('x', 1000); "
           b"END LOOP; END $$;\n"
           b"SELECT repeat('y', 1000) FROM generate_series(1, 65536);\n"
           b"SELECT 1/0;\n")
    path = crafted(sb, good, "chatty", sql)
    sb.install_oxa()
    with tempfile.TemporaryFile() as err:
        proc = sb.spawn([sb.oxa_path, "restore", "--no-mongo", path], stdin=subprocess.DEVNULL,
                        stdout=subprocess.DEVNULL, stderr=err)
        try:
            peak = own_peak_kb(oxa_pid(proc), proc)
            proc.wait(timeout=600)
        finally:
            if proc.poll() is None:
                proc.kill()
        err.seek(0)
        log = plain(err.read().decode(errors="replace"))
    assert proc.returncode == 1, log[-4000:]
    print(f"oxa_ctl peak RSS {peak} KB")
    assert 0 < peak < SMALL_RSS_KB, f"peak RSS {peak} KB"
    error = log[log.rindex("\nrestore failed: ") + 1:]
    assert len(error) < 64 * 1024, error[:2000]
    assert re.search(r"NOTICE:  n1: x{1000}\n", error), error[:2000]
    left = re.findall(r"\n… (\d+) bytes left out …\n", error)
    assert len(left) == 1 and int(left[0]) > 60_000_000, error
    assert "ERROR:  division by zero" in error[error.index("bytes left out"):], error[-2000:]
    assert "nothing was changed" in error
    assert restore_databases(sb) == []
    assert running(sb)


# ----- a reader that goes away --------------------------------------------------------


def test_restore_goes_on_when_the_reader_of_its_log_quits(platform, good, after):
    """sed quits at the line before the services stop, as a pager does when
    the operator presses q: the restore still switches, starts the services
    and ends well."""
    sb = platform
    added_later(sb)
    r, status = oxa_shell(
        sb, f"{{oxa}} restore --no-mongo {good['path']} 2>&1 | sed -u '/Stopping OXA services/q'")
    out = plain(r.stdout)
    assert out.rstrip("\n").endswith("Stopping OXA services"), out[-2000:]
    assert status == 0, out
    assert running(sb)
    assert not has_added_later(sb), "the archive's data is live"
    assert restore_databases(sb) == []
    assert lock_free(sb)


def test_backup_goes_on_when_the_reader_of_its_log_quits(platform):
    sb = platform
    path = f"{ARCHIVES}/headed.tar.gz"
    sb.write(METRICS, "oxa_ctl_backup_last_result 0\n")
    before = time.time()
    r, status = oxa_shell(sb, f"{{oxa}} backup --no-mongo {path} 2>&1 | head -1")
    assert len(plain(r.stdout).splitlines()) == 1
    assert status == 0, r.stdout
    names = [n for n, _ in members(sb.read_bytes(path))]
    assert f"postgres/{MAIN_DB}.sql.gz" in names, names
    assert staging_dirs(sb) == []
    metrics = sb.read(METRICS)
    assert "oxa_ctl_backup_last_result 1\n" in metrics, metrics
    attempt = re.search(r"^oxa_ctl_backup_last_attempt_timestamp_seconds (\S+)$", metrics, re.M)
    assert attempt and float(attempt[1]) >= int(before), metrics
    assert lock_free(sb)


# ----- closed descriptors -------------------------------------------------------------


@pytest.mark.parametrize("closed", ["2>&-", "<&- >&-", "<&- >&- 2>&-"])
def test_closed_standard_descriptors_keep_the_log_out_of_the_lock_file(platform, closed):
    sb = platform
    path = f"{ARCHIVES}/closed.tar.gz"
    sb.remove(path)
    sb.write(LOCK, "")
    r, status = oxa_shell(sb, f"{{oxa}} backup --no-postgres --no-mongo {path} {closed}")
    assert status == 0, r.stderr
    assert sb.read(LOCK) == "", "the log went into the lock file"
    assert [n for n, _ in members(sb.read_bytes(path))], "no archive"
    assert lock_free(sb)
