#include "status/collect_status.h"

#include <arpa/inet.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <set>

#include "backup/metrics/rehearsal_metrics.h"
#include "core/text.h"
#include "host/files.h"
#include "host/net_interfaces.h"
#include "host/tcp_probe.h"
#include "packages/mongodb_upgrade.h"
#include "packages/package_query.h"
#include "search/search_config.h"
#include "systemd/unit_controller.h"

namespace status {
namespace {

constexpr const char* kLoopback = "127.0.0.1";
constexpr const char* kPostgresUmbrella = "postgresql.service";
constexpr const char* kElasticsearch = "elasticsearch";
constexpr const char* kElasticsearchUnit = "elasticsearch.service";

// Packages that carry a common service; the first installed one gives its version.
std::vector<std::string> CommonPackages(const std::string& name) {
  if (name == "nginx") return {"nginx", "nginx-core", "nginx-full", "nginx-light", "nginx-extras"};
  if (name == "mongodb") return {packages::kMongoServerPackage};
  return {name};
}

// Decides by prefix alone, so manager-balo-auth counts even without a catalogue entry.
// QueryPatterns and UnitsToAsk spell out the same two prefixes; a new one has to go into all
// three, or its packages or unit files are missed.
bool PlatformName(std::string_view name) {
  return name.starts_with("manager-balo") || name.starts_with("gateway-balo");
}

// One row to fill, and where its facts come from.
struct Planned {
  ServiceStatus row;
  std::vector<std::string> packages;  // any installed one makes it installed
  bool unit_counts = false;           // a loaded unit alone makes it installed
  std::string enabled_unit;           // whose UnitFileState to show; empty: its own
  bool drop_unless_installed = false;
  int probe = -1;  // index into the probe list
};

// Where the search service's Elasticsearch is, as far as this user can tell.
struct SearchTarget {
  enum class Kind { kElsewhere, kHere, kUnknown } kind = Kind::kElsewhere;
  std::string address;
  int port = 0;
};

bool AddressLiteral(std::string_view host) {
  std::string text(host);
  if (text.starts_with('[') && text.ends_with(']')) text = text.substr(1, text.size() - 2);
  in_addr v4;
  in6_addr v6;
  return ::inet_pton(AF_INET, text.c_str(), &v4) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

SearchTarget FindSearchTarget(std::vector<std::string>& problems) {
  auto text = host::ReadFile(std::string(search::kSearchConfigPath));
  if (!text) {
    if (text.error().is(core::ErrorKind::kNotFound)) return {};
    problems.push_back(
        fmt::format("Cannot read the search service configuration: {}", text.error().text()));
    return {SearchTarget::Kind::kUnknown};
  }
  auto check = search::parseSearchEsConfig(*text);
  if (!check.config) return {};
  std::vector<std::string> local;
  for (const auto& a : host::InterfaceAddresses()) local.push_back(a);
  auto address = LocalProbeAddress(check.config->Host, local);
  if (address) return {SearchTarget::Kind::kHere, *address, check.config->Port};
  // A name other than localhost is not resolved (that could hang): it may
  // well name this host.
  return {AddressLiteral(check.config->Host) ? SearchTarget::Kind::kElsewhere
                                             : SearchTarget::Kind::kUnknown};
}

std::vector<std::string> PostgresVersions() {
  std::vector<std::string> out;
  auto dirs = host::Glob("/etc/postgresql/*/main");
  if (!dirs) return out;
  for (const auto& d : *dirs) {
    std::error_code ec;
    if (!std::filesystem::is_directory(d, ec)) continue;
    std::string_view v(d);
    // /etc/postgresql/14/main loses 16 characters in front and 5 at the end, leaving 14. The glob
    // pattern guarantees both parts, so neither cut can run past the view.
    v.remove_prefix(std::string_view("/etc/postgresql/").size());
    v.remove_suffix(std::string_view("/main").size());
    out.emplace_back(v);
  }
  return out;
}

std::vector<Planned> PlanCommon(const catalog::OxaManager& tm, const SearchTarget& search) {
  std::vector<Planned> out;
  for (const auto& s : tm.CommonServices) {
    if (s->Name == "postgresql") {
      auto versions = PostgresVersions();
      for (const auto& v : versions) {
        Planned p;
        p.row.name = fmt::format("postgresql@{}-main", v);
        p.row.unit = p.row.name + ".service";
        p.packages = {"postgresql-" + v};
        // Autostart of a cluster follows the umbrella unit.
        p.enabled_unit = kPostgresUmbrella;
        p.unit_counts = true;
        out.push_back(std::move(p));
      }
      if (!versions.empty()) continue;
    }
    Planned p;
    p.row.name = s->Name;
    p.row.unit = s->Unit;
    p.packages = CommonPackages(s->Name);
    p.unit_counts = true;
    out.push_back(std::move(p));
  }
  {
    // Listed whenever it is installed here, whoever asks: whether it is used
    // changes its health, not whether it is shown.
    Planned p;
    p.row.name = kElasticsearch;
    p.row.unit = kElasticsearchUnit;
    p.packages = {kElasticsearch};
    p.unit_counts = true;
    p.drop_unless_installed = true;
    switch (search.kind) {
      case SearchTarget::Kind::kHere:
        p.row.address = search.address;
        p.row.port = search.port;
        break;
      case SearchTarget::Kind::kElsewhere:
        p.row.use = Use::kUnused;
        break;
      case SearchTarget::Kind::kUnknown:
        p.row.use = Use::kUnknown;
        p.row.port_state = PortState::kUnknown;
        break;
    }
    out.push_back(std::move(p));
  }
  for (auto& p : out) p.row.kind = ServiceKind::kCommon;
  return out;
}

void PlanPlatform(const catalog::OxaManager& tm, const packages::DpkgStates& pkgs,
                  std::vector<Planned>& out) {
  std::map<std::string, bool> known;
  for (const auto& s : tm.OxaBaseServices) {
    Planned p;
    p.row.name = s->Name;
    p.row.unit = s->Unit;
    p.row.kind = ServiceKind::kPlatform;
    if (s->Port > 0) {
      p.row.address = kLoopback;
      p.row.port = s->Port;
    }
    p.packages = {s->Name};
    out.push_back(std::move(p));
    known[s->Name] = true;
  }
  for (const auto& s : tm.OptionalServices) {
    Planned p;
    p.row.name = s->Name;
    p.row.unit = s->Unit;
    p.row.kind = ServiceKind::kOptional;
    if (s->Port > 0) {
      p.row.address = kLoopback;
      p.row.port = s->Port;
    }
    p.packages = {s->Name};
    p.drop_unless_installed = true;
    out.push_back(std::move(p));
    known[s->Name] = true;
  }
  // Installed platform packages the catalogue does not know, by name.
  std::vector<std::string> others;
  for (const auto& [name, pkg] : pkgs)
    if (pkg.Present() && PlatformName(name) && !known.contains(name)) others.push_back(name);
  for (const auto& name : others) {
    Planned p;
    p.row.name = name;
    p.row.unit = name + ".service";
    p.row.kind = ServiceKind::kPlatform;
    p.packages = {name};
    out.push_back(std::move(p));
  }
}

// The two globs already cover the names PlatformName accepts, so only optional services with other
// names are added one by one. Packages of the common rows are added because their installed state
// and version come from this same query.
std::vector<std::string> QueryPatterns(const catalog::OxaManager& tm,
                                       const std::vector<Planned>& common) {
  std::vector<std::string> patterns = {"manager-balo*", "gateway-balo*"};
  for (const auto& s : tm.OptionalServices)
    if (!PlatformName(s->Name)) patterns.push_back(s->Name);
  for (const auto& p : common)
    patterns.insert(patterns.end(), p.packages.begin(), p.packages.end());
  return patterns;
}

PortState FromProbe(const host::TcpProbeResult& r) {
  switch (r.outcome) {
    case host::TcpProbeResult::Outcome::kAnswered:
      return PortState::kAnswers;
    case host::TcpProbeResult::Outcome::kRefused:
      return PortState::kRefused;
    case host::TcpProbeResult::Outcome::kNoAnswer:
      return PortState::kNoAnswer;
    case host::TcpProbeResult::Outcome::kFailed:
      return PortState::kFailed;
  }
  return PortState::kFailed;
}

// Every unit a row may show, without duplicates: the common rows', the
// catalogue's, the PostgreSQL umbrella (a cluster's autostart), and the unit
// files of manager-balo*/gateway-balo* on disk.
std::vector<std::string> UnitsToAsk(const catalog::OxaManager& tm,
                                    const std::vector<Planned>& common) {
  std::vector<std::string> units;
  std::set<std::string> seen;
  // insert().second is true only the first time a name is seen. The vector keeps the order of
  // asking, which the set would lose and CollectStatus needs to pair units with answers.
  auto add = [&](const std::string& u) {
    if (!u.empty() && seen.insert(u).second) units.push_back(u);
  };
  for (const auto& p : common) {
    add(p.row.unit);
    if (!p.enabled_unit.empty()) add(p.enabled_unit);
  }
  for (const auto& list : {tm.OxaBaseServices, tm.OptionalServices})
    for (const auto& s : list) add(s->Unit);
  // The same unit file can show up under two of these directories, for instance where /lib links
  // to /usr/lib; add() then keeps one. The directory is cut off because the rows are looked up by
  // unit name.
  for (const char* dir : {"/etc/systemd/system", "/lib/systemd/system", "/usr/lib/systemd/system"})
    for (const char* prefix : {"manager-balo", "gateway-balo"})
      if (auto found = host::Glob(fmt::format("{}/{}*.service", dir, prefix)))
        for (const auto& path : *found) add(std::filesystem::path(path).filename().string());
  return units;
}

}  // namespace

// Compares addresses as text after passing both sides through inet_pton and inet_ntop, so
// different spellings of one address match. Loopback is accepted without looking at
// local_addresses.
std::optional<std::string> LocalProbeAddress(std::string_view host,
                                             const std::vector<std::string>& local_addresses) {
  if (core::ToLower(host) == "localhost") return std::string(kLoopback);
  std::string text(host);
  // [::1] becomes ::1, since inet_pton does not take the brackets.
  if (text.starts_with('[') && text.ends_with(']')) text = text.substr(1, text.size() - 2);
  in_addr v4;
  in6_addr v6;
  char buf[INET6_ADDRSTRLEN];
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    if ((ntohl(v4.s_addr) >> 24) == 127) return text;
    ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
  } else if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return std::string("::1");
    ::inet_ntop(AF_INET6, &v6, buf, sizeof buf);
  } else {
    return std::nullopt;  // a name: resolving it could hang, and it may well be elsewhere
  }
  // The canonical form of FE80:0:0:0:0:0:0:1 is fe80::1, which is also what the loop makes of such
  // a local address.
  std::string canonical = buf;
  for (const auto& a : local_addresses) {
    in_addr a4;
    in6_addr a6;
    char abuf[INET6_ADDRSTRLEN];
    if (::inet_pton(AF_INET, a.c_str(), &a4) == 1) {
      ::inet_ntop(AF_INET, &a4, abuf, sizeof abuf);
    } else if (::inet_pton(AF_INET6, a.c_str(), &a6) == 1) {
      ::inet_ntop(AF_INET6, &a6, abuf, sizeof abuf);
    } else {
      continue;
    }
    if (canonical == abuf) return canonical;
  }
  return std::nullopt;
}

