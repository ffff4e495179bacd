"""The search test doubles: the fake Elasticsearch node, its user tool and package,
the search service's health endpoint, and two sandboxes joined by a wire."""
import json
import socket
import time

import pytest

from host.es_package import ES_PORT, ES_UNIT, ES_USERS_TOOL, ES_VERSION, ES_YML, JVM_OPTIONS
from host.sandbox import link
from host.services import PORTS, SEARCH_SERVICE, config_path

PASSWORD = "s3cret-pw"

# What a node looks like once set up for the platform: plain HTTP, security on.
PLAIN_YML = """\
path.data: /var/lib/elasticsearch
path.logs: /var/log/elasticsearch
xpack.security.enabled: true
xpack.security.http.ssl:
  enabled: false
  keystore.path: certs/http.p12
#cluster.initial_master_nodes: ["node-1"]
http.port: 9200
discovery.type: single-node
indices.memory.index_buffer_size: 30%
"""


@pytest.fixture(scope="module")
def es(sb):
    """The module's sandbox with the elasticsearch package installed and user oxa."""
    sb.install_elasticsearch()
    sb.es_add_user("oxa", PASSWORD)
    return sb


def restart(sb, yml=None, listening=True):
    if yml is not None:
        sb.write(ES_YML, yml, mode=0o660)
    sb.run(["systemctl", "restart", ES_UNIT]).check()
    if listening:
        sb.wait_port(ES_PORT)
        deadline = time.monotonic() + 15
        while sb.es_request("GET", "/", timeout=5)[0] == 0:  # any answer will do
            assert time.monotonic() < deadline, sb.es_log()
            time.sleep(0.1)


def wait_failed(sb, timeout=15):
    """Until the node has exited (a start-up refusal); returns its log."""
    deadline = time.monotonic() + timeout
    while sb.run(["systemctl", "is-active", ES_UNIT]).stdout.strip() != "failed":
        assert time.monotonic() < deadline, sb.es_log()
        time.sleep(0.1)
    return sb.es_log()


def get(sb, path, user="oxa", password=PASSWORD, **kw):
    return sb.es_request("GET", path, user=user, password=password, **kw)


def test_package_ships_stock_conffiles_and_stock_node_speaks_tls_only(es):
    conffiles = es.run(["dpkg-query", "-W", "-f", "${Version}\n${Conffiles}\n",
                        "elasticsearch"]).check().stdout
    assert conffiles.startswith(ES_VERSION + "\n")
    for path in (ES_YML, JVM_OPTIONS, "/etc/elasticsearch/users",
                 "/etc/elasticsearch/users_roles"):
        assert f" {path} " in conffiles, path
    yml = es.es_yml()
    for line in ("#cluster.name: my-application", "#node.name: node-1",
                 "#network.host: 192.168.0.1", "#http.port: 9200",
                 "xpack.security.enabled: true", "xpack.security.http.ssl:\n  enabled: true\n",
                 f'cluster.initial_master_nodes: ["{socket.gethostname()}"]',
                 "http.host: 0.0.0.0"):
        assert line in yml, line
    jvm = es.read(JVM_OPTIONS)
    assert "## -Xms4g\n## -Xmx4g\n" in jvm and "\n-Xms" not in jvm
    assert ES_UNIT not in es.active_units()  # installing does not start it

    es.run(["systemctl", "start", ES_UNIT]).check()
    es.wait_port(ES_PORT)
    assert ES_UNIT in es.active_units()
    # https-only, as the auto-configured package is: plain HTTP gets no answer.
    status, _, _ = get(es, "/_cluster/health")
    assert status == 0
    assert es.es_requests()[-1]["status"] == 0

    restart(es, PLAIN_YML)
    assert get(es, "/_cluster/health")[0] == 200


