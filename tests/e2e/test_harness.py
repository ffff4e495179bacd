"""The sandbox host itself: isolation, the signed repository, the fakes, PostgreSQL."""
import hashlib
import json
import os
import signal
import subprocess
import time

import pytest

from host.holder import overlaid_dirs
from host.host_watch import changes, suite_tmp_names
from host.platform_packages import service_files
from host.sandbox import REPO_ROOT, SETUP_TIMEOUT, Sandbox, SandboxError
from host.services import KEYRING, PORTS, SOURCES_ENTRY, SOURCES_FILE, config_path

LIST_UNITS = ["systemctl", "list-units", "--all", "--no-legend", "--full", "--no-pager"]


def tree_fingerprint(*roots):
    """Path, type, mode, size, mtime and link target of everything under ROOTS."""
    entries = []
    for root in roots:
        for dirpath, dirnames, filenames in os.walk(root):
            for name in sorted(dirnames + filenames):
                path = os.path.join(dirpath, name)
                st = os.lstat(path)
                link = os.readlink(path) if os.path.islink(path) else ""
                entries.append((path, st.st_mode, st.st_size, st.st_mtime_ns, link))
    return entries


def file_digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def mount_ns_members(ns):
    members = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/ns/mnt") == ns:
                    members.append(entry)
            except OSError:
                pass
    return members


def mount_ns_members_of(pid):
    """Mount namespaces of PID and its children."""
    found = []
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            pids = [pid, *f.read().split()]
        for p in pids:
            found.append(os.readlink(f"/proc/{p}/ns/mnt"))
    except OSError:
        pass
    return found


def test_sandbox_changes_nothing_on_the_host_and_leaves_nothing_behind(make_sandbox):
    before = tree_fingerprint("/etc", "/opt")
    status_before = file_digest("/var/lib/dpkg/status")

    box = make_sandbox()
    box.apt_install("manager-balo-auth", "balo-oxa-standalone")
    box.write("/etc/oxa-harness-probe", "inside only\n")
    box.write("/opt/balo-oxa/probe", "inside only\n")
    box.write("/var/run/probe", "tmpfs\n")  # /var/run -> /run must stay inside too
    box.sh("echo x > /usr/local/probe && echo y > /root/probe && echo z > /tmp/probe").check()
    box.run(["systemctl", "start", "manager-balo-auth.service"]).check()
    box.wait_port(PORTS["manager-balo-auth"])
    box.start_postgres()
    installed = box.run(["dpkg-query", "-W", "-f", "${Status} ${Version}\n",
                         "manager-balo-auth"]).check().stdout
    assert installed == "install ok installed 1.0.0\n"
    assert box.exists("/run/probe")
    ns, state_dir = box.mnt_ns, box.state_dir
    # Held, so that no other sandbox's namespace gets its number meanwhile.
    held = os.open(f"/proc/{box.pid}/ns/mnt", os.O_RDONLY)
    try:
        box.close()
        assert mount_ns_members(ns) == []
    finally:
        os.close(held)

    assert tree_fingerprint("/etc", "/opt") == before
    assert file_digest("/var/lib/dpkg/status") == status_before
    for path in ("/usr/local/probe", "/root/probe", "/tmp/probe", "/run/probe",
                 "/lib/systemd/system/manager-balo-auth.service"):
        assert not os.path.exists(path), path
    assert not os.path.exists(state_dir)


def leaked(path):
    """Whether PATH exists on the real host; removed if so, to leave no trace."""
    if not os.path.lexists(path):
        return False
    if os.path.isdir(path) and not os.path.islink(path):
        os.rmdir(path)
    else:
        os.unlink(path)
    return True


