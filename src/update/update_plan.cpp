/*
 * Sorts services into an update plan, simulates what apt would remove for it, and carries out its
 * upgrades and installs. BuildUpdatePlan fills the lists and AddUnfinished extends the one of
 * packages to finish. SimulatePlan has to follow both, because it reads those lists to record
 * removals and warnings. Guard then turns the recorded removals into an allowance of the type
 * ExecuteUpdates takes, so it is only complete after the simulation.
 */
#include "update/update_plan.h"

#include <algorithm>

#include "core/text.h"
#include "packages/finish_install.h"
#include "packages/mongodb_upgrade.h"
#include "packages/package_query.h"
#include "systemd/service_ops.h"

namespace update {
namespace {

// Upgrades and first installs keep the operator's configuration files; the
// post-update token injection writes the secrets into them again.
core::Result<void> installOne(const catalog::Service& s, const packages::RemovalGuard& guard) {
  // An error from the guard is passed on as it stands; otherwise Explained decides the outcome
  // from the value the guard returned.
  auto r = guard.Run(packages::InstallArgs({s.Name}));
  if (!r) return std::unexpected(r.error());
  return packages::Explained(*r);
}

// The package run with a spinner that says how far the update is.
core::Result<void> installCounted(const catalog::Service& s, const packages::RemovalGuard& guard,
                                  size_t n, size_t total) {
  console::Spinner spin(fmt::format("Installing {} (package {} of {})", s.Name, n, total));
  auto r = installOne(s, guard);
  if (r)
    spin.StopOK();
  else
    spin.StopFail();
  return r;
}

// The pointer refers into `states`, which must outlive its use. A package without an entry gives
// nullptr, so callers test it before asking for a hold or an unfinished state.
const packages::DpkgState* stateOf(const packages::DpkgStates& states, const std::string& name) {
  auto it = states.find(name);
  return it == states.end() ? nullptr : &it->second;
}

}  // namespace

// The counts in the first line leave out held and unfinished packages, which appear only in their
// own lines below. The three numbers therefore need not add up to the number of services.
Lines UpdatePlan::SummaryLines() const {
  Lines lines;
  lines.emplace_back(console::Level::kInfo,
                     fmt::format("Update plan: {} to upgrade, {} new to install, {} already "
                                 "up-to-date",
                                 ToUpgrade.size(), ToInstall.size(), UpToDate));
  for (const auto& u : ToUpgrade)
    lines.emplace_back(console::Level::kUpgrade,
                       fmt::format("{}  {} -> {}", u.Service->Name, u.OldVersion, u.NewVersion));
  for (const auto& s : ToInstall) lines.emplace_back(console::Level::kNew, s->Name);
  for (const auto& f : ToFinish)
    lines.emplace_back(
        console::Level::kUpgrade,
        fmt::format(
            "{}  {} {}: {}", f.Name, f.Version,
            f.Flag == "reinstreq" ? f.Status + ", reinstall required" : f.Status,
            f.NeedsReinstall() ? "to be installed again" : "to be finished with dpkg --configure"));
  for (const auto& h : Held) {
    // A temporary VersionInfo is built only to apply the same IsInstalled rule that sorted the
    // package into the plan.
    bool installed = packages::VersionInfo{h.Name, h.Installed, h.Candidate}.IsInstalled();
    lines.emplace_back(console::Level::kWarn,
                       installed ? fmt::format("{}  {} is held: stays at this version ({} is "
                                               "available)",
                                               h.Name, h.Installed, h.Candidate)
                                 : fmt::format("{}  is held: stays uninstalled ({} is available)",
                                               h.Name, h.Candidate));
  }
  return lines;
}

void UpdatePlan::LogSummary() const {
  for (const auto& [level, text] : SummaryLines()) console::Log(level, text);
}

Lines UpdatePlan::RemovalLines() const {
  Lines lines;
  for (const auto& w : Warnings) lines.emplace_back(console::Level::kWarn, w);
  for (const auto& [r, by] : Removals)
    lines.emplace_back(console::Level::kWarn, packages::removalNotice(r, by));
  if (!Removals.empty())
    lines.emplace_back(console::Level::kInfo, packages::allowanceNotice(Removals.size()));
  return lines;
}

void UpdatePlan::LogRemovals() const {
  for (const auto& [level, text] : RemovalLines()) console::Log(level, text);
}

// Allows by name just the removals recorded in the plan, on top of what UpdatePlanGuard sets up.
// Called before SimulatePlan, it would find no recorded removals and add no allowance.
packages::RemovalGuard UpdatePlan::Guard(packages::AptSimulator simulate) const {
  auto guard = packages::UpdatePlanGuard(std::move(simulate));
  for (const auto& r : Removals) guard.Allow(r.Removal.Name);
  return guard;
}

core::Result<UpdatePlan> BuildUpdatePlan(const catalog::OxaManager& tm, const VersionQuery& query,
                                         const packages::DpkgStates& states) {
  UpdatePlan plan;
  // A service can land in two lists. Installed, held, unfinished and with a newer candidate, it
  // goes into both Held and ToFinish; the same service without the hold goes into ToUpgrade alone.
  // UpToDate counts only installed services that need neither an upgrade nor finishing.
  auto classify = [&](const catalog::ServicePtr& s, const packages::VersionInfo& v) {
    const auto* state = stateOf(states, s->Name);
    bool held = state && state->Held();
    if (!v.IsInstalled()) {
      if (held)
        plan.Held.push_back({s->Name, v.Installed, v.Candidate});
      else
        plan.ToInstall.push_back(s);
      return;
    }
    bool unfinished = state && state->Unfinished();
    if (v.NeedsUpgrade() && !held) {
      // Installing the new version finishes what dpkg left of the old one.
      plan.ToUpgrade.push_back({s, v.Installed, v.Candidate});
      return;
    }
    if (v.NeedsUpgrade()) plan.Held.push_back({s->Name, v.Installed, v.Candidate});
    if (unfinished)
      plan.ToFinish.push_back(*state);
    else if (!v.NeedsUpgrade())
      ++plan.UpToDate;
  };
  for (const auto& s : tm.OxaBaseServices) {
    auto v = query(s->Name);
    // A base service whose version cannot be read ends the planning, while an optional one further
    // down is skipped with a warning.
    if (!v) return core::Wrapf(v.error(), "checking version for {}: {}", s->Name);
    classify(s, *v);
  }
  for (const auto& s : tm.OptionalServices) {
    auto v = query(s->Name);
    if (!v) {
      console::Warnf("Cannot check version for optional service {}: {}", s->Name, v.error().text());
      continue;
    }
    // An update never adds an optional service; that is add-service's job.
    if (v->IsInstalled()) classify(s, *v);
  }
  return plan;
}

core::Result<UpdatePlan> BuildUpdatePlan(const catalog::OxaManager& tm,
                                         const packages::DpkgStates& states) {
  return BuildUpdatePlan(tm, packages::GetVersionInfo, states);
}

// Names in `upgrades` are skipped because installing the new version finishes them anyway. Nothing
// is compared with what ToFinish already holds, so `names` should not repeat packages that
// BuildUpdatePlan has sorted.
void AddUnfinished(UpdatePlan& plan, const packages::DpkgStates& states,
                   const std::vector<std::string>& names,
                   const std::vector<packages::VersionInfo>& upgrades) {
  for (const auto& name : names) {
    const auto* state = stateOf(states, name);
    if (!state || !state->Unfinished()) continue;
    if (std::ranges::any_of(upgrades, [&](const auto& v) { return v.Name == name; })) continue;
    plan.ToFinish.push_back(*state);
  }
}

// The order of the simulations matters for the text shown: reinstalls, MongoDB, upgrades, then
// installs. A package that both the MongoDB upgrade and a later service upgrade would remove is
// put down to the MongoDB upgrade.
void SimulatePlan(UpdatePlan& plan, const std::vector<packages::VersionInfo>& mongo,
                  const packages::AptSimulator& simulate) {
  auto record = [&plan](const std::vector<packages::Removal>& removals, const std::string& by) {
    for (const auto& r : removals) {
      // One package removed by two runs is shown once: the first run takes it.
      if (std::ranges::none_of(plan.Removals,
                               [&](const auto& p) { return p.Removal.Name == r.Name; }))
        plan.Removals.push_back({r, by});
    }
  };
  // A broken package state fails every simulation alike: one warning per cause.
  std::vector<std::pair<std::string, std::vector<std::string>>> unsimulated;
  // Returns whether the simulation itself worked, not whether it found removals. Failures are
  // grouped by their error text, so three upgrades failing with the same message end up in one
  // entry with three runs.
  auto step = [&](const std::vector<std::string>& args, const std::string& by) {
    auto removals = simulate(args);
    if (removals) {
      record(*removals, by);
      return true;
    }
    const auto& why = removals.error().text();
    auto it = std::ranges::find(unsimulated, why, &decltype(unsimulated)::value_type::first);
    // insert returns the position of the new entry, so the push_back below works for a known cause
    // and a new one alike.
    if (it == unsimulated.end()) it = unsimulated.insert(it, {why, {}});
    it->second.push_back(by);
    return false;
  };

  // Only packages that need a new install are simulated, all in one run; those left to dpkg
  // --configure are not.
  std::vector<std::string> reinstall;
  for (const auto& f : plan.ToFinish)
    if (f.NeedsReinstall()) reinstall.push_back(f.Name);
  if (!reinstall.empty())
    step(packages::ReinstallArgs(reinstall), "the new install of " + core::Join(reinstall, ", "));

  if (!mongo.empty()) {
    std::vector<std::string> names;
    for (const auto& v : mongo) names.push_back(v.Name);
    if (!step(packages::InstallArgs(names), "the MongoDB upgrade")) {
      // The upgrade then fails and meets the repair: what would that remove?
      std::vector<std::string> args = packages::kFixBrokenArgs;
      // Calls simulate directly instead of step, because a failure here gets its own warning and
      // must not be listed among the runs that will go ahead.
      auto removals = simulate(args);
      if (!removals) {
        plan.Warnings.push_back(fmt::format("Could not simulate apt --fix-broken install: {}",
                                            removals.error().text()));
      } else {
        std::vector<packages::Removal> mongo_only;
        // Only MongoDB packages are recorded, and recording is what makes Guard allow a removal.
        // Any other package gets a warning and stays out of Removals.
        for (const auto& r : *removals) {
          if (packages::IsMongoDBPackageName(r.Name))
            mongo_only.push_back(r);
          else
            plan.Warnings.push_back(fmt::format(
                "apt --fix-broken install would remove {}, which is not a MongoDB package: the "
                "repair will be refused",
                packages::describeRemovals({r})));
        }
        record(mongo_only, "apt --fix-broken install, if the MongoDB upgrade fails");
      }
    }
  }
  for (const auto& u : plan.ToUpgrade)
    step(packages::InstallArgs({u.Service->Name}), "the upgrade of " + u.Service->Name);
  for (const auto& s : plan.ToInstall)
    step(packages::InstallArgs({s->Name}), "the install of " + s->Name);
  // Has to come after the last step, when each cause has gathered its runs. These runs added
  // nothing to Removals, hence the wording about refusal.
  for (const auto& [why, runs] : unsimulated)
    plan.Warnings.push_back(fmt::format("Could not simulate {}: {}; {} with every removal refused",
                                        core::Join(runs, ", "), why,
                                        runs.size() == 1 ? "it will run" : "they will run"));
}

// Lists optional services whether installed or not, and does not remove duplicates.
std::vector<std::string> UpdatedPackageNames(const catalog::OxaManager& tm) {
  std::vector<std::string> names;
  for (const auto* list : {&tm.OxaBaseServices, &tm.OptionalServices})
    for (const auto& s : *list) names.push_back(s->Name);
  names.insert(names.end(), packages::kMongoDBPackages.begin(), packages::kMongoDBPackages.end());
  return names;
}

// Stops at the first package that fails, so later ones are left untouched while earlier ones stay
// updated. Upgrades come before new installs, in the order SimulatePlan used.
core::Result<void> ExecuteUpdates(catalog::OxaManager&, const UpdatePlan& plan,
                                  const packages::RemovalGuard& guard) {
  const size_t total = plan.ToUpgrade.size() + plan.ToInstall.size();
  // Runs on through both loops: with two upgrades and one install, the spinner shows 1 of 3, 2 of
  // 3 and, for the install, 3 of 3.
  size_t done = 0;
  for (const auto& u : plan.ToUpgrade) {
    const auto& s = *u.Service;
    console::Upgradingf("{} ({} -> {})...", s.Name, u.OldVersion, u.NewVersion);
    if (auto r = installCounted(s, guard, ++done, total); !r)
      return core::Wrapf(r.error(), "failed to upgrade {}: {}", s.Name);
    // A port of 0 means there is nothing to wait for. A port that does not bind only gives a
    // warning, and the update goes on to the next package.
    if (s.Port > 0) {
      if (auto w = systemd::WaitForPort(s); !w)
        console::Warnf("{} port {} did not bind after upgrade: {}", s.Name, s.Port,
                       w.error().text());
    }
    console::Successf("Upgraded {}", s.Name);
  }
  for (const auto& sp : plan.ToInstall) {
    auto& s = *sp;
    console::Newf("Installing {}...", s.Name);
    if (auto r = installCounted(s, guard, ++done, total); !r)
      return core::Wrapf(r.error(), "failed to install {}: {}", s.Name);
    // The plan is const but the service it points to is not, so this writes to the service object
    // itself. It happens before Enable and holds even if that fails.
    s.Installed = true;
    if (auto e = systemd::Enable(s); !e)
      return core::Wrapf(e.error(), "failed to enable {}: {}", s.Name);
    if (s.Port > 0) {
      if (auto w = systemd::WaitForPort(s); !w)
        console::Warnf("{} port {} did not bind after install: {}", s.Name, s.Port,
                       w.error().text());
    }
    console::Successf("Installed {}", s.Name);
  }
  return {};
}

}  // namespace update
