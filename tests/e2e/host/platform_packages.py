"""What the dummy platform packages ship: unit files and configuration files."""
import os
from concurrent.futures import ThreadPoolExecutor

from .services import (ACCESS_PLACEHOLDER, BASE_SERVICES, EXTRA_MANAGER, FAKE_SERVICE,
                       REFRESH_PLACEHOLDER, SEARCH_SERVICE, STANDALONE, WEBSOCKET_JSON,
                       config_path)

BALO_API_GATEWAY = "gateway-balo-oxa-balo-api"
WEBSOCKET_GATEWAY = "gateway-balo-oxa-websocket"


def unit_text(name, port=None, extra_args=""):
    """A unit whose service listens on PORT, or binds nothing when PORT is None."""
    exec_args = f" --port {port}" if port else ""
    return ("[Unit]\n"
            f"Description=OXA {name} test double\n"
            "After=network.target\n\n"
            "[Service]\n"
            "Type=simple\n"
            f"ExecStart=/usr/bin/python3 -IS {FAKE_SERVICE}{exec_args}{extra_args}\n\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n")


def application_yml(name, port=0):
    text = (f"# Production settings of {name}\n"
            "server:\n"
            f"  port: {port}\n"
            "spring:\n"
            "  application:\n"
            f"    name: {name}\n"
            "jwt:\n"
            f"  access-token-secret: {ACCESS_PLACEHOLDER}\n"
            f"  refresh-token-secret: {REFRESH_PLACEHOLDER}\n"
            "  expiry: 3600\n")
    if name == BALO_API_GATEWAY:
        text += ("application:\n"
                 "  name: balo-api\n"
                 "  features:\n"
                 "    search: true\n")
    return text


def websocket_json():
    return ("{\n"
            '  "port": 8639,\n'
            f'  "access_token_secret": "{ACCESS_PLACEHOLDER}",\n'
            f'  "refresh_token_secret": "{REFRESH_PLACEHOLDER}",\n'
            '  "ping_interval": 30\n'
            "}\n")


def service_files(name, port=None):
    """Files of one manager/gateway (or optional) package."""
    extra = f" --es-config {config_path(name)}" if name == SEARCH_SERVICE else ""
    files = {f"/lib/systemd/system/{name}.service": unit_text(name, port, extra)}
    if name.startswith(("manager-", "gateway-")):
        files[config_path(name)] = application_yml(name, port or 0)
    if name == WEBSOCKET_GATEWAY:
        files[WEBSOCKET_JSON] = websocket_json()
    return files


NGINX_UPSTREAMS = "".join(
    f"upstream {name} {{ server 127.0.0.1:{port}; }}\n" for name, port, _ in BASE_SERVICES
    if name.startswith("gateway-"))
NGINX_LOCATIONS = "".join(
    f"location /{name}/ {{ proxy_pass http://{name}/; }}\n" for name, _, _ in BASE_SERVICES
    if name.startswith("gateway-"))
NGINX_BUNDLE = ("include /etc/nginx/balo/balo-oxa-upstreams.conf;\n"
                "server {\n"
                "    listen 80 default_server;\n"
                "    server_name _;\n"
                "    include /etc/nginx/balo/balo-oxa-locations.conf;\n"
                "}\n")
LOGROTATE = ("/var/log/balo-oxa/*.log {\n"
             "    daily\n    rotate 7\n    compress\n    missingok\n    notifempty\n}\n")


def standalone_files():
    # Not conffiles: the tool renames the -tmp files away, and dpkg must not mind.
    return {
        "/etc/nginx/balo/balo-oxa-upstreams.conf-tmp": NGINX_UPSTREAMS,
        "/etc/nginx/balo/balo-oxa-locations.conf-tmp": NGINX_LOCATIONS,
        "/etc/nginx/balo/balo-oxa-bundle.conf-tmp": NGINX_BUNDLE,
        "/etc/logrotate.d/oxa.conf": LOGROTATE,
    }


def add_unrelated_package(repo, name, version="1.0", **kwargs):
    """A package outside the platform with a conffile of its own: what a
    Conflicts: or Breaks: of a package oxa_ctl installs would take away."""
    repo.add_package(name, version, {f"/etc/{name}.conf": "keep=me\n"},
                     conffiles=(f"/etc/{name}.conf",), **kwargs)


def add_against(repo, name, victim, relation="Conflicts", version="1.0.1"):
    """A newer build of platform package NAME (standalone, base or optional
    service) declaring RELATION: VICTIM."""
    if name == STANDALONE:
        files = standalone_files()
    else:
        port = next((p for n, p, _ in BASE_SERVICES if n == name), None)
        files = service_files(name, port)
    repo.add_package(name, version, files, fields={relation: victim})


def add_platform(repo, optional=("oxa-web-player", "manager-balo-oxa-vod-vidu",
                                 "manager-balo-oxa-vod-start")):
    """Every package of the platform, version 1.0.0, then one index run."""
    builds = [(name, service_files(name, port)) for name, port, _ in BASE_SERVICES]
    builds += [(name, service_files(name)) for name in optional + (EXTRA_MANAGER,)]
    builds.append((STANDALONE, standalone_files()))
    # dpkg-deb spends its time in child processes: build several at once.
    with ThreadPoolExecutor(max_workers=max(2, os.cpu_count() or 2)) as pool:
        for future in [pool.submit(repo.add_package, name, files=files, index=False)
                       for name, files in builds]:
            future.result()
    repo.index()
