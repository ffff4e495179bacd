"""`oxa_ctl restore` interrupted after the PostgreSQL switch: a signal during a
mongorestore, a MongoDB safety dump or the auth-key reset still clears the
archive's device auth keys before the services start (or keeps them stopped
when it cannot), keeps the replaced databases and says how to go back to them (the printed command is run here),
and ends with the Restored/Kept summary; a signal during the put-back of a
failed MongoDB restore (and a second one during the clean-up's put-back) does
not leave that database empty, and when the put-back cannot be finished the
printed command loads the kept safety dump.
Real PostgreSQL 15, fake MongoDB tools and services."""
import os
import re
import signal
import time

import pytest

from host.console_text import plain
from host.platform_data import MAIN_DB, VOD_DB, psql, seed, table_checksums
from host.sandbox import oxa_pid
from host.services import PORTS, TOKEN_STORE

INFO, OK, WARN, ERROR = "[INFO]    ", "[OK]      ", "[WARN]    ", "[ERROR]   "
ARCHIVES = "/var/backups/e2e-restore-after-switch"
REPLACED = sorted([MAIN_DB + "~oxa_ctl-replaced", VOD_DB + "~oxa_ctl-replaced"])
NAMES = {signal.SIGINT: "interrupt", signal.SIGTERM: "terminated", signal.SIGHUP: "hangup"}


def oxa(sb, *args, timeout=900):
    sb.install_oxa()
    return sb.run(["sh", "-c", 'umask 022 && exec "$0" "$@"', sb.oxa_path, *args],
                  timeout=timeout)


def wait_for(predicate, what, timeout=120):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.05)


def running(sb):
    return set(sb.listening_ports()) >= set(PORTS.values())


def restore_databases(sb):
    return sb.psql("SELECT datname FROM pg_database WHERE datname LIKE '%~oxa\\_ctl-%' "
                   "ORDER BY 1").split()


def pg_state(sb):
    return {db: table_checksums(sb, db) for db in (MAIN_DB, VOD_DB)}


def calls_of(sb, program):
    return [c for c in sb.mongo_calls() if c[0] == program]


def keys(sb):
    """Devices, and how many of them hold an auth key."""
    return psql(sb, "SELECT count(*), count(authkey) FROM device").strip()


def interrupted_restore(sb, path, sig, reached, again=None):
    """Runs a restore of PATH, sends SIG once REACHED() holds, and SIG again
    once AGAIN() holds (if given); its log."""
    sb.install_oxa()
    proc = sb.spawn(["sh", "-c", 'umask 022 && exec "$0" "$@"', sb.oxa_path, "restore", path])
    try:
        pid = oxa_pid(proc)
        wait_for(reached, "the restore to reach the point of the signal", 300)
        os.kill(pid, sig)
        if again:
            wait_for(again, "the clean-up to reach the point of the second signal", 120)
            os.kill(pid, sig)
        _, err = proc.communicate(timeout=300)
    finally:
        if proc.poll() is None:
            proc.kill()
    log = plain(err.decode())
    assert proc.returncode == 128 + sig, log
    assert f"{ERROR}Received {NAMES[sig]}, attempting to start services back...\n" in log, log
    return log


def operator_line(log, prefix):
    """The command line a log line hands to the operator, as run in the sandbox."""
    m = re.search(re.escape(prefix) + r"(.*)\n", log)
    assert m, log
    return m[1].replace("oxa_ctl ", "/usr/sbin/oxa_ctl ")


@pytest.fixture(scope="module")
def platform(sb):
    sb.start_postgres()
    r = sb.oxa("install", timeout=1200)
    assert r.returncode == 0, r.stderr[-4000:]
    seed(sb, bulk_rows=2000)
    psql(sb, "UPDATE device SET authkey = 'key-' || id;")
    return sb


