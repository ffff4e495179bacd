"""`oxa_ctl add-service`: an optional service by name or from the menu, its
package, the shared tokens where it needs them, its unit enabled and started;
and the answers and names that change nothing."""
import os
import re

import pytest

from host.console_text import ANSI, plain, steps
from host.platform_packages import add_against, add_unrelated_package
from host.sandbox import dpkg_installed
from host.services import TOKEN_STORE, WEBSOCKET_JSON, config_path, unit

TOKEN = re.compile(r"[A-Za-z0-9]{32}")
PLAYER = "oxa-web-player"
VOD_VIDU = "manager-balo-oxa-vod-vidu"
VOD_START = "manager-balo-oxa-vod-start"
AUTH = "manager-balo-auth"
APT_LOG = "/run/apt-calls.log"
DPKG_OPTS = "-o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold"
SIMULATION = "--dry-run -o Debug::pkgDepCache::AutoInstall=true -o Debug::pkgProblemResolver=true"
MENU = ("\nAvailable optional services:\n"
        "  1) oxa-web-player{mark}\n"
        "  0) Cancel\n"
        "\nSelect service to install [0]: ")
# Ahead of /usr/bin on the sandbox's PATH: records how oxa_ctl calls apt-get.
APT_SPY = ("#!/bin/sh\n"
           f"printf '%s|%s\\n' \"${{DEBIAN_FRONTEND-}}\" \"$*\" >> {APT_LOG}\n"
           "exec /usr/bin/apt-get \"$@\"\n")


def apt_calls(sb):
    return sb.read(APT_LOG).splitlines() if sb.exists(APT_LOG) else []


def guarded_install(name):
    """The apt-get calls of one install: simulated first, then told to remove nothing."""
    return [f"noninteractive|install -y {DPKG_OPTS} {name} {SIMULATION}",
            f"noninteractive|-o APT::Get::Remove=false install -y {DPKG_OPTS} {name}"]


def unit_calls(sb):
    return [" ".join(line.split()[1:]) for line in sb.systemctl_calls()]


def mtimes(sb, *paths):
    return {p: os.stat(sb.path(p)).st_mtime_ns for p in paths if sb.exists(p)}


def reset_logs(sb):
    sb.write(APT_LOG, "")
    sb.clear_systemctl_calls()
    sb.clear_http_log()


def test_refuses_a_host_without_the_platform(sb):
    r = sb.oxa("add-service", PLAYER)
    assert r.returncode == 1
    assert r.stderr.endswith("OXA is not installed. Use 'install' command first\n")
    assert not dpkg_installed(sb, PLAYER)


@pytest.fixture(scope="module")
def platform(sb):
    sb.apt_install(AUTH, "gateway-balo-oxa-websocket")
    sb.write("/usr/local/sbin/apt-get", APT_SPY, mode=0o755)
    return sb


@pytest.fixture
def host(platform):
    reset_logs(platform)
    return platform


@pytest.mark.parametrize("answer", ["abc\n", "-1\n", "2\n", " 7 \n"])
def test_invalid_menu_answer_fails_and_changes_nothing(host, answer):
    r = host.oxa("add-service", input=answer)
    assert r.returncode == 1
    assert r.stderr.endswith(f"invalid selection: {answer.strip()}\n")
    assert MENU.format(mark="") in r.stderr
    assert (apt_calls(host), unit_calls(host)) == ([], [])
    assert not dpkg_installed(host, PLAYER)


@pytest.mark.parametrize("answer", ["0\n", "\n", "  \n", None])
def test_cancelled_menu_succeeds_and_changes_nothing(host, answer):
    r = host.oxa("add-service", input=answer)  # None: stdin closed at once
    assert r.returncode == 0, r.stderr
    assert MENU.format(mark="") in r.stderr
    assert plain(r.stderr).rstrip().endswith("No service selected")
    assert (apt_calls(host), unit_calls(host)) == ([], [])
    assert not dpkg_installed(host, PLAYER)


