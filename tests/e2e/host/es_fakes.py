"""Sandbox helpers for the fake Elasticsearch node and its user tool.

Mixed into Sandbox; the node itself comes with the elasticsearch test package
(host/es_package.py), so nothing here exists in a sandbox before that package
is installed.
"""
import json
import time

from .es_package import ES_CONF, ES_PORT, ES_UNIT, ES_USERS_TOOL, ES_YML

ES_STATE = "/run/fake-es"
ES_KNOBS = f"{ES_STATE}/knobs.json"
ES_REQUESTS = f"{ES_STATE}/requests.log"
ES_USERS_CALLS = f"{ES_STATE}/users-calls.log"
ES_USERS_CMDLINES = f"{ES_STATE}/users-cmdline.log"
ES_CLUSTER_STATE = "/var/lib/elasticsearch/fake-cluster-settings.json"


class EsFakes:
    """Methods of Sandbox that drive and inspect the fake Elasticsearch."""

    def install_elasticsearch(self):
        """apt-get install elasticsearch from the sandbox's repository (not started)."""
        return self.apt_install("elasticsearch")

    def start_elasticsearch(self, timeout=15):
        """systemctl start elasticsearch, then wait until it listens on 9200."""
        self.run(["systemctl", "start", ES_UNIT]).check()
        self.wait_port(ES_PORT, timeout=timeout)

    # ----- knobs ----------------------------------------------------------------

    def es_knob(self, **settings):
        """Change how the node answers (read per request; see README: Fake Elasticsearch).

        es_knob(status="red") / open=True / version="8.12.0" / reject_user="oxa"
        es_knob(never_ready="refuse" or 503) / es_knob(slow_start=5)   (None clears a key)
        es_knob(override={"GET /_nodes": {"status": 403, "body": {...}, "delay": 20}})
        """
        current = self._json(ES_KNOBS, {})
        for key, value in settings.items():
            if value is None:
                current.pop(key, None)
            else:
                current[key] = value
        self.write(ES_KNOBS, json.dumps(current, indent=1))

    def clear_es_knobs(self):
        self.write(ES_KNOBS, "{}")

    # ----- what happened ----------------------------------------------------------

    def es_requests(self):
        """Requests the node saw, in order: {"method", "path", "user", "body", "status"}."""
        return self._json_lines(ES_REQUESTS)

    def clear_es_requests(self):
        self.write(ES_REQUESTS, "")

    def es_user_calls(self):
        """Calls of elasticsearch-users, each an argv list with password values as "***"."""
        return self._json_lines(ES_USERS_CALLS)

    def clear_es_user_calls(self):
        self.write(ES_USERS_CALLS, "")
        self.write(ES_USERS_CMDLINES, "")

    def es_user_cmdlines(self):
        """/proc/PID/cmdline of each elasticsearch-users run, unmasked: what any account saw."""
        return self._json_lines(ES_USERS_CMDLINES)

    def es_users(self):
        """{name: [roles]} of the file realm (/etc/elasticsearch/users and users_roles)."""
        users = {}
        if self.exists(f"{ES_CONF}/users"):
            for line in self.read(f"{ES_CONF}/users").splitlines():
                name, sep, _ = line.partition(":")
                if sep and name:
                    users[name] = []
        if self.exists(f"{ES_CONF}/users_roles"):
            for line in self.read(f"{ES_CONF}/users_roles").splitlines():
                role, sep, names = line.partition(":")
                for name in names.split(",") if sep else []:
                    if name in users:
                        users[name].append(role)
        return users

    def es_cluster_settings(self):
        """Cluster settings the node keeps: {"persistent": {flat key: text}, "transient": {...}}."""
        state = self._json(ES_CLUSTER_STATE, {})
        return {"persistent": state.get("persistent", {}),
                "transient": state.get("transient", {})}

    def es_yml(self):
        return self.read(ES_YML)

    def es_log(self):
        """What the node printed (start-up refusals among it)."""
        return self.service_log(ES_UNIT)

    # ----- acting on it -------------------------------------------------------

    def es_add_user(self, name, password, roles="superuser"):
        """Create a file-realm user with the package's own tool."""
        return self.run([ES_USERS_TOOL, "useradd", name, "-p", password, "-r", roles]).check()

    def es_request(self, method, path, body=None, user=None, password=None,
                   host="127.0.0.1", port=ES_PORT, timeout=10):
        """One HTTP request from inside the sandbox: (status, parsed JSON or text, headers).

        Status 0 when nothing answered (refused, closed without a reply).
        """
        argv = ["curl", "-sS", "-D", "/dev/stderr", "-o", "/dev/stdout", "--max-time",
                str(timeout), "-X", method, f"http://{host}:{port}{path}"]
        if user is not None:
            argv[1:1] = ["-u", f"{user}:{password or ''}"]
        if body is not None:
            data = body if isinstance(body, str) else json.dumps(body)
            argv += ["-H", "Content-Type: application/json", "--data-binary", data]
        result = self.run(argv, timeout=timeout + 10)
        if result.returncode != 0:
            return 0, result.stderr, {}
        head, _, _ = result.stderr.partition("\r\n\r\n")
        lines = head.split("\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.setdefault(name.strip().lower(), []).append(value.strip())
        try:
            document = json.loads(result.stdout) if result.stdout else None
        except ValueError:
            document = result.stdout
        return status, document, headers

    def wait_es_ready(self, user=None, password=None, timeout=30):
        """Until GET /_cluster/health answers 200."""
        deadline = time.monotonic() + timeout
        while True:
            status, document, _ = self.es_request("GET", "/_cluster/health", user=user,
                                                  password=password, timeout=5)
            if status == 200:
                return document
            if time.monotonic() > deadline:
                raise AssertionError(f"elasticsearch not ready within {timeout}s: {status} "
                                     f"{document}\n{self.es_log()}")
            time.sleep(0.2)

    # ----- internals ----------------------------------------------------------

    def _json(self, path, default):
        if not self.exists(path):
            return default
        text = self.read(path)
        return json.loads(text) if text.strip() else default

    def _json_lines(self, path):
        if not self.exists(path):
            return []
        return [json.loads(line) for line in self.read(path).splitlines() if line.strip()]

