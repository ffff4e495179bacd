"""`oxa_ctl install` on a bare host: repository and key, the standalone
package, the common services, the real PostgreSQL cluster, every base service,
the shared tokens, and the services enabled and started in order."""
import os
import re

import pytest

from host.console_text import ANSI, plain, steps
from host.sandbox import dpkg_installed
from host.platform_packages import add_against, add_unrelated_package, standalone_files
from host.services import (KEYRING, PORTS, SOURCES_ENTRY, SOURCES_FILE, START_ORDER, STANDALONE,
                           TOKEN_STORE, WEBSOCKET_JSON, config_path, unit)

TOKEN = re.compile(r"[A-Za-z0-9]{32}")
MONGO_BLOCK = "  wiredTiger:\n    engineConfig:\n      cacheSizeGB: 2\n"


@pytest.fixture(scope="module")
def installed(sb):
    sb.start_postgres()
    result = sb.oxa("install", timeout=1200)
    return sb, result


def test_install_succeeds_with_its_steps_in_order(installed):
    sb, r = installed
    assert r.returncode == 0, r.stderr[-4000:]
    assert steps(r.stderr) == [
        "Executing install command",
        "Installing common packages",
        "Adding repository",
        "Refreshing package list after adding repository",
        "Installing OXA Standalone package",
        "Configuring common services",
        "Installing base OXA services",
        "Stopping auto-started services before token injection",
        "Configuring OXA tokens",
        "Starting OXA services",
    ]
    assert plain(r.stderr).rstrip().endswith("OXA installation completed successfully")


def test_repository_entry_and_keyring(installed):
    sb, _ = installed
    assert sb.read(SOURCES_FILE) == SOURCES_ENTRY
    keyring = sb.read_bytes(KEYRING)
    assert keyring and keyring[0] in (0x98, 0x99, 0xC6)  # binary OpenPGP, not armour
    assert sb.run(["gpg", "--show-keys", KEYRING]).returncode == 0


def test_packages_installed(installed):
    sb, _ = installed
    for name in (STANDALONE, *START_ORDER):
        assert dpkg_installed(sb, name), name


def test_common_services_configured(installed):
    sb, _ = installed
    for f in ("balo-oxa-upstreams.conf", "balo-oxa-locations.conf"):
        assert sb.exists(f"/etc/nginx/balo/{f}")
        assert not sb.exists(f"/etc/nginx/balo/{f}-tmp")
    assert sb.read("/etc/nginx/sites-enabled/balo-oxa-bundle.conf") == \
        standalone_files()["/etc/nginx/balo/balo-oxa-bundle.conf-tmp"]
    assert not sb.exists("/etc/nginx/sites-enabled/default")
    assert re.search(r"^NODE_IP_ADDRESS=127\.0\.0\.1", sb.read("/etc/rabbitmq/rabbitmq-env.conf"),
                     re.M)
    assert MONGO_BLOCK in sb.read("/etc/mongod.conf")
    assert "#  wiredTiger:" not in sb.read("/etc/mongod.conf")
    for common in ("nginx.service", "rabbitmq-server.service", "postgresql.service",
                   "mongod.service"):
        assert common in sb.enabled_units()


def test_postgres_trusts_only_the_platform_role(installed):
    sb, _ = installed
    hba = sb.read("/etc/postgresql/15/main/pg_hba.conf")
    rules = [line.split() for line in hba.splitlines() if line.strip() and
             not line.lstrip().startswith("#")]
    assert rules[0] == ["local", "all", "balo-oxa", "trust"]
    assert rules[1] == ["host", "all", "balo-oxa", "127.0.0.1/32", "trust"]
    assert ["local", "all", "all", "peer"] in rules  # left as it was
    assert not [r for r in rules[2:] if r[-1] == "trust"]
    assert sb.psql("SHOW max_connections").strip() == "300"  # the cluster was restarted
    assert sb.psql("SELECT rolname FROM pg_roles WHERE rolname='balo-oxa'").strip() == "balo-oxa"
    dbs = sb.psql("SELECT datname || ' ' || pg_get_userbyid(datdba) || ' ' || datcollate "
                  "FROM pg_database WHERE datname LIKE 'balo-oxa%' ORDER BY 1").splitlines()
    names = [d.split()[0] for d in dbs]
    assert names == ["balo-oxa", "balo-oxa-audit", "balo-oxa-vod"]
    for d in dbs:
        _, owner, collate = d.split()
        assert owner == "balo-oxa"
        assert collate.lower().replace("-", "") in ("en_us.utf8", "c.utf8")
    # The role can log in over TCP without a password, as the services do.
    r = sb.sh("PGCONNECT_TIMEOUT=5 psql -h 127.0.0.1 -U balo-oxa -d balo-oxa -tAc 'select 1'")
    assert r.stdout.strip() == "1", r.stderr


def test_tokens_generated_stored_and_injected(installed):
    sb, _ = installed
    st = os.stat(sb.path(TOKEN_STORE))
    assert oct(st.st_mode & 0o777) == "0o600"
    store = sb.read(TOKEN_STORE)
    m = re.fullmatch(r"access=(\S+)\nrefresh=(\S+)\n", store)
    assert m and TOKEN.fullmatch(m[1]) and TOKEN.fullmatch(m[2]) and m[1] != m[2]
    access, refresh = m[1], m[2]
    for name in START_ORDER:
        text = sb.read(config_path(name))
        assert f"  access-token-secret: '{access}'\n" in text, name
        assert f"  refresh-token-secret: '{refresh}'\n" in text, name
    ws = sb.read(WEBSOCKET_JSON)
    assert f'"access_token_secret": "{access}"' in ws
    assert f'"refresh_token_secret": "{refresh}"' in ws