@pytest.mark.parametrize("name", ["foo", "OXA-WEB-PLAYER", "manager-balo-auth"])
def test_unknown_name_fails_before_anything_runs(host, name):
    r = host.oxa("add-service", name)
    assert r.returncode == 1
    assert r.stderr.endswith(f"unknown optional service: {name}\n")
    assert "Available optional services" not in r.stderr
    assert (apt_calls(host), unit_calls(host)) == ([], [])


def test_visible_service_by_name_leaves_the_tokens_alone(host):
    configs = (config_path(AUTH), WEBSOCKET_JSON)
    before = {p: host.read(p) for p in configs}
    stamps = mtimes(host, *configs)
    r = host.oxa("add-service", PLAYER, "ignored-extra-word")
    assert r.returncode == 0, r.stderr
    assert steps(r.stderr) == ["Executing add-service command", "Refreshing package list",
                               f"Installing optional service: {PLAYER}"]
    assert "Available optional services" not in r.stderr
    assert plain(r.stderr).rstrip().endswith(
        f"Service {PLAYER} installed and started successfully")
    assert dpkg_installed(host, PLAYER)
    assert apt_calls(host) == ["|update -q", *guarded_install(PLAYER)]
    assert unit_calls(host) == [f"enable --system {unit(PLAYER)}",
                                f"start --system {unit(PLAYER)}"]
    assert unit(PLAYER) in host.enabled_units()
    assert "Injecting tokens" not in r.stderr
    assert not host.exists(TOKEN_STORE)
    assert {p: host.read(p) for p in configs} == before
    assert mtimes(host, *configs) == stamps


@pytest.mark.parametrize("how", [("add-service", PLAYER), ("add-service",)])
def test_installed_service_is_left_alone_without_refreshing_the_index(host, how):
    r = host.oxa(*how, input="1\n")
    assert r.returncode == 0, r.stderr
    if len(how) == 1:
        assert MENU.format(mark=" [installed]") in r.stderr
    assert plain(r.stderr).rstrip().endswith(
        f"Service {PLAYER} is already installed (version 1.0.0)")
    assert steps(r.stderr) == ["Executing add-service command"]
    assert (apt_calls(host), unit_calls(host)) == ([], [])
    assert not [line for line in host.http_log() if "/dists/" in line]


def test_menu_choice_installs_the_visible_service(host):
    host.run(["dpkg", "--purge", PLAYER]).check()
    host.sh(f"systemctl stop {unit(PLAYER)}; systemctl disable {unit(PLAYER)}")
    reset_logs(host)
    r = host.oxa("add-service", input="1\n")
    assert r.returncode == 0, r.stderr
    assert MENU.format(mark="") in r.stderr
    assert steps(r.stderr)[1:] == ["Refreshing package list",
                                   f"Installing optional service: {PLAYER}"]
    assert dpkg_installed(host, PLAYER)
    assert apt_calls(host) == ["|update -q", *guarded_install(PLAYER)]
    assert unit_calls(host) == [f"enable --system {unit(PLAYER)}",
                                f"start --system {unit(PLAYER)}"]


def test_hidden_service_by_name_gets_the_shared_tokens(host):
    r = host.oxa("add-service", VOD_VIDU)
    assert r.returncode == 0, r.stderr
    assert "Available optional services" not in r.stderr
    assert steps(r.stderr) == ["Executing add-service command", "Refreshing package list",
                               f"Installing optional service: {VOD_VIDU}",
                               f"Injecting tokens for {VOD_VIDU}"]
    assert plain(r.stderr).rstrip().endswith(
        f"Service {VOD_VIDU} installed and started successfully")
    assert dpkg_installed(host, VOD_VIDU)
    assert apt_calls(host) == ["|update -q", *guarded_install(VOD_VIDU)]

    store = host.read(TOKEN_STORE)
    m = re.fullmatch(r"access=([A-Za-z0-9]{32})\nrefresh=([A-Za-z0-9]{32})\n", store)
    assert m, store
    assert os.stat(host.path(TOKEN_STORE)).st_mode & 0o777 == 0o600
    access, refresh = m.groups()
    for name in (VOD_VIDU, AUTH):
        text = host.read(config_path(name))
        assert f"  access-token-secret: '{access}'\n" in text
        assert f"  refresh-token-secret: '{refresh}'\n" in text
    ws = host.read(WEBSOCKET_JSON)
    assert f'"access_token_secret": "{access}"' in ws
    assert f'"refresh_token_secret": "{refresh}"' in ws
    # Tokens are written before the start; no other service is touched.
    assert unit_calls(host) == [f"enable --system {unit(VOD_VIDU)}",
                                f"start --system {unit(VOD_VIDU)}"]
    assert unit(VOD_VIDU) in host.active_units()


