#pragma once

#include "command/command.h"

namespace backup {

class BackupCommand : public command::CommonOptionsCommander {
 public:
  bool NoPostgres = false;
  bool NoMongo = false;
  bool NoTokens = false;
  int KeepDays = 0;
  std::string Schedule = "0 3 * * *";
  bool InstallCron = false;
  bool UninstallCron = false;
  struct {
    std::string Path;
  } Args;

  core::Result<void> Execute(const std::vector<std::string>& args) override;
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
