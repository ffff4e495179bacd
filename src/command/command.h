// The interface every command record implements: the command table above
// binds options into it, and the subsystems below implement it.
#pragma once

#include <string>
#include <vector>

#include "catalog/oxa_manager.h"
#include "core/error.h"

namespace command {

class CommonOptionsCommander {
 public:
  virtual ~CommonOptionsCommander() = default;
  virtual core::Result<void> Execute(const std::vector<std::string>& args) = 0;
  void SetOxaManager(catalog::OxaManager& manager) { tm = &manager; }

 protected:
  catalog::OxaManager* tm = nullptr;
};

}  // namespace command
