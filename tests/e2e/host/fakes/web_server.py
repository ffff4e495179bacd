#!/usr/bin/python3 -I
"""Static file server for the test APT repository and its signing key.

Usage: web_server.py --name NAME --root DIR --port N --log FILE --control FILE
                     [--cert CERT --key KEY]

Each request is logged as "NAME METHOD PATH STATUS" the moment it arrives.
The control file (JSON, re-read per request) maps a URL path to overrides:
  {"/deploy/key.asc": {"missing": true}}          answer "404 Not Found"
  {"/deploy/key.asc": {"delay": 40}}              wait before answering
  {"/deploy/key.asc": {"stall": 40}}              send half the body, wait, send the rest
  {"/deploy/key.asc": {"status": "500 Internal Server Error"}}
  {"/deploy/key.asc": {"body": "not a key"}}      serve this instead of the file
"""
import argparse
import json
import os
import posixpath
import ssl
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

OPTS = None
LOG_LOCK = threading.Lock()


def control(path):
    try:
        with open(OPTS.control, encoding="utf-8") as f:
            return json.load(f).get(path, {})
    except (OSError, ValueError):
        return {}


def local_file(url_path):
    clean = posixpath.normpath(url_path)
    if not clean.startswith("/") or "/../" in clean + "/":
        return None
    path = os.path.join(OPTS.root, clean.lstrip("/"))
    return path if os.path.isfile(path) else None


class Handler(BaseHTTPRequestHandler):
    server_version = "oxa-test-repo"

    def log_message(self, *args):
        pass

    def record(self, status):
        with LOG_LOCK, open(OPTS.log, "a", encoding="utf-8") as f:
            f.write(f"{OPTS.name} {self.command} {self.path} {status.split()[0]}\n")

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        url_path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
        knob = control(url_path)
        body = None
        if "body" in knob:
            body = knob["body"].encode()
        elif not knob.get("missing"):
            path = local_file(url_path)
            if path is not None:
                with open(path, "rb") as f:
                    body = f.read()
        status = knob.get("status") or ("200 OK" if body is not None else "404 Not Found")
        self.record(status)
        if knob.get("delay"):
            time.sleep(float(knob["delay"]))
        if body is None or not status.startswith("2"):
            body = (status + "\n").encode()
        code, _, reason = status.partition(" ")
        self.send_response_only(int(code), reason)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        if self.command == "HEAD":
            return
        if knob.get("stall"):
            half = len(body) // 2
            self.wfile.write(body[:half])
            self.wfile.flush()
            time.sleep(float(knob["stall"]))
            body = body[half:]
        self.wfile.write(body)


def main():
    global OPTS
    parser = argparse.ArgumentParser()
    for name in ("--name", "--root", "--log", "--control"):
        parser.add_argument(name, required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    OPTS = parser.parse_args()
    ThreadingHTTPServer.daemon_threads = True
    server = ThreadingHTTPServer(("127.0.0.1", OPTS.port), Handler)
    if OPTS.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(OPTS.cert, OPTS.key)
        # Handshake in the request thread, so a silent client blocks no one else.
        server.socket = context.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=False)
    print("listening", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
