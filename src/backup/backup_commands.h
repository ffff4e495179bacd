/*
 * Holds the options and entry points of the backup and restore commands. The fields are filled in
 * from outside before Execute runs; Execute reads them, rejects conflicting ones and picks the
 * mode, and the longer modes have a private method each.
 */
#pragma once

#include <functional>

#include "backup/backup.h"
#include "backup/metrics/backup_metrics_writer.h"
#include "backup/restore/rehearse.h"
#include "command/command.h"

namespace backup {

class BackupCommand : public command::CommonOptionsCommander {
 public:
  bool NoPostgres = false;
  bool NoMongo = false;
  bool NoTokens = false;
  // In days; 0 turns rotation off and a negative value is refused.
  int KeepDays = 0;
  // Daily at 03:00; read only when a schedule is installed.
  std::string Schedule = "0 3 * * *";
  bool InstallCron = false;
  bool UninstallCron = false;
  std::string MetricsFile;  // empty: the node exporter's directory, when it exists
  std::string CopyTo;       // s3://BUCKET/PREFIX/: a second destination
  // Used together with EncryptToFiles; with both empty the archive stays unencrypted.
  std::vector<std::string> EncryptTo;
  std::vector<std::string> EncryptToFiles;
  struct {
    std::string Path;
  } Args;

  core::Result<void> Execute(const std::vector<std::string>& args) override;

 private:
  core::Result<void> InstallCronRun();
  core::Result<CreatedBackup> BackupRun(metrics::RunMetrics& run);
};

class RestoreCommand : public command::CommonOptionsCommander {
 public:
  bool NoPostgres = false;
  bool NoMongo = false;
  bool NoTokens = false;
  bool NoResetAuthkeys = false;
  bool VerifyOnly = false;
  bool Rehearse = false;
  bool Latest = false;
  bool InstallCron = false;
  bool UninstallCron = false;
  // Daily at 05:30, two and a half hours after the default backup time.
  std::string Schedule = "30 5 * * *";
  std::string Identity;
  std::string MetricsFile;  // of a rehearsal; empty: the node exporter's directory, when it exists
  struct {
    std::string Path;
  } Args;

  core::Result<void> Execute(const std::vector<std::string>& args) override;

 private:
  core::Result<void> VerifyOnlyRun();
  core::Result<void> RehearseRun();
  core::Result<void> RehearseArchive(RehearsalReport& report);
  core::Result<void> InstallRehearseCronRun();
};

}  // namespace backup
