// Discovery of installed platform services and the operations on all of them.
#pragma once

#include <string>

#include "catalog/oxa_manager.h"
#include "core/error.h"

namespace systemd {

core::Result<catalog::ServiceList> DiscoverInstalledOxaServices(catalog::OxaManager& tm);
core::Result<catalog::ServicePtr> FindInstalledOxaService(catalog::OxaManager& tm,
                                                          const std::string& name);

core::Result<void> StartAllInstalled(catalog::OxaManager& tm);
core::Result<void> StopAllInstalled(catalog::OxaManager& tm);
core::Result<void> EnableAllInstalled(catalog::OxaManager& tm);
core::Result<void> DisableAllInstalled(catalog::OxaManager& tm);

core::Result<void> StartAll(catalog::OxaManager& tm);
core::Result<void> StopAll(catalog::OxaManager& tm);
core::Result<void> EnableAll(catalog::OxaManager& tm);

// The sequences on a given list, shared by the catalogue and discovered forms.
core::Result<void> StartServices(const catalog::ServiceList& list);
core::Result<void> StopServices(const catalog::ServiceList& list);

}  // namespace systemd
