// The Elasticsearch client: plain-HTTP requests through one process-wide
// client, and the checks built on them.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace search {

struct EsConnection {
  std::string Host;  // without scheme, port or brackets
  int Port = 9200;
  std::string Username;
  std::string Password;  // never printed or logged

  // "http://HOST:PORT"; an IPv6 literal is bracketed.
  std::string BaseURL() const;
};

struct EsReply {
  long status = 0;
  std::string body;  // at most 1 MiB
};

// The status is not judged here. An exchange failure is the error.
core::Result<EsReply> esRequest(const EsConnection& c, std::string_view method,
                                std::string_view path, std::optional<std::string> body,
                                bool withAuth);

// An error: unusable (unreachable, credentials rejected, unexpected reply).
core::Result<std::vector<std::string>> CheckElasticsearch(const EsConnection& c,
                                                          const std::string& repoVersion);
std::vector<std::string> checkMaxShards(const EsConnection& c);
std::vector<std::string> checkNodeSettings(const EsConnection& c);

struct EsWaitTiming {
  std::chrono::milliseconds credentialsGrace{60000};
  std::chrono::milliseconds poll{2000};
};
core::Result<void> WaitForElasticsearch(const EsConnection& c, std::chrono::milliseconds limit,
                                        const EsWaitTiming& timing = {});

core::Result<void> TuneClusterMaxShards(const EsConnection& c, int64_t limit);
core::Result<std::string> RemoteEsVersion(const EsConnection& c);

std::string normalizeDebVersion(std::string_view v);
std::pair<int64_t, bool> asInt64(const nlohmann::json* v);

}  // namespace search
