// Optional services: looked up by name and installed one at a time.
#pragma once

#include <string_view>

#include "catalog/oxa_manager.h"
#include "core/error.h"

namespace update {

// Any optional service, hidden ones included; exact, case-sensitive name.
catalog::ServicePtr findOptionalService(const catalog::OxaManager& tm, std::string_view name);

// Installs the package, writes the shared secrets when the service needs
// them, enables the unit and starts it without waiting for its port.
core::Result<void> InstallOptionalService(catalog::OxaManager& tm, catalog::Service& s);

}  // namespace update
