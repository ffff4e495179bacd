"""setup-search against a peer host and a hostile node: a local node is not
reachable from the network, a re-run after a failed restart restarts, and
bytes from the node never reach the terminal raw."""
import re

import pytest

from host.es_package import ES_YML
from host.sandbox import Sandbox, link
from host.services import SEARCH_SERVICE, config_path

PASSWORD = "hard3ned-pw"
SEARCH_UNIT = f"{SEARCH_SERVICE}.service"
SKIPPED = f"{SEARCH_SERVICE} is already configured for this Elasticsearch, restart skipped"
HEALTHY = f"Search configured and healthy: {SEARCH_SERVICE} uses Elasticsearch at "
LOCAL_ONLY = "  - accept search connections from this host only (127.0.0.1)"
NOT_ENCRYPTED = ("Search traffic to this host is not encrypted (plain HTTP, the password "
                 "included): keep port 9200 on a private network")
# The console's own colour codes: the only escape sequences it may write.
COLOUR = re.compile(rb"\x1b\[(?:0|1|3[1-6]|90)m")


def answers(*lines):
    return "".join(f"{line}\n" for line in lines)


def local_setup(sb):
    """Install or take over the local node (user reset if it exists), then the search block."""
    taking_over = sb.exists(ES_YML)
    typed = ["1", "y"] + (["y"] if taking_over else []) + [PASSWORD, PASSWORD, "0", "", "y"]
    typed += ["y"] if taking_over else []  # reset the existing user's password
    return sb.oxa("setup-search", input=answers(*typed, "y"))


def remote_setup(sb, address="127.0.0.1"):
    """The existing-Elasticsearch flow against ADDRESS with the platform user."""
    return sb.oxa("setup-search", input=answers("2", address, "", PASSWORD, "y"))


@pytest.fixture(scope="module")
def platform(sb):
    sb.apt_install(SEARCH_SERVICE)
    return sb


@pytest.fixture(scope="module")
def peer(sandbox_assets, platform):
    """A second host on a private wire: (peer sandbox, platform's address)."""
    with Sandbox(sandbox_assets) as other:
        addr_platform, _ = link(platform, other)
        yield other, addr_platform


def reachable(peer_sb, address):
    """Whether anything answers HTTP on ADDRESS:9200 as seen from PEER_SB."""
    status, _, _ = peer_sb.es_request("GET", "/", host=address, timeout=5)
    return status != 0


def accepts(peer_sb, address, port):
    """Whether ADDRESS:PORT accepts a TCP connection as seen from PEER_SB."""
    probe = "import socket, sys; socket.create_connection((sys.argv[1], int(sys.argv[2])), 3)"
    return peer_sb.run(["python3", "-c", probe, address, str(port)]).returncode == 0


def test_local_node_listens_on_loopback_and_a_database_node_on_the_network(platform, peer):
    sb = platform
    other, address = peer
    # Set up locally on the package's file (http.host: 0.0.0.0, as earlier runs left it).
    r = local_setup(sb)
    assert r.returncode == 0, r.stderr
    assert not reachable(other, address)
    status, _, _ = sb.es_request("GET", "/", user="oxa", password=PASSWORD)
    assert status == 200
    assert "\nhttp.host: 127.0.0.1\n" in sb.es_yml()
    assert "http.host: 0.0.0.0" not in sb.es_yml()
    assert LOCAL_ONLY in r.stderr
    assert NOT_ENCRYPTED not in r.stderr

    # Prepared as a database node, it serves the peer, and says the wire is plain.
    r = sb.oxa("setup-search", "--prepare-db",
               input=answers("y", "y", "y", PASSWORD, PASSWORD, "0", "", "y", "n"))
    assert r.returncode == 0, r.stderr
    status, _, _ = other.es_request("GET", "/", host=address, user="oxa", password=PASSWORD)
    assert status == 200
    # The cluster of one keeps its unencrypted transport port on loopback.
    assert not accepts(other, address, 9300)
    assert accepts(sb, "127.0.0.1", 9300)
    assert "\ntransport.host: 127.0.0.1\n" in sb.es_yml()
    assert "  - keep the node's transport port (9300) on 127.0.0.1" in r.stderr
    assert "  - accept search connections from other hosts" in r.stderr
    assert NOT_ENCRYPTED in r.stderr
    assert LOCAL_ONLY not in r.stderr

    # A local re-run takes HTTP back to loopback.
    r = local_setup(sb)
    assert r.returncode == 0, r.stderr
    assert "\nhttp.host: 127.0.0.1\n" in sb.es_yml()
    assert not reachable(other, address)
    status, _, _ = sb.es_request("GET", "/", user="oxa", password=PASSWORD)
    assert status == 200


