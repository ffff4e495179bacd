/*
 * Declares the two search commands; the set-up command holds the doctor command by value, so the
 * latter lives as long as its owner.
 */
#pragma once

#include "command/command.h"

namespace search {

class DoctorSearchCommand : public command::CommonOptionsCommander {
 public:
  core::Result<void> Execute(const std::vector<std::string>& args) override;
};

class SetupSearchCommand : public command::CommonOptionsCommander {
 public:
  bool PrepareDb = false;
  DoctorSearchCommand DoctorCommand;

  core::Result<void> Execute(const std::vector<std::string>& args) override;
};

}  // namespace search
