/*
 * Finds the installed OXA services by package name and applies one systemd action to the whole
 * list. Discovery merges the package search with the catalogue and fixes the order that the
 * actions rely on: starting walks the list forwards, stopping walks it backwards. Starting and
 * stopping carry on past a failing service and return the joined errors, while enabling and
 * disabling end at the first failure. The *Installed functions work on the discovered list,
 * StartAll, StopAll and EnableAll on the catalogue's base services.
 */
#include "systemd/bulk_ops.h"

#include <algorithm>
#include <map>
#include <set>

#include "console/log.h"
#include "core/text.h"
#include "packages/package_query.h"
#include "systemd/service_ops.h"
#include "systemd/unit_controller.h"

namespace systemd {

namespace {

// Longer than the 100 s of kUnitLimit that a single Stop gets.
constexpr std::chrono::seconds kBulkStopLimit{180};

enum class Toggle { kEnable, kDisable };

// Returns at the first failure; services earlier in the list keep their new setting and later ones
// are not touched.
core::Result<void> ToggleServices(const catalog::ServiceList& list, Toggle t) {
  for (const auto& s : list) {
    if (t == Toggle::kEnable) {
      if (auto r = Enable(*s); !r)
        return core::Wrapf(r.error(), "failed to enable service {}: {}", s->Name);
    } else {
      if (auto r = Disable(*s); !r)
        return core::Wrapf(r.error(), "failed to disable service {}: {}", s->Name);
    }
  }
  return {};
}

// Discovers, then runs `op` on the list; nothing found is only a warning.
template <typename Op>
core::Result<void> OnInstalled(catalog::OxaManager& tm, Op op) {
  auto list = DiscoverInstalledOxaServices(tm);
  if (!list) return std::unexpected(list.error());
  if (list->empty()) {
    console::Warnf("No installed OXA services found");
    return {};
  }
  return op(*list);
}

}  // namespace

// Catalogue entries are returned as the shared objects themselves, so a change made through the
// result is seen in the manager too.
core::Result<catalog::ServiceList> DiscoverInstalledOxaServices(catalog::OxaManager& tm) {
  std::map<std::string, catalog::ServicePtr> known;
  for (const auto& s : tm.OxaBaseServices) known[s->Name] = s;
  // Runs second, so an optional service replaces a base service of the same name.
  for (const auto& s : tm.OptionalServices) known[s->Name] = s;

  std::vector<packages::Package> found;
  for (const char* pattern : {"manager-balo*", "gateway-balo*"}) {
    auto r = packages::Search(pattern);
    if (!r) return core::Wrapf(r.error(), "searching {}: {}", pattern);
    found.insert(found.end(), r->begin(), r->end());
  }
  catalog::ServiceList configured, unconfigured;
  std::set<std::string> seen;
  for (const auto& p : found) {
    // The status is tested first, so a record that is not installed does not enter `seen` and
    // cannot hide a later installed record of the same name.
    if (p.Status != "installed" || !seen.insert(p.Name).second) continue;
    if (auto it = known.find(p.Name); it != known.end()) {
      configured.push_back(it->second);
    } else {
      console::Infof("Discovered unconfigured OXA service: {}", p.Name);
      // Only the name and unit are known here, e.g. gateway-balo-x with gateway-balo-x.service;
      // the other fields keep the defaults of Service.
      auto s = std::make_shared<catalog::Service>();
      s->Name = p.Name;
      s->Unit = p.Name + ".service";
      unconfigured.push_back(s);
    }
  }
  // Stable, so services with equal Order stay in the order the searches found them, manager
  // packages before gateway packages.
  std::stable_sort(configured.begin(), configured.end(),
                   [](const auto& a, const auto& b) { return a->Order < b->Order; });
  std::stable_sort(unconfigured.begin(), unconfigured.end(),
                   [](const auto& a, const auto& b) { return a->Name < b->Name; });
  // Unconfigured services have no Order to go by, so they come last: started after the configured
  // ones and stopped before them.
  configured.insert(configured.end(), unconfigured.begin(), unconfigured.end());
  return configured;
}

core::Result<catalog::ServicePtr> FindInstalledOxaService(catalog::OxaManager& tm,
                                                          const std::string& name) {
  auto list = DiscoverInstalledOxaServices(tm);
  if (!list) return std::unexpected(list.error());
  std::vector<catalog::ServicePtr> matches;
  for (const auto& s : *list) {
    // An exact name wins even when partial matches were collected before it. With manager-balo-a
    // and manager-balo-a-vod installed, "manager-balo-a" gives the first, "a-vod" the second, and
    // "balo-a" is reported as ambiguous.
    if (s->Name == name) return s;
    if (core::Contains(s->Name, name)) matches.push_back(s);
  }
  if (matches.size() == 1) return matches[0];
  if (matches.empty()) return core::Failf("no installed OXA service matches {}", core::Quote(name));
  std::vector<std::string> names;
  for (const auto& s : matches) names.push_back(s->Name);
  return core::Failf("ambiguous service name {}, matches: {}", core::Quote(name),
                     core::Join(names, ", "));
}

core::Result<void> StartServices(const catalog::ServiceList& list) {
  std::vector<core::Error> errors;
  for (const auto& s : list) {
    // Waits for the service's port before going on, so a later service starts once the earlier one
    // is reachable or its wait has failed.
    if (auto r = Start(*s, true); !r) {
      console::Warnf("Failed to start {}: {}", s->Name, r.error().text());
      errors.push_back(r.error().wrap("start " + s->Name));
    }
  }
  if (!errors.empty()) return std::unexpected(core::Join(errors));
  return {};
}

core::Result<void> StopServices(const catalog::ServiceList& list) {
  std::vector<core::Error> errors;
  // Reverse of the start order, so what was started last is stopped first.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    const auto& s = **it;
    auto active = UnitIsActive(s.Unit, s.SysOpts.usermode, kIsActiveLimit);
    if (!active || !*active) continue;  // an unknown state counts as not running
    // Calls systemctl directly instead of Stop, which gives the longer limit and leaves out the
    // wait for the port to close.
    if (auto r = RunUnitVerb("stop", s.Unit, s.SysOpts.usermode, kBulkStopLimit); !r) {
      console::Warnf("Failed to stop {}: {}", s.Name, r.error().text());
      errors.push_back(r.error().wrap("stop " + s.Name));
    }
  }
  if (!errors.empty()) return std::unexpected(core::Join(errors));
  return {};
}

core::Result<void> StartAllInstalled(catalog::OxaManager& tm) {
  return OnInstalled(tm, StartServices);
}
core::Result<void> StopAllInstalled(catalog::OxaManager& tm) {
  return OnInstalled(tm, StopServices);
}
core::Result<void> EnableAllInstalled(catalog::OxaManager& tm) {
  return OnInstalled(
      tm, [](const catalog::ServiceList& l) { return ToggleServices(l, Toggle::kEnable); });
}
core::Result<void> DisableAllInstalled(catalog::OxaManager& tm) {
  return OnInstalled(
      tm, [](const catalog::ServiceList& l) { return ToggleServices(l, Toggle::kDisable); });
}

// Takes the base list as it stands: no package search, no sorting, and no warning when it is
// empty.
core::Result<void> StartAll(catalog::OxaManager& tm) {
  return StartServices(tm.OxaBaseServices);
}
core::Result<void> StopAll(catalog::OxaManager& tm) {
  return StopServices(tm.OxaBaseServices);
}
core::Result<void> EnableAll(catalog::OxaManager& tm) {
  return ToggleServices(tm.OxaBaseServices, Toggle::kEnable);
}

}  // namespace systemd
