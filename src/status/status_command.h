#pragma once

#include "command/command.h"

namespace status {

// `status [--json]`: what is installed, running and answering, and the last
// backup. Exit 1 unless every installed service is up.
class StatusCommand : public command::CommonOptionsCommander {
 public:
  bool Json = false;
  core::Result<void> Execute(const std::vector<std::string>& args) override;
};

}  // namespace status
