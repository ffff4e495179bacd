#!/usr/bin/python3 -IS
"""Stand-in for a platform service: listens on 127.0.0.1:PORT and answers HTTP.

Every path answers 200 "OK", except /actuator/health, which answers a JSON
health document: {"status":"UP"}, plus an elasticsearch component when
--es-config names a file holding an elasticsearch block (the search service).
The unit's knob file can replace the health reply ("health", "health_code").
Without --port, or with FAKE_NO_BIND set, it binds nothing and just sleeps.
"""
import base64
import json
import os
import signal
import socket
import sys
import time

KNOBS_DIR = "/run/fake-systemd/knobs"


def arg(name):
    argv = sys.argv[1:]
    return argv[argv.index(name) + 1] if name in argv else None


def knobs():
    unit = os.environ.get("FAKE_UNIT", "")
    try:
        with open(os.path.join(KNOBS_DIR, unit + ".json"), encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def read_es_block(path):
    """host, port, username, password of a top-level elasticsearch: block."""
    block, inside = {}, False
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    for line in lines:
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        if not line[0].isspace():
            inside = line.split("#")[0].strip() == "elasticsearch:"
            continue
        if inside:
            key, _, value = line.strip().partition(":")
            block[key] = yaml_scalar(value.strip())
    return block or None


def yaml_scalar(text):
    """A one-line YAML scalar: double-quoted (with escapes), single-quoted or plain."""
    if text.startswith('"'):
        out, i = [], 1
        while i < len(text) and text[i] != '"':
            if text[i] == "\\" and i + 1 < len(text):
                i += 1
                out.append({"n": "\n", "t": "\t"}.get(text[i], text[i]))
            else:
                out.append(text[i])
            i += 1
        return "".join(out)
    if text.startswith("'"):
        end = text.find("'", 1)
        while end != -1 and text[end + 1:end + 2] == "'":
            end = text.find("'", end + 2)
        return text[1:end if end != -1 else None].replace("''", "'")
    return text.split(" #")[0].strip()


def es_status(es):
    import urllib.request  # only the search service needs it; keep start-up light

    if es.get("scheme", "http") != "http":
        return "DOWN"  # no TLS here, and the node speaks none either
    url = f"http://{es.get('host', '127.0.0.1')}:{es.get('port', '9200')}/_cluster/health"
    request = urllib.request.Request(url)
    if es.get("username"):
        token = f"{es['username']}:{es.get('password', '')}".encode()
        request.add_header("Authorization", "Basic " + base64.b64encode(token).decode())
    try:
        with urllib.request.urlopen(request, timeout=2) as reply:
            return "UP" if reply.status == 200 else "DOWN"
    except Exception:
        return "DOWN"


def health(es):
    knob = knobs()
    if "health" in knob:
        return int(knob.get("health_code", 200)), knob["health"]
    if es is None:
        return 200, {"status": "UP"}
    component = es_status(es)
    overall = "UP" if component == "UP" else "DOWN"
    return (200 if overall == "UP" else 503), {
        "status": overall, "components": {"elasticsearch": {"status": component}}}


def answer(conn, es):
    conn.settimeout(2)
    data = b""
    while b"\r\n\r\n" not in data and len(data) < 65536:
        chunk = conn.recv(4096)
        if not chunk:
            return  # a port probe: connect and close
        data += chunk
    path = data.split(b" ", 2)[1].decode(errors="replace") if data.count(b" ") >= 2 else "/"
    if path.split("?")[0] == "/actuator/health":
        code, document = health(es)
        body, ctype = json.dumps(document).encode(), "application/json"
    else:
        code, body, ctype = 200, b"OK\n", "text/plain"
    reason = {200: "OK", 503: "Service Unavailable"}.get(code, "Status")
    conn.sendall(f"HTTP/1.1 {code} {reason}\r\nContent-Type: {ctype}\r\n"
                 f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n".encode() + body)


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    port = arg("--port")
    if port is None or os.environ.get("FAKE_NO_BIND"):
        while True:
            time.sleep(3600)
    es_config = arg("--es-config")
    es = read_es_block(es_config) if es_config else None
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", int(port)))
    server.listen(64)
    while True:
        conn, _ = server.accept()
        try:
            answer(conn, es)
        except OSError:
            pass
        finally:
            conn.close()


if __name__ == "__main__":
    main()