def test_basic_auth_against_the_users_file(es):
    restart(es, PLAIN_YML)
    es.clear_es_requests()
    cases = [
        (None, None, 401, "missing authentication credentials for REST request [/]"),
        ("oxa", "wrong-pw", 401, "unable to authenticate user [oxa] for REST request [/]"),
        ("ghost", PASSWORD, 401, "unable to authenticate user [ghost] for REST request [/]"),
        ("oxa", PASSWORD, 200, None),
    ]
    for user, password, code, reason in cases:
        status, body, headers = es.es_request("GET", "/", user=user, password=password)
        assert status == code, (user, body)
        if code == 401:
            assert body["error"]["type"] == "security_exception"
            assert body["error"]["reason"] == reason
            assert body["error"]["root_cause"][0]["reason"] == reason
            assert body["status"] == 401
            assert 'Basic realm="security", charset="UTF-8"' in headers["www-authenticate"]
        else:
            assert body["version"]["number"] == ES_VERSION
            assert body["tagline"] == "You Know, for Search"
            assert body["cluster_name"] == "elasticsearch"
    assert [(r["method"], r["path"], r["user"], r["status"]) for r in es.es_requests()] == \
        [("GET", "/", u, c) for u, _, c, _ in cases]

    es.es_knob(reject_user="oxa")
    assert get(es, "/")[0] == 401
    es.es_knob(reject_user=None, open=True)
    assert es.es_request("GET", "/")[0] == 200
    es.clear_es_knobs()
    assert es.es_request("GET", "/")[0] == 401

    # Security switched off in the yml: open like the knob.
    restart(es, PLAIN_YML.replace("xpack.security.enabled: true", "xpack.security.enabled: false"))
    assert es.es_request("GET", "/_cluster/health")[0] == 200

    log = es.read("/run/fake-es/requests.log") + es.read("/run/fake-es/users-calls.log")
    assert PASSWORD not in log and "wrong-pw" not in log


def test_health_version_and_readiness_knobs(es):
    restart(es, PLAIN_YML)
    assert get(es, "/_cluster/health")[1]["status"] == "green"
    for colour in ("yellow", "red"):
        es.es_knob(status=colour)
        status, body, _ = get(es, "/_cluster/health")
        assert (status, body["status"]) == (200, colour)
    es.es_knob(version="8.12.0")
    assert get(es, "/")[1]["version"]["number"] == "8.12.0"

    es.es_knob(never_ready=503)
    status, body, _ = get(es, "/_cluster/health")
    assert (status, body["error"]["type"]) == (503, "master_not_discovered_exception")
    assert es.es_request("GET", "/")[0] == 503  # before authentication, too
    es.es_knob(never_ready="refuse")
    es.wait_port(ES_PORT, listening=False)
    assert get(es, "/_cluster/health")[0] == 0
    es.es_knob(never_ready=None)
    es.wait_port(ES_PORT)
    assert get(es, "/_cluster/health")[0] == 200

    es.es_knob(slow_start=2)
    started = time.monotonic()
    restart(es, listening=False)
    assert ES_PORT not in es.listening_ports()
    es.wait_port(ES_PORT, timeout=10)
    assert time.monotonic() - started >= 1.5
    es.clear_es_knobs()

    es.es_knob(override={"GET /_nodes": {"status": 403, "body": {"error": "nope"}}})
    assert get(es, "/_nodes?filter_path=nodes.*.settings")[:2] == (403, {"error": "nope"})
    assert get(es, "/")[0] == 200
    es.clear_es_knobs()


def test_cluster_settings_read_write_and_persist(es):
    restart(es, PLAIN_YML)
    es.clear_es_requests()
    path = "/_cluster/settings?include_defaults=true&filter_path=**.max_shards_per_node"
    assert get(es, path)[:2] == (200, {"defaults": {"cluster": {"max_shards_per_node": "1000"}}})

    body = '{"persistent":{"cluster.max_shards_per_node":5000}}'
    status, reply, _ = es.es_request("PUT", "/_cluster/settings", body, "oxa", PASSWORD)
    assert (status, reply) == (200, {"acknowledged": True, "transient": {},
                                     "persistent": {"cluster": {"max_shards_per_node": "5000"}}})
    assert es.es_requests()[-1] == {"method": "PUT", "path": "/_cluster/settings",
                                    "user": "oxa", "body": body, "status": 200}
    assert es.es_cluster_settings()["persistent"] == {"cluster.max_shards_per_node": "5000"}
    restart(es)  # kept with the node's data
    assert get(es, path)[1]["persistent"] == {"cluster": {"max_shards_per_node": "5000"}}
    full = get(es, "/_cluster/settings?include_defaults=true")[1]
    assert set(full) == {"persistent", "transient", "defaults"}
    assert full["defaults"]["cluster"]["max_shards_per_node"] == {"frozen": "3000"}

    es.es_add_user("reader", PASSWORD, roles="viewer")
    refusals = [
        ({"persistent": {"cluster.max_shards_per_node": 0}}, "oxa", 400,
         "Failed to parse value [0] for setting [cluster.max_shards_per_node] must be >= 1"),
        ({"persistent": {"no.such.setting": 1}}, "oxa", 400,
         "persistent setting [no.such.setting], not recognized"),
        ({"persistent": {"cluster.max_shards_per_node": 7000}}, "reader", 403,
         "action [cluster:admin/settings/update] is unauthorized for user [reader]"),
    ]
    for request, user, code, reason in refusals:
        status, reply, _ = es.es_request("PUT", "/_cluster/settings", request, user, PASSWORD)
        assert status == code and reply["error"]["reason"].startswith(reason), reply
    # A body without a JSON content type is refused, as by a real node.
    raw = es.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-u",
                  f"oxa:{PASSWORD}", "-X", "PUT", "--data-binary", body,
                  f"http://127.0.0.1:{ES_PORT}/_cluster/settings"]).stdout
    assert raw == "406"
    assert es.es_cluster_settings()["persistent"] == {"cluster.max_shards_per_node": "5000"}
    es.run([ES_USERS_TOOL, "userdel", "reader"]).check()


