"""`oxa_ctl update` on an installed platform: the plan and the question, MongoDB
first (with the guarded fix-broken repair), upgrades and first installs, the
post-update tasks, and what an interrupted or failed update leaves behind."""
import os
import re
import signal
import time

import pytest

from host.console_text import ANSI, logged_span, plain
from host.sandbox import fast_clock, oxa_pid
from host.services import (KEYRING, PORTS, SOURCES_FILE, STANDALONE, START_ORDER, TOKEN_STORE,
                           config_path, unit)
from host.update_log import PROMPT, dpkg_actions, dpkg_log_length, messages, texts, version
from host.update_packages import (MONGO_CONFFILE, MONGO_PACKAGES, install_broken,
                                  publish_mongodb, publish_service)

UPGRADED = ("manager-balo-auth", "gateway-balo-oxa-command")  # base, 1.0.0 -> 1.1.0
MISSING = "manager-balo-oxa-report"  # base service left out at install
OPTIONAL_INSTALLED = "oxa-web-player"
OPTIONAL_ABSENT = "manager-balo-oxa-vod-vidu"
OLD_MONGO, NEW_MONGO = "6.0.1", "7.0.2"
# First on the sandbox's PATH, before the fake systemctl.
COUNTING_SYSTEMCTL = "/usr/local/sbin/systemctl"
MONGOD_CHECKS = "/run/e2e-mongod-checks"
# Bound on waits for events: reached only when something hangs, however busy
# the machine (an interrupted update ends within about twenty seconds).
HANG = 300


def update(sb, answer="y\n", timeout=900, env=None):
    return sb.oxa("update", input=answer, timeout=timeout, env=env)


# ----- fixtures --------------------------------------------------------------------


@pytest.fixture(scope="module")
def platform(sb):
    """An installed platform without MISSING, with MongoDB 6 and one optional service."""
    sb.start_postgres()
    sb.psql('CREATE ROLE "balo-oxa" LOGIN')
    publish_mongodb(sb.repo, OLD_MONGO)
    sb.apt_install(STANDALONE, *(n for n in START_ORDER if n != MISSING), OPTIONAL_INSTALLED,
                   "mongodb-org")
    for common in ("nginx.service", "mongod.service"):
        sb.run(["systemctl", "start", common]).check()
    return sb


@pytest.fixture(scope="module")
def pending(platform):
    """The repository offers newer builds: two base services, the missing one, both
    optional services and every MongoDB package."""
    sb = platform
    for name in UPGRADED:
        publish_service(sb.repo, name, "1.1.0", PORTS[name], index=False)
    publish_service(sb.repo, MISSING, "1.1.0", PORTS[MISSING],
                    postinst=f"#!/bin/sh\nsystemctl start {MISSING}.service\n", index=False)
    for name in (OPTIONAL_INSTALLED, OPTIONAL_ABSENT):
        publish_service(sb.repo, name, "1.1.0", index=False)
    publish_mongodb(sb.repo, NEW_MONGO)
    return sb


# ----- tests, in the order a host lives through them -----------------------------------


def test_bare_host_is_refused_before_apt_is_touched(sb):
    r = sb.oxa("update")
    assert r.returncode == 1
    assert r.stderr.endswith("OXA is not installed. Use 'install' command for initial "
                             "installation\n")
    assert not sb.exists(SOURCES_FILE) and not sb.exists(KEYRING)


EXPECTED_PLAN = [
    ("[INFO]", "Update plan: 3 to upgrade, 1 new to install, 25 already up-to-date"),
    ("[UPGRADE]", "manager-balo-auth  1.0.0 -> 1.1.0"),
    ("[UPGRADE]", "gateway-balo-oxa-command  1.0.0 -> 1.1.0"),
    ("[UPGRADE]", "oxa-web-player  1.0.0 -> 1.1.0"),
    ("[NEW]", MISSING),
] + [("[UPGRADE]", f"{name}  {OLD_MONGO} -> {NEW_MONGO}") for name in MONGO_PACKAGES]


@pytest.mark.parametrize("answer", ["n\n", "ye\n", "\n", None],
                         ids=["n", "ye", "empty", "closed-stdin"])