@pytest.fixture(scope="module")
def good(platform):
    sb = platform
    path = f"{ARCHIVES}/good.tar.gz"
    r = oxa(sb, "backup", path)
    assert r.returncode == 0, r.stderr
    return dict(path=path, pg=pg_state(sb), keys=keys(sb))


@pytest.fixture
def changed(platform, good):
    """The platform after changes the restore would undo; what it holds then."""
    sb = platform
    psql(sb, "UPDATE device SET name = name || ' (later)' WHERE id % 2 = 0; "
             "CREATE TABLE IF NOT EXISTS added_later (x int); INSERT INTO added_later VALUES (1);")
    psql(sb, "UPDATE vod_asset SET seconds = seconds + 1;", database=VOD_DB)
    sb.mongo_put("images", "image", [{"_id": "changed after the backup"}])
    sb.mongo_put("content", "content", [{"_id": "changed too"}])
    sb.write(TOKEN_STORE, "access=" + "A" * 32 + "\nrefresh=" + "R" * 32 + "\n", mode=0o600)
    sb.clear_systemctl_calls()
    sb.clear_mongo_calls()
    sb.clear_mongo_knobs()
    yield dict(pg=pg_state(sb), mongo=sb.mongo_dbs(), store=sb.read(TOKEN_STORE))
    sb.clear_mongo_knobs()
    sb.unwrap_pg_tool("psql")
    for db in restore_databases(sb):
        sb.psql(f'DROP DATABASE "{db}" WITH (FORCE)')
    if not running(sb):
        oxa(sb, "start-all-services")


def _hold_reset(sb):
    sb.wrap_pg_tool("psql", sleep=120, when="UPDATE")

    def reached():
        if not sb.pg_tool_started("psql"):
            return False
        # The running call sleeps on; the clean-up's call is the real one.
        sb.unwrap_pg_tool("psql")
        return True
    return reached


@pytest.mark.parametrize("sig,point", [
    (signal.SIGINT, "mongorestore"),
    (signal.SIGHUP, "mongodump"),
    (signal.SIGTERM, "authkey reset"),
], ids=["sigint-mongorestore", "sighup-safety-dump", "sigterm-authkey-reset"])
def test_signal_after_the_switch_resets_the_keys_and_keeps_the_replaced_databases(
        platform, good, changed, sig, point):
    sb = platform
    if point == "authkey reset":
        reached = _hold_reset(sb)
    else:
        sb.mongo_knob(point, hang=120, once=True)

        def reached():
            return bool(calls_of(sb, point))
    log = interrupted_restore(sb, good["path"], sig, reached)

    # The switched data is the archive's, without its device auth keys, and
    # the services run on it.
    got = pg_state(sb)
    assert got[VOD_DB] == good["pg"][VOD_DB]
    assert keys(sb) == good["keys"].split("|")[0] + "|0"
    assert OK + "Reset device authkeys\n" in log[log.index("Received"):]
    assert running(sb)
    if point == "authkey reset":
        assert INFO + "Restored: postgres balo-oxa-vod, postgres balo-oxa, mongo content, " \
                      "mongo images, tokens\n" in log
        assert "Kept their previous data" not in log
        assert log.rstrip("\n").endswith(ERROR + "Restore interrupted after every part was "
                                                 "restored")
    else:
        # What the interrupt did not reach kept its previous data.
        assert INFO + "Restored: postgres balo-oxa-vod, postgres balo-oxa\n" in log
        assert WARN + "Kept their previous data: mongo content, mongo images, tokens\n" in log
        assert log.rstrip("\n").endswith(ERROR + "Restore interrupted: the parts it kept still "
                                                 "hold their previous data")
        assert sb.mongo_dbs() == changed["mongo"]
        assert sb.read(TOKEN_STORE) == changed["store"]
        if point == "mongorestore":
            assert WARN + "Put back the previous content of mongo content\n" in log
    assert "Restore completed" not in log
    assert not [n for n in os.listdir(sb.path("/tmp")) if n.startswith("oxa-restore-")]

    # The data as it was is kept, named, and the printed command brings it back.
    assert restore_databases(sb) == REPLACED
    assert WARN + 'Kept the replaced databases "balo-oxa-vod~oxa_ctl-replaced", ' \
                  '"balo-oxa~oxa_ctl-replaced", with the data as it was before this restore; ' \
                  'the next restore drops them\n' in log
    r = sb.sh(operator_line(log, INFO + "To go back to them: "))
    assert r.returncode == 0, r.stdout + r.stderr
    assert pg_state(sb) == changed["pg"]
    assert restore_databases(sb) == [] and running(sb)


