/*
 * Stops the services, then renames the loaded side databases into place, recording progress in
 * `undo` for an interrupt's clean-up. StopServices must run first: it records the loads that the
 * clean-up checks during the switch. Both yield to an interrupt before acting on a step's result.
 */
#include "backup/restore/switch.h"

#include <algorithm>

#include "backup/backup.h"
#include "console/log.h"
#include "systemd/bulk_ops.h"

namespace backup::restore {

void StopServices(catalog::OxaManager& tm, Undo& undo, const SideLoads& loads,
                  bool reset_auth_keys) {
  bool reset_pending =
      reset_auth_keys &&
      std::ranges::any_of(loads.postgres, [](const SideLoad& l) { return l.db == kMainDB; });
  // Undo erases these by exact text, so later reports must use the same "mongo LABEL" and
  // "tokens".
  std::vector<std::string> pending;
  for (const auto& m : loads.mongo) pending.push_back("mongo " + m.label);
  if (loads.tokens) pending.push_back("tokens");
  undo.BeforeSwitch(loads.postgres, reset_pending, std::move(pending));

  undo.phase = Phase::kStopped;
  console::Stepf("Stopping OXA services");
  auto stopped = systemd::StopAllInstalled(tm);
  YieldToInterrupt();
  if (!stopped) console::Warnf("Failed to stop some services: {}", stopped.error().text());
}

core::Result<bool> SwitchPostgres(catalog::OxaManager& tm, Undo& undo,
                                  const std::vector<SideLoad>& loads) {
  if (loads.empty()) return false;
  // From here an interrupt asks PostgreSQL whether the first side database still exists: gone
  // means committed.
  undo.phase = Phase::kSwitching;
  console::Stepf("Switching PostgreSQL databases");
  auto switched = switchPostgresDBs(loads);
  YieldToInterrupt();
  if (!switched) {
    // One transaction: it either renamed them all or none.
    undo.phase = Phase::kStopped;
    DropSidesOf(undo);
    console::Stepf("Starting OXA services");
    if (auto s = systemd::StartAllInstalled(tm); !s)
      console::Errorf("Failed to start services after restore error: {}", s.error().text());
    undo.phase = Phase::kStarted;
    return core::Wrapf(switched.error(),
                       "failed to switch the PostgreSQL databases, nothing was changed: {}");
  }
  // The side names no longer exist after the renames, so no later clean-up should try dropping
  // them.
  undo.ForgetAll();
  bool main_restored = false;
  for (const auto& l : loads) {
    console::Successf("Restored {}", l.db);
    undo.Restored("postgres " + l.db);
    if (l.db == kMainDB) main_restored = true;
  }
  return main_restored;
}

}  // namespace backup::restore