def test_writes_outside_the_usual_trees_stay_in_the_sandbox(sb):
    probe = f"oxa-harness-probe-{os.getpid()}"
    sb.write(f"/srv/{probe}-search/application-prod.yml", "helper\n")
    assert sb.read(f"/srv/{probe}-search/application-prod.yml") == "helper\n"
    assert not leaked(f"/srv/{probe}-search/application-prod.yml") | leaked(f"/srv/{probe}-search")

    # A checkout under /tmp, /run or /dev/shm is not even visible inside: the
    # sandbox has its own tmpfs there.
    private_tmpfs = ("/tmp/", "/run/", "/dev/shm/")
    repo = [] if str(REPO_ROOT).startswith(private_tmpfs) else [str(REPO_ROOT)]
    for directory in ["/srv", "/home", "/mnt", "/media", "/boot", *repo]:
        if os.path.isdir(directory):
            sb.sh(f"echo shell > {directory}/{probe}").check()
            assert sb.read(f"{directory}/{probe}") == "shell\n"
            assert not leaked(f"{directory}/{probe}"), directory

    top = sb.sh(f"echo x > /{probe}")
    assert not leaked(f"/{probe}")
    assert top.returncode != 0 and "Read-only file system" in top.stderr


@pytest.mark.parametrize("how, cwd, user, lands_in", [
    ("run", None, None, "/tmp"),
    ("run", "/root", None, "/root"),
    ("run", None, "nobody", "/tmp"),
    ("spawn", None, None, "/tmp"),
    ("run", "/", None, None),  # the sandbox's root is read-only, the write fails
])
def test_relative_writes_of_sandboxed_commands_stay_in_the_sandbox(sb, how, cwd, user, lands_in):
    probe = f"oxa-harness-relative-{os.getpid()}"
    script = f"pwd; echo x > {probe}"
    try:
        if how == "spawn":
            proc = sb.spawn(["sh", "-c", script], user=user)
            out, _ = proc.communicate(timeout=60)
            returncode, out = proc.returncode, out.decode()
        else:
            kwargs = {} if cwd is None else {"cwd": cwd}
            r = sb.run(["sh", "-c", script], user=user, **kwargs)
            returncode, out = r.returncode, r.stdout
        assert out == f"{cwd or '/tmp'}\n"
        if lands_in:
            assert returncode == 0
            assert sb.read(f"{lands_in}/{probe}") == "x\n"
        else:
            assert returncode != 0
    finally:
        if lands_in:
            sb.remove(f"{lands_in}/{probe}")
        leaks = [d for d in ("/", "/tmp", "/root", os.getcwd()) if leaked(f"{d}/{probe}")]
    assert leaks == []


def test_host_watch_counts_what_only_this_suite_makes():
    before = {"/": {"etc", "usr"}, "/srv": set(), "/home": {"ci"}, "/tmp": {"old"}}
    after = {
        "/": {"etc", "usr", "s3:"},           # a relative write from a host directory
        "/srv": {"search"},
        "/home": set(),                        # something removed there
        "/tmp": {"old", "ccX1.s", "oxa-e2e-7fq", "oxa-sandbox-2b", "oxa-archive-bench",
                 "oxa-backup-a1", "probe", "oxa-e2e-run-mine"},
    }
    assert changes(before, after, {"probe"}, "oxa-e2e-run-mine") == [
        "appeared: /s3:", "appeared: /srv/search", "vanished: /home/ci",
        "appeared: /tmp/oxa-backup-a1", "appeared: /tmp/oxa-e2e-run-mine", "appeared: /tmp/probe",
    ]
    assert {"probe", "images.gz", "e2e-restore-side-meta-ran"} <= suite_tmp_names()


@pytest.mark.parametrize("holder, bound, expected", [
    (["sh", "-c", "echo 'holder: overlay on /etc' >&2; kill -KILL $$"], 300,
     ["killed by SIGKILL (by another process or the OOM killer; MemAvailable ", "printed ''",
      "holder: overlay on /etc"]),
    (["sh", "-c", "echo half; echo 'mount: /usr: permission denied.' >&2; exit 32"], 300,
     ["exited with status 32", "printed 'half'", "mount: /usr: permission denied."]),
    (["sh", "-c", "echo 'holder: loopback up' >&2; exec sleep 300"], 1,
     ["no answer within 1 s; still running: [", " S in ", "] sleep 300",
      "holder: loopback up"]),
    (["sh", "-c", "exit 0"], 300,
     ["exited with status 0", "(empty: it never reached its first step)"]),
], ids=["signal", "status", "hang", "silent"])
def test_holder_that_does_not_start_says_why(sandbox_assets, holder, bound, expected):
    class Failing(Sandbox):
        def _holder_command(self):
            return holder

        def _start_holder(self, bound=bound):
            super()._start_holder(bound)

    box = Failing(sandbox_assets, stock=False)
    began = time.monotonic()
    with pytest.raises(SandboxError, match="^sandbox holder did not start: ") as failure:
        box.start()
    assert time.monotonic() - began < bound + 30
    for text in expected:
        assert text in str(failure.value), str(failure.value)
    assert box._holder.returncode is not None and not os.path.exists(box.state_dir)


