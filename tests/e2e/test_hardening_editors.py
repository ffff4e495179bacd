"""Configuration editors on odd but realistic hosts: a mongod.conf indented by
four spaces, a token store with CRLF line ends, a postgresql.conf with a
Latin-1 comment, a byte-order mark before the first key, other spellings of
the vod key; and the inputs they must refuse without touching a file."""
import json
import re

import pytest

from host.console_text import ANSI, plain
from host.services import START_ORDER, TOKEN_STORE, WEBSOCKET_JSON, config_path

try:
    import yaml  # python3-yaml
except ImportError:  # the exact-text assertions still hold
    yaml = None

PG_CONF = "/etc/postgresql/15/main/postgresql.conf"
GATEWAY = "gateway-balo-oxa-balo-api"
BOM = "\ufeff"
ACCESS = "Acc3ssTokenFromAnEarlierInstall9"
REFRESH = "R3freshTokenFromAnEarlierInstal"

MONGOD_4 = ("# mongod.conf\n"
            "storage:\n"
            "    dbPath: /var/lib/mongodb\n"
            "    journal:\n"
            "        enabled: true\n"
            "#    engine:\n"
            "#    wiredTiger:\n"
            "\n"
            "net:\n"
            "    port: 27017\n"
            "    bindIp: 127.0.0.1\n")
MONGOD_4_DONE = ("# mongod.conf\n"
                 "storage:\n"
                 "    dbPath: /var/lib/mongodb\n"
                 "    journal:\n"
                 "        enabled: true\n"
                 "#    engine:\n"
                 "    wiredTiger:\n"
                 "        engineConfig:\n"
                 "            cacheSizeGB: 2\n"
                 "\n"
                 "\n"
                 "net:\n"
                 "    port: 27017\n"
                 "    bindIp: 127.0.0.1\n")
# German "change requires restart" in Latin-1, as an old hand-edited cluster has it.
LATIN1_COMMENT = "# (Änderung erfordert Neustart)".encode("latin-1")


def with_max_connections_line(sb, line):
    conf = sb.read_bytes(PG_CONF)
    new, n = re.subn(rb"(?m)^max_connections = 100\b.*$", line, conf)
    assert n == 1
    sb.write(PG_CONF, new)


@pytest.fixture(scope="module")
def installed(sb):
    sb.write("/etc/mongod.conf", MONGOD_4)
    sb.write(TOKEN_STORE, f"access={ACCESS}\r\nrefresh={REFRESH}\r\n", mode=0o600)
    with_max_connections_line(sb, b"max_connections = 100\t\t" + LATIN1_COMMENT)
    sb.start_postgres()
    result = sb.oxa("install", timeout=1200)
    assert result.returncode == 0, result.stderr[-4000:]
    return sb


def test_four_space_mongod_conf_gets_its_block_in_the_same_unit(installed):
    sb = installed
    text = sb.read("/etc/mongod.conf")
    assert text == MONGOD_4_DONE
    if yaml:
        conf = yaml.safe_load(text)
        assert conf["storage"] == {"dbPath": "/var/lib/mongodb", "journal": {"enabled": True},
                                   "wiredTiger": {"engineConfig": {"cacheSizeGB": 2}}}


def test_crlf_token_store_gives_secrets_without_carriage_returns(installed):
    sb = installed
    assert sb.read(TOKEN_STORE) == f"access={ACCESS}\nrefresh={REFRESH}\n"
    for name in START_ORDER:
        text = sb.read(config_path(name))
        assert "\r" not in text, name
        assert f"  access-token-secret: '{ACCESS}'\n" in text, name
        assert f"  refresh-token-secret: '{REFRESH}'\n" in text, name
        if yaml:
            jwt = yaml.safe_load(text)["jwt"]
            assert (jwt["access-token-secret"], jwt["refresh-token-secret"]) == (ACCESS, REFRESH)
    ws = json.loads(sb.read(WEBSOCKET_JSON))
    assert (ws["access_token_secret"], ws["refresh_token_secret"]) == (ACCESS, REFRESH)


def test_max_connections_raised_despite_latin1_comment(installed):
    sb = installed
    assert re.search(rb"(?m)^max_connections = 300\t\t" + re.escape(LATIN1_COMMENT) + rb"$",
                     sb.read_bytes(PG_CONF))
    assert sb.psql("SHOW max_connections").strip() == "300"


def test_empty_service_name_is_a_missing_name(installed):
    sb = installed
    for verb in ("enable", "disable"):
        r = sb.oxa(f"{verb}-logging", "", input="y\n")
        assert r.returncode == 1
        assert r.stderr.endswith(f"service name is required, e.g.: oxa_ctl {verb}-logging "
                                 "manager-balo-oxa-vod\n")
        assert "Proceed" not in r.stderr