def test_services_enabled_and_started_in_order(installed):
    sb, _ = installed
    assert {unit(n) for n in START_ORDER} <= set(sb.enabled_units())
    starts = [line.split()[3] for line in sb.systemctl_calls()
              if line.split()[1:3] == ["start", "--system"]]
    platform_starts = [u for u in starts if u in {unit(n) for n in START_ORDER}]
    assert platform_starts == [unit(n) for n in START_ORDER]
    assert set(sb.listening_ports()) >= set(PORTS.values())


def test_second_install_is_refused(installed):
    sb, _ = installed
    r = sb.oxa("install")
    assert r.returncode == 1
    assert r.stderr.endswith("OXA is already installed. Use 'update' command to update\n")
    assert not sb.exists("/run/oxa_ctl.lock") or "Adding repository" not in r.stderr


# ----- failure paths: each in a fresh host ------------------------------------------------


def test_key_404_leaves_no_sources_file_and_missing_locale_gen_only_warns(make_sandbox):
    sb = make_sandbox()
    sb.remove("/usr/sbin/locale-gen")
    sb.key_server(missing=True)
    r = sb.oxa("install")
    assert r.returncode == 1
    text = plain(r.stderr)
    assert "[WARN]    Failed to reconfigure locales: locale-gen failed: " in text
    assert "Installing common packages" in text  # the install went on
    assert r.stderr.endswith(
        "failed to install repository: failed to add repository: failed to download and "
        "install repository key: failed to download key, status: 404 Not Found\n")
    assert not sb.exists(SOURCES_FILE)
    assert not sb.exists(KEYRING)


def test_gpg_failure_leaves_no_keyring(make_sandbox):
    sb = make_sandbox()
    sb.key_server(body="this is not an OpenPGP key\n")
    sb.write("/usr/local/bin/gpg", "#!/bin/sh\ncat >/dev/null\necho 'gpg: no valid OpenPGP data "
             "found.' >&2\nprintf 'partial'\nexit 2\n", mode=0o755)
    r = sb.oxa("install")
    assert r.returncode == 1
    assert "gpg command failed: exit status 2 (stderr: gpg: no valid OpenPGP data found.\n)" \
        in r.stderr
    assert not sb.exists(KEYRING)
    assert not sb.exists(SOURCES_FILE)
    assert not [f for f in os.listdir(sb.path("/usr/share/keyrings")) if "balo" in f]


def test_missing_bundle_file_stops_the_install(make_sandbox):
    sb = make_sandbox()
    files = standalone_files()
    del files["/etc/nginx/balo/balo-oxa-bundle.conf-tmp"]
    sb.repo.add_package(STANDALONE, "1.0.0", files)
    sb.start_postgres()
    r = sb.oxa("install")
    assert r.returncode == 1
    assert r.stderr.endswith(
        "failed to configure common services: failed to configure Nginx: source file does not "
        "exist: /etc/nginx/balo/balo-oxa-bundle.conf-tmp\n")
    assert "Installing base OXA services" not in r.stderr
    assert not dpkg_installed(sb, "manager-balo-auth")


def test_one_service_failing_to_start_is_reported_after_all_were_tried(make_sandbox):
    sb = make_sandbox()
    sb.start_postgres()
    sb.knob(unit("manager-balo-oxa-cas"), "start", exit=1, stderr="Job failed.\n")
    r = sb.oxa("install", timeout=1200)
    assert r.returncode == 1
    assert "failed to start services: start manager-balo-oxa-cas: systemctl start " \
           "manager-balo-oxa-cas.service: " in r.stderr
    starts = [line.split()[3] for line in sb.systemctl_calls()
              if line.split()[1:3] == ["start", "--system"]]
    assert [u for u in starts if u in {unit(n) for n in START_ORDER}] == \
        [unit(n) for n in START_ORDER]
    assert "OXA installation completed successfully" not in r.stderr


@pytest.mark.parametrize("package, relation, hint", [
    (STANDALONE, "Conflicts", "run 'oxa_ctl install' again"),
    # The first base service is in by then: install refuses a second run.
    (START_ORDER[1], "Breaks",
     "run 'oxa_ctl update' to install the rest, then 'oxa_ctl start-all-services'"),
], ids=["standalone", "base-service"])
def test_package_that_would_remove_another_one_stops_the_install(make_sandbox, package,
                                                                  relation, hint):
    """install asks no question, so it removes no installed package."""
    sb = make_sandbox()
    victim = f"oxa-install-victim-{relation.lower()}"
    add_unrelated_package(sb.repo, victim)
    sb.apt_install(victim)
    add_against(sb.repo, package, victim, relation)
    sb.start_postgres()
    r = sb.oxa("install", timeout=1200)
    assert r.returncode == 1, r.stderr[-3000:]
    assert r.stderr.rstrip().endswith(
        f"apt-get would remove {victim} 1.0; stopped before apt-get ran, as this command "
        f"removes no installed package: if it may go, remove it with 'apt-get remove {victim}', "
        f"then {hint}"), r.stderr[-3000:]
    assert "OXA installation completed successfully" not in r.stderr
    assert dpkg_installed(sb, victim)
    assert sb.read(f"/etc/{victim}.conf") == "keep=me\n"
    assert not dpkg_installed(sb, package)