def test_server_that_does_not_start_says_the_holder_ended_first(sandbox_assets):
    class HolderGone(Sandbox):
        def _start_web_servers(self):
            os.kill(self.pid, signal.SIGKILL)  # as another process may
            self._holder.wait(timeout=60)
            super()._start_web_servers()

    with pytest.raises(SandboxError, match="^http server did not start: exited with status ") \
            as failure:
        HolderGone(sandbox_assets, stock=False).start()
    # unshare, whose child was killed, fails with a line of its own.
    assert "; the sandbox's holder ended first: exited with status 1, unshare: " \
        in str(failure.value), str(failure.value)


def test_holder_names_the_set_up_step_that_failed(sandbox_assets):
    class Unmountable(Sandbox):
        def _start_holder(self, bound=SETUP_TIMEOUT):
            # Overlays need a work directory; a file in its place stops the first.
            open(os.path.join(self.state_dir, "work"), "w").close()
            super()._start_holder(bound)

    with pytest.raises(SandboxError) as failure:
        Unmountable(sandbox_assets, stock=False).start()
    message = str(failure.value)
    first = overlaid_dirs()[0]
    assert "exited with status 1" in message, message
    assert "holder: in new namespaces, host pid " in message
    assert "sandbox setup failed: [Errno 20] Not a directory: " in message, message
    assert f"/work/{first}" in message


@pytest.mark.parametrize("change, host_path", [
    (lambda sb: sb.write("/oxa-harness-probe", "x"), "/oxa-harness-probe"),
    (lambda sb: sb.write("/sys/kernel/oxa-harness-probe", "x"), None),
    (lambda sb: sb.mkdir("/dev/oxa-harness-probe"), "/dev/oxa-harness-probe"),
    (lambda sb: sb.remove("/dev/oxa-harness-absent"), None),
    (lambda sb: sb.symlink("/etc/hosts", "/dev/oxa-harness-probe"), "/dev/oxa-harness-probe"),
    # A link inside that leads to the host's /dev: the resolved path counts.
    (lambda sb: (sb.symlink("/dev", "/srv/devices"), sb.write("/srv/devices/oxa-probe", "x")),
     "/dev/oxa-probe"),
], ids=["root", "sys", "mkdir-dev", "remove-dev", "symlink-dev", "through-a-link"])
def test_file_helpers_refuse_paths_that_reach_the_real_host(sb, change, host_path):
    try:
        with pytest.raises(SandboxError, match="would reach the real host"):
            change(sb)
    finally:
        assert not (host_path and leaked(host_path))


def test_sandbox_dies_with_the_process_that_made_it(make_sandbox):
    box = make_sandbox()
    box.add_unit("orphan.service", port=9109)
    box.run(["systemctl", "start", "orphan.service"]).check()
    box.wait_port(9109)
    assert len(mount_ns_members(box.mnt_ns)) >= 2  # holder and the service

    box._holder.stdin.close()  # what a crashed test process leaves the holder with
    deadline = time.monotonic() + 10
    while mount_ns_members(box.mnt_ns) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert mount_ns_members(box.mnt_ns) == []
    for server in box._servers:
        assert server.wait(timeout=10) is not None


