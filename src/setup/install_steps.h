// Installing the base services that systemd does not know yet.
#pragma once

#include "catalog/oxa_manager.h"
#include "core/error.h"

namespace setup {

core::Result<void> checkInstalled(catalog::OxaManager& tm);
core::Result<void> InstallPackages(catalog::OxaManager& tm);

}  // namespace setup
