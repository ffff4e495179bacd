// The questions of the search set-up: the remote address, a new password, the
// heap and the shard limit. Each allows three attempts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "search/es_client.h"
#include "search/es_node_config.h"

namespace search {

inline constexpr int kPromptAttempts = 3;
inline constexpr int kDefaultHeapGB = 2;
inline constexpr int kMaxHeapGB = 128;
inline constexpr int64_t kDefaultMaxShards = 5000;
inline constexpr int64_t kRecommendedMaxShardsLow = 5000;
inline constexpr int64_t kRecommendedMaxShardsHigh = 10000;
inline constexpr size_t kMinPasswordLength = 6;
inline constexpr int kDefaultEsPort = 9200;

// One typed address: a connection (host and port only) or nothing, and the
// warnings to show either way.
struct EsAddress {
  std::optional<EsConnection> conn;
  std::vector<std::string> warnings;
};
// The host must be a plain name or IP address: it goes into a YAML file
// unquoted, so nothing in it may start a comment, a quote or a new key.
EsAddress parseEsAddress(std::string_view typed);

core::Result<EsConnection> promptEsAddress();
core::Result<std::string> promptNewPassword();
core::Result<int> promptHeapSize();
core::Result<int64_t> promptMaxShards();

// A decimal integer with an optional sign, nothing else.
std::optional<int64_t> parseDecimal(std::string_view s);

}  // namespace search
