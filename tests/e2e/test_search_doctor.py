"""setup-search doctor: read-only findings, counted as problems or warnings,
and the three endings. The hosts are set up directly with the harness."""
import re

import pytest

from host.console_text import ANSI
from host.es_package import ES_PORT, ES_VERSION, ES_YML
from host.services import SEARCH_SERVICE, config_path, unit

PASSWORD = "s3cret-pw"
SEARCH_UNIT = unit(SEARCH_SERVICE)
CONFIG = config_path(SEARCH_SERVICE)

# A node set up the way the platform recommends.
NODE_YML = """\
path.data: /var/lib/elasticsearch
path.logs: /var/log/elasticsearch
xpack.security.enabled: true
xpack.security.enrollment.enabled: true
xpack.security.http.ssl:
  enabled: false
xpack.security.transport.ssl:
  enabled: false
#cluster.initial_master_nodes: ["node-1"]
http.port: 9200
discovery.type: single-node
indices.memory.index_buffer_size: 30%
"""


def block(host="127.0.0.1", port=ES_PORT, scheme="http", password=PASSWORD, extra=True):
    text = (f"elasticsearch:\n  host: {host}\n  port: {port}\n  scheme: {scheme}\n"
            f"  username: \"oxa\"\n  password: \"{password}\"\n")
    if extra:
        text += "  refresh-interval: 60s\n  number-of-shards: 1\n"
    return text


def lines(stderr):
    """The log lines without colours and time stamps: (label, message)."""
    out = []
    for line in ANSI.sub("", stderr).splitlines():
        m = re.match(r"^\S+\s+\[(\w+)\]\s+(.*)$", line) or re.match(r"^\[(\w+)\]\s+(.*)$", line)
        out.append((m.group(1), m.group(2).strip()) if m else ("", line.strip()))
    return out


def doctor(sb, config_text=None):
    if config_text is not None:
        original = sb.read(CONFIG)
        head = original.split("elasticsearch:")[0]
        sb.write(CONFIG, head + config_text)
    before = sb.read(CONFIG)
    r = sb.oxa("setup-search", "doctor")
    assert sb.read(CONFIG) == before  # read-only
    return r, ANSI.sub("", r.stderr)


def restart_search(sb):
    sb.run(["systemctl", "restart", SEARCH_UNIT]).check()
    sb.wait_port(8671)


@pytest.fixture(scope="module")
def platform(sb):
    sb.trust_repo()
    sb.apt_install(SEARCH_SERVICE)
    sb.run(["systemctl", "start", SEARCH_UNIT]).check()
    sb.wait_port(8671)
    return sb


@pytest.fixture(scope="module")
def node(platform):
    sb = platform
    sb.install_elasticsearch()
    sb.write(ES_YML, NODE_YML, mode=0o660)
    sb.es_add_user("oxa", PASSWORD)
    sb.start_elasticsearch()
    sb.wait_es_ready("oxa", PASSWORD)
    status, _, _ = sb.es_request("PUT", "/_cluster/settings",
                                 {"persistent": {"cluster.max_shards_per_node": 5000}},
                                 user="oxa", password=PASSWORD)
    assert status == 200
    sb.write(CONFIG, sb.read(CONFIG).split("elasticsearch:")[0] + block())
    restart_search(sb)
    return sb


# Runs before the node fixture installs the package.
def test_local_host_without_the_package_is_two_problems(platform):
    r, text = doctor(platform, block(host="localhost"))
    assert r.returncode == 1
    assert "configuration points at local Elasticsearch, but the elasticsearch package is not " \
           "installed" in text
    assert "cannot reach Elasticsearch at http://localhost:9200: " in text
    assert "search diagnostics found 2 problem(s) and 0 warning(s)" in text


