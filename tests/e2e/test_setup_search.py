"""setup-search: Elasticsearch on this host, on another host over a wire, and a
host prepared as the database node; the questions, the user-exists paths and
the roll-back of a user the failing run created."""
import os
import re
import select
import signal
import time

import pytest

from host.es_package import ES_USERS_TOOL, ES_YML, JVM_OPTIONS, add_elasticsearch
from host.console_text import logged_span, plain
from host.platform_packages import add_unrelated_package
from host.sandbox import dpkg_installed, fast_clock, link
from host.services import SEARCH_SERVICE, config_path

PASSWORD = "s3cret-pw"
OTHER_PASSWORD = "other-pw-42"
SEARCH_UNIT = f"{SEARCH_SERVICE}.service"
HEALTHY = f"Search configured and healthy: {SEARCH_SERVICE} uses Elasticsearch at "


def answers(*lines):
    return "".join(f"{line}\n" for line in lines)


def block(host, password, port=9200):
    return (f'elasticsearch:\n  host: "{host}"\n  port: {port}\n  scheme: http\n'
            f'  username: "oxa"\n  password: "{password}"\n'
            "  refresh-interval: 60s\n  number-of-shards: 1\n")


def assert_secret_kept(result, *secrets):
    for secret in secrets:
        assert secret not in result.stdout and secret not in result.stderr


@pytest.fixture(scope="module")
def platform(sb):
    """The search service installed: the platform counts as installed."""
    sb.apt_install(SEARCH_SERVICE)
    return sb


@pytest.mark.parametrize("typed, error", [
    (["7", "x", "-1"], "no valid selection made"),
    (["2", "", "https://es:9200", "es host"], "no valid Elasticsearch address entered"),
    (["1", "y", "12345", "abc", "", ""], "no valid password entered"),
    (["1", "y", PASSWORD, PASSWORD + "x", PASSWORD, "x", PASSWORD, "y"],
     "no valid password entered"),
    (["1", "y", PASSWORD, PASSWORD, "129", "-1", "two"], "no valid heap size entered"),
    (["1", "y", PASSWORD, PASSWORD, "", "0", "-3", "many"], "no valid shard limit entered"),
])
def test_each_question_gives_three_attempts(platform, typed, error):
    sb = platform
    r = sb.oxa("setup-search", input=answers(*typed))
    assert r.returncode == 1, r.stderr
    assert r.stderr.rstrip().endswith(error)
    assert not sb.exists(ES_YML)  # nothing installed, nothing edited
    assert_secret_kept(r, PASSWORD)


def test_declined_and_cancelled_runs_change_nothing(platform):
    sb = platform
    before = sb.read(config_path(SEARCH_SERVICE))
    for typed in ([""], ["0"], ["1", "n"], ["1", "y", PASSWORD, PASSWORD, "", "", "n"]):
        r = sb.oxa("setup-search", input=answers(*typed))
        assert r.returncode == 0, r.stderr
        assert "Aborted, nothing changed" in r.stderr
    assert sb.read(config_path(SEARCH_SERVICE)) == before
    assert not sb.exists(ES_YML)


def test_local_setup_on_a_terminal_ends_healthy(platform):
    sb = platform
    sb.oxa("--version")  # puts the binary in place
    sb.clear_systemctl_calls()
    r = sb.run_pty(["/usr/sbin/oxa_ctl", "setup-search"], dialogue=[
        ("Choice [0]: ", "1\r"),
        ("Continue with search setup? [y/N]: ", "y\r"),
        ('Password for the Elasticsearch "oxa" user: ', PASSWORD + "\r"),
        ("Repeat password: ", PASSWORD + "\r"),
        ("[2]: ", "1\r"),
        ("[5000]: ", "6000\r"),
        ("Proceed with local Elasticsearch setup? [y/N]: ", "y\r"),
        ("Rewrite the search service configuration and restart it? [y/N]: ", "y\r"),
    ], timeout=600)
    assert r.returncode == 0, r.stdout
    assert HEALTHY + "http://127.0.0.1:9200" in r.stdout
    assert PASSWORD not in r.stdout  # read without echo, never printed
    for line in ("  - install Elasticsearch 8.11.3 from the BALO repository",
                 "  - limit Elasticsearch memory usage to 1 GB",
                 '  - create Elasticsearch user "oxa" for OXA',
                 "  - allow the search database to hold up to 6000 indices (shards)"):
        assert line in r.stdout

    assert sb.es_users() == {"oxa": ["superuser"]}
    # The password went to the tool's prompts on a pipe: no account could read it
    # in the tool's /proc/PID/cmdline while it ran.
    cmdlines = sb.es_user_cmdlines()
    assert cmdlines and not [c for c in cmdlines if PASSWORD in " ".join(c)], cmdlines
    calls = sb.es_user_calls()
    assert calls[0][1:] == ["useradd", "oxa", "-r", "superuser"]
    assert sb.es_cluster_settings()["persistent"]["cluster.max_shards_per_node"] == "6000"
    jvm = sb.read(JVM_OPTIONS)
    assert "-Xms1g\n" in jvm and "-Xmx1g\n" in jvm
    assert "discovery.type: single-node" in sb.es_yml()
    assert sb.read(config_path(SEARCH_SERVICE)).endswith(block("127.0.0.1", PASSWORD))
    assert f"systemctl start --system {SEARCH_UNIT}" in sb.systemctl_calls()
    # The password goes to the user tool only, never into another argument list.
    for call in sb.systemctl_calls():
        assert PASSWORD not in call


