#pragma once

#include "cli/command.h"

namespace update {

class UpdateCommand : public cli::CommonOptionsCommander {
 public:
  core::Result<void> Execute(const std::vector<std::string>& args) override;
};

class AddServiceCommand : public cli::CommonOptionsCommander {
 public:
  core::Result<void> Execute(const std::vector<std::string>& args) override;
};

}  // namespace update