def test_declined_update_changes_nothing(pending, answer):
    sb = pending
    before = dpkg_log_length(sb)
    r = update(sb, answer)
    assert r.returncode == 0, r.stderr
    msgs = messages(r.stderr)
    start = msgs.index(("▸", "Building update plan")) + 1
    assert msgs[start:start + len(EXPECTED_PLAN)] == EXPECTED_PLAN
    assert PROMPT in plain(r.stderr)
    assert msgs[-1] == ("[INFO]", "Update cancelled by user")
    assert "Post-update tasks" not in texts(r.stderr)
    assert dpkg_actions(sb, before) == []
    assert not sb.exists(TOKEN_STORE)


@pytest.fixture(scope="module")
def updated(pending):
    sb = pending
    # The operator tuned a MongoDB conffile that the new server package changes.
    sb.write(MONGO_CONFFILE, "# tuned by the operator\ncacheSizeGB: 8\n")
    sb.clear_systemctl_calls()
    before = dpkg_log_length(sb)
    r = update(sb, "y\n")
    return sb, r, dpkg_actions(sb, before), sb.systemctl_calls()


def test_update_runs_mongodb_first_then_the_plan(updated):
    sb, r, actions, _ = updated
    assert r.returncode == 0, r.stderr[-4000:]
    names = [a.split()[1] for a in actions]
    last_mongo = max(i for i, n in enumerate(names) if n.startswith("mongodb-org"))
    first_platform = min(i for i, n in enumerate(names) if not n.startswith("mongodb-org"))
    assert last_mongo < first_platform, actions
    assert {a for a in actions if not a.split()[1].startswith("mongodb")} == {
        "upgrade manager-balo-auth", "upgrade gateway-balo-oxa-command",
        "upgrade oxa-web-player", f"install {MISSING}"}
    for name in MONGO_PACKAGES:
        assert version(sb, name) == NEW_MONGO
    for name in (*UPGRADED, OPTIONAL_INSTALLED, MISSING):
        assert version(sb, name) == "1.1.0", name
    assert version(sb, OPTIONAL_ABSENT) is None

    t = texts(r.stderr)
    order = ["Ensuring MongoDB is up to date",
             f"MongoDB package mongodb-org {OLD_MONGO} -> {NEW_MONGO}",
             "MongoDB packages installed: " + ", ".join(MONGO_PACKAGES),
             "MongoDB upgraded (" + ", ".join(MONGO_PACKAGES) + ")",
             "manager-balo-auth (1.0.0 -> 1.1.0)...", "Upgraded manager-balo-auth",
             "Upgraded gateway-balo-oxa-command", "Upgraded oxa-web-player",
             f"Installing {MISSING}...", f"Installed {MISSING}",
             "Post-update tasks", "OXA update completed successfully"]
    assert [t.index(m) for m in order] == sorted(t.index(m) for m in order), t
    assert not [m for m in messages(r.stderr) if m[0] == "[WARN]"], r.stderr


def test_new_base_service_is_enabled_and_listening(updated):
    sb, r, _, calls = updated
    assert f"systemctl enable --system {unit(MISSING)}" in calls
    assert unit(MISSING) in sb.enabled_units()
    assert PORTS[MISSING] in sb.listening_ports()


def test_conffile_keeps_the_operators_copy(updated):
    sb, r, _, _ = updated
    assert sb.read(MONGO_CONFFILE) == "# tuned by the operator\ncacheSizeGB: 8\n"
    assert sb.read(MONGO_CONFFILE + ".dpkg-dist").startswith(f"# shipped with {NEW_MONGO}")


