#!/usr/bin/python3 -IS
"""Stand-in for an Elasticsearch 8 node and its elasticsearch-users tool.

The elasticsearch test package installs this file twice; the name it runs
under decides what it is:
  /usr/share/elasticsearch/bin/systemd-entrypoint   the node (elasticsearch.service)
  /usr/share/elasticsearch/bin/elasticsearch-users  the file-realm user tool

The node reads /etc/elasticsearch/elasticsearch.yml at start, refuses to
start on what a real node refuses (unparsable or duplicate settings,
cluster.initial_master_nodes with single-node discovery, a non-boolean switch,
a bad jvm.options line, an address it cannot bind), binds http.host /
network.host : http.port, and answers the REST calls oxa_ctl makes with real
Elasticsearch shapes, HTTP Basic authentication checked against the users
file the tool writes. With xpack.security.http.ssl enabled it speaks TLS only,
so plain HTTP gets the connection closed, as a real node does.

State under /run/fake-es:
  knobs.json       read per request (see tests/e2e/README.md)
  requests.log     one JSON object per request: method, path, user, body, status
  users-calls.log  one JSON argv list per tool call, password values masked
  users-cmdline.log  one JSON list per tool call: its /proc/self/cmdline as
                   every local account can read it, unmasked
Persistent cluster settings live in /var/lib/elasticsearch, like a node's data.
"""
import base64
import fnmatch
import hashlib
import json
import os
import re
import secrets
import socket
import socketserver
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

VERSION = "8.11.3"  # the package build puts its own version here
CONF = "/etc/elasticsearch"
YML = f"{CONF}/elasticsearch.yml"
JVM_OPTIONS = f"{CONF}/jvm.options"
USERS = f"{CONF}/users"
USERS_ROLES = f"{CONF}/users_roles"
DATA = "/var/lib/elasticsearch"
CLUSTER_STATE = f"{DATA}/fake-cluster-settings.json"
STATE = "/run/fake-es"
KNOBS = f"{STATE}/knobs.json"
REQUESTS_LOG = f"{STATE}/requests.log"
USERS_CALLS_LOG = f"{STATE}/users-calls.log"
USERS_CMDLINE_LOG = f"{STATE}/users-cmdline.log"

MASK = "***"
RESERVED_USERS = ("elastic", "kibana", "kibana_system", "logstash_system", "beats_system",
                  "apm_system", "remote_monitoring_user")
BUILTIN_ROLES = ("superuser", "viewer", "editor", "kibana_admin", "kibana_system",
                 "monitoring_user", "remote_monitoring_agent", "ingest_admin", "machine_learning_admin",
                 "transform_admin", "watcher_admin", "snapshot_user")
MIN_PASSWORD = 6
PBKDF2_ROUNDS = 10000

# Exit codes of the Elasticsearch command-line tools.
USAGE, DATA_ERROR, NO_USER, CODE_ERROR, CONFIG = 64, 65, 67, 70, 78

# Dynamic cluster settings this node accepts on PUT /_cluster/settings, with defaults.
CLUSTER_DEFAULTS = {
    "action.destructive_requires_name": "true",
    "cluster.max_shards_per_node": "1000",
    "cluster.max_shards_per_node.frozen": "3000",
    "cluster.routing.allocation.disk.threshold_enabled": "true",
    "cluster.routing.allocation.enable": "all",
    "indices.recovery.max_bytes_per_sec": "40mb",
}
INTEGER_SETTINGS = {"cluster.max_shards_per_node": 1, "cluster.max_shards_per_node.frozen": 1}


def append_line(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, (text + "\n").encode())
    finally:
        os.close(fd)


def read_json(path, default):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return default


def write_atomically(path, text, mode=0o660):
    tmp = f"{path}.tmp{os.getpid()}"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(tmp, mode)
    os.replace(tmp, path)


# ----- elasticsearch.yml ------------------------------------------------------

class SettingsError(Exception):
    pass


def _strip_comment(line):
    """LINE without a trailing "# comment" (a # at the start or after a blank, outside quotes)."""
    quote = None
    for i, ch in enumerate(line):
        if quote:
            if ch == quote and not (quote == '"' and line[i - 1] == "\\"):
                quote = None
        elif ch in "\"'" and (i == 0 or line[i - 1] in " \t:[,"):
            quote = ch
        elif ch == "#" and (i == 0 or line[i - 1] in " \t"):
            return line[:i].rstrip()
    return line.rstrip()


