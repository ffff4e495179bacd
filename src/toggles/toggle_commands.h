/*
 * Declares the commands that switch service logging and VOD on or off, one class per direction;
 * each overrides only Execute and works on the manager it inherits from the common base.
 */
#pragma once

#include "command/command.h"

namespace toggles {

class EnableLoggingCommand : public command::CommonOptionsCommander {
 public:
  core::Result<void> Execute(const std::vector<std::string>& args) override;
};
class DisableLoggingCommand : public command::CommonOptionsCommander {
 public:
  core::Result<void> Execute(const std::vector<std::string>& args) override;
};
class EnableVodCommand : public command::CommonOptionsCommander {
 public:
  core::Result<void> Execute(const std::vector<std::string>& args) override;
};
class DisableVodCommand : public command::CommonOptionsCommander {
 public:
  core::Result<void> Execute(const std::vector<std::string>& args) override;
};

}  // namespace toggles
