/*
 * Holds the options of the backup and restore commands, from which Execute picks the run. A backup
 * call either edits the cron schedule or makes an archive; a restore call either restores or, with
 * VerifyOnly, just checks the archive.
 */
#pragma once

#include <functional>

#include "backup/backup.h"
#include "command/command.h"

namespace backup {

class BackupCommand : public command::CommonOptionsCommander {
 public:
  bool NoPostgres = false;
  bool NoMongo = false;
  bool NoTokens = false;
  // Passed on to the rotation after a backup: 0 skips it, and Execute refuses negative values.
  int KeepDays = 0;
  std::string Schedule = "0 3 * * *";
  bool InstallCron = false;
  bool UninstallCron = false;
  std::string MetricsFile;  // empty: the node exporter's directory, when it exists
  struct {
    std::string Path;
  } Args;

  core::Result<void> Execute(const std::vector<std::string>& args) override;

 private:
  core::Result<void> InstallCronRun();
  core::Result<CreatedBackup> BackupRun(const std::function<void()>& on_interrupt);
};

class RestoreCommand : public command::CommonOptionsCommander {
 public:
  bool NoPostgres = false;
  bool NoMongo = false;
  bool NoTokens = false;
  bool NoResetAuthkeys = false;
  bool VerifyOnly = false;
  struct {
    std::string Path;
  } Args;

  core::Result<void> Execute(const std::vector<std::string>& args) override;

 private:
  core::Result<void> VerifyOnlyRun();
};

}  // namespace backup
