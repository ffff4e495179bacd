"""A real S3 object store inside a sandbox host: one Ceph monitor, one OSD and
one RADOS gateway, which checks signatures, quotas and multipart rules as
object stores do.

Everything lives in the sandbox: its network namespace (the fixed ports 3300,
6789, 7480 and 7443 never meet another sandbox's), and one directory of its
own (configuration, keyring, data, run directory, logs, admin sockets), whose
writes land in the sandbox's state directory. Every Ceph program gets the
configuration with -c, never /etc/ceph. The daemons are the sandbox's
processes, so its end kills them at the latest; close() stops them earlier.

Test-side inspection (list, get, put, delete, multipart listing) uses s3cmd
inside the sandbox with a configuration file of its own, never ~/.s3cfg:
what the product wrote is read without the product.
"""
import os
import secrets
import shlex
import shutil
import signal
import string
import time
import uuid
from dataclasses import dataclass, replace

from .network import LINK_NAME, link
from .pki import issue_server_cert, self_signed_cert
from .sandbox import SETUP_TIMEOUT, SandboxError

STORE_DIR = "/var/lib/oxa-test-s3"
HTTP_PORT = 7480
HTTPS_PORT = 7443
# A second gateway, started on demand, whose certificate no trusted CA signed.
UNTRUSTED_PORT = 7444
REGION = "us-east-1"
# Names in the gateway's certificate: loopback, and the address the store's
# host has on the wire of a two-host scenario (network.link's default subnet).
TLS_NAMES = ("127.0.0.1", "localhost", "10.77.0.1")
TEST_CA_IN_SANDBOX = "/usr/local/share/ca-certificates/oxa-test-ca.crt"
LOG_TAIL = 15
FATAL_MARKS = ("failed to bind", "ERROR: failed initializing")
# The sandbox runs the host's programs: Debian's packages, see scripts/deps.sh.
PROGRAMS = ("ceph-authtool", "monmaptool", "ceph-mon", "ceph", "ceph-osd", "radosgw",
            "radosgw-admin", "s3cmd", "curl")


@dataclass(frozen=True)
class Credentials:
    access_key: str
    secret_key: str


@dataclass(frozen=True)
class Endpoint:
    """Where a client reaches the gateway: URL plus what s3cmd needs to speak to it."""
    url: str

    @property
    def https(self):
        return self.url.startswith("https://")

    @property
    def host_port(self):
        return self.url.split("://", 1)[1].rstrip("/")


def _keys():
    alphabet = string.ascii_uppercase + string.digits
    access = "OXA" + "".join(secrets.choice(alphabet) for _ in range(17))
    return Credentials(access, secrets.token_urlsafe(30)[:40])