@pytest.mark.parametrize("yml, expected", [
    (PLAIN_YML, {"discovery": {"type": "single-node"},
                 "indices": {"memory": {"index_buffer_size": "30%"}},
                 "http": {"port": "9200"},
                 "xpack": {"security": {"enabled": "true", "http": {"ssl": {
                     "enabled": "false", "keystore": {"path": "certs/http.p12"}}}}}}),
    (PLAIN_YML.replace("discovery.type: single-node\n", "")
     + "network.host: 0.0.0.0\ndiscovery.seed_hosts:\n  - a\n  - \"b\"\n",
     {"network": {"host": "0.0.0.0"}, "discovery": {"seed_hosts": ["a", "b"]}}),
], ids=["platform", "nested-and-lists"])
def test_node_settings_follow_the_yml(es, yml, expected):
    restart(es, yml)
    status, body, _ = get(es, "/_nodes?filter_path=nodes.*.settings")
    assert status == 200 and list(body) == ["nodes"]
    (node,) = body["nodes"].values()
    assert list(node) == ["settings"]
    for key, value in expected.items():
        assert node["settings"][key] == value
    assert node["settings"]["cluster"]["name"] == "elasticsearch"


@pytest.mark.parametrize("yml, jvm, message", [
    (PLAIN_YML + 'cluster.initial_master_nodes: ["n1"]\n', None,
     "setting [cluster.initial_master_nodes] is not allowed when [discovery.type] is set to "
     "[single-node]"),
    (PLAIN_YML + "xpack.security.http.ssl.enabled: false\n", None,
     "duplicate settings key [xpack.security.http.ssl.enabled]"),
    (PLAIN_YML + "xpack.security.enrollment.enabled: yes\n", None,
     "Failed to parse value [yes] as only [true] or [false] are allowed."),
    (PLAIN_YML + "network.host: 192.0.2.55\n", None,
     "BindTransportException: Failed to bind to [192.0.2.55]:9300"),
    (PLAIN_YML, "-Xms2g\nXmx2g\n", "encountered [1] error parsing [/etc/elasticsearch/jvm.options]"),
], ids=["master-nodes-with-single-node", "duplicate-key", "not-a-boolean", "unbindable",
        "bad-jvm-option"])
def test_node_refuses_to_start_where_a_real_one_does(es, yml, jvm, message):
    stock_jvm = es.read(JVM_OPTIONS)
    if jvm is not None:
        es.write(JVM_OPTIONS, jvm)
    try:
        restart(es, yml, listening=False)
        assert message in wait_failed(es)
        assert ES_PORT not in es.listening_ports()
    finally:
        es.write(JVM_OPTIONS, stock_jvm)


