"""The shared tokens change in every file or in none (a configuration on a
read-only mount stops restore and update before any file changes), and a
hangup (the terminal closed, the ssh session dropped) is handled like Ctrl-C:
the database tool is stopped, the command's clean-up runs, exit 129."""
import json
import os
import re
import signal
import time

import pytest

from host.console_text import plain
from host.platform_data import MAIN_DB, seed
from host.sandbox import oxa_pid
from host.services import (ACCESS_PLACEHOLDER, PORTS, REFRESH_PLACEHOLDER, START_ORDER,
                           TOKEN_STORE, WEBSOCKET_JSON, config_path, unit)

ARCHIVES = "/var/backups/e2e-tokens-sighup"
# The fifth configuration in the order tokens are written: four come before it.
READ_ONLY = "manager-balo-oxa-cas"
OLD = ("O" * 31 + "a", "O" * 31 + "r")
PLATFORM_UNITS = [unit(n) for n in START_ORDER]
LEFT = "; the token store and every service configuration were left as they were"


@pytest.fixture(scope="module")
def platform(sb):
    sb.start_postgres()
    r = sb.oxa("install", timeout=1200)
    assert r.returncode == 0, r.stderr[-4000:]
    seed(sb, bulk_rows=200)
    return sb


@pytest.fixture(scope="module")
def archive(platform):
    """A backup of the databases and of the tokens the install made."""
    sb = platform
    path = f"{ARCHIVES}/full.tar.gz"
    r = oxa(sb, "backup", "--no-mongo", path)
    assert r.returncode == 0, r.stderr
    return dict(path=path, tokens=store_pair(sb))


def oxa(sb, *args, timeout=900):
    sb.install_oxa()
    return sb.run(["sh", "-c", 'umask 022 && exec "$0" "$@"', sb.oxa_path, *args],
                  timeout=timeout)


def wait_for(predicate, what, timeout=120):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.05)


def store_pair(sb):
    m = re.fullmatch(r"access=(.*)\nrefresh=(.*)\n", sb.read(TOKEN_STORE))
    return m[1], m[2]


def token_files(sb):
    """{file: (access, refresh)} of the store, every configuration and the
    websocket gateway's JSON file."""
    out = {TOKEN_STORE: store_pair(sb)}
    for name in START_ORDER:
        text = sb.read(config_path(name))
        access = re.search(r"^  access-token-secret: '?([^'\n]*)'?$", text, re.M)
        refresh = re.search(r"^  refresh-token-secret: '?([^'\n]*)'?$", text, re.M)
        out[name] = (access[1], refresh[1])
    ws = json.loads(sb.read(WEBSOCKET_JSON))
    out[WEBSOCKET_JSON] = (ws["access_token_secret"], ws["refresh_token_secret"])
    return out


def set_tokens(sb, pair, names=START_ORDER, store=True):
    """Write PAIR into the store and the configurations of NAMES (and the
    websocket gateway's JSON file when every name is given)."""
    access, refresh = pair
    if store:
        sb.write(TOKEN_STORE, f"access={access}\nrefresh={refresh}\n", mode=0o600)
    for name in names:
        path = config_path(name)
        text = re.sub(r"^  access-token-secret: .*$", f"  access-token-secret: '{access}'",
                      sb.read(path), flags=re.M)
        text = re.sub(r"^  refresh-token-secret: .*$", f"  refresh-token-secret: '{refresh}'",
                      text, flags=re.M)
        sb.write(path, text)
    if names == START_ORDER:
        ws = json.loads(sb.read(WEBSOCKET_JSON))
        ws.update(access_token_secret=access, refresh_token_secret=refresh)
        sb.write(WEBSOCKET_JSON, json.dumps(ws, indent=2))


def read_only(sb, how):
    """Mount the READ_ONLY service's configuration (or its directory) read-only;
    returns the mount point."""
    target = config_path(READ_ONLY)
    if how == "directory":
        target = os.path.dirname(target)
    sb.sh(f"mount --bind {target} {target} && mount -o remount,bind,ro {target}").check()
    return target


def started_again(sb):
    return set(sb.listening_ports()) >= set(PORTS.values())


def no_process(sb, name):
    return sb.run(["pgrep", "-x", name]).returncode == 1


def lock_free(sb):
    return sb.run(["flock", "-n", "/run/oxa_ctl.lock", "true"]).returncode == 0


# ----- tokens: all files or none ------------------------------------------------