def test_closing_a_sandbox_kills_nothing_in_a_namespace_made_after_it(make_sandbox):
    box = make_sandbox()
    os.kill(box.pid, signal.SIGKILL)  # everything in it dies, as when a test crashes it
    box._holder.wait(timeout=60)
    # The kernel hands a freed namespace's number to the next new one: another
    # worker's sandbox starting now.
    other = subprocess.Popen(["unshare", "--mount", "--fork", "sleep", "300"])
    try:
        host_ns = os.readlink("/proc/self/ns/mnt")
        deadline = time.monotonic() + 60
        while not [m for m in mount_ns_members_of(other.pid) if m != host_ns]:
            assert time.monotonic() < deadline, "the other namespace was never made"
            time.sleep(0.01)
        box.close()
        assert other.poll() is None, "closing the sandbox killed another namespace's process"
    finally:
        other.kill()
        other.wait()


def test_commands_run_as_root_or_as_another_user(sb):
    assert sb.run(["id", "-un"]).check().stdout == "root\n"
    result = sb.run(["sh", "-c", "id -un; echo $HOME; cat"], user="nobody", input="fed\n")
    assert result.check().stdout == "nobody\n/nonexistent\nfed\n"
    failed = sb.sh("echo oops >&2; exit 7")
    assert (failed.returncode, failed.stderr) == (7, "oops\n")
    background = sb.spawn(["sh", "-c", "cat; id -un"], user="nobody")
    assert background.communicate(b"later\n", timeout=30) == (b"later\nnobody\n", b"")


def test_terminal_dialogue_answers_prompts_in_order_without_echoing_secrets(sb):
    script = ('read -p "Name: " n; read -s -p "Password: " p; echo; '
              'echo "hi $n/${#p}"; [ -t 2 ] && echo on-a-tty')
    seen = sb.run_pty(["bash", "-c", script],
                      dialogue=[("Name: ", "bob\n"), ("Password: ", "secret\n")], timeout=30)
    assert seen.returncode == 0
    assert seen.stdout == "Name: bob\r\nPassword: \r\nhi bob/6\r\non-a-tty\r\n"


def test_apt_installs_from_the_signed_repository_and_sees_new_versions(sb):
    sb.apt_install("manager-balo-auth", "gateway-balo-oxa-websocket")
    assert sb.read(SOURCES_FILE) == SOURCES_ENTRY
    assert sb.exists(KEYRING)
    auth_yml = sb.read(config_path("manager-balo-auth"))
    assert "\n  access-token-secret: unsetPrimaryValue\n" in auth_yml
    assert "\n  refresh-token-secret: unsetRenewalMarker\n" in auth_yml
    websocket = json.loads(sb.read(
        "/opt/balo-oxa/gateway/gateway-balo-oxa-websocket/gateway-balo-oxa-websocket.json"))
    assert websocket["access_token_secret"] == "unsetPrimaryValue"
    assert "http GET /oxa/dists/xenial/InRelease 200" in sb.http_log()

    sb.repo.add_package("manager-balo-auth", "1.1.0",
                        service_files("manager-balo-auth", PORTS["manager-balo-auth"]))
    sb.run(["apt-get", "update"]).check()
    policy = sb.run(["apt-cache", "policy", "manager-balo-auth"],
                    env={"LC_ALL": "C"}).check().stdout
    assert "Installed: 1.0.0" in policy and "Candidate: 1.1.0" in policy


@pytest.mark.parametrize("settings, status, body", [
    ({}, "200 OK", "-----BEGIN PGP PUBLIC KEY BLOCK-----"),
    ({"missing": True}, "404 Not Found", "404 Not Found"),
    ({"body": "not a key"}, "200 OK", "not a key"),
])
def test_key_server_over_https_trusts_the_test_ca(sb, settings, status, body):
    sb.key_server(**settings)
    sb.clear_http_log()
    try:
        # curl checks the certificate against the system bundle, as libcurl does.
        result = sb.run(["curl", "-sS", "-i", "https://repo.balo.example/deploy/key.asc"])
    finally:
        sb.key_server()
    assert result.check().stdout.splitlines()[0] == f"HTTP/1.0 {status}"
    assert body in result.stdout
    assert sb.http_log() == [f"https GET /deploy/key.asc {status.split()[0]}"]


