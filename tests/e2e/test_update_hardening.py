"""`oxa_ctl update` on a long-lived host: the repair guard under APT's purge
setting and another locale, removals the plan must show before the question
(and the ones that appear only later), held packages, and packages a failed
maintainer script left half-configured."""
import os
import select
import time

import pytest

from host.aptrepo import host_arch
from host.console_text import plain
from host.services import PORTS, STANDALONE, START_ORDER
from host.update_log import PROMPT, dpkg_actions, dpkg_log_length, messages, texts, version
from host.update_packages import (MONGO_PACKAGES, MONGO_SERVER, install_broken, publish_mongodb,
                                  publish_service)

OLD_MONGO = "6.0.1"
PURGE_SNIPPET = "/etc/apt/apt.conf.d/90oxa-hardening-purge"
GERMAN = {"LANG": "de_DE.UTF-8", "LC_ALL": "de_DE.UTF-8", "LANGUAGE": "de"}
SUCCESS = "OXA update completed successfully"


def update(sb, answer="y\n", env=None):
    return sb.oxa("update", input=answer, env=env)


def dpkg_status(sb, name):
    return sb.run(["dpkg-query", "-W", "-f=${Status}", name]).stdout


def add_plain_package(sb, name, version="1.0", **kwargs):
    """A package outside the platform, with a conffile of its own."""
    sb.repo.add_package(name, version, {f"/etc/{name}.conf": "keep=me\n"},
                        conffiles=(f"/etc/{name}.conf",), **kwargs)


def remove_package(sb, name):
    sb.run(["dpkg", "--purge", name], timeout=300).check()


def read_until(proc, marker, timeout=300):
    """stderr of PROC until MARKER shows (a prompt has no line end to wait for)."""
    fd = proc.stderr.fileno()
    seen = b""
    deadline = time.monotonic() + timeout
    while marker.encode() not in plain(seen.decode(errors="replace")).encode():
        assert proc.poll() is None, seen.decode(errors="replace")
        left = deadline - time.monotonic()
        assert left > 0, f"no {marker!r} in: {seen.decode(errors='replace')}"
        if select.select([fd], [], [], left)[0]:
            seen += os.read(fd, 65536)
    return seen.decode(errors="replace")


@pytest.fixture(scope="module")
def platform(sb):
    """The whole platform at 1.0.0 with MongoDB 6.0.1, running."""
    sb.start_postgres()
    sb.psql('CREATE ROLE "balo-oxa" LOGIN')
    publish_mongodb(sb.repo, OLD_MONGO)
    sb.apt_install(STANDALONE, *START_ORDER, "mongodb-org")
    for common in ("nginx.service", "mongod.service"):
        sb.run(["systemctl", "start", common]).check()
    # The MongoDB tools have an upgrade waiting, which the broken helpers below block.
    publish_mongodb(sb.repo, "6.0.2", names=("mongodb-org-tools",))
    sb.install_oxa()
    return sb


# ----- 1. the repair guard counts purges, whatever the operator's locale ------------------


@pytest.fixture(scope="module")
def german(platform):
    platform.run(["localedef", "-i", "de_DE", "-f", "UTF-8", "de_DE.UTF-8"], timeout=120).check()
    return GERMAN


@pytest.mark.parametrize("purge,locale", [(False, "C"), (True, "C"), (True, "de")],
                         ids=["remv", "purg", "purg-german"])
def test_repair_guard_refuses_removal_and_purge_of_other_packages(platform, german, purge,
                                                                   locale):
    sb = platform
    env = german if locale == "de" else None
    helper = f"oxa-hardening-helper-{'purg' if purge else 'remv'}-{locale.lower()}"
    install_broken(sb, helper)
    if purge:
        sb.write(PURGE_SNIPPET, 'APT::Get::Purge "true";\n')
    try:
        if env:
            # Without the tool's own C locale, apt would answer in German here.
            assert "Paketlisten werden gelesen" in sb.run(["apt-get", "-s", "-f", "install"],
                                                          env=env).stdout
        verb = "Purg" if purge else "Remv"
        assert f"{verb} {helper}" in sb.run(["apt-get", "-s", "-f", "install"]).stdout
        before = dpkg_log_length(sb)
        r = update(sb, env=env)
        assert r.returncode == 1, r.stderr[-3000:]
        assert r.stderr.endswith(
            "failed to ensure MongoDB is up to date: apt --fix-broken install failed: apt "
            f"--fix-broken install would remove non-MongoDB packages ({helper}); refusing to run "
            "automatically, please resolve manually\n"), r.stderr[-3000:]
        # The operator was told before the question that the repair would be refused.
        assert (f"apt --fix-broken install would remove {helper} 1.0.0, which is not a MongoDB "
                "package: the repair will be refused") in texts(r.stderr)
        assert dpkg_actions(sb, before) == []
        assert dpkg_status(sb, helper) == "install ok installed"
        assert version(sb, "mongodb-org-tools") == OLD_MONGO
    finally:
        if purge:
            sb.remove(PURGE_SNIPPET)
        remove_package(sb, helper)


