// The search service's `elasticsearch:` block: writing it, validating it, and
// the service's health check.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/oxa_manager.h"
#include "core/error.h"
#include "search/es_client.h"

namespace search {

inline constexpr std::string_view kSearchConfigPath =
    "/opt/balo-oxa/manager/manager-balo-oxa-search/application-prod.yml";

// Fails when the catalogue has no such service.
core::Result<catalog::Service> SearchService(catalog::OxaManager& tm);

std::string quoteYAML(std::string_view s);

// The full new file text, and whether it differs from the input byte for byte.
struct BlockEdit {
  std::string text;
  bool changed = false;
};
core::Result<BlockEdit> SetElasticsearchBlock(std::string_view text, const EsConnection& c);
// True when the file was rewritten, false when it already matched.
core::Result<bool> WriteSearchElasticsearchConfig(catalog::OxaManager& tm, const EsConnection& c);

struct searchEsConfig {
  std::string Host;
  int Port = 0;
  std::string Scheme;
  std::string Username;
  std::string Password;  // never printed
};

// The config is set only when the connection fields passed; warnings may stand beside it.
struct SearchEsConfigCheck {
  std::optional<searchEsConfig> config;
  std::vector<std::string> problems;
  std::vector<std::string> warnings;
};
SearchEsConfigCheck parseSearchEsConfig(std::string_view content);

// Pause between two requests, not the limit of the whole wait.
struct HealthTiming {
  std::chrono::milliseconds poll{2000};
};
core::Result<void> CheckSearchManagerHealth(int port, std::chrono::milliseconds limit,
                                            const HealthTiming& timing = {});

}  // namespace search