def test_key_server_delay_holds_the_answer_back(sb):
    sb.key_server(delay=3)
    try:
        slow = sb.run(["curl", "-sS", "-m", "1", "https://repo.balo.example/deploy/key.asc"])
    finally:
        sb.key_server()
    assert slow.returncode == 28  # curl: operation timed out
    assert sb.http_log()[-1] == "https GET /deploy/key.asc 200"


def test_fake_systemctl_runs_units_and_logs_every_call(sb):
    sb.add_unit("harness-a.service", port=9101)
    sb.clear_systemctl_calls()
    for verb in ("enable", "start", "is-active"):
        sb.run(["systemctl", verb, "--system", "harness-a.service"]).check()
    sb.wait_port(9101)
    assert "harness-a.service" in sb.enabled_units()
    assert sb.active_units() == ["harness-a.service"]
    listed = sb.run(LIST_UNITS).check().stdout.splitlines()
    assert "harness-a.service loaded active running OXA harness-a test double" in listed
    health = sb.run(["curl", "-sS", "http://127.0.0.1:9101/actuator/health"]).check()
    assert json.loads(health.stdout) == {"status": "UP"}

    sb.run(["systemctl", "stop", "--system", "harness-a.service"]).check()
    assert 9101 not in sb.listening_ports()  # stop returns only once the process is gone
    inactive = sb.run(["systemctl", "is-active", "--system", "harness-a.service"])
    assert (inactive.returncode, inactive.stdout) == (3, "inactive\n")
    sb.run(["systemctl", "disable", "--system", "harness-a.service"]).check()
    assert "harness-a.service" not in sb.enabled_units()
    assert sb.systemctl_calls() == [
        "systemctl enable --system harness-a.service",
        "systemctl start --system harness-a.service",
        "systemctl is-active --system harness-a.service",
        "systemctl list-units --all --no-legend --full --no-pager",
        "systemctl stop --system harness-a.service",
        "systemctl is-active --system harness-a.service",
        "systemctl disable --system harness-a.service",
    ]


@pytest.mark.parametrize("argv, code, stdout, stderr", [
    (["start", "--system", "nope.service"], 5, "",
     "Failed to start nope.service: Unit nope.service not found.\n"),
    (["stop", "--system", "nope.service"], 5, "",
     "Failed to stop nope.service: Unit nope.service not loaded.\n"),
    (["enable", "--system", "nope.service"], 1, "",
     "Failed to enable unit: Unit file nope.service does not exist.\n"),
    (["is-active", "--system", "nope.service"], 3, "inactive\n", ""),
    (["start", "--bogus", "nope.service"], 1, "", "systemctl: unrecognized option '--bogus'\n"),
    (["reload", "nginx.service"], 1, "", "nginx.service is not active, cannot reload.\n"),
])
def test_fake_systemctl_failures_read_like_systemd(sb, argv, code, stdout, stderr):
    result = sb.run(["systemctl", *argv])
    assert (result.returncode, result.stdout, result.stderr) == (code, stdout, stderr)


def test_knobs_change_what_systemctl_and_the_service_do(sb):
    unit = "harness-b.service"
    sb.add_unit(unit, port=9102)

    sb.knob(unit, "start", exit=1, stderr="Job for harness-b.service failed.\n")
    failed = sb.run(["systemctl", "start", "--system", unit])
    assert (failed.returncode, failed.stderr) == (1, "Job for harness-b.service failed.\n")
    assert unit not in sb.active_units()

    sb.clear_knobs()
    sb.knob(unit, "start", stderr="Warning: unit changed on disk\n", hang=1)
    began = time.monotonic()
    noisy = sb.run(["systemctl", "start", "--system", unit])
    assert time.monotonic() - began >= 1
    assert (noisy.returncode, noisy.stderr) == (0, "Warning: unit changed on disk\n")
    sb.wait_port(9102)

    sb.knob(unit, health={"status": "DOWN"}, health_code=503)
    down = sb.run(["curl", "-s", "-w", " %{http_code}", "http://127.0.0.1:9102/actuator/health"])
    assert down.stdout == '{"status": "DOWN"} 503'

    sb.knob(unit, keep_port=True)
    sb.run(["systemctl", "stop", "--system", unit]).check()
    assert sb.run(["systemctl", "is-active", "--system", unit]).stdout == "inactive\n"
    assert 9102 in sb.listening_ports()

    sb.clear_knobs()
    sb.add_unit("harness-c.service", port=9103)
    sb.knob("harness-c.service", no_bind=True)
    sb.run(["systemctl", "start", "--system", "harness-c.service"]).check()
    time.sleep(0.5)
    assert "harness-c.service" in sb.active_units()
    assert 9103 not in sb.listening_ports()


