// PostgreSQL provisioning: client authentication and connection limit, the
// platform role and its databases.
#pragma once

#include <string>
#include <vector>

#include "catalog/oxa_manager.h"
#include "core/error.h"
#include "host/process.h"

namespace setup {

core::Result<void> configurePostgresConfigs(catalog::OxaManager& tm);
core::Result<void> createPostgresUserAndDBs(catalog::OxaManager& tm);
core::Result<void> CreateNewDatabases(catalog::OxaManager& tm);
std::string pickDBLocale();

// Runs one shell command text as the postgres account: su -c TEXT postgres.
host::Outcome RunAsPostgres(const std::string& command_text);

}  // namespace setup
