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
    assert "search diagnostics found 1 problem(s) and 0 warning(s)" in text, text

    r, text = doctor(node, block(password="wrong-pw"))
    assert r.returncode == 1
    assert 'authentication failed for user "oxa" at http://127.0.0.1:9200' in text
    assert "wrong-pw" not in r.stderr
    assert "search diagnostics found 1 problem(s) and 0 warning(s)" in text, text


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
    assert "search diagnostics found 1 problem(s) and 0 warning(s)" in text, text


# ----- merge keys and several documents, read as the search service reads them ------

CONNECTION = (f"  host: 127.0.0.1\n  port: {ES_PORT}\n  scheme: http\n  username: \"oxa\"\n"
              f"  password: \"{PASSWORD}\"\n")
TUNING = "  refresh-interval: 60s\n  number-of-shards: 1\n"

SPRING_CONFIGS = [
    ("merge-key", f"es-connection: &es\n{CONNECTION}elasticsearch:\n  <<: *es\n{TUNING}"),
    ("merge-key-list", f"conn: &conn\n{CONNECTION}tuning: &tuning\n{TUNING}"
                       "elasticsearch:\n  <<: [*conn, *tuning]\n"),
    ("second-document", "---\n" + block()),
    # The later document wins for the keys it sets; the rest stays.
    ("later-document-overrides", block(password="wrong-pw") + "---\n"
     f"elasticsearch:\n  password: \"{PASSWORD}\"\n"),
]


@pytest.mark.parametrize("config", [c for _, c in SPRING_CONFIGS],
                         ids=[i for i, _ in SPRING_CONFIGS])
def test_merge_keys_and_documents_are_read_like_the_service(node, config):
    # The stand-in service reads its block line by line; the real one reads
    # these as the doctor does.
    original = node.read(CONFIG)
    node.knob(SEARCH_UNIT, health={"status": "UP"})
    try:
        r, text = doctor(node, config)
    finally:
        node.remove(f"/run/fake-systemd/knobs/{SEARCH_UNIT}.json")
        node.write(CONFIG, original)
    assert r.returncode == 0, text
    assert "the elasticsearch configuration block is complete" in text
    assert "Elasticsearch at http://127.0.0.1:9200 is reachable, credentials accepted" in text
    assert "Search diagnostics finished: no problems found" in text
    assert "missing" not in text and "wrong-pw" not in r.stderr


def test_block_in_a_profile_document_is_one_finding(node):
    original = node.read(CONFIG)
    try:
        r, text = doctor(node, "---\nspring:\n  config:\n    activate:\n"
                               "      on-profile: staging\n" + block())
    finally:
        node.write(CONFIG, original)
    assert r.returncode == 1
    found = [m for label, m in lines(r.stderr) if label == "ERROR" and "configuration:" in m]
    assert len(found) == 1, text
    assert re.fullmatch(
        r"configuration: the elasticsearch block at line \d+ is in a document that the search "
        r"service reads only when spring\.config\.activate\.on-profile is staging; oxa_ctl cannot "
        r"tell whether it does: move the block into a document without that condition",
        found[0]), text
    assert "connection checks skipped: the configuration is incomplete" in text
    assert "search diagnostics found 1 problem(s) and 1 warning(s)" in text, text


def test_setup_search_edits_the_block_where_the_service_reads_it(node):
    sb = node
    original = sb.read(CONFIG)
    head = original.split("elasticsearch:")[0]
    answers = f"2\n127.0.0.1\n\n{PASSWORD}\ny\n"
    try:
        # The block in the second document: replaced there, and found there.
        sb.write(CONFIG, head + "---\nelasticsearch:\n  host: old.example\n")
        r = sb.oxa("setup-search", input=answers)
        assert r.returncode == 0, r.stderr
        written = sb.read(CONFIG)
        assert written.startswith(head + "---\nelasticsearch:\n  host: \"127.0.0.1\"\n"), written
        r, text = doctor(sb)
        assert r.returncode == 0, text
        assert "the elasticsearch configuration block is complete" in text

        # A later document would override what setup-search writes: nothing
        # is written, and the operator is told why.
        overridden = head + "elasticsearch:\n  host: old.example\n---\nelasticsearch:\n" \
                            "  host: other.example\n"
        sb.write(CONFIG, overridden)
        r = sb.oxa("setup-search", input=answers)
        assert r.returncode == 1, r.stderr
        assert "the search service would not read the block oxa_ctl writes (elasticsearch.host " \
               "is set again by a later document of the file); edit the file by hand" \
               in ANSI.sub("", r.stderr), r.stderr
        assert sb.read(CONFIG) == overridden
    finally:
        sb.write(CONFIG, original)
        restart_search(sb)
