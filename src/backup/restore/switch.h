// The moment a restore changes the platform: the services stop and the side
// databases take the live ones' places, all of them or none.
#pragma once

#include <vector>

#include "backup/databases/db_dump.h"
#include "backup/restore/side_loads.h"
#include "backup/restore/undo.h"
#include "catalog/oxa_manager.h"
#include "core/error.h"

namespace backup::restore {

// Tells `undo` what the switch moves, whether the main database's device
// auth keys must be reset, and which parts follow it, then stops the
// services; a failure to stop some is a warning.
void StopServices(catalog::OxaManager& tm, Undo& undo, const SideLoads& loads,
                  bool reset_auth_keys);

// Switches the loaded side databases in (none: nothing to do); returns
// whether the main database was among them. When the switch fails, nothing
// was changed: the side databases are dropped and the services started
// again.
core::Result<bool> SwitchPostgres(catalog::OxaManager& tm, Undo& undo,
                                  const std::vector<SideLoad>& loads);

}  // namespace backup::restore