# ----- 2. removals: shown in the plan, agreed to, and none beyond ------------------------------

VICTIM, DEPENDANT = "oxa-hardening-victim", "oxa-hardening-dependant"
CONFLICTING = "manager-balo-auth"


@pytest.fixture(scope="module")
def conflicting_upgrade(platform):
    """CONFLICTING 1.1.0 conflicts with VICTIM, on which DEPENDANT depends."""
    sb = platform
    add_plain_package(sb, VICTIM)
    add_plain_package(sb, DEPENDANT, depends=VICTIM)
    sb.apt_install(VICTIM, DEPENDANT)
    publish_service(sb.repo, CONFLICTING, "1.1.0", PORTS[CONFLICTING],
                    fields={"Conflicts": VICTIM})
    return sb


def removal_lines(arch):
    return [
        ("[WARN]", f"{DEPENDANT} 1.0 will be removed by the upgrade of {CONFLICTING} (apt: "
                   f"rather than change {VICTIM}:{arch})"),
        ("[WARN]", f"{VICTIM} 1.0 will be removed by the upgrade of {CONFLICTING} (apt: upgrade "
                   f"is not an option for {CONFLICTING}:{arch} (1.1.0))"),
        ("[INFO]", "Answering yes allows these 2 removals and no others"),
    ]


def test_plan_shows_every_removal_with_apts_reason_before_the_question(conflicting_upgrade):
    sb = conflicting_upgrade
    before = dpkg_log_length(sb)
    r = update(sb, "n\n")
    assert r.returncode == 0, r.stderr[-3000:]
    msgs = messages(r.stderr)
    shown = msgs[msgs.index(("[UPGRADE]", f"mongodb-org-tools  {OLD_MONGO} -> 6.0.2")) + 1:]
    assert shown[:3] == removal_lines(host_arch()), msgs
    assert shown[3] == ("[INFO]", "Update cancelled by user")
    assert plain(r.stderr).index(f"{VICTIM} 1.0 will be removed") < plain(r.stderr).index(PROMPT)
    assert dpkg_actions(sb, before) == []


def test_yes_removes_exactly_what_was_shown(conflicting_upgrade):
    sb = conflicting_upgrade
    before = dpkg_log_length(sb)
    r = update(sb)
    assert r.returncode == 0, r.stderr[-3000:]
    assert texts(r.stderr)[-1] == SUCCESS
    assert sorted(a for a in dpkg_actions(sb, before) if a.startswith("remove")) == [
        f"remove {DEPENDANT}", f"remove {VICTIM}"]
    assert version(sb, CONFLICTING) == "1.1.0"
    assert version(sb, "mongodb-org-tools") == "6.0.2"
    # Removed, not purged: the configuration stays for the operator.
    assert sb.read(f"/etc/{VICTIM}.conf") == "keep=me\n"


@pytest.mark.parametrize("step", ["mongodb", "platform"])
def test_removal_that_appears_only_at_install_time_stops_the_update(platform, step):
    """The repository changes while the question waits: the run that would now
    remove a package nobody was shown never starts."""
    sb = platform
    late = f"oxa-hardening-late-{step}"
    add_plain_package(sb, late)
    sb.apt_install(late)
    if step == "mongodb":
        name, old, planned, changed = "mongodb-org-tools", "6.0.2", "6.0.3", "6.0.4"
        publish_mongodb(sb.repo, planned, names=(name,))
    else:
        name, old, planned, changed = "gateway-balo-oxa-command", "1.0.0", "1.1.0", "1.1.1"
        publish_service(sb.repo, name, planned, PORTS[name])
    proc = sb.spawn([sb.oxa_path, "update"])
    try:
        shown = read_until(proc, PROMPT)
        assert "will be removed" not in shown, shown
        if step == "mongodb":
            publish_mongodb(sb.repo, changed, names=(name,), fields={"Conflicts": late})
        else:
            publish_service(sb.repo, name, changed, PORTS[name], fields={"Conflicts": late})
        sb.run(["apt-get", "update", "-q"], timeout=300).check()
        proc.stdin.write(b"y\n")
        proc.stdin.close()
        proc.stdin = None
        _, err = proc.communicate(timeout=600)
    finally:
        if proc.poll() is None:
            proc.kill()
    err = (shown + err.decode(errors="replace"))
    assert proc.returncode == 1, err[-3000:]
    wrap = ("failed to ensure MongoDB is up to date" if step == "mongodb"
            else f"failed to execute updates: failed to upgrade {name}")
    assert err.endswith(
        f"{wrap}: apt-get would now remove {late} 1.0, which the update plan did not show; "
        "stopped before apt-get ran: run 'oxa_ctl update' again to see the new plan\n"), err[-3000:]
    assert dpkg_status(sb, late) == "install ok installed"
    assert version(sb, name) == old
    remove_package(sb, late)


