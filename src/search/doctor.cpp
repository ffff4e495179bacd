/*
 * Checks the search set-up step by step: the installed package, its service, the configuration
 * file, the Elasticsearch it points at, and last the service's own health. Each step feeds later
 * ones: the parsed configuration supplies the connection, the repository candidate the version to
 * compare with, and the running flag decides whether health is asked. A missing search package or
 * an unreadable configuration ends the diagnosis early with the counts so far; after other
 * findings it goes on. The result is the totals kept by Findings.
 */
#include "search/doctor.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "console/log.h"
#include "host/files.h"
#include "packages/package_query.h"
#include "search/es_client.h"
#include "search/search_config.h"
#include "systemd/service_ops.h"

namespace search {
namespace {

constexpr std::chrono::seconds kHealthWindow{15};

// Problem and Warning print and count in one call, so the totals match the lines shown. Fine
// prints without counting.
class Findings {
 public:
  template <typename... Args>
  void Problem(fmt::format_string<Args...> f, Args&&... a) {
    console::Errorf(f, std::forward<Args>(a)...);
    ++counts_.problems;
  }
  template <typename... Args>
  void Warning(fmt::format_string<Args...> f, Args&&... a) {
    console::Warnf(f, std::forward<Args>(a)...);
    ++counts_.warnings;
  }
  template <typename... Args>
  void Fine(fmt::format_string<Args...> f, Args&&... a) {
    console::Successf(f, std::forward<Args>(a)...);
  }
  DiagnosisCounts counts() const { return counts_; }

 private:
  DiagnosisCounts counts_;
};

// An exact text match without name lookup; it decides whether the local package and unit are
// examined.
bool isLocalHost(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost";
}

}  // namespace

DiagnosisCounts DiagnoseSearch(catalog::OxaManager& tm) {
  Findings f;
  const std::string searchName = "manager-balo-oxa-search";

  auto searchPkg = packages::GetVersionInfo(searchName);
  if (!searchPkg || !searchPkg->IsInstalled()) {
    f.Problem("{} is not installed — search has never been set up on this host", searchName);
    return f.counts();
  }
  f.Fine("{} {} is installed", searchName, searchPkg->Installed);

  bool running = false;
  std::optional<catalog::Service> service;
  // On failure the service stays empty and running stays false, which also switches off the health
  // check at the end.
  if (auto s = SearchService(tm); !s) {
    f.Problem("{}", s.error().text());
  } else {
    service = *s;
    auto active = systemd::IsActive(*service);
    if (!active) {
      f.Warning("cannot determine whether {} is running: {}", service->Unit, active.error().text());
    } else if (*active) {
      running = true;
      f.Fine("service {} is running", service->Unit);
    } else {
      f.Problem("service {} is not running", service->Unit);
    }
  }

  const std::string configPath(kSearchConfigPath);
  auto content = host::ReadFile(configPath);
  if (!content) {
    f.Problem("cannot read the search service configuration: {}", content.error().text());
    return f.counts();
  }

  SearchEsConfigCheck check = parseSearchEsConfig(*content);
  for (const auto& p : check.problems) f.Problem("configuration: {}", p);
  for (const auto& w : check.warnings) f.Warning("configuration: {}", w);
  if (check.problems.empty() && check.warnings.empty())
    f.Fine("the elasticsearch configuration block is complete");

  std::string repoVersion;
  auto esPkg = packages::GetVersionInfo("elasticsearch");
  // APT shows "(none)" when no version can be installed. In each of these cases repoVersion stays
  // empty, and the version comparison further down is skipped.
  if (!esPkg || esPkg->Candidate.empty() || esPkg->Candidate == "(none)") {
    f.Warning(
        "cannot determine the Elasticsearch version published in the BALO repository (check "
        "/etc/apt/sources.list.d/oxa.list)");
  } else {
    repoVersion = normalizeDebVersion(esPkg->Candidate);
  }

  const auto& cfg = check.config;
  if (cfg && isLocalHost(cfg->Host)) {
    if (!esPkg || !esPkg->IsInstalled()) {
      f.Problem(
          "configuration points at local Elasticsearch, but the elasticsearch package is not "
          "installed");
    } else {
      f.Fine("local Elasticsearch {} is installed", esPkg->Installed);
      if (esPkg->NeedsUpgrade())
        f.Warning("installed Elasticsearch is {} while the BALO repository provides {}",
                  esPkg->Installed, repoVersion);
      catalog::Service es;
      es.Name = "elasticsearch";
      es.Unit = "elasticsearch.service";
      // Only a definite "not running" counts here; a state that cannot be determined adds no
      // finding.
      if (auto active = systemd::IsActive(es); active && !*active)
        f.Problem("service elasticsearch is not running");
    }
  }

  if (!cfg) {
    f.Warning("connection checks skipped: the configuration is incomplete");
  } else if (cfg->Scheme == "http") {
    EsConnection conn{cfg->Host, cfg->Port, cfg->Username, cfg->Password};
    // The empty version turns off the comparison inside CheckElasticsearch, where a mismatch is a
    // mere warning. It is compared below instead and counted as a problem, so it is not reported
    // twice.
    auto warnings = CheckElasticsearch(conn, "");
    if (!warnings) {
      f.Problem("{}", warnings.error().text());
    } else {
      f.Fine("Elasticsearch at {} is reachable, credentials accepted", conn.BaseURL());
      for (const auto& w : *warnings) f.Warning("elasticsearch: {}", w);
      if (!repoVersion.empty()) {
        auto server = RemoteEsVersion(conn);
        // A failed request or a reply without a version adds no finding, because reachability has
        // already been reported above.
        if (server && !server->empty()) {
          if (*server == repoVersion)
            f.Fine("Elasticsearch version {} matches the BALO repository", *server);
          else
            f.Problem(
                "Elasticsearch version is {}, the BALO repository provides {} — search requires "
                "the repository version",
                *server, repoVersion);
        }
      }
    }
  }

  // Health is asked only of a unit seen running with a known port; a stopped one has already been
  // counted as a problem.
  if (running && service && service->Port != 0) {
    if (auto h = CheckSearchManagerHealth(service->Port, kHealthWindow); !h)
      f.Problem("{}", h.error().text());
    else
      f.Fine("search service reports healthy, its Elasticsearch connection is UP");
  }
  return f.counts();
}

}  // namespace search
