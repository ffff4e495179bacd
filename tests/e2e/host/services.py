"""The platform as the test host knows it: services, units, ports, file paths."""

# Base services in catalogue text order: name, port, start order.
BASE_SERVICES = (
    ("manager-balo-auth", 8300, 1),
    ("manager-balo-oxa-epg", 8659, 11),
    ("manager-balo-oxa-file", 8662, 2),
    ("manager-balo-oxa-finite-state", 8686, 8),
    ("manager-balo-oxa-cas", 8651, 5),
    ("manager-balo-oxa-command", 8653, 6),
    ("manager-balo-oxa-profile", 8665, 7),
    ("manager-balo-oxa-admin-api", 8650, 13),
    ("manager-balo-oxa-balo-api", 8674, 9),
    ("manager-balo-oxa-vnc", 8677, 10),
    ("manager-balo-oxa-vod", 8678, 4),
    ("manager-balo-oxa-media", 8663, 12),
    ("manager-balo-oxa-search", 8671, 3),
    ("manager-balo-oxa-stats", 8689, 14),
    ("manager-balo-oxa-metrics", 8782, 15),
    ("manager-balo-oxa-weather", 8680, 16),
    ("manager-balo-oxa-audit", 8699, 17),
    ("manager-balo-oxa-report", 8668, 18),
    ("gateway-balo-oxa-admin-api", 8600, 19),
    ("gateway-balo-cas-api", 8605, 20),
    ("gateway-balo-file-api", 8610, 21),
    ("gateway-balo-oxa-activation-api", 8603, 22),
    ("gateway-balo-oxa-provider-api", 8620, 23),
    ("gateway-balo-oxa-websocket", 8639, 24),
    ("gateway-balo-oxa-vnc", 8645, 25),
    ("gateway-balo-oxa-balo-api", 8630, 26),
    ("gateway-balo-oxa-command", 8613, 27),
    ("gateway-balo-oxa-stats-api", 8623, 28),
)
PORTS = {name: port for name, port, _ in BASE_SERVICES}
START_ORDER = tuple(name for name, _, _ in sorted(BASE_SERVICES, key=lambda s: s[2]))

OPTIONAL_SERVICES = ("oxa-web-player", "manager-balo-oxa-vod-vidu", "manager-balo-oxa-vod-start")

# Common services of the host: catalogue name -> unit.
COMMON_UNITS = {
    "nginx": "nginx.service",
    "rabbitmq-server": "rabbitmq-server.service",
    "postgresql": "postgresql.service",
    "mongodb": "mongod.service",
}

STANDALONE = "balo-oxa-standalone"
EXTRA_MANAGER = "manager-balo-oxa-extra"  # installed platform package the catalogue lacks
SEARCH_SERVICE = "manager-balo-oxa-search"
WEBSOCKET_JSON = "/opt/balo-oxa/gateway/gateway-balo-oxa-websocket/gateway-balo-oxa-websocket.json"
TOKEN_STORE = "/opt/balo-oxa/.oxa_ctl_tokens"

ACCESS_PLACEHOLDER = "unsetPrimaryValue"
REFRESH_PLACEHOLDER = "unsetRenewalMarker"

REPO_HOST = "repo.balo.example"
REPO_URL = f"http://{REPO_HOST}/oxa/"
KEY_URL_PATH = "/deploy/key.asc"
KEYRING = "/usr/share/keyrings/balo-archive-keyring.gpg"
SOURCES_FILE = "/etc/apt/sources.list.d/oxa.list"
SOURCES_ENTRY = f"deb [signed-by={KEYRING}] {REPO_URL} xenial main\n"

FAKE_DIR = "/usr/lib/oxa-fake"
FAKE_SERVICE = f"{FAKE_DIR}/service.py"


def unit(name):
    return name + ".service"


def config_path(name):
    """application-prod.yml of a manager or gateway."""
    kind = "manager" if name.startswith("manager-") else "gateway"
    return f"/opt/balo-oxa/{kind}/{name}/application-prod.yml"
