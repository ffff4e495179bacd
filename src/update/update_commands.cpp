/*
 * Runs the whole update: it takes the guards, verifies the repository, refreshes the package
 * lists, builds a plan, shows it with the removals it would cause, and asks before it changes
 * packages. Unfinished packages come first, then MongoDB, then the services, and a check that dpkg
 * has finished stands before the post-update tasks. With nothing to change it skips the question
 * but still runs that check and those tasks, so a rerun can complete an update that was
 * interrupted late.
 */
#include "update/update_commands.h"

#include <algorithm>
#include <atomic>

#include "command/guards.h"
#include "console/log.h"
#include "console/prompt.h"
#include "host/interrupt.h"
#include "host/terminal.h"
#include "packages/dpkg_state.h"
#include "packages/finish_install.h"
#include "packages/mongodb_upgrade.h"
#include "update/mongod_wait.h"
#include "packages/package_query.h"
#include "packages/repository.h"
#include "setup/common_services.h"
#include "setup/postgres.h"
#include "setup/tokens.h"
#include "systemd/bulk_ops.h"
#include "update/update_plan.h"

namespace update {
namespace {

core::Result<void> refreshRepos() {
  if (auto r = packages::CheckForUpdates(); !r)
    return core::Wrapf(r.error(), "apt-get update failed: {}");
  return {};
}

bool confirmUpdate() {
  console::WriteStderr("\nAre you sure you want to proceed with the update? [y/N]: ");
  auto line = host::ReadStdinLine();
  // No line at all, as at the end of input, counts as a no.
  return line && console::IsYes(*line);
}

enum class Phase { kPackages, kPostUpdate };

// A signal during apt-get or dpkg stops them mid-way; the operator needs to
// know the package system can be finished and how.
host::interrupt::Cleanup armInterruptNotice(const std::atomic<Phase>& phase) {
  // The handler keeps a reference to phase and reads it when the signal arrives, so the message
  // fits the step then running.
  return host::interrupt::Arm([&phase](int sig) {
    if (phase.load() == Phase::kPackages) {
      console::Errorf(
          "Received {}, update interrupted while packages were being changed; dpkg may still "
          "be finishing in the background: once it is done, run 'dpkg --configure -a' and "
          "'apt-get -f install', then 'oxa_ctl update' again",
          host::interrupt::SignalName(sig));
    } else {
      console::Errorf(
          "Received {}, update interrupted during the post-update tasks; run 'oxa_ctl update' "
          "again to finish them",
          host::interrupt::SignalName(sig));
    }
  });
}

// Also runs when no package changed, so its steps are repeated on a system that is already set up.
// A failure to create databases only warns and the rest goes on; a failure of any other step ends
// the update with an error.
core::Result<void> postUpdateTasks(catalog::OxaManager& tm, const UpdatePlan& plan) {
  console::Stepf("Post-update tasks");
  if (auto r = setup::ConfigureOxaTokens(tm); !r)
    return core::Wrapf(r.error(), "failed to configure tokens: {}");
  if (auto r = setup::CreateNewDatabases(tm); !r)
    console::Warnf("Failed to create new databases: {}", r.error().text());
  // A base service held uninstalled has no unit to enable; every other one does.
  catalog::OxaManager enabled = tm;
  // Only the copy loses entries; tm keeps its full list for the nginx step. A service held at an
  // installed version stays and is enabled, while one held without an installed version is
  // dropped.
  std::erase_if(enabled.OxaBaseServices, [&plan](const catalog::ServicePtr& s) {
    return std::ranges::any_of(plan.Held, [&s](const HeldPackage& h) {
      return h.Name == s->Name &&
             !packages::VersionInfo{h.Name, h.Installed, h.Candidate}.IsInstalled();
    });
  });
  if (auto r = systemd::EnableAll(enabled); !r)
    return core::Wrapf(r.error(), "failed to enable services: {}");
  if (auto r = setup::UpdateNginxConfigs(tm); !r)
    return core::Wrapf(r.error(), "failed to update nginx configs: {}");
  return {};
}

}  // namespace

core::Result<void> UpdateCommand::Execute(const std::vector<std::string>&) {
  console::Stepf("Executing update command");
  // The lock lives until this function returns, on every path.
  auto lock = command::StandardGuards(
      *tm, "OXA is not installed. Use 'install' command for initial installation");
  if (!lock) return std::unexpected(lock.error());

  console::Stepf("Verifying repository configuration");
  if (auto r = packages::PlatformRepository().AddRepository(); !r)
    return core::Wrapf(r.error(), "failed to verify repository: {}");

  console::Stepf("Refreshing package repositories");
  if (auto r = refreshRepos(); !r)
    return core::Wrapf(r.error(), "failed to refresh repositories: {}");

  // The plan has to follow the refresh, because the candidate versions come from the package lists
  // just fetched.
  console::Stepf("Building update plan");
  // One snapshot of the dpkg states serves both the services and the MongoDB packages further
  // down.
  auto states = packages::QueryDpkgStates();
  if (!states) return core::Wrapf(states.error(), "failed to build update plan: {}");
  auto plan = BuildUpdatePlan(*tm, *states);
  if (!plan) return core::Wrapf(plan.error(), "failed to build update plan: {}");
  std::vector<packages::VersionInfo> mongo_held;
  auto mongo = packages::GetMongoDBUpgradeInfo(&mongo_held);
  if (!mongo) return core::Wrapf(mongo.error(), "failed to check MongoDB version: {}");
  // Held MongoDB packages join the held services, so the summary reports both in the same way.
  for (const auto& v : mongo_held) plan->Held.push_back({v.Name, v.Installed, v.Candidate});
  // Needs the MongoDB upgrade list, to leave out packages which that upgrade finishes anyway, and
  // must precede the simulation, which reads ToFinish.
  AddUnfinished(*plan, *states, packages::kMongoDBPackages, *mongo);
  // Before the question: the operator's yes covers what these runs remove.
  SimulatePlan(*plan, *mongo);

  plan->LogSummary();
  for (const auto& v : *mongo)
    console::Upgradingf("{}  {} -> {}", v.Name, v.Installed, v.Candidate);
  plan->LogRemovals();

  std::atomic<Phase> phase{Phase::kPackages};
  // Declared after phase and therefore destroyed before it, because the handler refers to phase.
  // It stays unarmed when there is no package work.
  host::interrupt::Cleanup notice;
  if (!plan->HasWork() && mongo->empty()) {
    console::Infof("Everything is up to date, running post-update tasks");
  } else {
    if (!confirmUpdate()) {
      console::Infof("Update cancelled by user");
      return {};
    }
    // Before the yes no package has been changed, so an earlier interrupt needs no advice on
    // repairing dpkg.
    notice = armInterruptNotice(phase);
    // The same guard goes to all three package steps, and its allowed removals are those listed
    // before the question.
    auto guard = plan->Guard();
    // Goes first because apt can refuse other installs while packages are left half configured.
    if (!plan->ToFinish.empty()) {
      console::Stepf("Finishing packages dpkg left unfinished");
      if (auto r = packages::FinishInstalls(plan->ToFinish, guard); !r)
        return core::Wrapf(r.error(), "failed to finish packages: {}");
    }
    if (!mongo->empty()) {
      console::Stepf("Ensuring MongoDB is up to date");
      if (auto r = packages::EnsureMongoDBUpgraded(guard, [] { return waitForMongod(); }); !r)
        return core::Wrapf(r.error(), "failed to ensure MongoDB is up to date: {}");
    }
    if (!plan->ToUpgrade.empty() || !plan->ToInstall.empty()) {
      if (auto r = ExecuteUpdates(*tm, *plan, guard); !r)
        return core::Wrapf(r.error(), "failed to execute updates: {}");
    }
    // From here on a signal gets the advice to run the update again, without the dpkg repair
    // steps.
    phase = Phase::kPostUpdate;
  }
  // Success is never reported over a package dpkg has not finished.
  if (auto r = packages::CheckFinished(UpdatedPackageNames(*tm)); !r)
    return core::Wrapf(r.error(), "update incomplete: {}");

  if (auto r = postUpdateTasks(*tm, *plan); !r) return r;
  console::Successf("OXA update completed successfully");
  return {};
}

}  // namespace update
