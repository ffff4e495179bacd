"""enable-/disable-vod and enable-/disable-logging: ask, edit the service's
configuration in place, restart it with a port wait."""
import os

import pytest

from host.console_text import ANSI, plain
from host.services import config_path, unit

GATEWAY = "gateway-balo-oxa-balo-api"
VOD_VIDU = "manager-balo-oxa-vod-vidu"
ENABLED_YML_TAIL = ("application:\n"
                    "  name: balo-api\n"
                    "  features:\n"
                    "    vod: true\n"
                    "    search: true\n")


def calls(sb):
    return [" ".join(line.split()[1:]) for line in sb.systemctl_calls()]


@pytest.fixture(scope="module")
def platform(sb):
    sb.trust_repo()
    sb.apt_install(GATEWAY, "manager-balo-oxa-vod", VOD_VIDU)
    sb.sh(f"systemctl start --system {unit(GATEWAY)}").check()
    sb.wait_port(8630)
    return sb


def test_enable_vod_edits_the_gateway_and_restarts_it(platform):
    sb = platform
    path = config_path(GATEWAY)
    sb.sh(f"chown nobody:nogroup {path} && chmod 0640 {path}").check()
    before = sb.read(path)
    sb.clear_systemctl_calls()
    r = sb.oxa("enable-vod", input="y\n")
    assert r.returncode == 0, r.stderr
    assert sb.read(path) == before.replace(
        "application:\n  name: balo-api\n  features:\n    search: true\n", ENABLED_YML_TAIL)
    st = os.stat(sb.path(path))
    assert (oct(st.st_mode & 0o7777), st.st_uid) == ("0o640", 65534)
    assert calls(sb) == [f"stop --system {unit(GATEWAY)}", f"start --system {unit(GATEWAY)}"]
    text = plain(r.stderr)
    assert "Service gateway-balo-oxa-balo-api will be restarted to apply the change" in text
    assert "Proceed to enable VOD for gateway-balo-oxa-balo-api? [y/N]: " in text
    assert "[OK]      Stopping gateway-balo-oxa-balo-api, waiting for port 8630 to close" in text
    assert "[OK]      Starting gateway-balo-oxa-balo-api, waiting for port 8630" in text
    assert text.rstrip().endswith("Done: enable VOD for gateway-balo-oxa-balo-api")


def test_second_enable_changes_nothing_and_skips_the_restart(platform):
    sb = platform
    path = config_path(GATEWAY)
    mtime = os.stat(sb.path(path)).st_mtime_ns
    sb.clear_systemctl_calls()
    r = sb.oxa("enable-vod", input="y\n")
    assert r.returncode == 0, r.stderr
    assert os.stat(sb.path(path)).st_mtime_ns == mtime
    assert not [c for c in calls(sb) if c.startswith(("stop", "start"))]
    assert plain(r.stderr).rstrip().endswith(
        "gateway-balo-oxa-balo-api: enable VOD is already in the desired state, restart skipped")


@pytest.mark.parametrize("answer", ["n\n", None, "yes please\n"])
def test_declining_changes_nothing(platform, answer):
    sb = platform
    path = config_path(GATEWAY)
    before = sb.read(path)
    sb.clear_systemctl_calls()
    r = sb.oxa("disable-vod", input=answer)
    assert r.returncode == 0, r.stderr
    assert "Aborted, nothing changed" in r.stderr
    assert sb.read(path) == before
    assert not [c for c in calls(sb) if c.startswith(("stop", "start"))]


def test_disable_vod_restores_the_file(platform):
    sb = platform
    r = sb.oxa("disable-vod", input="y\n")
    assert r.returncode == 0, r.stderr
    assert sb.read(config_path(GATEWAY)).endswith(
        "application:\n  name: balo-api\n  features:\n    search: true\n")


def test_ambiguous_name_lists_matches_without_asking(platform):
    r = platform.oxa("enable-logging", "vod", input="y\n")
    assert r.returncode == 1
    # Discovery order: catalogue records by order (the optional vod-vidu is 2, vod is 4).
    assert r.stderr.endswith('ambiguous service name "vod", matches: '
                             'manager-balo-oxa-vod-vidu, manager-balo-oxa-vod\n')
    assert "Proceed" not in r.stderr
    r = platform.oxa("disable-logging", "nosuch")
    assert r.stderr.endswith('no installed OXA service matches "nosuch"\n')


def test_logging_block_added_and_removed_exactly(platform):
    sb = platform
    path = config_path("manager-balo-oxa-vod")
    original = sb.read(path)
    r = sb.oxa("enable-logging", "manager-balo-oxa-vod", input="y\n")
    assert r.returncode == 0, r.stderr
    assert sb.read(path) == original + "logging:\n    config: log4j2-example.yml\n"
    assert "Done: enable logging for manager-balo-oxa-vod" in r.stderr
    r = sb.oxa("disable-logging", "manager-balo-oxa-vod", input="y\n")
    assert r.returncode == 0, r.stderr
    assert sb.read(path) == original


def test_foreign_logging_section_is_refused(platform):
    sb = platform
    path = config_path(VOD_VIDU)
    text = sb.read(path) + "logging:\n  level:\n    root: INFO\n"
    sb.write(path, text)
    sb.clear_systemctl_calls()
    r = sb.oxa("enable-logging", VOD_VIDU, input="y\n")
    assert r.returncode == 1
    assert r.stderr.endswith(f"{path} already contains a logging section not managed by "
                             "oxa_ctl, refusing to modify it\n")
    assert sb.read(path) == text
    assert not [c for c in calls(sb) if c.startswith(("stop", "start"))]


def test_failed_restart_keeps_the_change_and_reports_it(platform):
    sb = platform
    path = config_path(GATEWAY)
    sb.knob(unit(GATEWAY), "start", exit=1, stderr="Job failed. See journalctl.\n")
    try:
        r = sb.oxa("enable-vod", input="y\n")
    finally:
        sb.clear_knobs()
    assert r.returncode == 1
    assert "vod: true" in sb.read(path)
    assert "failed to start service gateway-balo-oxa-balo-api: systemctl start " in r.stderr
    assert "Done:" not in r.stderr
