#include "backup/backup_commands.h"

#include <ctime>

#include "backup/backup.h"
#include "backup/cron.h"
#include "command/guards.h"
#include "console/log.h"

namespace backup {
namespace {

std::string DefaultArchivePath() {
  time_t now = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  char buf[32];
  ::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return std::string("/var/backups/oxa/oxa-backup-") + buf + ".tar.gz";
}

}  // namespace

core::Result<void> BackupCommand::Execute(const std::vector<std::string>&) {
  console::Stepf("Executing backup command");
  if (auto r = command::checkRunningAsRoot(); !r) return r;
  if (InstallCron && UninstallCron)
    return core::Fail("--install-cron and --uninstall-cron are mutually exclusive");
  if (KeepDays < 0) return core::Fail("--keep-days must be >= 0");
  if (UninstallCron) return UninstallBackupCron();
  if (!command::IsAlreadyInstalled(*tm)) return core::Fail(command::kNotInstalledMsg);
  if (InstallCron) {
    if (auto r = validateSchedule(Schedule); !r) return r;
    auto line = buildCronLine({.schedule = Schedule,
                               .path = Args.Path,
                               .no_postgres = NoPostgres,
                               .no_mongo = NoMongo,
                               .no_tokens = NoTokens,
                               .keep_days = KeepDays});
    if (!line) return std::unexpected(line.error());
    return InstallBackupCron(*line);
  }
  auto lock = command::AcquireLock();
  if (!lock) return std::unexpected(lock.error());
  std::string path = Args.Path;
  if (path.empty()) {
    path = DefaultArchivePath();
    console::Warnf("No path specified, using default: {}", path);
    console::Infof("To specify a custom path, run: oxa_ctl backup /path/to/backup.tar.gz");
  }
  if (NoPostgres && NoMongo && NoTokens)
    return core::Fail("all parts are excluded, nothing to back up");
  if (auto r = CreateBackup(*tm, path, !NoPostgres, !NoMongo, !NoTokens, KeepDays); !r)
    return core::Wrapf(r.error(), "backup failed: {}");
  return {};
}

core::Result<void> RestoreCommand::Execute(const std::vector<std::string>&) {
  console::Stepf("Executing restore command");
  if (VerifyOnly) return VerifyOnlyRun();
  auto lock = command::StandardGuards(
      *tm, "OXA is not installed. Use 'install' command first, then retry restore");
  if (!lock) return std::unexpected(lock.error());
  if (NoPostgres && NoMongo && NoTokens)
    return core::Fail("all parts are excluded, nothing to restore");
  if (auto r = RestoreBackup(*tm, Args.Path, !NoPostgres, !NoMongo, !NoTokens, !NoResetAuthkeys);
      !r)
    return core::Wrapf(r.error(), "restore failed: {}");
  return {};
}

// No root guard, no installed check, no lock: the check only reads the
// archive, so whoever may read the file may check it (a monitoring account
// from cron, say), and it runs beside a backup or restore in progress.
// An archive at its final path is always complete (backups rename it into
// place), so there is no half-written file to trip over.
core::Result<void> RestoreCommand::VerifyOnlyRun() {
  if (NoPostgres || NoMongo || NoTokens || NoResetAuthkeys)
    return core::Fail(
        "--verify-only checks the whole archive and restores nothing; it cannot be combined with "
        "--no-postgres, --no-mongo, --no-tokens or --no-reset-authkeys");
  console::Stepf("Verifying archive");
  auto summary = VerifyBackup(Args.Path);
  if (!summary) return core::Wrapf(summary.error(), "archive verification failed: {}");
  console::Successf("{}", *summary);
  return {};
}

}  // namespace backup