def test_search_service_health_follows_its_elasticsearch_block(sb):
    config = "/srv/search/application-prod.yml"
    sb.write("/etc/systemd/system/harness-search.service",
             "[Service]\nExecStart=/usr/bin/python3 -IS /usr/lib/oxa-fake/service.py "
             f"--port 9104 --es-config {config}\n")
    sb.write("/srv/es/_cluster/health", '{"status":"green"}')
    sb.sh("setsid python3 -m http.server 9200 --bind 127.0.0.1 --directory /srv/es "
          ">/dev/null 2>&1 < /dev/null &").check()
    sb.wait_port(9200)
    block = ('elasticsearch:\n  host: 127.0.0.1\n  port: {port}\n  scheme: http\n'
             '  username: "oxa"\n  password: "p\\"w"\n')
    cases = [
        ("server:\n  port: 9104\n", 200, {"status": "UP"}),
        (block.format(port=9200), 200,
         {"status": "UP", "components": {"elasticsearch": {"status": "UP"}}}),
        (block.format(port=9299), 503,
         {"status": "DOWN", "components": {"elasticsearch": {"status": "DOWN"}}}),
    ]
    for text, code, document in cases:
        sb.write(config, text)
        sb.run(["systemctl", "restart", "harness-search.service"]).check()  # read at start
        sb.wait_port(9104)
        reply = sb.run(["curl", "-sS", "-w", "\n%{http_code}",
                        "http://127.0.0.1:9104/actuator/health"]).check().stdout
        body, status = reply.rsplit("\n", 1)
        assert (int(status), json.loads(body)) == (code, document), text


def test_postgresql_runs_for_real_behind_the_fake_unit(sb):
    sb.start_postgres()
    one = sb.run(["su", "postgres", "-c", "psql -tc 'select 1'"]).check()
    assert one.stdout.strip() == "1"
    assert sb.run(["systemctl", "is-active", "--system", "postgresql.service"]).stdout == "active\n"
    sb.run(["systemctl", "stop", "--system", "postgresql.service"]).check()
    stopped = sb.run(["systemctl", "is-active", "--system", "postgresql.service"])
    assert (stopped.returncode, stopped.stdout) == (3, "inactive\n")
    sb.run(["systemctl", "restart", "--system", "postgresql.service"]).check()
    assert sb.psql("select current_user") == "postgres\n"


