"""A throw-away view of this Debian host in which oxa_ctl may run as root.

A holder process (holder.py) lives in its own mount, network, pid and IPC
namespaces: overlays on every top-level directory (/etc /var /opt /usr /root
/srv /home /work ...) keep every change in the sandbox's state directory,
/run, /tmp and /dev/shm are fresh tmpfs, the root itself is read-only, and
only loopback exists. Commands join it with nsenter; the test reads and writes
its files through /proc/HOLDER/root. Killing the holder ends everything inside.
"""
import json
import os
import pty
import pwd
import select
import shlex
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

from . import stock_files
from .aptrepo import AptRepo, SigningKey
from .db_fakes import DatabaseFakes
from .es_fakes import EsFakes
from .es_package import add_elasticsearch
from .holder import TMPFS
from .host_watch import scratch_dir
from .network import link  # noqa: F401  (host.sandbox.link joins two sandboxes)
from .pki import make_pki
from .platform_packages import add_platform, unit_text
from .services import FAKE_DIR, KEYRING, REPO_HOST, SOURCES_ENTRY, SOURCES_FILE

HOST_DIR = Path(__file__).resolve().parent
FAKES = HOST_DIR / "fakes"
REPO_ROOT = HOST_DIR.parents[2]
DEFAULT_OXA_CTL = REPO_ROOT / "build" / "oxa_ctl"
OXA_IN_SANDBOX = "/usr/sbin/oxa_ctl"
SANDBOX_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
FAKE_SYSTEMD = "/run/fake-systemd"
REQUIRED_TOOLS = ("unshare", "nsenter", "setpriv", "ip", "dpkg-deb", "apt-ftparchive",
                  "gpg", "openssl")
# Bounds on waits for the harness's own processes: only a hang outlasts them,
# however busy the machine (a holder's start takes about a second idle).
SETUP_TIMEOUT = 300
# Where sandboxed commands start unless told otherwise: the sandbox's own
# tmpfs, open to every account (root's home is not, and PostgreSQL's tools
# complain when they cannot change back to their starting directory).
DEFAULT_CWD = "/tmp"
# libfaketime (Debian's libfaketime), thread-safe variant: oxa_ctl has threads.
FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"


def fast_clock(rate):
    """Environment that runs a program's clocks and sleeps RATE times faster.

    For scenarios that sit through one of the product's real limits (minutes):
    the binary and its limits stay as shipped, only time passes faster for it
    and the programs it starts. Services started through the fake systemd get a
    clean environment and keep the real clock.
    """
    return {"LD_PRELOAD": FAKETIME_LIB, "FAKETIME": f"+0 x{rate}"}


class SandboxError(RuntimeError):
    pass


