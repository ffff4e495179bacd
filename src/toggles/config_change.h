// The confirm-change-restart flow shared by the logging and VOD toggles, and
// the change operations themselves.
#pragma once

#include <functional>
#include <string>

#include "catalog/oxa_manager.h"
#include "core/error.h"

namespace toggles {

// Returns whether it changed the service's configuration file.
using ChangeOperation = std::function<core::Result<bool>(catalog::OxaManager&, catalog::Service&)>;

core::Result<std::string> serviceConfigPath(const std::string& name);

core::Result<bool> EnableServiceLogging(catalog::OxaManager& tm, catalog::Service& s);
core::Result<bool> DisableServiceLogging(catalog::OxaManager& tm, catalog::Service& s);
core::Result<bool> rewriteVodKey(catalog::OxaManager& tm, catalog::Service& s, bool enable);
core::Result<bool> EnableVod(catalog::OxaManager& tm, catalog::Service& s);
core::Result<bool> DisableVod(catalog::OxaManager& tm, catalog::Service& s);

core::Result<void> toggleServiceLogging(catalog::OxaManager& tm,
                                        const std::vector<std::string>& args, bool enable);
core::Result<void> confirmAndApplyConfigChange(catalog::OxaManager& tm, const std::string& name,
                                               const std::string& action,
                                               const ChangeOperation& change);

}  // namespace toggles