def test_fake_mongo_tools_round_trip_a_database_through_a_gzip_archive(sb):
    sb.mongo_drop()
    docs = [{"_id": 1, "t": "ünï"}, {"_id": 2, "n": [1, 2]}]
    sb.mongo_put("images", "image", docs)
    sb.mongo_put("images2", "x", [{"_id": 9}])
    sb.clear_mongo_calls()
    names = sb.run(["mongosh", "--quiet", "--eval", "db.getMongo().getDBNames().join(',')"])
    assert names.check().stdout == "admin,config,images,images2,local\n"
    sb.run(["mongodump", "--db", "images", "--gzip", "--archive=/tmp/images.gz"]).check()
    with open(sb.path("/tmp/images.gz"), "rb") as f:
        assert f.read(2) == b"\x1f\x8b"  # a real gzip stream
    sb.mongo_put("images", "image", [{"_id": "changed"}])
    sb.mongo_drop("images2")
    sb.sh("mongorestore --gzip --archive --drop < /tmp/images.gz").check()
    assert sb.mongo_dbs() == {"images": {"image": docs}}  # only the archived database
    assert [c[0] for c in sb.mongo_calls()] == ["mongosh", "mongodump", "mongorestore"]
    assert sb.mongo_calls()[2] == ["mongorestore", "--gzip", "--archive", "--drop"]
    bad = sb.sh("head -c 20 /tmp/images.gz | mongorestore --gzip --archive --drop")
    assert bad.returncode == 1 and bad.stderr.startswith("Failed: ")
    assert sb.mongo_get("images", "image") == docs
    # An archive with two databases; --nsInclude keeps the restore to one.
    sb.write("/tmp/two.gz", sb.mongo_archive({"images": {"image": [{"_id": "a"}]},
                                              "scratch": {"notes": [{"_id": "b"}]}}))
    sb.sh("mongorestore --gzip --archive --drop --nsInclude 'images.*' < /tmp/two.gz").check()
    assert sb.mongo_dbs() == {"images": {"image": [{"_id": "a"}]}}
    sb.sh("mongorestore --gzip --archive --drop < /tmp/two.gz").check()
    assert sorted(sb.mongo_dbs()) == ["images", "scratch"]


def test_fake_mongo_knobs_and_missing_shells(sb):
    sb.mongo_knob("mongodump", exit=1, stderr="Failed: cannot connect\n")
    try:
        r = sb.run(["mongodump", "--db", "images", "--gzip", "--archive=/tmp/x.gz"])
        assert (r.returncode, r.stderr) == (1, "Failed: cannot connect\n")
        assert not sb.exists("/tmp/x.gz")
    finally:
        sb.clear_mongo_knobs()
    sb.remove_mongo_tool("mongosh")
    try:
        assert sb.sh("command -v mongosh").returncode != 0
        assert sb.run(["mongo", "--quiet", "--eval", "db.getMongo().getDBNames().join(',')"]) \
            .check().stdout.startswith("admin,")
    finally:
        sb.restore_mongo_tools()
    assert sb.sh("command -v mongosh").check().stdout == "/usr/bin/mongosh\n"


def test_wrapped_postgres_tool_sleeps_or_fails_only_for_matching_calls(sb):
    if sb.run(["pg_ctlcluster", "15", "main", "status"]).returncode != 0:
        sb.start_postgres()
    sb.wrap_pg_tool("pg_dump", exit=1, after_bytes=10, stderr="pg_dump: error: boom\n",
                    when="template1")
    try:
        r = sb.run(["su", "-c", "pg_dump -s template1", "postgres"])
        assert (r.returncode, len(r.stdout_bytes), r.stderr) == (1, 10, "pg_dump: error: boom\n")
        assert sb.pg_tool_started("pg_dump")
        ok = sb.run(["su", "-c", "pg_dump -s postgres", "postgres"]).check()
        assert "PostgreSQL database dump complete" in ok.stdout
        sb.wrap_pg_tool("pg_dump", sleep=30)
        proc = sb.spawn(["su", "-c", "pg_dump -s postgres", "postgres"])
        deadline = time.monotonic() + 15
        while not sb.pg_tool_started("pg_dump"):
            assert time.monotonic() < deadline
            time.sleep(0.05)
        sb.kill_wrapped_pg_tool("pg_dump")
        proc.communicate(timeout=10)
        assert proc.returncode != 0
    finally:
        sb.unwrap_pg_tool("pg_dump")
    assert not sb.exists("/usr/lib/postgresql/15/bin/pg_dump.real")


def test_sandboxed_commands_start_with_default_signal_dispositions(sb):
    # A suite started in the background or under nohup inherits SIGINT and
    # SIGHUP ignored; the interrupt scenarios need them back at their default.
    status = sb.run(["cat", "/proc/self/status"]).check().stdout
    ignored = int(next(l for l in status.splitlines() if l.startswith("SigIgn:")).split()[1], 16)
    for sig in (signal.SIGINT, signal.SIGHUP, signal.SIGTERM, signal.SIGQUIT):
        assert not ignored & (1 << (sig - 1)), f"{sig.name} is ignored in the sandbox"