def test_hidden_service_already_installed_keeps_store_and_configs(host):
    paths = (TOKEN_STORE, config_path(VOD_VIDU), config_path(AUTH))
    stamps = mtimes(host, *paths)
    r = host.oxa("add-service", VOD_VIDU)
    assert r.returncode == 0, r.stderr
    assert plain(r.stderr).rstrip().endswith(
        f"Service {VOD_VIDU} is already installed (version 1.0.0)")
    assert (apt_calls(host), unit_calls(host)) == ([], [])
    assert mtimes(host, *paths) == stamps


def test_failed_start_reports_it_and_keeps_the_package(host):
    host.knob(unit(VOD_START), "start", exit=1,
              stderr=f"Job for {unit(VOD_START)} failed.\n")
    try:
        r = host.oxa("add-service", VOD_START)
    finally:
        host.clear_knobs()
    assert r.returncode == 1
    assert (
        f"failed to start {VOD_START}: systemctl start {unit(VOD_START)}: exit status 1\n"
        f"stderr: Job for {unit(VOD_START)} failed.\n") in r.stderr
    assert "installed and started successfully" not in r.stderr
    assert dpkg_installed(host, VOD_START)
    access = re.search(r"^access=(\S+)$", host.read(TOKEN_STORE), re.M).group(1)
    assert f"access-token-secret: '{access}'" in host.read(config_path(VOD_START))
    assert unit_calls(host) == [f"enable --system {unit(VOD_START)}",
                                f"start --system {unit(VOD_START)}"]


def test_failed_refresh_stops_before_installing(host):
    host.run(["dpkg", "--purge", PLAYER]).check()
    reset_logs(host)
    host.web_control({"/oxa/dists/xenial/InRelease": {"missing": True},
                      "/oxa/dists/xenial/Release": {"missing": True}})
    try:
        r = host.oxa("add-service", PLAYER)
    finally:
        host.web_control({})
    assert r.returncode == 1
    assert "failed to refresh packages: apt-get update: exit status 100" in r.stderr
    assert apt_calls(host) == ["|update -q"]
    assert not dpkg_installed(host, PLAYER)
    assert unit_calls(host) == []


@pytest.mark.parametrize("relation", ["Conflicts", "Breaks"])
def test_service_that_would_remove_another_package_is_refused(host, relation):
    """add-service asks nothing once the service is named, so it removes nothing."""
    victim = f"oxa-addsvc-victim-{relation.lower()}"
    add_unrelated_package(host.repo, victim)
    host.apt_install(victim)
    host.run(["dpkg", "--purge", PLAYER]).check()
    add_against(host.repo, PLAYER, victim, relation)
    reset_logs(host)
    r = host.oxa("add-service", PLAYER)
    assert r.returncode == 1, r.stderr
    assert r.stderr.endswith(
        f"failed to install {PLAYER}: apt-get would remove {victim} 1.0; stopped before apt-get "
        "ran, as this command removes no installed package: if it may go, remove it with "
        f"'apt-get remove {victim}', then run 'oxa_ctl add-service {PLAYER}' again\n"), r.stderr
    assert "installed and started successfully" not in r.stderr
    assert dpkg_installed(host, victim)
    assert host.read(f"/etc/{victim}.conf") == "keep=me\n"
    assert not dpkg_installed(host, PLAYER)
    assert apt_calls(host) == ["|update -q", guarded_install(PLAYER)[0]]
    assert unit_calls(host) == []
    host.run(["dpkg", "--purge", victim]).check()
