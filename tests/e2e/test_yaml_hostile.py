"""Hostile YAML read from outside: alias bombs, self-referencing aliases and
deep nesting in a backup archive's manifest and in the search service's
configuration fail with a clear error in small memory; hosts that YAML would
read as another type survive setup-search and its doctor."""
import io
import re
import tarfile

import pytest

from host.console_text import ANSI
from host.es_package import ES_YML
from host.services import SEARCH_SERVICE, config_path, unit

PASSWORD = "s3cret-pw"
CONFIG = config_path(SEARCH_SERVICE)
SEARCH_UNIT = unit(SEARCH_SERVICE)
# A regression must fail the test, not swap the machine: what the bombs cost
# before they were refused is far above this.
MEMORY_CAP_KB = 1_000_000
SMALL_RSS_KB = 32 * 1024


def laughs(value_key):
    """Nine levels of nine aliases under `value_key`: ~387 million nodes when walked."""
    out = 'l0: &l0 "' + "x" * 10 + '"\n'
    for i in range(1, 9):
        out += f"l{i}: &l{i} [" + ",".join([f"*l{i - 1}"] * 9) + "]\n"
    return out + f"{value_key}: [" + ",".join(["*l8"] * 9) + "]\n"


# (id, manifest body after the two header lines, words of the refusal)
MANIFESTS = [
    # 100 KB repeated 20000 times: 2 GB of names from a 385-byte archive.
    ("long-string", "s: &s " + "x" * 100_000 + "\npostgres_dbs: [" + ",".join(["*s"] * 20_000)
     + "]\n", "aliases are not allowed in this file (alias *s at line 4, column 16)"),
    ("laughs", laughs("postgres_dbs"), "aliases are not allowed in this file (alias *l0 at line 4"),
    ("self-reference", "postgres_dbs: &r [*r]\n",
     "aliases are not allowed in this file (alias *r at line 3, column 19)"),
    ("deep", "postgres_dbs: " + "[" * 100_000 + "]" * 100_000 + "\n",
     "nested deeper than 64 levels (at line 3, column 78)"),
]


def tar_gz(name, data):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        info = tarfile.TarInfo(name)
        info.size, info.mode = len(data), 0o644
        tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def oxa_measured(sb, *args, input=None, user=None):
    """oxa_ctl under a memory cap: (result, peak RSS in KB)."""
    sb.install_oxa()
    r = sb.run(["sh", "-c", f'ulimit -v {MEMORY_CAP_KB}; exec /usr/bin/time -f "rss=%M" "$@"',
                "sh", sb.oxa_path, *args], input=input, user=user, timeout=120)
    rss = re.findall(r"^rss=(\d+)$", r.stderr, re.M)
    return r, int(rss[-1]) if rss else None


@pytest.mark.parametrize("body, refusal", [(b, w) for _, b, w in MANIFESTS],
                         ids=[i for i, _, _ in MANIFESTS])
def test_crafted_manifest_fails_fast_in_small_memory(sb, body, refusal):
    manifest = ('created_at: "2026-08-01T03:00:00Z"\noxa_ctl_version: 26.08.1\n' + body
                + "mongo_dbs: []\n").encode()
    path = "/var/backups/yaml-hostile/crafted.tar.gz"
    sb.write(path, tar_gz("manifest.yaml", manifest), mode=0o644)
    r, rss = oxa_measured(sb, "restore", "--verify-only", path)
    text = ANSI.sub("", r.stderr)
    assert r.returncode == 1, text
    assert ("archive verification failed: failed to read manifest: parse manifest: " + refusal
            in text), text
    assert rss is not None and rss < SMALL_RSS_KB, text
    assert sb.systemctl_calls() == []


# U+2028, U+2029 and U+0085 end a line for YAML 1.1 readers: a document start
# hidden behind one must not leave the rest of the file unchecked.
HIDDEN_BREAKS = [("u2028", "\u2028"), ("u0085", "\u0085")]


@pytest.mark.parametrize("brk", [b for _, b in HIDDEN_BREAKS], ids=[i for i, _ in HIDDEN_BREAKS])
def test_bomb_behind_a_unicode_line_break_is_not_read(sb, brk):
    _, bomb, _ = MANIFESTS[0]
    manifest = ('created_at: "2026-08-01T03:00:00Z"\noxa_ctl_version: 26.08.1\n'
                f"note: x{brk}---\n" + bomb).encode()
    path = "/var/backups/yaml-hostile/hidden.tar.gz"
    sb.write(path, tar_gz("manifest.yaml", manifest), mode=0o644)
    r, rss = oxa_measured(sb, "restore", "--verify-only", path, user="nobody")
    text = ANSI.sub("", r.stderr)
    assert r.returncode == 1, text
    assert ("archive verification failed: failed to read manifest: parse manifest: a second YAML "
            "document starts at line 4, column 1: a file of this kind holds one") in text, text
    assert "bad_alloc" not in text and "terminate" not in text, text
    assert rss is not None and rss < SMALL_RSS_KB, text