def test_interrupt_whose_key_reset_fails_keeps_the_services_stopped(platform, good, changed):
    sb = platform
    sb.mongo_knob("mongorestore", hang=120, once=True)
    sb.wrap_pg_tool("psql", exit=1, stderr="psql: error: connection refused\n", when="UPDATE")
    try:
        log = interrupted_restore(sb, good["path"], signal.SIGINT,
                                  lambda: bool(calls_of(sb, "mongorestore")))
    finally:
        sb.unwrap_pg_tool("psql")
    # The archive's keys are live in balo-oxa: no service runs on them.
    assert keys(sb) == good["keys"]
    assert not set(sb.listening_ports()) & set(PORTS.values())
    assert ERROR + "Failed to reset authkeys: exit status 1" in log, log
    r = sb.sh(operator_line(log, ERROR + "The services stay stopped: balo-oxa holds the device "
                                         "auth keys of the archive. Clear them, then start the "
                                         "services: "))
    assert r.returncode == 0, r.stdout + r.stderr
    assert keys(sb) == good["keys"].split("|")[0] + "|0"
    assert running(sb)


@pytest.mark.parametrize("finished", [True, False], ids=["finished", "left-to-the-operator"])
def test_signal_during_the_mongo_put_back_does_not_leave_the_database_empty(
        platform, good, changed, finished):
    sb = platform
    # content fails after one collection; its put-back hangs until the signal;
    # the clean-up's own put-back works (a second signal meanwhile), or fails
    # too.
    sb.mongo_knob_calls("mongorestore",
                        {"partial": 1, "exit": 1, "stderr": "Failed: content.playlist\n"},
                        {"hang": 120},
                        {"hang": 5} if finished else
                        {"exit": 1, "stderr": "Failed: connection reset\n"})
    log = interrupted_restore(sb, good["path"], signal.SIGINT,
                              lambda: len(calls_of(sb, "mongorestore")) == 2,
                              again=(lambda: len(calls_of(sb, "mongorestore")) == 3)
                              if finished else None)
    staging = [n for n in os.listdir(sb.path("/tmp")) if n.startswith("oxa-restore-")]
    if finished:
        assert sb.mongo_dbs() == changed["mongo"]
        assert WARN + "Put back the previous content of mongo content\n" in log
        assert staging == []
    assert INFO + "Putting back the previous content of mongo content (at most 30m0s; a second " \
                  "interrupt does not stop this)\n" in log
    assert WARN + "Kept their previous data: mongo content, mongo images, tokens\n" in log
    assert keys(sb) == good["keys"].split("|")[0] + "|0"
    assert running(sb)
    if finished:
        return
    assert re.search(r"\[ERROR\]   Could not put back mongo content: exit status 1 \(stderr: "
                     r"Failed: connection reset\)\n", log), log
    prefix = ERROR + f"Its previous content is in the safety dump /tmp/{staging[0]}/" \
                     "safety-1.archive.gz, kept; load it with: "
    assert len(staging) == 1 and prefix in log, log
    assert "content" not in sb.mongo_dbs()
    r = sb.sh(operator_line(log, prefix))
    assert r.returncode == 0, r.stdout + r.stderr
    assert sb.mongo_dbs() == changed["mongo"]
    sb.remove(f"/tmp/{staging[0]}")
