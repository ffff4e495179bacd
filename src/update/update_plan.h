// What an update run will do: which platform packages to upgrade, which base
// services to install for the first time, which packages dpkg left
// unfinished, what stays because the operator holds it, what apt-get would
// remove on the way; and carrying that out.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "catalog/oxa_manager.h"
#include "console/log.h"
#include "core/error.h"
#include "packages/apt_simulation.h"
#include "packages/dpkg_state.h"
#include "packages/package.h"
#include "packages/removal_guard.h"

namespace update {

struct ServiceUpdateInfo {
  catalog::ServicePtr Service;
  std::string OldVersion;
  std::string NewVersion;
};

// A package the operator holds (apt-mark hold) that has another candidate:
// the update leaves it at its version.
struct HeldPackage {
  std::string Name;
  std::string Installed;  // "(none)" or empty: not installed
  std::string Candidate;
};

// A removal that an apt-get run of the plan would make, and that run.
struct PlannedRemoval {
  packages::Removal Removal;
  std::string By;  // "the upgrade of NAME", "the MongoDB upgrade", ...
};

using Lines = std::vector<std::pair<console::Level, std::string>>;

struct UpdatePlan {
  std::vector<ServiceUpdateInfo> ToUpgrade;
  catalog::ServiceList ToInstall;
  int UpToDate = 0;
  std::vector<HeldPackage> Held;
  // Installed packages dpkg has not finished (and no upgrade of the plan
  // finishes): configured, or installed again.
  std::vector<packages::DpkgState> ToFinish;
  // Shown before the question; the operator's yes allows these and no other.
  std::vector<PlannedRemoval> Removals;
  // What the simulations could not tell; shown with the removals.
  std::vector<std::string> Warnings;

  bool HasWork() const { return !ToUpgrade.empty() || !ToInstall.empty() || !ToFinish.empty(); }
  // The lines LogSummary writes, with their levels.
  Lines SummaryLines() const;
  void LogSummary() const;
  // The removals and the simulations' warnings; LogRemovals writes them.
  Lines RemovalLines() const;
  void LogRemovals() const;
  // A guard that allows exactly the removals shown.
  packages::RemovalGuard Guard(packages::AptSimulator simulate = packages::SimulateAptGet) const;
};

// The installed and candidate version of one package; APT in production.
using VersionQuery = std::function<core::Result<packages::VersionInfo>(const std::string&)>;

core::Result<UpdatePlan> BuildUpdatePlan(const catalog::OxaManager& tm, const VersionQuery& query,
                                         const packages::DpkgStates& states = {});
core::Result<UpdatePlan> BuildUpdatePlan(const catalog::OxaManager& tm,
                                         const packages::DpkgStates& states);

// Packages outside the catalogue (MongoDB's) that dpkg has not finished join
// ToFinish, unless UPGRADES holds them: their upgrade finishes them.
void AddUnfinished(UpdatePlan& plan, const packages::DpkgStates& states,
                   const std::vector<std::string>& names,
                   const std::vector<packages::VersionInfo>& upgrades);

// Simulates every apt-get run the plan will make, in the order it makes them
// (MONGO is the MongoDB upgrade, which runs first), and records their removals
// and what could not be simulated. A MongoDB upgrade that apt cannot plan will
// meet the fix-broken repair, so that repair's removals are planned as well.
void SimulatePlan(UpdatePlan& plan, const std::vector<packages::VersionInfo>& mongo,
                  const packages::AptSimulator& simulate = packages::SimulateAptGet);

// Every package the update looks after: base and optional services, MongoDB.
std::vector<std::string> UpdatedPackageNames(const catalog::OxaManager& tm);

core::Result<void> ExecuteUpdates(catalog::OxaManager& tm, const UpdatePlan& plan,
                                  const packages::RemovalGuard& guard);

}  // namespace update
