#include "catalog/catalogue_text.h"

namespace catalog {

// Plain YAML; the base services' order values fix the platform's start sequence.
const std::string_view kCatalogueText = R"yaml(common_service:
  - name: "nginx"
    unit: "nginx.service"
    active: false
    enabled: false
    default_enabled: true
    installed: false
  - name: "rabbitmq-server"
    unit: "rabbitmq-server.service"
    active: false
    enabled: false
    default_enabled: true
    installed: false
  - name: "postgresql"
    unit: "postgresql.service"
    active: false
    enabled: false
    default_enabled: true
    installed: false
  - name: "mongodb"
    unit: "mongod.service"
    active: false
    enabled: false
    default_enabled: true
    installed: false

oxa_base_services:
  # ===== All managers first, in the order their packages' post-installation scripts start them =====
  # Interdependent managers need a strict start order: file, search, vod, finite-state, balo-api,
  # epg, admin-api. Their order values enforce it.
  - name: "manager-balo-auth"
    unit: "manager-balo-auth.service"
    port: 8300
    order: 1
    default_enabled: true
  - name: "manager-balo-oxa-epg"
    unit: "manager-balo-oxa-epg.service"
    port: 8659
    order: 11
    default_enabled: true
  - name: "manager-balo-oxa-file"
    unit: "manager-balo-oxa-file.service"
    port: 8662
    order: 2
    default_enabled: true
  - name: "manager-balo-oxa-finite-state"
    unit: "manager-balo-oxa-finite-state.service"
    port: 8686
    order: 8
    default_enabled: true
  - name: "manager-balo-oxa-cas"
    unit: "manager-balo-oxa-cas.service"
    port: 8651
    order: 5
    default_enabled: true
  - name: "manager-balo-oxa-command"
    unit: "manager-balo-oxa-command.service"
    port: 8653
    order: 6
    default_enabled: true
  - name: "manager-balo-oxa-profile"
    unit: "manager-balo-oxa-profile.service"
    port: 8665
    order: 7
    default_enabled: true
  - name: "manager-balo-oxa-admin-api"
    unit: "manager-balo-oxa-admin-api.service"
    port: 8650
    order: 13
    default_enabled: true
  - name: "manager-balo-oxa-balo-api"
    unit: "manager-balo-oxa-balo-api.service"
    port: 8674
    order: 9
    default_enabled: true
  - name: "manager-balo-oxa-vnc"
    unit: "manager-balo-oxa-vnc.service"
    port: 8677
    order: 10
    default_enabled: true
  - name: "manager-balo-oxa-vod"
    unit: "manager-balo-oxa-vod.service"
    port: 8678
    order: 4
    default_enabled: true
  - name: "manager-balo-oxa-media"
    unit: "manager-balo-oxa-media.service"
    port: 8663
    order: 12
    default_enabled: true
  - name: "manager-balo-oxa-search"
    unit: "manager-balo-oxa-search.service"
    port: 8671
    order: 3
    default_enabled: true
  - name: "manager-balo-oxa-stats"
    unit: "manager-balo-oxa-stats.service"
    port: 8689
    order: 14
    default_enabled: true
  - name: "manager-balo-oxa-metrics"
    unit: "manager-balo-oxa-metrics.service"
    port: 8782
    order: 15
    default_enabled: true
  - name: "manager-balo-oxa-weather"
    unit: "manager-balo-oxa-weather.service"
    port: 8680
    order: 16
    default_enabled: true
  - name: "manager-balo-oxa-audit"
    unit: "manager-balo-oxa-audit.service"
    port: 8699
    order: 17
    default_enabled: true
  - name: "manager-balo-oxa-report"
    unit: "manager-balo-oxa-report.service"
    port: 8668
    order: 18
    default_enabled: true
  # ===== All gateways come after the managers =====
  - name: "gateway-balo-oxa-admin-api"
    unit: "gateway-balo-oxa-admin-api.service"
    port: 8600
    order: 19
    default_enabled: true
  - name: "gateway-balo-cas-api"
    unit: "gateway-balo-cas-api.service"
    port: 8605
    order: 20
    default_enabled: true
  - name: "gateway-balo-file-api"
    unit: "gateway-balo-file-api.service"
    port: 8610
    order: 21
    default_enabled: true
  - name: "gateway-balo-oxa-activation-api"
    unit: "gateway-balo-oxa-activation-api.service"
    port: 8603
    order: 22
    default_enabled: true
  - name: "gateway-balo-oxa-provider-api"
    unit: "gateway-balo-oxa-provider-api.service"
    port: 8620
    order: 23
    default_enabled: true
  - name: "gateway-balo-oxa-websocket"
    unit: "gateway-balo-oxa-websocket.service"
    port: 8639
    order: 24
    default_enabled: true
  - name: "gateway-balo-oxa-vnc"
    unit: "gateway-balo-oxa-vnc.service"
    port: 8645
    order: 25
    default_enabled: true
  - name: "gateway-balo-oxa-balo-api"
    unit: "gateway-balo-oxa-balo-api.service"
    port: 8630
    order: 26
    default_enabled: true
  - name: "gateway-balo-oxa-command"
    unit: "gateway-balo-oxa-command.service"
    port: 8613
    order: 27
    default_enabled: true
  - name: "gateway-balo-oxa-stats-api"
    unit: "gateway-balo-oxa-stats-api.service"
    port: 8623
    order: 28
    default_enabled: true

oxa_optional_services:
  - name: "oxa-web-player"
    unit: "oxa-web-player.service"
    order: 1
    default_enabled: true
    visible: true
    needs_tokens: false
  - name: "manager-balo-oxa-vod-vidu"
    unit: "manager-balo-oxa-vod-vidu.service"
    order: 2
    default_enabled: true
    visible: false
    needs_tokens: true
  - name: "manager-balo-oxa-vod-start"
    unit: "manager-balo-oxa-vod-start.service"
    order: 3
    default_enabled: true
    visible: false
    needs_tokens: true
)yaml";

}  // namespace catalog