def _conf(d, objectstore, tls):
    """ceph.conf with every path under D; see the module doc for the choices."""
    store = {
        "memstore": ["osd objectstore = memstore",
                     "memstore device bytes = 1073741824"],
        # memstore keeps objects in RAM and does not give it back after DELETE:
        # tests that store hundreds of MiB use a (sparse) block file instead.
        "bluestore": ["osd objectstore = bluestore",
                      f"bluestore block path = {d}/osd.$id/block.file",
                      "bluestore block create = true",
                      "bluestore block size = 4294967296"],
    }[objectstore]
    lines = [
        "[global]",
        f"fsid = {uuid.uuid4()}",
        "mon host = [v2:127.0.0.1:3300,v1:127.0.0.1:6789]",
        "public network = 127.0.0.0/8",
        "auth cluster required = none",
        "auth service required = none",
        "auth client required = none",
        f"keyring = {d}/keyring",
        f"run dir = {d}/run",
        f"admin socket = {d}/run/$cluster-$name.asok",
        f"pid file = {d}/run/$name.pid",
        f"log file = {d}/log/$name.log",
        f"mon cluster log file = {d}/log/cluster.log",
        # Tools otherwise wait long for an answer that will not come.
        "client mount timeout = 60",
        "rados mon op timeout = 60",
        "osd pool default size = 1",
        "osd pool default min size = 1",
        "osd pool default pg num = 8",
        "osd pool default pgp num = 8",
        "osd pool default pg autoscale mode = off",
        "osd crush chooseleaf type = 0",
        "mon allow pool size one = true",
        # Otherwise the monitor stops itself when the disk has under 5 % free.
        "mon data avail crit = 0",
        "[mon]",
        f"mon data = {d}/mon.$id",
        # The default (1 s) makes every map change wait: 11 s to start, not 1.
        "paxos propose interval = 0.01",
        "paxos min wait = 0.001",
        "[osd]",
        f"osd data = {d}/osd.$id",
        *store,
        "osd crush initial weight = 1",
        "[client]",
        f"rgw data = {d}/rgw.$id",
        # Without it the gateway loops on "get_initial_auth_request returned -13".
        "ms mon client mode = crc",
        # No metadata cache: a killed gateway's cache watch would make every
        # bucket change wait (10 s per try) until the OSD drops it; and a
        # quota set by radosgw-admin applies to the next request.
        "rgw cache enabled = false",
        # Quota changes apply to the next request, not minutes later.
        "rgw bucket quota ttl = 0",
        "rgw user quota bucket sync interval = 0",
        "rgw user quota sync interval = 0",
        "[client.rgw.a]",
        # Every address of the sandbox: loopback, and the wire of a second host.
        f"rgw frontends = beast endpoint=0.0.0.0:{HTTP_PORT} ssl_endpoint=0.0.0.0:{HTTPS_PORT} "
        f"ssl_certificate={tls['trusted'][0]} ssl_private_key={tls['trusted'][1]}",
        "[client.rgw.untrusted]",
        f"rgw frontends = beast ssl_endpoint=0.0.0.0:{UNTRUSTED_PORT} "
        f"ssl_certificate={tls['untrusted'][0]} ssl_private_key={tls['untrusted'][1]}",
    ]
    return "\n".join(lines) + "\n"