@pytest.mark.parametrize("spelling", ['"vod": false', "vod : false", "'vod':  false"])
def test_enable_vod_replaces_any_spelling_of_the_key(installed, spelling):
    sb = installed
    path = config_path(GATEWAY)
    sb.write(path, f"application:\n  name: balo-api\n  features:\n    {spelling}\n"
                   "    search: true\nserver:\n  port: 8630\n")
    r = sb.oxa("enable-vod", input="y\n")
    assert r.returncode == 0, r.stderr
    assert sb.read(path) == ("application:\n  name: balo-api\n  features:\n    vod: true\n"
                             "    search: true\nserver:\n  port: 8630\n")
    assert plain(r.stderr).rstrip().endswith("Done: enable VOD for gateway-balo-oxa-balo-api")


def test_disable_vod_removes_key_spelled_with_blank_before_colon(installed):
    sb = installed
    path = config_path(GATEWAY)
    sb.write(path, "application:\n  features:\n    vod : true\n    search: true\n")
    r = sb.oxa("disable-vod", input="y\n")
    assert r.returncode == 0, r.stderr
    assert sb.read(path) == "application:\n  features:\n    search: true\n"
    assert "already in the desired state" not in r.stderr


def test_byte_order_mark_neither_hides_the_first_key_nor_goes_away(installed):
    sb = installed
    path = config_path(GATEWAY)
    sb.write(path, BOM + "application:\n  name: balo-api\n  features:\n    search: true\n")
    r = sb.oxa("enable-vod", input="y\n")
    assert r.returncode == 0, r.stderr
    text = sb.read(path)
    assert text == BOM + "application:\n  name: balo-api\n  features:\n    vod: true\n" \
                         "    search: true\n"
    if yaml:
        assert yaml.safe_load(text)["application"]["features"] == {"vod": True, "search": True}

    path = config_path("manager-balo-oxa-vod")
    sb.write(path, BOM + "logging:\n    config: log4j2-example.yml\nserver:\n  port: 8678\n")
    r = sb.oxa("enable-logging", "manager-balo-oxa-vod", input="y\n")
    assert r.returncode == 0, r.stderr
    assert "enable logging is already in the desired state" in r.stderr
    r = sb.oxa("disable-logging", "manager-balo-oxa-vod", input="y\n")
    assert r.returncode == 0, r.stderr
    assert sb.read(path) == BOM + "server:\n  port: 8678\n"


# ----- refusals: each in a fresh host; nothing is written -----------------------------------


def test_token_store_value_with_a_quote_stops_before_any_file_changes(make_sandbox):
    sb = make_sandbox()
    store = f"access={ACCESS}\nrefresh=ab\"cd\n"
    sb.write(TOKEN_STORE, store, mode=0o600)
    sb.start_postgres()
    r = sb.oxa("install", timeout=1200)
    assert r.returncode == 1
    assert r.stderr.endswith(
        "failed to configure tokens: failed to resolve tokens: unsafe token value in token store "
        f"{TOKEN_STORE}: refresh token holds a quote\n")
    assert 'ab"cd' not in r.stderr  # the secret is never shown
    assert sb.read(TOKEN_STORE) == store
    for name in START_ORDER:
        assert "  access-token-secret: unsetPrimaryValue\n" in sb.read(config_path(name)), name
    assert '"unsetPrimaryValue"' in sb.read(WEBSOCKET_JSON)


def test_max_connections_it_cannot_raise_fails_instead_of_reporting_success(make_sandbox):
    sb = make_sandbox()
    with_max_connections_line(sb, b"max_connections = '100'\t# quoted")
    hba = sb.read("/etc/postgresql/15/main/pg_hba.conf")
    conf = sb.read_bytes(PG_CONF)
    line = conf[:conf.index(b"max_connections = '100'")].count(b"\n") + 1
    r = sb.oxa("install")
    assert r.returncode == 1
    assert r.stderr.endswith(
        "failed to configure common services: failed to configure PostgreSQL: failed to raise "
        f"max_connections in {PG_CONF}: line {line} still sets max_connections to 100 in a form "
        "this tool does not edit; set it to 300 by hand\n")
    assert "PostgreSQL configs updated" not in r.stderr
    # Neither file of the cluster was written.
    assert sb.read("/etc/postgresql/15/main/pg_hba.conf") == hba
    assert sb.read_bytes(PG_CONF) == conf


def test_mongod_conf_edit_that_would_break_it_is_refused(make_sandbox):
    sb = make_sandbox()
    conf = "storage:\n  dbPath: /d\n  journal: {\n    enabled: true\n#  wiredTiger:\n  }\n"
    sb.write("/etc/mongod.conf", conf)
    r = sb.oxa("install")
    assert r.returncode == 1
    assert r.stderr.endswith(
        "failed to configure common services: failed to configure MongoDB: adding the cache size "
        "would break /etc/mongod.conf (line 5, column 13: did not find expected ',' or '}' (while "
        "parsing a flow mapping that starts at line 3, column 12)); the file was left unchanged, "
        "set storage.wiredTiger.engineConfig.cacheSizeGB: 2 in it by hand\n")
    assert "MongoDB configured" not in r.stderr
    assert sb.read("/etc/mongod.conf") == conf