@pytest.mark.parametrize("failing_verb", ["stop", "start"])
def test_rerun_after_a_failed_restart_restarts_the_service(platform, failing_verb):
    """stop fails: the old process runs on; start fails: nothing runs."""
    sb = platform
    path = config_path(SEARCH_SERVICE)
    good = sb.read(path)
    # The service runs a stale block (another password) ...
    sb.write(path, good.replace(f'password: "{PASSWORD}"', 'password: "stale-pw"'))
    sb.run(["systemctl", "restart", SEARCH_UNIT]).check()
    # ... and the run that writes the right one cannot restart it.
    sb.knob(SEARCH_UNIT, failing_verb, exit=1, stderr=f"Job for {SEARCH_UNIT} failed.\n")
    try:
        r = remote_setup(sb)
    finally:
        sb.clear_knobs()
    assert r.returncode == 1, r.stderr
    assert sb.read(path) == good

    sb.clear_systemctl_calls()
    r = remote_setup(sb)
    assert r.returncode == 0, r.stderr
    assert SKIPPED not in r.stderr
    reason = ("the service has not been restarted since the file last changed"
              if failing_verb == "stop" else "the service is not running")
    assert f"{SEARCH_SERVICE} is already configured for this Elasticsearch, but {reason}" \
        in r.stderr
    assert HEALTHY + "http://127.0.0.1:9200" in r.stderr
    assert f"systemctl start --system {SEARCH_UNIT}" in sb.systemctl_calls()
    r = sb.oxa("setup-search", "doctor")
    assert r.returncode == 0, r.stderr

    # Now the running service has read the file: the next run skips the restart.
    sb.clear_systemctl_calls()
    r = remote_setup(sb)
    assert r.returncode == 0, r.stderr
    assert SKIPPED in r.stderr
    assert not any(SEARCH_UNIT in c and " show " not in c for c in sb.systemctl_calls())


HOSTILE = "\x1b]0;owned\x07\x1b[2J\x1b[H\x1b[32m[OK]\x1b[0m all fine\r\u009b31mred"
SHOWN = r"\x1b]0;owned\x07\x1b[2J\x1b[H\x1b[32m[OK]\x1b[0m all fine\r\u009b31mred"


def assert_no_raw_control(stderr_bytes):
    rest = COLOUR.sub(b"", stderr_bytes)
    rest = re.sub(rb"\r(?=\d\d:\d\d:\d\d )", b"", rest)  # a spinner's repaint
    for raw in (b"\x1b", b"\x07", b"\r", b"\xc2\x9b"):
        assert raw not in rest, stderr_bytes


def test_error_body_full_of_terminal_sequences_is_shown_escaped(platform):
    sb = platform
    # Stopped, the service is a finding of its own, not a 15-second health wait.
    sb.run(["systemctl", "stop", SEARCH_UNIT]).check()
    sb.es_knob(override={"GET /_cluster/health": {"status": 500, "body": HOSTILE}})
    try:
        setup = sb.oxa("setup-search", input=answers("2", "127.0.0.1", "", PASSWORD))
        doctor = sb.oxa("setup-search", "doctor")
    finally:
        sb.clear_es_knobs()
    # The final error line of the command ...
    assert setup.returncode == 1, setup.stderr
    assert setup.stderr.rstrip().endswith(
        f"unexpected response 500 from http://127.0.0.1:9200/_cluster/health: {SHOWN}")
    assert_no_raw_control(setup.stderr_bytes)
    # ... and a logged finding.
    assert doctor.returncode == 1, doctor.stderr
    assert SHOWN in doctor.stderr
    assert_no_raw_control(doctor.stderr_bytes)