def oxa_pid(proc, timeout=SETUP_TIMEOUT):
    """Host pid of the oxa_ctl that PROC (a spawned nsenter) runs, to signal it
    alone, as a terminal's Ctrl-C reaches it and not the children it groups."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as f:
                for child in f.read().split():
                    with open(f"/proc/{child}/cmdline", "rb") as c:
                        if c.read().split(b"\0")[0].endswith(b"oxa_ctl"):
                            return int(child)
        except OSError:
            pass
        time.sleep(0.05)
    raise AssertionError("oxa_ctl did not start")


def dpkg_installed(sb, name):
    """Whether the dpkg database of sandbox SB has package NAME installed."""
    r = sb.run(["dpkg-query", "-W", "-f=${db:Status-Status}", name])
    return r.returncode == 0 and r.stdout == "installed"


def support_problem():
    """Why sandboxes cannot be made on this machine, or None."""
    if os.geteuid() != 0:
        return "end-to-end sandboxes need root"
    missing = [tool for tool in REQUIRED_TOOLS if shutil.which(tool) is None]
    if missing:
        return "missing tools: " + ", ".join(missing)
    if not os.path.exists(FAKETIME_LIB):
        return f"missing {FAKETIME_LIB} (Debian package libfaketime)"
    probe = subprocess.run(["unshare", "--mount", "--net", "--pid", "--ipc", "--fork", "true"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                           timeout=SETUP_TIMEOUT)
    if probe.returncode != 0:
        return "namespaces unavailable: " + probe.stderr.decode(errors="replace").strip()
    return None


class Result:
    """Outcome of one command in the sandbox; stdout/stderr are text, *_bytes raw."""

    def __init__(self, argv, returncode, stdout, stderr):
        self.argv = argv
        self.returncode = returncode
        self.stdout_bytes = stdout
        self.stderr_bytes = stderr
        self.stdout = stdout.decode(errors="replace")
        self.stderr = stderr.decode(errors="replace")

    def __repr__(self):
        return (f"<Result {' '.join(map(str, self.argv))!r} exit {self.returncode}\n"
                f"--- stdout ---\n{self.stdout}--- stderr ---\n{self.stderr}>")

    def check(self):
        if self.returncode != 0:
            raise SandboxError(f"command failed: {self!r}")
        return self


class Assets:
    """What every sandbox of a test session shares: test CA, signing key, template repo."""

    def __init__(self, directory=None):
        self.dir = directory or tempfile.mkdtemp(prefix="oxa-e2e-", dir=scratch_dir())
        try:
            self.pki = make_pki(os.path.join(self.dir, "pki"))
            self.key = SigningKey(self.dir)
            self.repo = AptRepo(os.path.join(self.dir, "web"), self.key)
            add_platform(self.repo)
            add_elasticsearch(self.repo)
        except BaseException:
            self.close()
            raise

    def close(self):
        if getattr(self, "key", None):
            self.key.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def _within(path, directory):
    return directory == "/" or path == directory or path.startswith(directory.rstrip("/") + "/")


def _resolve(root, path, follow_last=True):
    """Host path of PATH inside ROOT, following symlinks as the sandbox would."""
    inside = _resolve_inside(root, path, follow_last)
    return root if inside == "/" else root + inside


def _resolve_inside(root, path, follow_last=True):
    """PATH with its symlinks resolved as the sandbox sees them: "/run/x" for "/var/run/x".

    Absolute link targets (Debian has /var/run -> /run) must resolve inside the
    sandbox, never on the host, so the kernel's own lookup cannot be used.
    """
    parts = [p for p in path.split("/") if p]
    resolved, hops = [], 0
    while parts:
        part = parts.pop(0)
        if part == ".":
            continue
        if part == "..":
            if resolved:
                resolved.pop()
            continue
        candidate = os.path.join(root, *resolved, part)
        if os.path.islink(candidate) and (parts or follow_last):
            hops += 1
            if hops > 40:
                raise SandboxError(f"too many symlinks in {path}")
            target = os.readlink(candidate)
            if target.startswith("/"):
                resolved = []
            parts = [p for p in target.split("/") if p] + parts
            continue
        resolved.append(part)
    return "/" + "/".join(resolved)


class Sandbox(DatabaseFakes, EsFakes):
    def __init__(self, assets, *, stock=True, base_dir=None):
        self.assets = assets
        self.stock = stock
        self.base_dir = base_dir or scratch_dir()
        self.state_dir = None
        self.pid = None
        self.mnt_ns = None
        self._mnt_ns_fd = None
        self.repo = None
        self._holder = None
        self.private = []  # mount points inside whose writes stay in the sandbox
        self._servers = []
        self._repo_trusted = False

    # ----- life cycle -------------------------------------------------------

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.close()

    def start(self):
        base = os.path.realpath(self.base_dir)
        # Anywhere else it would be the lower layer of its own overlay.
        if not any(_within(base, d) for d in TMPFS):
            raise SandboxError(f"state directory {base} must lie under one of "
                               f"{', '.join(TMPFS)}, which sandboxes replace with a tmpfs")
        os.makedirs("/opt", exist_ok=True)  # overlay needs a lower directory
        self.state_dir = tempfile.mkdtemp(prefix="oxa-sandbox-", dir=base)
        try:
            self._start_holder()
            self._provision()
        except BaseException:
            self.close()
            raise

    def _holder_command(self):
        # --kill-child: the holder dies with unshare, even before it reports ready.
        return ["unshare", "--mount", "--net", "--pid", "--ipc", "--fork", "--kill-child",
                "--propagation", "private",
                "/usr/bin/python3", "-I", str(HOST_DIR / "holder.py"), self.state_dir]

    def _start_holder(self, bound=SETUP_TIMEOUT):
        err_path = os.path.join(self.state_dir, "holder.err")
        with open(err_path, "wb") as errors:
            self._holder = subprocess.Popen(self._holder_command(), stdin=subprocess.PIPE,
                                            stdout=subprocess.PIPE, stderr=errors)
        line = _read_line(self._holder.stdout, bound)
        if not line.startswith("READY "):
            raise SandboxError("sandbox holder did not start: "
                               + _holder_failure(self._holder, line, err_path, bound))
        _, pid, private = line.split(" ", 2)
        self.pid = int(pid)
        self.private = json.loads(private)
        # Held open until close() has swept it: the kernel gives a freed
        # namespace's number to the next new one at once, and the sweep,
        # which goes by that number, would kill another sandbox's processes.
        self._mnt_ns_fd = os.open(f"/proc/{self.pid}/ns/mnt", os.O_RDONLY | os.O_CLOEXEC)
        self.mnt_ns = os.readlink(f"/proc/{self.pid}/ns/mnt")

    def _provision(self):
        for name in ("service.py", "systemctl.py"):
            self.write(f"{FAKE_DIR}/{name}", (FAKES / name).read_bytes(), mode=0o755)
        systemctl = (FAKES / "systemctl.py").read_bytes()
        for path in ("/usr/bin/systemctl", "/bin/systemctl"):
            self.write(path, systemctl, mode=0o755)
        for sub in ("knobs", "enabled", "active", "logs"):
            self.mkdir(f"{FAKE_SYSTEMD}/{sub}")
        self.write(f"{FAKE_SYSTEMD}/calls.log", "")
        self.install_mongo_fakes()

        hosts = self.read("/etc/hosts") if self.exists("/etc/hosts") else "127.0.0.1 localhost\n"
        self.write("/etc/hosts", hosts.rstrip("\n") + f"\n127.0.0.1 {REPO_HOST}\n")
        # Only the local repository is reachable; other sources would just fail.
        self.write("/etc/apt/sources.list", "")
        sources_d = self.path("/etc/apt/sources.list.d")
        if os.path.isdir(sources_d):
            for name in os.listdir(sources_d):
                os.unlink(os.path.join(sources_d, name))
        self.write("/etc/apt/apt.conf.d/99oxa-test-no-proxy",
                   f'Acquire::http::Proxy::{REPO_HOST} "DIRECT";\n'
                   f'Acquire::https::Proxy::{REPO_HOST} "DIRECT";\n')

        self._trust_test_ca()

        if self.stock:
            stock_files.install(self)
        self.repo = self.assets.repo.clone(os.path.join(self.state_dir, "web"))
        self._start_web_servers()

    def _trust_test_ca(self):
        """What update-ca-certificates does for one added local CA.

        Running it rebuilds the whole store (about nine seconds here); the
        result for one new certificate is these three changes.
        """
        pki = self.assets.pki
        with open(pki.ca_cert, "rb") as f:
            pem = f.read()
        local = "/usr/local/share/ca-certificates/oxa-test-ca.crt"
        self.write(local, pem)
        self.symlink(local, "/etc/ssl/certs/oxa-test-ca.pem")
        self.symlink("oxa-test-ca.pem", f"/etc/ssl/certs/{pki.ca_hash}.0")
        bundle = "/etc/ssl/certs/ca-certificates.crt"
        current = self.read_bytes(bundle) if self.exists(bundle) else b""
        if current and not current.endswith(b"\n"):
            current += b"\n"
        self.write(bundle, current + pem)

    def _start_web_servers(self):
        http_dir = os.path.join(self.state_dir, "http")
        os.makedirs(http_dir)
        self._control = os.path.join(http_dir, "control.json")
        self._http_log = os.path.join(http_dir, "requests.log")
        open(self._http_log, "w").close()
        self.web_control({})
        pki = self.assets.pki
        tls = ["--cert", pki.server_cert, "--key", pki.server_key]
        for name, port, tls in (("http", 80, []), ("https", 443, tls)):
            errors = open(os.path.join(http_dir, f"{name}.err"), "wb")
            with errors:
                # Network and pid namespace only: it serves the repository from the host's tree.
                server = subprocess.Popen(
                    ["nsenter", "-t", str(self.pid), "-n", "-p", "--",
                     "/usr/bin/python3", "-I", str(FAKES / "web_server.py"),
                     "--name", name, "--root", self.repo.web_root, "--port", str(port),
                     "--log", self._http_log, "--control", self._control, *tls],
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=errors,
                    cwd=http_dir)
            self._servers.append(server)
            line = _read_line(server.stdout, SETUP_TIMEOUT)
            if line != "listening":
                why = _not_ready(server, line, os.path.join(http_dir, f"{name}.err"),
                                 SETUP_TIMEOUT)
                if self._holder.poll() is not None:
                    with open(os.path.join(self.state_dir, "holder.err"), errors="replace") as f:
                        last = (f.read().strip().splitlines() or ["(no output)"])[-1]
                    why += f"; the sandbox's holder ended first: {_ended(self._holder)}, {last}"
                raise SandboxError(f"{name} server did not start: {why}")

    def close(self):
        if self._holder is not None:
            if self._holder.stdin:
                self._holder.stdin.close()  # a ready holder ends when its stdin closes
            if self.pid is None and self._holder.poll() is None:
                self._holder.kill()  # one that never got ready may not be reading it
        if self.pid is not None and self._in_sandbox(self.pid):
            try:
                os.kill(self.pid, signal.SIGKILL)  # PID 1 of the sandbox: the kernel kills the rest
            except ProcessLookupError:
                pass
        for proc in [self._holder] + self._servers:
            if proc is None:
                continue
            try:
                proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(timeout=5)
            for stream in (proc.stdin, proc.stdout):
                if stream:
                    stream.close()
        if self._mnt_ns_fd is not None:
            self._kill_stragglers()
            os.close(self._mnt_ns_fd)
            self._mnt_ns_fd = None
        if self.state_dir:
            shutil.rmtree(self.state_dir, ignore_errors=True)
        self.pid = None

    def _in_sandbox(self, pid):
        """Whether PID lives in our mount namespace (and is not a recycled pid)."""
        try:
            return os.readlink(f"/proc/{pid}/ns/mnt") == self.mnt_ns
        except OSError:
            return False

    def _kill_stragglers(self):
        """Kill anything that joined the mount namespace without its pid namespace."""
        deadline = time.monotonic() + 60
        while True:
            found = [int(e) for e in os.listdir("/proc") if e.isdigit() and self._in_sandbox(e)]
            if not found:
                return
            if time.monotonic() > deadline:
                raise SandboxError(f"processes {found} of the sandbox do not die")
            for pid in found:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.1)

    # ----- running commands -------------------------------------------------

    def run(self, argv, input=None, user=None, env=None, timeout=120, cwd=DEFAULT_CWD):
        """Run ARGV inside the sandbox (as root, or as USER) and capture its output."""
        argv = [str(a) for a in argv]
        command, environment = self._command(argv, user, env, cwd)
        if isinstance(input, str):
            input = input.encode()
        proc = subprocess.Popen(command, env=environment, start_new_session=True,
                                stdin=subprocess.PIPE if input is not None else subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            out, err = proc.communicate(input, timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            out, err = proc.communicate()
            raise SandboxError(f"timed out after {timeout}s: {Result(argv, None, out, err)!r}")
        return Result(argv, proc.returncode, out, err)

    def _command(self, argv, user, env, cwd=DEFAULT_CWD):
        """nsenter command line and a clean environment (no host proxies, no pyenv)."""
        environment = {"PATH": SANDBOX_PATH, "HOME": "/root", "USER": "root", "LOGNAME": "root"}
        prefix = []
        if user is not None:
            account = self._passwd(user)
            prefix = ["setpriv", f"--reuid={account.pw_uid}", f"--regid={account.pw_gid}",
                      "--init-groups", "--"]
            environment.update(HOME=account.pw_dir, USER=user, LOGNAME=user)
        environment.update(env or {})
        # nsenter opens --wd before it joins the mount namespace: a plain path
        # would name a directory of the host, and relative writes would land
        # there. Through the holder's root it is the sandbox's directory.
        command = ["nsenter", "-t", str(self.pid), "-m", "-n", "-p", "-i",
                   f"--wd={self.path(cwd)}", "--", *prefix, *[str(a) for a in argv]]
        return command, environment

    def spawn(self, argv, user=None, env=None, **popen_kwargs):
        """Start ARGV in the sandbox without waiting for it; returns the Popen.

        Pipes for stdin, stdout and stderr unless POPEN_KWARGS say otherwise. It
        leads its own process group; the sandbox's end kills it at the latest.
        """
        command, environment = self._command(argv, user, env)
        options = dict(stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       start_new_session=True)
        options.update(popen_kwargs)
        return subprocess.Popen(command, env=environment, **options)

    def run_attached(self, argv, user=None, env=None, timeout=1800):
        """Run ARGV on the caller's terminal (prompts, colours); returns its exit status."""
        command, environment = self._command(argv, user, env)
        try:
            return subprocess.run(command, env=environment, timeout=timeout).returncode
        except subprocess.TimeoutExpired:
            raise SandboxError(f"{' '.join(map(str, argv))} still running after {timeout}s")

    def run_pty(self, argv, dialogue=(), user=None, env=None, timeout=120):
        """Run ARGV on a pseudo-terminal, as an operator at a terminal would.

        DIALOGUE is a list of (text to wait for, text to type) pairs, answered in
        order. The Result's stdout is the terminal transcript (what the operator
        saw: output plus the terminal's echo of what was typed); stderr is empty.
        """
        command, environment = self._command(argv, user, dict({"TERM": "xterm"}, **(env or {})))
        master, slave = pty.openpty()
        proc = subprocess.Popen(command, env=environment, stdin=slave, stdout=slave,
                                stderr=slave, start_new_session=True)
        os.close(slave)
        steps, transcript, searched = list(dialogue), b"", 0
        deadline = time.monotonic() + timeout
        try:
            while True:
                if steps:
                    found = transcript.find(steps[0][0].encode(), searched)
                    if found >= 0:
                        searched = found + len(steps[0][0].encode())
                        os.write(master, steps.pop(0)[1].encode())
                        continue
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait()
                    raise SandboxError(f"timed out after {timeout}s: "
                                       f"{Result(argv, None, transcript, b'')!r}")
                if select.select([master], [], [], min(remaining, 0.2))[0]:
                    try:
                        chunk = os.read(master, 65536)
                    except OSError:  # EIO: every holder of the terminal has closed it
                        break
                    if not chunk:
                        break
                    transcript += chunk
                elif proc.poll() is not None:
                    break  # exited, and nothing more to read
        finally:
            os.close(master)
        return Result(argv, proc.wait(timeout=30), transcript, b"")

    def sh(self, command, **kwargs):
        return self.run(["bash", "-c", command], **kwargs)

    @property
    def oxa_path(self):
        return OXA_IN_SANDBOX

    def install_oxa(self):
        """Copy the binary under test into the sandbox (again, if it was rebuilt)."""
        source = Path(os.environ.get("OXA_CTL") or DEFAULT_OXA_CTL)
        if not source.is_file():
            raise SandboxError(f"oxa_ctl binary not found at {source}: build it first "
                               "or point OXA_CTL at it")
        data = source.read_bytes()
        target = self.path(OXA_IN_SANDBOX)
        if not os.path.exists(target) or Path(target).read_bytes() != data:
            self.write(OXA_IN_SANDBOX, data, mode=0o755)

    def oxa(self, *args, input=None, user=None, env=None, timeout=900):
        self.install_oxa()
        return self.run([OXA_IN_SANDBOX, *args], input=input, user=user, env=env,
                        timeout=timeout)

    def _passwd(self, user):
        for line in self.read("/etc/passwd").splitlines():
            fields = line.split(":")
            if len(fields) >= 7 and fields[0] == user:
                return pwd.struct_passwd((fields[0], fields[1], int(fields[2]), int(fields[3]),
                                          fields[4], fields[5], fields[6]))
        raise SandboxError(f"no user {user} in the sandbox")

    def _group_id(self, group):
        for line in self.read("/etc/group").splitlines():
            fields = line.split(":")
            if len(fields) >= 3 and fields[0] == group:
                return int(fields[2])
        raise SandboxError(f"no group {group} in the sandbox")

    # ----- files --------------------------------------------------------------

    def path(self, path, follow=True):
        """Host path through which the test reads or writes PATH of the sandbox."""
        return _resolve(f"/proc/{self.pid}/root", path, follow_last=follow)

    def _writable_path(self, path, follow=True):
        """Like path(), for a change: refused unless it stays in the sandbox.

        /sys, /dev and the root directory itself are the host's.
        """
        inside = _resolve_inside(f"/proc/{self.pid}/root", path, follow_last=follow)
        if not any(_within(inside, d) and inside != d for d in self.private):
            shown = path if inside == path else f"{path} (= {inside})"
            raise SandboxError(f"refusing to change {shown}: it would reach the real host; "
                               f"only {', '.join(self.private)} are private to the sandbox")
        return self.path(path, follow=follow)

    def exists(self, path):
        return os.path.lexists(self.path(path, follow=False))

    def read(self, path):
        with open(self.path(path), encoding="utf-8", errors="replace") as f:
            return f.read()

    def read_bytes(self, path):
        with open(self.path(path), "rb") as f:
            return f.read()

    def mkdir(self, path, mode=0o755):
        host = self.path(path)
        if not os.path.isdir(host):
            parent = os.path.dirname(path.rstrip("/"))
            if parent and parent != "/":
                self.mkdir(parent)
            host = self._writable_path(path)
            os.mkdir(host, mode)
            os.chmod(host, mode)

    def write(self, path, data, mode=0o644, owner=None):
        """Write a file (parents made 0755); OWNER is "user:group" of the sandbox."""
        host = self._writable_path(path)
        self.mkdir(os.path.dirname(path))
        with open(host, "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)
        os.chmod(host, mode)
        if owner:
            user, _, group = owner.partition(":")
            account = self._passwd(user)
            os.chown(host, account.pw_uid, self._group_id(group) if group else account.pw_gid)

    def symlink(self, target, path):
        host = self._writable_path(path, follow=False)
        self.mkdir(os.path.dirname(path))
        if os.path.lexists(host):
            os.unlink(host)
        os.symlink(target, host)

    def remove(self, path):
        host = self._writable_path(path, follow=False)
        if os.path.isdir(host) and not os.path.islink(host):
            shutil.rmtree(host)
        elif os.path.lexists(host):
            os.unlink(host)

    # ----- fake systemd -----------------------------------------------------

    def systemctl_calls(self):
        return self.read(f"{FAKE_SYSTEMD}/calls.log").splitlines()

    def clear_systemctl_calls(self):
        self.write(f"{FAKE_SYSTEMD}/calls.log", "")

    def knob(self, unit, verb=None, **settings):
        """Change how the fake systemctl treats UNIT (see README: knobs).

        knob(U, "start", exit=1, stderr="...")   the verb fails
        knob(U, "stop", stderr="...")            succeeds, printing this
        knob(U, "stop", hang=5)                  the verb takes 5 s
        knob(U, "is-active", stdout="activating\\n", exit=3)
        knob(U, keep_port=True) / knob(U, no_bind=True)
        knob(U, health={"status": "DOWN"}, health_code=503)
        """
        path = f"{FAKE_SYSTEMD}/knobs/{unit}.json"
        current = json.loads(self.read(path)) if self.exists(path) else {}
        if verb is not None:
            current.setdefault(verb, {}).update(settings)
        else:
            current.update(settings)
        self.write(path, json.dumps(current, indent=1))

    def clear_knobs(self):
        knobs = self.path(f"{FAKE_SYSTEMD}/knobs")
        for name in os.listdir(knobs):
            os.unlink(os.path.join(knobs, name))

    def enabled_units(self):
        return sorted(os.listdir(self.path(f"{FAKE_SYSTEMD}/enabled")))

    def active_units(self):
        """Units the fake systemd runs (postgresql.service not included)."""
        active = []
        directory = self.path(f"{FAKE_SYSTEMD}/active")
        for unit in sorted(os.listdir(directory)):
            with open(os.path.join(directory, unit), encoding="ascii") as f:
                pid = f.read().strip()
            # The pid is one of the sandbox's pid namespace: ask its own /proc.
            stat = self.path(f"/proc/{pid}/stat")
            try:
                with open(stat, encoding="ascii") as f:
                    if f.read().rpartition(")")[2].split()[0] != "Z":
                        active.append(unit)
            except OSError:
                pass
        return active

    def add_unit(self, unit, port=None):
        """A unit file in /etc/systemd/system whose service listens on PORT (or nothing)."""
        self.write(f"/etc/systemd/system/{unit}", unit_text(unit.removesuffix(".service"), port))

    def service_log(self, unit):
        path = f"{FAKE_SYSTEMD}/logs/{unit}.log"
        return self.read(path) if self.exists(path) else ""

    # ----- network --------------------------------------------------------------

    def listening_ports(self):
        """TCP ports in LISTEN state in the sandbox's network namespace."""
        ports = set()
        for table in ("tcp", "tcp6"):
            try:
                with open(f"/proc/{self.pid}/net/{table}", encoding="ascii") as f:
                    next(f)
                    for line in f:
                        fields = line.split()
                        if fields[3] == "0A":
                            ports.add(int(fields[1].rsplit(":", 1)[1], 16))
            except OSError:
                pass
        return ports

    def wait_port(self, port, listening=True, timeout=SETUP_TIMEOUT):
        deadline = time.monotonic() + timeout
        while (port in self.listening_ports()) != listening:
            if time.monotonic() > deadline:
                state = "listen" if listening else "close"
                raise SandboxError(f"port {port} did not {state} within {timeout}s")
            time.sleep(0.05)

    # ----- repository servers -------------------------------------------------

    def http_log(self):
        """Requests seen by both servers: "http|https METHOD PATH STATUS" lines."""
        with open(self._http_log, encoding="utf-8") as f:
            return f.read().splitlines()

    def clear_http_log(self):
        open(self._http_log, "w").close()

    def web_control(self, overrides):
        """Replace the servers' per-path overrides (see fakes/web_server.py)."""
        with open(self._control + ".new", "w", encoding="utf-8") as f:
            json.dump(overrides, f)
        os.replace(self._control + ".new", self._control)

    def key_server(self, **settings):
        """Overrides for /deploy/key.asc: missing=True, delay=S, stall=S, status=, body=."""
        self.web_control({"/deploy/key.asc": settings} if settings else {})

    def trust_repo(self):
        """Configure APT for the platform repository the way oxa_ctl does."""
        with open(self.repo.key_file, "rb") as f:
            armored = f.read()
        keyring = self.run(["gpg", "--batch", "--dearmor"], input=armored).check()
        self.write(KEYRING, keyring.stdout_bytes)
        self.write(SOURCES_FILE, SOURCES_ENTRY)
        self._repo_trusted = True

    def apt_install(self, *names, update=True):
        """Install platform packages with the real apt-get, without oxa_ctl."""
        if not self._repo_trusted:
            self.trust_repo()
        env = {"DEBIAN_FRONTEND": "noninteractive"}
        if update:
            self.run(["apt-get", "update"], env=env, timeout=300).check()
        return self.run(["apt-get", "install", "-y", "--no-install-recommends", *names],
                        env=env, timeout=600).check()

    # ----- PostgreSQL ---------------------------------------------------------

    def start_postgres(self):
        """Start the cluster 15/main from the sandbox's copy of the host's data."""
        pidfile = "/var/lib/postgresql/15/main/postmaster.pid"
        if os.path.exists(pidfile):
            with open(pidfile, encoding="ascii", errors="replace") as f:
                host_pid = f.readline().strip()
            if host_pid.isdigit() and os.path.exists(f"/proc/{host_pid}"):
                raise SandboxError("the host's PostgreSQL cluster 15/main is running; stop it "
                                   "(pg_ctlcluster 15 main stop) so sandboxes copy consistent data")
        self.run(["pg_ctlcluster", "--skip-systemctl-redirect", "15", "main", "start"],
                 timeout=120).check()

    def stop_postgres(self):
        self.run(["pg_ctlcluster", "--skip-systemctl-redirect", "15", "main", "stop"],
                 timeout=120).check()

    def psql(self, sql, database="postgres"):
        """Run SQL as the postgres account; returns unaligned tuples-only output."""
        return self.run(["su", "postgres", "-c",
                         "psql -XAt -d " + shlex.quote(database) + " -c " + shlex.quote(sql)],
                        timeout=60).check().stdout


def _holder_failure(proc, line, err_path, bound):
    """Why the holder PROC did not report ready: how it ended (or where it
    hangs), what it printed, and its own trace of the set-up steps it reached."""
    why = _not_ready(proc, line, err_path, bound)
    return why if not why.endswith("stderr: (empty)") else \
        why[:-len("(empty)")] + "(empty: it never reached its first step)"


def _not_ready(proc, line, err_path, bound):
    """How a helper process PROC that did not say it was ready ended (or
    where it hangs), what it printed instead, and its stderr (ERR_PATH)."""
    if proc.poll() is None:
        try:
            proc.wait(timeout=5)  # its stdout closed: it is on its way out
        except subprocess.TimeoutExpired:
            pass
    if proc.returncode is None:
        how = f"no answer within {bound} s; still running: {_process_tree(proc.pid)}"
    else:
        how = _ended(proc)
    with open(err_path, errors="replace") as f:
        trace = f.read().strip()
    return f"{how}; printed {line!r}; its stderr: " + (trace.replace("\n", " | ") or "(empty)")


def _ended(proc):
    rc = proc.returncode
    if rc >= 0:
        return f"exited with status {rc}"
    how = f"killed by {signal.Signals(-rc).name}"
    if -rc == signal.SIGKILL:
        how += f" (by another process or the OOM killer; MemAvailable {_mem_available()})"
    return how


def _process_tree(pid):
    """PID and its descendants: command, state and the kernel function each waits in."""
    shown = []

    def visit(p):
        try:
            with open(f"/proc/{p}/cmdline", "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
            with open(f"/proc/{p}/stat") as f:
                state = f.read().rpartition(")")[2].split()[0]
            with open(f"/proc/{p}/wchan") as f:
                wchan = f.read().strip() or "-"
            shown.append(f"[{p} {state} in {wchan}] {cmd}")
            for task in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{task}/children") as f:
                    for child in f.read().split():
                        visit(child)
        except OSError:
            pass

    visit(pid)
    return "; ".join(shown) or "(gone)"


def _mem_available():
    try:
        with open("/proc/meminfo") as f:
            for row in f:
                if row.startswith("MemAvailable:"):
                    return row.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown"


def _read_line(stream, timeout):
    """One line from a child's stdout, or "" once TIMEOUT passes or it closes."""
    deadline = time.monotonic() + timeout
    data = b""
    while not data.endswith(b"\n"):
        remaining = deadline - time.monotonic()
        if remaining <= 0 or not select.select([stream], [], [], remaining)[0]:
            break
        chunk = os.read(stream.fileno(), 1)
        if not chunk:
            break
        data += chunk
    return data.decode(errors="replace").strip()
