// restore: the archive's check and the loads beside the live data while the
// platform runs, then the switch, the parts that follow it and the start.
// Before the switch an interrupt or a failure changes nothing; from the
// switch on, the restore finishes and reports which parts kept their data.
#include "backup/backup.h"
#include "backup/databases/space_check.h"
#include "backup/restore/after_switch.h"
#include "backup/restore/before_loads.h"
#include "backup/restore/plan.h"
#include "backup/restore/replaced_drops.h"
#include "backup/restore/side_loads.h"
#include "backup/restore/switch.h"
#include "backup/restore/undo.h"
#include "console/log.h"
#include "systemd/bulk_ops.h"

namespace backup {
namespace {

using restore::Outcome;

// Every selected part failed to load: nothing to switch, nothing to stop.
core::Result<void> NothingLoaded(restore::Undo& undo) {
  auto outcome = undo.Snapshot();
  outcome.Summarise();
  return std::unexpected(outcome.Error());
}

void RestoreAfterSwitch(restore::Undo& undo, catalog::OxaManager& tm,
                        const restore::SideLoads& loads, bool main_restored, bool reset_auth_keys) {
  for (size_t i = 0; i < loads.mongo.size(); ++i)
    restore::RestoreStagedMongo(undo, loads.mongo[i], i + 1);
  if (loads.tokens) restore::RestoreTokenText(undo, tm, *loads.tokens);
  if (main_restored) restore::ResetKeysOfRestoredMain(undo, reset_auth_keys);
  if (undo.Snapshot().Complete()) console::Successf("Restore completed");
}

core::Result<void> EndOfRun(const Outcome& outcome, const core::Result<void>& started) {
  if (!started) {
    if (!outcome.Complete()) {
      console::Errorf("Failed to start services after restore error: {}", started.error().text());
      outcome.Summarise();
      return std::unexpected(outcome.Error());
    }
    return core::Wrapf(started.error(), "failed to start services: {}");
  }
  if (!outcome.Complete()) {
    outcome.Summarise();
    return std::unexpected(outcome.Error());
  }
  return {};
}

}  // namespace

core::Result<void> RestoreBackup(catalog::OxaManager& tm, archive::ByteReader& archive,
                                 bool restore_postgres, bool restore_mongo, bool restore_tokens,
                                 bool reset_auth_keys) {
  auto checked = restore::CheckAndPlan(archive, {restore_postgres, restore_mongo, restore_tokens});
  if (!checked) return std::unexpected(checked.error());
  restore::CheckedPlan& plan = **checked;

  if (auto r = restore::CheckServersReady(plan.parts()); !r) return r;
  if (plan.parts().postgres) {
    if (auto r = restore::DropLeftovers(); !r) return r;
    WarnIfSideSpaceShort(plan.postgres_dbs());
  }
  if (plan.parts().mongo)
    if (auto r = restore::DropMongoLeftovers(); !r) return r;

  restore::Undo undo;
  auto cleanup =
      installSignalCleanup([&undo, &tm](int sig) { restore::OnInterrupt(undo, tm, sig); });

  auto loads = restore::LoadBesideLive(archive, plan, undo);
  if (!loads) return std::unexpected(loads.error());
  if (loads->Empty()) return NothingLoaded(undo);

  restore::StopServices(tm, undo, *loads, reset_auth_keys);
  auto main_restored = restore::SwitchPostgres(tm, undo, loads->postgres);
  if (!main_restored) return std::unexpected(main_restored.error());
  undo.phase = restore::Phase::kChanged;

  RestoreAfterSwitch(undo, tm, *loads, *main_restored, reset_auth_keys);

  restore::ReplacedDrops drops(loads->postgres);
  console::Stepf("Starting OXA services");
  auto started = systemd::StartAllInstalled(tm);
  undo.phase = restore::Phase::kStarted;
  drops.Report();

  return EndOfRun(undo.Snapshot(), started);
}

}  // namespace backup
