/*
 * Talks to Elasticsearch over HTTP to check a server, wait for it, raise its shard limit and read
 * its version. Each operation goes through esRequest, which reports only transport failures as
 * errors, so the callers judge the status code themselves. Replies are then parsed without
 * exceptions and read through lookup, which answers a missing key with null. The checks return a
 * list of warnings, where an empty list means there is nothing to report.
 */
#include "search/es_client.h"

#include <charconv>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <thread>

#include "console/log.h"
#include "core/text.h"
#include "host/http_client.h"

namespace search {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxBody = 1 << 20;
constexpr std::chrono::milliseconds kRequestLimit{15000};
// Only the lower bound is tested; the upper one appears just in the warning's text, so a larger
// value passes silently.
constexpr int64_t kMinShards = 5000;
constexpr int64_t kMaxShards = 10000;

// An object, or nothing: replies that are not JSON objects only switch a
// check off, they never fail it.
std::optional<Json> decodeObject(const std::string& body) {
  // With exceptions off, invalid JSON comes back as a discarded value, which has to be tested
  // before any use.
  Json j = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// Every key but the last must lead to an object; the last value is taken as
// it is.
const Json* lookup(const Json& top, std::initializer_list<std::string_view> path) {
  // The result points into TOP, so the parsed document must outlive it.
  const Json* cur = &top;
  size_t i = 0;
  for (auto key : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
    // The counter tells the last key from the others: in a path of three, the first two values
    // must be objects and the third may have any type.
    if (++i < path.size() && !cur->is_object()) return nullptr;
  }
  return cur;
}

// A missing key and a value that is not a string both give an empty string, which callers read as
// unknown.
std::string textAt(const Json& top, std::initializer_list<std::string_view> path) {
  const Json* v = lookup(top, path);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool isAuthFailure(long status) {
  return status == 401 || status == 403;
}

// A server's reply shown in an error: the error may span lines of its own,
// so a line break from the server must not start one that reads like ours.
std::string replyText(std::string_view body) {
  return console::Printable(core::Truncate(body, 200), console::Breaks::kEscape);
}

}  // namespace

std::string EsConnection::BaseURL() const {
  if (Host.find(':') != std::string::npos) return fmt::format("http://[{}]:{}", Host, Port);
  return fmt::format("http://{}:{}", Host, Port);
}

// A reply with any status is a success here, 401 and 500 included; an error means that no usable
// reply arrived.
core::Result<EsReply> esRequest(const EsConnection& c, std::string_view method,
                                std::string_view path, std::optional<std::string> body,
                                bool withAuth) {
  host::HttpRequest req;
  req.method = std::string(method);
  req.url = c.BaseURL() + std::string(path);
  if (body) {
    req.body = std::move(body);
    req.content_type = "application/json";
  }
  if (withAuth) {
    req.basic_auth = true;
    req.user = c.Username;
    req.password = c.Password;
  }
  req.timeout = kRequestLimit;
  req.max_body = kMaxBody;
  req.cut_long_body = true;
  auto resp = host::HttpDo(req);
  if (!resp) return std::unexpected(resp.error());
  return EsReply{resp->status, std::move(resp->body)};
}

// Reduces a Debian version to the upstream number a server reports: "1:8.11.3-1" loses the epoch
// "1:" and then everything from the first dash, leaving 8.11.3.
std::string normalizeDebVersion(std::string_view v) {
  if (auto colon = v.find(':'); colon != std::string_view::npos) v.remove_prefix(colon + 1);
  if (auto dash = v.find('-'); dash != std::string_view::npos) v = v.substr(0, dash);
  return std::string(core::Trim(v));
}

// The flag tells a real 0 from a failed conversion. Strings are accepted because Elasticsearch
// often returns numeric settings as text: "+5" gives 5, while "+-5", "12a" and an empty string are
// refused.
std::pair<int64_t, bool> asInt64(const nlohmann::json* v) {
  if (!v) return {0, false};
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    std::string_view digits = s;
    // from_chars takes "-" but not "+"; a sign may appear once.
    if (digits.starts_with('+')) {
      digits.remove_prefix(1);
      if (digits.starts_with('-')) return {0, false};
    }
    int64_t n = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || p != digits.data() + digits.size()) return {0, false};
    return {n, true};
  }
  // The library counts unsigned values as integers too, so they are excluded here and get their
  // own range check below.
  if (v->is_number_integer() && !v->is_number_unsigned()) return {v->get<int64_t>(), true};
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    // A larger value would turn negative in the cast and look like a tiny limit.
    if (u > static_cast<uint64_t>(INT64_MAX)) return {0, false};
    return {static_cast<int64_t>(u), true};
  }
  if (v->is_number_float()) return {static_cast<int64_t>(v->get<double>()), true};
  return {0, false};
}