def test_users_tool_outputs_exit_codes_and_masked_log(es):
    es.clear_es_user_calls()
    cases = [
        (["useradd", "alice", "-p", "alice-pw", "-r", "superuser"], 0, ""),
        (["useradd", "alice", "-p", "other-pw", "-r", "superuser"], 70,
         "ERROR: User [alice] already exists, with exit code 70"),
        (["passwd", "alice", "-p", "alice-pw2"], 0, ""),
        (["passwd", "nobody", "-p", "whatever"], 67,
         "ERROR: User [nobody] doesn't exist, with exit code 67"),
        (["useradd", "bob", "-p", "short", "-r", "superuser"], 65,
         "passwords must be at least [6] characters long"),
        (["userdel", "alice"], 0, ""),
        (["userdel", "alice"], 67, "ERROR: User [alice] doesn't exist, with exit code 67"),
    ]
    for argv, code, stderr in cases:
        result = es.run([ES_USERS_TOOL, *argv])
        assert result.returncode == code, result
        assert stderr in result.stderr and (stderr or result.stderr == ""), result
        assert result.stdout == ""
    assert es.es_user_calls() == [
        ["elasticsearch-users", *["***" if i > 0 and a[i - 1] == "-p" else x
                                  for i, x in enumerate(a)]]
        for a, _, _ in cases]
    assert es.es_users() == {"oxa": ["superuser"]}
    stored = es.read("/etc/elasticsearch/users")
    assert PASSWORD not in stored and stored.startswith("oxa:{PBKDF2}")

    # A password changed with the tool is the one the node accepts.
    restart(es, PLAIN_YML)
    es.run([ES_USERS_TOOL, "passwd", "oxa", "-p", "changed-pw"]).check()
    assert get(es, "/")[0] == 401
    assert get(es, "/", password="changed-pw")[0] == 200
    es.run([ES_USERS_TOOL, "passwd", "oxa", "-p", PASSWORD]).check()


def test_search_service_health_follows_the_node(es):
    es.apt_install(SEARCH_SERVICE)
    restart(es, PLAIN_YML)
    config = config_path(SEARCH_SERVICE)
    base = es.read(config)
    tricky = 'q"uo\\te-pw'
    es.es_add_user("quoted", tricky)

    def quoted(text):
        return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'

    cases = [("oxa", PASSWORD, 200, "UP"), ("oxa", "wrong-pw", 503, "DOWN"),
             ("quoted", tricky, 200, "UP")]
    for user, password, code, component in cases:
        es.write(config, base + "elasticsearch:\n  host: 127.0.0.1\n  port: 9200\n"
                 f"  scheme: http\n  username: {quoted(user)}\n  password: {quoted(password)}\n"
                 "  refresh-interval: 60s\n  number-of-shards: 1\n")
        es.run(["systemctl", "restart", f"{SEARCH_SERVICE}.service"]).check()  # read at start
        es.wait_port(PORTS[SEARCH_SERVICE])
        reply = es.run(["curl", "-sS", "-w", "\n%{http_code}",
                        f"http://127.0.0.1:{PORTS[SEARCH_SERVICE]}/actuator/health"]).check()
        body, status = reply.stdout.rsplit("\n", 1)
        assert (int(status), json.loads(body)) == (
            code, {"status": component, "components": {"elasticsearch": {"status": component}}})
    assert es.es_requests()[-1]["user"] == "quoted"


def test_two_sandboxes_reach_each_other_over_the_wire_only(es, make_sandbox):
    restart(es, PLAIN_YML)  # loopback only
    other, third = make_sandbox(), make_sandbox()
    addr_es, addr_other = link(es, other)
    assert (addr_es, addr_other) == ("10.77.0.1", "10.77.0.2")

    assert other.es_request("GET", "/", host=addr_es, timeout=3)[0] == 0  # refused
    restart(es, PLAIN_YML + "network.host: 0.0.0.0\n")
    assert other.es_request("GET", "/", host=addr_es, timeout=3)[0] == 401
    assert other.es_request("GET", "/", user="oxa", password=PASSWORD, host=addr_es)[0] == 200
    other.sh(f"setsid python3 -m http.server 8088 --bind {addr_other} --directory /srv "
             ">/dev/null 2>&1 < /dev/null &").check()
    other.wait_port(8088)
    assert es.run(["curl", "-sS", "-o", "/dev/null", f"http://{addr_other}:8088/"]).returncode == 0

    routes = other.run(["ip", "-4", "route"]).check().stdout
    assert routes.strip().splitlines() == [
        f"10.77.0.0/24 dev oxa0 proto kernel scope link src {addr_other}"]
    # Neither the host nor a third sandbox gets there. (The host's own network
    # may answer for any address, so what counts is that the node saw nothing.)
    seen = len(es.es_requests())
    assert third.es_request("GET", "/", host=addr_es, timeout=2)[0] == 0
    with socket.socket() as probe:
        probe.settimeout(2)
        try:
            probe.connect((addr_es, ES_PORT))
            probe.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            probe.recv(1024)
        except OSError:
            pass
    assert len(es.es_requests()) == seen
    with open("/proc/net/dev", encoding="ascii") as f:
        assert "oxa0:" not in f.read()
