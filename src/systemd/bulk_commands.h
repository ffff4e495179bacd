/*
 * Declares the console commands that start, stop, enable or disable the installed OXA services in
 * one go; their Execute overrides ignore `args` and report failure through the returned Result, so
 * a caller has to check it.
 */
#pragma once

#include "command/command.h"

namespace systemd {

class StartAllServicesCommand : public command::CommonOptionsCommander {
 public:
  core::Result<void> Execute(const std::vector<std::string>& args) override;
};
class StopAllServicesCommand : public command::CommonOptionsCommander {
 public:
  core::Result<void> Execute(const std::vector<std::string>& args) override;
};
class EnableServicesAutostartCommand : public command::CommonOptionsCommander {
 public:
  core::Result<void> Execute(const std::vector<std::string>& args) override;
};
class DisableServicesAutostartCommand : public command::CommonOptionsCommander {
 public:
  core::Result<void> Execute(const std::vector<std::string>& args) override;
};

}  // namespace systemd