std::vector<std::string> checkMaxShards(const EsConnection& c) {
  const std::string unverified = "could not verify cluster.max_shards_per_node";
  auto reply = esRequest(
      c, "GET", "/_cluster/settings?include_defaults=true&filter_path=**.max_shards_per_node",
      std::nullopt, true);
  if (!reply || reply->status != 200) return {unverified};
  auto j = decodeObject(reply->body);
  if (!j) return {unverified};
  // This is Elasticsearch's own precedence: a transient setting overrides a persistent one, and
  // both override the default. The first scope that has the value decides, so a persistent 3000
  // gives a warning even if the default is higher, and exactly 5000 gives none.
  for (std::string_view scope : {"transient", "persistent", "defaults"}) {
    const Json* v = lookup(*j, {scope, "cluster", "max_shards_per_node"});
    if (!v) continue;
    auto [n, ok] = asInt64(v);
    if (!ok) return {unverified};
    if (n >= kMinShards) return {};
    return {fmt::format("cluster.max_shards_per_node is {}, docs recommend {}-{}", n, kMinShards,
                        kMaxShards)};
  }
  return {unverified};
}

std::vector<std::string> checkNodeSettings(const EsConnection& c) {
  auto reply = esRequest(c, "GET", "/_nodes?filter_path=nodes.*.settings", std::nullopt, true);
  std::vector<std::string> unverified = {
      "could not verify node settings (discovery.type, index_buffer_size)"};
  if (!reply || reply->status != 200) return unverified;
  auto j = decodeObject(reply->body);
  if (!j) return unverified;
  auto nodes = j->find("nodes");
  // A valid reply that lists no nodes gives no warning, unlike a failed request or a body that is
  // not an object.
  if (nodes == j->end() || !nodes->is_object()) return {};
  // Only the first node that reports settings is examined. The pointer refers into the parsed
  // reply, which stays alive until the function returns.
  const Json* settings = nullptr;
  for (const auto& [id, node] : nodes->items()) {
    if (node.is_object() && node.contains("settings")) {
      settings = &node["settings"];
      break;
    }
  }
  if (!settings) return {};
  std::vector<std::string> warnings;
  const Json* discovery = lookup(*settings, {"discovery", "type"});
  // A missing value or one of another type counts as not set, so both cases get the same warning.
  if (!discovery || !discovery->is_string() || *discovery != "single-node")
    warnings.push_back(
        "discovery.type is not set to single-node (docs recommend discovery.type: single-node)");
  const Json* buffer = lookup(*settings, {"indices", "memory", "index_buffer_size"});
  if (!buffer || !buffer->is_string() || *buffer != "30%")
    warnings.push_back("indices.memory.index_buffer_size is not set to 30% (docs recommendation)");
  return warnings;
}

