#include "backup/backup_commands.h"

#include "cli/guards.h"
#include "cli/unavailable.h"
#include "console/log.h"

namespace backup {

core::Result<void> BackupCommand::Execute(const std::vector<std::string>&) {
  console::Stepf("Executing backup command");
  if (auto r = cli::checkRunningAsRoot(); !r) return r;
  if (InstallCron && UninstallCron)
    return core::Fail("--install-cron and --uninstall-cron are mutually exclusive");
  if (KeepDays < 0) return core::Fail("--keep-days must be >= 0");
  if (UninstallCron) return cli::NotAvailableYet("backup --uninstall-cron");
  if (!cli::IsAlreadyInstalled(*tm)) return core::Fail(cli::kNotInstalledMsg);
  if (InstallCron) return cli::NotAvailableYet("backup --install-cron");
  auto lock = cli::AcquireLock();
  if (!lock) return std::unexpected(lock.error());
  return cli::NotAvailableYet("backup");
}

core::Result<void> RestoreCommand::Execute(const std::vector<std::string>&) {
  console::Stepf("Executing restore command");
  auto lock = cli::StandardGuards(
      *tm, "OXA is not installed. Use 'install' command first, then retry restore");
  if (!lock) return std::unexpected(lock.error());
  return cli::NotAvailableYet("restore");
}

}  // namespace backup
