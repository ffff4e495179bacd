#pragma once

#include "cli/command.h"

namespace search {

class DoctorSearchCommand : public cli::CommonOptionsCommander {
 public:
  core::Result<void> Execute(const std::vector<std::string>& args) override;
};

class SetupSearchCommand : public cli::CommonOptionsCommander {
 public:
  bool PrepareDb = false;
  DoctorSearchCommand DoctorCommand;

  core::Result<void> Execute(const std::vector<std::string>& args) override;
};

}  // namespace search