// Only the health request can make this fail, as the other checks mean little without a reachable
// server and a working login. Whatever goes wrong after it becomes a warning or is passed over.
core::Result<std::vector<std::string>> CheckElasticsearch(const EsConnection& c,
                                                          const std::string& repoVersion) {
  auto health = esRequest(c, "GET", "/_cluster/health", std::nullopt, true);
  if (!health)
    return core::Wrapf(health.error(), "cannot reach Elasticsearch at {}: {}", c.BaseURL());
  if (isAuthFailure(health->status))
    return core::Failf("authentication failed for user {} at {}", core::Quote(c.Username),
                       c.BaseURL());
  if (health->status != 200)
    return core::Failf("unexpected response {} from {}/_cluster/health: {}", health->status,
                       c.BaseURL(), replyText(health->body));

  std::vector<std::string> warnings;
  if (auto j = decodeObject(health->body); j && textAt(*j, {"status"}) == "red")
    warnings.push_back("cluster health status is RED");

  // Sent without credentials on purpose: a server with security enabled rejects it, so a 200 is
  // the bad sign. A failed request proves nothing and is ignored.
  if (auto open = esRequest(c, "GET", "/", std::nullopt, false); open && open->status == 200)
    warnings.push_back(
        "server answers without credentials: xpack.security appears to be disabled (docs "
        "recommend xpack.security.enabled: true)");

  if (auto root = esRequest(c, "GET", "/", std::nullopt, true); root) {
    if (auto j = decodeObject(root->body); j && lookup(*j, {"version", "number"})) {
      std::string server = textAt(*j, {"version", "number"});
      std::string repo = normalizeDebVersion(repoVersion);
      // The comparison needs both versions; if either is unknown, no mismatch is claimed.
      if (!server.empty() && !repo.empty() && server != repo)
        warnings.push_back(fmt::format(
            "server version is {}, BALO repository provides {} — OXA search is built against the "
            "repository version",
            server, repo));
    }
  }

  for (auto& w : checkMaxShards(c)) warnings.push_back(std::move(w));
  for (auto& w : checkNodeSettings(c)) warnings.push_back(std::move(w));
  return warnings;
}

// Polls until the health request answers 200, whatever colour the cluster reports. Refused
// connections and other statuses count as still starting. The deadline is checked only between
// polls, so a request begun just before it can add its own limit of 15 seconds and one pause.
core::Result<void> WaitForElasticsearch(const EsConnection& c, std::chrono::milliseconds limit,
                                        const EsWaitTiming& timing) {
  auto spinner = console::StartSpinner("Waiting for Elasticsearch at {}", c.BaseURL());
  auto start = Clock::now();
  auto deadline = start + limit;
  auto graceEnd = start + timing.credentialsGrace;
  while (Clock::now() < deadline) {
    auto reply = esRequest(c, "GET", "/_cluster/health", std::nullopt, true);
    if (reply && reply->status == 200) {
      spinner->StopOK();
      return {};
    }
    // Rejected credentials are tolerated during the grace period, since a starting server may not
    // accept them yet. After it, waiting longer would not help, so the wait ends before the
    // deadline with a message about the password.
    if (reply && isAuthFailure(reply->status) && Clock::now() >= graceEnd) {
      spinner->StopFail();
      return core::Failf(
          "elasticsearch kept rejecting credentials for user {} for {} — the password does not "
          "match",
          core::Quote(c.Username), core::FormatDuration(timing.credentialsGrace));
    }
    std::this_thread::sleep_for(timing.poll);
  }
  spinner->StopFail();
  return core::Failf(
      "elasticsearch did not become ready within {} (check 'journalctl -u elasticsearch -n 100')",
      core::FormatDuration(limit));
}

// A persistent setting survives a cluster restart. For a limit of 5000 the body is
// {"persistent":{"cluster.max_shards_per_node":5000}}. A transient value, if one is set, still
// takes precedence, and checkMaxShards would report that one.
core::Result<void> TuneClusterMaxShards(const EsConnection& c, int64_t limit) {
  Json body = {{"persistent", {{"cluster.max_shards_per_node", limit}}}};
  auto reply = esRequest(c, "PUT", "/_cluster/settings", body.dump(), true);
  if (!reply) return core::Wrapf(reply.error(), "failed to apply cluster.max_shards_per_node: {}");
  if (reply->status == 200) return {};
  return core::Failf("failed to apply cluster.max_shards_per_node: status {}: {}", reply->status,
                     replyText(reply->body));
}

// The status is not examined, only the body: a JSON object without a version number gives a
// success with an empty string, so callers must be ready for an empty version.
core::Result<std::string> RemoteEsVersion(const EsConnection& c) {
  auto reply = esRequest(c, "GET", "/", std::nullopt, true);
  if (!reply) return std::unexpected(reply.error());
  Json j = Json::parse(reply->body, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return core::Failf("unexpected reply from {}/: not a JSON object", c.BaseURL());
  return textAt(j, {"version", "number"});
}

}  // namespace search