def test_second_run_changes_nothing_and_skips_the_restart(platform):
    sb = platform
    config = sb.read(config_path(SEARCH_SERVICE))
    sb.clear_systemctl_calls()
    sb.clear_es_user_calls()
    r = sb.oxa("setup-search", input=answers("1", "y", "y", PASSWORD, PASSWORD, "1", "6000",
                                             "y", "y", "y"))
    assert r.returncode == 0, r.stderr
    assert "Elasticsearch 8.11.3 is already installed on this host" in r.stderr
    assert "Candidate in the repository" not in r.stderr
    assert "  - use already installed Elasticsearch 8.11.3" in r.stderr
    assert f"{SEARCH_SERVICE} is already configured for this Elasticsearch, restart skipped" \
        in r.stderr
    assert sb.read(config_path(SEARCH_SERVICE)) == config
    # Asked when it started, but neither stopped nor started.
    assert not any(SEARCH_UNIT in c and " show " not in c for c in sb.systemctl_calls())
    assert [c[1:] for c in sb.es_user_calls()] == [["useradd", "oxa", "-r", "superuser"],
                                                   ["passwd", "oxa"]]
    assert not [c for c in sb.es_user_cmdlines() if PASSWORD in " ".join(c)]
    assert sb.es_users() == {"oxa": ["superuser"]}
    assert_secret_kept(r, PASSWORD)


def test_kept_password_that_does_not_match_fails_after_the_grace(platform):
    sb = platform
    sb.clear_es_user_calls()
    # The real one-minute grace, on a clock five times as fast.
    r = sb.oxa("setup-search", input=answers("1", "y", "y", OTHER_PASSWORD, OTHER_PASSWORD,
                                             "0", "", "y", "n"), env=fast_clock(5), timeout=300)
    assert r.returncode == 1, r.stderr
    assert logged_span(r.stderr) >= 60
    assert "Keeping the existing password — make sure it matches what you entered" in r.stderr
    assert r.stderr.rstrip().endswith(
        'elasticsearch kept rejecting credentials for user "oxa" for 1m0s — the password does '
        "not match")
    assert "Rolling back" not in r.stderr  # the user was there before this run
    assert sb.es_users() == {"oxa": ["superuser"]}
    assert [c[1] for c in sb.es_user_calls()] == ["useradd"]
    assert_secret_kept(r, OTHER_PASSWORD, PASSWORD)


def test_failure_after_creating_the_user_removes_only_that_user(platform):
    sb = platform
    sb.run([ES_USERS_TOOL, "userdel", "oxa"]).check()
    sb.es_knob(override={"PUT /_cluster/settings": {"status": 500, "body": {"error": "boom"}}})
    try:
        r = sb.oxa("setup-search", input=answers("1", "y", "y", PASSWORD, PASSWORD, "0", "",
                                                 "y"))
    finally:
        sb.clear_es_knobs()
    assert r.returncode == 1, r.stderr
    assert 'Rolling back: removing Elasticsearch user "oxa"' in r.stderr
    assert "User removed — run setup-search again to retry from a clean state" in r.stderr
    assert "failed to apply cluster.max_shards_per_node: status 500: " in r.stderr.splitlines()[-1]
    assert sb.es_users() == {}

    # A re-run recovers from there.
    r = sb.oxa("setup-search", input=answers("1", "y", "y", PASSWORD, PASSWORD, "0", "", "y",
                                             "y"))
    assert r.returncode == 0, r.stderr
    assert sb.es_users() == {"oxa": ["superuser"]}


