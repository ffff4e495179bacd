"""status: every installed service with its package version, unit state,
autostart and port, the summary, the last backup; --json for scripts. One
platform (all base services, one the catalogue lacks, the common services and
a local Elasticsearch) installed and started for the whole module."""
import json
import os
import re
import signal
import time
from pathlib import Path

import pytest

from host.console_text import plain
from host.es_package import ES_PORT
from host.sandbox import dpkg_installed
from host.services import (COMMON_UNITS, EXTRA_MANAGER, PORTS, SEARCH_SERVICE, START_ORDER,
                           config_path, unit)

README = Path(__file__).resolve().parents[2] / "README.md"
METRICS = "/var/lib/prometheus/node-exporter/oxa_ctl_backup.prom"
METRICS_DIR = os.path.dirname(METRICS)
DPKG_LOG = "/run/status-test-dpkg-query.log"
PG_ROW = "postgresql@15-main"
COMMON_ROWS = ["nginx", "rabbitmq-server", PG_ROW, "mongodb", "elasticsearch"]
PLATFORM_ROWS = list(START_ORDER) + [EXTRA_MANAGER]
ES_BLOCK = ("elasticsearch:\n  host: 127.0.0.1\n  port: 9200\n  scheme: http\n"
            "  username: oxa\n  password: status-secret\n")


@pytest.fixture(scope="module")
def platform(sb):
    sb.trust_repo()
    sb.apt_install(*START_ORDER, EXTRA_MANAGER, "elasticsearch")
    sb.start_postgres()
    for u in ("nginx.service", "rabbitmq-server.service", "mongod.service", "postgresql.service"):
        sb.run(["systemctl", "enable", u]).check()
    for u in ("nginx.service", "rabbitmq-server.service", "mongod.service"):
        sb.run(["systemctl", "start", u]).check()
    sb.start_elasticsearch()
    # The search service's configuration (holding a password) is root's alone.
    search_yml = config_path(SEARCH_SERVICE)
    sb.write(search_yml, sb.read(search_yml) + ES_BLOCK, mode=0o600)
    sb.oxa("enable-services-autostart").check()
    sb.oxa("start-all-services").check()
    # A stand-in in front of dpkg-query that counts its calls.
    sb.write("/usr/local/bin/dpkg-query",
             f"#!/bin/sh\necho call >> {DPKG_LOG}\nexec /usr/bin/dpkg-query \"$@\"\n",
             mode=0o755)
    sb.write(DPKG_LOG, "", mode=0o666)
    return sb


def status(sb, *args, user=None):
    return sb.oxa("status", *args, user=user)


def rows(stderr):
    """{name: (label, the rest of its line)} of the service lines."""
    out = {}
    for line in plain(stderr).splitlines():
        m = re.match(r"\d\d:\d\d:\d\d (\[\w+\])\s+(\S+)\s+(.*)$", line)
        if m and m.group(2) in COMMON_ROWS + PLATFORM_ROWS:
            out[m.group(2)] = (m.group(1), m.group(3))
    return out


def restart(sb, name):
    sb.run(["systemctl", "restart", unit(name)]).check()
    sb.wait_port(PORTS[name])


def test_healthy_platform_one_query_of_each_kind(platform):
    sb = platform
    sb.clear_systemctl_calls()
    sb.write(DPKG_LOG, "", mode=0o666)
    r = status(sb)
    assert r.returncode == 0, r.stderr
    assert r.stdout == ""
    text = plain(r.stderr)
    assert "▸ Executing status command" in text
    found = rows(r.stderr)
    assert list(found) == COMMON_ROWS + PLATFORM_ROWS, "common services first, then start order"
    assert all(label == "[OK]" for label, _ in found.values()), found
    assert re.fullmatch(r"1\.0\.0\s+active \(running\)\s+enabled\s+port 8300 answers",
                        found["manager-balo-auth"][1])
    assert re.fullmatch(r"8\.11\.3\s+active \(running\)\s+disabled\s+port 9200 answers",
                        found["elasticsearch"][1])
    # No package for the stand-in units: the version is unknown, the state is not.
    assert re.fullmatch(r"unknown\s+active \(running\)\s+enabled", found["nginx"][1])
    assert re.match(r"15\.\S+\s+active \(running\)\s+enabled$", found[PG_ROW][1])
    assert re.fullmatch(r"1\.0\.0\s+active \(running\)\s+enabled", found[EXTRA_MANAGER][1])
    installed = len(COMMON_ROWS) + len(PLATFORM_ROWS)
    assert f"[OK]      All {installed} installed services are up, 29 of 29 ports answering" in text
    assert f"Last backup: unknown (no metrics file {METRICS})\n" in text
    assert text.rstrip().endswith(
        f"Last rehearsal: unknown (no metrics file {METRICS_DIR}/oxa_ctl_rehearse.prom)")
    calls = sb.systemctl_calls()
    assert len(calls) == 1 and calls[0].startswith("systemctl show --system "), calls
    assert sb.read(DPKG_LOG) == "call\n"


