#pragma once

#include "cli/command.h"

namespace toggles {

class EnableLoggingCommand : public cli::CommonOptionsCommander {
 public:
  core::Result<void> Execute(const std::vector<std::string>& args) override;
};
class DisableLoggingCommand : public cli::CommonOptionsCommander {
 public:
  core::Result<void> Execute(const std::vector<std::string>& args) override;
};
class EnableVodCommand : public cli::CommonOptionsCommander {
 public:
  core::Result<void> Execute(const std::vector<std::string>& args) override;
};
class DisableVodCommand : public cli::CommonOptionsCommander {
 public:
  core::Result<void> Execute(const std::vector<std::string>& args) override;
};

}  // namespace toggles
