// The three set-up flows of setup-search: Elasticsearch on this host, on
// another host, and this host as the database node of another platform.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/oxa_manager.h"
#include "catalog/service.h"
#include "core/error.h"
#include "packages/package.h"
#include "search/es_client.h"
#include "search/setup_changes.h"

namespace search {

inline constexpr std::chrono::seconds kSearchHealthLimit{120};

core::Result<packages::VersionInfo> checkRepoEsVersion();

// Each flow notes what it changes in CHANGES, for an interrupt's report.
core::Result<void> setupLocal(catalog::OxaManager& tm, const catalog::Service& searchSvc,
                              const packages::VersionInfo& es, SetupChanges& changes);
core::Result<void> setupRemote(catalog::OxaManager& tm, const catalog::Service& searchSvc,
                               const packages::VersionInfo& es, SetupChanges& changes);
core::Result<void> setupDbNode(SetupChanges& changes);

core::Result<void> applySearchConfig(catalog::OxaManager& tm, const catalog::Service& searchSvc,
                                     const EsConnection& c, SetupChanges& changes);

}  // namespace search