# ----- the search service's configuration and its doctor ---------------------------

def es_block(host="127.0.0.1", refresh="60s"):
    return (f'elasticsearch:\n  host: "{host}"\n  port: 9200\n  scheme: http\n'
            f'  username: "oxa"\n  password: "{PASSWORD}"\n  refresh-interval: {refresh}\n'
            "  number-of-shards: 1\n")


@pytest.fixture(scope="module")
def platform(sb):
    sb.trust_repo()
    sb.apt_install(SEARCH_SERVICE)
    sb.run(["systemctl", "start", SEARCH_UNIT]).check()
    sb.wait_port(8671)
    return sb


# (id, lines before the block, refresh-interval value, the finding)
CONFIGS = [
    ("self-reference", "", "&r [*r]",
     r"alias \*r at line \d+, column 25 refers to a node that contains it: write the value out "
     r"instead"),
    ("laughs", laughs("bomb"), "*l8", r"aliases expand it to more than 400000 nodes \(at line 7,"),
    ("deep", "", "[" * 5000 + "]" * 5000, r"nested deeper than 64 levels \(at line \d+, column 83\)"),
]


@pytest.mark.parametrize("head, refresh, finding", [c[1:] for c in CONFIGS],
                         ids=[c[0] for c in CONFIGS])
def test_doctor_reports_a_hostile_configuration(platform, head, refresh, finding):
    sb = platform
    original = sb.read(CONFIG)
    text = head + original.split("elasticsearch:")[0] + es_block(refresh=refresh)
    sb.write(CONFIG, text)
    try:
        r, rss = oxa_measured(sb, "setup-search", "doctor")
    finally:
        sb.write(CONFIG, original)
    out = ANSI.sub("", r.stderr)
    assert r.returncode == 1, out
    assert re.search(r"\[ERROR\]\s+configuration: configuration is refused: " + finding, out), out
    assert "connection checks skipped: the configuration is incomplete" in out
    assert re.search(r"search diagnostics found \d+ problem\(s\)", out), out
    assert rss is not None and rss < SMALL_RSS_KB, out


# ----- hosts that plain YAML would read as another type ------------------------------

# A node set up the way the platform recommends: no deviation to confirm.
NODE_YML = """\
path.data: /var/lib/elasticsearch
path.logs: /var/log/elasticsearch
xpack.security.enabled: true
xpack.security.http.ssl:
  enabled: false
xpack.security.transport.ssl:
  enabled: false
http.port: 9200
discovery.type: single-node
indices.memory.index_buffer_size: 30%
"""


@pytest.fixture(scope="module")
def node(platform):
    sb = platform
    sb.install_elasticsearch()
    sb.write(ES_YML, NODE_YML, mode=0o660)
    sb.es_add_user("oxa", PASSWORD)
    sb.start_elasticsearch()
    sb.wait_es_ready("oxa", PASSWORD)
    sb.es_request("PUT", "/_cluster/settings",
                  {"persistent": {"cluster.max_shards_per_node": 5000}},
                  user="oxa", password=PASSWORD)
    return sb


@pytest.mark.parametrize("host", ["null", "1e3", "on", "no"])
def test_host_is_written_quoted_and_read_back_as_text(node, host):
    sb = node
    hosts = sb.read("/etc/hosts")
    if f" {host}\n" not in hosts:
        sb.write("/etc/hosts", hosts + f"127.0.0.1 {host}\n")
    r = sb.oxa("setup-search", input=f"2\n{host}\n\n{PASSWORD}\ny\n")
    assert r.returncode == 0, r.stderr
    assert f"Elasticsearch at http://{host}:9200" in r.stderr
    assert f'\n  host: "{host}"\n' in sb.read(CONFIG)

    r = sb.oxa("setup-search", "doctor")
    out = ANSI.sub("", r.stderr)
    assert "the elasticsearch configuration block is complete" in out, out
    assert f"Elasticsearch at http://{host}:9200 is reachable, credentials accepted" in out, out
    assert "elasticsearch.host" not in out, out


def test_status_reads_a_huge_configuration_in_small_memory(platform):
    """4 MiB holding two million nodes behind a hidden document start."""
    sb = platform
    original = sb.read(CONFIG)
    nodes = "[" + "a," * 1_999_999 + "a]\n"
    text = original.split("elasticsearch:")[0] + es_block() + "note: x\u2028---\nbomb: " + nodes
    assert len(text.encode()) < 4 << 20
    sb.write(CONFIG, text)
    try:
        r, rss = oxa_measured(sb, "status", "--json")
    finally:
        sb.write(CONFIG, original)
    assert r.stdout.lstrip().startswith("{"), r.stderr
    assert "bad_alloc" not in r.stderr and "terminate" not in r.stderr, r.stderr
    assert rss is not None and rss < 48 * 1024, (rss, r.stderr)
