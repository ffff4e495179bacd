// The local Elasticsearch node: elasticsearch.yml, jvm.options and the
// file-realm user tool.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace search {

inline constexpr std::string_view kEsYmlPath = "/etc/elasticsearch/elasticsearch.yml";
inline constexpr std::string_view kJvmOptionsPath = "/etc/elasticsearch/jvm.options";
inline constexpr std::string_view kEsUsersTool = "/usr/share/elasticsearch/bin/elasticsearch-users";
inline constexpr std::string_view kEsPlatformUser = "oxa";

core::Result<bool> ConfigureElasticsearchYml(bool remote);
std::string applyEsYmlConfig(std::string_view text, bool remote);
std::pair<std::string, bool> setEsYmlKey(std::string_view text, std::string_view key,
                                         std::string_view value);

core::Result<bool> SetElasticsearchHeap(int heapGB);

// Fails with ErrorKind::kEsUserExists ("elasticsearch user already exists")
// when the user is there already.
core::Result<void> CreateElasticsearchUser(const std::string& password);
core::Result<void> ResetElasticsearchUserPassword(const std::string& password);
core::Result<void> DeleteElasticsearchUser();

}  // namespace search
