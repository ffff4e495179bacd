// Adapting nginx, RabbitMQ, MongoDB and PostgreSQL to the platform.
#pragma once

#include "catalog/oxa_manager.h"
#include "core/error.h"

namespace setup {

// Stops at the first fatal step without undoing earlier ones; the steps for Apache, the default
// nginx site and logrotate only warn.
core::Result<void> ConfigureCommonServices(catalog::OxaManager& tm);
core::Result<void> configureNginx(catalog::OxaManager& tm);
core::Result<void> disableApache2(catalog::OxaManager& tm);
core::Result<void> removeDefaultNginxConfig(catalog::OxaManager& tm);
core::Result<void> configureRabbitMQ(catalog::OxaManager& tm);
core::Result<void> configureMongoDB(catalog::OxaManager& tm);
core::Result<void> fixLogrotatePermissions(catalog::OxaManager& tm);
// Leaves the bundle in sites-enabled as it is; configureNginx places that one.
core::Result<void> UpdateNginxConfigs(catalog::OxaManager& tm);

}  // namespace setup