class S3Store:
    """One object store in sandbox SB. start() returns it ready for S3 requests
    with one user (self.credentials); close() stops the daemons."""

    def __init__(self, sb, objectstore="memstore", directory=STORE_DIR):
        self.sb = sb
        self.objectstore = objectstore
        self.dir = directory
        self.conf = f"{directory}/ceph.conf"
        self.user = "oxa-test"
        self.credentials = None
        self.http = Endpoint(f"http://127.0.0.1:{HTTP_PORT}")
        self.https = Endpoint(f"https://127.0.0.1:{HTTPS_PORT}")
        self.untrusted = Endpoint(f"https://127.0.0.1:{UNTRUSTED_PORT}")
        self.started_in = None  # seconds from the first daemon command to S3 answering
        self._untrusted_up = False
        self._quota_set = False

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    # ----- life cycle ---------------------------------------------------------

    def start(self):
        missing = [p for p in PROGRAMS if shutil.which(p) is None]
        if missing:
            raise SandboxError(f"object store: {', '.join(missing)} not installed: install "
                               "radosgw ceph-mon ceph-osd s3cmd curl (scripts/deps.sh)")
        t0 = time.monotonic()
        try:
            self._write_config()
            self._start_monitor()
            self._start_osd()
            self.start_gateway()
            self.credentials = self._create_user(self.user)
        except BaseException:
            self.close()
            raise
        self.started_in = time.monotonic() - t0
        return self

    def close(self):
        """Stop every daemon (SIGKILL: nothing of the store is kept) and wait
        until they are gone, so that their memory is back before the next store."""
        for name in ("client.rgw.untrusted", "client.rgw.a", "osd.0", "mon.a"):
            self._kill(name)

    def _write_config(self):
        d = self.dir
        for sub in ("run", "log", "mon.a", "osd.0", "rgw.rgw.a", "rgw.rgw.untrusted", "tmp"):
            self.sb.mkdir(f"{d}/{sub}", mode=0o700)
        tls = self._certificates()
        self.sb.write(self.conf, _conf(d, self.objectstore, tls))

    def _certificates(self):
        work = os.path.join(self.sb.state_dir, "s3-tls")
        made = {"trusted": issue_server_cert(self.sb.assets.pki, work, "rgw", list(TLS_NAMES)),
                "untrusted": self_signed_cert(work, "rgw-untrusted", list(TLS_NAMES))}
        placed = {}
        for kind, (cert, key) in made.items():
            inside = (f"{self.dir}/{os.path.basename(cert)}", f"{self.dir}/{os.path.basename(key)}")
            with open(cert, "rb") as c, open(key, "rb") as k:
                self.sb.write(inside[0], c.read())
                self.sb.write(inside[1], k.read(), mode=0o600)
            placed[kind] = inside
        return placed

    def _start_monitor(self):
        d, c = self.dir, self.conf
        fsid = self._conf_value("fsid")
        self._ceph_tool(["ceph-authtool", "-c", c, "--create-keyring", f"{d}/mon.keyring",
                         "--gen-key", "-n", "mon.", "--cap", "mon", "allow *"])
        self._ceph_tool(["monmaptool", "-c", c, "--create", "--fsid", fsid, "--addv", "a",
                         "[v2:127.0.0.1:3300,v1:127.0.0.1:6789]", f"{d}/monmap"])
        self._ceph_tool(["ceph-mon", "-c", c, "--mkfs", "-i", "a", "--monmap", f"{d}/monmap",
                         "--keyring", f"{d}/mon.keyring"])
        self._daemon("mon.a", ["ceph-mon", "-c", c, "-i", "a"])

    def _start_osd(self):
        c = self.conf
        osd_uuid = str(uuid.uuid4())
        self._ceph_tool(["ceph", "-c", c, "--connect-timeout", "60", "osd", "new", osd_uuid, "0"])
        self._ceph_tool(["ceph-osd", "-c", c, "-i", "0", "--mkfs", "--osd-uuid", osd_uuid])
        self._daemon("osd.0", ["ceph-osd", "-c", c, "-i", "0"])

    def start_gateway(self):
        """Start the gateway (again, after kill_gateway: on the same data) and
        wait until it answers S3 on HTTP and HTTPS."""
        self._daemon("client.rgw.a", ["radosgw", "-c", self.conf, "-n", "client.rgw.a"])
        self._wait_answers("client.rgw.a", self.http.url, HTTP_PORT)
        self._wait_answers("client.rgw.a", self.https.url, HTTPS_PORT)

    def kill_gateway(self, sig=signal.SIGKILL):
        """Kill the gateway (both frontends) as a crash would; start_gateway() brings it back."""
        self._kill("client.rgw.a", sig)

    def gateway_pid(self):
        """The gateway's pid in the sandbox's pid namespace, or None."""
        return self._pid("client.rgw.a")

    def untrusted_endpoint(self):
        """An HTTPS endpoint on the same data whose certificate is self-signed
        (a second gateway, started on first use)."""
        if not self._untrusted_up:
            self._daemon("client.rgw.untrusted",
                         ["radosgw", "-c", self.conf, "-n", "client.rgw.untrusted"])
            self._wait_answers("client.rgw.untrusted", self.untrusted.url, UNTRUSTED_PORT,
                               insecure=True)
            self._untrusted_up = True
        return self.untrusted

    # ----- daemons --------------------------------------------------------------

    def _conf_value(self, key):
        for line in self.sb.read(self.conf).splitlines():
            name, _, value = line.partition("=")
            if name.strip() == key:
                return value.strip()
        raise SandboxError(f"{key} missing from {self.conf}")

    def _ceph_tool(self, argv, timeout=SETUP_TIMEOUT):
        r = self.sb.run(argv, env={"CEPH_CONF": self.conf}, timeout=timeout)
        if r.returncode != 0:
            raise SandboxError(f"object store: {argv[0]} failed: {r!r}\n{self.log_tails()}")
        return r

    def _daemon(self, name, argv):
        """Start a daemon that forks into the background; its early output goes
        to log/NAME.out (the Ceph log has the rest)."""
        out = f"{self.dir}/log/{name}.out"
        command = " ".join(shlex.quote(a) for a in argv)
        r = self.sb.run(["bash", "-c", f"exec {command} </dev/null >>{shlex.quote(out)} 2>&1"],
                        env={"CEPH_CONF": self.conf}, timeout=SETUP_TIMEOUT)
        if r.returncode != 0:
            raise SandboxError(f"object store: {name} did not start (exit {r.returncode})\n"
                               + self.log_tails())
        self._wait(lambda: self._pid(name) is not None, f"{name} wrote no pid file")

    def _pid(self, name):
        """Pid of NAME if its pid file names a live process (not a zombie)."""
        path = f"{self.dir}/run/{name}.pid"
        if not self.sb.exists(path):
            return None
        text = self.sb.read(path).strip()
        if not text.isdigit():
            return None
        try:
            with open(self.sb.path(f"/proc/{text}/stat"), encoding="ascii") as f:
                return int(text) if f.read().rpartition(")")[2].split()[0] != "Z" else None
        except OSError:
            return None

    def _kill(self, name, sig=signal.SIGKILL):
        if self.sb.pid is None:
            return
        pid = self._pid(name)
        if pid is None:
            return
        self.sb.run(["kill", f"-{sig.value}", str(pid)])
        if sig == signal.SIGKILL:
            self._wait(lambda: self._pid(name) is None, f"{name} (pid {pid}) does not die")
            self.sb.remove(f"{self.dir}/run/{name}.pid")
        if name == "client.rgw.untrusted":
            self._untrusted_up = False

    def _wait(self, ready, what, timeout=SETUP_TIMEOUT):
        deadline = time.monotonic() + timeout
        while not ready():
            if time.monotonic() > deadline:
                raise SandboxError(f"object store: {what} within {timeout} s\n{self.log_tails()}")
            time.sleep(0.05)

    def _wait_answers(self, name, url, port, insecure=False):
        """Until URL answers 200 (the gateway forks before it listens)."""
        deadline = time.monotonic() + SETUP_TIMEOUT
        while True:
            fatal = self._fatal_line(name)
            if fatal:
                # It takes half a minute more to exit: no need to wait for that.
                raise SandboxError(f"object store: {name} cannot serve {url}: {fatal}\n"
                                   + self.log_tails())
            if self._pid(name) is None:
                raise SandboxError(f"object store: {name} ended before it answered on {url}\n"
                                   + self.log_tails())
            if port in self.sb.listening_ports() and \
                    self.curl_status(url, insecure=insecure, timeout=5) == "200":
                return
            if time.monotonic() > deadline:
                raise SandboxError(f"object store: {name} did not answer on {url} within "
                                   f"{SETUP_TIMEOUT} s\n{self.log_tails()}")
            time.sleep(0.05)

    def _fatal_line(self, name):
        """The gateway's own report that it gave up starting, if it wrote one."""
        log = f"{self.dir}/log/{name}.log"
        if not self.sb.exists(log):
            return None
        for line in self.sb.read(log).splitlines():
            if " -1 " in line and any(m in line for m in FATAL_MARKS):
                return line.split(" -1 ", 1)[1]
        return None

    def curl_status(self, url, insecure=False, timeout=30):
        """HTTP status of GET URL from inside the sandbox ("000" when it cannot connect
        or the certificate is refused), with the system's CA store."""
        r = self.sb.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                         "--max-time", str(timeout), *(["-k"] if insecure else []), url],
                        timeout=timeout + 30)
        return r.stdout.strip()

    def signed_status(self, path, credentials=None, endpoint=None, sb=None, timeout=30):
        """HTTP status of a SigV4-signed GET of PATH ("/BUCKET/KEY"), by curl
        in sandbox SB (the store's if None): a second client beside s3cmd."""
        creds = credentials or self.credentials
        url = (endpoint or self.http).url + path
        r = (sb or self.sb).run(
            ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", str(timeout),
             "--aws-sigv4", f"aws:amz:{REGION}:s3", "--user",
             f"{creds.access_key}:{creds.secret_key}",
             "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD", url], timeout=timeout + 30)
        return r.stdout.strip()

    def log_tails(self, lines=LOG_TAIL):
        """The last lines of every log of the store, for failure messages."""
        logs = f"{self.dir}/log"
        if self.sb.pid is None or not self.sb.exists(logs):
            return "(no logs)"
        shown = []
        for name in sorted(os.listdir(self.sb.path(logs))):
            text = self.sb.read(f"{logs}/{name}").rstrip("\n").splitlines()[-lines:]
            if text:
                shown.append(f"--- {logs}/{name} (last {len(text)} lines) ---")
                shown.extend(text)
        return "\n".join(shown) or "(logs empty)"

    def rss_kib(self):
        """Resident memory of the store's daemons now, KiB per daemon name."""
        found = {}
        for name in ("mon.a", "osd.0", "client.rgw.a", "client.rgw.untrusted"):
            pid = self._pid(name)
            if pid is None:
                continue
            with open(self.sb.path(f"/proc/{pid}/status"), encoding="ascii") as f:
                for row in f:
                    if row.startswith("VmRSS:"):
                        found[name] = int(row.split()[1])
        return found

    # ----- users and quotas -----------------------------------------------------

    def admin(self, *args):
        """radosgw-admin ARGS against this store; its stdout."""
        return self._ceph_tool(["radosgw-admin", "-c", self.conf, *args]).stdout

    def _create_user(self, uid):
        keys = _keys()
        self.admin("user", "create", f"--uid={uid}", f"--display-name=OXA test {uid}",
                   f"--access-key={keys.access_key}", f"--secret-key={keys.secret_key}")
        return keys

    def create_user(self, uid):
        """Another user of the store, with its own generated keys."""
        return self._create_user(uid)

    def wrong_secret(self, credentials=None):
        """The access key of CREDENTIALS (the store's user) with a secret it does not have."""
        good = credentials or self.credentials
        return replace(good, secret_key=secrets.token_urlsafe(30)[:40])

    def fill(self, max_bytes=1):
        """Make the store full for its user: any upload larger than MAX_BYTES
        (in all) gets 403 QuotaExceeded. reset_quota() undoes it."""
        self.admin("quota", "set", "--quota-scope=user", f"--uid={self.user}",
                   f"--max-size={max_bytes}")
        self.admin("quota", "enable", "--quota-scope=user", f"--uid={self.user}")
        self._quota_set = True

    def reset_quota(self):
        self._quota_set = False
        self.admin("quota", "disable", "--quota-scope=user", f"--uid={self.user}")
        self.admin("quota", "set", "--quota-scope=user", f"--uid={self.user}", "--max-size=-1")

    def recover(self):
        """Undo the faults a test may have left: the gateway back up, no quota."""
        if self.gateway_pid() is None:
            self.start_gateway()
        if self._quota_set:
            self.reset_quota()

    # ----- the product's view of credentials ------------------------------------

    def env(self, credentials=None, endpoint=None, region=REGION):
        """The AWS environment variables for a command that talks to this store."""
        creds = credentials or self.credentials
        return {"AWS_ACCESS_KEY_ID": creds.access_key,
                "AWS_SECRET_ACCESS_KEY": creds.secret_key,
                "AWS_ENDPOINT_URL": (endpoint or self.http).url,
                "AWS_REGION": region}

    def write_aws_files(self, sb=None, user=None, credentials=None, endpoint=None,
                        profile="default", region=REGION, path_style=True, mode=0o600,
                        config_mode=0o600):
        """Write ~/.aws/credentials and ~/.aws/config of USER (root if None) in
        sandbox SB (the store's if None) for this store; returns their paths.
        MODE is the credentials file's (0o644 for the group/others warning)."""
        sb = sb or self.sb
        creds = credentials or self.credentials
        home, owner = "/root", None
        if user is not None:
            account = sb._passwd(user)
            home, owner = account.pw_dir, f"{user}:"
        section = "default" if profile == "default" else f"profile {profile}"
        credentials_text = (f"[{profile}]\naws_access_key_id = {creds.access_key}\n"
                            f"aws_secret_access_key = {creds.secret_key}\n")
        config_text = (f"[{section}]\nregion = {region}\n"
                       f"endpoint_url = {(endpoint or self.http).url}\n")
        if path_style:
            config_text += "s3 =\n    addressing_style = path\n"
        sb.mkdir(f"{home}/.aws", mode=0o700)
        if owner:
            os.chown(sb.path(f"{home}/.aws"), account.pw_uid, account.pw_gid)
        paths = (f"{home}/.aws/credentials", f"{home}/.aws/config")
        sb.write(paths[0], credentials_text, mode=mode, owner=owner)
        sb.write(paths[1], config_text, mode=config_mode, owner=owner)
        return paths

    # ----- a second host ----------------------------------------------------------

    def link(self, other, subnet="10.77.0", name=LINK_NAME):
        """Join sandbox OTHER to the store's sandbox by a private wire; returns
        (http, https) endpoints OTHER reaches the store at. The HTTPS
        certificate holds the default subnet's address only."""
        addr_store, _ = link(self.sb, other, subnet=subnet, name=name)
        return (Endpoint(f"http://{addr_store}:{HTTP_PORT}"),
                Endpoint(f"https://{addr_store}:{HTTPS_PORT}"))

    # ----- test-side inspection (s3cmd, not the product) ---------------------------

    def _s3cmd_config(self, credentials, endpoint):
        """An s3cmd configuration file for CREDENTIALS at ENDPOINT, in the store's directory."""
        name = f"{self.dir}/tmp/s3cfg-{credentials.access_key}-{endpoint.host_port}"
        name = name.replace(":", "_")
        lines = ["[default]",
                 f"access_key = {credentials.access_key}",
                 f"secret_key = {credentials.secret_key}",
                 f"host_base = {endpoint.host_port}",
                 f"host_bucket = {endpoint.host_port}",
                 f"use_https = {endpoint.https}",
                 "check_ssl_certificate = True",
                 "check_ssl_hostname = True",
                 f"ca_certs_file = {TEST_CA_IN_SANDBOX if endpoint.https else ''}",
                 "signature_v2 = False",
                 f"bucket_location = {REGION}",
                 "socket_timeout = 60",
                 "progress_meter = False"]
        self.sb.write(name, "\n".join(lines) + "\n", mode=0o600)
        return name

    def s3cmd(self, *args, credentials=None, endpoint=None, timeout=SETUP_TIMEOUT):
        """Run s3cmd ARGS against the store; the Result (not checked)."""
        cfg = self._s3cmd_config(credentials or self.credentials, endpoint or self.http)
        return self.sb.run(["s3cmd", "-c", cfg, "--no-mime-magic", "--no-preserve", *args],
                           timeout=timeout)

    def _checked(self, *args, **kwargs):
        r = self.s3cmd(*args, **kwargs)
        if r.returncode != 0:
            raise SandboxError(f"object store: s3cmd {' '.join(args)} failed: {r!r}")
        return r

    def create_bucket(self, name):
        self._checked("mb", f"s3://{name}")
        return name

    def remove_bucket(self, name):
        """Remove bucket NAME with its objects and unfinished uploads (no error if missing)."""
        for upload_key, upload_id in self.multipart_uploads(name, missing_ok=True):
            self.s3cmd("abortmp", f"s3://{name}/{upload_key}", upload_id)
        r = self.s3cmd("rb", "--recursive", "--force", f"s3://{name}")
        if r.returncode != 0 and "NoSuchBucket" not in r.stderr:
            raise SandboxError(f"object store: cannot remove bucket {name}: {r!r}")

    def bucket_exists(self, name):
        return self.s3cmd("info", f"s3://{name}").returncode == 0

    def list_objects(self, bucket, prefix="", recursive=True):
        """{key: size} of the objects under PREFIX; with recursive=False only
        those directly in it (what a rotation may touch)."""
        args = ["ls", *(["--recursive"] if recursive else []), f"s3://{bucket}/{prefix}"]
        found = {}
        for line in self._checked(*args).stdout.splitlines():
            fields = line.split(None, 3)
            if len(fields) == 4 and fields[3].startswith(f"s3://{bucket}/"):
                if fields[2] == "DIR":
                    continue
                found[fields[3][len(f"s3://{bucket}/"):]] = int(fields[2])
            elif len(fields) == 2 and fields[0] == "DIR":
                continue
        return found

    def get_object(self, bucket, key):
        """The object's bytes."""
        local = f"{self.dir}/tmp/get-{uuid.uuid4().hex}"
        try:
            self._checked("get", "--force", f"s3://{bucket}/{key}", local)
            return self.sb.read_bytes(local)
        finally:
            self.sb.remove(local)

    def put_object(self, bucket, key, data=b""):
        """Store DATA as KEY (one PUT), e.g. a fake old archive for rotation."""
        local = f"{self.dir}/tmp/put-{uuid.uuid4().hex}"
        self.sb.write(local, data, mode=0o600)
        try:
            self._checked("put", "--disable-multipart", local, f"s3://{bucket}/{key}")
        finally:
            self.sb.remove(local)

    def delete_object(self, bucket, key):
        self._checked("del", f"s3://{bucket}/{key}")

    def multipart_uploads(self, bucket, missing_ok=False):
        """[(key, upload id)] of the bucket's unfinished multipart uploads."""
        r = self.s3cmd("multipart", f"s3://{bucket}")
        if r.returncode != 0:
            if missing_ok and "NoSuchBucket" in r.stderr:
                return []
            raise SandboxError(f"object store: listing uploads of {bucket} failed: {r!r}")
        found = []
        for line in r.stdout.splitlines():
            fields = line.split("\t")
            if len(fields) == 3 and fields[1].startswith(f"s3://{bucket}/"):
                found.append((fields[1][len(f"s3://{bucket}/"):], fields[2]))
        return found

    def start_multipart_upload(self, bucket, key, part_bytes=5 * 1024 * 1024 + 1):
        """Leave an unfinished upload of KEY (one part sent, never completed):
        what a crashed client leaves; for tests of the listing itself."""
        local = f"{self.dir}/tmp/part-{uuid.uuid4().hex}"
        self.sb.write(local, b"p" * part_bytes, mode=0o600)
        cfg = self._s3cmd_config(self.credentials, self.http)
        try:
            # s3cmd would complete the upload: kill it once the first part is in.
            proc = self.sb.spawn(["s3cmd", "-c", cfg, "--no-mime-magic", "--no-preserve",
                                  "--multipart-chunk-size-mb=5", "--limit-rate=1m", "put", local,
                                  f"s3://{bucket}/{key}"])
            self._wait(lambda: self.multipart_uploads(bucket), "no multipart upload appeared",
                       timeout=60)
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate(timeout=30)
        finally:
            self.sb.remove(local)


def unique_bucket(label):
    """A bucket name of its own for LABEL (e.g. a test's name): 3 to 63
    lowercase letters, digits and hyphens, never reused."""
    cleaned = "".join(c if c.isalnum() else "-" for c in label.lower()).strip("-")
    cleaned = "-".join(p for p in cleaned.split("-") if p)[:40].strip("-") or "b"
    return f"t-{cleaned}-{secrets.token_hex(4)}"