def test_post_update_tasks_in_order(updated):
    sb, r, _, calls = updated
    t = texts(r.stderr)
    post = t.index("Post-update tasks")
    assert t.index("Tokens inserted successfully") > post
    assert t.index("Updating Nginx configs...") > t.index("Tokens inserted successfully")
    # databases, then every base service enabled, then nginx reloaded
    dbs = sb.psql("SELECT datname FROM pg_database WHERE datname LIKE 'balo-oxa-%' ORDER BY 1")
    assert dbs.split() == ["balo-oxa-audit", "balo-oxa-vod"]
    tail = calls[calls.index(f"systemctl enable --system {unit(MISSING)}") + 1:]
    enables = [c.split()[3] for c in tail if c.split()[1] == "enable"]
    assert enables == [unit(n) for n in START_ORDER]
    assert tail[-1] == "systemctl reload nginx.service"
    assert set(sb.enabled_units()) >= {unit(n) for n in START_ORDER}
    # The upgraded packages shipped placeholders again; the stored secrets are back in.
    access, refresh = re.fullmatch(r"access=(\S+)\nrefresh=(\S+)\n", sb.read(TOKEN_STORE)).groups()
    for name in (*UPGRADED, MISSING):
        text = sb.read(config_path(name))
        assert f"access-token-secret: '{access}'" in text, name
        assert f"refresh-token-secret: '{refresh}'" in text, name
    assert sb.exists("/etc/nginx/balo/balo-oxa-upstreams.conf")


def test_nothing_to_do_asks_nothing_and_still_runs_post_update_tasks(updated):
    sb = updated[0]
    sb.clear_systemctl_calls()
    r = update(sb, answer=None)
    assert r.returncode == 0, r.stderr
    t = texts(r.stderr)
    assert "Update plan: 0 to upgrade, 0 new to install, 29 already up-to-date" in t
    assert "Everything is up to date, running post-update tasks" in t
    assert "[y/N]" not in r.stderr
    assert t[t.index("Post-update tasks"):][-3:] == [
        "Updating Nginx configs...", "Nginx configs updated", "OXA update completed successfully"]
    assert "Tokens inserted successfully" in t
    assert sb.systemctl_calls()[-1] == "systemctl reload nginx.service"


@pytest.mark.parametrize("answer,new", [("YES\n", "1.2.0"), (" Yes \n", "1.3.0")],
                         ids=["YES", "blank-Yes"])
def test_other_spellings_of_yes_proceed(updated, answer, new):
    sb = updated[0]
    publish_service(sb.repo, "manager-balo-auth", new, PORTS["manager-balo-auth"])
    r = update(sb, answer)
    assert r.returncode == 0, r.stderr
    assert version(sb, "manager-balo-auth") == new
    assert "OXA update completed successfully" in texts(r.stderr)


def test_repair_removes_only_broken_mongodb_packages(updated):
    """A MongoDB package whose dependency no source offers: the upgrade fails, the
    dry run lists only that package for removal, the repair and the retry run."""
    sb = updated[0]
    install_broken(sb, "mongodb-org-database-extras")
    publish_mongodb(sb.repo, "7.0.3", names=("mongodb-org-tools",))
    r = update(sb)
    assert r.returncode == 0, r.stderr[-4000:]
    log = plain(r.stderr)
    seq = ["MongoDB upgrade failed, trying apt --fix-broken install: exit status 100 (output: ",
           "mongodb-org-database-extras : Depends: oxa-test-nowhere-to-be-found",
           "apt --fix-broken install will remove MongoDB packages: mongodb-org-database-extras\n",
           "Running apt --fix-broken install...", "MongoDB upgraded (mongodb-org-tools)"]
    assert all(m in log for m in seq), log
    assert [log.index(m) for m in seq] == sorted(log.index(m) for m in seq)
    assert version(sb, "mongodb-org-database-extras") is None
    assert version(sb, "mongodb-org-tools") == "7.0.3"


def test_repair_that_would_remove_other_packages_is_refused(updated):
    sb = updated[0]
    install_broken(sb, "oxa-test-broken-helper")
    publish_mongodb(sb.repo, "7.0.4", names=("mongodb-org-tools",))
    before = dpkg_log_length(sb)
    r = update(sb)
    assert r.returncode == 1
    assert r.stderr.endswith(
        "failed to ensure MongoDB is up to date: apt --fix-broken install failed: apt "
        "--fix-broken install would remove non-MongoDB packages (oxa-test-broken-helper); "
        "refusing to run automatically, please resolve manually\n")
    assert dpkg_actions(sb, before) == []
    assert version(sb, "oxa-test-broken-helper") == "1.0.0"
    assert version(sb, "mongodb-org-tools") == "7.0.3"
    assert "Post-update tasks" not in texts(r.stderr)
    sb.run(["dpkg", "-r", "oxa-test-broken-helper"], timeout=300).check()


