#include "backup/backup_commands.h"

#include <ctime>
#include <filesystem>

#include "backup/archive/file_reader.h"
#include "backup/backup.h"
#include "backup/metrics/backup_metrics_writer.h"
#include "backup/schedule/cron.h"
#include "command/guards.h"
#include "console/log.h"
#include "core/text.h"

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

// cron runs the line from root's home directory: a relative path there would
// name another file than the one the operator meant.
core::Result<std::string> AbsoluteForCron(const std::string& what, const std::string& path) {
  if (path.empty()) return path;
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return core::Failf("{} {}: {}", what, core::Quote(path), ec.message());
  return abs.string();
}

}  // namespace

core::Result<void> BackupCommand::Execute(const std::vector<std::string>&) {
  console::Stepf("Executing backup command");
  if (auto r = command::checkRunningAsRoot(); !r) return r;
  if (InstallCron && UninstallCron)
    return core::Fail("--install-cron and --uninstall-cron are mutually exclusive");
  if (KeepDays < 0) return core::Fail("--keep-days must be >= 0");
  if (UninstallCron) return UninstallBackupCron();
  if (InstallCron) return InstallCronRun();

  // From here on this is a backup run: whatever ends it, the metrics say so,
  // so that monitoring sees a failed scheduled backup the night it fails.
  metrics::RunMetrics run(metrics::MetricsPathFor(MetricsFile));
  auto created = BackupRun([&run] { run.Failed(); });
  if (created)
    run.Succeeded({.size_bytes = created->size_bytes,
                   .postgres = created->postgres,
                   .mongo = created->mongo,
                   .tokens = created->tokens});
  else
    run.Failed();
  if (!created) return std::unexpected(created.error());
  return {};
}

core::Result<void> BackupCommand::InstallCronRun() {
  if (!command::IsAlreadyInstalled(*tm)) return core::Fail(command::kNotInstalledMsg);
  if (auto r = validateSchedule(Schedule); !r) return r;
  auto path = AbsoluteForCron("backup path", Args.Path);
  if (!path) return std::unexpected(path.error());
  auto metrics_file = AbsoluteForCron("--metrics-file", MetricsFile);
  if (!metrics_file) return std::unexpected(metrics_file.error());
  if (!metrics_file->empty())
    if (auto why = metrics::MetricsPathProblem(*metrics_file); !why.empty())
      return core::Failf("--metrics-file {}: {}", core::Quote(*metrics_file), why);
  auto line = buildCronLine({.schedule = Schedule,
                             .path = *path,
                             .no_postgres = NoPostgres,
                             .no_mongo = NoMongo,
                             .no_tokens = NoTokens,
                             .keep_days = KeepDays,
                             .metrics_file = *metrics_file});
  if (!line) return std::unexpected(line.error());
  return InstallBackupCron(*line);
}

core::Result<CreatedBackup> BackupCommand::BackupRun(const std::function<void()>& on_interrupt) {
  if (!command::IsAlreadyInstalled(*tm)) return core::Fail(command::kNotInstalledMsg);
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
  auto created = CreateBackup(*tm, path, !NoPostgres, !NoMongo, !NoTokens, KeepDays, on_interrupt);
  if (!created) return core::Wrapf(created.error(), "backup failed: {}");
  return created;
}

core::Result<void> RestoreCommand::Execute(const std::vector<std::string>&) {
  console::Stepf("Executing restore command");
  if (VerifyOnly) return VerifyOnlyRun();
  auto lock = command::StandardGuards(
      *tm, "OXA is not installed. Use 'install' command first, then retry restore");
  if (!lock) return std::unexpected(lock.error());
  if (NoPostgres && NoMongo && NoTokens)
    return core::Fail("all parts are excluded, nothing to restore");
  if (auto r = archive::CheckRegularFile(Args.Path); !r)
    return core::Wrapf(r.error(), "restore failed: archive not accessible: {}");
  auto archive = archive::FileReader::OpenRegular(Args.Path);
  if (!archive) return core::Wrapf(archive.error(), "restore failed: failed to read manifest: {}");
  if (auto r = RestoreBackup(*tm, *archive, !NoPostgres, !NoMongo, !NoTokens, !NoResetAuthkeys); !r)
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