Collected CollectStatus(const catalog::OxaManager& tm, const std::string& metrics_path,
                        const CollectLimits& limits) {
  Collected c;
  SearchTarget search = FindSearchTarget(c.problems);
  std::vector<Planned> plan = PlanCommon(tm, search);

  // Probe every port that may matter while the queries run; the catalogue's
  // ports are known before anything says what is installed.
  std::vector<host::TcpEndpoint> endpoints;
  std::map<std::pair<std::string, int>, int> endpoint_index;
  auto add_probe = [&](const std::string& address, int port) {
    if (port <= 0) return;
    if (endpoint_index.emplace(std::make_pair(address, port), static_cast<int>(endpoints.size()))
            .second)
      endpoints.push_back({address, port});
  };
  auto probe_of = [&](const ServiceStatus& row) {
    auto it = endpoint_index.find(std::make_pair(row.address, row.port));
    return it == endpoint_index.end() ? -1 : it->second;
  };
  for (const auto& p : plan) add_probe(p.row.address, p.row.port);
  for (const auto& list : {tm.OxaBaseServices, tm.OptionalServices})
    for (const auto& s : list) add_probe(kLoopback, s->Port);
  auto probes = std::async(std::launch::async, [endpoints, limits] {
    return host::ProbeTcpEndpoints(endpoints, limits.probe);
  });

  // One bound for all the questions together, so that a hanging one still
  // leaves a report within it.
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limits.query;
  const auto query_limit = std::chrono::duration_cast<std::chrono::seconds>(limits.query);

  // systemd is asked beside dpkg-query, so it must be told every unit that
  // may matter before dpkg says what is installed: the catalogue's, and the
  // platform's unit files on disk for packages the catalogue lacks.
  std::vector<std::string> units = UnitsToAsk(tm, plan);
  auto asked = std::async(std::launch::async, [units, query_limit] {
    return systemd::ShowUnits(units, false, query_limit);
  });

  auto pkgs = packages::QueryDpkgStates(QueryPatterns(tm, plan), limits.query);
  auto states = asked.get();
  const bool dpkg_known = pkgs.has_value();
  if (!dpkg_known) c.package_error = pkgs.error();
  c.report.packages_known = dpkg_known;
  const packages::DpkgStates none;
  const packages::DpkgStates& dpkg = dpkg_known ? *pkgs : none;
  if (dpkg_known) {
    c.report.platform_installed = false;
    for (const auto& [name, p] : dpkg)
      if (p.Present() && PlatformName(name)) c.report.platform_installed = true;
  } else {
    c.report.platform_installed = std::nullopt;
  }

  PlanPlatform(tm, dpkg, plan);
  for (auto& p : plan) p.probe = probe_of(p.row);

  std::map<std::string, systemd::UnitState> by_unit;
  if (states)
    for (size_t i = 0; i < units.size(); ++i) by_unit.emplace(units[i], (*states)[i]);
  // An installed package without a unit file on disk: asked about on its own,
  // within what is left of the one bound.
  std::vector<std::string> missed;
  for (const auto& p : plan)
    if (!by_unit.contains(p.row.unit)) missed.push_back(p.row.unit);
  const bool answered = states.has_value();
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now());
  if (answered && !missed.empty() && left.count() > 0) {
    states = systemd::ShowUnits(missed, false, left);
    if (states)
      for (size_t i = 0; i < missed.size(); ++i) by_unit.emplace(missed[i], (*states)[i]);
  }
  if (!states)
    c.problems.push_back(
        fmt::format("Cannot ask systemd for the unit states: {}", states.error().text()));

  std::vector<host::TcpProbeResult> probed = probes.get();
  for (auto& p : plan) {
    ServiceStatus& row = p.row;
    for (const auto& name : p.packages)
      if (auto it = dpkg.find(name); it != dpkg.end() && it->second.Present()) {
        row.installed = true;
        row.version = it->second.Version;
        row.package = it->second;
        break;
      }
    bool unit_loaded = false;
    if (auto it = by_unit.find(row.unit); it != by_unit.end()) {
      const auto& u = it->second;
      row.load = u.LoadState;
      row.active = u.ActiveState;
      row.sub = u.SubState;
      row.enabled = u.UnitFileState;
      if (!p.enabled_unit.empty()) row.enabled = by_unit[p.enabled_unit].UnitFileState;
      unit_loaded = !u.LoadState.empty() && u.LoadState != "not-found";
    }
    // A loaded unit makes a common service installed; without dpkg's answer
    // it is the only sign of any service.
    if ((p.unit_counts || !dpkg_known) && unit_loaded) row.installed = true;
    if (!row.installed) {
      if (!dpkg_known) {
        // Neither says it is there; only systemd's "not-found" says it is not.
        row.installed_known = answered && by_unit.contains(row.unit) && p.drop_unless_installed;
      } else if (!answered && p.unit_counts) {
        // Without systemd's answer a unit is not taken for absent, nor for
        // present: dpkg lacks the package, so only systemd could tell.
        row.installed_known = false;
      }
    }
    if (p.probe >= 0 && static_cast<size_t>(p.probe) < probed.size()) {
      const auto& r = probed[static_cast<size_t>(p.probe)];
      row.port_state = FromProbe(r);
      row.port_error = r.error;
    }
    if (p.drop_unless_installed && !row.installed && row.installed_known) continue;
    c.report.services.push_back(std::move(row));
  }
  // Without dpkg a platform unit systemd knows is the one sign of the platform.
  if (!dpkg_known)
    for (const auto& row : c.report.services)
      if (row.installed && row.kind != ServiceKind::kCommon) c.report.platform_installed = true;
  c.report.backup = backup::metrics::ReadBackupMetrics(metrics_path);
  c.report.rehearsal = backup::metrics::ReadBackupMetrics(
      backup::metrics::RehearsalMetricsBeside(metrics_path), backup::metrics::kRehearsalGauges);
  return c;
}

}  // namespace status