def test_interrupted_update_leaves_a_package_system_apt_can_finish(updated):
    sb = updated[0]
    name = "manager-balo-oxa-epg"
    slow = "/run/slow-postinst"
    sb.write(slow, "")
    publish_service(sb.repo, name, "1.1.0", PORTS[name], postinst=(
        "#!/bin/sh\nset -e\n"
        f"if [ -e {slow} ]; then touch {slow}.started; sleep 120; fi\n"
        f"systemctl restart {name}.service || true\n"))
    sb.install_oxa()
    proc = sb.spawn([sb.oxa_path, "update"])
    proc.stdin.write(b"y\n")
    proc.stdin.close()
    proc.stdin = None  # answered; communicate() below only collects the output
    pid = oxa_pid(proc)
    deadline = time.monotonic() + HANG
    while not sb.exists(slow + ".started"):
        assert proc.poll() is None, proc.stderr.read().decode()
        assert time.monotonic() < deadline, "postinst never ran"
        time.sleep(0.2)
    os.kill(pid, signal.SIGINT)
    _, err = proc.communicate(timeout=HANG)
    err = err.decode()
    assert proc.returncode == 130, err
    assert ("Received interrupt, update interrupted while packages were being changed; dpkg may "
            "still be finishing in the background: once it is done, run 'dpkg --configure -a' "
            "and 'apt-get -f install', then 'oxa_ctl update' again") in texts(err)
    # apt-get shields dpkg from the signal: dpkg goes on alone; its maintainer
    # script then fails, leaving the package half-configured.
    sb.remove(slow)
    sb.run(["pkill", "-f", "sleep 120"])
    deadline = time.monotonic() + HANG
    while sb.run(["pgrep", "-x", "dpkg"]).returncode == 0:
        assert time.monotonic() < deadline, "dpkg did not finish"
        time.sleep(0.2)
    assert name in sb.run(["dpkg", "--audit"]).stdout
    # What the message tells the operator to run; apt-get alone refuses while
    # dpkg's journal holds the interrupted run.
    env = {"DEBIAN_FRONTEND": "noninteractive"}
    refused = sb.run(["apt-get", "-f", "install", "-y"], env=env, timeout=300)
    assert refused.returncode != 0 and "dpkg --configure -a" in refused.stderr
    sb.run(["dpkg", "--configure", "-a"], env=env, timeout=300).check()
    sb.run(["apt-get", "-f", "install", "-y"], env=env, timeout=300).check()
    assert sb.run(["dpkg", "--audit"]).stdout.strip() == ""
    assert version(sb, name) == "1.1.0"
    # the lock went with the process
    assert sb.run(["flock", "-n", "/run/oxa_ctl.lock", "true"]).returncode == 0


def test_mongod_that_never_comes_back_fails_the_update(updated):
    sb = updated[0]
    publish_mongodb(sb.repo, "7.0.5", names=("mongodb-org-server",))
    sb.knob("mongod.service", "is-active", stdout="inactive\n", exit=3)
    # Counted before the fake starts: on the fast clock each check has one
    # second of real time (five on the tool's clock), which a busy machine
    # can use up before the fake has written its own log line.
    sb.write(COUNTING_SYSTEMCTL, "#!/bin/sh\n"
             f'[ "$*" != "is-active --system mongod.service" ] || echo >> {MONGOD_CHECKS}\n'
             'exec /usr/bin/systemctl "$@"\n', mode=0o755)
    sb.write(MONGOD_CHECKS, "")
    try:
        # The real sixty checks a second apart, on a clock five times as fast.
        r = update(sb, env=fast_clock(5))
    finally:
        sb.clear_knobs()
        sb.remove(COUNTING_SYSTEMCTL)
    assert r.returncode == 1
    assert r.stderr.endswith(
        "failed to ensure MongoDB is up to date: mongod.service is not active after MongoDB "
        "upgrade; check 'journalctl -u mongod' (possible data directory incompatibility after "
        "a major version jump)\n")
    assert version(sb, "mongodb-org-server") == "7.0.5"
    assert logged_span(r.stderr, start="Waiting for mongod.service") >= 59
    assert len(sb.read(MONGOD_CHECKS)) == 60
