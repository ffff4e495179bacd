#pragma once

#include "cli/command.h"

namespace setup {

class InstallCommand : public cli::CommonOptionsCommander {
 public:
  core::Result<void> Execute(const std::vector<std::string>& args) override;
};

}  // namespace setup