def test_node_that_never_becomes_ready_rolls_back_the_new_user(platform):
    """Waits the whole five minutes of the readiness limit, on a clock ten times as fast."""
    sb = platform
    if not sb.exists(ES_USERS_TOOL):
        sb.install_elasticsearch()
    sb.run([ES_USERS_TOOL, "userdel", "oxa"])  # gone already is fine
    sb.es_knob(never_ready=503)
    try:
        r = sb.oxa("setup-search", input=answers("1", "y", "y", PASSWORD, PASSWORD, "0", "",
                                                 "y"), env=fast_clock(10), timeout=600)
    finally:
        sb.clear_es_knobs()
    assert r.returncode == 1, r.stderr
    assert logged_span(r.stderr) >= 300
    assert r.stderr.rstrip().endswith(
        "elasticsearch did not become ready within 5m0s (check 'journalctl -u elasticsearch "
        "-n 100')")
    assert "User removed" in r.stderr
    assert sb.es_users() == {}
    r = sb.oxa("setup-search", input=answers("1", "y", "y", PASSWORD, PASSWORD, "0", "", "y",
                                             "y"))
    assert r.returncode == 0, r.stderr


def descendant(pid, name):
    """The process called NAME below PID (by its parent links), or None."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="utf-8", errors="replace") as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        parents[int(entry)] = (int(stat[stat.rindex(")") + 2:].split()[1]), comm)
    for child, (_, comm) in parents.items():
        up = child
        while up in parents and up != pid:
            up = parents[up][0]
        if up == pid and comm == name:
            return child
    return None


def stderr_until(proc, marker, timeout=120):
    """What PROC wrote on stderr until MARKER appeared."""
    seen, deadline = b"", time.monotonic() + timeout
    while marker.encode() not in seen:
        assert proc.poll() is None, seen.decode(errors="replace")
        left = deadline - time.monotonic()
        assert left > 0, f"no {marker!r} in: {seen.decode(errors='replace')}"
        if select.select([proc.stderr], [], [], left)[0]:
            seen += os.read(proc.stderr.fileno(), 65536)
    return seen.decode(errors="replace")


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP],
                         ids=["INT", "TERM", "HUP"])
def test_signal_during_the_readiness_wait_undoes_the_new_user_and_says_what_stays(platform, sig):
    sb = platform
    if not sb.exists(ES_USERS_TOOL):
        sb.install_elasticsearch()
    sb.run([ES_USERS_TOOL, "userdel", "oxa"])  # gone already is fine
    sb.es_knob(never_ready=503)
    sb.install_oxa()
    proc = sb.spawn([sb.oxa_path, "setup-search"])
    try:
        proc.stdin.write(answers("1", "y", "y", PASSWORD, PASSWORD, "0", "", "y").encode())
        proc.stdin.close()
        proc.stdin = None
        shown = stderr_until(proc, "Waiting for Elasticsearch")
        assert sb.es_users() == {"oxa": ["superuser"]}  # created by this run
        os.kill(descendant(proc.pid, "oxa_ctl"), sig)
        _, rest = proc.communicate(timeout=120)
    finally:
        sb.clear_es_knobs()
        if proc.poll() is None:
            proc.kill()
    err = plain(shown + rest.decode(errors="replace"))
    assert proc.returncode == 128 + sig, err
    name = {signal.SIGINT: "interrupt", signal.SIGTERM: "terminated", signal.SIGHUP: "hangup"}[sig]
    # The spinner's line ends, then one message says what was undone and what stays.
    assert "[FAIL]    Waiting for Elasticsearch at http://127.0.0.1:9200\n" in err, err
    last = err.rstrip().splitlines()[-1]
    assert re.fullmatch(
        rf"\d\d:\d\d:\d\d \[ERROR\]   Received {name}, setup-search stopped while waiting for "
        r'Elasticsearch to become ready\. Removed the Elasticsearch user "oxa" this run had '
        r"created\. Left changed: (/etc/elasticsearch/elasticsearch\.yml edited, )?"
        r"elasticsearch\.service enabled, Elasticsearch (re)?started\. Run 'oxa_ctl "
        r"setup-search' again to finish\.", last), err
    assert sb.es_users() == {}
    assert PASSWORD not in err


def test_remote_setup_against_a_prepared_database_host(platform, make_sandbox):
    sb = platform
    db = make_sandbox()
    _, addr_db = link(sb, db)

    r = db.oxa("setup-search", "--prepare-db",
               input=answers("y", PASSWORD, PASSWORD, "0", "", "y"))
    assert r.returncode == 0, r.stderr
    assert "  - accept search connections from other hosts" in r.stderr
    assert "This host is ready to serve OXA search" in r.stderr
    assert f"This host's addresses: {addr_db}" in r.stderr
    assert 'and enter http://<this-host>:9200 with user "oxa" and the password you just set' \
        in r.stderr
    yml = db.es_yml()
    assert "network.host: 0.0.0.0" in yml and "http.host: 0.0.0.0" in yml
    assert db.exists("/etc/apt/sources.list.d/oxa.list")
    assert_secret_kept(r, PASSWORD)

    r = sb.oxa("setup-search", input=answers("2", f"{addr_db}/ignored", "", PASSWORD, "y"))
    assert r.returncode == 0, r.stderr
    assert 'URL path "/ignored" is ignored' in r.stderr
    assert f"Elasticsearch at http://{addr_db}:9200 is reachable, credentials accepted" \
        in r.stderr
    assert HEALTHY + f"http://{addr_db}:9200" in r.stderr
    assert sb.read(config_path(SEARCH_SERVICE)).endswith(block(addr_db, PASSWORD))
    assert_secret_kept(r, PASSWORD)

    # Deviations are listed and need a yes.
    db.es_knob(status="red")
    r = sb.oxa("setup-search", input=answers("2", addr_db, "oxa", PASSWORD, "n"))
    db.clear_es_knobs()
    assert r.returncode == 0, r.stderr
    assert "cluster health status is RED" in r.stderr
    assert "The server does not fully match the recommended configuration for OXA search" \
        in r.stderr
    assert "Aborted, nothing changed" in r.stderr

    r = sb.oxa("setup-search", input=answers("2", addr_db, "oxa", "wrong-password"))
    assert r.returncode == 1
    assert r.stderr.rstrip().endswith(
        f'authentication failed for user "oxa" at http://{addr_db}:9200')


def test_a_remote_reply_cannot_print_a_line_of_its_own(make_sandbox):
    # What a server answers ends up in the final error: its line breaks must
    # not start a line that reads like one of the log's.
    sb = make_sandbox()
    sb.apt_install(SEARCH_SERVICE, "elasticsearch")
    sb.write(ES_YML, "xpack.security.http.ssl:\n  enabled: false\nhttp.port: 9200\n")
    sb.start_elasticsearch()
    fake = "17:00:00 [OK]      " + HEALTHY + "http://127.0.0.1:9200"
    sb.es_knob(open=True, override={"GET /_cluster/health": {"status": 500,
                                                             "body": f"oops\n{fake}\r\n"}})
    r = sb.oxa("setup-search", input=answers("2", "127.0.0.1", "", PASSWORD))
    assert r.returncode == 1, r.stderr
    assert "unexpected response 500 from http://127.0.0.1:9200/_cluster/health: oops" in r.stderr
    assert fake in r.stderr
    assert not any(line.startswith("17:00:00") for line in r.stderr.splitlines()), r.stderr


def test_database_node_install_removes_only_what_the_summary_showed(make_sandbox):
    db = make_sandbox()
    victim = "oxa-search-victim"
    add_unrelated_package(db.repo, victim)
    db.apt_install(victim)
    add_elasticsearch(db.repo, fields={"Conflicts": victim})
    typed = ["y", PASSWORD, PASSWORD, "0", ""]
    notice = f"[WARN]    {victim} 1.0 will be removed by the install of elasticsearch"

    r = db.oxa("setup-search", "--prepare-db", input=answers(*typed, "n"))
    assert r.returncode == 0, r.stderr
    text = plain(r.stderr)
    assert notice in text, text
    assert "[INFO]    Answering yes allows this removal and no other" in text
    assert text.index(notice) < text.index("Proceed with search database setup?")
    assert text.rstrip().endswith("Aborted, nothing changed")
    assert dpkg_installed(db, victim)
    assert not dpkg_installed(db, "elasticsearch")

    r = db.oxa("setup-search", "--prepare-db", input=answers(*typed, "y"))
    assert r.returncode == 0, r.stderr
    assert notice in plain(r.stderr)
    assert "This host is ready to serve OXA search" in r.stderr
    assert dpkg_installed(db, "elasticsearch")
    assert not dpkg_installed(db, victim)
    assert db.read(f"/etc/{victim}.conf") == "keep=me\n"  # removed, not purged