def _unquote(text, lineno):
    if len(text) >= 2 and text[0] == text[-1] == "'":
        return text[1:-1].replace("''", "'")
    if len(text) >= 2 and text[0] == text[-1] == '"':
        out, i, body = [], 0, text[1:-1]
        escapes = {"n": "\n", "t": "\t", "\\": "\\", '"': '"', "/": "/", "0": "\0"}
        while i < len(body):
            ch = body[i]
            if ch == "\\" and i + 1 < len(body):
                nxt = body[i + 1]
                if nxt in escapes:
                    out.append(escapes[nxt])
                    i += 2
                    continue
                if nxt in "xu":
                    width = 2 if nxt == "x" else 4
                    out.append(chr(int(body[i + 2:i + 2 + width], 16)))
                    i += 2 + width
                    continue
                raise SettingsError(f"found unknown escape character at line {lineno}")
            out.append(ch)
            i += 1
        return "".join(out)
    if text[:1] in "\"'":
        raise SettingsError(f"unterminated quoted scalar at line {lineno}")
    return text


def _scalar(text, lineno):
    """A YAML value as a node sees it: strings (also for numbers and booleans), lists, None."""
    text = text.strip()
    if text in ("", "~", "null"):
        return None
    if text.startswith("["):
        if not text.endswith("]"):
            raise SettingsError(f"unterminated flow sequence at line {lineno}")
        inner = text[1:-1].strip()
        items = re.findall(r'"(?:[^"\\]|\\.)*"|\'(?:[^\']|\'\')*\'|[^,]+', inner) if inner else []
        return [_unquote(item.strip(), lineno) for item in items if item.strip()]
    if text.startswith("{"):
        raise SettingsError(f"flow mappings are not supported by this test node (line {lineno})")
    return _unquote(text, lineno)


def parse_settings(text):
    """Flat settings {dotted.key: value} of an elasticsearch.yml, as a node reads them."""
    flat = {}
    stack = []  # (indent, dotted prefix) of open sections
    pending_list = None  # (indent, key) of a key whose value is a block sequence
    for lineno, raw in enumerate(text.splitlines(), 1):
        line = _strip_comment(raw)
        if not line.strip():
            continue
        indent = len(line) - len(line.lstrip(" "))
        if line[indent:indent + 1] == "\t":
            raise SettingsError(f"found character '\\t' that cannot start any token "
                                f"(line {lineno})")
        body = line.strip()
        if body.startswith("- ") or body == "-":
            if pending_list is None:
                raise SettingsError(f"unexpected sequence entry at line {lineno}")
            key = pending_list[1]
            flat.setdefault(key, [])
            if not isinstance(flat[key], list):
                raise SettingsError(f"unexpected sequence entry at line {lineno}")
            flat[key].append(_scalar(body[1:], lineno) or "")
            continue
        pending_list = None
        while stack and stack[-1][0] >= indent:
            stack.pop()
        if indent and not stack:
            raise SettingsError(f"bad indentation of a mapping entry at line {lineno}")
        match = re.match(r'^("[^"]*"|\'[^\']*\'|[^:]+?)\s*:(?:\s+(.*)|$)', body)
        if not match:
            raise SettingsError(f"could not find expected ':' at line {lineno}")
        name = match.group(1).strip("\"'")
        key = f"{stack[-1][1]}.{name}" if stack else name
        value = match.group(2)
        if value is None or not value.strip():
            stack.append((indent, key))
            pending_list = (indent, key)
            continue
        if key in flat:
            raise SettingsError(
                f"duplicate settings key [{key}] found at line number [{lineno}], column number "
                f"[{indent + len(name) + 2}], previous value [{flat[key]}], current value "
                f"[{_scalar(value, lineno)}]")
        flat[key] = _scalar(value, lineno)
    # A section header with nothing below it is an empty (null) setting.
    return {k: v for k, v in flat.items() if v is not None and v != []}


def structured(flat):
    """Nested form of flat settings, the way a node renders them (dotted leaf when a key is both)."""
    out = {}
    for key in sorted(flat):
        _insert(out, "", key, flat[key])
    return out


def _insert(node, prefix, key, value):
    head, dot, rest = key.partition(".")
    if not dot:
        inner = node.get(prefix + key)
        if isinstance(inner, dict):
            for k, v in inner.items():
                node[f"{prefix}{key}.{k}"] = v
        node[prefix + key] = value
        return
    existing = node.get(prefix + head)
    if existing is None:
        child = {}
        _insert(child, "", rest, value)
        node[prefix + head] = child
    elif isinstance(existing, dict):
        _insert(existing, "", rest, value)
    else:
        _insert(node, f"{prefix}{head}.", rest, value)