def readme_shape():
    """The JSON example of the README's status section."""
    section = README.read_text().split("## Status", 1)[1]
    return json.loads(re.search(r"```json\n(.*?)```", section, re.S).group(1))


def same_shape(example, actual, where="$"):
    """Same keys at every level; a value has the example's type or is null."""
    if isinstance(example, dict):
        assert isinstance(actual, dict), where
        assert sorted(actual) == sorted(example), where
        for key in example:
            same_shape(example[key], actual[key], f"{where}.{key}")
    elif isinstance(example, list):
        assert isinstance(actual, list), where
        for i, item in enumerate(actual):
            same_shape(example[0], item, f"{where}[{i}]")
    elif actual is not None and example is not None:
        assert type(actual) is type(example), f"{where}: {actual!r} vs {example!r}"


def test_json_document_has_the_documented_shape(platform):
    sb = platform
    sb.write(METRICS, "# TYPE oxa_ctl_backup_last_result gauge\n"
                      "oxa_ctl_backup_last_attempt_timestamp_seconds 1723460000\n"
                      "oxa_ctl_backup_last_success_timestamp_seconds 1.723456e+09\n"
                      "oxa_ctl_backup_last_result 0\n"
                      "oxa_ctl_backup_last_part_included{part=\"postgres\"} 1\n")
    try:
        r = status(sb, "--json")
        text = status(sb)
    finally:
        sb.remove(METRICS)
    assert r.returncode == 0, r.stderr
    assert r.stderr == "", "no headline, no log lines: stderr only for what went wrong"
    doc = json.loads(r.stdout)
    same_shape(readme_shape(), doc)
    assert doc["shape"] == 1 and doc["healthy"] is True and doc["platform_installed"] is True
    assert [s["name"] for s in doc["services"]] == COMMON_ROWS + PLATFORM_ROWS
    assert {s["health"] for s in doc["services"]} == {"up"}
    auth = doc["services"][len(COMMON_ROWS)]
    assert auth == {"name": "manager-balo-auth", "kind": "platform",
                    "unit": "manager-balo-auth.service", "installed": True, "version": "1.0.0",
                    "package_state": "installed", "health": "up", "load": "loaded",
                    "active": "active", "sub": "running", "enabled": "enabled", "port": 8300,
                    "port_state": "answers"}
    assert doc["services"][0]["version"] is None and doc["services"][0]["port_state"] == "none"
    assert doc["summary"]["ports_checked"] == doc["summary"]["ports_answering"] == 29
    assert doc["backup"] == {"metrics_file": METRICS, "state": "read",
                             "last_attempt": 1723460000, "last_success": 1723456000,
                             "last_result": "failure", "destinations": []}
    assert "[ERROR]   Last backup: " in plain(text.stderr)
    assert re.search(r"Last backup: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d, failed; last success: "
                     r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", plain(text.stderr))


def test_stopped_service_and_port_that_refuses(platform):
    sb = platform
    sb.run(["systemctl", "stop", unit("manager-balo-oxa-vod")]).check()
    sb.knob(unit("gateway-balo-cas-api"), no_bind=True)
    sb.run(["systemctl", "restart", unit("gateway-balo-cas-api")]).check()
    sb.wait_port(PORTS["gateway-balo-cas-api"], listening=False)
    try:
        r = status(sb)
        j = status(sb, "--json")
    finally:
        sb.clear_knobs()
        restart(sb, "gateway-balo-cas-api")
        restart(sb, "manager-balo-oxa-vod")
    assert r.returncode == 1
    found = rows(r.stderr)
    assert found["manager-balo-oxa-vod"][0] == "[ERROR]"
    assert re.fullmatch(r"1\.0\.0\s+inactive \(dead\)\s+enabled\s+port 8678 refused",
                        found["manager-balo-oxa-vod"][1])
    assert found["gateway-balo-cas-api"][0] == "[ERROR]"
    assert re.fullmatch(r"1\.0\.0\s+active \(running\)\s+enabled\s+port 8605 refused",
                        found["gateway-balo-cas-api"][1])
    assert sum(label == "[ERROR]" for label, _ in found.values()) == 2
    installed = len(COMMON_ROWS) + len(PLATFORM_ROWS)
    assert f"2 of {installed} installed services down, 27 of 29 ports answering" in r.stderr
    assert r.stderr.endswith("not every installed OXA service is up: 2 down\n")
    # The document is printed whole before the failing exit status.
    assert j.returncode == 1
    doc = json.loads(j.stdout)
    assert doc["healthy"] is False and doc["summary"]["down"] == 2
    by_name = {s["name"]: s for s in doc["services"]}
    assert by_name["manager-balo-oxa-vod"]["active"] == "inactive"
    assert by_name["gateway-balo-cas-api"]["port_state"] == "refused"
    assert j.stderr == "not every installed OXA service is up: 2 down\n"


HANG = r"""
import socket, sys, time
port = int(sys.argv[1])
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(0)
# Fill the accept queue without ever accepting: later connection requests
# are dropped, so a client's connect hangs instead of being refused.
held = []
while True:
    c = socket.socket()
    c.settimeout(0.3)
    try:
        c.connect(("127.0.0.1", port))
        held.append(c)
    except socket.timeout:
        break
print("full", flush=True)
time.sleep(600)
"""


def test_a_port_that_never_answers_costs_one_short_bound(platform):
    sb = platform
    name = "manager-balo-oxa-media"
    port = PORTS[name]
    sb.knob(unit(name), no_bind=True)
    sb.run(["systemctl", "restart", unit(name)]).check()
    sb.wait_port(port, listening=False)
    sb.install_oxa()
    sb.write("/run/status-test-hang.py", HANG)
    hang = None
    try:
        # The same work with the port refused at once: the baseline.
        start = time.monotonic()
        refused = status(sb)
        baseline = time.monotonic() - start
        hang = sb.spawn(["python3", "/run/status-test-hang.py", str(port)])
        assert hang.stdout.readline() == b"full\n", hang.stderr.read()
        start = time.monotonic()
        r = status(sb)
        took = time.monotonic() - start
    finally:
        if hang:
            os.killpg(hang.pid, signal.SIGKILL)  # nsenter and the listener inside
            hang.wait()
        sb.clear_knobs()
        sb.wait_port(port, listening=False)
        restart(sb, name)
    assert rows(refused.stderr)[name][1].endswith(f"port {port} refused")
    assert r.returncode == 1
    found = rows(r.stderr)
    assert found[name][0] == "[ERROR]"
    assert found[name][1].endswith(f"port {port} no answer")
    assert sum(label == "[ERROR]" for label, _ in found.values()) == 1
    # One bound of 1 s for all probes, spent while the queries run; the
    # absolute figures are in bench/RESULTS.md.
    assert took < baseline + 1.5, f"{took:.2f}s against {baseline:.2f}s without the hang"
    assert took < 10


def test_ordinary_user_sees_the_same_and_unknown_is_not_down(platform):
    sb = platform
    # Another command holds the instance lock: status neither needs nor waits for it.
    holder = sb.spawn(["flock", "/run/oxa_ctl.lock", "sleep", "60"])
    try:
        deadline = time.monotonic() + 10
        while sb.run(["flock", "-n", "/run/oxa_ctl.lock", "true"]).returncode == 0:
            assert time.monotonic() < deadline, "the lock was never taken"
            time.sleep(0.05)
        root = status(sb, "--json")
        user = status(sb, "--json", user="nobody")
        user_text = status(sb, user="nobody")
    finally:
        os.killpg(holder.pid, signal.SIGKILL)
        holder.wait()
    assert root.returncode == 0, root.stderr
    assert user.returncode == 0, user.stderr
    assert user_text.returncode == 0, user_text.stderr
    as_root, as_user = json.loads(root.stdout), json.loads(user.stdout)
    es_root = next(s for s in as_root["services"] if s["name"] == "elasticsearch")
    es_user = next(s for s in as_user["services"] if s["name"] == "elasticsearch")
    # The search configuration is unreadable for nobody: Elasticsearch, running
    # here, is still listed, its port unknown rather than failed.
    assert es_root["port"] == ES_PORT and es_root["port_state"] == "answers"
    assert es_user["port"] is None and es_user["port_state"] == "unknown"
    assert es_user["health"] == "up" and es_user["active"] == "active"
    others = lambda doc: [s for s in doc["services"] if s["name"] != "elasticsearch"]
    assert others(as_user) == others(as_root)
    assert "[WARN]    Cannot read the search service configuration: open " in plain(user.stderr)
    assert re.search(r"\[OK\]\s+elasticsearch\s+8\.11\.3\s+active \(running\)\s+disabled\s+"
                     r"port unknown", plain(user_text.stderr))


def test_systemd_unreachable_leaves_states_unknown_not_down(platform):
    sb = platform
    sb.knob(unit("manager-balo-auth"), "show", exit=1,
            stderr="Failed to connect to bus: No such file or directory\n")
    try:
        r = status(sb)
        j = status(sb, "--json")
    finally:
        sb.clear_knobs()
    assert r.returncode == 1
    text = plain(r.stderr)
    assert "[WARN]    Cannot ask systemd for the unit states: " in text
    assert "Failed to connect to bus" in text
    found = rows(r.stderr)
    assert found["manager-balo-auth"][0] == "[WARN]"
    assert re.fullmatch(r"1\.0\.0\s+unknown\s+unknown\s+port 8300 answers",
                        found["manager-balo-auth"][1])
    # Without systemd's answer a unit without a package is not taken for absent either.
    doc = json.loads(j.stdout)
    assert {s["health"] for s in doc["services"]} == {"unknown"}
    installed = len(COMMON_ROWS) + len(PLATFORM_ROWS)
    assert r.stderr.endswith(f"not every installed OXA service is up: 0 down, {installed} "
                             "unknown\n")


def test_systemd_unreachable_does_not_make_absent_packages_installed(make_sandbox):
    # Neither nginx nor Elasticsearch is installed and no search service is
    # configured; systemd cannot be asked, so only dpkg answers.
    bare = make_sandbox()
    assert not dpkg_installed(bare, "nginx") and not dpkg_installed(bare, "elasticsearch")
    bare.knob("nginx.service", "show", exit=1,
              stderr="Failed to connect to bus: No such file or directory\n")
    j = bare.oxa("status", "--json")
    r = bare.oxa("status")
    assert j.returncode == 1 and r.returncode == 1
    doc = {s["name"]: s for s in json.loads(j.stdout)["services"]}
    for name in ("nginx", "elasticsearch"):
        assert doc[name]["installed"] is None and doc[name]["health"] == "unknown", doc[name]
    found = rows(r.stderr)
    assert found["nginx"] == ("[WARN]", "unknown")
    assert found["elasticsearch"] == ("[WARN]", "unknown"), "not 'not used here'"


def test_service_not_installed_is_listed_and_does_not_fail(platform):
    sb = platform
    name = "gateway-balo-oxa-stats-api"
    sb.run(["systemctl", "stop", unit(name)]).check()
    sb.run(["dpkg", "-r", name]).check()
    try:
        assert not dpkg_installed(sb, name)
        r = status(sb)
        j = status(sb, "--json")
    finally:
        sb.apt_install(name, update=False)
        restart(sb, name)
    assert r.returncode == 0, r.stderr
    found = rows(r.stderr)
    assert found[name] == ("[INFO]", "not installed")
    installed = len(COMMON_ROWS) + len(PLATFORM_ROWS) - 1
    assert (f"All {installed} installed services are up, 28 of 28 ports answering, "
            "1 not installed") in plain(r.stderr)
    entry = next(s for s in json.loads(j.stdout)["services"] if s["name"] == name)
    assert entry["installed"] is False and entry["health"] == "not-installed"
    assert entry["version"] is None


def test_platform_package_without_its_unit_file(platform):
    # systemd is asked beside dpkg-query about the units found on disk; a
    # package whose unit file is gone is asked about after, on its own.
    sb = platform
    path = f"/lib/systemd/system/{unit(EXTRA_MANAGER)}"
    kept = sb.read(path)
    sb.run(["systemctl", "stop", unit(EXTRA_MANAGER)]).check()
    sb.remove(path)
    sb.clear_systemctl_calls()
    try:
        r = status(sb)
        calls = sb.systemctl_calls()
    finally:
        sb.write(path, kept)
        sb.run(["systemctl", "start", unit(EXTRA_MANAGER)]).check()
    assert r.returncode == 1
    label, line = rows(r.stderr)[EXTRA_MANAGER]
    assert label == "[ERROR]" and re.fullmatch(r"1\.0\.0\s+no unit\s+unknown", line), line
    assert len(calls) == 2 and calls[1].endswith(f" {unit(EXTRA_MANAGER)}"), calls


def test_without_the_platform_status_fails_but_still_reports(make_sandbox):
    bare = make_sandbox()
    r = bare.oxa("status", "--json")
    assert r.returncode == 1
    doc = json.loads(r.stdout)
    assert doc["platform_installed"] is False and doc["healthy"] is False
    platform = [s for s in doc["services"] if s["kind"] == "platform"]
    assert [s["name"] for s in platform] == list(START_ORDER)
    assert {s["health"] for s in platform} == {"not-installed"}
    assert r.stderr == "OXA is not installed. Use 'install' command first\n"
    assert set(COMMON_UNITS) - {"postgresql"} <= {s["name"] for s in doc["services"]}


DPKG_STATUS = "/var/lib/dpkg/status"


def set_dpkg_state(sb, package, state):
    """Give PACKAGE the dpkg state STATE ("install ok half-configured") in
    dpkg's own database, as an interrupted or failed dpkg run leaves it."""
    text = sb.read(DPKG_STATUS)
    stanza = re.compile(rf"(^Package: {re.escape(package)}\n(?:[^\n]+\n)*?)Status: [^\n]*\n", re.M)
    changed, n = stanza.subn(rf"\g<1>Status: {state}\n", text, count=1)
    assert n == 1, package
    sb.write(DPKG_STATUS, changed)
    return text


@pytest.mark.parametrize("state", ["half-configured", "unpacked"])
def test_a_package_dpkg_has_not_finished_is_installed_and_down(platform, state):
    sb = platform
    name = "gateway-balo-oxa-stats-api"
    # Its postinst failed (or dpkg stopped before configuring it), and its unit is stopped.
    sb.run(["systemctl", "stop", unit(name)]).check()
    kept = set_dpkg_state(sb, name, f"install ok {state}")
    try:
        r = status(sb)
        j = status(sb, "--json")
    finally:
        sb.write(DPKG_STATUS, kept)
        restart(sb, name)
    assert r.returncode == 1 and j.returncode == 1, r.stderr
    label, line = rows(r.stderr)[name]
    assert label == "[ERROR]" and line.startswith(f"1.0.0 ({state})  "), line
    doc = json.loads(j.stdout)
    entry = next(s for s in doc["services"] if s["name"] == name)
    assert entry["installed"] is True and entry["health"] == "down", entry
    assert entry["package_state"] == state
    assert doc["healthy"] is False and doc["summary"]["not_installed"] == 0
    assert j.stderr == "not every installed OXA service is up: 1 down\n"


def test_damaged_package_database_still_prints_the_document(platform):
    sb = platform
    kept = sb.read(DPKG_STATUS)
    sb.write(DPKG_STATUS, "garbage without a colon\n" + kept)
    try:
        j = status(sb, "--json")
        r = status(sb)
    finally:
        sb.write(DPKG_STATUS, kept)
    assert j.returncode == 1 and r.returncode == 1
    doc = json.loads(j.stdout)
    assert doc["healthy"] is False and doc["platform_installed"] is True
    # What systemd says stays; what only dpkg knows is null.
    names = [s["name"] for s in doc["services"]]
    assert names[:len(COMMON_ROWS)] == COMMON_ROWS and set(START_ORDER) <= set(names)
    auth = next(s for s in doc["services"] if s["name"] == "manager-balo-auth")
    assert auth["installed"] is True and auth["version"] is None and auth["package_state"] is None
    assert auth["active"] == "active" and auth["port_state"] == "answers"
    assert j.stderr.startswith("reading the package database: running dpkg-query: "), j.stderr
    assert "parsing file '/var/lib/dpkg/status'" in j.stderr
    assert re.fullmatch(r"unknown\s+active \(running\)\s+enabled\s+port 8300 answers",
                        rows(r.stderr)["manager-balo-auth"][1])
    assert "services up as systemd sees them; package versions and states unknown" in r.stderr


def test_hanging_dpkg_query_costs_one_bound_and_the_document_is_printed(platform):
    sb = platform
    stand_in = sb.read("/usr/local/bin/dpkg-query")
    sb.write("/usr/local/bin/dpkg-query", "#!/bin/sh\nexec sleep 120\n", mode=0o755)
    try:
        start = time.monotonic()
        j = status(sb, "--json")
        took = time.monotonic() - start
    finally:
        sb.write("/usr/local/bin/dpkg-query", stand_in, mode=0o755)
    assert j.returncode == 1
    assert took < 12, f"{took:.1f}s"
    doc = json.loads(j.stdout)
    assert doc["healthy"] is False
    assert {s["health"] for s in doc["services"] if s["kind"] == "platform"} == {"up"}
    assert all(s["version"] is None for s in doc["services"])
    assert j.stderr.startswith("reading the package database: running dpkg-query: "), j.stderr


def test_unused_local_node_is_not_down_for_anyone(platform):
    # The search service uses a database on another host; the local package
    # stays behind, stopped.
    sb = platform
    search_yml = config_path(SEARCH_SERVICE)
    kept = sb.read(search_yml)
    sb.write(search_yml, kept.replace("host: 127.0.0.1", "host: 192.0.2.10"), mode=0o600)
    sb.run(["systemctl", "stop", "elasticsearch.service"]).check()
    try:
        root = status(sb, "--json")
        root_text = status(sb)
        user = status(sb, "--json", user="nobody")
        user_text = status(sb, user="nobody")
    finally:
        sb.write(search_yml, kept, mode=0o600)
        sb.start_elasticsearch()
    assert root.returncode == 0, root.stderr
    as_root, as_user = json.loads(root.stdout), json.loads(user.stdout)
    assert [s["name"] for s in as_user["services"]] == [s["name"] for s in as_root["services"]]
    es_root = next(s for s in as_root["services"] if s["name"] == "elasticsearch")
    es_user = next(s for s in as_user["services"] if s["name"] == "elasticsearch")
    assert es_root["health"] == "unused" and as_root["summary"]["unused"] == 1
    assert re.search(r"\[INFO\]\s+elasticsearch\s+8\.11\.3\s+inactive \(dead\)\s+disabled\s+"
                     r"not used here", plain(root_text.stderr))
    assert "1 not used here" in plain(root_text.stderr)
    # nobody cannot read where the search service looks: unknown, not down.
    assert es_user["health"] == "unknown" and es_user["active"] == "inactive"
    assert as_user["summary"]["down"] == 0 and as_user["summary"]["unknown"] == 1
    assert "[WARN]    Cannot read the search service configuration: " in plain(user.stderr)
    assert rows(user_text.stderr)["elasticsearch"][0] == "[WARN]"
    assert user_text.stderr.endswith("not every installed OXA service is up: 0 down, 1 unknown\n")