# ----- 3. held packages stay; the rest goes on ----------------------------------------------

HELD = "manager-balo-oxa-epg"
HELD_ABSENT = "manager-balo-oxa-report"  # held by an operator who wants it off this host


def test_held_packages_stay_and_the_rest_is_updated(platform):
    sb = platform
    publish_service(sb.repo, HELD, "1.1.0", PORTS[HELD], index=False)
    publish_service(sb.repo, "manager-balo-oxa-file", "1.1.0", PORTS["manager-balo-oxa-file"],
                    index=False)
    publish_mongodb(sb.repo, "6.1.0")
    remove_package(sb, HELD_ABSENT)
    for name in (HELD, MONGO_SERVER, HELD_ABSENT):
        sb.run(["apt-mark", "hold", name]).check()
    try:
        before = dpkg_log_length(sb)
        r = update(sb)
        assert r.returncode == 0, r.stderr[-3000:]
        t = texts(r.stderr)
        assert f"{HELD}  1.0.0 is held: stays at this version (1.1.0 is available)" in t
        assert (f"{MONGO_SERVER}  {OLD_MONGO} is held: stays at this version (6.1.0 is "
                "available)") in t
        assert f"{HELD_ABSENT}  is held: stays uninstalled (1.0.0 is available)" in t
        assert not [m for m in t if "fix-broken" in m], t
        assert t[-1] == SUCCESS
        assert version(sb, HELD) == "1.0.0"
        assert version(sb, MONGO_SERVER) == OLD_MONGO
        assert version(sb, "manager-balo-oxa-file") == "1.1.0"
        for name in MONGO_PACKAGES:
            if name != MONGO_SERVER:
                assert version(sb, name) == "6.1.0", name
        assert version(sb, HELD_ABSENT) is None
        assert not [a for a in dpkg_actions(sb, before)
                    if HELD in a or MONGO_SERVER in a or HELD_ABSENT in a]
        # The post-update tasks ran; the held service is enabled like the rest.
        assert "Post-update tasks" in t
        assert dpkg_status(sb, HELD) == "hold ok installed"
        assert f"{HELD}.service" in sb.enabled_units()
    finally:
        for name in (HELD, MONGO_SERVER, HELD_ABSENT):
            sb.run(["apt-mark", "unhold", name]).check()
        sb.apt_install(HELD_ABSENT, update=False)


# ----- 4. what a failed maintainer script leaves is finished, never reported as done ----------

FAILING = "manager-balo-oxa-weather"
CAUSE = "/etc/oxa-hardening-weather-ready"


def test_half_configured_packages_are_finished_before_success(platform):
    sb = platform
    publish_service(sb.repo, FAILING, "1.1.0", PORTS[FAILING], postinst=(
        "#!/bin/sh\nset -e\n"
        f"[ -e {CAUSE} ] || {{ echo 'weather: {CAUSE} is missing' >&2; exit 1; }}\n"
        f"systemctl restart {FAILING}.service || true\n"))
    first = update(sb)
    assert first.returncode == 1, first.stderr[-3000:]
    assert f"failed to upgrade {FAILING}" in first.stderr
    assert dpkg_status(sb, FAILING) == "install ok half-configured"
    assert FAILING in sb.run(["dpkg", "--audit"]).stdout

    # The cause is still there: the re-run tries to finish it and says it failed.
    again = update(sb)
    assert again.returncode == 1, again.stderr[-3000:]
    t = texts(again.stderr)
    assert f"{FAILING}  1.1.0 half-configured: to be finished with dpkg --configure" in t
    assert "Everything is up to date, running post-update tasks" not in t
    assert SUCCESS not in t
    assert "failed to finish packages: dpkg --configure " + FAILING in again.stderr
    assert f"weather: {CAUSE} is missing" in again.stderr

    # Cause mended; meanwhile dpkg was stopped half-way through a MongoDB package.
    sb.write(CAUSE, "")
    sb.sh("cd /root && apt-get download -q mongodb-org-shell && "
          "dpkg --unpack mongodb-org-shell_*.deb && rm mongodb-org-shell_*.deb",
          timeout=300).check()
    assert dpkg_status(sb, "mongodb-org-shell") == "install ok unpacked"
    last = update(sb)
    assert last.returncode == 0, last.stderr[-3000:]
    t = texts(last.stderr)
    assert f"{FAILING}  1.1.0 half-configured: to be finished with dpkg --configure" in t
    assert "mongodb-org-shell  6.1.0 unpacked: to be finished with dpkg --configure" in t
    assert t.index("Finishing packages dpkg left unfinished") < t.index("Post-update tasks")
    assert t[-1] == SUCCESS
    assert version(sb, FAILING) == "1.1.0"
    assert version(sb, "mongodb-org-shell") == "6.1.0"
    assert sb.run(["dpkg", "--audit"]).stdout.strip() == ""