@pytest.mark.parametrize("how,parts,cause", [
    # The file itself on a read-only mount: it would be rewritten in place.
    ("file", ["--no-mongo"], f"open {config_path(READ_ONLY)}: Read-only file system"),
    # Its directory: no temporary file can be made beside it.
    ("directory", ["--no-mongo", "--no-postgres"],
     f"create temporary file in {os.path.dirname(config_path(READ_ONLY))}: "
     "Read-only file system"),
], ids=["file", "directory"])
def test_restore_with_an_unwritable_configuration_changes_no_token_file(
        platform, archive, how, parts, cause):
    sb = platform
    set_tokens(sb, OLD)
    before = token_files(sb)
    sb.clear_systemctl_calls()
    mount = read_only(sb, how)
    try:
        r = oxa(sb, "restore", *parts, archive["path"])
    finally:
        sb.sh(f"umount {mount}").check()
    log = plain(r.stderr)
    assert r.returncode == 1, log
    assert log.rstrip("\n").splitlines()[-1] == (
        f"restore failed: not every part was restored: failed to restore tokens: failed to "
        f"replace tokens in "
        f"{config_path(READ_ONLY)}: {cause}{LEFT}")
    assert token_files(sb) == before
    assert set(before.values()) == {OLD}
    assert "Restore completed" not in log
    if "--no-postgres" not in parts:
        # The databases had their whole restore, auth-key reset included.
        assert f"[OK]      Restored {MAIN_DB}\n" in log
        assert "[OK]      Reset device authkeys\n" in log
    assert started_again(sb)
    # Once the file is writable again, the tokens alone come back, everywhere.
    r = oxa(sb, "restore", "--no-postgres", "--no-mongo", archive["path"])
    assert r.returncode == 0, r.stderr
    assert set(token_files(sb).values()) == {archive["tokens"]}


def test_update_with_an_unwritable_configuration_changes_no_token_file(platform, archive):
    sb = platform
    pair = archive["tokens"]
    set_tokens(sb, pair)
    # Two services still hold the packages' placeholders; the later one sits
    # on a read-only mount.
    set_tokens(sb, (ACCESS_PLACEHOLDER, REFRESH_PLACEHOLDER),
               names=("manager-balo-oxa-audit", READ_ONLY), store=False)
    sb.remove(TOKEN_STORE)  # taken from the auth configuration, written anew
    before = token_files_without_store(sb)
    mount = read_only(sb, "file")
    try:
        r = oxa(sb, "update")
    finally:
        sb.sh(f"umount {mount}").check()
    log = plain(r.stderr)
    assert r.returncode == 1, log
    assert log.rstrip("\n").splitlines()[-1] == (
        f"failed to configure tokens: failed to insert tokens: failed to replace tokens in "
        f"{config_path(READ_ONLY)}: open {config_path(READ_ONLY)}: Read-only file system{LEFT}")
    assert not sb.exists(TOKEN_STORE)
    assert token_files_without_store(sb) == before
    r = oxa(sb, "update")
    assert r.returncode == 0, r.stderr
    assert set(token_files(sb).values()) == {pair}


def token_files_without_store(sb):
    """The configurations as text, for a store that does not exist."""
    files = {name: sb.read(config_path(name)) for name in START_ORDER}
    files[WEBSOCKET_JSON] = sb.read(WEBSOCKET_JSON)
    return files


# ----- hangup ----------------------------------------------------------------------


def test_hangup_during_a_restore_load_stops_psql_and_changes_nothing(platform, archive):
    """As over ssh: output through a pipe into tee, and the hangup reaches
    both, so the tool's own lines meet a closed pipe from then on."""
    sb = platform
    status = "/run/e2e-tokens-sighup-restore.status"
    sb.remove(status)
    sb.wrap_pg_tool("psql", sleep=60, when="ON_ERROR_STOP=on")
    sb.clear_systemctl_calls()
    sb.install_oxa()
    proc = sb.spawn(["bash", "-c",
                     f"{sb.oxa_path} restore {archive['path']} 2>&1 | tee /dev/null; "
                     f"echo ${{PIPESTATUS[0]}} > {status}"])
    try:
        wait_for(lambda: sb.pg_tool_started("psql"), "the first load to start", timeout=300)
        # The load goes into a side database while the services run.
        assert started_again(sb)
        sb.sh("kill -HUP $(pidof oxa_ctl) $(pidof tee)").check()
        wait_for(lambda: sb.exists(status), "oxa_ctl to end", timeout=300)
        proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
        sb.kill_wrapped_pg_tool("psql")
        sb.unwrap_pg_tool("psql")
    assert sb.read(status) == "129\n"
    assert started_again(sb)
    assert sb.psql("SELECT datname FROM pg_database WHERE datname LIKE '%~oxa\\_ctl-%'") == ""
    assert no_process(sb, "psql")
    assert lock_free(sb)


def test_hangup_during_a_backup_leaves_no_staging_directory(platform):
    sb = platform
    path = f"{ARCHIVES}/hangup.tar.gz"
    sb.wrap_pg_tool("pg_dump", sleep=60, when=MAIN_DB)
    sb.install_oxa()
    proc = sb.spawn([sb.oxa_path, "backup", path])
    try:
        pid = oxa_pid(proc)
        wait_for(lambda: sb.pg_tool_started("pg_dump"), "pg_dump of balo-oxa to start")
        assert staging_dirs(sb), "no staging directory while dumping"
        os.kill(pid, signal.SIGHUP)
        _, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
        sb.kill_wrapped_pg_tool("pg_dump")
        sb.unwrap_pg_tool("pg_dump")
    log = plain(err.decode())
    assert proc.returncode == 129, log
    assert "[ERROR]   Received hangup, cleaning up backup artifacts...\n" in log
    assert staging_dirs(sb) == []
    assert not sb.exists(path)
    assert no_process(sb, "pg_dump")
    assert lock_free(sb)


def staging_dirs(sb):
    return [n for n in os.listdir(sb.path("/tmp")) if n.startswith("oxa-backup-")]