def check_settings(flat):
    """Why a real node would refuse to start with these settings, or None."""
    for key, value in flat.items():
        if key.endswith(".enabled") and value not in ("true", "false"):
            return (f"Failed to parse value [{value}] as only [true] or [false] are allowed. "
                    f"(setting [{key}])")
    if flat.get("discovery.type") == "single-node" and "cluster.initial_master_nodes" in flat:
        return ("setting [cluster.initial_master_nodes] is not allowed when [discovery.type] "
                "is set to [single-node]")
    port = flat.get("http.port", "9200")
    if not re.fullmatch(r"\d+(-\d+)?", str(port)):
        return f"Failed to parse value [{port}] for setting [http.port]"
    return None


def check_jvm_options(path=JVM_OPTIONS):
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError as e:
        return f"could not read {path}: {e.strerror}"
    bad = [(n, line) for n, line in enumerate(lines, 1)
           if line.strip() and not line.startswith("#")
           and not re.match(r"^(\d+(-\d*)?:)?-\S", line)]
    if bad:
        details = "; ".join(f"[{n}]: [{line}]" for n, line in bad)
        return f"encountered [{len(bad)}] error parsing [{path}]: {details}"
    return None


def truthy(flat, key, default):
    return flat.get(key, default) == "true"


def bind_addresses(flat, layer="http"):
    """Where LAYER (http or transport) listens: LAYER.host, else network.host, else loopback."""
    host = flat.get(f"{layer}.host", flat.get("network.host", "_local_"))
    hosts = host if isinstance(host, list) else [host]
    out = []
    for h in hosts:
        if h in ("_local_", "localhost"):
            out += [("127.0.0.1", socket.AF_INET), ("::1", socket.AF_INET6)]
        elif h in ("0.0.0.0", "0", "_site_", "_global_"):
            out.append(("0.0.0.0", socket.AF_INET))
        elif h == "::":
            out.append(("::", socket.AF_INET6))
        else:
            out.append((h.strip("[]"), socket.AF_INET6 if ":" in h else socket.AF_INET))
    return out


# ----- users file -------------------------------------------------------------

def hash_password(password):
    salt = secrets.token_bytes(32)
    digest = hashlib.pbkdf2_hmac("sha512", password.encode(), salt, PBKDF2_ROUNDS, 32)
    return (f"{{PBKDF2}}{PBKDF2_ROUNDS}${base64.b64encode(salt).decode()}$"
            f"{base64.b64encode(digest).decode()}")


def verify_password(stored, password):
    match = re.fullmatch(r"\{PBKDF2\}(\d+)\$([^$]+)\$([^$]+)", stored)
    if not match:
        return False
    rounds, salt, digest = int(match.group(1)), base64.b64decode(match.group(2)), \
        base64.b64decode(match.group(3))
    got = hashlib.pbkdf2_hmac("sha512", password.encode(), salt, rounds, len(digest))
    return secrets.compare_digest(got, digest)


def read_users():
    """({name: hash}, {name: [roles]}) of the file realm."""
    users, roles = {}, {}
    try:
        with open(USERS, encoding="utf-8") as f:
            for line in f:
                name, sep, stored = line.rstrip("\n").partition(":")
                if sep and name and not name.startswith("#"):
                    users[name] = stored
    except FileNotFoundError:
        pass
    try:
        with open(USERS_ROLES, encoding="utf-8") as f:
            for line in f:
                role, sep, names = line.rstrip("\n").partition(":")
                if sep and role and not role.startswith("#"):
                    for name in filter(None, (n.strip() for n in names.split(","))):
                        roles.setdefault(name, []).append(role)
    except FileNotFoundError:
        pass
    return users, roles


def write_users(users, roles):
    write_atomically(USERS, "".join(f"{n}:{h}\n" for n, h in sorted(users.items())))
    by_role = {}
    for name, names_roles in roles.items():
        if name in users:
            for role in names_roles:
                by_role.setdefault(role, []).append(name)
    write_atomically(USERS_ROLES, "".join(f"{r}:{','.join(sorted(ns))}\n"
                                          for r, ns in sorted(by_role.items())))