def test_healthy_host(node):
    r, text = doctor(node)
    assert r.returncode == 0, text
    want = [
        ("OK", f"{SEARCH_SERVICE} 1.0.0 is installed"),
        ("OK", f"service {SEARCH_UNIT} is running"),
        ("OK", "the elasticsearch configuration block is complete"),
        ("OK", f"local Elasticsearch {ES_VERSION} is installed"),
        ("OK", "Elasticsearch at http://127.0.0.1:9200 is reachable, credentials accepted"),
        ("OK", f"Elasticsearch version {ES_VERSION} matches the BALO repository"),
        ("OK", "search service reports healthy, its Elasticsearch connection is UP"),
        ("OK", "Search diagnostics finished: no problems found"),
    ]
    got = [(label, msg) for label, msg in lines(r.stderr)
           if label in ("OK", "WARN", "ERROR") and "Checking search service health" not in msg]
    assert got == want, text
    assert "Executing setup-search doctor command" in text
    assert "Running search diagnostics" in text
    assert PASSWORD not in r.stderr and PASSWORD not in r.stdout


def test_warnings_only_succeed(node):
    node.es_knob(status="red")
    try:
        r, text = doctor(node, block(extra=False))
    finally:
        node.es_knob(status=None)
    assert r.returncode == 0, text
    for w in ("configuration: elasticsearch.refresh-interval is missing (recommended: 60s)",
              "configuration: elasticsearch.number-of-shards is missing (recommended: 1)",
              "elasticsearch: cluster health status is RED"):
        assert w in text
    assert "Search diagnostics finished with 3 warning(s), no problems found" in text


def test_problems_fail_with_the_count(node):
    r, text = doctor(node, block(password="wrong-pw") + "  extra: [unterminated\n")
    assert r.returncode == 1
    assert "configuration: configuration is not valid YAML: " in text
    assert "connection checks skipped: the configuration is incomplete" in text
    assert "search diagnostics found 1 problem(s) and 1 warning(s)" in text

    node.es_knob(version="8.12.0")
    try:
        r, text = doctor(node, block())
    finally:
        node.es_knob(version=None)
    assert r.returncode == 1
    assert "Elasticsearch version is 8.12.0, the BALO repository provides 8.11.3 — search " \
           "requires the repository version" in text
    assert "search diagnostics found 1 problem(s) and 0 warning(s)" in text

    r, text = doctor(node, block(password="wrong-pw"))
    assert r.returncode == 1
    assert 'authentication failed for user "oxa" at http://127.0.0.1:9200' in text
    assert "wrong-pw" not in r.stderr
    assert "search diagnostics found 1 problem(s) and 0 warning(s)" in text


def test_https_is_warned_about_and_not_contacted(node):
    node.clear_es_requests()
    r, text = doctor(node, block(scheme="https"))
    assert r.returncode == 0, text
    assert "configuration: elasticsearch.scheme is https — the search service may support it, " \
           "but oxa_ctl cannot verify the connection" in text
    assert "reachable" not in text and "cannot reach" not in text
    # The service's own health reply asks the node; the doctor asked nothing.
    assert not [q for q in node.es_requests() if q["path"].startswith(("/_nodes", "/_cluster/settings"))]
    assert "Search diagnostics finished with 1 warning(s), no problems found" in text


def test_host_that_is_not_plain_is_a_problem(node):
    r, text = doctor(node, block(host='"127.0.0.1:9200"'))
    assert r.returncode == 1
    assert 'configuration: elasticsearch.host "127.0.0.1:9200" is not a plain host name or IP ' \
           'address' in text
    assert "connection checks skipped: the configuration is incomplete" in text


def test_stopped_service_skips_the_health_check(node):
    node.write(CONFIG, node.read(CONFIG).split("elasticsearch:")[0] + block())
    node.run(["systemctl", "stop", SEARCH_UNIT]).check()
    try:
        r, text = doctor(node)
    finally:
        restart_search(node)
    assert r.returncode == 1
    assert f"service {SEARCH_UNIT} is not running" in text
    assert "Checking search service health" not in text
    assert "search diagnostics found 1 problem(s) and 0 warning(s)" in text
