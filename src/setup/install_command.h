/*
 * Declares a command built on the common options commander and run through Execute.
 */
#pragma once

#include "command/command.h"

namespace setup {

class InstallCommand : public command::CommonOptionsCommander {
 public:
  core::Result<void> Execute(const std::vector<std::string>& args) override;
};

}  // namespace setup