# ----- elasticsearch-users ----------------------------------------------------

class UserError(Exception):
    def __init__(self, code, text):
        super().__init__(text)
        self.code = code


def masked(argv):
    out, hide = [], False
    for arg in argv:
        if hide:
            out.append(MASK)
            hide = False
        elif arg in ("-p", "--password"):
            out.append(arg)
            hide = True
        elif arg.startswith("--password="):
            out.append("--password=" + MASK)
        elif arg.startswith("-p") and len(arg) > 2:
            out.append("-p" + MASK)
        else:
            out.append(arg)
    return out


def parse_tool_args(args, value_options):
    """Positional words and {option: value} in jopt-simple's forms (-p X, -pX, --password=X)."""
    words, values, i = [], {}, 0
    while i < len(args):
        arg = args[i]
        matched = False
        for short, long in value_options:
            if arg in (short, long):
                if i + 1 >= len(args):
                    raise UserError(USAGE, f"Option {short[1:]}/{long[2:]} requires an argument")
                values[short] = args[i + 1]
                i += 2
                matched = True
            elif arg.startswith(long + "="):
                values[short] = arg[len(long) + 1:]
                i += 1
                matched = True
            elif arg.startswith(short) and len(arg) > 2 and not arg.startswith("--"):
                values[short] = arg[2:]
                i += 1
                matched = True
            if matched:
                break
        if matched:
            continue
        if arg.startswith("-") and arg not in ("-s", "--silent", "-v", "--verbose"):
            raise UserError(USAGE, f"{arg.lstrip('-')} is not a recognized option")
        if not arg.startswith("-"):
            words.append(arg)
        i += 1
    return words, values


def read_new_password():
    sys.stdout.write("Enter new password: ")
    sys.stdout.flush()
    first = sys.stdin.readline().rstrip("\n")
    sys.stdout.write("\nRetype new password: ")
    sys.stdout.flush()
    second = sys.stdin.readline().rstrip("\n")
    sys.stdout.write("\n")
    if first != second:
        raise UserError(DATA_ERROR, "Password mismatch")
    return first


def checked_password(password):
    if len(password) < MIN_PASSWORD:
        raise UserError(DATA_ERROR, f"Invalid password - passwords must be at least "
                                    f"[{MIN_PASSWORD}] characters long")
    return password


def checked_username(name):
    if name in RESERVED_USERS:
        raise UserError(DATA_ERROR, f"Invalid username [{name}]... Username [{name}] is "
                                    "reserved and may not be used.")
    if not (1 <= len(name) <= 507) or name != name.strip() or \
            not all(0x20 <= ord(c) < 0x7f for c in name) or ":" in name:
        raise UserError(DATA_ERROR, f"Invalid username [{name}]... Valid usernames must be at "
                                    "least 1 and no more than 507 characters. They can contain "
                                    "alphanumeric characters (a-z, A-Z, 0-9), spaces, "
                                    "punctuation, and printable symbols in the Basic Latin "
                                    "(ASCII) block. Leading or trailing whitespace is not "
                                    "allowed.")
    return name


def one_username(words):
    if not words:
        raise UserError(USAGE, "Missing username argument")
    if len(words) > 1:
        raise UserError(USAGE, "Expected a single username argument, found extra: "
                               f"{words[1:]}")
    return words[0]


