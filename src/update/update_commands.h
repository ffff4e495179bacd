/*
 * Declares the update command, whose steps all run within one Execute call.
 */
#pragma once

#include "command/command.h"

namespace update {

class UpdateCommand : public command::CommonOptionsCommander {
 public:
  core::Result<void> Execute(const std::vector<std::string>& args) override;
};

}  // namespace update
