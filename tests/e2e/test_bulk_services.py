"""start-, stop-, enable- and disable-all commands on a host with every base
service and one service the catalogue does not know."""
import re

import pytest

from host.console_text import ANSI, plain
from host.services import EXTRA_MANAGER, PORTS, START_ORDER, unit

ALL = list(START_ORDER) + [EXTRA_MANAGER]


def verbs(sb, verb):
    """Units that got VERB, in call order."""
    out = []
    for line in sb.systemctl_calls():
        words = line.split()
        if len(words) >= 4 and words[1] == verb and words[2] == "--system":
            out.append(words[3])
    return out


@pytest.fixture(scope="module")
def platform(sb):
    sb.trust_repo()
    sb.apt_install(*START_ORDER, EXTRA_MANAGER)
    return sb


def test_start_all_in_catalogue_order_each_after_its_port(platform):
    sb = platform
    sb.clear_systemctl_calls()
    r = sb.oxa("start-all-services")
    assert r.returncode == 0, r.stderr
    assert verbs(sb, "start") == [unit(n) for n in ALL]
    text = plain(r.stderr)
    assert "Discovered unconfigured OXA service: manager-balo-oxa-extra" in text
    # One final [OK] spinner line per service with a port, in the same order.
    waited = re.findall(r"\[OK\]      Starting (\S+), waiting for port (\d+)", text)
    assert waited == [(n, str(PORTS[n])) for n in START_ORDER]
    assert text.rstrip().endswith("OXA services started successfully")
    assert set(sb.listening_ports()) >= set(PORTS.values())


def test_stop_all_in_reverse_order_skipping_inactive_units(platform):
    sb = platform
    sb.sh(f"systemctl stop --system {unit('gateway-balo-file-api')}").check()
    sb.clear_systemctl_calls()
    r = sb.oxa("stop-all-services")
    assert r.returncode == 0, r.stderr
    expected = [unit(n) for n in reversed(ALL) if n != "gateway-balo-file-api"]
    assert verbs(sb, "stop") == expected
    assert verbs(sb, "is-active") == [unit(n) for n in reversed(ALL)]
    assert plain(r.stderr).rstrip().endswith("OXA services stopped successfully")
    assert not set(sb.listening_ports()) & set(PORTS.values())


def test_failures_are_collected_and_every_later_service_still_starts(platform):
    sb = platform
    sb.knob(unit("manager-balo-oxa-vod"), "start", exit=1,
            stderr="Job for manager-balo-oxa-vod.service failed because the control process "
                   "exited with error code.\n")
    sb.knob(unit("gateway-balo-oxa-vnc"), "start", exit=1, stderr="Access denied\n")
    sb.clear_systemctl_calls()
    try:
        r = sb.oxa("start-all-services")
    finally:
        sb.clear_knobs()
    assert r.returncode == 1
    assert verbs(sb, "start") == [unit(n) for n in ALL]
    text = plain(r.stderr)
    assert "[WARN]    Failed to start manager-balo-oxa-vod: systemctl start " in text
    assert "OXA services started successfully" not in text
    # The returned error: one "start <name>: ..." line per failure, in order.
    starts = [line for line in r.stderr.splitlines() if line.startswith("start ")]
    assert [s.split(":")[0] for s in starts] == ["start manager-balo-oxa-vod",
                                                 "start gateway-balo-oxa-vnc"]
    assert "start gateway-balo-oxa-vnc: systemctl start gateway-balo-oxa-vnc.service: " \
           "insufficient permissions" in r.stderr
    sb.oxa("stop-all-services").check()


def test_enable_stops_at_the_first_failing_unit(platform):
    sb = platform
    failing = "manager-balo-oxa-profile"
    sb.knob(unit(failing), "enable", exit=1,
            stderr=f"Failed to enable unit: Unit file {unit(failing)} does not exist.\n")
    sb.clear_systemctl_calls()
    try:
        r = sb.oxa("enable-services-autostart")
    finally:
        sb.clear_knobs()
    assert r.returncode == 1
    upto = ALL.index(failing)
    assert verbs(sb, "enable") == [unit(n) for n in ALL[:upto + 1]]
    assert r.stderr.rstrip().endswith(
        f"failed to enable service {failing}: unit does not exist\n"
        f"stderr: Failed to enable unit: Unit file {unit(failing)} does not exist.")


def test_enable_and_disable_all(platform):
    sb = platform
    r = sb.oxa("enable-services-autostart")
    assert r.returncode == 0, r.stderr
    assert set(sb.enabled_units()) >= {unit(n) for n in ALL}
    assert "OXA services autostart enabled successfully" in r.stderr
    r = sb.oxa("disable-services-autostart")
    assert r.returncode == 0, r.stderr
    assert not set(sb.enabled_units()) & {unit(n) for n in ALL}
    assert "OXA services autostart disabled successfully" in r.stderr


def test_without_platform_packages_the_commands_refuse(make_sandbox):
    bare = make_sandbox()
    for command in ("start-all-services", "stop-all-services", "enable-services-autostart",
                    "disable-services-autostart"):
        r = bare.oxa(command)
        assert r.returncode == 1
        assert r.stderr.endswith("OXA is not installed. Use 'install' command first\n")
    assert bare.systemctl_calls() == []