def users_tool(argv):
    append_line(USERS_CALLS_LOG, json.dumps(["elasticsearch-users"] + masked(argv)))
    with open("/proc/self/cmdline", "rb") as f:
        cmdline = [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
    append_line(USERS_CMDLINE_LOG, json.dumps(cmdline))
    if not argv or argv[0] in ("-h", "--help"):
        sys.stdout.write("Manages elasticsearch file users\n\nCommands\n--------\n"
                         "useradd - Adds a file user\nuserdel - Deletes a file based user\n"
                         "passwd - Changes the password of an existing file based user\n"
                         "roles - Edit roles of an existing user\nlist - List existing file "
                         "based users and their corresponding roles\n")
        return 0 if argv else USAGE
    command, rest = argv[0], argv[1:]
    try:
        users, roles = read_users()
        if command == "useradd":
            words, opts = parse_tool_args(rest, [("-p", "--password"), ("-r", "--roles")])
            name = checked_username(one_username(words))
            if name in users:
                raise UserError(CODE_ERROR, f"User [{name}] already exists")
            password = checked_password(opts["-p"] if "-p" in opts else read_new_password())
            wanted = [r.strip() for r in opts.get("-r", "").split(",") if r.strip()]
            unknown = [r for r in wanted if r not in BUILTIN_ROLES and r not in known_roles()]
            if unknown:
                sys.stderr.write(f"Warning: The following roles [{','.join(unknown)}] are not "
                                 f"in the [{CONF}/roles.yml] file. Make sure the names are "
                                 "correct. If the names are correct and the roles were created "
                                 "using the API please disregard this message. Nonetheless the "
                                 "user will still be associated with all specified roles\n")
            users[name] = hash_password(password)
            roles[name] = wanted
            write_users(users, roles)
        elif command == "passwd":
            words, opts = parse_tool_args(rest, [("-p", "--password")])
            name = one_username(words)
            if name not in users:
                raise UserError(NO_USER, f"User [{name}] doesn't exist")
            password = checked_password(opts["-p"] if "-p" in opts else read_new_password())
            users[name] = hash_password(password)
            write_users(users, roles)
        elif command == "userdel":
            words, _ = parse_tool_args(rest, [])
            name = one_username(words)
            if name not in users:
                raise UserError(NO_USER, f"User [{name}] doesn't exist")
            del users[name]
            roles.pop(name, None)
            write_users(users, roles)
        elif command == "list":
            words, _ = parse_tool_args(rest, [])
            names = words or sorted(users)
            for name in names:
                if name not in users:
                    raise UserError(NO_USER, f"User [{name}] doesn't exist")
                sys.stdout.write(f"{name:<15}: {','.join(roles.get(name, [])) or '-'}\n")
            if not names:
                sys.stdout.write("No users found\n")
        else:
            raise UserError(USAGE, f"Unknown command [{command}]")
    except UserError as e:
        sys.stderr.write(f"\nERROR: {e}, with exit code {e.code}\n")
        return e.code
    except OSError as e:
        sys.stderr.write(f"\nERROR: {e.filename}: {e.strerror}, with exit code {CONFIG}\n")
        return CONFIG
    return 0


def known_roles():
    try:
        with open(f"{CONF}/roles.yml", encoding="utf-8") as f:
            return {m.group(1) for m in re.finditer(r"(?m)^([A-Za-z0-9_.-]+)\s*:", f.read())}
    except OSError:
        return set()


# ----- the node -----------------------------------------------------------------

def knobs():
    return read_json(KNOBS, {})


def node_id():
    seed = f"{socket.gethostname()}:{DATA}".encode()
    return base64.urlsafe_b64encode(hashlib.sha256(seed).digest())[:22].decode()


def cluster_state():
    state = read_json(CLUSTER_STATE, {})
    return {"persistent": state.get("persistent", {}), "transient": state.get("transient", {})}


def error_document(status, kind, reason, extra=None):
    cause = {"type": kind, "reason": reason}
    cause.update(extra or {})
    return {"error": {"root_cause": [dict(cause)], **cause}, "status": status}


AUTH_HEADERS = ['Basic realm="security", charset="UTF-8"', 'Bearer realm="security"', "ApiKey"]


def filter_document(document, filter_path):
    """The reply reduced to FILTER_PATH ("a.*.b,**.c"), as ?filter_path= does."""
    patterns = [p.split(".") for p in filter_path.split(",") if p and not p.startswith("-")]
    if not patterns:
        return document
    kept, found = _filter(document, patterns)
    return kept if found else {}


def _filter(value, patterns):
    if any(not p for p in patterns):
        return value, True
    if isinstance(value, dict):
        out = {}
        for key, child in value.items():
            nxt = []
            for p in patterns:
                if p[0] == "**":
                    nxt.append(p)
                    if len(p) > 1 and fnmatch.fnmatchcase(key, p[1]):
                        nxt.append(p[2:])
                elif fnmatch.fnmatchcase(key, p[0]):
                    nxt.append(p[1:])
            if nxt:
                kept, found = _filter(child, nxt)
                if found:
                    out[key] = kept
        return out, bool(out)
    if isinstance(value, list):
        kept = [k for k, found in (_filter(v, patterns) for v in value) if found]
        return kept, bool(kept)
    return value, False


def flatten(value, prefix=""):
    if isinstance(value, dict):
        out = {}
        for key, child in value.items():
            out.update(flatten(child, f"{prefix}{key}."))
        return out
    return {prefix[:-1]: value}


class Node:
    def __init__(self, settings):
        self.settings = settings
        self.security = truthy(settings, "xpack.security.enabled", "true")
        self.tls = truthy(settings, "xpack.security.http.ssl.enabled", "false")
        self.lock = threading.Lock()

    def node_settings(self):
        flat = {"cluster.name": "elasticsearch", "node.name": socket.gethostname(),
                "path.home": "/usr/share/elasticsearch", "client.type": "node"}
        flat.update(self.settings)
        return structured(flat)

    def cluster_name(self):
        return self.settings.get("cluster.name", "elasticsearch")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    node = None  # set in serve()

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.handle_request()

    def do_PUT(self):
        self.handle_request()

    def do_POST(self):
        self.handle_request()

    def do_DELETE(self):
        self.handle_request()

    def do_HEAD(self):
        self.handle_request()

    def handle_request(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        node, knob = self.node, knobs()
        if node.tls:
            # An https-only node drops plain HTTP without an answer.
            self.log_request_entry(None, raw, 0)
            self.close_connection = True
            return
        url = urllib.parse.urlsplit(self.path)
        route = f"{self.command} {url.path}"
        if isinstance(knob.get("never_ready"), int):
            # Still starting: the node answers before its cluster (and security) is up.
            user, status, headers = None, int(knob["never_ready"]), {}
            document = error_document(status, "master_not_discovered_exception", None)
        else:
            user, status, document, headers = self.authenticate(knob)
        if status is None:
            override = knob.get("override", {}).get(route)
            if override:
                time.sleep(float(override.get("delay", 0)))
                status, document = int(override.get("status", 200)), override.get("body", {})
            else:
                status, document = self.route(url, raw, user, knob)
        self.log_request_entry(user, raw, status)
        self.reply(status, document, headers)

    def authenticate(self, knob):
        """(user, None, None, headers) when allowed; else a ready 401 answer."""
        header = self.headers.get("Authorization", "")
        user, password = None, None
        if header.startswith("Basic "):
            try:
                user, _, password = base64.b64decode(header[6:]).decode().partition(":")
            except (ValueError, UnicodeDecodeError):
                user = None
        if knob.get("open") or not self.node.security:
            return user, None, None, {}
        uri = self.path
        if user is None:
            reason = f"missing authentication credentials for REST request [{uri}]"
        else:
            users, _ = read_users()
            rejected = knob.get("reject_user")
            rejected = rejected if isinstance(rejected, list) else [rejected]
            if user in users and user not in rejected and verify_password(users[user], password):
                return user, None, None, {}
            reason = f"unable to authenticate user [{user}] for REST request [{uri}]"
        document = error_document(401, "security_exception", reason,
                                  {"header": {"WWW-Authenticate": AUTH_HEADERS}})
        return user, 401, document, {"WWW-Authenticate": AUTH_HEADERS}

    def route(self, url, raw, user, knob):
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        path = url.path.rstrip("/") or "/"
        handlers = {
            "/": {"GET": self.root, "HEAD": self.root},
            "/_cluster/health": {"GET": self.health},
            "/_cluster/settings": {"GET": self.get_settings, "PUT": self.put_settings},
            "/_nodes": {"GET": self.nodes},
        }
        if path not in handlers:
            if path.startswith("/_"):
                return 400, {"error": f"no handler found for uri [{self.path}] and method "
                                      f"[{self.command}]"}
            index = path.strip("/").split("/")[0]
            return 404, error_document(404, "index_not_found_exception",
                                       f"no such index [{index}]",
                                       {"resource.type": "index_or_alias",
                                        "resource.id": index, "index": index})
        methods = handlers[path]
        if self.command not in methods:
            return 405, {"error": f"Incorrect HTTP method for uri [{self.path}] and method "
                                  f"[{self.command}], allowed: [{', '.join(methods)}]",
                         "status": 405}
        if raw and not self.headers.get("Content-Type", "").startswith("application/json"):
            return 406, {"error": f"Content-Type header [{self.headers.get('Content-Type', '')}] "
                                  "is not supported", "status": 406}
        status, document = methods[self.command](query, raw, user, knob)
        if "filter_path" in query and isinstance(document, dict) and status < 300:
            document = filter_document(document, query["filter_path"])
        return status, document

    def root(self, query, raw, user, knob):
        return 200, {
            "name": socket.gethostname(),
            "cluster_name": self.node.cluster_name(),
            "cluster_uuid": node_id()[::-1],
            "version": {
                "number": knob.get("version", VERSION),
                "build_flavor": "default",
                "build_type": "deb",
                "build_hash": hashlib.sha1(VERSION.encode()).hexdigest(),
                "build_date": "2023-12-08T11:33:53.634979452Z",
                "build_snapshot": False,
                "lucene_version": "9.8.0",
                "minimum_wire_compatibility_version": "7.17.0",
                "minimum_index_compatibility_version": "7.0.0",
            },
            "tagline": "You Know, for Search",
        }

    def health(self, query, raw, user, knob):
        status = knob.get("status", "green")
        return 200, {
            "cluster_name": self.node.cluster_name(), "status": status, "timed_out": False,
            "number_of_nodes": 1, "number_of_data_nodes": 1, "active_primary_shards": 0,
            "active_shards": 0, "relocating_shards": 0, "initializing_shards": 0,
            "unassigned_shards": 0 if status == "green" else 1,
            "delayed_unassigned_shards": 0, "number_of_pending_tasks": 0,
            "number_of_in_flight_fetch": 0, "task_max_waiting_in_queue_millis": 0,
            "active_shards_percent_as_number": 100.0 if status == "green" else 50.0,
        }

    def get_settings(self, query, raw, user, knob):
        state = cluster_state()
        render = (lambda flat: dict(sorted(flat.items()))) \
            if query.get("flat_settings") == "true" else structured
        document = {"persistent": render(state["persistent"]),
                    "transient": render(state["transient"])}
        if query.get("include_defaults") == "true":
            defaults = dict(CLUSTER_DEFAULTS)
            defaults.update({k: v for k, v in self.node.settings.items()
                             if k in CLUSTER_DEFAULTS})
            for scope in ("persistent", "transient"):
                for key in state[scope]:
                    defaults.pop(key, None)
            document["defaults"] = render(defaults)
        return 200, document

    def put_settings(self, query, raw, user, knob):
        denied = self.require_superuser(user, "cluster:admin/settings/update")
        if denied:
            return denied
        try:
            request = json.loads(raw.decode() or "null")
        except (ValueError, UnicodeDecodeError) as e:
            return 400, error_document(400, "x_content_parse_exception", f"Failed to parse: {e}")
        if not isinstance(request, dict) or not request or \
                set(request) - {"persistent", "transient"}:
            return 400, error_document(400, "action_request_validation_exception",
                                       "Validation Failed: 1: no settings to update;")
        updates = {}
        for scope in ("persistent", "transient"):
            section = request.get(scope, {})
            if not isinstance(section, dict):
                return 400, error_document(400, "illegal_argument_exception",
                                           f"malformed {scope} settings")
            flat = flatten(section)
            for key, value in flat.items():
                if key not in CLUSTER_DEFAULTS and not key.startswith("logger."):
                    return 400, error_document(400, "illegal_argument_exception",
                                               f"{scope} setting [{key}], not recognized")
                text = None if value is None else (
                    str(value).lower() if isinstance(value, bool) else str(value))
                if text is not None and key in INTEGER_SETTINGS:
                    if not re.fullmatch(r"-?\d+", text):
                        return 400, error_document(
                            400, "illegal_argument_exception",
                            f"Failed to parse value [{text}] for setting [{key}]")
                    if int(text) < INTEGER_SETTINGS[key]:
                        return 400, error_document(
                            400, "illegal_argument_exception",
                            f"Failed to parse value [{text}] for setting [{key}] must be "
                            f">= {INTEGER_SETTINGS[key]}")
                flat[key] = text
            updates[scope] = flat
        with self.node.lock:
            state = cluster_state()
            for scope, flat in updates.items():
                for key, text in flat.items():
                    if text is None:
                        state[scope].pop(key, None)
                    else:
                        state[scope][key] = text
            os.makedirs(DATA, exist_ok=True)
            write_atomically(CLUSTER_STATE, json.dumps(state, indent=1, sort_keys=True), 0o644)
        return 200, {"acknowledged": True,
                     "persistent": structured({k: v for k, v in
                                               updates.get("persistent", {}).items() if v}),
                     "transient": structured({k: v for k, v in
                                              updates.get("transient", {}).items() if v})}

    def nodes(self, query, raw, user, knob):
        return 200, {
            "_nodes": {"total": 1, "successful": 1, "failed": 0},
            "cluster_name": self.node.cluster_name(),
            "nodes": {node_id(): {
                "name": socket.gethostname(),
                "transport_address": "127.0.0.1:9300",
                "host": "127.0.0.1", "ip": "127.0.0.1", "version": knob.get("version", VERSION),
                "roles": ["data", "ingest", "master", "ml", "remote_cluster_client",
                          "transform"],
                "settings": self.node.node_settings(),
            }},
        }

    def require_superuser(self, user, action):
        if knobs().get("open") or not self.node.security:
            return None
        roles = read_users()[1].get(user, [])
        if "superuser" in roles:
            return None
        return 403, error_document(
            403, "security_exception",
            f"action [{action}] is unauthorized for user [{user}] with effective roles "
            f"[{','.join(roles)}], this action is granted by the cluster privileges [manage,all]")

    def log_request_entry(self, user, raw, status):
        body = raw.decode(errors="replace") if raw else None
        append_line(REQUESTS_LOG, json.dumps({"method": self.command, "path": self.path,
                                              "user": user, "body": body, "status": status}))

    def reply(self, status, document, headers):
        body = b"" if self.command == "HEAD" else (
            document.encode() if isinstance(document, str) else json.dumps(document).encode())
        self.send_response(status)
        for name, value in headers.items():
            for v in value if isinstance(value, list) else [value]:
                self.send_header(name, v)
        if status < 400 or status == 401:
            self.send_header("X-elastic-product", "Elasticsearch")
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, family):
        self.address_family = family
        super().__init__(address, Handler)

    def server_bind(self):
        # HTTPServer would look up the address's host name first: no DNS in a sandbox.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]


def listen_transport(settings):
    """Bind the transport port as a node does at boot (it accepts and drops); the error or None."""
    port = int(str(settings.get("transport.port", "9300")).split("-")[0])
    for address, family in bind_addresses(settings, "transport"):
        sock = socket.socket(family, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            sock.bind((address, port))
        except OSError as e:
            sock.close()
            if address == "::1":
                continue
            return f"BindTransportException: Failed to bind to [{address}]:{port}: {e.strerror}"
        sock.listen(16)

        def accept(sock=sock):
            while True:
                conn, _ = sock.accept()
                conn.close()
        threading.Thread(target=accept, daemon=True).start()
        print(f"[fake-es] transport bound_addresses {address}:{port}", flush=True)
    return None


def fail(text):
    sys.stderr.write(f"fatal exception while booting Elasticsearch: {text}\n")
    sys.stderr.flush()
    return 1


def serve():
    print(f"[fake-es] starting version {VERSION}", flush=True)
    try:
        with open(YML, encoding="utf-8") as f:
            settings = parse_settings(f.read())
    except OSError as e:
        return fail(f"could not read {YML}: {e.strerror}")
    except (SettingsError, UnicodeDecodeError) as e:
        return fail(f"Failed to load settings from [{YML}]: {e}")
    problem = check_settings(settings) or check_jvm_options()
    if problem:
        return fail(problem)
    problem = listen_transport(settings)
    if problem:
        return fail(problem)
    Handler.node = Node(settings)
    port = int(str(settings.get("http.port", "9200")).split("-")[0])
    addresses = bind_addresses(settings)
    started = time.monotonic()
    slow = float(knobs().get("slow_start", 0))
    servers = []

    def listen():
        bound = []
        for address, family in addresses:
            try:
                server = Server((address, port), family)
            except OSError as e:
                if address == "::1":
                    continue  # no IPv6 loopback here: 127.0.0.1 still serves
                for s in bound:
                    s.server_close()
                raise SystemExit(fail(f"BindHttpException: Failed to bind to "
                                      f"[{address}]:{port}: {e.strerror}"))
            threading.Thread(target=server.serve_forever, args=(0.2,), daemon=True).start()
            bound.append(server)
        print(f"[fake-es] publish_address {{{addresses[0][0]}:{port}}}, "
              f"bound_addresses {[f'{a}:{port}' for a, _ in addresses]}", flush=True)
        return bound

    while True:
        wanted = time.monotonic() - started >= slow and knobs().get("never_ready") != "refuse"
        if wanted and not servers:
            servers = listen()
        elif not wanted and servers:
            for server in servers:
                server.shutdown()
                server.server_close()
            servers = []
        time.sleep(0.2)


def main():
    name = os.path.basename(sys.argv[0])
    if name == "elasticsearch-users":
        return users_tool(sys.argv[1:])
    return serve()


if __name__ == "__main__":
    sys.exit(main())
