#pragma once

#include "cli/command.h"

namespace systemd {

class StartAllServicesCommand : public cli::CommonOptionsCommander {
 public:
  core::Result<void> Execute(const std::vector<std::string>& args) override;
};
class StopAllServicesCommand : public cli::CommonOptionsCommander {
 public:
  core::Result<void> Execute(const std::vector<std::string>& args) override;
};
class EnableServicesAutostartCommand : public cli::CommonOptionsCommander {
 public:
  core::Result<void> Execute(const std::vector<std::string>& args) override;
};
class DisableServicesAutostartCommand : public cli::CommonOptionsCommander {
 public:
  core::Result<void> Execute(const std::vector<std::string>& args) override;
};

}  // namespace systemd
