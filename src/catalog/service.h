// One catalogue entry: a platform, optional or common service.
#pragma once

#include <memory>
#include <string>

#include "packages/package.h"

namespace catalog {

struct SysctlOpts {
  bool usermode = false;  // address the per-user service manager
};

struct Service {
  std::string Name;
  std::string Unit;
  int Port = 0;  // 0: no port checks
  int Order = 0;
  bool Active = false;
  bool Enabled = false;
  bool DefaultEnabled = false;
  bool Visible = false;
  bool NeedsTokens = false;
  SysctlOpts SysOpts;
  bool Installed = false;
  std::shared_ptr<packages::Package> Package;  // found at run time
};

}  // namespace catalog
